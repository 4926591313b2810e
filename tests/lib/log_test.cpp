/*
 * Checks the logger from the macros down to the files: rotation by day, line format, levels,
 * masking of secrets, copies to console and hook, and the panic and fatal paths. Tests on LogTest
 * call initAt, write with the QLOG macros and read the files back, moving a fake clock through
 * now_ where days matter. The logger is shared by the whole process, so TearDown resets it before
 * the directory goes. The Payload tests need no files: they check how client text is masked and
 * cut before it is logged.
 */
#include "lib/log.hpp"
#include "lib/log_payload.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../common/zone_scope.hpp"
#include "lib/log_rotating.hpp"
#include "lib/period.hpp"

namespace qznn::lib::log {
namespace {
namespace fs = std::filesystem;
using std::chrono::system_clock;

// Builds an instant from UTC calendar fields through a zone of fixed offset zero, so the case
// tables mean the same moment whatever local zone a ZoneScope has set.
system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s) {
    using namespace std::chrono;
    static const lib::FixedZone kUtc{seconds(0)};
    return kUtc.At(lib::Date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))},
                   hours(h) + minutes(mi) + seconds(s));
}

// File names follow the local zone.
using testzone::ZoneScope;

// A file that cannot be opened reads as empty text, so a missing log shows up as a failed search.
std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The newline that ends the text adds no empty entry, so the size is the number of lines written.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Gives each test a directory of its own and a clock it can move. The base path ends up as a link
// to the current day's file, so readFile(base_) reads the newest log.
class LogTest : public ::testing::Test {
  protected:
    // The process id keeps test processes running side by side apart, and remove_all clears what a
    // run with the same id may have left. The logs subdirectory is not made here, because the
    // logger has to create it.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("log_test." + std::to_string(::getpid()));
        fs::remove_all(dir_);
        base_ = (dir_ / "logs" / "game.log").string();
    }
    // Init must come first: the clock given to the logger captures this fixture, which is about to
    // be destroyed, and the directory should go only after its files are released.
    void TearDown() override {
        Init({});  // back to standard output, releasing the files
        SetSecrets({});
        fs::remove_all(dir_);
    }
    // Calling it again in a test plays a restart: the logger is set up anew on the same base path
    // with another starting time.
    void initAt(system_clock::time_point start, bool json = false, const std::string& level = "info") {
        // Set before Init, since the clock handed over below reads it. The value is kept in the
        // clock's own ticks, so turning it back into a time point loses nothing.
        now_ = start.time_since_epoch().count();
        Options o;
        o.file = base_;
        o.json = json;
        o.level = level;
        o.clock = [this] { return system_clock::time_point(system_clock::duration(now_.load())); };
        Init(o);
    }
    // Moves time without a new Init, so the logger has to notice the new day by itself at a later
    // line.
    void setNow(system_clock::time_point t) { now_ = t.time_since_epoch().count(); }
    // For 20240131 this gives logs/game.log.20240131.log under the test directory, the naming that
    // RotatingFileSink::FileFor is held to below.
    std::string fileFor(const char* date) { return base_ + "." + date + ".log"; }

    fs::path dir_;
    std::string base_;
    // Atomic, so that the clock may be read on one thread while a test moves it on another.
    std::atomic<system_clock::rep> now_{0};
};

// A file is named after the local date of the UTC midnight that opened its period, not after the
// local date of the line. The 1969 case lies before the epoch, where tick counts are negative:
// cutting toward zero instead of rounding down would land on 1 January 1970.
TEST(LogFileName, PeriodStartsAtUtcMidnightAndIsNamedByLocalDate) {
    struct Case {
        const char* tz;
        system_clock::time_point at;
        const char* want;
    } cases[] = {
        {"UTC0", utc(2024, 1, 31, 0, 0, 0), "logs/game.log.20240131.log"},
        {"UTC0", utc(2024, 1, 31, 23, 59, 59), "logs/game.log.20240131.log"},
        {"UTC0", utc(2024, 2, 1, 0, 0, 0), "logs/game.log.20240201.log"},
        // UTC-5: the period beginning 2024-01-31 00:00 UTC starts on 30 January locally.
        {"EST5", utc(2024, 1, 31, 23, 59, 59), "logs/game.log.20240130.log"},
        // UTC+8: 04:00 local on 1 February is still in the period that began 08:00 on 31 January.
        {"CST-8", utc(2024, 1, 31, 20, 0, 0), "logs/game.log.20240131.log"},
        {"CST-8", utc(2024, 2, 1, 0, 0, 0), "logs/game.log.20240201.log"},
        {"UTC0", utc(1969, 12, 31, 12, 0, 0), "logs/game.log.19691231.log"},
    };
    for (const auto& c : cases) {
        ZoneScope zone(c.tz);
        EXPECT_EQ(RotatingFileSink::FileFor("logs/game.log", c.at), c.want) << c.tz;
    }
}

TEST_F(LogTest, NewFileAtUtcMidnightAndLinkFollows) {
    ZoneScope zone("UTC0");
    initAt(utc(2024, 1, 31, 23, 59, 59));
    EXPECT_TRUE(fs::is_directory(dir_ / "logs")) << "directory of log.file is created";
    QLOG_INFO("before midnight");
    // The link's target is a bare file name relative to its directory, not a full path.
    ASSERT_TRUE(fs::is_symlink(base_));
    EXPECT_EQ(fs::read_symlink(base_), "game.log.20240131.log");

    setNow(utc(2024, 2, 1, 0, 0, 0));
    QLOG_INFO("after midnight");
    EXPECT_EQ(fs::read_symlink(base_), "game.log.20240201.log");
    std::string old = readFile(fileFor("20240131")), cur = readFile(fileFor("20240201"));
    EXPECT_NE(old.find("before midnight"), std::string::npos);
    EXPECT_EQ(old.find("after midnight"), std::string::npos);
    EXPECT_NE(cur.find("after midnight"), std::string::npos);
    EXPECT_EQ(readFile(base_), cur) << "the link reads as the current file";

    // A restart within the same period appends to its file.
    initAt(utc(2024, 2, 1, 10, 0, 0));
    QLOG_INFO("after restart");
    cur = readFile(fileFor("20240201"));
    EXPECT_NE(cur.find("after midnight"), std::string::npos);
    EXPECT_NE(cur.find("after restart"), std::string::npos);
}

TEST_F(LogTest, FilesOlderThanSevenDaysGoWhenANewFileBegins) {
    ZoneScope zone("UTC0");
    initAt(utc(2024, 1, 31, 12, 0, 0));
    QLOG_INFO("first");
    // Sets the modification time to agree with the date in the name; otherwise the file would
    // count as written just now. from_sys is needed because file times run on a clock of their
    // own, whose epoch may differ.
    auto aged = [&](const std::string& path, system_clock::time_point mtime) {
        std::ofstream(path) << "old\n";
        fs::last_write_time(path, std::chrono::file_clock::from_sys(mtime));
    };
    aged(fileFor("20240124"), utc(2024, 1, 24, 23, 0, 0));  // more than 7 days before 1 Feb 00:00
    aged(fileFor("20240126"), utc(2024, 1, 26, 23, 0, 0));  // within 7 days
    std::string other = (dir_ / "logs" / "notes.txt").string();
    aged(other, utc(2023, 1, 1, 0, 0, 0));
    std::string otherSet = (dir_ / "logs" / "other.log.20240101.log").string();
    aged(otherSet, utc(2024, 1, 1, 0, 0, 0));

    QLOG_INFO("same period");
    EXPECT_TRUE(fs::exists(fileFor("20240124"))) << "nothing is deleted until a new file begins";

    // Seven days before this moment is 25 January 00:00:01. The file last written on 24 January at
    // 23:00 is older than that, the one of 26 January is not.
    setNow(utc(2024, 2, 1, 0, 0, 1));
    QLOG_INFO("new period");
    EXPECT_FALSE(fs::exists(fileFor("20240124")));
    EXPECT_TRUE(fs::exists(fileFor("20240126")));
    EXPECT_TRUE(fs::exists(fileFor("20240131"))) << "yesterday's file stays";
    EXPECT_TRUE(fs::exists(other)) << "files outside the set are never touched";
    EXPECT_TRUE(fs::exists(otherSet)) << "another base name is another set";
    EXPECT_TRUE(fs::is_symlink(base_));
}

TEST_F(LogTest, TextLinesCarryLevelMessageAndCaller) {
    initAt(system_clock::now(), false, "info");
    QLOG_DEBUG("hidden debug");
    // Must stay directly above the QLOG_WARN call: the line number it works out is compared with
    // the caller's in the output.
    const int line = __LINE__ + 1;
    QLOG_WARN("quote \" and 中文 and\nnewline");
    auto got = lines(readFile(base_));
    // One entry shows two things: the debug line was held back at level info, and the newline in
    // the message did not split the warning in two.
    ASSERT_EQ(got.size(), 1u) << readFile(base_);
    const std::string& l = got[0];
    EXPECT_EQ(l.rfind("time=\"", 0), 0u) << l;
    EXPECT_NE(l.find(" level=warn "), std::string::npos) << l;
    // A raw string, so the backslashes are literal: the quote and the newline must be escaped in
    // the file, while the Chinese text stays as it is.
    EXPECT_NE(l.find(R"(msg="quote \" and 中文 and\nnewline")"), std::string::npos) << l;
    // The test framework turns each test into a class named suite, test name and _Test, so
    // renaming this test changes the expected text. {anonymous} is how GCC spells an unnamed
    // namespace.
    EXPECT_NE(l.find("func=\"qznn::lib::log::{anonymous}::LogTest_TextLinesCarryLevelMessageAndCaller_Test::"
                     "TestBody\""),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("log_test.cpp:" + std::to_string(line) + "\""), std::string::npos) << l;
}

TEST_F(LogTest, JsonLinesWithoutHtmlEscaping) {
    initAt(system_clock::now(), true, "trace");
    QLOG_TRACE("a<b>&c \x1b[32m 中文 \xff end");
    auto got = lines(readFile(base_));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("a<b>&c"), std::string::npos) << got[0];
    boost::json::object obj = boost::json::parse(got[0]).as_object();
    EXPECT_EQ(obj.at("level").as_string(), "trace");
    // The byte 0xff is not valid UTF-8 and must become U+FFFD, the bytes ef bf bd, or the line
    // would not be valid JSON. The escape character survives the trip unchanged.
    EXPECT_EQ(obj.at("msg").as_string(), "a<b>&c \x1b[32m 中文 \xef\xbf\xbd end");
    EXPECT_NE(std::string(obj.at("file").as_string()).find("log_test.cpp:"), std::string::npos);
    EXPECT_NE(std::string(obj.at("func").as_string()).find("TestBody"), std::string::npos);
    EXPECT_FALSE(obj.at("time").as_string().empty());
}

TEST_F(LogTest, LevelIsMatchedExactly) {
    struct Case {
        const char* level;
        bool debugShown, infoShown, warnShown;
    } cases[] = {
        {"debug", true, true, true},    {"warn", false, false, true},
        {"error", false, false, false}, {"WARN", false, true, true},  // not one of the names: info
        {"", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        // All cases share one base path and a restart appends, so without this the lines of an
        // earlier level would still be found.
        fs::remove_all(dir_);
        initAt(system_clock::now(), false, c.level);
        QLOG_DEBUG("d-line");
        QLOG_INFO("i-line");
        QLOG_WARN("w-line");
        QLOG_ERROR("e-line");
        std::string text = readFile(base_);
        EXPECT_EQ(text.find("d-line") != std::string::npos, c.debugShown);
        EXPECT_EQ(text.find("i-line") != std::string::npos, c.infoShown);
        EXPECT_EQ(text.find("w-line") != std::string::npos, c.warnShown);
        // Error lines pass at every level in the table, so this needs no column of its own.
        EXPECT_NE(text.find("e-line"), std::string::npos);
    }
}

TEST_F(LogTest, ConfiguredSecretsNeverReachALine) {
    initAt(system_clock::now());
    // Takes effect on a logger already set up. The 12-character secret is masked wherever it
    // occurs, but the 3-character one is left alone, as masking such a short text would garble
    // ordinary words.
    SetSecrets({"s3cr3t-value", "abc"});
    QLOG_INFO("password=s3cr3t-value twice s3cr3t-value; short abc stays");
    std::string text = readFile(base_);
    EXPECT_EQ(text.find("s3cr3t-value"), std::string::npos) << text;
    EXPECT_NE(text.find("password=****** twice ******; short abc stays"), std::string::npos) << text;
}

TEST_F(LogTest, ConsoleCopiesToStandardOutput) {
    // Built by hand because initAt has no switch for the console. No clock is set, as the date
    // does not matter here.
    Options o;
    o.file = base_;
    o.console = true;
    Init(o);
    ::testing::internal::CaptureStdout();
    QLOG_INFO("to both");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("msg=\"to both\""), std::string::npos);
    EXPECT_NE(readFile(base_).find("to both"), std::string::npos);
}

TEST_F(LogTest, PanicWritesThenThrows) {
    initAt(system_clock::now());
    EXPECT_THROW(QLOG_PANIC("gave up {}", 7), Panic);
    // Read right after the exception is caught, so the line must have reached the file before the
    // throw.
    EXPECT_NE(readFile(base_).find("level=panic msg=\"gave up 7\""), std::string::npos) << readFile(base_);
}

TEST_F(LogTest, PanicLineWritesAtPanicLevelAndGoesOn) {
    initAt(system_clock::now());
    // The level travels with the line: what receives it elsewhere sees panic too, not fatal.
    std::vector<Level> seen;
    SetHook([&](Level level, std::string_view) { seen.push_back(level); });
    EXPECT_NO_THROW(QLOG_PANIC_LINE("share of {}", 9));
    QLOG_ERROR("then an error");
    // The hook holds a reference to seen, so it has to be removed before that vector goes out of
    // scope.
    SetHook({});
    EXPECT_NE(readFile(base_).find("level=panic msg=\"share of 9\""), std::string::npos) << readFile(base_);
    // Exactly two entries: the hook is called once for a line, and QLOG_PANIC_LINE reports panic
    // without throwing.
    EXPECT_EQ(seen, (std::vector<Level>{Level::panic, Level::error}));
}

TEST_F(LogTest, FatalWritesTheLineThenExitsWithOne) {
    initAt(system_clock::now());
    // The statement runs in a child process, so the test itself lives on. It then reads the file
    // the child wrote, which means the line must be out before the exit.
    EXPECT_EXIT(QLOG_FATAL("cannot go on: {}", "disk"), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(readFile(base_).find("level=fatal msg=\"cannot go on: disk\""), std::string::npos)
        << readFile(base_);
}

TEST(PlainLogger, PrefixUntilTurnedOff) {
    ::testing::internal::CaptureStderr();
    // The prefix switch is shared by the process, so it is set here without relying on earlier
    // tests and turned on again at the end.
    SetPlainPrefix(true);
    Plain("with prefix");
    SetPlainPrefix(false);
    Plain("bare");
    SetPlainPrefix(true);
    auto got = lines(::testing::internal::GetCapturedStderr());
    ASSERT_EQ(got.size(), 2u);
    // "YYYY/MM/DD HH:MM:SS with prefix"
    ASSERT_EQ(got[0].size(), 20 + std::string("with prefix").size());
    // The stamp is 10 characters of date, a space, 8 of time and a space, 20 in all. Index 4 is
    // the slash after the year and 13 the colon after the hour.
    EXPECT_EQ(got[0][4], '/');
    EXPECT_EQ(got[0][13], ':');
    EXPECT_EQ(got[0].substr(20), "with prefix");
    EXPECT_EQ(got[1], "bare");
}

// What the log shows of a client's text: no token or password, whatever the shape, and never more
// than about a kibibyte.
TEST(Payload, MasksTokensAndPasswordsWhereverTheyAre) {
    // kept is a piece of the input that must survive, so a Payload that masked or dropped
    // everything would fail.
    struct Case {
        std::string name, text, kept;
    } cases[] = {
        {"any depth and case",
         R"({"type":"connect","token":"secret-1","inner":{"Token":"secret-2"},"list":[{"TOKEN":"secret-3"}]})",
         R"("type":"connect")"},
        {"a perform frame's body text",
         R"({"type":"perform","name":"room/join","body":"{\"room_id\":7,\"passwd\":\"secret-4\"}","token":"secret-5"})",
         R"(\"room_id\":7)"},
        {"a body text nested twice", R"({"body":"{\"body\":\"{\\\"passwd\\\":\\\"secret-6\\\"}\"}"})",
         R"({"body":)"},
        {"a non-string value", R"({"token":{"secret-7":1},"passwd":123456789})", "{"},
        {"not JSON", "token=secret-8&passwd: 'secret-9' rest", " rest"},
        {"JSON cut short", R"({"name":"x","passwd":"secret-10)", R"({"name":"x")"},
        {"escaped in broken text", R"(x {\"token\":\"secret-11\",\"n\":1)", R"(\"n\":1)"},
        {"a body text cut short", R"({"body":"{\"passwd\":\"secret-12"})", R"({"body":)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = Payload(c.text);
        // The planted texts all contain "secret", so one search covers plain, nested, escaped and
        // broken input alike.
        EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
        EXPECT_NE(shown.find(kMask), std::string::npos) << shown;
        EXPECT_NE(shown.find(c.kept), std::string::npos) << shown;
    }
    // An empty token shows that none came; a number past a double's range keeps the text JSON.
    EXPECT_EQ(Payload(R"({"token":"","n":92e2222222})"), R"({"token":"","n":null})");
    EXPECT_EQ(Payload(R"({"room_id":1})"), R"({"room_id":1})");
    // The key must match as a whole word: "tokens" is not "token", so nothing is masked.
    EXPECT_EQ(Payload("tokens: plain words"), "tokens: plain words");

    // A key at the very end of a buffer that is not NUL-terminated, its last letter in another case
    // (found by the fuzzer: a case-blind compare read past the end).
    const std::string_view tail = "StokEn";
    // A heap block of exactly 6 bytes, so a memory checker can report a read of the seventh. No
    // value follows the key, so the text must come back unchanged.
    std::unique_ptr<char[]> exact(new char[tail.size()]);
    std::copy(tail.begin(), tail.end(), exact.get());
    EXPECT_EQ(Payload(std::string_view(exact.get(), tail.size())), "StokEn");

    boost::json::value user = {{"ID", 5}, {"Token", "secret-13"}};
    // Masks the parsed value in place and finds the key whatever its case; the other members keep
    // their values.
    MaskSecrets(user);
    EXPECT_EQ(boost::json::serialize(user), R"({"ID":5,"Token":"******"})");
}

TEST(Payload, LongTextIsCutAndItsLengthStated) {
    const std::string flood(1 << 20, '%');  // not Base64, not JSON
    std::string shown = Payload(flood);
    // The 40 leaves room for the note at the end: "...(cut, 1048576 bytes)" takes 23 characters.
    // The number in it is the length of the input, 1 << 20.
    EXPECT_LE(shown.size(), kPayloadLimit + 40);
    EXPECT_TRUE(shown.ends_with("...(cut, 1048576 bytes)")) << shown.substr(kPayloadLimit);

    // JSON past the limit: masked first, then cut; a secret at the cut is masked too.
    std::string json = R"({"a":")" + std::string(2000, 'a') + R"(","token":"secret-1"})";
    // The token stands after 2000 other characters, beyond what is shown. The stated length is
    // that of the original text, not of the masked one.
    shown = Payload(json);
    EXPECT_EQ(shown.find("secret"), std::string::npos);
    EXPECT_TRUE(shown.ends_with("...(cut, " + std::to_string(json.size()) + " bytes)")) << shown;
    // Text that is not JSON is cut a little past the limit before it is masked: a value running
    // over that first cut is masked to it.
    const std::string straddling = std::string(1000, 'x') + " token=" + std::string(200, 's');
    shown = Payload(straddling);
    // 1207 is 1000 + 7 for " token=" + 200, the length of the input. What is shown is shorter,
    // 1013 characters before the note, because the value shrank to six stars.
    EXPECT_EQ(shown, std::string(1000, 'x') + " token=******...(cut, 1207 bytes)");

    // A binary frame shows as the hex of its first bytes.
    EXPECT_EQ(PayloadHex("\x01\xab"), "01ab");
    // Each byte gives two digits, so 600 bytes make 1200 and pass the limit. The limit counts
    // digits, while the note counts input bytes.
    EXPECT_EQ(PayloadHex(std::string(600, '\xff')), std::string(kPayloadLimit, 'f') + "...(cut, 600 bytes)");

    // The cut never splits a character: 3-byte characters over the limit end whole.
    std::string wide;
    while (wide.size() <= kPayloadLimit + 100) wide += "\xE4\xB8\xAD";
    // The single x shifts the 3-byte characters by one, so they start at offsets 1, 4, 7 and so
    // on.
    shown = Payload("x" + wide);
    const std::string kept = shown.substr(0, shown.find("...(cut"));
    // Without the x, what is kept must be whole 3-byte characters; any remainder would mean that
    // the last one was split.
    EXPECT_EQ((kept.size() - 1) % 3, 0u);
}

}  // namespace
}  // namespace qznn::lib::log
