/*
 * Checks how players get into and out of rooms: admission, choice of chair, random seating, room
 * creation and its limits, idle removal, and the pushes and snapshots that tell clients of it. A
 * case writes users with AddUser, gives them a record through Join or a connection through Online,
 * then calls the game and compares the error text, the rooms, the players and the queued pushes.
 * States that would take a whole round to reach are written straight into the maps under WithLock.
 * Pushes are read in the order they were sent, so a case takes or drains the earlier ones before
 * it looks for the next or expects silence.
 */
#include "engine_fixture.hpp"

#include "../common/param_name.hpp"
#include "push/online_user.hpp"

#include <algorithm>

namespace qznn::engine::testing {
namespace {

// Adds nothing to the fixture; it only gives these tests and the parameterised classes below a
// common name.
class Seats : public EngineTest {};

// Admission by amount, free (room 1) and paid (room 51), with the room's base amount set per case.
// The minimum of 10 comes before the chair; the stake rule comes after it.
struct AdmissionCase {
    // Room 1 is judged by credits and room 51 by balance, so each row gives the amount that should
    // not matter a value that would mislead a check of the wrong one.
    int32_t room;
    std::string base;
    std::string balance, credits;
    int32_t chair;
    bool fillRoom;
    std::string err;
};
// The two refusals for a lack of credits differ only in the comma, full width or ASCII, and that
// tells which check spoke. 9.99 credits are above base 3 but below the minimum of 10, so the first
// text comes. 10 credits pass the minimum and fall short of base 20, so the second comes. The
// balance texts of room 51 differ in the same way, so keep the commas as they are.
const AdmissionCase kAdmissionCases[] = {
    {1, "3", "0", "9.99", 0, false, "积分不足，无法进入房间"},
    {1, "20", "0", "10", 0, false, "积分不足,无法进入房间"},
    {1, "20", "0", "10", 5, false, "chair id 超过范围"},  // the chair is checked first
    {1, "20", "0", "10", -1, true, "房间已经满人了"},     // likewise a full room
    {1, "3", "1000", "10", 0, false, ""},
    {51, "3", "9.99", "1000", 0, false, "余额不足，无法进入房间"},
    {51, "20", "19.99", "1000", 0, false, "余额不足,无法进入房间"},
    {51, "20", "20", "0", 0, false, ""},
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints.
void PrintTo(const AdmissionCase& c, std::ostream* os) {
    *os << "room " << c.room << " base " << c.base << " balance " << c.balance << " credits " << c.credits
        << " chair " << c.chair << (c.fillRoom ? " full" : "");
}

class SeatsAdmission : public Seats, public ::testing::WithParamInterface<AdmissionCase> {};

// Join comes first because seating needs a player record. Success and refusal share the same
// checks: an empty err means the player must end up in the room, any other text that he sits
// nowhere.
TEST_P(SeatsAdmission, AdmissionByAmount) {
    const AdmissionCase& c = GetParam();
    const int32_t id = 910101;
    AddUser(id, c.balance, c.credits);
    ASSERT_FALSE(g().Join(id));
    WithLock([&](Game& g) {
        // The base is overwritten before the call, so a row does not depend on the amount the room
        // starts with.
        g.RoomMap.at(c.room).BaseAmount = lib::Decimal::Must(c.base);
        // Takes every chair with ids from 919000 up. With asked chair -1 and credits 10 below base
        // 20, the full room must be reported and not the missing credits.
        if (c.fillRoom)
            for (int32_t ch = 0; ch < kChairCount; ++ch)
                g.PutOnChairNoLock(g.RoomMap.at(c.room), ch, 919000 + ch);
    });
    lib::Error err;
    err = g().ChooseChair(id, c.room, c.chair, "");
    EXPECT_EQ(ErrText(err), c.err);
    Player p = PlayerOf(id);
    // The refresh of the amounts stays whatever the outcome.
    EXPECT_EQ(p.Balance, lib::Decimal::Must(c.balance));
    EXPECT_EQ(p.Credits, lib::Decimal::Must(c.credits));
    // Room id 0 means seated nowhere, so a refusal must not leave a half-made seat behind.
    EXPECT_EQ(p.RoomID, c.err.empty() ? c.room : 0);
}
INSTANTIATE_TEST_SUITE_P(Cases, SeatsAdmission, ::testing::ValuesIn(kAdmissionCases),
                         testname::FromPrintTo());

// Room 51 with chairs 0 and 2 taken.
struct ChairCase {
    // -1 asks for any chair, 0 to 4 for that very one.
    int32_t ask;
    std::string err;
    // -1 on refusal matches no chair id, so the loop in the test then demands that no chair holds
    // the player.
    int32_t seated;  // the chair taken on success
};
// With 0 and 2 taken, asking for -1 gives chair 1, the first empty one. Chair 4 is the last valid
// one and 5 the first beyond it; -2 is out of range because only -1 has the special meaning.
const ChairCase kChairCases[] = {
    {-1, "", 1},
    {3, "", 3},
    {4, "", 4},
    {0, "有人了", -1},
    {5, "chair id 超过范围", -1},
    {-2, "chair id 超过范围", -1},
};
void PrintTo(const ChairCase& c, std::ostream* os) {
    *os << "ask chair " << c.ask;
}

class SeatsChair : public Seats, public ::testing::WithParamInterface<ChairCase> {};

// Runs against a room that is partly filled, so a taken chair, a free one and the automatic choice
// can all be told apart.
TEST_P(SeatsChair, ChairChoice) {
    const ChairCase& c = GetParam();
    AddUser(910001, "100", "100");
    ASSERT_FALSE(g().Join(910001));
    Seat(919000, 51, 0);
    Seat(919002, 51, 2);
    lib::Error err = g().ChooseChairPayRoom(910001, 51, c.ask, "", true);
    EXPECT_EQ(ErrText(err), c.err);
    Room r = RoomOf(51);
    // Compares two truths for each chair, so it catches a player missing from the wanted chair as
    // well as one who also landed on another.
    for (const auto& ch : r.ChairList)
        EXPECT_EQ(ch.PlayerID == 910001, ch.ID == c.seated) << "chair " << ch.ID;
    Player p = PlayerOf(910001);
    EXPECT_EQ(p.RoomID, c.err.empty() ? 51 : 0);
    if (c.err.empty()) {
        // A fresh seat starts in waiting with both multipliers at 1; no value of an earlier round
        // may carry over.
        EXPECT_EQ(p.Status, PlayerStatusWait);
        EXPECT_EQ(p.MasterMul, 1);
        EXPECT_EQ(p.Mul, 1);
    }
}
INSTANTIATE_TEST_SUITE_P(Cases, SeatsChair, ::testing::ValuesIn(kChairCases), testname::FromPrintTo());

// With no chair left, the request for any chair must report the full room and not a taken chair.
TEST_F(Seats, FullRoomForAnyChair) {
    AddUser(910001, "100", "100");
    ASSERT_FALSE(g().Join(910001));
    for (int32_t c = 0; c < 5; ++c) Seat(919000 + c, 51, c);
    EXPECT_EQ(ErrText(g().ChooseChairPayRoom(910001, 51, -1, "", true)), "房间已经满人了");
}

// Walks the refusals from the outermost inwards: no player record, no such room, a room that is
// not paid, too little balance. The user is the same throughout, and only the step before each
// call or its room id changes the answer.
TEST_F(Seats, PaidRoomEntryChecks) {
    AddUser(910001, "50", "50");
    EXPECT_EQ(ErrText(g().ChooseChairPayRoom(910001, 51, 0, "", true)), "用户不存在");  // no record yet
    ASSERT_FALSE(g().Join(910001));
    EXPECT_EQ(ErrText(g().ChooseChairPayRoom(910001, 999, 0, "", true)), "房间不存在");
    EXPECT_EQ(ErrText(g().ChooseChairPayRoom(910001, 1, 0, "", true)), "只能进入收费房");
    // A base of 60 is above the user's balance of 50, so only the amount can refuse him in room
    // 52.
    WithLock([](Game& g) { g.RoomMap.at(52).BaseAmount = lib::Decimal(60); });
    EXPECT_EQ(ErrText(g().ChooseChairPayRoom(910001, 52, 0, "", true)), "余额不足，不能进入收费房");
    // An unknown room through the core gives the shared error.
    lib::Error err;
    // The same unknown room 999 gives another text here than through ChooseChairPayRoom above, so
    // callers that compare texts have to know which entry they used.
    err = g().ChooseChair(910001, 999, 0, "");
    EXPECT_EQ(ErrText(err), "chair not found");
}

// Nobody calls Join here: Online alone leaves a record good enough to be seated with.
TEST_F(Seats, JoinPushGoesToTheOnlinePlayersOfTheRoom) {
    AddUser(910001, "100.5", "7");
    AddUser(910002, "80", "0");
    AddUser(910003, "80", "0");
    Online(910001);
    Online(910002);
    Online(910003);  // online, but in no room
    ASSERT_FALSE(g().ChooseChairPayRoom(910001, 51, 2, "", true));
    // The first player is told of his own seat too. Reading that push here makes the second
    // player's join the next one in his queue.
    auto first = NextAs<gameproto::JoinRoom>(910001, gameproto::NotifyTypeJoinRoom);
    EXPECT_EQ(first.chairid(), 2u);
    ASSERT_FALSE(g().ChooseChairPayRoom(910002, 51, -1, "", true));
    // Both get the same message about 910002. He asked for any chair while only chair 2 was taken,
    // so he is on chair 0.
    for (int32_t to : {910001, 910002}) {
        auto m = NextAs<gameproto::JoinRoom>(to, gameproto::NotifyTypeJoinRoom);
        EXPECT_EQ(m.roomid(), 51u);
        EXPECT_EQ(m.chairid(), 0u);
        EXPECT_EQ(m.userid(), 910002u);
        EXPECT_EQ(m.gamestatus(), static_cast<uint32_t>(RoomStatusWait));
        EXPECT_EQ(m.user().name(), "n910002");
        EXPECT_EQ(m.user().img(), "img910002");
        const auto& d = m.roomdetail();
        EXPECT_EQ(d.id(), 51u);
        EXPECT_EQ(d.roomtype(), gameproto::RoomTypeNormal);
        EXPECT_DOUBLE_EQ(d.baseamount(), 3.0);
        // These fields count chairs from one: chairuserid1 is chair 0 and chairuserid3 is chair 2.
        EXPECT_EQ(d.chairuserid1(), 910002u);
        EXPECT_EQ(d.chairuserid3(), 910001u);
        EXPECT_GT(d.timenow(), 0);
        // Only the taken chairs are listed, so the size is 2 and not 5. 910002 joined last but
        // comes first, as his chair 0 is before chair 2.
        ASSERT_EQ(d.roomuserlist_size(), 2);
        EXPECT_EQ(d.roomuserlist(0).userid(), 910002u);  // chair order
        EXPECT_EQ(d.roomuserlist(1).userid(), 910001u);
        EXPECT_DOUBLE_EQ(d.roomuserlist(1).balance(), 100.5);
        EXPECT_DOUBLE_EQ(d.roomuserlist(1).credits(), 7.0);
        EXPECT_EQ(d.roomuserlist(1).status(), static_cast<uint32_t>(PlayerStatusWait));
        EXPECT_EQ(d.roomuserlist(1).cardlist_size(), 0);
    }
    ExpectNoPush(910003);
}

// Someone who joins while a seated player has already opened his hand must be shown those cards at
// once, in the detail of his own join push.
TEST_F(Seats, OpenedHandsShowInTheJoinDetail) {
    AddUser(910001, "100", "0");
    AddUser(910002, "100", "0");
    Online(910001);
    Seat(910002, 51, 1, PlayerStatusOpen);
    // The hand is written straight into the player, since Seat sets only the place and the status.
    WithLock([](Game& g) { g.PlayerMap.at(910002).CardList = {{1, 1}, {2, 5}, {3, 9}, {4, 13}, {1, 10}}; });
    Lines lines;
    ASSERT_FALSE(g().ChooseChairPayRoom(910001, 51, 0, "", true));
    auto m = NextAs<gameproto::JoinRoom>(910001, gameproto::NotifyTypeJoinRoom);
    ASSERT_EQ(m.roomdetail().roomuserlist_size(), 2);
    // Index 1 is the player on chair 1, because the newcomer has just taken chair 0.
    const auto& opened = m.roomdetail().roomuserlist(1);
    // Each card travels as one number, 13 * (first - 1) + second. So {2, 5} gives 13 + 5 = 18, {4,
    // 13} gives 39 + 13 = 52 and {1, 10} stays 10.
    EXPECT_EQ(std::vector<uint32_t>(opened.cardlist().begin(), opened.cardlist().end()),
              (std::vector<uint32_t>{1, 18, 35, 52, 10}));
    EXPECT_TRUE(lines.Has("[51-910002][选桌子-inner]玩家开牌状态,带上牌的信息"));
}

// A player already in the room is answered with success before the asked chair is looked at. That
// is why 0, -1 and even 7, which is out of range, succeed and leave him on chair 3.
TEST_F(Seats, SittingAgainOnOnesOwnChairSucceedsWithoutPush) {
    AddUser(910001, "100", "0");
    Online(910001);
    ASSERT_FALSE(g().ChooseChairPayRoom(910001, 51, 3, "", true));
    // Takes the push of the real seating, so that the silence checked below concerns the repeats
    // alone.
    NextAs<gameproto::JoinRoom>(910001, gameproto::NotifyTypeJoinRoom);
    Lines lines;
    for (int32_t ask : {3, 0, -1, 7}) EXPECT_FALSE(g().ChooseChairPayRoom(910001, 51, ask, "", true)) << ask;
    // One line for each of the four repeated requests shows that they all took the early way out.
    EXPECT_EQ(lines.Count("已经在桌子上"), 4u);
    ExpectNoPush(910001);
    EXPECT_EQ(RoomOf(51).ChairList[3].PlayerID, 910001);
    EXPECT_EQ(RoomOf(51).TakenChairs(), 1);
}

// The refusal must leave both rooms as they were: the player keeps chair 0 of room 51 and nothing
// is taken in room 52.
TEST_F(Seats, SeatedPlayerCannotJoinAnotherRoom) {
    AddUser(910001, "100", "0");
    ASSERT_FALSE(g().Join(910001));
    ASSERT_FALSE(g().ChooseChairPayRoom(910001, 51, 0, "", true));
    Lines lines;
    EXPECT_EQ(ErrText(g().ChooseChairPayRoom(910001, 52, 0, "", true)), "没退出房间，就进入新的房间，不允许");
    // The log names both rooms, while the text returned to the caller names neither.
    EXPECT_TRUE(lines.Has("没退出房间，就进入新的房间，不允许，之前房间:51，进入房间:52"));
    EXPECT_TRUE(lines.Has("选择失败:没退出房间，就进入新的房间，不允许"));
    EXPECT_EQ(PlayerOf(910001).RoomID, 51);
    EXPECT_EQ(RoomOf(51).ChairList[0].PlayerID, 910001);
    EXPECT_EQ(RoomOf(52).TakenChairs(), 0);
}

// Leaving (room id 0 or LeaveRoomInner) is refused only when both the room and the player are past
// waiting; the others still seated are told with the leaver's User.
struct LeavingCase {
    // Both statuses are written directly, so a row can pair a room in a round with a player who is
    // still waiting without playing one.
    RoomStatus room;
    PlayerStatus player;
    bool viaLeaveRoomInner;
    std::string err;
};
// A ready player may leave because his room still waits, and a waiting player may leave a room
// that is choosing its master. Only the last two rows have both past waiting. The two ways of
// leaving alternate through the rows, as they follow the same rule.
const LeavingCase kLeavingCases[] = {
    {RoomStatusWait, PlayerStatusWait, false, ""},
    {RoomStatusWait, PlayerStatusReady, true, ""},
    {RoomStatusChooseMaster, PlayerStatusWait, true, ""},
    {RoomStatusChooseMaster, PlayerStatusChooseMaster, false, "用户游戏中无法退出"},
    {RoomStatusOpen, PlayerStatusOpen, true, "用户游戏中无法退出"},
};
void PrintTo(const LeavingCase& c, std::ostream* os) {
    *os << "room " << c.room << " player " << c.player
        << (c.viaLeaveRoomInner ? " LeaveRoomInner" : " room id 0");
}

class SeatsLeaving : public Seats, public ::testing::WithParamInterface<LeavingCase> {};

// 910002 is online and seated as the witness: he must hear of a leave that worked and nothing of
// one that was refused.
TEST_P(SeatsLeaving, LeavingDependsOnRoomAndPlayerStatus) {
    const LeavingCase& c = GetParam();
    AddUser(910001, "100", "0");
    AddUser(910002, "100", "0");
    Online(910002);
    Seat(910002, 51, 0);
    Seat(910001, 51, 3, c.player);
    WithLock([&](Game& g) {
        g.RoomMap.at(51).Status = c.room;
        // Set to true so that the check for false below proves a reset and not just the initial
        // value.
        g.PlayerMap.at(910001).IsMaster = true;
    });
    lib::Error err = c.viaLeaveRoomInner ? g().LeaveRoomInner(910001, true)
                                         : g().ChooseChairPayRoom(910001, 0, 0, "", true);
    EXPECT_EQ(ErrText(err), c.err);
    Player p = PlayerOf(910001);
    if (c.err.empty()) {
        // Leaving has to undo both sides, the chair and the player's room id, and to bring status
        // and multipliers back to those of a fresh seat.
        EXPECT_EQ(RoomOf(51).ChairList[3].PlayerID, 0);
        EXPECT_EQ(p.RoomID, 0);
        EXPECT_EQ(p.Status, PlayerStatusWait);
        EXPECT_FALSE(p.IsMaster);
        EXPECT_EQ(p.MasterMul, 1);
        EXPECT_EQ(p.Mul, 1);
        auto m = NextAs<gameproto::LeaveRoom>(910002, gameproto::NotifyTypeLeaveRoom);
        EXPECT_EQ(m.roomid(), 51u);
        EXPECT_EQ(m.chairid(), 3u);
        EXPECT_EQ(m.userid(), 910001u);
        // The user's data come with the push, so they must be read although he is no longer in the
        // room.
        EXPECT_EQ(m.user().userid(), 910001u);
        EXPECT_EQ(m.user().img(), "img910001");
    } else {
        // A refused leave changes nothing: he keeps chair and status.
        EXPECT_EQ(RoomOf(51).ChairList[3].PlayerID, 910001);
        EXPECT_EQ(p.Status, c.player);
        ExpectNoPush(910002, 200ms);
    }
}
INSTANTIATE_TEST_SUITE_P(Cases, SeatsLeaving, ::testing::ValuesIn(kLeavingCases), testname::FromPrintTo());

// Without a record the call is an error; with a record but no seat there is simply nothing to do.
TEST_F(Seats, LeavingWhenSeatedNowhereIsNoError) {
    AddUser(910001, "100", "0");
    EXPECT_EQ(ErrText(g().LeaveRoomInner(910001, true)), "用户不存在");
    ASSERT_FALSE(g().Join(910001));
    EXPECT_FALSE(g().LeaveRoomInner(910001, true));
}

TEST_F(Seats, RoomPasswordsAreComparedExactlyAndNeverLogged) {
    AddUser(910001, "100", "100");
    ASSERT_FALSE(g().Join(910001));
    WithLock([](Game& g) { g.RoomMap.at(53).Passwd = "abc"; });
    Lines lines;
    // Too short, too long, other case and a trailing space: each would pass under a prefix, a
    // case-blind or a trimmed comparison.
    for (std::string wrong : {"", "ab", "abcd", "ABC", "abc "}) {
        EXPECT_EQ(ErrText(g().ChooseChairPayRoom(910001, 53, 0, wrong, true)), "密码不正确") << wrong;
    }
    // An open room wants the empty text.
    EXPECT_EQ(ErrText(g().ChooseChairPayRoom(910001, 54, 0, "abcd", true)), "密码不正确");
    // Five wrong tries on room 53 and one on room 54 make six lines.
    EXPECT_EQ(lines.Count("房间密码不对"), 6u);
    // This text was tried twice, once on each room, and the log may report the failure but not
    // what was typed.
    EXPECT_FALSE(lines.Has("abcd"));
    EXPECT_FALSE(g().ChooseChairPayRoom(910001, 53, 0, "abc", true));
    EXPECT_EQ(PlayerOf(910001).RoomID, 53);
}

// Random seating: only open rooms of the type, waiting or counting down, not full, and (free rooms
// only) without anyone from the player's last round; the fullest wins; the first empty chair.
class SeatsRoomType : public Seats, public ::testing::WithParamInterface<int32_t> {};

// The same rooms are laid out for both types, at 1 to 50 or from 51 on, and the types part only
// over the rule about the last round.
TEST_P(SeatsRoomType, RandomSeatCandidatesAndPreference) {
    const int32_t roomType = GetParam();
    AddUser(910001, "100", "100");
    ASSERT_FALSE(g().Join(910001));
    int32_t base = roomType == kRoomTypeFree ? 0 : 50;
    WithLock([&](Game& g) {
        // Every room of the type is in a round, except those set up below.
        for (auto& [id, r] : g.RoomMap) r.Status = RoomStatusChooseMul;
        auto setup = [&](int32_t room, RoomStatus st, std::vector<int32_t> chairs, std::string pw = "") {
            Room& r = g.RoomMap.at(base + room);
            r.Status = st;
            r.Passwd = pw;
            for (int32_t c : chairs) {
                // The id spells out room and chair: room 5, chair 0 gives 918000 + 50 + 0 =
                // 918050, which the last round below refers to.
                int32_t occupant = 918000 + 10 * room + c;
                // Chair and player record are both written, so the occupants look like truly
                // seated players.
                g.PutOnChairNoLock(r, c, occupant);
                g.PlayerMap[occupant] = Player{.ID = occupant, .RoomID = r.ID, .Status = PlayerStatusWait};
            }
        };
        setup(2, RoomStatusWait, {0, 1, 2, 3}, "pw");  // password
        setup(3, RoomStatusWait, {0, 1, 2, 3, 4});     // full
        setup(4, RoomStatusOpen, {0, 1, 2});           // in a round
        setup(5, RoomStatusReady, {0, 2, 4});          // holds a player of the last round
        setup(6, RoomStatusReady, {1, 3});             // the fullest fair choice (free)
        setup(7, RoomStatusWait, {0});
        setup(8, RoomStatusWait, {1});
        // 918050 sits in room 5, which rules that room out for a free seat. The zeros stand for no
        // player and must not match the empty chairs, or every room with a place left would be
        // ruled out.
        g.PrevUserMap[910001] = {918050, 0, 910001, 0, 0};
    });
    lib::Error err = g().ChooseRndChair(910001, roomType);
    ASSERT_FALSE(err) << err.Message();
    // Free rooms skip room 5; paid ones do not know the rule.
    int32_t want = base + (roomType == kRoomTypeFree ? 6 : 5);
    // Room 5 has 0, 2 and 4 taken, so its first empty chair is 1. Room 6 has 1 and 3 taken, so its
    // first is 0. Rooms 7 and 8 hold one player each and lose to both.
    int32_t wantChair = roomType == kRoomTypeFree ? 0 : 1;
    Player p = PlayerOf(910001);
    EXPECT_EQ(p.RoomID, want);
    EXPECT_EQ(RoomOf(want).ChairList[static_cast<std::size_t>(wantChair)].PlayerID, 910001);
    // A random seat in a free room also declares the player ready; a paid one does not.
    EXPECT_EQ(p.Status, roomType == kRoomTypeFree ? PlayerStatusReady : PlayerStatusWait);
}
INSTANTIATE_TEST_SUITE_P(Cases, SeatsRoomType, ::testing::Values(kRoomTypeFree, kRoomTypePaid),
                         [](const ::testing::TestParamInfo<int32_t>& p) {
                             return p.param == kRoomTypeFree ? "Free" : "Paid";
                         });

// Random seating moves the player by itself, whereas a request for a given room is refused while
// he sits elsewhere.
TEST_F(Seats, RandomSeatInAFreeRoomLeavesTheCurrentRoomFirst) {
    AddUser(910001, "100", "100");
    ASSERT_FALSE(g().Join(910001));
    ASSERT_FALSE(g().ChooseChairPayRoom(910001, 60, 2, "", true));
    WithLock([](Game& g) {
        // Only room 9 is left to choose. Room 60 is past waiting as well, but its player still
        // waits, so he may leave it.
        for (auto& [id, r] : g.RoomMap)
            if (id != 9) r.Status = RoomStatusOpen;
    });
    ASSERT_FALSE(g().ChooseRndChair(910001, kRoomTypeFree));
    EXPECT_EQ(RoomOf(60).ChairList[2].PlayerID, 0);
    EXPECT_EQ(RoomOf(9).ChairList[0].PlayerID, 910001);
    EXPECT_EQ(PlayerOf(910001).RoomID, 9);
    EXPECT_EQ(PlayerOf(910001).Status, PlayerStatusReady);
}

// A password on every room takes them all out of the choice, and the caller gets the shared error
// rather than a seat.
TEST_F(Seats, RandomSeatWithoutCandidate) {
    AddUser(910001, "100", "100");
    ASSERT_FALSE(g().Join(910001));
    WithLock([](Game& g) {
        for (auto& [id, r] : g.RoomMap) r.Passwd = "secret";
    });
    Lines lines;
    EXPECT_EQ(ErrText(g().ChooseRndChair(910001, kRoomTypePaid)), "chair not found");
    EXPECT_TRUE(lines.Has("[910001][随机选桌子]没有找到桌子"));
}

// The checks of room creation, in their order.
TEST_F(Seats, CreateRoomChecks) {
    // Most rows break one rule; those that break two show which check comes first. Amounts are
    // judged against credits 40 for type 0 and balance 30 for type 1, so 41 and 31 are each one
    // too many. In the last row 23 letters and 14 characters of three bytes make 65 bytes but only
    // 37 characters, so the length counts bytes; its base of 31 would fail too, but later.
    struct Case {
        int32_t type;
        std::string passwd;
        int64_t base;
        std::string err;
    } cases[] = {
        {2, "ab", 3, "参数错误,房间类型不对"},  // the type before the password
        {-1, "abc", 3, "参数错误,房间类型不对"},
        {0, "ab", 3, "参数错误,密码长度不能少于3"},
        {1, "", 3, "参数错误,密码长度不能少于3"},
        {0, "abc", 0, "参数错误,房间准入金额不对"},
        {1, "abc", -5, "参数错误,房间准入金额不对"},
        {0, "abc", 41, "参数错误,积分小于房间准入金额"},
        {1, "abc", 31, "参数错误,余额小于房间准入金额"},
        {1, std::string(65, 'p'), 3, "参数错误,密码长度不能超过64"},  // bytes, before the amounts
        {1, std::string(23, 'p') + "密码密码密码密码密码密码密码", 31, "参数错误,密码长度不能超过64"},
    };
    AddUser(910001, "30", "40");
    ASSERT_FALSE(g().Join(910001));
    for (const auto& c : cases) {
        const lib::Result<Room> room = g().CreateRoom(910001, c.type, c.passwd, "mine", c.base);
        EXPECT_EQ(ErrText(room.error()), c.err) << c.type << " " << c.passwd << " " << c.base;
        EXPECT_FALSE(room.has_value());
    }
    // Still 100 rooms, so no refused request left one behind.
    WithLock([](Game& g) { EXPECT_EQ(g.RoomMap.size(), 100u); });
}

TEST_F(Seats, CreatedRoomsAreNumberedOnAndTheCreatorSitsOnChairZero) {
    AddUser(910001, "30", "40");
    AddUser(910002, "30", "40");
    Online(910001);
    Online(910002);
    // The base equals the creator's credits of 40, the highest he may set.
    const lib::Result<Room> room = g().CreateRoom(910001, kRoomTypeFree, "pwd", "mine", 40);
    ASSERT_TRUE(room.has_value()) << room.error();
    EXPECT_EQ(room->ID, 101);
    EXPECT_EQ(room->Passwd, "pwd");
    EXPECT_EQ(room->BaseAmount, lib::Decimal(40));
    EXPECT_EQ(room->ChairList[0].PlayerID, 910001);
    EXPECT_EQ(room->Status, RoomStatusWait);
    // Everyone online hears of the new room, here both users. The push says that a password is
    // needed and shows chair 0 empty; that the creator sits there follows in a separate JoinRoom.
    for (int32_t to : {910001, 910002}) {
        auto m = NextAs<gameproto::CreateRoom>(to, gameproto::NotifyTypeCreateRoom);
        EXPECT_EQ(m.id(), 101u);
        EXPECT_EQ(m.creatorid(), 910001u);
        EXPECT_EQ(m.name(), "mine");
        EXPECT_TRUE(m.needpwd());
        EXPECT_EQ(m.roomtype(), gameproto::RoomTypeFree);
        EXPECT_DOUBLE_EQ(m.baseamount(), 40.0);
        EXPECT_EQ(m.chairuserid1(), 0u);
    }
    auto join = NextAs<gameproto::JoinRoom>(910001, gameproto::NotifyTypeJoinRoom);
    EXPECT_EQ(join.roomid(), 101u);
    EXPECT_EQ(join.chairid(), 0u);
    // 910002 is not in the room, so he gets the creation but not the creator's join.
    ExpectNoPush(910002);

    // A creator who cannot sit leaves no room behind, and nobody hears of one; the next is 102.
    const lib::Result<Room> second = g().CreateRoom(910001, kRoomTypePaid, "pwd", "again", 3);
    EXPECT_EQ(ErrText(second.error()), "没退出房间，就进入新的房间，不允许");
    EXPECT_FALSE(second.has_value());
    WithLock([](Game& g) { EXPECT_EQ(g.RoomMap.count(102), 0u); });
    ExpectNoPush(910001);
    ExpectNoPush(910002);
    const lib::Result<Room> third = g().CreateRoom(910002, kRoomTypePaid, "pwd", "theirs", 3);
    ASSERT_TRUE(third) << third.error();
    // The failed attempt did not use up number 102.
    EXPECT_EQ(third->ID, 102);
    EXPECT_EQ(NextAs<gameproto::CreateRoom>(910001, gameproto::NotifyTypeCreateRoom).id(), 102u);
}

// Who hears of what, with lobby.announce_to at each value: one player seated in room 1, one online
// in no room, a creator and a third user who joins room 1. A creation reaches the seated player
// only when announced to everyone; the join and the leave stay the room's own news either way, and
// the seated player's snapshot and lobby still list the new room.
TEST_F(Seats, CreationGoesToTheUnseatedOnlyWhenSoSetAndJoinsStayInTheRoom) {
    constexpr int32_t kSeated = 910001, kUnseated = 910002, kCreator = 910003, kThird = 910004;
    for (int32_t id : {kSeated, kUnseated, kCreator, kThird}) AddUser(id, "100", "100");
    const struct {
        AnnounceTo to;
        bool seatedHears;
    } cases[] = {{AnnounceTo::kEveryone, true}, {AnnounceTo::kUnseated, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to == AnnounceTo::kEveryone ? "everyone" : "unseated");
        // Both values run in one test, so rooms, players and recorded pushes of the first pass
        // must go before the second.
        g().Reset();
        recorder().Clear();
        LobbyLimits limits{std::chrono::minutes(10), 2000, 1000, 600};
        limits.announceTo = c.to;
        g().SetLobbyLimits(limits);
        for (int32_t id : {kSeated, kUnseated, kCreator, kThird}) Online(id);
        ASSERT_FALSE(g().ChooseChair(kSeated, 1, -1, ""));
        // Drops what the seated player has received so far, his own join included, so that the
        // next push he gets comes from the steps below.
        Drain(kSeated);

        const lib::Result<Room> made = g().CreateRoom(kCreator, kRoomTypeFree, "pwd", "new", 3);
        ASSERT_TRUE(made) << made.error();
        const auto id = static_cast<uint32_t>(made->ID);
        // These three sit nowhere when the room is announced, the creator included, so they hear
        // of it under both settings.
        for (int32_t to : {kUnseated, kCreator, kThird})
            EXPECT_EQ(NextAs<gameproto::CreateRoom>(to, gameproto::NotifyTypeCreateRoom).id(), id) << to;
        if (c.seatedHears) {
            EXPECT_EQ(NextAs<gameproto::CreateRoom>(kSeated, gameproto::NotifyTypeCreateRoom).id(), id);
        }
        EXPECT_EQ(NextAs<gameproto::JoinRoom>(kCreator, gameproto::NotifyTypeJoinRoom).roomid(), id);

        ASSERT_FALSE(g().ChooseChair(kThird, 1, -1, ""));
        for (int32_t to : {kSeated, kThird})
            EXPECT_EQ(NextAs<gameproto::JoinRoom>(to, gameproto::NotifyTypeJoinRoom).userid(),
                      uint32_t{kThird})
                << to;
        ASSERT_FALSE(g().LeaveRoomInner(kThird, true));
        EXPECT_EQ(NextAs<gameproto::LeaveRoom>(kSeated, gameproto::NotifyTypeLeaveRoom).userid(),
                  uint32_t{kThird});
        // Catches anything sent beyond what was read: the creation reaching the seated player in
        // the second pass, or the room's joins reaching those outside it.
        for (int32_t quiet : {kSeated, kUnseated, kCreator, kThird}) ExpectNoPush(quiet);

        const lib::Result<gameproto::TableInfo> lobby = g().RoomInfo(kSeated);
        ASSERT_TRUE(lobby) << lobby.error();
        const auto lists = [id](const auto& rooms) {
            return std::any_of(rooms.begin(), rooms.end(), [id](const auto& r) { return r.id() == id; });
        };
        EXPECT_TRUE(lists(lobby->roomlist()));
        // Connecting again returns a fresh snapshot, which must list the room even for a player
        // who was not told of its creation.
        EXPECT_TRUE(lists(Online(kSeated).roomlist()));
    }
}

// The bound counts the rooms an account has created and that still exist, not those it sits in.
TEST_F(Seats, OneAccountCreatesAtMostAHundredRooms) {
    AddUser(910001, "30", "40");
    AddUser(910002, "30", "40");
    ASSERT_FALSE(g().Join(910001));
    ASSERT_FALSE(g().Join(910002));
    // A password of exactly the greatest length must still be accepted.
    const std::string longest(kMaxRoomPasswdBytes, 'p');
    for (int i = 0; i < kMaxRoomsPerCreator; ++i) {
        const lib::Result<Room> room = g().CreateRoom(910001, kRoomTypeFree, longest, "mine", 3);
        ASSERT_TRUE(room) << i << ": " << room.error();
        // Without leaving, the next creation would fail because the creator still sits in the last
        // room.
        ASSERT_FALSE(g().LeaveRoomInner(910001, true));
    }
    const lib::Result<Room> room = g().CreateRoom(910001, kRoomTypeFree, longest, "mine", 3);
    EXPECT_EQ(ErrText(room.error()), "参数错误,创建房间数已达上限100");
    EXPECT_FALSE(room.has_value());
    // The bound is the account's own: another still creates.
    const lib::Result<Room> other = g().CreateRoom(910002, kRoomTypeFree, "pwd", "theirs", 3);
    EXPECT_TRUE(other) << other.error();
    WithLock([](Game& g) {
        EXPECT_EQ(g.RoomMap.size(), static_cast<std::size_t>(kFixedRooms + kMaxRoomsPerCreator + 1));
    });
}

// Seating, leaving and the forced leave among hundreds of rooms: the pushes reach the players of
// the room concerned only, and every chair and every player agree on who sits where.
TEST_F(Seats, SeatsAcrossManyRoomsStayConsistent) {
    const std::vector<int32_t> creators = {910001, 910002, 910003};
    const std::vector<int32_t> players = {910011, 910012, 910013, 910014};
    for (int32_t id : creators) AddUser(id, "30", "40");
    for (int32_t id : players) AddUser(id, "100", "100");
    for (int32_t id : creators) Online(id);
    for (int32_t id : players) Online(id);
    // Rooms 101 to 400; each creator stays in its last room (200, 300, 400).
    for (int32_t id : creators) {
        // Each creator makes 100 rooms in turn, so the ids run on: 101 to 200, 201 to 300 and 301
        // to 400.
        for (int i = 0; i < kMaxRoomsPerCreator; ++i) {
            ASSERT_TRUE(g().CreateRoom(id, kRoomTypeFree, "pwd", "many", 3));
            // Leaves every room but the last, which keeps one creator on chair 0 of rooms 200, 300
            // and 400.
            if (i + 1 < kMaxRoomsPerCreator) {
                ASSERT_FALSE(g().LeaveRoomInner(id, true));
            }
        }
    }
    for (int32_t id : creators) Drain(id);
    for (int32_t id : players) Drain(id);

    // Creator 910002 holds chair 0 of room 300, so these two get chairs 1 and 2.
    ASSERT_FALSE(g().ChooseChair(910011, 300, -1, "pwd"));
    ASSERT_FALSE(g().ChooseChair(910012, 300, -1, "pwd"));
    ASSERT_FALSE(g().ChooseChair(910013, 257, 4, "pwd"));
    ASSERT_FALSE(g().ChooseRndChair(910014, kRoomTypePaid));
    // The JoinRoom of 910012 reached the room's three players and nobody else.
    for (int32_t to : {910002, 910011}) {
        EXPECT_EQ(NextAs<gameproto::JoinRoom>(to, gameproto::NotifyTypeJoinRoom).userid(), 910011u);
        EXPECT_EQ(NextAs<gameproto::JoinRoom>(to, gameproto::NotifyTypeJoinRoom).userid(), 910012u);
    }
    EXPECT_EQ(NextAs<gameproto::JoinRoom>(910012, gameproto::NotifyTypeJoinRoom).chairid(), 2u);
    EXPECT_EQ(NextAs<gameproto::JoinRoom>(910013, gameproto::NotifyTypeJoinRoom).roomid(), 257u);
    const uint32_t rnd = NextAs<gameproto::JoinRoom>(910014, gameproto::NotifyTypeJoinRoom).roomid();
    // Any paid room will do, since all the fixed ones are equally empty; the test keeps the number
    // for the final comparison.
    EXPECT_TRUE(rnd >= 51 && rnd <= 100) << rnd;
    for (int32_t id : {910001, 910003, 910013, 910014}) ExpectNoPush(id);

    // A leave, a forced leave and a move to another room.
    ASSERT_FALSE(g().LeaveRoomInner(910011, true));
    for (int32_t to : {910002, 910012}) {
        auto m = NextAs<gameproto::LeaveRoom>(to, gameproto::NotifyTypeLeaveRoom);
        EXPECT_EQ(m.roomid(), 300u);
        EXPECT_EQ(m.chairid(), 1u);
        EXPECT_EQ(m.user().name(), "n910011");
    }
    // Unlike LeaveRoomInner, this removes the player's record altogether, and its push carries no
    // user data.
    g().Leave(910012, true);
    auto forced = NextAs<gameproto::LeaveRoom>(910002, gameproto::NotifyTypeLeaveRoom);
    EXPECT_EQ(forced.chairid(), 2u);
    EXPECT_FALSE(forced.has_user());
    // He still sits in room 257, so he has to leave it before room 399 takes him.
    EXPECT_EQ(ErrText(g().ChooseChair(910013, 399, 0, "pwd")), "没退出房间，就进入新的房间，不允许");
    ASSERT_FALSE(g().LeaveRoomInner(910013, true));
    ASSERT_FALSE(g().ChooseChair(910013, 399, 0, "pwd"));
    // 910011 had already left room 300, so the forced leave there is no news to him.
    for (int32_t id : {910001, 910011}) ExpectNoPush(id);

    // Player id to room id and chair id, for everyone who should still be seated.
    const std::map<int32_t, std::pair<int32_t, int32_t>> want = {{910001, {200, 0}},
                                                                 {910002, {300, 0}},
                                                                 {910003, {400, 0}},
                                                                 {910013, {399, 0}},
                                                                 {910014, {static_cast<int32_t>(rnd), 0}}};
    // A seat is kept in three places: the room's chairs, the index behind SeatOfNoLock and the
    // player's RoomID. The chairs are collected first and the other two are compared with them,
    // all under one lock so that nothing moves in between.
    WithLock([&](Game& g) {
        std::map<int32_t, std::pair<int32_t, int32_t>> onChairs;
        for (const auto& [id, room] : g.RoomMap)
            for (const auto& c : room.ChairList)
                if (c.PlayerID != 0) onChairs[c.PlayerID] = {id, c.ID};
        EXPECT_EQ(onChairs, want);
        for (const auto& [id, seat] : onChairs) {
            const SeatRef* s = g.SeatOfNoLock(id);
            ASSERT_NE(s, nullptr) << id;
            EXPECT_EQ(std::make_pair(s->roomID, s->chairID), seat) << id;
            EXPECT_EQ(g.PlayerMap.at(id).RoomID, seat.first) << id;
        }
        // Both are gone from the index, but only the one who left by himself still has a record,
        // with room id 0.
        for (int32_t id : {910011, 910012}) EXPECT_EQ(g.SeatOfNoLock(id), nullptr) << id;
        EXPECT_EQ(g.PlayerMap.at(910011).RoomID, 0);
        EXPECT_FALSE(g.PlayerMap.contains(910012));
    });
}

// A created room stays while anyone sits in it and for the lifetime after the last one left; then
// it is gone from the table, the lobby and the snapshots, a join finds no room, and its id is never
// given again. The fixed rooms stay whatever happens.
TEST_F(Seats, CreatedRoomsLeftEmptyAreRemovedAfterTheirLifetime) {
    g().SetLobbyLimits({std::chrono::minutes(10), 2000, 1000, 600});
    for (int32_t id : {910001, 910002, 910003}) {
        AddUser(id, "100", "100");
        Online(id);
    }
    const lib::Result<Room> left = g().CreateRoom(910001, kRoomTypePaid, "pwd", "left", 3);
    const lib::Result<Room> kept = g().CreateRoom(910002, kRoomTypePaid, "pwd", "kept", 3);
    ASSERT_TRUE(left && kept);
    ASSERT_FALSE(g().LeaveRoomInner(910001, true));
    EXPECT_EQ(g().RemoveIdleRooms(), 0) << "just left";
    // Sitting down again starts the count afresh.
    Advance(std::chrono::minutes(9));
    // Another player sits down and leaves, which is enough to restart the count; it need not be
    // the creator.
    ASSERT_FALSE(g().ChooseChairPayRoom(910003, left->ID, -1, "pwd", true));
    ASSERT_FALSE(g().LeaveRoomInner(910003, true));
    Advance(std::chrono::minutes(9));
    // 18 minutes have passed since the creator left but only 9 since the last player did, and the
    // later time counts.
    EXPECT_EQ(g().RemoveIdleRooms(), 0) << "empty for 9 minutes only";
    // Now it is exactly 10 minutes, and reaching the lifetime is enough for removal.
    Advance(std::chrono::minutes(1));
    EXPECT_EQ(g().RemoveIdleRooms(), 1);
    WithLock([&](Game& g) {
        EXPECT_EQ(g.RoomMap.count(left->ID), 0u);
        EXPECT_EQ(g.RoomMap.count(kept->ID), 1u);
        EXPECT_EQ(g.RoomMap.size(), static_cast<std::size_t>(kFixedRooms + 1));
    });
    EXPECT_EQ(ErrText(g().ChooseChairPayRoom(910003, left->ID, -1, "pwd", true)), "房间不存在");
    Drain(910003);
    const gameproto::Connect snap = Online(910003);
    // The fixed rooms and the one that was kept.
    EXPECT_EQ(snap.roomlist_size(), kFixedRooms + 1);
    for (const auto& r : snap.roomlist()) EXPECT_NE(r.id(), static_cast<uint32_t>(left->ID));
    const lib::Result<gameproto::TableInfo> lobby = g().RoomInfo(910003);
    ASSERT_TRUE(lobby) << lobby.error();
    EXPECT_EQ(lobby->roomlist_size(), kFixedRooms + 1);
    const lib::Result<Room> next = g().CreateRoom(910003, kRoomTypePaid, "pwd", "next", 3);
    ASSERT_TRUE(next) << next.error();
    // The removed room was 101 and the kept one 102, so the next is 103.
    EXPECT_EQ(next->ID, kept->ID + 1) << "a removed room's id is not given again";
    // Long after, a room with a player in it stays, and the fixed rooms stay.
    Advance(std::chrono::hours(24));
    // Both created rooms have an occupant, so 24 hours do not count as empty time.
    EXPECT_EQ(g().RemoveIdleRooms(), 0);
    WithLock([](Game& g) { EXPECT_EQ(g.RoomMap.size(), static_cast<std::size_t>(kFixedRooms + 2)); });
}

TEST_F(Seats, RoomCreationIsLimitedInPaceAndOnTheWholeServer) {
    // In order: the lifetime of an empty room, the most created rooms on the server, the burst of
    // an account and its creations per minute.
    g().SetLobbyLimits({std::chrono::minutes(10), 3, 2, 1});
    for (int32_t id : {910001, 910002}) {
        AddUser(id, "100", "100");
        ASSERT_FALSE(g().Join(id));
    }
    // Gives the error text, or an empty string on success. It leaves the new room at once, so the
    // same account can create again and the room's empty time begins.
    const auto create = [](int32_t id) {
        const lib::Result<Room> room = g().CreateRoom(id, kRoomTypeFree, "pwd", "r", 3);
        if (!room) return ErrText(room.error());
        EXPECT_FALSE(g().LeaveRoomInner(id, true));
        return std::string();
    };
    // A burst of two, then one a minute.
    EXPECT_EQ(create(910001), "");
    EXPECT_EQ(create(910001), "");
    EXPECT_EQ(create(910001), kCreatingTooFastText);
    // 59 seconds are not enough for another creation; the one second more below completes the
    // minute.
    Advance(std::chrono::seconds(59));
    EXPECT_EQ(create(910001), kCreatingTooFastText);
    Advance(std::chrono::seconds(1));
    EXPECT_EQ(create(910001), "");
    // The pace is each account's own; the bound of 3 created rooms is the server's.
    EXPECT_EQ(create(910002), kTooManyRoomsText);
    WithLock([](Game& g) { EXPECT_EQ(g.CreatedRooms(), 3); });
    // Once an empty room is removed, there is room for another.
    Advance(std::chrono::minutes(10));
    // The last room was left exactly 10 minutes ago and the others earlier, so all three are due.
    EXPECT_EQ(g().RemoveIdleRooms(), 3);
    EXPECT_EQ(create(910002), "");
}

// However many rooms players hold, the connect snapshot fits its budget: the newest created rooms
// (and the users seated only there) are left out, never the fixed rooms or the user's own.
TEST_F(Seats, ConnectSnapshotNeverPassesItsBudget) {
    AddUser(910001, "100", "100");
    AddUser(910002, "100", "100");
    std::string name;  // the longest a name may be, in four-byte characters
    for (std::size_t i = 0; i < kMaxRoomNameChars; ++i) name += "\xF0\x9F\x82\xA1";
    constexpr int32_t kRooms = 20000;
    constexpr int32_t kOwn = kFixedRooms + kRooms;  // the newest
    // Puts the rooms straight into the map, past the checks, limits and pushes of CreateRoom.
    WithLock([&](Game& g) {
        for (int32_t id = kFixedRooms + 1; id <= kOwn; ++id) {
            Room r = MakeRoom(id, name, "pwd", kRoomTypePaid, lib::Decimal(3), g.QueueExecutor());
            r.CreatorID = 910002;
            g.RoomMap.emplace(id, std::move(r));
        }
    });
    // The user under test sits in the newest room, the first that would be dropped if his own were
    // not spared. The other sits in the one before it.
    Seat(910001, kOwn, 0);
    Seat(910002, kOwn - 1, 0);
    Lines lines;
    const gameproto::Connect snap = Online(910001);
    EXPECT_LE(snap.ByteSizeLong(), push::kMaxUnsentBytes / 2);
    // Fewer rooms than exist proves that the budget was really reached; otherwise the size check
    // would show nothing.
    EXPECT_LT(snap.roomlist_size(), kFixedRooms + kRooms);
    std::set<uint32_t> listed;
    for (const auto& r : snap.roomlist()) listed.insert(r.id());
    for (uint32_t id = 1; id <= kFixedRooms; ++id) EXPECT_TRUE(listed.count(id)) << id;
    EXPECT_TRUE(listed.count(kOwn));
    EXPECT_FALSE(listed.count(kOwn - 1)) << "the newest others go first";
    ASSERT_EQ(snap.userlist_size(), 1) << "a user seated only in a room left out is left out";
    EXPECT_EQ(snap.userlist(0).userid(), 910001u);
    EXPECT_EQ(snap.roomdetail().id(), static_cast<uint32_t>(kOwn));
    EXPECT_TRUE(lines.Has("connect snapshot of user 910001 leaves out"));
}

// The platform's texts reach pushes as UTF-8 even when a row holds other bytes: one bad row must
// not break the clients of everyone who is shown it.
TEST_F(Seats, UsersTableTextsThatAreNotUtf8AreMendedInPushes) {
    auto& db = qznn::testdb::Db();
    // A text column may refuse bytes that are not valid text, so the columns become binary for the
    // test and are put back at its end.
    const auto columns = [&](const char* type) {
        for (const char* c : {"name", "nickname", "head_img"})
            ASSERT_FALSE(db.Exec(
                std::string("ALTER TABLE users MODIFY ") + c + " " + type + " NOT NULL DEFAULT ''", {}));
    };
    columns("varbinary(40)");
    AddUser(910001, "100", "100");
    AddUser(910002, "100", "100");
    // Name and nickname get different bytes, so the result shows which of the two a push was built
    // from. A cut-off sequence such as the lone ED must be mended too.
    ASSERT_FALSE(db.Exec(
        "UPDATE users SET name = X'41FF', nickname = X'FFFE42C0', head_img = X'ED' WHERE id = 910001", {}));
    Online(910002);
    const gameproto::Connect own = Online(910001);  // parses: the test's decoder is a strict one
    // A user's own snapshot shows the nickname: FF and FE each become one replacement character, B
    // stays and C0 becomes another. The literal is split before the B because a hex escape would
    // otherwise swallow it as a further digit.
    EXPECT_EQ(own.name(),
              "\xEF\xBF\xBD\xEF\xBF\xBD"
              "B\xEF\xBF\xBD");
    EXPECT_EQ(own.img(), "\xEF\xBF\xBD");
    // 910002 sits first and stays, so he is there to receive the other's leave and join below.
    ASSERT_FALSE(g().ChooseChairPayRoom(910002, 51, 1, "", true));
    ASSERT_FALSE(g().ChooseChairPayRoom(910001, 51, 0, "", true));
    Drain(910001);
    Drain(910002);
    // Room id 0 leaves the current room.
    ASSERT_FALSE(g().ChooseChairPayRoom(910001, 0, 0, "", true));
    const auto leave = NextAs<gameproto::LeaveRoom>(910002, gameproto::NotifyTypeLeaveRoom);
    // Other players are shown the name column, where 41 FF gives A and one replacement character.
    EXPECT_EQ(leave.user().name(), "A\xEF\xBF\xBD");
    // Sits down again to get a join push of its own, as the earlier one was drained.
    ASSERT_FALSE(g().ChooseChairPayRoom(910001, 51, 0, "", true));
    const auto join = NextAs<gameproto::JoinRoom>(910002, gameproto::NotifyTypeJoinRoom);
    EXPECT_EQ(join.user().name(), "A\xEF\xBF\xBD");
    const gameproto::Connect other = Online(910002);
    bool seen = false;
    for (const auto& u : other.userlist()) {
        if (u.userid() != 910001u) continue;
        seen = true;
        EXPECT_EQ(u.name(), "A\xEF\xBF\xBD");
        EXPECT_EQ(u.img(), "\xEF\xBF\xBD");
    }
    // Without this the test would pass even if the user were missing from the list, since the loop
    // would compare nothing.
    EXPECT_TRUE(seen);
    // The rows with the odd bytes go before the columns become text again, as those bytes might
    // not survive the change.
    ASSERT_FALSE(db.Exec("DELETE FROM users WHERE id BETWEEN 910000 AND 919999", {}));
    columns("varchar(40)");
}
}  // namespace
}  // namespace qznn::engine::testing
