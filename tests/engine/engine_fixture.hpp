// Shared set-up of the engine tests: a schema of this process's own on the test MariaDB with the
// real users table, an engine of the tests' own reset to its fixed rooms before each case, whose
// pushes a recorder keeps and whose time (round phases and presence) the test moves, and the log
// lines.
#pragma once

#include "engine/game.hpp"

#include "../common/log_capture.hpp"
#include "../common/schema_fixture.hpp"
#include "game.pb.h"
#include "lib/config.hpp"
#include "lib/log.hpp"
#include "push_recorder.hpp"
#include "store/database.hpp"
#include "virtual_clock.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qznn::engine::testing {

using namespace std::chrono_literals;

// Every log line written while alive.
using Lines = testlog::LogCapture;

class EngineTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static std::once_flag once;
        std::call_once(once, [] {
            schema() = qznn::testdb::ProcessSchemaName("qznn_engine");
            const std::string err = qznn::testdb::CreateSchema(schema());
            qznn::testdb::DropAtExit(schema());
            ASSERT_TRUE(err.empty()) << err;
        });
    }

    // Creation limits out of the way: the cases that look at them set their own.
    void SetUp() override {
        g().SetLobbyLimits({std::chrono::minutes(10), 2000, 1000, 600});
        g().Reset();
    }

    void TearDown() override {
        recorder().Clear();
        qznn::testdb::Db().Exec("DELETE FROM users WHERE id BETWEEN 910000 AND 919999", {});
    }

    static std::string& schema() {
        static std::string s;
        return s;
    }
    static VirtualClock& clock() {
        static auto* c = new VirtualClock();
        return *c;
    }
    static PushRecorder& recorder() {
        static auto* r = new PushRecorder();
        return *r;
    }
    // The tests' engine: the test database, the recorder, the virtual clock. Never destroyed (round
    // tasks may still reach it while the process exits).
    static Game& g() {
        static Game* game = [] {
            struct Forward : Outbox::Sink {
                void Send(uint32_t id, const push::Msg& msg) override { recorder().Send(id, msg); }
                void Ready(uint32_t id, uint32_t kind, std::string bytes) override {
                    recorder().Ready(id, kind, std::move(bytes));
                }
                std::vector<uint32_t> Online() override { return recorder().Online(); }
            };
            std::shared_ptr<Clock> c(&clock(), [](Clock*) {});
            Collaborators with{&qznn::testdb::Db(), std::make_unique<Forward>(), c};
            with.workers = testparts::Runtime().Workers().get_executor();
            with.presence = {60s, 120s, [] { return clock().SteadyNow(); }, false,
                             [](int32_t id) { g().Leave(id, true); }};
            return new Game(std::move(with));
        }();
        return *game;
    }
    // The engine's presence, as the handlers reach it.
    static bool UserIsOnline(uint32_t id) { return g().UserIsOnline(id); }
    static void UserActive(uint32_t id, uint64_t connection = 0) { g().UserActive(id, connection); }
    static void UserUnActive(uint32_t id, uint64_t connection = kAnyConnection) {
        g().UserUnActive(id, connection);
    }
    static void SweepPresence() { g().SweepPresence(); }

    // Moves the engine's time (presence lapses, phase time-outs).
    static void Advance(std::chrono::steady_clock::duration d) { clock().Advance(d); }

    // A users row (enabled unless said otherwise); name "n<id>", nickname "nick<id>", picture "img<id>".
    static int32_t AddUser(int32_t id, std::string_view balance, std::string_view credits, int status = 1) {
        auto err = qznn::testdb::Db().Exec(
            "INSERT INTO users (id, name, nickname, head_img, status, balance, credits) VALUES "
            "(?,?,?,?,?,?,?)",
            {id, "n" + std::to_string(id), "nick" + std::to_string(id), "img" + std::to_string(id), status,
             balance, credits});
        EXPECT_FALSE(err) << err.Message();
        return id;
    }

    // Makes the user online the way a connect does: the engine's Connect, whose snapshot is the
    // first push. Returns that snapshot.
    gameproto::Connect Online(int32_t id) {
        lib::Error err = g().Connect(id);
        EXPECT_FALSE(err) << err.Message();
        gameproto::Connect msg;
        Push p = Next(id);
        EXPECT_EQ(p.kind, gameproto::NotifyTypeConnect);
        EXPECT_TRUE(msg.ParseFromString(p.data));
        return msg;
    }

    // The user's next push: those of a request are there when it returns; one from a round task is
    // waited for (real time) up to `timeout`.
    Push Next(int32_t id, std::chrono::milliseconds timeout = 3s) {
        auto p = recorder().Next(static_cast<uint32_t>(id), timeout);
        if (!p) {
            ADD_FAILURE() << "no push for user " << id;
            return {};
        }
        return *p;
    }

    template <class M>
    M NextAs(int32_t id, uint32_t kind) {
        Push p = Next(id);
        EXPECT_EQ(p.kind, kind) << "user " << id;
        M m;
        EXPECT_TRUE(m.ParseFromString(p.data));
        return m;
    }

    // No further push is there for the user (after waiting `wait`, for a round task's).
    void ExpectNoPush(int32_t id, std::chrono::milliseconds wait = 0ms) {
        auto p = recorder().Next(static_cast<uint32_t>(id), wait);
        EXPECT_FALSE(p.has_value()) << "unexpected push of kind " << (p ? p->kind : 0) << " for user " << id;
    }
    // Drops whatever the user has been pushed so far.
    void Drain(int32_t id) {
        while (recorder().Next(static_cast<uint32_t>(id), 0ms)) {
        }
    }

    // Puts a player straight onto a chair with a record, without any push (state set-up).
    void Seat(int32_t userID, int32_t roomID, int32_t chairID, PlayerStatus status = PlayerStatusWait) {
        std::lock_guard<lib::WatchedMutex> lock(g().locker);
        g().PutOnChairNoLock(g().RoomMap.at(roomID), chairID, userID);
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
};

inline std::string ErrText(const lib::Error& e) {
    return e ? e.Message() : std::string();
}

}  // namespace qznn::engine::testing
