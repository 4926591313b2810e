/*
 * Defines the factories that pair each Error with its kind, and the hook that turns an Error into
 * a thrown ErrorException.
 */
#include "lib/error.hpp"

#include <boost/throw_exception.hpp>

#include <ostream>

namespace qznn::lib {

Error Error::NotFound(std::string message) {
    return Error(Kind::kNotFound, 0, std::move(message));
}

Error Error::Database(unsigned code, std::string message) {
    return Error(Kind::kDatabase, code, std::move(message));
}

Error Error::Invalid(std::string message, unsigned code) {
    return Error(Kind::kInvalid, code, std::move(message));
}

Error Error::Other(std::string message) {
    return Error(Kind::kOther, 0, std::move(message));
}

// Builds a new Error and leaves this one unchanged. With no error the kind stays kNone, so the
// result still tests false although its message now holds the prefix.
Error Error::Prefixed(std::string_view prefix) const {
    return Error(kind_, code_, std::string(prefix) + message_);
}

std::ostream& operator<<(std::ostream& os, const Error& error) {
    return os << (error ? error.Message() : std::string_view("no error"));
}

void throw_exception_from_error(const Error& error, const boost::source_location& where) {
    boost::throw_exception(ErrorException(error), where);
}

}  // namespace qznn::lib
