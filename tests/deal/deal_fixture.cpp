/*
 * Sets the deal secrets for the whole test program and supplies the helpers its tests share. The
 * secrets go into the configuration before the first test, so code that reads them there and tests
 * that pass the constants directly work with the same values. Expected digests can come from shell
 * commands, whose failure is reported as a failure of the running test.
 */
#include "deal_fixture.hpp"

#include "lib/config.hpp"
#include "lib/period.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace qznn::deal::test {
namespace {

class SecretsEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        lib::config::SetOverride("hashgen.seed_prefix", kSeedPrefix);
        lib::config::SetOverride("hashgen.deal_key", kDealKeyHex);
    }
};

// Registration has to happen before the tests are run, hence a global initialiser. GoogleTest
// takes ownership of the object.
const testing::Environment* const kEnvironment = testing::AddGlobalTestEnvironment(new SecretsEnvironment);

}  // namespace

DealKey TestDealKey() {
    // Decoded here by hand so the key does not depend on the decoder under test.
    DealKey key{};
    const std::string hex = kDealKeyHex;
    // Byte i comes from characters 2i and 2i + 1, so byte 3 is read from characters 6 and 7.
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return key;
}

std::string Shell(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "popen failed: " << command;
        return {};
    }
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    const int status = pclose(pipe);
    // For a pipeline the shell reports the status of its last command only. The check is not
    // fatal, so the output is still returned.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "command failed: " << command;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string ScratchDir(const std::string& name) {
    const auto dir = std::filesystem::path(QZNN_BINARY_DIR) / "test-scratch" / "deal" / name;
    // Files left by an earlier run must not be taken for results of this one.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

void WriteFile(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    ASSERT_TRUE(out.good()) << path;
}

std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute,
                                                int second) {
    using namespace std::chrono;
    const lib::Date date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                         std::chrono::day(static_cast<unsigned>(day))};
    return lib::LocalZone().At(date, hours(hour) + minutes(minute) + seconds(second));
}

}  // namespace qznn::deal::test
