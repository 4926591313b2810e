// Room requests through a real game client against the whole server.
#include "dispatch/room.hpp"
#include "e2e/game_client.hpp"
#include "gateway/actions.hpp"

#include <gtest/gtest.h>

namespace qznn::dispatch {
namespace {

using e2e::Reply;
using e2e::TestServer;
using e2e::WsClient;
using gateway::kRequestNotUtf8Text;
using namespace std::chrono_literals;

// Drives the room requests (create, join, random join, leave, info) through a connected WebSocket
// client and checks both the reply and the engine's own state. Each test gets a fresh account and
// connection from SetUp, sends through perform or its wrappers expectRefused and expectDone, then
// reads the seat back with seatedRoom. The server, its rooms and the log are shared between tests,
// so a test that alters a room by hand has to put it back. The last test calls TrimSpace directly
// and needs no server.
class RoomTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TestServer::Get();
        lines_.Clear();
        id_ = next_++;
        TestServer::AddUser(id_, "room-tok-" + std::to_string(id_));
        client_ = e2e::ConnectAs("room-tok-" + std::to_string(id_));
    }
    // The connection goes first, then the accounts. The removed range has to cover the ids handed
    // out by next_, which start at 972001.
    void TearDown() override {
        client_.reset();
        TestServer::RemoveUsers(972000, 972999);
    }

    // Numbers its requests "o1", "o2" and so on, so the echoed once shows that the reply belongs
    // to this request and not to an earlier one. The checks are EXPECT because gtest's ASSERT
    // macros cannot be used in a function that returns a value.
    gameproto::MsgResp perform(std::string_view name, std::string_view body) {
        const std::string once = "o" + std::to_string(++once_);
        EXPECT_TRUE(client_->SendPerform(name, body, once));
        gameproto::MsgResp r = Reply(*client_);
        EXPECT_EQ(r.once(), once) << name;
        return r;
    }
    void expectRefused(std::string_view name, std::string_view body, std::string_view text) {
        gameproto::MsgResp r = perform(name, body);
        EXPECT_EQ(r.status(), gameproto::RespStatusFailed) << name << " " << body;
        EXPECT_EQ(r.msg(), text) << name << " " << body;
    }
    void expectDone(std::string_view name, std::string_view body) {
        gameproto::MsgResp r = perform(name, body);
        EXPECT_EQ(r.status(), gameproto::RespStatusSucc) << name << " " << body << ": " << r.msg();
    }
    // The room the user sits in, from the engine's table.
    int32_t seatedRoom() {
        // Server threads work on the same table, so the read holds the game's lock. A result of 0
        // means the user sits nowhere.
        engine::Game& g = e2e::TestServer::Game();
        std::lock_guard<lib::WatchedMutex> lock(g.locker);
        return g.PlayerOrZero(static_cast<int32_t>(id_)).RoomID;
    }

    // Static because gtest builds a new fixture object for each test: a plain member would give
    // every test the same id and token.
    static inline uint32_t next_ = 972001;
    uint32_t id_ = 0;
    int once_ = 0;
    std::unique_ptr<WsClient> client_;
    e2e::LogLines& lines_ = e2e::LogLines::Get();
};

TEST_F(RoomTest, CreateTrimsTheNameDefaultsTheBaseAndSeatsTheCreator) {
    expectRefused("room/create", R"({"name":"   ","passwd":"abc"})", "名称不能为空");
    expectRefused("room/create", R"({"name":" \t\u3000 ","passwd":"abc"})", "名称不能为空");

    gameproto::MsgResp r = perform("room/create", R"({"name":"  my room  ","passwd":"abc","room_type":1})");
    ASSERT_EQ(r.status(), gameproto::RespStatusSucc) << r.msg();
    auto room = e2e::Payload<gameproto::Room>(r);
    EXPECT_GT(room.id(), 100u);
    EXPECT_EQ(room.name(), "my room");
    EXPECT_EQ(room.baseamount(), 3.0);
    EXPECT_EQ(room.roomtype(), gameproto::RoomTypeNormal);
    EXPECT_EQ(room.chairuserid1(), id_);
    EXPECT_EQ(room.chairuserid2(), 0u);
    EXPECT_EQ(seatedRoom(), static_cast<int32_t>(room.id()));
    {
        engine::Game& g = e2e::TestServer::Game();
        std::lock_guard<lib::WatchedMutex> lock(g.locker);
        EXPECT_EQ(g.RoomOrZero(static_cast<int32_t>(room.id())).Name, "my room");
    }
}

TEST_F(RoomTest, CreateRefusals) {
    struct Case {
        const char* body;
        const char* text;  // empty: any text, checked for the decoder's field name instead
        const char* field;
    };
    // The second case breaks two rules, a two-character password and a bad room type, and expects
    // the room type's text: that check comes before the password's length. 2147483648 is one more
    // than a signed 32-bit integer holds, so it already fails in decoding.
    const Case cases[] = {
        {R"({"name":"r","passwd":"ab"})", "参数错误,密码长度不能少于3", ""},
        {R"({"name":"r","passwd":"ab","room_type":2})", "参数错误,房间类型不对", ""},
        {R"({"name":"r","passwd":"abc","base_amount":1000})", "参数错误,积分小于房间准入金额", ""},
        {"not json", "", "invalid JSON"},
        {R"({"name":"r","base_amount":"3"})", "", "CreateRoomReq.base_amount"},
        {R"({"name":"r","room_type":2147483648})", "", "CreateRoomReq.room_type"},
    };
    for (const Case& c : cases) {
        gameproto::MsgResp r = perform("room/create", c.body);
        EXPECT_EQ(r.status(), gameproto::RespStatusFailed) << c.body;
        if (*c.text) {
            EXPECT_EQ(r.msg(), c.text) << c.body;
        } else {
            EXPECT_NE(r.msg().find(c.field), std::string::npos) << c.body << ": " << r.msg();
        }
    }
}

// Text that is not UTF-8 would reach every strict client through a push (the room list, the reply's
// once): it is refused with a reply, and no room is made. A name that shows nothing is no name.
TEST_F(RoomTest, TextThatIsNotUtf8AndNamesThatShowNothingAreRefused) {
    // Comparing this count before and after the refusals shows that none of them left a room
    // behind.
    const auto created = [] {
        engine::Game& g = e2e::TestServer::Game();
        std::lock_guard<lib::WatchedMutex> lock(g.locker);
        return g.CreatedRooms();
    };
    const int before = created();
    // The first three bodies hold raw bad bytes; the third has them in a field the request does
    // not use, so the whole body is checked, not just the name and password. The other three are
    // valid UTF-8 whose JSON escapes decode to invisible characters, so they get as far as the
    // name check.
    const std::pair<const char*, std::string_view> cases[] = {
        {"{\"name\":\"\xff\xfe\xc0\",\"passwd\":\"abc\"}", kRequestNotUtf8Text},
        {"{\"name\":\"ok\",\"passwd\":\"ab\xed\xa0\x80\"}", kRequestNotUtf8Text},  // a surrogate
        {"{\"name\":\"ok\",\"passwd\":\"abc\",\"other\":\"\xc0\xaf\"}", kRequestNotUtf8Text},
        {R"({"name":"\u0000","passwd":"abc"})", "名称不能为空"},
        {R"({"name":"\u200b\u200b","passwd":"abc"})", "名称不能为空"},
        {R"({"name":" \u2060\ufeff\u0007 ","passwd":"abc"})", "名称不能为空"},
    };
    for (const auto& [body, text] : cases) expectRefused("room/create", body, text);
    expectRefused("room/join", "{\"room_id\":51,\"passwd\":\"\xff\"}", kRequestNotUtf8Text);
    EXPECT_EQ(created(), before);
    EXPECT_EQ(seatedRoom(), 0);
    // A once that is not UTF-8 cannot come back: the refusal carries none.
    ASSERT_TRUE(client_->SendPerform("room/info", "{}", "o\xff"));
    // Read directly, since perform would expect the once to be echoed.
    gameproto::MsgResp r = Reply(*client_);
    EXPECT_EQ(r.status(), gameproto::RespStatusFailed);
    EXPECT_EQ(r.msg(), kRequestNotUtf8Text);
    EXPECT_EQ(r.once(), "");
    // A name with something to show among invisible characters is kept as given.
    gameproto::MsgResp made = perform("room/create", R"({"name":"\u200ba","passwd":"abc"})");
    ASSERT_EQ(made.status(), gameproto::RespStatusSucc) << made.msg();
    EXPECT_EQ(e2e::Payload<gameproto::Room>(made).name(), "\u200ba");
}

TEST_F(RoomTest, JoinSeatsOnlyInPaidRoomsAndRoomZeroLeaves) {
    expectRefused("room/join", R"({"room_id":1,"chair_id":0})", "只能进入收费房");
    // Field names match in any letter case.
    expectDone("room/join", R"({"ROOM_ID":51,"Chair_Id":-1})");
    EXPECT_EQ(seatedRoom(), 51);
    expectRefused("room/join", R"({"room_id":9999})", "房间不存在");
    expectDone("room/join", "{}");  // no room_id: leave the current room
    EXPECT_EQ(seatedRoom(), 0);
}

TEST_F(RoomTest, UndecodableJoinGetsNoReplyAndTheConnectionStays) {
    for (const char* body : {"not json", R"({"room_id":"51"})"}) {
        ASSERT_TRUE(client_->SendPerform("room/join", body, "quiet"));
        // Silence can only be shown by waiting, so each of these bodies costs the full 500 ms.
        EXPECT_FALSE(e2e::NextReply(*client_, 500ms).has_value()) << body;
    }
    ASSERT_TRUE(client_->SendPerform("room/rnd_join", R"({"room_type":true})", "quiet"));
    EXPECT_FALSE(e2e::NextReply(*client_, 500ms).has_value());
    EXPECT_FALSE(client_->Closed());
    // Proves that the connection still serves requests; a late reply to a "quiet" request would
    // fail the once check here.
    expectDone("room/leave", "");
}

TEST_F(RoomTest, RandomJoinOfAPaidRoomThenLeave) {
    expectDone("room/rnd_join", R"({"room_type":1})");
    const int32_t room = seatedRoom();
    // Paid rooms picked at random have ids 51 to 100.
    EXPECT_GT(room, 50);
    EXPECT_LE(room, 100);
    gameproto::MsgResp info = perform("room/info", "");
    ASSERT_EQ(info.status(), gameproto::RespStatusSucc);
    auto table = e2e::Payload<gameproto::TableInfo>(info);
    bool listed = false;
    for (const auto& u : table.userlist()) listed = listed || u.userid() == id_;
    EXPECT_TRUE(listed) << "the seated user is missing from the lobby's user list";

    // The body is not JSON and the request still succeeds: leaving does not depend on it.
    expectDone("room/leave", "ignored body");
    EXPECT_EQ(seatedRoom(), 0);
    expectDone("room/leave", "");  // sitting nowhere is no error
}

TEST_F(RoomTest, LeaveDuringOwnRoundIsRefused) {
    expectDone("room/join", R"({"room_id":52,"chair_id":0})");
    {
        // Puts the room and the player into a round by hand. The block drops the lock before the
        // next request, so a handler that needs it is not held up while the test waits for the
        // reply.
        engine::Game& g = e2e::TestServer::Game();
        std::lock_guard<lib::WatchedMutex> lock(g.locker);
        g.RoomMap.at(52).Status = engine::RoomStatusChooseMaster;
        g.PlayerMap.at(static_cast<int32_t>(id_)).Status = engine::PlayerStatusChooseMaster;
    }
    expectRefused("room/leave", "", "用户游戏中无法退出");
    EXPECT_EQ(seatedRoom(), 52);
    {
        engine::Game& g = e2e::TestServer::Game();
        std::lock_guard<lib::WatchedMutex> lock(g.locker);
        // Both go back to waiting so that the final leave succeeds and room 52 is usable by later
        // tests.
        g.RoomMap.at(52).Status = engine::RoomStatusWait;
        g.PlayerMap.at(static_cast<int32_t>(id_)).Status = engine::PlayerStatusWait;
    }
    expectDone("room/leave", "");
}

TEST(TrimSpace, RemovesAsciiAndUnicodeSpacesAtBothEndsOnly) {
    // U+3000 is the three bytes e3 80 80; the last case has only the first two, and they must
    // survive untouched.
    const std::pair<const char*, const char*> cases[] = {
        {"  a b  ", "a b"},
        {"\t\r\n a", "a"},
        {"\u3000名字\u00a0", "名字"},
        {"\u2003x\u205f", "x"},
        {"   ", ""},
        {"", ""},
        {"名\u3000字", "名\u3000字"},
        {"\xe3\x80", "\xe3\x80"},  // a cut multi-byte sequence is not a space
    };
    for (auto [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

}  // namespace
}  // namespace qznn::dispatch
