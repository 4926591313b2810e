// Shared set-up of the engine tests: a schema of this process's own on the test MariaDB with the
// real users table, the engine reset to its fixed rooms before each case, the presence cache on a
// clock the test moves, real loopback WebSocket clients for online users, and the log lines.
#pragma once

#include "engine/game.hpp"

#include "../common/log_capture.hpp"
#include "../common/schema_fixture.hpp"
#include "../push/loopback.hpp"
#include "client/frame_codec.hpp"
#include "game.pb.h"
#include "lib/config.hpp"
#include "lib/log.hpp"
#include "push/online_registry.hpp"
#include "store/database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qznn::engine::testing {

using namespace std::chrono_literals;

// The presence cache's clock; tests move it instead of sleeping.
inline std::atomic<std::chrono::steady_clock::time_point::rep> g_fakeNow{
    std::chrono::steady_clock::now().time_since_epoch().count()};
inline std::chrono::steady_clock::time_point FakeNow() {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_fakeNow.load()));
}
inline void Advance(std::chrono::steady_clock::duration d) {
    g_fakeNow += d.count();
}

// Every log line written while alive.
using Lines = testlog::LogCapture;

// One decoded push: the notify type and the message bytes.
struct Push {
    uint32_t kind = 0;
    std::string data;
};

inline Push DecodeFrame(const std::string& frame) {
    lib::Result<client::Push> p = client::DecodePush(frame);
    EXPECT_TRUE(p.has_value()) << p.error();
    return p ? Push{p->kind, std::move(p->data)} : Push{};
}

class EngineTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static std::once_flag once;
        std::call_once(once, [] {
            ASSERT_TRUE(ConfigurePresence({60s, 120s, FakeNow, false}));
            schema() = qznn::testdb::ProcessSchemaName("qznn_engine");
            const std::string err = qznn::testdb::CreateSchema(schema());
            qznn::testdb::DropAtExit(schema());
            ASSERT_TRUE(err.empty()) << err;
        });
    }

    void SetUp() override { g().Reset(); }

    void TearDown() override {
        for (auto& [id, c] : clients_) push::OnlineRegistry::Instance().UnActive(id, c.server);
        clients_.clear();
        store::Database::Self().Exec("DELETE FROM users WHERE id BETWEEN 910000 AND 919999", {});
    }

    static std::string& schema() {
        static std::string s;
        return s;
    }
    static Game& g() { return Game::GetInstance(); }

    // A users row (enabled unless said otherwise); name "n<id>", nickname "nick<id>", picture "img<id>".
    static int32_t AddUser(int32_t id, std::string_view balance, std::string_view credits, int status = 1) {
        auto err = store::Database::Self().Exec(
            "INSERT INTO users (id, name, nickname, head_img, status, balance, credits) VALUES "
            "(?,?,?,?,?,?,?)",
            {id, "n" + std::to_string(id), "nick" + std::to_string(id), "img" + std::to_string(id), status,
             balance, credits});
        EXPECT_FALSE(err) << err.Message();
        return id;
    }

    // Makes the user online the way a connect does: a real WebSocket bound in the registry, then
    // the engine's Connect, whose snapshot is the first frame. Returns that snapshot.
    gameproto::Connect Online(int32_t id) {
        auto pair = loop_.Connect();
        push::OnlineRegistry::Instance().Active(static_cast<uint64_t>(id), pair.server);
        clients_[id] = pair;
        lib::Error err = g().Connect(id);
        EXPECT_FALSE(err) << err.Message();
        gameproto::Connect msg;
        Push p = Next(id);
        EXPECT_EQ(p.kind, gameproto::NotifyTypeConnect);
        EXPECT_TRUE(msg.ParseFromString(p.data));
        return msg;
    }

    // The next push the user's client received.
    Push Next(int32_t id, std::chrono::milliseconds timeout = 3s) {
        auto frame = clients_.at(id).client->Next(timeout);
        if (!frame) {
            ADD_FAILURE() << "no push for user " << id;
            return {};
        }
        return DecodeFrame(*frame);
    }

    template <class M>
    M NextAs(int32_t id, uint32_t kind) {
        Push p = Next(id);
        EXPECT_EQ(p.kind, kind) << "user " << id;
        M m;
        EXPECT_TRUE(m.ParseFromString(p.data));
        return m;
    }

    // No further push reaches the user within a short wait.
    void ExpectNoPush(int32_t id, std::chrono::milliseconds wait = 300ms) {
        auto frame = clients_.at(id).client->Next(wait);
        EXPECT_FALSE(frame.has_value())
            << "unexpected push of kind " << (frame ? DecodeFrame(*frame).kind : 0) << " for user " << id;
    }

    // Puts a player straight onto a chair with a record, without any push (state set-up).
    void Seat(int32_t userID, int32_t roomID, int32_t chairID, PlayerStatus status = PlayerStatusWait) {
        std::lock_guard<lib::WatchedMutex> lock(g().locker);
        g().RoomMap.at(roomID).ChairList.at(static_cast<std::size_t>(chairID)).PlayerID = userID;
        Player& p = g().PlayerMap[userID];
        p.ID = userID;
        p.Name = "n" + std::to_string(userID);
        p.HeadImg = "img" + std::to_string(userID);
        p.RoomID = roomID;
        p.Status = status;
    }

    Player PlayerOf(int32_t id) {
        std::lock_guard<lib::WatchedMutex> lock(g().locker);
        return g().PlayerOrZero(id);
    }
    Room RoomOf(int32_t id) {
        std::lock_guard<lib::WatchedMutex> lock(g().locker);
        return g().RoomOrZero(id);
    }
    template <class F>
    void WithLock(F&& f) {
        std::lock_guard<lib::WatchedMutex> lock(g().locker);
        f(g());
    }

    push::testing::Loopback loop_;
    std::map<int32_t, push::testing::Loopback::Pair> clients_;
};

inline std::string ErrText(const lib::Error& e) {
    return e ? e.Message() : std::string();
}

}  // namespace qznn::engine::testing
