// UTF-8 text: whether bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF), their code points, and a mended copy for text that must go where only UTF-8 may (a
// protocol string field). Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qznn::lib {

// The length (1 to 4) of the well-formed sequence starting at text[i], or 0 when none starts there.
std::size_t Utf8SequenceAt(std::string_view text, std::size_t i);

bool ValidUtf8(std::string_view text);

// The code points of well-formed UTF-8 text; nullopt for anything else.
std::optional<std::u32string> DecodeUtf8(std::string_view text);

// The text with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string MendUtf8(std::string_view text);

}  // namespace qznn::lib
