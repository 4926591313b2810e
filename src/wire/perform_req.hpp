// The business request the gateway forwards for every client frame it passes on.
#pragma once

#include "lib/error.hpp"
#include "wire/user.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qznn::wire {

struct PerformReq {
    User UserModel;                  // the account row as read when the connection authenticated
    uint64_t UniqueIndex = 0;        // the connection's "unique_index"
    std::string Once;                // echoed in the reply to the client
    std::string Name;                // the request name, e.g. "room/join"
    std::optional<std::string> Msg;  // the request's own parameters (bytes), or null
    std::string Token;
};

// The account row with every field under its field name; money as plain decimal text.
boost::json::object UserModelJson(const User& user);

// The JSON object sent to the business endpoint: members named exactly as the fields; "Msg" is the
// standard Base64 of the bytes, or null.
std::string SerializePerformReq(const PerformReq& req);

// Reads a request, members matched without regard to case.
lib::Result<PerformReq> ParsePerformReq(std::string_view text);

// The request for logs, with both tokens masked and the body left out.
std::string DescribeForLog(const PerformReq& req);

}  // namespace qznn::wire
