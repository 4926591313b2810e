// Room summaries: what each room publishes of itself for the lobby, read without any lock. A
// summary follows every step that changes it (a round's statuses: round_start_test), never shows a
// step half made, and the lobby built from them lists the table as a holder of the table lock would.
#include "engine_fixture.hpp"

#include "engine/detail.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qznn::engine::testing {
namespace {

using Summaries = EngineTest;

// The chair occupants of a summary, chairs 0 to 4.
std::vector<int32_t> chairsOf(const RoomSummary& s) {
    std::vector<int32_t> out;
    for (const Chair& c : s.ChairList) out.push_back(c.PlayerID);
    return out;
}

// The lobby's room list as the table lock's holder sees the table: every room in RoomMap's order.
std::vector<std::string> tableAsListed(Game& g) {
    std::lock_guard<lib::WatchedMutex> lock(g.locker);
    std::vector<std::string> out;
    for (const auto& [id, room] : g.RoomMap) {
        gameproto::Room r;
        detail::FillRoomFields(r, room);
        out.push_back(r.ShortDebugString());
    }
    return out;
}

std::vector<std::string> lobbyListed(const gameproto::TableInfo& info) {
    std::vector<std::string> out;
    for (const auto& r : info.roomlist()) out.push_back(r.ShortDebugString());
    return out;
}

TEST_F(Summaries, FollowEveryStepThatChangesThem) {
    AddUser(910501, "100", "100");
    AddUser(910502, "100", "100");
    AddUser(910503, "100", "100");
    for (int32_t id : {910501, 910502, 910503}) ASSERT_FALSE(g().Join(id));

    // The fixed rooms as the tables start them.
    struct FixedCase {
        int32_t room;
        int32_t type;
    };
    for (const FixedCase c : {FixedCase{1, kRoomTypeFree}, FixedCase{50, kRoomTypeFree},
                              FixedCase{51, kRoomTypePaid}, FixedCase{100, kRoomTypePaid}}) {
        SCOPED_TRACE(c.room);
        const RoomBoard::Summary s = g().Summaries().Of(c.room);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->ID, c.room);
        EXPECT_EQ(s->RoomType, c.type);
        EXPECT_EQ(s->Name, "");
        EXPECT_FALSE(s->NeedPwd);
        EXPECT_EQ(s->BaseAmount, lib::Decimal(3));
        EXPECT_EQ(s->Status, RoomStatusWait);
        EXPECT_EQ(s->CreatorID, 0);
        EXPECT_EQ(chairsOf(*s), (std::vector<int32_t>{0, 0, 0, 0, 0}));
    }
    EXPECT_EQ(g().Summaries().All().size(), 100u);
    EXPECT_FALSE(g().Summaries().Of(101));

    // A summary kept from before a step stays as it was: the step publishes a new one.
    const RoomBoard::Summary before = g().Summaries().Of(51);
    ASSERT_FALSE(g().ChooseChairPayRoom(910501, 51, 2, "", true));
    ASSERT_FALSE(g().ChooseChairPayRoom(910502, 51, 0, "", true));
    EXPECT_EQ(chairsOf(*before), (std::vector<int32_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(chairsOf(*g().Summaries().Of(51)), (std::vector<int32_t>{910502, 0, 910501, 0, 0}));

    // A created room appears with its creator seated, its name, password flag and stake.
    const lib::Result<Room> made = g().CreateRoom(910503, kRoomTypeFree, "pwd", "mine", 7);
    ASSERT_TRUE(made) << made.error();
    const RoomBoard::Summary mine = g().Summaries().Of(made->ID);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->Name, "mine");
    EXPECT_TRUE(mine->NeedPwd);
    EXPECT_EQ(mine->RoomType, kRoomTypeFree);
    EXPECT_EQ(mine->BaseAmount, lib::Decimal(7));
    EXPECT_EQ(mine->CreatorID, 910503);
    EXPECT_EQ(chairsOf(*mine), (std::vector<int32_t>{910503, 0, 0, 0, 0}));
    EXPECT_EQ(g().Summaries().All().size(), 101u);

    // Its creator leaves, and the sweep removes the room once it has stayed empty long enough.
    ASSERT_FALSE(g().LeaveRoomInner(910503, true));
    EXPECT_EQ(chairsOf(*g().Summaries().Of(made->ID)), (std::vector<int32_t>{0, 0, 0, 0, 0}));
    Advance(std::chrono::minutes(11));
    EXPECT_EQ(g().RemoveIdleRooms(), 1);
    EXPECT_FALSE(g().Summaries().Of(made->ID));
    EXPECT_EQ(g().Summaries().All().size(), 100u);

    // Reset starts the fixed rooms again, empty.
    g().Reset();
    EXPECT_EQ(chairsOf(*g().Summaries().Of(51)), (std::vector<int32_t>{0, 0, 0, 0, 0}));
}

// The lobby lists every room in the order and with the fields the table itself gives, after
// seatings, creations and a removal have reordered and changed the table.
TEST_F(Summaries, TheLobbyListsTheTableAsItsLockHolderSeesIt) {
    for (int32_t id = 910510; id < 910520; ++id) {
        AddUser(id, "100", "100");
        ASSERT_FALSE(g().Join(id));
    }
    ASSERT_FALSE(g().ChooseChairPayRoom(910510, 51, 1, "", true));
    ASSERT_FALSE(g().ChooseChair(910511, 3, 4, ""));
    for (int32_t id = 910512; id < 910520; ++id) {
        const lib::Result<Room> made = g().CreateRoom(id, kRoomTypePaid, "pwd", "r" + std::to_string(id), 5);
        ASSERT_TRUE(made) << made.error();
    }
    ASSERT_FALSE(g().LeaveRoomInner(910512, true));
    Advance(std::chrono::minutes(11));
    ASSERT_EQ(g().RemoveIdleRooms(), 1);

    const lib::Result<gameproto::TableInfo> info = g().RoomInfo(910510);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(lobbyListed(*info), tableAsListed(g()));
    std::set<uint32_t> users;
    for (const auto& u : info->userlist()) users.insert(u.userid());
    std::set<uint32_t> want{910510, 910511};
    for (uint32_t id = 910513; id < 910520; ++id) want.insert(id);
    EXPECT_EQ(users, want);
}

// The lobby reads no lock of the engine: it answers while another thread holds the table lock.
TEST_F(Summaries, TheLobbyAnswersWhileTheTableLockIsHeld) {
    AddUser(910530, "100", "100");
    ASSERT_FALSE(g().Join(910530));
    ASSERT_FALSE(g().ChooseChairPayRoom(910530, 52, 3, "", true));

    std::unique_lock<lib::WatchedMutex> table(g().locker);
    auto lobby = std::async(std::launch::async, [] { return g().RoomInfo(910530); });
    const bool answered = lobby.wait_for(10s) == std::future_status::ready;
    table.unlock();
    ASSERT_TRUE(answered) << "the lobby waited for the table lock";
    const lib::Result<gameproto::TableInfo> info = lobby.get();
    ASSERT_TRUE(info) << info.error();
    bool found = false;
    for (const auto& r : info->roomlist())
        if (r.id() == 52) found = r.chairuserid4() == 910530u;
    EXPECT_TRUE(found);
    ASSERT_EQ(info->userlist_size(), 1);
    EXPECT_EQ(info->userlist(0).userid(), 910530u);
}

// Readers spinning on the summaries while rooms are created never see a created room before its
// creator sits in it, nor a room whose creator could not sit (it is taken back unannounced).
TEST_F(Summaries, ReadersNeverSeeARoomHalfCreated) {
    constexpr int32_t kRefused = 910540;  // sits in room 51, so each creation of its is taken back
    constexpr int32_t kCreators = 40;     // each creates one room and stays in it
    AddUser(kRefused, "100", "100");
    ASSERT_FALSE(g().Join(kRefused));
    ASSERT_FALSE(g().ChooseChairPayRoom(kRefused, 51, 0, "", true));
    for (int32_t id = 910541; id < 910541 + kCreators; ++id) {
        AddUser(id, "100", "100");
        ASSERT_FALSE(g().Join(id));
    }

    std::atomic<bool> stop{false};
    auto reader = [&] {
        std::set<std::string> faults;
        uint64_t reads = 0;
        while (!stop.load()) {
            for (const RoomBoard::Summary& s : g().Summaries().All()) {
                const std::string room = "room " + std::to_string(s->ID);
                if (s->CreatorID == kRefused) faults.insert(room + ", the refused creation");
                if (s->CreatorID != 0 && s->ChairList[0].PlayerID != s->CreatorID)
                    faults.insert(room + " without its creator");
                for (const Chair& c : s->ChairList)
                    if (c.PlayerID == kRefused && s->ID != 51)
                        faults.insert(room + " holding the refused creator");
            }
            ++reads;
        }
        return std::make_pair(reads, faults);
    };
    auto a = std::async(std::launch::async, reader);
    auto b = std::async(std::launch::async, reader);
    for (int32_t id = 910541; id < 910541 + kCreators; ++id) {
        const lib::Result<Room> made = g().CreateRoom(id, kRoomTypePaid, "pwd", "r", 3);
        EXPECT_TRUE(made) << made.error();
        const lib::Result<Room> refused = g().CreateRoom(kRefused, kRoomTypePaid, "pwd", "no", 3);
        EXPECT_FALSE(refused);
    }
    stop = true;
    for (auto* f : {&a, &b}) {
        const auto [reads, faults] = f->get();
        EXPECT_GT(reads, 0u);
        EXPECT_EQ(faults, std::set<std::string>{});
    }
    EXPECT_EQ(g().Summaries().All().size(), static_cast<std::size_t>(kFixedRooms + kCreators));
}

// A player moving between two rooms is listed in exactly one of them by every read of the whole
// board: the summaries one hold publishes are one change, and a read overlapping it reads again.
TEST(RoomBoardReads, APlayerMovingBetweenRoomsIsListedOnceByEveryRead) {
    RoomBoard board;
    const auto summary = [](int32_t id, int32_t player) {
        auto s = std::make_shared<RoomSummary>();
        s->ID = id;
        s->ChairList[0].PlayerID = player;
        return std::shared_ptr<const RoomSummary>(std::move(s));
    };
    board.Rebuild({summary(1, 7), summary(2, 0)});
    std::atomic<bool> done{false};
    std::thread mover([&] {
        for (int i = 0; i < 20000; ++i) {
            const bool inFirst = i % 2 == 1;
            board.Publish({summary(1, inFirst ? 7 : 0), summary(2, inFirst ? 0 : 7)});
        }
        done = true;
    });
    int reads = 0;
    int wrong = 0;
    while (!done.load() || reads < 1000) {
        int seen = 0;
        for (const auto& room : board.All())
            for (const Chair& c : room->ChairList) seen += c.PlayerID == 7 ? 1 : 0;
        wrong += seen == 1 ? 0 : 1;
        ++reads;
    }
    mover.join();
    EXPECT_EQ(wrong, 0) << "of " << reads << " reads";
}

}  // namespace
}  // namespace qznn::engine::testing
