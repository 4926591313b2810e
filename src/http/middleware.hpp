// The standard middleware chain, in the order StandardChain() returns it:
//   Logger, Recovery, Gzip, GlobalError, NoCache, Options, Secure
// then the route. Each is a plain function usable as a Middleware; none keeps state between
// requests.
#pragma once

#include "http/router.hpp"

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace qznn::http {

// One access line per request on standard output, written when the rest of the chain is done:
// time, status, latency, client address, method and target (any "debug_auth" value masked).
bool Logger(Context& ctx, const Next& next);
// Catches whatever escapes the rest of the chain, writes a report and a stack to standard error,
// and answers 500 when nothing was written yet.
bool Recovery(Context& ctx, const Next& next);
// Compresses a non-empty reply body with gzip at the default level when the request's
// Accept-Encoding contains "gzip". Never on a WebSocket upgrade.
bool Gzip(Context& ctx, const Next& next);
// Swallows the abort marker RespError; anything else: stack to standard error, an error line
// with its text, then raised again for Recovery.
bool GlobalError(Context& ctx, const Next& next);
// Cache-Control, Expires and Last-Modified against caching.
bool NoCache(Context& ctx, const Next& next);
// Answers every OPTIONS request at once: CORS headers, 200, empty body, no route consulted.
bool Options(Context& ctx, const Next& next);
// CORS and browser hardening headers.
bool Secure(Context& ctx, const Next& next);

std::vector<Middleware> StandardChain();

// The request target for logs: the value of every "debug_auth" query parameter replaced by "***".
std::string MaskedTarget(std::string_view target);
// An HTTP date in UTC, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::time_t t);

}  // namespace qznn::http
