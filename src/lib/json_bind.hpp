// Decoding of request records from JSON objects.
//
// A record lists its fields once, by key, in a describe function; the binder fills them from one
// JSON object. Rules, the same for every request record of the server:
// - a key is matched to a field exactly first, then without regard to ASCII letter case (the last
//   matching member wins when several differ only in case);
// - members that match no field are ignored;
// - a missing member, or a null one, leaves the field as it was (zero for a fresh record);
// - a member of the wrong JSON type, or a number that does not fit the field, is a decoding error.
// The first error is kept (an Invalid lib::Error with a readable text); binding goes on so later
// fields are still filled.
#pragma once

#include "lib/decimal.hpp"
#include "lib/error.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace qznn::lib {

// The integer members JsonBinder binds as numbers (bool has a binding of its own).
template <class T>
concept IntegerNotBool = std::integral<T> && !std::same_as<T, bool>;

class JsonBinder {
  public:
    // record names the record in error texts ("JoinRoomReq").
    JsonBinder(const boost::json::object& object, std::string_view record)
        : object_(object), record_(record) {}

    // The member for key, exact match first, then ASCII case-insensitive; nullptr when absent.
    const boost::json::value* Find(std::string_view key) const;

    void Bind(std::string_view key, std::string& field);
    void Bind(std::string_view key, bool& field);
    void Bind(std::string_view key, double& field);
    // A decimal member may be a JSON string holding plain decimal text ("12.5") or a number.
    void Bind(std::string_view key, Decimal& field);

    template <IntegerNotBool T>
    void Bind(std::string_view key, T& field) {
        const boost::json::value* v = Find(key);
        if (v == nullptr || v->is_null()) return;
        if (v->is_int64()) {
            const int64_t n = v->get_int64();
            if (std::in_range<T>(n)) {
                field = static_cast<T>(n);
                return;
            }
        } else if (v->is_uint64()) {
            const uint64_t n = v->get_uint64();
            if (std::in_range<T>(n)) {
                field = static_cast<T>(n);
                return;
            }
        }
        TypeError(key, *v, integerName<T>());
    }

    // A nested object: describe(binder) runs on it. A member of another type is an error.
    template <class Fn>
    void BindObject(std::string_view key, std::string_view record, Fn&& describe) {
        const boost::json::value* v = Find(key);
        if (v == nullptr || v->is_null()) return;
        if (!v->is_object()) {
            TypeError(key, *v, record);
            return;
        }
        JsonBinder inner(v->get_object(), record);
        describe(inner);
        Fail(inner.Failure());
    }

    // Records an error for a member the caller decoded itself (the first error is kept).
    void Fail(std::string text);
    void Fail(const Error& error);  // none changes nothing
    // "json: cannot unmarshal <what> into field <record>.<key> of type <type>".
    void TypeError(std::string_view key, const boost::json::value& value, std::string_view type);

    bool Ok() const { return !error_; }
    const Error& Failure() const { return error_; }

  private:
    template <class T>
    static constexpr std::string_view integerName() {
        constexpr bool s = std::numeric_limits<T>::is_signed;
        switch (sizeof(T)) {
            case 1:
                return s ? "int8" : "uint8";
            case 2:
                return s ? "int16" : "uint16";
            case 4:
                return s ? "int32" : "uint32";
            default:
                return s ? "int64" : "uint64";
        }
    }

    const boost::json::object& object_;
    std::string record_;
    Error error_;
};

// Parses text as one JSON document.
Result<boost::json::value> ParseJson(std::string_view text);

// What BindJson makes of a document that is not an object.
enum class JsonTop {
    // A null leaves the record untouched; an array or any other value is an error.
    NullLeaves,
    // The document must be an object ("{}" for a record without fields): null, an array or any
    // other value is the error "non-object value".
    ObjectOnly,
};

// Binds a record from JSON text: an object is bound with describe(binder); other documents as `top`
// says; text that is not JSON is an (Invalid) error, as is every refused document.
template <class Fn>
Error BindJson(std::string_view text, std::string_view record, Fn&& describe,
               JsonTop top = JsonTop::NullLeaves) {
    Result<boost::json::value> doc = ParseJson(text);
    if (!doc) return doc.error();
    if (!doc->is_object()) {
        const bool leaves = top == JsonTop::NullLeaves;
        if (leaves && doc->is_null()) return {};
        return Error::Invalid("json: cannot unmarshal " +
                              std::string(leaves && doc->is_array() ? "array" : "non-object value") +
                              " into record " + std::string(record));
    }
    JsonBinder binder(doc->get_object(), record);
    describe(binder);
    return binder.Failure();
}

// A fresh T bound from JSON text as BindJson does, with describe(binder, record).
template <class T, class Fn>
Result<T> DecodeJson(std::string_view text, std::string_view record, Fn&& describe,
                     JsonTop top = JsonTop::NullLeaves) {
    T out{};
    const auto bindOut = [&](JsonBinder& b) { describe(b, out); };
    if (Error err = BindJson(text, record, bindOut, top)) return err;
    return out;
}

}  // namespace qznn::lib
