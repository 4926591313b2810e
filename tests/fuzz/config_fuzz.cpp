// The configuration reader on arbitrary YAML text, and every read an operator's file can reach.
#include "lib/config.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qznn;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (lib::config::LoadText(text)) return 0;
    for (const auto& [key, shown] : lib::config::Dump()) {
        const std::string value = lib::config::GetString(key);
        // The settings dump is logged at start-up: a secret never shows there.
        if (lib::config::IsSecretKey(key) && !value.empty() && shown == value && value != "******")
            fail("secret shown in the settings dump");
        if (!lib::config::IsSecretKey(key) && shown != value) fail("dump differs from the value read");
        (void)lib::config::GetBool(key);
        (void)lib::config::GetInt(key);
        (void)lib::config::GetInt32(key);
        (void)lib::config::IsSet(key);
    }
    return 0;
}
