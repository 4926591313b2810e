// The one error shape of the server: lib::Error for an operation that succeeds or fails, and
// lib::Result<T> for one that returns a value or an error.
//
// An Error's message is the text its reader sees: a client's reply or push, or a log line. A layer
// that turns an error into a reply passes the message through unchanged; the kind tells callers
// what happened without parsing the text.
#pragma once

#include <boost/system/result.hpp>

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace qznn::lib {

// An error value, or none. `if (err)` is true when there is an error. There is no constructor from
// a text: a Result<std::string> would not know whether a text is its value or its error.
class Error {
  public:
    enum class Kind {
        kNone,
        kNotFound,  // a lookup matched nothing
        kDatabase,  // the database server or its client library refused or failed
        kInvalid,   // input from outside (a frame, a request body, a file, a setting) is malformed
        kOther,     // anything else, the game's own refusals included
    };

    Error() = default;
    // A lookup matched nothing; a first-row database lookup says "record not found".
    static Error NotFound(std::string message = "record not found");
    static Error Database(unsigned code, std::string message);  // server or client error number
    static Error Invalid(std::string message, unsigned code = 0);
    static Error Other(std::string message);

    explicit operator bool() const { return kind_ != Kind::kNone; }
    Kind kind() const { return kind_; }
    bool IsNotFound() const { return kind_ == Kind::kNotFound; }
    // The database's error number (e.g. 1062 for a refused duplicate key), or the detail code an
    // Invalid error was made with; 0 if none.
    unsigned Code() const { return code_; }
    const std::string& Message() const { return message_; }

    bool operator==(const Error&) const = default;

    // The same kind and code with `prefix` put before the message.
    Error Prefixed(std::string_view prefix) const;

  private:
    Error(Kind kind, unsigned code, std::string message)
        : kind_(kind), code_(code), message_(std::move(message)) {}
    Kind kind_ = Kind::kNone;
    unsigned code_ = 0;
    std::string message_;
};

// "<message>" or "no error": for test output and results printed whole.
std::ostream& operator<<(std::ostream& os, const Error& error);

// What Result::value() throws when it holds an error; what() is the error's message.
class ErrorException : public std::runtime_error {
  public:
    explicit ErrorException(Error error) : std::runtime_error(error.Message()), error_(std::move(error)) {}
    const Error& error() const { return error_; }

  private:
    Error error_;
};

// Found by boost::system::result through argument-dependent lookup.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& where);

// A value or an error. Test with `if (r)`, read with `*r` or `r->` after the test, the error with
// r.error(); r.value() on an error throws ErrorException.
//
// Return an error with `return err;`. Result<bool> is the exception: a bool is constructible from
// an Error (its explicit operator bool), so there the error needs the tag:
// `return {lib::kResultError, err};`.
template <class T>
using Result = boost::system::result<T, Error>;

inline constexpr boost::system::in_place_error_t kResultError{};

}  // namespace qznn::lib
