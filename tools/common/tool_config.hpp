// The tools run on the server's configuration: config.* in conf/ or configs/qznn/, or the file
// named on the command line, with the WEB_* variables over either.
#pragma once

#include "lib/error.hpp"
#include "store/database.hpp"

#include <string>
#include <string_view>

namespace qznn::tools {

// Loads `file`, or the server's configuration when it is empty. A missing configuration is no
// error when the environment alone sets `enoughKey` (a tool that needs nothing else).
lib::Error LoadToolConfig(const std::string& file, std::string_view enoughKey = {});

// The server's database as the loaded configuration names it (db.*).
store::ConnectOptions ConfiguredDatabase();

}  // namespace qznn::tools
