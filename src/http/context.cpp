/*
 * Splits request targets into path and query, decodes query strings into name and value pairs, and
 * builds the reply held in a Context. The free functions parse afresh on each call, while a
 * Context parses its query on first use and keeps the pairs for later look-ups. The reply methods
 * only fill in the response object and mark it written; nothing here sends it.
 */
#include "http/context.hpp"

#include <boost/json/serialize.hpp>

namespace qznn::http {
namespace bhttp = boost::beast::http;

namespace {

// -1 marks a character that is not a hex digit, which lets the caller test both digits before
// combining them.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Query decoding: "+" is a space and "%XY" a byte; a malformed escape stays as written.
std::string decodeComponent(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Output is not scanned again, so "%2B" yields a literal plus, not a space.
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
            // "%4A" gives 4 * 16 + 10 = 74, the byte "J".
            out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        // Splitting comes before decoding, so an encoded "%26" or "%3D" stays inside its name or
        // value. With no "&" left, amp is npos and substr takes the rest.
        std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (part.empty()) continue;
        // Only the first "=" separates: "a=b=c" gives "a" and "b=c", and a bare "a" gets an empty
        // value.
        auto eq = part.find('=');
        std::string_view name = part.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
        out.emplace_back(decodeComponent(name), decodeComponent(value));
    }
    return out;
}

std::string_view QueryOf(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

std::optional<std::string> QueryValue(std::string_view target, std::string_view name) {
    for (auto& [k, v] : ParseQuery(QueryOf(target)))
        if (k == name) return v;
    return std::nullopt;
}

Context::Context(HttpRequest request, std::string clientAddr, std::uint16_t clientPort)
    : request_(std::move(request)), clientAddr_(std::move(clientAddr)), clientPort_(clientPort) {
    // Reads the member, since the parameter has already been moved from.
    response_.version(request_.version());
    response_.result(bhttp::status::ok);
}

std::string_view Context::Path() const {
    std::string_view t = request_.target();
    return t.substr(0, t.find('?'));
}

const std::vector<std::pair<std::string, std::string>>& Context::query() const {
    // Later changes to the target through Req() do not reach pairs already cached.
    if (!query_) query_ = ParseQuery(QueryOf(request_.target()));
    return *query_;
}

std::optional<std::string> Context::QueryOpt(std::string_view name) const {
    for (auto& [k, v] : query())
        if (k == name) return v;
    return std::nullopt;
}

std::string Context::Query(std::string_view name) const {
    return QueryOpt(name).value_or(std::string{});
}

std::string_view Context::Header(std::string_view name) const {
    // The view points into the request's own fields, so it must not outlive them.
    auto it = request_.find(name);
    return it == request_.end() ? std::string_view{} : std::string_view(it->value());
}

void Context::SetHeader(std::string_view name, std::string_view value) {
    response_.set(name, value);
}
void Context::SetHeader(bhttp::field name, std::string_view value) {
    response_.set(name, value);
}

void Context::Data(unsigned status, std::string_view contentType, std::string body) {
    response_.result(status);
    response_.set(bhttp::field::content_type, contentType);
    response_.body() = std::move(body);
    written_ = true;
}

void Context::String(unsigned status, std::string_view text) {
    Data(status, "text/plain; charset=utf-8", std::string(text));
}

void Context::Json(unsigned status, const boost::json::value& value) {
    Data(status, "application/json; charset=utf-8", boost::json::serialize(value));
}

void Context::Empty(unsigned status) {
    // Bypasses Data, so a content type set by an earlier reply remains.
    response_.result(status);
    response_.body().clear();
    written_ = true;
}

}  // namespace qznn::http
