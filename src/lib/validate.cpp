/*
 * Builds a failure's messages up front and returns a getter that looks them up by index.
 */
#include "lib/validate.hpp"

#include <cstdio>

namespace qznn::lib {

ErrorStrGetter SetErrorStr(const CheckError& err, const Translate& translate) {
    std::vector<std::string> messages;
    if (!err.Fields.empty()) {
        for (const FieldError& f : err.Fields) messages.push_back(translate(f.Field + "." + f.Rule));
    } else {
        std::printf("%s\n", err.Kind.c_str());
        std::fflush(stdout);
        messages.emplace_back("internel error");
    }
    // The getter owns the messages, so it may outlive err and translate.
    return [messages = std::move(messages)](std::size_t i) { return i < messages.size() ? messages[i] : ""; };
}

}  // namespace qznn::lib
