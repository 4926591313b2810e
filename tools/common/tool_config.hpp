// The tools run on the server's configuration: config.* in conf/ or configs/qznn/, or the file
// named on the command line, with the WEB_* variables over either.
#pragma once

#include "lib/config.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace qznn::tools {

// Loads `file`, or the server's configuration when it is empty. A missing configuration is no
// error when the environment alone sets `enoughKey` (a tool that needs nothing else).
inline lib::Error LoadToolConfig(const std::string& file, std::string_view enoughKey = {}) {
    if (file.empty()) {
        lib::Error err = lib::config::Load({"conf", "configs/qznn"}, "config");
        if (err && !enoughKey.empty() && !lib::config::GetString(enoughKey).empty()) return {};
        return err;
    }
    std::ifstream in(file);
    if (!in) return lib::Error::NotFound("cannot read " + file);
    std::stringstream ss;
    ss << in.rdbuf();
    return lib::config::LoadText(ss.str());
}

}  // namespace qznn::tools
