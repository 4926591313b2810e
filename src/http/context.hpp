// The request being served and the reply being built.
//
// A Context lives for one request. The server fills it on the connection's coroutine, the route's
// placement reads it there, the chain and the handler then use it on the worker pool or where the
// placement says, and the server writes the reply once the chain is done; it is never used by two
// threads at once.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

#include <boost/asio/awaitable.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qznn::http {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Takes over a connection after an upgrade route's chain has run: the stream (already on its own
// strand) and the parsed request, on the I/O side. When it returns the connection is over.
using UpgradeHandler = std::function<boost::asio::awaitable<void>(boost::beast::tcp_stream, HttpRequest)>;

// Name and value pairs of a query string ("a=1&b=x+y"), percent- and plus-decoded, in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);
// The part of a request target after "?", or "" when there is none.
std::string_view QueryOf(std::string_view target);
// The first value of name in target's query; nullopt when the name is absent.
std::optional<std::string> QueryValue(std::string_view target, std::string_view name);

class Context {
  public:
    Context(HttpRequest request, std::string clientAddr, std::uint16_t clientPort = 0);

    const HttpRequest& Req() const { return request_; }
    HttpRequest& Req() { return request_; }
    HttpResponse& Resp() { return response_; }
    const HttpResponse& Resp() const { return response_; }

    std::string_view Method() const { return request_.method_string(); }
    // The request target: the path with its query.
    std::string_view Target() const { return request_.target(); }
    std::string_view Path() const;

    // First value of a query parameter; "" when absent.
    std::string Query(std::string_view name) const;
    std::optional<std::string> QueryOpt(std::string_view name) const;

    // A request header; "" when absent.
    std::string_view Header(std::string_view name) const;
    // The peer's IP address as text.
    const std::string& ClientAddr() const { return clientAddr_; }
    std::uint16_t ClientPort() const { return clientPort_; }
    const std::string& Body() const { return request_.body(); }

    void SetHeader(std::string_view name, std::string_view value);
    void SetHeader(boost::beast::http::field name, std::string_view value);

    // Replies. Each one sets the status, the content type and the body, replacing an earlier reply.
    void String(unsigned status, std::string_view text);          // text/plain; charset=utf-8
    void Json(unsigned status, const boost::json::value& value);  // application/json; charset=utf-8
    void Data(unsigned status, std::string_view contentType, std::string body);
    // Status with an empty body; headers already set stay.
    void Empty(unsigned status);
    // Whether a reply has been written by anything in the chain.
    bool Written() const { return written_; }

    // What a route's placement read of the request, left for its handler: the last value attached,
    // or nullptr when none of type T was.
    void Attach(std::any value) { attached_ = std::move(value); }
    template <class T>
    const T* Attached() const {
        return std::any_cast<T>(&attached_);
    }

    // Set by the router when an upgrade route matched: the server hands the connection over to it
    // after the chain instead of writing a reply.
    void SetUpgrade(const UpgradeHandler* handler) { upgrade_ = handler; }
    const UpgradeHandler* Upgrade() const { return upgrade_; }

  private:
    const std::vector<std::pair<std::string, std::string>>& query() const;

    HttpRequest request_;
    HttpResponse response_;
    std::string clientAddr_;
    std::uint16_t clientPort_;
    bool written_ = false;
    const UpgradeHandler* upgrade_ = nullptr;
    std::any attached_;
    mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
};

}  // namespace qznn::http
