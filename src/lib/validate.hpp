// Turning a request check's failure into the texts shown to callers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qznn::lib {

// One failed rule of a record field: Field is the record's field name ("Token"), Rule the rule
// ("required").
struct FieldError {
    std::string Field;
    std::string Rule;
};

// The failure of a request check: either the list of failed field rules, in field order, or some
// other error (a body that could not be decoded), named by its kind.
struct CheckError {
    std::vector<FieldError> Fields;
    std::string Kind;  // for other errors: what failed ("json"); printed by SetErrorStr
    std::string Text;  // for other errors: the error's own text
};

using Translate = std::function<std::string(std::string_view key)>;
// Message i (from 0) of a failure; empty past the last one.
using ErrorStrGetter = std::function<std::string(std::size_t index)>;

// For field failures the messages are translate("<Field>.<Rule>") in order. Any other error gives
// the single message "internel error" (the system's own spelling), and its kind is printed on a
// line of its own to standard output.
ErrorStrGetter SetErrorStr(const CheckError& err, const Translate& translate);

}  // namespace qznn::lib
