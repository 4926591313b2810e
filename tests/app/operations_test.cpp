// Operations of the real binary: the metrics listener read by promtool and by a real Prometheus,
// readiness against a database that stops, and the shutdown drain (rounds in play settle or are
// given back at the deadline, every player gets its Disconnect, connects are refused, exit 0,
// nothing frozen), the load tool's drain-aware bots against that drain, and who hears of a new
// room under each lobby.announce_to. Each server runs in a working directory of its own.
#include "../common/child_process.hpp"
#include "../common/has_value.hpp"
#include "../common/tcp_relay.hpp"
#include "e2e/ws_client.hpp"
#include "game.pb.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace qznn::app {
namespace {

using namespace std::chrono_literals;
using namespace testproc;
namespace bhttp = boost::beast::http;

const std::string kAesKey = "OpsKey0123456789";
const std::string kSeed = "0123456789abcdef0123456789abcdef";
const std::string kDeal = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
const std::string kInitial = "1000.00";

// Where one MySQL and one Redis are reached; filled from the environment in SetUp, or from the env
// file of a test's own stack.
struct Db {
    std::string addr, user, password, name, rdbAddr, rdbPassword;
};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    // getenv returns null for an unset variable, which must not reach std::string; SetUp takes ""
    // to mean that no database was given.
    return v ? v : "";
}

// Runs one statement; returns the rows as texts, or nullopt on failure.
std::optional<std::vector<std::vector<std::string>>> query(const Db& db, const std::string& sql) {
    // Each call has a connection of its own, so no session state or open transaction carries over
    // from one statement to the next.
    MYSQL* c = mysql_init(nullptr);
    const std::string host = db.addr.substr(0, db.addr.rfind(':'));
    const unsigned port = static_cast<unsigned>(std::stoul(db.addr.substr(db.addr.rfind(':') + 1)));
    std::optional<std::vector<std::vector<std::string>>> out;
    if (mysql_real_connect(c, host.c_str(), db.user.c_str(), db.password.c_str(), db.name.c_str(), port,
                           nullptr, 0) != nullptr &&
        mysql_query(c, sql.c_str()) == 0) {
        // Engaged as soon as the statement succeeds. An INSERT or DELETE has no result set and
        // returns an empty list, which still counts as success in SetUp's ASSERT_TRUE.
        out.emplace();
        if (MYSQL_RES* res = mysql_store_result(c)) {
            const unsigned n = mysql_num_fields(res);
            while (MYSQL_ROW row = mysql_fetch_row(res)) {
                std::vector<std::string> r;
                // A NULL column arrives as a null pointer, which std::string cannot take, so it
                // becomes the text NULL.
                for (unsigned i = 0; i < n; ++i) r.emplace_back(row[i] ? row[i] : "NULL");
                out->push_back(std::move(r));
            }
            mysql_free_result(res);
        }
    }
    mysql_close(c);
    return out;
}

// GET on 127.0.0.1:port; status 0 when nothing answers.
std::pair<int, std::string> httpGet(std::uint16_t port, const std::string& target) {
    try {
        asio::io_context io;
        boost::beast::tcp_stream s(io);
        s.expires_after(10s);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
        req.set(bhttp::field::host, "127.0.0.1");
        bhttp::write(s, req);
        boost::beast::flat_buffer buf;
        bhttp::response<bhttp::string_body> res;
        bhttp::read(s, buf, res);
        return {static_cast<int>(res.result_int()), res.body()};
    } catch (const std::exception&) {
        // A refused connection is an ordinary answer here: eventually() polls servers that are not
        // listening yet.
        return {0, ""};
    }
}

// A GET /connect with the upgrade headers; the status the server answers.
int upgradeStatus(std::uint16_t port) {
    try {
        asio::io_context io;
        boost::beast::tcp_stream s(io);
        s.expires_after(10s);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        bhttp::request<bhttp::empty_body> req(bhttp::verb::get, "/connect", 11);
        req.set(bhttp::field::host, "127.0.0.1");
        // With the headers of a version 13 WebSocket handshake in place, a refusal tells about the
        // server's state and not about an incomplete request.
        req.set(bhttp::field::upgrade, "websocket");
        req.set(bhttp::field::connection, "Upgrade");
        req.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        req.set(bhttp::field::sec_websocket_version, "13");
        bhttp::write(s, req);
        boost::beast::flat_buffer buf;
        bhttp::response<bhttp::string_body> res;
        bhttp::read(s, buf, res);
        return static_cast<int>(res.result_int());
    } catch (const std::exception&) {
        return 0;
    }
}

// Polls ok() with 100 ms pauses until it holds or the limit has passed. The condition is tried
// before the clock is read, so it runs at least once, and once more after a pause that crossed the
// deadline. A call already running is not cut short, so a slow condition can overrun the limit.
template <class F>
bool eventually(F&& ok, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// One player on an encrypted connection, with what it has been sent.
class Player {
  public:
    // Returns after the connect push has been read, so the player can send requests at once. The
    // token must be the one SetUp stored for this id. A failed connect is recorded as a test
    // failure, but the object is still made.
    Player(std::uint16_t port, std::uint32_t id)
        : id_(id), ws_(std::make_unique<e2e::WsClient>(port, kAesKey)) {
        EXPECT_TRUE(ws_->SendConnect(token(id), "c1"));
        EXPECT_TRUE(Await(gameproto::NotifyTypeConnect));
    }
    static std::string token(std::uint32_t id) { return "ops-" + std::to_string(id); }

    // The reply to a request: its status and text.
    std::pair<int, std::string> Do(std::string_view name, std::string_view body = "{}") {
        const std::string once = "o" + std::to_string(++seq_);
        EXPECT_TRUE(ws_->SendPerform(name, body, once));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto p = next(deadline);
            if (!p) break;
            if (p->kind != gameproto::NotifyTypeMsgResp) {
                inbox_.push_back(std::move(*p));
                continue;
            }
            gameproto::MsgResp r;
            EXPECT_TRUE(r.ParseFromString(p->data));
            if (r.once() == once) return {static_cast<int>(r.status()), r.msg()};
        }
        ADD_FAILURE() << "user " << id_ << ": no reply to " << name;
        return {-1, ""};
    }
    // Reads until a push of `kind` (kept in `got`) or the time-out.
    bool Await(std::uint32_t kind, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::optional<e2e::Push> p;
            if (!inbox_.empty()) {
                p = std::move(inbox_.front());
                inbox_.pop_front();
            } else {
                p = next(deadline);
            }
            if (!p) break;
            seen.push_back(p->kind);
            if (p->kind == kind) {
                got[kind] = p->data;
                return true;
            }
        }
        return false;
    }
    e2e::WsClient& ws() { return *ws_; }
    std::map<std::uint32_t, std::string> got;
    std::vector<std::uint32_t> seen;  // the kinds of every push Await took, in order

  private:
    std::optional<e2e::Push> next(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // A deadline already reached ends the wait here, so Next is never given a zero or negative
        // time.
        if (left <= 0ms) return std::nullopt;
        return ws_->Next(left);
    }
    std::uint32_t id_;
    std::unique_ptr<e2e::WsClient> ws_;
    std::deque<e2e::Push> inbox_;  // pushes read while waiting for a reply
    int seq_ = 0;
};

// Gives each test five accounts, a working directory and the means to start a server on a free
// port. SetUp makes the accounts but starts nothing, because tests differ in the configuration
// they pass to start(). Objects local to a test, such as its server and players, are destroyed
// before TearDown deletes the accounts and drops the game table.
class Operations : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = {env("WEB_DB_ADDR"), env("WEB_DB_USERNAME"), env("WEB_DB_PASSWORD"),
               env("WEB_DB_NAME"), env("WEB_RDB_ADDR"),    env("WEB_RDB_PASSWORD")};
        // TearDown still runs after a skip, hence its early return when the address is empty.
        if (db_.addr.empty() || db_.rdbAddr.empty())
            GTEST_SKIP() << "no test database (run under scripts/run-tests)";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               (std::string("qznn_ops.") + info->name() + "." + std::to_string(::getpid()));
        // An earlier process may have had the same id and left its directory behind; its old logs
        // would otherwise be searched along with the new ones.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "logs");
        // Accounts of this test process and test: 5 per test, ids apart from every other test's.
        static std::uint32_t next = 950000 + static_cast<std::uint32_t>(::getpid() % 4000) * 10;
        // The first value follows from the process id: 12345 % 4000 is 345, so the first test gets
        // 953450 to 953454 and the next one in this process starts at 953455.
        first_ = next;
        next += 5;
        // Clears rows that an aborted run may have left under the same ids.
        removeUsers();
        for (std::uint32_t id = first_; id < first_ + 5; ++id)
            ASSERT_TRUE(
                query(db_,
                      "INSERT INTO users (id, name, nickname, head_img, status, balance, credits, token) "
                      "VALUES (" +
                          std::to_string(id) + ",'n','n','i',1," + kInitial + "," + kInitial + ",'" +
                          Player::token(id) + "')"));
    }
    void TearDown() override {
        if (db_.addr.empty()) return;
        removeUsers();
        query(db_, "DROP TABLE IF EXISTS `" + prefix() + "game_nn`");
        // A failed test keeps its directory, since the logs and tool outputs in it are needed to
        // explain the failure.
        if (!HasFailure()) fs::remove_all(dir_);
    }
    void removeUsers() {
        query(db_, "DELETE FROM users WHERE id BETWEEN " + std::to_string(first_) + " AND " +
                       std::to_string(first_ + 4));
    }
    // Separates the game tables of test processes that share one database. The users table takes
    // no prefix, so accounts are kept apart by their ids instead.
    std::string prefix() const { return "opstest" + std::to_string(::getpid()) + "_"; }

    // Writes the configuration and starts the server; waits until it answers.
    std::unique_ptr<Child> start(const std::string& extra = "", const Db* other = nullptr) {
        const Db& d = other ? *other : db_;
        // Chosen before the file is written because both `addr` and `bs.url` name it: the server
        // sends business requests to its own address.
        port_ = freePort();
        fs::create_directories(dir_ / "conf");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the server starts and reads it. `extra` goes last as further top-level
        // YAML and must consist of whole lines.
        std::ofstream(dir_ / "conf" / "config.yaml")
            << "addr: \"127.0.0.1:" << port_ << "\"\nrunmode: release\n"
            << "log: {level: info, file: \"logs/game.log\", console: false}\n"
            << "db: {username: \"" << d.user << "\", password: \"" << d.password << "\", addr: \"" << d.addr
            << "\", name: \"" << d.name << "\"}\n"
            << "rdb: {addr: \"" << d.rdbAddr << "\", password: \"" << d.rdbPassword << "\", db: 0}\n"
            << "table_prefix: " << prefix() << "\n"
            << "ws: {aes_key: " << kAesKey << "}\ncookie: {key: cookie-secret-18by}\n"
            << "hashgen: {seed_prefix: \"" << kSeed << "\", deal_key: \"" << kDeal << "\"}\n"
            << "bs: {url: \"http://127.0.0.1:" << port_ << "\"}\n"
            << extra;
        auto child = std::make_unique<Child>(dir_, std::vector<std::string>{});
        // Ping only shows that the server answers; tests that need readiness ask /check/ready
        // themselves. A time-out is recorded with the log, and the child is returned all the same.
        EXPECT_TRUE(eventually([&] { return httpGet(port_, "/check/ping").first == 200; }, 60s)) << log();
        return child;
    }
    std::string log() const { return readFile(dir_ / "logs" / "game.log") + readFile(dir_ / "stdout.txt"); }
    // Standard error of the server is its crash file: no sanitizer may have reported there.
    void expectNoSanitizerReport() const {
        for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
            // The rfind call with position 0 tests for a leading "panic_". Two searches follow
            // because AddressSanitizer and ThreadSanitizer name themselves in a report, while
            // UndefinedBehaviorSanitizer lines say "runtime error".
            if (e.path().filename().string().rfind("panic_", 0) != 0) continue;
            const std::string crash = readFile(e.path());
            EXPECT_EQ(crash.find("Sanitizer"), std::string::npos) << crash;
            EXPECT_EQ(crash.find("runtime error"), std::string::npos) << crash;
        }
    }

    // Seats the players in one paid room and has them ready; returns once the round has started.
    std::vector<std::unique_ptr<Player>> startRound(int n) {
        std::vector<std::unique_ptr<Player>> ps;
        // Gives a room from 51 to 100 by process id, so that parallel runs tend to use different
        // ones: 12345 % 50 is 45, which gives room 96.
        const int room = 51 + static_cast<int>(::getpid() % 50);
        for (int k = 0; k < n; ++k) {
            ps.push_back(std::make_unique<Player>(port_, first_ + k));
            EXPECT_EQ(ps[k]
                          ->Do("room/join", "{\"room_id\":" + std::to_string(room) +
                                                ",\"chair_id\":" + std::to_string(k) + "}")
                          .first,
                      gameproto::RespStatusSucc);
        }
        // Everyone is ready before anyone waits for the start. A Start that arrives ahead of a
        // reply is not lost, as Do keeps it for the Await below.
        for (auto& p : ps) EXPECT_EQ(p->Do("qznn/ready").first, gameproto::RespStatusSucc);
        for (auto& p : ps) EXPECT_TRUE(p->Await(gameproto::NotifyTypeStart)) << "round did not start";
        return ps;
    }
    // In each phase all players act before any of them waits, because a wait inside the first loop
    // could hold up the moves of the others. The replies to the moves are not checked; the finish
    // pushes show whether the phase went through. The last OpenFinish stays in `got` for the
    // caller.
    void playOut(std::vector<std::unique_ptr<Player>>& ps) {
        for (auto& p : ps) p->Do("qznn/choose_master", R"({"Mul":1})");
        for (auto& p : ps) EXPECT_TRUE(p->Await(gameproto::NotifyTypeChooseMasterFinish));
        for (auto& p : ps) p->Do("qznn/choose_mul", R"({"Mul":4})");
        for (auto& p : ps) EXPECT_TRUE(p->Await(gameproto::NotifyTypeChooseMulFinish));
        for (auto& p : ps) p->Do("qznn/open");
        for (auto& p : ps) EXPECT_TRUE(p->Await(gameproto::NotifyTypeOpenFinish));
    }
    // build/qznn-conservation over this test's accounts, the round over: its exit status and output.
    std::pair<int, std::string> conservation(bool allowAbandoned = false) {
        const fs::path out = dir_ / "conservation.txt";
        // The tool is given the server's own configuration file, so start() must have run first.
        // The range covers all five accounts, including those that did not play.
        const std::string cmd =
            std::string(QZNN_BINARY_DIR "/qznn-conservation --config ") +
            (dir_ / "conf" / "config.yaml").string() + " --users " + std::to_string(first_) + "-" +
            std::to_string(first_ + 4) + " --initial-balance " + kInitial + " --initial-credits " + kInitial +
            " --final" + (allowAbandoned ? " --allow-abandoned" : "") + " > " + out.string() + " 2>&1";
        const int st = std::system(cmd.c_str());
        // std::system returns a wait status, not the exit code, so it has to be unpacked; -1
        // stands for a command that did not exit normally.
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, readFile(out)};
    }
    long frozenOfUsers() {
        auto rows =
            query(db_, "SELECT COUNT(*) FROM users WHERE id BETWEEN " + std::to_string(first_) + " AND " +
                           std::to_string(first_ + 4) + " AND (balance_qznn <> 0 OR credits_qznn <> 0)");
        // A failed query gives -1, so a comparison with 0 fails instead of passing for lack of
        // data.
        return rows && !rows->empty() ? std::stol(rows->front()[0]) : -1;
    }

    Db db_;
    fs::path dir_;
    std::uint32_t first_ = 0;
    std::uint16_t port_ = 0;
};

// The value of an unlabelled sample in Prometheus text, -1 when absent.
double sample(const std::string& text, const std::string& name) {
    std::smatch m;
    // The line break in front and the blank behind the name keep out longer names, labelled
    // samples and the # HELP and # TYPE lines. "\nqznn_ready 1\n" gives 1; a sample on the very
    // first line would not be found.
    if (std::regex_search(text, m, std::regex("\n" + name + " ([0-9.e+]+)\n"))) return std::stod(m[1]);
    return -1;
}

// The value of a sample given with its labels, -1 when absent.
double labelled(const std::string& text, const std::string& series) {
    const std::size_t at = text.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + series.size() + 2));
}

TEST_F(Operations, MetricsOfAPlayedRoundPassPromtoolAndAPrometheusScrape) {
    const std::uint16_t metricsPort = freePort();
    auto server = start("metrics: {addr: \"127.0.0.1:" + std::to_string(metricsPort) + "\"}\n");
    EXPECT_EQ(httpGet(port_, "/metrics").first, 404) << "metrics are not on the players' port";
    auto ps = startRound(2);
    playOut(ps);

    auto [status, text] = httpGet(metricsPort, "/metrics");
    ASSERT_EQ(status, 200);
    EXPECT_EQ(sample(text, "qznn_rounds_started_total"), 1) << text;
    EXPECT_EQ(sample(text, "qznn_rounds_settled_total"), 1) << text;
    EXPECT_EQ(sample(text, "qznn_round_settlement_duration_seconds_count"), 1) << text;
    EXPECT_EQ(sample(text, "qznn_ws_connections_open"), 2) << text;
    EXPECT_EQ(sample(text, "qznn_players_online"), 2) << text;
    for (const char* series :
         {"qznn_business_requests_total{name=\"qznn/open\",outcome=\"ok\"} 2",
          "qznn_rooms{status=\"wait\"} 100", "qznn_sql_statements_total{kind=\"update\"}",
          "qznn_lock_hold_duration_seconds_count{lock=\"locker\"}",
          "qznn_lock_wait_duration_seconds_count{lock=\"room\"}",
          "qznn_gateway_request_duration_seconds_count{type=\"perform\"}", "qznn_deal_chains 3",
          "qznn_ready 1", "process_resident_memory_bytes "})
        EXPECT_NE(text.find(series), std::string::npos) << series << "\n" << text;
    // Each player's snapshot and settlement counted once, its bytes those the snapshots' histogram
    // saw; the queues are empty once the round is over.
    EXPECT_EQ(labelled(text, "qznn_pushes_total{kind=\"NotifyTypeConnect\"}"), 2) << text;
    EXPECT_EQ(labelled(text, "qznn_pushes_total{kind=\"NotifyTypeOpenFinish\"}"), 2) << text;
    EXPECT_EQ(sample(text, "qznn_connect_snapshot_bytes_count"), 2) << text;
    EXPECT_GT(sample(text, "qznn_connect_snapshot_bytes_sum"), 2 * 100) << text;
    EXPECT_EQ(labelled(text, "qznn_push_bytes_total{kind=\"NotifyTypeConnect\"}"),
              sample(text, "qznn_connect_snapshot_bytes_sum"))
        << text;
    EXPECT_GT(labelled(text, "qznn_push_bytes_total{kind=\"NotifyTypeMsgResp\"}"),
              labelled(text, "qznn_pushes_total{kind=\"NotifyTypeMsgResp\"}") * 4)
        << text;
    EXPECT_EQ(sample(text, "qznn_push_queue_frames"), 0) << text;
    EXPECT_EQ(sample(text, "qznn_push_queue_deepest_frames"), 0) << text;
    EXPECT_EQ(text.find("qznn_pushes_total{kind=\"other\"}"), std::string::npos)
        << "every push of a round has its name";
    EXPECT_EQ(text.find(std::to_string(first_)), std::string::npos) << "no user id in any label";
    EXPECT_EQ(text.find("lock=\"room "), std::string::npos) << "no room id in any label";

    std::ofstream(dir_ / "metrics.txt") << text;
    const std::string check = "promtool check metrics < " + (dir_ / "metrics.txt").string() + " > " +
                              (dir_ / "promtool.txt").string() + " 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << readFile(dir_ / "promtool.txt");

    // A real Prometheus scrapes the listener; its query answers the settled round.
    const std::uint16_t promPort = freePort();
    std::ofstream(dir_ / "prometheus.yml") << "global: {scrape_interval: 1s}\n"
                                           << "scrape_configs:\n  - job_name: qznn\n    static_configs:\n"
                                           << "      - targets: ['127.0.0.1:" << metricsPort << "']\n";
    fs::create_directories(dir_ / "prom");
    fs::create_directories(dir_ / "promrun");
    std::ofstream(dir_ / "promrun" / "run.sh")
        << "exec prometheus --config.file=" << (dir_ / "prometheus.yml").string()
        << " --storage.tsdb.path=" << (dir_ / "prom").string()
        << " --web.listen-address=127.0.0.1:" << promPort << " > " << (dir_ / "prom.log").string()
        << " 2>&1\n";
    pid_t prom = ::fork();
    if (prom == 0) {
        ::execl("/bin/sh", "sh", (dir_ / "promrun" / "run.sh").c_str(), static_cast<char*>(nullptr));
        ::_exit(121);
    }
    std::string answer;
    const bool found = eventually(
        [&] {
            answer = httpGet(promPort, "/api/v1/query?query=qznn_rounds_settled_total").second;
            return answer.find("\"value\":[") != std::string::npos &&
                   answer.find(",\"1\"]") != std::string::npos;
        },
        60s);
    ::kill(prom, SIGTERM);
    ::waitpid(prom, nullptr, 0);
    EXPECT_TRUE(found) << answer << readFile(dir_ / "prom.log");
}

// The real server with lobby.announce_to at each value: a player seated in a paid room, one online
// in no room, a creator and a third who then joins the seated player's room. The seated player
// hears of the creation only when it goes to everyone, and the third's join either way; pushes to
// one player keep their order, so what it got before that JoinRoom is all it got of the creation.
TEST_F(Operations, AnnounceToDecidesWhetherSeatedPlayersHearOfNewRooms) {
    const std::string room = std::to_string(51 + ::getpid() % 50);
    const struct {
        const char* to;
        bool seatedHears;
    } cases[] = {{"everyone", true}, {"unseated", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        auto server = start(std::string("lobby: {announce_to: ") + c.to + "}\n");
        Player seated(port_, first_), unseated(port_, first_ + 1), creator(port_, first_ + 2),
            third(port_, first_ + 3);
        ASSERT_EQ(seated.Do("room/join", "{\"room_id\":" + room + ",\"chair_id\":0}").first,
                  gameproto::RespStatusSucc);
        ASSERT_EQ(creator.Do("room/create", R"({"passwd":"pw123","name":"n","room_type":1})").first,
                  gameproto::RespStatusSucc);
        for (Player* p : {&unseated, &creator}) ASSERT_TRUE(p->Await(gameproto::NotifyTypeCreateRoom, 10s));
        ASSERT_EQ(third.Do("room/join", "{\"room_id\":" + room + ",\"chair_id\":1}").first,
                  gameproto::RespStatusSucc);
        seated.seen.clear();
        ASSERT_TRUE(seated.Await(gameproto::NotifyTypeJoinRoom, 10s));  // its own seat's
        ASSERT_TRUE(seated.Await(gameproto::NotifyTypeJoinRoom, 10s));  // the third's
        gameproto::JoinRoom join;
        ASSERT_TRUE(join.ParseFromString(seated.got[gameproto::NotifyTypeJoinRoom]));
        EXPECT_EQ(join.userid(), first_ + 3);
        const bool heard =
            std::find(seated.seen.begin(), seated.seen.end(),
                      static_cast<std::uint32_t>(gameproto::NotifyTypeCreateRoom)) != seated.seen.end();
        EXPECT_EQ(heard, c.seatedHears);
        EXPECT_NE(log().find("lobby.announce_to: " + std::string(c.to)), std::string::npos);
        server.reset();
    }
}

TEST_F(Operations, ReadinessFollowsTheDatabase) {
    // A database of this test's own, since it is stopped.
    const fs::path stack = dir_ / "stack";
    const std::string devstack = std::string(QZNN_SOURCE_DIR "/scripts/devstack");
    ASSERT_EQ(
        std::system((devstack + " start " + stack.string() + " > " + (dir_ / "stack.log").string() + " 2>&1")
                        .c_str()),
        0)
        << readFile(dir_ / "stack.log");
    struct StopStack {
        std::string cmd;
        ~StopStack() { (void)std::system(cmd.c_str()); }
    } stopStack{devstack + " stop " + stack.string() + " > /dev/null 2>&1"};
    Db own;
    std::ifstream envFile(stack / "env");
    std::map<std::string, std::string> vars;
    for (std::string line; std::getline(envFile, line);) {
        auto eq = line.find('=');
        if (line.rfind("export ", 0) == 0 && eq != std::string::npos)
            vars[line.substr(7, eq - 7)] = line.substr(eq + 1);
    }
    own = {vars["WEB_DB_ADDR"], vars["WEB_DB_USERNAME"], vars["WEB_DB_PASSWORD"],
           vars["WEB_DB_NAME"], vars["WEB_RDB_ADDR"],    vars["WEB_RDB_PASSWORD"]};
    const std::uint16_t metricsPort = freePort();
    auto server = start("metrics: {addr: \"127.0.0.1:" + std::to_string(metricsPort) + "\"}\n", &own);
    // Ready once the refresher has built today's chain at start-up.
    std::pair<int, std::string> up;
    EXPECT_TRUE(eventually([&] { return (up = httpGet(port_, "/check/ready")).first == 200; }, 60s))
        << up.second;
    EXPECT_EQ(up.second, "ready");

    const std::string dbPort = own.addr.substr(own.addr.rfind(':') + 1);
    const std::string redisPort = own.rdbAddr.substr(own.rdbAddr.rfind(':') + 1);
    const std::string pid = readFile(stack / "mysql.pid");
    ASSERT_FALSE(pid.empty());
    const auto dbPid = static_cast<pid_t>(std::stol(pid));
    ::kill(dbPid, SIGTERM);
    std::pair<int, std::string> down;
    EXPECT_TRUE(eventually([&] { return (down = httpGet(port_, "/check/ready")).first == 503; }, 60s));
    // Anyone can ask: the reply names no address or account; the operator finds the client's
    // error in the log and its number in a metric.
    EXPECT_EQ(down.second, "database unavailable");
    EXPECT_TRUE(eventually(
        [&] { return sample(httpGet(metricsPort, "/metrics").second, "qznn_ready_database_error") > 2000; },
        10s));
    EXPECT_TRUE(eventually(
        [&] { return log().find("readiness: database unavailable: Error 20") != std::string::npos; }, 10s))
        << log();
    EXPECT_EQ(httpGet(port_, "/check/ping"), std::make_pair(200, std::string("ping")))
        << "liveness is unchanged";

    ASSERT_TRUE(eventually([&] { return ::kill(dbPid, 0) != 0; }, 60s)) << "the database did not stop";
    ASSERT_EQ(std::system((devstack + " start " + stack.string() + " " + dbPort + " " + redisPort + " > " +
                           (dir_ / "stack.log").string() + " 2>&1")
                              .c_str()),
              0)
        << readFile(dir_ / "stack.log");
    EXPECT_TRUE(eventually([&] { return httpGet(port_, "/check/ready").first == 200; }, 60s));
    EXPECT_EQ(sample(httpGet(metricsPort, "/metrics").second, "qznn_ready_database_error"), 0);
    EXPECT_TRUE(server->Running());
}

// The round must be in play and the third player seated before the signal, because new connects
// and new rounds are refused from then on. The test then follows the drain through: refusals, the
// running round played to its end, the Disconnects, the exit, and last the money.
TEST_F(Operations, DrainLetsTheRoundSettleThenDisconnectsEveryoneAndExitsZero) {
    auto server = start();
    auto ps = startRound(2);
    // A player of another room: its ready must be refused once the drain has begun.
    Player late(port_, first_ + 2);
    // Adding 25 before the remainder gives a room other than startRound's for any process id:
    // 12345 gives 51 + 20 = 71 here and 96 there.
    const int otherRoom = 51 + static_cast<int>((::getpid() + 25) % 50);
    ASSERT_EQ(late.Do("room/join", "{\"room_id\":" + std::to_string(otherRoom) + ",\"chair_id\":0}").first,
              gameproto::RespStatusSucc);

    server->Signal(SIGTERM);
    // The signal is handled some time after it is sent, so the refusals below are tested only once
    // readiness shows that the drain has begun.
    EXPECT_TRUE(eventually([&] { return httpGet(port_, "/check/ready").first == 503; }, 10s));
    EXPECT_EQ(httpGet(port_, "/check/ready").second, "draining");
    EXPECT_EQ(upgradeStatus(port_), 503) << "a connect during the drain is refused";
    // The text tells the player that the server is about to restart and to come back later.
    EXPECT_EQ(late.Do("qznn/ready"), std::make_pair(static_cast<int>(gameproto::RespStatusFailed),
                                                    std::string("服务器即将重启，请稍后再来")));
    EXPECT_EQ(
        late.Do("room/create", R"({"passwd":"pw123","name":"x","base_amount":10,"room_type":1})").second,
        "服务器即将重启，请稍后再来");

    playOut(ps);
    gameproto::OpenFinish finish;
    ASSERT_TRUE(finish.ParseFromString(ps[0]->got[gameproto::NotifyTypeOpenFinish]));
    // One payout entry for each of the two players; a round that was called off carries none.
    EXPECT_EQ(finish.payoutinfolist_size(), 2) << "the round was settled, not abandoned";

    // The third player never took part in a round but must be told as well, and the server must
    // close each connection after its Disconnect.
    for (Player* p : {ps[0].get(), ps[1].get(), &late}) {
        EXPECT_TRUE(p->Await(gameproto::NotifyTypeDisconnect, 15s)) << "every player gets its Disconnect";
        EXPECT_TRUE(p->ws().WaitClosed(10s));
    }
    Result r = server->Wait(30s);
    EXPECT_EQ(r.status, 0) << log();
    expectNoSanitizerReport();
    EXPECT_NE(log().find("drain: done"), std::string::npos) << "the log was flushed";
    // Runs after the server has exited, so none of its statements can still change the sums.
    auto [st, out] = conservation();
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(frozenOfUsers(), 0);
}

TEST_F(Operations, DrainDeadlineAbandonsTheRoundWithTheRefund) {
    auto server = start("drain: {timeout_s: 1}\n");
    auto ps = startRound(2);
    // Nobody bids: the round would run to its phases' time-outs, past the deadline.
    server->Signal(SIGTERM);
    for (auto& p : ps) {
        EXPECT_TRUE(p->Await(gameproto::NotifyTypeOpenFinish, 10s));
        gameproto::OpenFinish finish;
        ASSERT_TRUE(finish.ParseFromString(p->got[gameproto::NotifyTypeOpenFinish]));
        EXPECT_EQ(finish.payoutinfolist_size(), 0) << "called off, not settled";
        EXPECT_TRUE(p->Await(gameproto::NotifyTypeDisconnect, 15s));
    }
    Result r = server->Wait(30s);
    EXPECT_EQ(r.status, 0) << log();
    expectNoSanitizerReport();
    EXPECT_NE(log().find("本局作废"), std::string::npos);
    auto rows = query(db_, "SELECT balance, balance_qznn FROM users WHERE id IN (" + std::to_string(first_) +
                               "," + std::to_string(first_ + 1) + ")");
    ASSERT_HAS_VALUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    for (const auto& row : *rows)
        EXPECT_EQ(row, (std::vector<std::string>{kInitial, "0.00"})) << "stake given back";
    auto [st, out] = conservation(true);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("1 abandoned"), std::string::npos) << out;
    EXPECT_NE(out.find("frozen 0.00"), std::string::npos) << out;
}

// The drain may take 600 seconds here, so a round that ends within 10 can only have been ended by
// the second signal.
TEST_F(Operations, SecondSignalAbandonsAtOnce) {
    auto server = start("drain: {timeout_s: 600}\n");
    auto ps = startRound(2);
    server->Signal(SIGTERM);
    // Standard signals do not queue: a second SIGTERM sent while the first is still pending would
    // merge with it, and the server would see only one.
    std::this_thread::sleep_for(300ms);
    server->Signal(SIGTERM);
    for (auto& p : ps) EXPECT_TRUE(p->Await(gameproto::NotifyTypeOpenFinish, 10s));
    Result r = server->Wait(30s);
    EXPECT_EQ(r.status, 0) << log();
    expectNoSanitizerReport();
    EXPECT_EQ(frozenOfUsers(), 0);
}

// A killed server leaves its round's stakes frozen and its orders unsettled. A start-up returns
// them once no process can still be playing that round (its orders older than any round's money
// window), never sooner: another server on the same database might be the one playing it.
TEST_F(Operations, StakesOfAKilledServersRoundComeBackAtAStartUpOnceNoProcessCanPlayIt) {
    {
        auto server = start();
        auto ps = startRound(2);
        server->Signal(SIGKILL);
        server->Wait(30s);
    }
    ASSERT_EQ(frozenOfUsers(), 2);
    {
        auto server = start();
        EXPECT_EQ(frozenOfUsers(), 2) << "a round that young may be another server's";
        server->Signal(SIGKILL);
        server->Wait(30s);
    }
    ASSERT_TRUE(
        query(db_, "UPDATE `" + prefix() + "game_nn` SET created_at = created_at - INTERVAL 11 MINUTE"));
    auto server = start();
    EXPECT_EQ(frozenOfUsers(), 0) << log();
    for (std::uint32_t id : {first_, first_ + 1})
        EXPECT_NE(log().find("stranded stakes: returned 1000.00 balance to user " + std::to_string(id)),
                  std::string::npos)
            << log();
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(30s).status, 0);
    auto [st, out] = conservation(true);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("frozen 0.00"), std::string::npos) << out;
}

// The database answers each statement only after seconds (6 s a round trip, within the
// statements' own time-out) while a round settles. The settlement's step gives up at its budget and calls
// the round off; a player of that room who asks to join another room meanwhile waits for the
// room's lock a bounded time, not the 30 s that would end the process; once the database answers
// promptly again the stakes go back.
TEST_F(Operations, StalledDatabaseCallsTheRoundOffAndNeverEndsTheProcess) {
    testnet::TcpRelay relay(db_.addr.substr(0, db_.addr.rfind(':')),
                            static_cast<std::uint16_t>(std::stoul(db_.addr.substr(db_.addr.rfind(':') + 1))));
    Db via = db_;
    via.addr = relay.Addr();
    auto server = start("", &via);
    auto ps = startRound(2);
    const int room = 51 + static_cast<int>(::getpid() % 50);
    Player watcher(port_, first_ + 2);
    EXPECT_EQ(watcher.Do("room/join", "{\"room_id\":" + std::to_string(room) + ",\"chair_id\":2}").first,
              gameproto::RespStatusSucc);
    for (auto& p : ps) p->Do("qznn/choose_master", R"({"Mul":1})");
    for (auto& p : ps) ASSERT_TRUE(p->Await(gameproto::NotifyTypeChooseMasterFinish));
    for (auto& p : ps) p->Do("qznn/choose_mul", R"({"Mul":4})");
    for (auto& p : ps) ASSERT_TRUE(p->Await(gameproto::NotifyTypeChooseMulFinish));

    relay.SetDelay(3s);  // a statement's round trip takes 6 s: each within its 8 s time-out
    for (auto& p : ps) p->Do("qznn/open");  // no database work: the last one starts the settlement
    std::this_thread::sleep_for(500ms);
    const int other = room == 100 ? 99 : room + 1;
    ASSERT_TRUE(watcher.ws().SendPerform(
        "room/join", "{\"room_id\":" + std::to_string(other) + ",\"chair_id\":0}", "away"));
    // Past the 30 s a wait for the room's lock could once last.
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(1s);
        ASSERT_EQ(httpGet(port_, "/check/ping").first, 200)
            << "the server ended " << i << " s into the stall\n"
            << log();
    }
    relay.SetDelay(0s);
    for (auto& p : ps) {
        ASSERT_TRUE(p->Await(gameproto::NotifyTypeOpenFinish, 30s)) << log();
        gameproto::OpenFinish finish;
        ASSERT_TRUE(finish.ParseFromString(p->got[gameproto::NotifyTypeOpenFinish]));
        EXPECT_EQ(finish.payoutinfolist_size(), 0) << "called off, not settled";
    }
    EXPECT_TRUE(eventually([&] { return frozenOfUsers() == 0; }, 10s)) << log();
    EXPECT_NE(log().find("database time budget spent"), std::string::npos) << log();
    EXPECT_NE(log().find("本局作废"), std::string::npos);
    server->Signal(SIGTERM);
    EXPECT_EQ(server->Wait(60s).status, 0) << log();
    expectNoSanitizerReport();
    auto [st, out] = conservation(true);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("frozen 0.00"), std::string::npos) << out;
}

// The load tool's created rooms and drain-aware mode against a real drain: one group of five bots
// creates a paid room and plays in it; the drain's refusals, Disconnects and closes stop every bot
// without a violation, and the run ends on its own.
TEST_F(Operations, BotsInACreatedRoomStopCleanlyAtTheDrain) {
    auto server = start();
    const fs::path tokens = dir_ / "tokens.txt", out = dir_ / "bots.txt";
    {
        // The inner block closes the file before the tool is started to read it. Each line holds
        // an id and its token, such as "953450 ops-953450".
        std::ofstream t(tokens);
        for (std::uint32_t id = first_; id < first_ + 5; ++id) t << id << " " << Player::token(id) << "\n";
    }
    const std::string cmd = std::string(QZNN_BINARY_DIR "/qznn-bots --tokens ") + tokens.string() +
                            " --bots 5 --rooms created --drain-aware --duration 300 --ramp 0 --config " +
                            (dir_ / "conf" / "config.yaml").string() + " > " + out.string() + " 2>&1";
    int botsStatus = -1;
    // std::system blocks until the tool ends, so it runs in a thread while the test watches the
    // table and sends the signal. botsStatus is written there and read only after join(), which
    // orders the two accesses.
    std::thread bots([&] {
        const int st = std::system(cmd.c_str());
        botsStatus = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    });
    const std::string range = std::to_string(first_) + " AND " + std::to_string(first_ + 4);
    const auto settled = [&] {
        auto rows = query(db_, "SELECT COUNT(*), COUNT(DISTINCT room_id), MIN(room_id) FROM `" + prefix() +
                                   "game_nn` WHERE is_draw = 1 AND user_id BETWEEN " + range);
        // A failed query, for instance before the game table exists, counts as no rows, so the
        // poll simply goes on.
        return rows && !rows->empty() ? rows->front() : std::vector<std::string>{"0", "0", "0"};
    };
    // An EXPECT and not an ASSERT: leaving the test here would destroy a std::thread that has not
    // been joined, which ends the whole process. Five drawn rows mean one round for each bot.
    EXPECT_TRUE(eventually([&] { return std::stoi(settled()[0]) >= 5; }, 60s)) << readFile(out);
    const auto rows = settled();
    EXPECT_EQ(rows[1], "1") << "all five played in one room";
    EXPECT_GT(std::stoi(rows[2]), 100) << "a room they created, not one of the fixed rooms";

    server->Signal(SIGTERM);
    bots.join();  // the bots end on their own once the drain has stopped them all
    const std::string report = readFile(out);
    EXPECT_EQ(botsStatus, 0) << report;
    EXPECT_TRUE(contains(report, "stopped by the drain 5 bots")) << report;
    EXPECT_TRUE(contains(report, "violations 0")) << report;
    // Waited for before the money is checked, so the amounts read below are final.
    EXPECT_EQ(server->Wait(30s).status, 0) << log();
    auto [st, check] = conservation();
    EXPECT_EQ(st, 0) << check;
    EXPECT_EQ(frozenOfUsers(), 0);
}

}  // namespace
}  // namespace qznn::app
