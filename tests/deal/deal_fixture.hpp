// Shared pieces of the deal tests: the configured secrets and an independent digest oracle, the
// openssl command-line tool, so known answers do not come from the code under test.
#pragma once

#include "deal/room_deal.hpp"

#include <chrono>
#include <string>

namespace qznn::deal::test {

inline constexpr const char* kSeedPrefix = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kDealKeyHex = "00112233445566778899aabbccddeeff102132435465768798a9bacbdcedfe0f";

DealKey TestDealKey();

// Runs a /bin/sh command and returns its standard output; fails the test on a non-zero status.
std::string Shell(const std::string& command);
// A fresh directory under the build tree for the oracle's files.
std::string ScratchDir(const std::string& name);
void WriteFile(const std::string& path, const void* data, std::size_t size);

// Local time of a calendar date and time of day.
std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute,
                                                int second);

}  // namespace qznn::deal::test
