// Start-up of the real binary, each run in a working directory of its own with its own
// conf/config.yaml; the child's environment carries no WEB_* variable, so the file decides.
#include "app/startup.hpp"

#include "../common/child_process.hpp"
#include "lib/config.hpp"
#include "lib/runtime.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs the server binary as a child process in a temporary directory and judges it by its exit
// status, captured output and the files it leaves. A fixture test typically fills a Settings,
// writes it with writeConfig, starts a Child, waits for it and searches the result, often ending
// with a scan for secret values. Tests that need a working MySQL and Redis take their addresses
// from the runner's WEB_* variables and are skipped without them. The table tests near the end
// start no child: they load YAML text or pass arguments and call the parsing functions directly.
extern char** environ;

namespace qznn::app {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using testproc::Child;
using testproc::contains;
using testproc::freePort;
using testproc::readFile;
using testproc::Result;

// Distinctive values: none may ever show in any output.
const std::map<std::string, std::string> kSecrets = {
    {"aes", "AesKey0123456789"},
    {"debug_auth", "dbgauth-secret-77"},
    {"cookie", "cookie-secret-18by"},
    {"seed", "0123456789abcdef0123456789abcdef"},
    {"deal", "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210"},
    {"bs", "bs-secret-value-1"},
    {"nt", "nt-secret-value-1"},
    {"admin", "admin-secret-value-1"},
};

// The values that differ between tests; writeConfig fills in the rest of the file. The defaults
// name loopback port 1 instead of a real database or Redis, so a test that must get past those
// steps starts from liveSettings.
struct Settings {
    std::string runmode = "release";
    std::string addr = "127.0.0.1:1";
    std::string dbAddr = "127.0.0.1:1", dbUser = "nobody", dbPassword = "db-pass-never-shown",
                dbName = "qznn_nowhere";
    std::string rdbAddr = "127.0.0.1:1", rdbPassword = "rdb-pass-never-shown";
    std::string logFile = "logs/game.log";
    // Exactly 16 characters, the length the server demands; FrameKeyOfTheWrongLengthIsFatal puts a
    // 15-character key here to be refused.
    std::string aesKey = kSecrets.at("aes");
    std::string roomThreadNice;  // rooms.thread_nice; empty: not in the file
};

// Gives each test one directory, shared by all the children that test starts, so a second run sees
// the files the first one left. MissingLogsDirectoryLeavesStandardErrorAndGoesOn depends on that.
class StartupProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name keeps tests of one process apart, and the process id keeps apart test
        // processes running at the same time.
        dir_ = fs::temp_directory_path() /
               (std::string("qznn_startup.") + info->name() + "." + std::to_string(::getpid()));
        // Process ids are reused, so a directory left by an interrupted earlier run could have the
        // same name; its old logs would spoil the checks on crash files.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // Runs after tests that never reached the database too. The table is dropped whenever the
    // runner's variables are set, and IF EXISTS makes that succeed when there is no table.
    void TearDown() override {
        fs::remove_all(dir_);
        if (auto live = liveSettings()) dropOrdersTable(*live);
    }
    // The orders table the server makes at start-up, one per test process.
    static std::string tablePrefix() { return "apptest" + std::to_string(::getpid()) + "_"; }
    // Runs one statement on the test database; returns the number of rows it gave, -1 on failure.
    static long query(const Settings& s, const std::string& sql) {
        MYSQL* db = mysql_init(nullptr);
        std::string host = s.dbAddr.substr(0, s.dbAddr.rfind(':'));
        unsigned port = static_cast<unsigned>(std::stoul(s.dbAddr.substr(s.dbAddr.rfind(':') + 1)));
        // Stays -1 unless both the connection and the statement succeed; the && below keeps the
        // statement from being sent on a failed connection.
        long rows = -1;
        if (mysql_real_connect(db, host.c_str(), s.dbUser.c_str(), s.dbPassword.c_str(), s.dbName.c_str(),
                               port, nullptr, 0) != nullptr &&
            mysql_query(db, sql.c_str()) == 0) {
            // A statement without a result set, such as DROP TABLE, gives a null result here and
            // counts as 0 rows, which is what dropOrdersTable expects. SHOW TABLES gives one row
            // per matching table.
            MYSQL_RES* res = mysql_store_result(db);
            rows = res != nullptr ? static_cast<long>(mysql_num_rows(res)) : 0;
            if (res != nullptr) mysql_free_result(res);
        }
        // Reached on failure as well: the handle from mysql_init must be released even if
        // connecting failed.
        mysql_close(db);
        return rows;
    }
    static void dropOrdersTable(const Settings& s) {
        EXPECT_EQ(query(s, "DROP TABLE IF EXISTS `" + tablePrefix() + "game_nn`"), 0);
    }

    // A configuration that serves on a free loopback port, with its log folder; returns the port.
    std::uint16_t configureServing(Settings& s) {
        const std::uint16_t port = freePort();
        // Set before writeConfig, which copies the address into both addr and bs.url.
        s.addr = "127.0.0.1:" + std::to_string(port);
        writeConfig(s);
        // Without this folder the server cannot open its crash file at start and reports an error
        // on standard error.
        fs::create_directories(dir_ / "logs");
        return port;
    }
    void writeConfig(const Settings& s) {
        fs::create_directories(dir_ / "conf");
        // Opening the file truncates it, so a second call replaces the first configuration. The
        // temporary stream closes at the end of the statement, so the text is written out before
        // the append below or a child opens the file.
        std::ofstream(dir_ / "conf" / "config.yaml")
            << "addr: \"" << s.addr << "\"\n"
            << "runmode: \"" << s.runmode << "\"\n"
            << "is_debug: true\n"
            << "log: {json: false, level: info, file: \"" << s.logFile << "\", console: true}\n"
            << "db: {username: \"" << s.dbUser << "\", password: \"" << s.dbPassword << "\", addr: \""
            << s.dbAddr << "\", name: \"" << s.dbName << "\"}\n"
            << "rdb: {addr: \"" << s.rdbAddr << "\", password: \"" << s.rdbPassword << "\", db: 0}\n"
            << "table_prefix: " << tablePrefix() << "\n"
            << "ws: {aes_key: " << s.aesKey << ", debug_auth: " << kSecrets.at("debug_auth") << "}\n"
            << "cookie: {key: " << kSecrets.at("cookie") << "}\n"
            << "hashgen: {seed_prefix: \"" << kSecrets.at("seed") << "\", deal_key: \"" << kSecrets.at("deal")
            << "\"}\n"
            << "bs: {url: \"http://" << s.addr << "\", secret: " << kSecrets.at("bs") << "}\n"
            << "nt: {secret: " << kSecrets.at("nt") << "}\n"
            << "admin: {secret: " << kSecrets.at("admin") << "}\n";
        // With an empty value the whole rooms section is left out, so the server's default
        // applies. The value is written in quotes, which lets a test pass any text, including a
        // number out of range.
        if (!s.roomThreadNice.empty())
            std::ofstream(dir_ / "conf" / "config.yaml", std::ios::app)
                << "rooms: {thread_nice: \"" << s.roomThreadNice << "\"}\n";
    }
    // GET /check/ping on the child's port until it answers (or 60 s pass): status and body.
    static std::pair<unsigned, std::string> ping(Child& child, std::uint16_t port) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // A child that has exited ends the loop at once, so a failed start-up does not cost the
        // full 60 seconds.
        while (std::chrono::steady_clock::now() < deadline && child.Running()) {
            try {
                // Each attempt gets a new context and stream, so nothing from a failed connection
                // carries over to the next.
                asio::io_context io;
                boost::beast::tcp_stream stream(io);
                stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
                namespace http = boost::beast::http;
                // The 11 stands for HTTP/1.1, a version that requires the Host header set on the
                // next line.
                http::request<http::empty_body> req(http::verb::get, "/check/ping", 11);
                req.set(http::field::host, "127.0.0.1");
                http::write(stream, req);
                boost::beast::flat_buffer buf;
                http::response<http::string_body> res;
                http::read(stream, buf, res);
                // Any complete response ends the wait, whatever its status; judging the status is
                // left to the caller.
                return {res.result_int(), res.body()};
            } catch (const std::exception&) {
                // Until the child listens, connecting throws, so a refusal here is the normal case
                // and leads to another try.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        // 0 is no HTTP status, so a caller's comparison with 200 fails when no answer came.
        return {0, ""};
    }
    // The database and Redis of the test runner, or nullopt (the test is skipped).
    std::optional<Settings> liveSettings() {
        const char* db = std::getenv("WEB_DB_ADDR");
        const char* rdb = std::getenv("WEB_RDB_ADDR");
        // Both addresses are required; user, password and database name fall back to empty
        // strings.
        if (db == nullptr || rdb == nullptr) return std::nullopt;
        Settings s;
        s.dbAddr = db;
        // getenv returns null for an unset variable, and a std::string must not be built from
        // null, hence the test before each use.
        s.dbUser = std::getenv("WEB_DB_USERNAME") ? std::getenv("WEB_DB_USERNAME") : "";
        s.dbPassword = std::getenv("WEB_DB_PASSWORD") ? std::getenv("WEB_DB_PASSWORD") : "";
        s.dbName = std::getenv("WEB_DB_NAME") ? std::getenv("WEB_DB_NAME") : "";
        s.rdbAddr = rdb;
        s.rdbPassword = std::getenv("WEB_RDB_PASSWORD") ? std::getenv("WEB_RDB_PASSWORD") : "";
        return s;
    }
    // Every file the run left: standard output and error, crash files and log files.
    std::string everything(const Result& r) {
        std::string all = r.out + r.err;
        // config.yaml is left out because it holds the secrets by design. The entry test follows
        // symbolic links, so logs/game.log is read through its link as well as under its target's
        // name; the repeated text does not matter to a search.
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            if (e.is_regular_file() && e.path().filename() != "config.yaml") all += readFile(e.path());
        return all;
    }
    // Looks for the fixed secrets and the two passwords in s. A test that changes aesKey must
    // check its own value separately, since the map holds the usual key. A failure on a map entry
    // names the entry, not its value.
    void expectNoSecret(const Result& r, const Settings& s) {
        std::string all = everything(r);
        for (const auto& [name, value] : kSecrets) {
            EXPECT_FALSE(contains(all, value)) << name;
        }
        EXPECT_FALSE(contains(all, s.dbPassword));
        EXPECT_FALSE(contains(all, s.rdbPassword));
    }

    // Start-up with the configuration written ends with exit status 1 and `fatal`, before the
    // database step.
    void expectFatalBeforeTheDatabase(const std::string& fatal) {
        Result r = Child(dir_, {}).Wait();
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.out, fatal)) << r.out;
        // Both the success and the failure message of the database step contain this word, so its
        // absence shows that the step was not reached.
        EXPECT_FALSE(contains(r.out, "数据库")) << "refused before the database step";
    }

    // Working directory of the children; the paths conf/, configs/ and logs/ in the tests are
    // relative to it.
    fs::path dir_;
};

// The message is expected on standard error, while failures after the configuration is loaded are
// looked for on standard output, where the logger writes.
TEST_F(StartupProcess, NoConfigurationIsFatal) {
    Result r = Child(dir_, {}).Wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "level=fatal")) << r.err;
    EXPECT_TRUE(contains(r.err, "Not Found")) << r.err;
}

TEST_F(StartupProcess, YamlErrorIsFatal) {
    struct Case {
        const char* name;
        std::string text;
        const char* says;
    } cases[] = {
        {"syntax", "db: [unclosed\n", "While parsing config"},
        // Found by the fuzzer: an alias inside the mapping it names once overflowed the stack.
        {"self-referencing alias", "!: &x \ne: *x\n\"F.G\": yes\nh: ~\ni: -9223372036854775809\n",
         "nests deeper than 32 levels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A second place where the server looks for its configuration, besides the
        // conf/config.yaml used by the other tests. The second case overwrites the file of the
        // first.
        fs::create_directories(dir_ / "configs" / "qznn");
        std::ofstream(dir_ / "configs" / "qznn" / "config.yml") << c.text;
        Result r = Child(dir_, {}).Wait();
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "level=fatal")) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    }
}

TEST_F(StartupProcess, UnknownRunmodeIsCaughtByTheGuard) {
    Settings s;
    s.runmode = "production";
    writeConfig(s);
    fs::create_directories(dir_ / "logs");
    Result r = Child(dir_, {}).Wait();
    // Status 0, not 1: the guard reports the error and its stack, and the process then ends
    // normally instead of through a fatal log line.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "stacktrace from panic: \n")) << r.out;
    // 24 is the length of the header searched for, including its newline, so stack begins with the
    // text after it. The "0# " looked for next is the number of the first frame.
    std::string stack = r.out.substr(r.out.find("stacktrace from panic: \n") + 24);
    EXPECT_TRUE(contains(stack, "0# ")) << "a stack follows";
    EXPECT_TRUE(contains(r.out, "level=error")) << r.out;
    EXPECT_TRUE(contains(r.out, "production")) << "the error names the value";
    EXPECT_TRUE(contains(r.out, "debug release test")) << "and the allowed ones";
    EXPECT_FALSE(contains(r.out, "数据库")) << "no step after the mode ran";
    expectNoSecret(r, s);
}

TEST_F(StartupProcess, HelpPrintsUsageAndExitsZero) {
    // A configuration is needed even for -h, because the server loads it before it acts on its
    // options.
    writeConfig({});
    Result r = Child(dir_, {"-h"}).Wait();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "Usage of")) << r.out;
}

TEST_F(StartupProcess, UnknownOptionExitsTwoAfterTheSettingsDump) {
    Settings s;
    writeConfig(s);
    fs::create_directories(dir_ / "logs");
    Result r = Child(dir_, {"-v"}).Wait();
    EXPECT_EQ(r.status, 2);
    auto firstBar = r.out.find("msg=\"==================\"");
    // Two identical bars enclose the dump. Starting one past the first finds the closing one; if
    // the first was missing, npos + 1 wraps to 0 and the assertion below reports it.
    auto secondBar = r.out.find("msg=\"==================\"", firstBar + 1);
    auto refusal = r.out.find("flag provided but not defined: -v");
    ASSERT_NE(firstBar, std::string::npos) << r.out;
    ASSERT_NE(secondBar, std::string::npos) << r.out;
    ASSERT_NE(refusal, std::string::npos) << r.out;
    EXPECT_LT(secondBar, refusal);
    std::string dump = r.out.substr(firstBar, secondBar - firstBar);
    // Secret settings must appear masked, and settings missing from the file must appear with
    // their defaults. For example, rooms.max_created shows 2000, the same value LobbyLimitsTable
    // expects when it is unset.
    for (const char* line : {"msg=\"db.password: ******\"", "msg=\"ws.aes_key: ******\"",
                             "msg=\"addr: 127.0.0.1:1\"", "msg=\"sqllog: true\"", "msg=\"bs.secret: ******\"",
                             "msg=\"hashgen.deal_key: ******\"", "msg=\"rooms.thread_nice: 0\"",
                             "msg=\"rooms.empty_room_minutes: 10\"", "msg=\"rooms.max_created: 2000\"",
                             "msg=\"rooms.create_burst: 5\"", "msg=\"rooms.create_per_minute: 2\"",
                             "msg=\"overload.max_lag_ms: 250\"", "msg=\"overload.max_unsent_mb: 256\"",
                             "msg=\"bs.force_http: false\"", "msg=\"lobby.announce_to: everyone\""})
        EXPECT_TRUE(contains(dump, line)) << line << "\n" << dump;
    EXPECT_TRUE(contains(readFile(dir_ / "logs" / "game.log"), "flag provided") == false)
        << "usage is not a log line";
    EXPECT_TRUE(contains(readFile(dir_ / "logs" / "game.log"), "db.password: ******"));
    // Standard error went to the crash file.
    EXPECT_FALSE(contains(r.err, "flag provided")) << r.err;
    // The part of the crash file's name after "panic_" varies from run to run, so files are picked
    // by prefix and their text is joined.
    std::string crash;
    for (const auto& e : fs::directory_iterator(dir_ / "logs"))
        if (e.path().filename().string().rfind("panic_", 0) == 0) crash += readFile(e.path());
    EXPECT_TRUE(contains(crash, "flag provided but not defined: -v")) << crash;
    expectNoSecret(r, s);
}

TEST_F(StartupProcess, MissingLogsDirectoryLeavesStandardErrorAndGoesOn) {
    Settings s;
    s.runmode = "production";  // ends start-up right after the logger
    writeConfig(s);
    Result r = Child(dir_, {}).Wait();
    EXPECT_EQ(r.status, 0) << "start-up went on to the runmode step";
    // The plain line still has its date prefix: "YYYY/MM/DD HH:MM:SS init panic file in unix mode".
    auto at = r.err.find("init panic file in unix mode");
    ASSERT_NE(at, std::string::npos) << r.err;
    // "YYYY/MM/DD " takes 11 characters and "HH:MM:SS " takes 9, so the message starts at 20. The
    // exact position also proves that this is the first line on standard error.
    EXPECT_EQ(at, 20u);
    EXPECT_TRUE(contains(r.err, "level=error")) << r.err;
    EXPECT_TRUE(contains(r.err, "./logs/panic_")) << r.err;
    EXPECT_TRUE(contains(r.out, "stacktrace from panic: \n"));
    EXPECT_TRUE(fs::is_directory(dir_ / "logs")) << "the logger made the directory";

    // The next start gets its crash file, and standard error no longer reaches the terminal.
    Result second = Child(dir_, {}).Wait();
    EXPECT_EQ(second.status, 0);
    // This line is printed before standard error is redirected, so it still shows in the second
    // run, while the error of the first run must be gone.
    EXPECT_TRUE(contains(second.err, "init panic file in unix mode"));
    EXPECT_FALSE(contains(second.err, "level=error")) << second.err;
    int crashFiles = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "logs"))
        if (e.path().filename().string().rfind("panic_", 0) == 0) ++crashFiles;
    // Exactly one: the first run had no folder to put a crash file in, and the second made its
    // own.
    EXPECT_EQ(crashFiles, 1);
}

TEST_F(StartupProcess, UnreachableDatabaseIsFatal) {
    Settings s;
    s.dbAddr = "127.0.0.1:" + std::to_string(freePort());
    writeConfig(s);
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    // The last argument lowers the child's soft limit on open files to 256, which gives the server
    // something to raise. The hard limit read above is the one the child inherits.
    Result r = Child(dir_, {}, 256).Wait();
    EXPECT_EQ(r.status, 1);
    // The descriptor limit was raised to the hard one first.
    if (lim.rlim_max > 256) {
        EXPECT_TRUE(
            contains(r.out, "open file limit: " + std::to_string(lim.rlim_max) + " (raised from 256)"))
            << r.out;
    }
    EXPECT_TRUE(contains(r.out, "数据库连接失败. 数据库名字: qznn_nowhere. 错误信息: ")) << r.out;
    EXPECT_TRUE(contains(r.out, "level=fatal")) << r.out;
    EXPECT_TRUE(contains(r.out, "msg=\"debug: true\"")) << "step 12 ran before";
    expectNoSecret(r, s);
}

TEST_F(StartupProcess, RedisDownIsFatalAfterTheDatabase) {
    auto live = liveSettings();
    if (!live) GTEST_SKIP() << "needs WEB_DB_* and WEB_RDB_* (scripts/run-tests provides them)";
    Settings s = *live;
    // The database stays real and Redis alone is pointed at a port with no listener, so start-up
    // gets through the database step and fails at the next one.
    s.rdbAddr = "127.0.0.1:" + std::to_string(freePort());
    writeConfig(s);
    Result r = Child(dir_, {}).Wait();
    EXPECT_EQ(r.status, 1);
    auto dbOk = r.out.find("数据库链接成功, 数据库名字: " + s.dbName);
    auto fatal = r.out.find("level=fatal");
    ASSERT_NE(dbOk, std::string::npos) << r.out;
    ASSERT_NE(fatal, std::string::npos) << r.out;
    // Both messages are in the same output, so their positions show the order of the steps.
    EXPECT_LT(dbOk, fatal);
    EXPECT_EQ(query(s, "SHOW TABLES LIKE '" + tablePrefix() + "game_nn'"), 1)
        << "tables are made before the ping";
    // This table's name carries no test prefix, so it is not tied to this process and TearDown
    // does not drop it.
    EXPECT_EQ(query(s, "SHOW TABLES LIKE 'game_open_log_qp'"), 1);
    expectNoSecret(r, s);
}

TEST_F(StartupProcess, FrameKeyOfTheWrongLengthIsFatal) {
    auto live = liveSettings();
    if (!live) GTEST_SKIP() << "needs WEB_DB_* and WEB_RDB_* (scripts/run-tests provides them)";
    Settings s = *live;
    // 15 characters, one short of the required 16.
    s.aesKey = "AesKey-15-bytes";
    writeConfig(s);
    Result r = Child(dir_, {}).Wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "level=fatal msg=\"ws.aes_key must be 16 bytes (an AES-128 key), not 15\""))
        << r.out;
    EXPECT_FALSE(contains(r.out, "启动服务器在")) << "nothing is served";
    // Checked on its own because expectNoSecret searches for the usual key, not for this one.
    EXPECT_FALSE(contains(everything(r), s.aesKey));
    expectNoSecret(r, s);
}

TEST_F(StartupProcess, ListenerAddressInUseIsFatal) {
    auto live = liveSettings();
    if (!live) GTEST_SKIP() << "needs WEB_DB_* and WEB_RDB_* (scripts/run-tests provides them)";
    asio::io_context io;
    // Port 0 lets the kernel choose a free port, and the acceptor listens on it from here on. It
    // must live until the child has ended, or the child could bind the port.
    tcp::acceptor busy(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Settings s = *live;
    s.addr = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
    writeConfig(s);
    Result r = Child(dir_, {}).Wait();
    EXPECT_EQ(r.status, 1);
    // The address is logged before the server tries to listen, so this line appears even though
    // listening then fails.
    EXPECT_TRUE(contains(r.out, "msg=\"启动服务器在 http address: " + s.addr + "\"")) << r.out;
    EXPECT_TRUE(contains(r.out, "level=fatal msg=\"listen: ")) << r.out;
    expectNoSecret(r, s);
}

TEST_F(StartupProcess, ServesPingOnceStarted) {
    auto live = liveSettings();
    if (!live) GTEST_SKIP() << "needs WEB_DB_* and WEB_RDB_* (scripts/run-tests provides them)";
    Settings s = *live;
    const std::uint16_t port = configureServing(s);
    Child child(dir_, {});
    auto [status, body] = ping(child, port);
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(body, "ping");
    EXPECT_TRUE(child.Running());
    // The configured log name is a link to the real log file, and reading through it gives the
    // current log.
    EXPECT_TRUE(fs::is_symlink(dir_ / "logs" / "game.log"));
    std::string log = readFile(dir_ / "logs" / "game.log");
    EXPECT_TRUE(contains(log, "数据库链接成功")) << log;
    EXPECT_TRUE(contains(log, "启动服务器在 http address: " + s.addr)) << log;
    // A wait of zero seconds stops the running server and collects its output, so the search for
    // secrets covers the whole run.
    Result r = child.Wait(std::chrono::seconds(0));  // ends it
    expectNoSecret(r, s);
}

// The nice value of each of the process's threads by name (/proc/PID/task/TID/comm and the 19th
// field of its stat).
std::vector<std::pair<std::string, int>> threadNices(pid_t pid) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string comm = readFile(e.path() / "comm");
        // The kernel ends comm with a newline, which would make the comparison with the room
        // thread name fail.
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        const std::string stat = readFile(e.path() / "stat");
        // The second field is the thread name in parentheses, and it may itself contain spaces or
        // ')'. Searching for the last ')' skips it whole: "42 (a b) S 1 ..." leaves "S 1 ...".
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // from field 3, the state
        std::string field;
        // Reads fields 3 to 18, sixteen in all, and leaves the stream at field 19, the nice value.
        for (int i = 3; i < 19; ++i) fields >> field;
        int nice = 0;
        fields >> nice;
        out.emplace_back(comm, nice);
    }
    return out;
}

TEST_F(StartupProcess, RoomThreadsRunAtTheSetNiceAndTheOthersDoNot) {
    auto live = liveSettings();
    if (!live) GTEST_SKIP() << "needs WEB_DB_* and WEB_RDB_* (scripts/run-tests provides them)";
    Settings s = *live;
    s.roomThreadNice = "7";
    const std::uint16_t port = configureServing(s);
    Child child(dir_, {});
    // An answer shows that start-up is complete, so the threads can be listed.
    ASSERT_EQ(ping(child, port).first, 200u);
    // The test may itself run at a nice value, which the child's main thread inherits.
    const int base = ::getpriority(PRIO_PROCESS, 0);
    // Both flags must end up true; otherwise the loop would also pass if no room thread, or no
    // other thread, had been found.
    bool sawRoomThread = false, sawOther = false;
    for (const auto& [name, nice] : threadNices(child.Pid())) {
        SCOPED_TRACE(name);
        const bool room = name == lib::kRoomThreadName;
        // With the test itself at nice 5, room threads must show 12 and the others 5.
        EXPECT_EQ(nice, base + (room ? 7 : 0));
        (room ? sawRoomThread : sawOther) = true;
    }
    EXPECT_TRUE(sawRoomThread);
    EXPECT_TRUE(sawOther);
    EXPECT_TRUE(contains(readFile(dir_ / "logs" / "game.log"), "rooms.thread_nice: 7"));
    child.Wait(std::chrono::seconds(0));
}

TEST_F(StartupProcess, RoomThreadNiceOutsideItsRangeIsFatalBeforeTheDatabase) {
    Settings s;
    // One above the highest accepted value, 19. The default database address does not matter, as
    // the refusal comes first.
    s.roomThreadNice = "20";
    writeConfig(s);
    expectFatalBeforeTheDatabase(
        "level=fatal msg=\"rooms.thread_nice must be a whole number from 0 to 19, not \\\"20\\\"\"");
}

TEST_F(StartupProcess, AnnounceToOtherThanItsTwoValuesIsFatalBeforeTheDatabase) {
    writeConfig(Settings{});
    // Settings has no field for this key, so the section is appended to the finished file, which
    // has no lobby section of its own.
    std::ofstream(dir_ / "conf" / "config.yaml", std::ios::app) << "lobby: {announce_to: seated}\n";
    expectFatalBeforeTheDatabase(
        "level=fatal msg=\"lobby.announce_to must be \\\"everyone\\\" or \\\"unseated\\\", not "
        "\\\"seated\\\"\"");
}

// The ports children are started on lie outside the kernel's range for outgoing connections'
// local ports: any connection could take one there before the child binds it.
TEST(FreePort, OutsideTheOutgoingRange) {
    // Linux's default range, kept if the file below cannot be opened, because a failed stream
    // leaves both variables as they are.
    unsigned low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    // One call could miss the range by chance, so twenty ports are tried.
    for (int i = 0; i < 20; ++i) {
        const unsigned port = freePort();
        EXPECT_TRUE(port < low || port > high) << port << " in " << low << "-" << high;
    }
}

TEST(RoomThreadNiceTable, WholeNumbersFromZeroToNineteenAndNothingElse) {
    struct Case {
        const char* yaml;
        // -1 can mark a refusal because no accepted value is negative.
        int want;  // -1: refused
    } cases[] = {
        {"addr: x\n", 0},  // unset
        {"rooms: {thread_nice: }\n", 0},
        {"rooms: {thread_nice: 0}\n", 0},
        {"rooms: {thread_nice: 10}\n", 10},
        {"rooms: {thread_nice: \" 19 \"}\n", 19},
        {"rooms: {thread_nice: 20}\n", -1},
        {"rooms: {thread_nice: -1}\n", -1},
        {"rooms: {thread_nice: ten}\n", -1},
        {"rooms: {thread_nice: 5.5}\n", -1},
        {"rooms: {thread_nice: 5x}\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yaml);
        // LoadText returns an error that tests false on success. This also proves that a refused
        // value is still valid YAML, so the refusal comes from RoomThreadNice itself.
        ASSERT_FALSE(lib::config::LoadText(c.yaml));
        lib::Result<int> got = RoomThreadNice();
        if (c.want < 0) {
            ASSERT_FALSE(got);
            EXPECT_TRUE(contains(got.error().Message(), "rooms.thread_nice")) << got.error();
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(LobbyLimitsTable, EachSettingInItsRangeOrStartUpIsRefused) {
    struct Case {
        const char* yaml;
        const char* refusedKey;  // empty: accepted
        // The expected values of an accepted row; a refused row is left before they are compared,
        // so its zeros mean nothing. Settings missing from an accepted row must keep their
        // defaults, as create_per_minute stays 2 in the third row.
        int minutes, maxCreated, burst, perMinute;
    } cases[] = {
        {"addr: x\n", "", 10, 2000, 5, 2},  // unset
        {"rooms: {empty_room_minutes: 1, max_created: 0, create_burst: 1, create_per_minute: 600}\n", "", 1,
         0, 1, 600},
        {"rooms: {empty_room_minutes: 1440, max_created: 10000, create_burst: 100}\n", "", 1440, 10000, 100,
         2},
        {"rooms: {empty_room_minutes: 0}\n", "rooms.empty_room_minutes", 0, 0, 0, 0},
        {"rooms: {max_created: 10001}\n", "rooms.max_created", 0, 0, 0, 0},
        {"rooms: {max_created: -1}\n", "rooms.max_created", 0, 0, 0, 0},
        {"rooms: {create_burst: 0}\n", "rooms.create_burst", 0, 0, 0, 0},
        {"rooms: {create_per_minute: 1.5}\n", "rooms.create_per_minute", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yaml);
        ASSERT_FALSE(lib::config::LoadText(c.yaml));
        lib::Result<engine::LobbyLimits> got = LobbyLimitsSetting();
        // Tests the first character: an empty string has only its terminator there, which means
        // the row is accepted.
        if (*c.refusedKey) {
            ASSERT_FALSE(got);
            EXPECT_TRUE(
                contains(got.error().Message(), std::string(c.refusedKey) + " must be a whole number"))
                << got.error();
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->emptyRoomLifetime, std::chrono::minutes(c.minutes));
        EXPECT_EQ(got->maxCreatedRooms, c.maxCreated);
        EXPECT_EQ(got->createBurst, c.burst);
        EXPECT_EQ(got->createPerMinute, c.perMinute);
    }
}

TEST(AnnounceToTable, EveryoneUnlessSetToUnseatedAndNothingElse) {
    struct Case {
        const char* yaml;
        // The rows show that surrounding spaces are dropped and an empty value counts as unset,
        // while upper and lower case are told apart: "Unseated" is refused.
        int want;  // 0 everyone, 1 unseated, -1 refused
    } cases[] = {
        {"addr: x\n", 0},  // unset
        {"lobby: {announce_to: }\n", 0},
        {"lobby: {announce_to: everyone}\n", 0},
        {"lobby: {announce_to: unseated}\n", 1},
        {"lobby: {announce_to: \" unseated \"}\n", 1},
        {"lobby: {announce_to: Unseated}\n", -1},
        {"lobby: {announce_to: nobody}\n", -1},
        {"lobby: {announce_to: 1}\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yaml);
        ASSERT_FALSE(lib::config::LoadText(c.yaml));
        // The same call also checks the rooms limits, which these rows leave unset, so a refusal
        // can come only from announce_to.
        lib::Result<engine::LobbyLimits> got = LobbyLimitsSetting();
        if (c.want < 0) {
            ASSERT_FALSE(got);
            EXPECT_TRUE(contains(got.error().Message(),
                                 "lobby.announce_to must be \"everyone\" or \"unseated\", not \""))
                << got.error();
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->announceTo,
                  c.want == 1 ? engine::AnnounceTo::kUnseated : engine::AnnounceTo::kEveryone);
    }
}

TEST(CommandLineTable, OptionsAreRefusedAndOtherArgumentsEndParsing) {
    using A = CommandLine::Action;
    struct Case {
        std::vector<std::string> args;
        A want;
        // The message names an unknown option with one dash and without its value: "--port=80" is
        // reported as "-port". A syntax error repeats the argument as given.
        const char* error;
    } cases[] = {
        {{}, A::kRun, ""},
        {{"-h"}, A::kHelp, ""},
        {{"--help"}, A::kHelp, ""},
        {{"-help=1"}, A::kHelp, ""},
        {{"-v"}, A::kBad, "flag provided but not defined: -v"},
        {{"--port=80"}, A::kBad, "flag provided but not defined: -port"},
        {{"---x"}, A::kBad, "bad flag syntax: ---x"},
        {{"serve", "-v"}, A::kRun, ""},  // parsing ends at the first non-option
        {{"--", "-v"}, A::kRun, ""},
        {{"-"}, A::kRun, ""},
    };
    for (const auto& c : cases) {
        CommandLine got = ParseCommandLine(c.args);
        // The first row has no arguments, so args[0] must not be read for it.
        EXPECT_EQ(got.action, c.want) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(got.error, c.error);
    }
}

}  // namespace
}  // namespace qznn::app
