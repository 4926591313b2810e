// Pieces shared by the sources of this folder only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/system/error_code.hpp>

#include <exception>
#include <string>

namespace qznn::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The text of a caught failure: what() of a std::exception, the msg of a RespError.
std::string DescribeFailure(std::exception_ptr failure);

}  // namespace qznn::http
