// Process configuration: dotted keys read at the moment of use.
//
// Sources, highest precedence first: overrides set by the program, environment variables
// (WEB_ + the key in upper case with "." replaced by "_"; set but empty counts as unset), the YAML
// file. Keys are matched without regard to case. No built-in defaults: an unset key reads as "",
// false or 0. Loading happens once at start-up; reads are safe from any thread afterwards.
#pragma once

#include "lib/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qznn::lib::config {

// Finds "config" (by the usual extensions, then without one) in each directory in turn and parses
// the first one found as YAML. An Invalid error for a file that does not parse, NotFound for none.
Error Load(const std::vector<std::string>& dirs, std::string_view base = "config");

// Parses YAML text directly (tests, tools).
Error LoadText(std::string_view yaml);

void SetOverride(std::string_view key, std::string value);
void ClearOverrides();

bool IsSet(std::string_view key);
std::string GetString(std::string_view key);
// Texts convert when read: "1", "t", "true", "yes", "on" (any case) or a non-zero number are true.
bool GetBool(std::string_view key);
// A whole number ("5", "-3", "5.0"); "true" reads as 1; anything else, overflow included, as 0.
int64_t GetInt(std::string_view key);
int32_t GetInt32(std::string_view key);

// Every effective setting as (dotted key, value), secrets replaced by a mask, sorted by key. The keys
// are those of the file and the overrides; their values are read through all three sources.
std::vector<std::pair<std::string, std::string>> Dump();

// Whether a key names a secret that never appears in logs.
bool IsSecretKey(std::string_view key);
// Every secret key, lower case.
const std::vector<std::string>& SecretKeys();

}  // namespace qznn::lib::config
