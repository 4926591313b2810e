/*
 * Looks up the members of one JSON object by key and converts them to C++ fields, remembering the
 * first failure. The Bind overloads here share one path: Find the member, stop if it is absent or
 * null, check its JSON kind, then assign. A mismatch goes through TypeError or Fail and the field
 * keeps its old value. ParseJson is the step before that, turning text into the value a binder
 * reads.
 */
#include "lib/json_bind.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

namespace qznn::lib {
namespace {

// Folds A to Z by byte value only, so the result does not depend on the locale and the bytes of
// non-ASCII letters must match exactly.
bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A number as plain text: integers exactly, doubles in their shortest form ("1.5", "1e+20").
std::string numberText(const boost::json::value& v) {
    // boost::json::serialize would write 1.5 as 1.5E0, hence fmt for doubles.
    if (v.is_double()) return fmt::format("{}", v.get_double());
    return boost::json::serialize(v);
}

// What a wrong member was, for error texts: "string", "number 1.5", "object"...
std::string describeValue(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "bool";
        case boost::json::kind::string:
            return "string";
        case boost::json::kind::array:
            return "array";
        case boost::json::kind::object:
            return "object";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return "number " + numberText(v);
    }
    return "value";
}

}  // namespace

const boost::json::value* JsonBinder::Find(std::string_view key) const {
    if (auto it = object_.find(key); it != object_.end()) return &it->value();
    const boost::json::value* folded = nullptr;
    for (const auto& member : object_) {
        // There is no break, so the last match wins: with members "roomid" then "ROOMID" and key
        // "RoomID", the value of "ROOMID" is returned.
        if (equalFoldAscii(member.key(), key)) folded = &member.value();
    }
    return folded;
}

void JsonBinder::Bind(std::string_view key, std::string& field) {
    const boost::json::value* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_string()) return TypeError(key, *v, "string");
    field.assign(v->get_string().data(), v->get_string().size());
}

void JsonBinder::Bind(std::string_view key, bool& field) {
    const boost::json::value* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_bool()) return TypeError(key, *v, "bool");
    field = v->get_bool();
}

void JsonBinder::Bind(std::string_view key, double& field) {
    const boost::json::value* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_number()) return TypeError(key, *v, "float64");
    // Integer members reach this too, so 3 binds as 3.0; integers beyond 2^53 may be rounded.
    field = v->to_number<double>();
}

void JsonBinder::Bind(std::string_view key, Decimal& field) {
    const boost::json::value* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    std::optional<Decimal> parsed;
    if (v->is_string()) {
        parsed = Decimal::Parse(std::string_view(v->get_string()));
    } else if (v->is_number()) {
        parsed = Decimal::Parse(numberText(*v));
    }
    // parsed is empty both for input that Decimal::Parse refuses and for kinds that were never
    // tried, such as true. The string case has its own message because describeValue would say
    // just "string" and hide the text.
    if (!parsed) {
        if (v->is_string()) {
            return Fail(fmt::format("json: cannot read field {}.{}: {} is not a decimal amount", record_, key,
                                    boost::json::serialize(*v)));
        }
        return TypeError(key, *v, "decimal");
    }
    field = std::move(*parsed);
}

void JsonBinder::Fail(std::string text) {
    if (!error_) error_ = Error::Invalid(std::move(text));
}

void JsonBinder::Fail(const Error& error) {
    if (!error_) error_ = error;
}

void JsonBinder::TypeError(std::string_view key, const boost::json::value& value, std::string_view type) {
    Fail(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", describeValue(value), record_,
                     key, type));
}

Result<boost::json::value> ParseJson(std::string_view text) {
    // Syntax errors arrive in ec instead of as an exception. Text left over after the first
    // document is an error too.
    boost::json::error_code ec;
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;  // clients send whatever their text boxes hold
    boost::json::value out = boost::json::parse(text, ec, {}, options);
    if (ec) return Error::Invalid("invalid JSON: " + ec.message());
    return out;
}

}  // namespace qznn::lib
