/*
 * Fills the process-wide configuration from a named file or the server's usual places, then hands
 * its db.* values out as connection options, so loading has to come first.
 */
#include "tool_config.hpp"

#include "lib/config.hpp"

#include <fstream>
#include <sstream>

namespace qznn::tools {

lib::Error LoadToolConfig(const std::string& file, std::string_view enoughKey) {
    if (file.empty()) {
        lib::Error err = lib::config::Load({"conf", "configs/qznn"}, "config");
        // Looked up although Load failed: a non-empty value is enough to drop the error, while
        // without a key the error stands.
        if (err && !enoughKey.empty() && !lib::config::GetString(enoughKey).empty()) return {};
        return err;
    }
    std::ifstream in(file);
    if (!in) return lib::Error::NotFound("cannot read " + file);
    std::stringstream ss;
    ss << in.rdbuf();
    return lib::config::LoadText(ss.str());
}

store::ConnectOptions ConfiguredDatabase() {
    return store::ConnectOptions{lib::config::GetString("db.username"), lib::config::GetString("db.password"),
                                 lib::config::GetString("db.addr"), lib::config::GetString("db.name")};
}

}  // namespace qznn::tools
