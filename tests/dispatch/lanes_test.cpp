// Rooms' lanes through the whole server: the business endpoint over real HTTP, the engine and the
// test MariaDB. A room whose lock is taken (as by a long step: a settlement waiting on the database)
// holds up its own requests only, which then run in the order they came.
#include "e2e/server_fixture.hpp"
#include "lib/runtime.hpp"
#include "wire/perform_req.hpp"
#include "wire/secret.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qznn::dispatch {
namespace {

using namespace std::chrono_literals;
using e2e::HttpReply;
using e2e::TestServer;

constexpr uint32_t kFirstUser = 972000;
constexpr uint32_t kLastUser = 972999;
constexpr int32_t kBusyRoom = 60;  // paid rooms: a join needs no more than the balance
constexpr int32_t kOtherRoom = 70;
constexpr int64_t kSucceeded = 20000;

std::string request(uint32_t userID, std::string name, std::optional<std::string> msg = std::nullopt) {
    wire::PerformReq req;
    req.UserModel.ID = userID;
    req.Name = std::move(name);
    req.Msg = std::move(msg);
    return wire::SerializePerformReq(req);
}

std::future<HttpReply> post(uint32_t userID, std::string name,
                            std::optional<std::string> msg = std::nullopt) {
    return std::async(std::launch::async, [body = request(userID, std::move(name), std::move(msg))] {
        return e2e::PostPerform(body, wire::GatewaySecret());
    });
}

int64_t codeOf(const HttpReply& r) {
    return boost::json::parse(r.body).at("code").as_int64();
}

std::string joinBody(int32_t room) {
    return R"({"room_id":)" + std::to_string(room) + R"(,"chair_id":-1})";
}

class LanesTest : public ::testing::Test {
  protected:
    void SetUp() override { TestServer::Get(); }
    void TearDown() override {
        for (uint32_t id : seated_) post(id, "room/leave").get();
        TestServer::RemoveUsers(kFirstUser, kLastUser);
    }

    // An account the business side counts as online (a ping, as the gateway's connect makes it).
    uint32_t online(uint32_t id) {
        TestServer::AddUser(id, "lanes-" + std::to_string(id));
        EXPECT_EQ(codeOf(post(id, "ping").get()), kSucceeded);
        return id;
    }

    static std::shared_ptr<lib::WatchedMutex> roomLock(int32_t room) {
        engine::Game& g = e2e::TestServer::Game();
        std::lock_guard<lib::WatchedMutex> table(g.locker);
        return g.RoomMap.at(room).Locker;
    }

    std::vector<uint32_t> seated_;
};

TEST_F(LanesTest, ABusyRoomHoldsUpOnlyItsOwnRequestsAndServesThemInArrivalOrder) {
    // More requests for the busy room than the pool has workers: each one waiting on a worker
    // would leave none for anything else.
    const int waiting = static_cast<int>(lib::Runtime::WorkerThreads()) + 4;
    std::vector<uint32_t> users;
    for (int i = 0; i < waiting; ++i) users.push_back(online(kFirstUser + static_cast<uint32_t>(i)));
    const uint32_t other = online(kFirstUser + 900);
    const uint32_t pinger = online(kFirstUser + 901);

    std::shared_ptr<lib::WatchedMutex> busy = roomLock(kBusyRoom);
    busy->lock();
    std::vector<std::future<HttpReply>> joins;
    for (uint32_t id : users) {
        joins.push_back(post(id, "room/join", joinBody(kBusyRoom)));
        // Each one reaches the server before the next is sent, on a loaded machine too.
        std::this_thread::sleep_for(100ms);
    }
    // While the room is busy, a request that touches no room and one of another room are answered.
    std::future<HttpReply> ping = post(pinger, "ping");
    std::future<HttpReply> elsewhere = post(other, "room/join", joinBody(kOtherRoom));
    const bool pingAnswered = ping.wait_for(3s) == std::future_status::ready;
    const bool elsewhereAnswered = elsewhere.wait_for(3s) == std::future_status::ready;
    const bool busyAnswered = joins.front().wait_for(0s) == std::future_status::ready;
    busy->unlock();

    EXPECT_TRUE(pingAnswered) << "a ping waited for a busy room";
    EXPECT_TRUE(elsewhereAnswered) << "another room's request waited for a busy room";
    EXPECT_FALSE(busyAnswered) << "a join went through while the room's lock was held";
    EXPECT_EQ(codeOf(ping.get()), kSucceeded);
    EXPECT_EQ(codeOf(elsewhere.get()), kSucceeded);
    seated_.push_back(other);
    // The room's five chairs go to the first five who asked, the rest are refused.
    for (int i = 0; i < waiting; ++i) {
        const HttpReply r = joins[static_cast<std::size_t>(i)].get();
        if (i < 5) {
            EXPECT_EQ(codeOf(r), kSucceeded) << "join " << i << ": " << r.body;
            seated_.push_back(users[static_cast<std::size_t>(i)]);
        } else {
            EXPECT_NE(codeOf(r), kSucceeded) << "join " << i << ": " << r.body;
        }
    }
}

// Requests are placed by the lanes' own copy of who sits where: it follows a player into the room
// it moves to and out of the room it leaves. Each step makes the lane of the room the player no
// longer sits in busy (its lock taken and a join waiting on it); a request placed there by a stale
// copy would wait behind that join.
TEST_F(LanesTest, APlayersRequestsFollowItFromRoomToRoomAndOutOfThem) {
    const uint32_t mover = online(kFirstUser + 10);
    const uint32_t blockers[] = {online(kFirstUser + 11), online(kFirstUser + 12)};
    ASSERT_EQ(codeOf(post(mover, "room/join", joinBody(kBusyRoom)).get()), kSucceeded);
    ASSERT_EQ(codeOf(post(mover, "room/leave").get()), kSucceeded);
    ASSERT_EQ(codeOf(post(mover, "room/join", joinBody(kOtherRoom)).get()), kSucceeded);
    seated_.push_back(mover);

    const struct {
        const char* step;
        int32_t leftRoom;  // the room the mover no longer sits in
        uint32_t blocker;
    } steps[] = {
        {"left room 60 for room 70, leaves 70", kBusyRoom, blockers[0]},
        {"seated nowhere, leaves again", kOtherRoom, blockers[1]},
    };
    for (const auto& s : steps) {
        std::shared_ptr<lib::WatchedMutex> busy = roomLock(s.leftRoom);
        busy->lock();
        std::future<HttpReply> waiting = post(s.blocker, "room/join", joinBody(s.leftRoom));
        std::this_thread::sleep_for(100ms);  // the join reaches the room's lane and waits there
        std::future<HttpReply> leave = post(mover, "room/leave");
        const bool answered = leave.wait_for(3s) == std::future_status::ready;
        busy->unlock();
        EXPECT_TRUE(answered) << s.step << ": placed on the lane of room " << s.leftRoom;
        EXPECT_EQ(codeOf(leave.get()), kSucceeded) << s.step;
        EXPECT_EQ(codeOf(waiting.get()), kSucceeded) << s.step;
        seated_.push_back(s.blocker);
    }
}

}  // namespace
}  // namespace qznn::dispatch
