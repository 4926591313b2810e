// Base64 text, standard alphabet with "=" padding (RFC 4648 section 4). Hexadecimal text lives in
// lib/hash.hpp. Pure functions, safe from any thread.
#pragma once

#include "lib/error.hpp"

#include <string>
#include <string_view>

namespace qznn::lib {

std::string Base64Encode(std::string_view data);

// The bytes of Base64 text. Line breaks ("\r", "\n") are skipped; any other character outside the
// alphabet, a missing or misplaced "=", or a length that is not a whole number of 4-character
// groups is an Invalid error naming the reason and the offending offset.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace qznn::lib
