/*
 * Pins down the protobuf wire contract from three sides: the schema as the generated descriptors
 * report it, the exact bytes of chosen messages, and a payload carried inside an Any. The schema
 * test flattens the message descriptors into one text and compares it with a literal, so a
 * renamed, renumbered, retyped or reordered field shows up as a text difference. The byte tests
 * serialize small messages and compare them as hex, which also covers packing and the encoding of
 * floating-point values. The tests share no state and can run in any order.
 */
#include "game.pb.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Lower-case hex with one space between bytes: "\x08\x01" becomes "08 01", and an empty string
// stays empty.
std::string Hex(const std::string& bytes) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    // Reading each byte as unsigned matters because a plain char may be signed. A byte such as
    // 0xf0 would then be negative, and c >> 4 would index before the digit table.
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// One line per message in declaration order: "Name: field=number:type ...", where type is the
// scalar name, or the message/enum name, prefixed with '*' for repeated.
std::string DescribeSchema() {
    // Ping serves only as a handle here: any message of the schema leads to the same file
    // descriptor.
    const auto* file = gameproto::Ping::descriptor()->file();
    std::string out;
    for (int i = 0; i < file->message_type_count(); ++i) {
        const Descriptor* m = file->message_type(i);
        out += m->name() + ":";
        // Fields come in declaration order, not by number, which is why needPwd=10 stands between
        // Name=2 and RoomType=3 in Room.
        for (int f = 0; f < m->field_count(); ++f) {
            const FieldDescriptor* fd = m->field(f);
            // For a message or enum field type_name() gives just the generic word "message" or
            // "enum", so the next two lines replace it with the full name, such as gameproto.Room.
            std::string type = fd->type_name();
            if (fd->message_type()) type = fd->message_type()->full_name();
            if (fd->enum_type()) type = fd->enum_type()->full_name();
            out += " " + fd->name() + "=" + std::to_string(fd->number()) + ":" +
                   (fd->is_repeated() ? "*" : "") + type;
            // Written only when the JSON name differs from the field name. The expected text holds
            // no such mark, so an added json_name option or a name with an underscore would fail
            // the test.
            if (fd->json_name() != fd->name()) out += "(json " + fd->json_name() + ")";
            // Only repeated numeric, bool and enum fields can be packed; strings and messages are
            // passed over. A field like CardList would gain this mark if it lost packing, which
            // changes its bytes although number and type stay the same.
            if (fd->is_repeated() && fd->is_packable() && !fd->is_packed()) out += "(unpacked)";
        }
        out += "\n";
    }
    return out;
}

TEST(GameProto, SchemaMatchesTheWireContract) {
    const auto* file = gameproto::Ping::descriptor()->file();
    EXPECT_EQ(file->name(), "game.proto");
    EXPECT_EQ(file->package(), "gameproto");
    // ASSERT rather than EXPECT, because dependency(0) below must not be asked for when there is
    // none.
    ASSERT_EQ(file->dependency_count(), 1);
    EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/any.proto");

    // Gaps and odd orders in the numbers are part of the contract: Ready uses 1 and 3 without 2,
    // and CreateRoom declares CreatorID=11 second. Change an entry only together with every peer
    // that reads these messages.
    const std::string expected =
        "Ping:\n"
        "MsgResp: once=1:string status=2:gameproto.RespStatus msg=3:string data=4:google.protobuf.Any\n"
        "Room: ID=1:uint32 Name=2:string needPwd=10:bool RoomType=3:gameproto.RoomType BaseAmount=4:double "
        "ChairUserID1=5:uint32 ChairUserID2=6:uint32 ChairUserID3=7:uint32 ChairUserID4=8:uint32 "
        "ChairUserID5=9:uint32 Status=11:uint32\n"
        "TableInfo: roomList=1:*gameproto.Room userList=2:*gameproto.User\n"
        "RoomDetail: ID=1:uint32 Name=2:string needPwd=10:bool RoomType=3:gameproto.RoomType "
        "BaseAmount=4:double "
        "ChairUserID1=5:uint32 ChairUserID2=6:uint32 ChairUserID3=7:uint32 ChairUserID4=8:uint32 "
        "ChairUserID5=9:uint32 Status=11:uint32 StatusStartTime=13:int64 RoomUserList=12:*gameproto.RoomUser "
        "TimeNow=14:int64\n"
        "RoomUser: UserID=1:uint32 CardList=2:*uint32 WinAmount=3:float IsMaster=4:bool MasterMul=5:uint32 "
        "Mul=6:uint32 Status=7:uint32 Balance=8:double Credits=9:double\n"
        "Game: Room=1:gameproto.Room RoomUserList=2:*gameproto.RoomUser\n"
        "User: UserID=1:uint32 Name=2:string Img=3:string\n"
        "Connect: UserID=1:uint32 LogID=2:int64 Name=3:string Img=4:string Balance=5:double "
        "Game=6:gameproto.Game "
        "RoomList=7:*gameproto.Room UserList=8:*gameproto.User RoomDetail=9:gameproto.RoomDetail "
        "Credits=10:double\n"
        "Disconnect: UserID=1:uint32\n"
        "JoinRoom: RoomID=1:uint32 ChairID=2:uint32 UserID=3:uint32 GameStatus=4:uint32 "
        "User=5:gameproto.User "
        "RoomDetail=6:gameproto.RoomDetail\n"
        "LeaveRoom: RoomID=1:uint32 ChairID=2:uint32 UserID=3:uint32 User=5:gameproto.User\n"
        "CreateRoom: ID=1:uint32 CreatorID=11:uint32 Name=2:string needPwd=10:bool "
        "RoomType=3:gameproto.RoomType "
        "BaseAmount=4:double ChairUserID1=5:uint32 ChairUserID2=6:uint32 ChairUserID3=7:uint32 "
        "ChairUserID4=8:uint32 ChairUserID5=9:uint32\n"
        "Ready: RoomID=1:uint32 UserID=3:uint32\n"
        "UnReady: RoomID=1:uint32 UserID=3:uint32\n"
        "WaitReady: RoomID=1:uint32 Issue=2:string\n"
        "Start: RoomID=1:uint32 ChooseMasterMulList=2:*uint32 issue=3:string CardList=4:*uint32\n"
        "ChooseMaster: UserID=1:uint32 Mul=2:uint32 RoomID=3:uint32\n"
        "ChooseMul: UserID=1:uint32 Mul=2:uint32 RoomID=3:uint32 CardList=4:*uint32\n"
        "ChooseMasterFinish: MasterUserID=1:uint32 MulList=2:*uint32 RoomID=3:uint32\n"
        "ChooseMulFinish: RoomID=3:uint32\n"
        "PayoutInfo: UserID=1:uint32 Balance=2:double winAmount=3:string isMaster=4:bool Credits=5:double\n"
        "OpenFinish: RoomID=1:uint32 PayoutInfoList=2:*gameproto.PayoutInfo\n"
        "Open: RoomID=1:uint32 UserID=2:uint32 CardList=3:*uint32\n"
        "GameInit: RoomID=1:uint32\n"
        "GameRecordItem: CreatedAt=1:int64 RoomID=2:int64 RoomType=3:int32 Issue=4:string "
        "OpenNumber=5:string "
        "BaseAmount=6:string IsDraw=7:int32 DrawTime=8:int64 IsMaster=9:int32 MasterMul=10:int32 "
        "Mul=11:int32 "
        "IsWin=12:int32 WinAmount=13:string\n"
        "GameRecordResp: Total=1:int32 RecordList=2:*gameproto.GameRecordItem\n"
        "GameOpenRecordItem: RoomID=1:int64 RoomType=2:int32 Issue=3:string OpenNumber1=4:string "
        "OpenNumber2=5:string OpenNumber3=6:string OpenNumber4=7:string OpenNumber5=8:string "
        "OpenTime=9:int64 "
        "Hash=10:string\n"
        "GameOpenRecordResp: Total=1:int32 OpenRecordList=2:*gameproto.GameOpenRecordItem\n";
    EXPECT_EQ(DescribeSchema(), expected);
}

TEST(GameProto, EnumerationValues) {
    // Pairs an enum with its values as "Name=number" in declaration order, joined by single
    // spaces. Numbers need not be consecutive: DataType goes 0, 2, 4.
    struct Case {
        const google::protobuf::EnumDescriptor* e;
        std::string values;
    };
    const Case cases[] = {
        {gameproto::NotifyTypeEnum_descriptor(),
         "NotifyTypePing=0 NotifyTypeJoinRoom=1 NotifyTypeLeaveRoom=2 NotifyTypeCreateRoom=3 "
         "NotifyTypeConnect=4 "
         "NotifyTypeDisconnect=5 NotifyTypeReady=6 NotifyTypeUnReady=7 NotifyTypeStart=8 "
         "NotifyTypeChooseMaster=9 "
         "NotifyTypeChooseMasterFinish=10 NotifyTypeChooseMul=11 NotifyTypeChooseMulFinish=12 "
         "NotifyTypeGameInit=13 NotifyTypeOpen=14 NotifyTypeOpenFinish=15 NotifyTypeMsgResp=16 "
         "NotifyTypeWaitReady=17 NotifyTypeRoomInfo=18"},
        {gameproto::DataType_descriptor(), "DataTypeNormal=0 DataTypeGZip=2 DataTypeEnc=4"},
        {gameproto::RoomType_descriptor(), "RoomTypeFree=0 RoomTypeNormal=1"},
        {gameproto::RespStatus_descriptor(), "RespStatusSucc=0 RespStatusFailed=1"},
    };
    for (const auto& c : cases) {
        std::string got;
        for (int i = 0; i < c.e->value_count(); ++i) {
            if (i) got += ' ';
            got += c.e->value(i)->name() + "=" + std::to_string(c.e->value(i)->number());
        }
        EXPECT_EQ(got, c.values) << c.e->name();
    }
}

// Each tag byte is the field number shifted left by 3 plus the wire type, so field 3 as a varint
// is 3 * 8 + 0 = 0x18. Fields are written in ascending number, whatever order the setters ran in.
TEST(GameProto, ExactBytes) {
    gameproto::Ready zeroReady;
    gameproto::ChooseMulFinish finish;
    finish.set_roomid(7);
    gameproto::Ready ready;
    ready.set_roomid(1);
    ready.set_userid(2);
    gameproto::Start start;
    start.set_roomid(1);
    // The leading 0 is deliberate: an element of a packed list is written even when it is zero, so
    // the payload is 12 04 00 01 02 03, with 04 as its length in bytes.
    for (uint32_t m : {0u, 1u, 2u, 3u}) start.add_choosemastermullist(m);
    start.set_issue("a");
    start.add_cardlist(1);
    start.add_cardlist(52);
    gameproto::RoomUser roomUser;
    roomUser.set_userid(1);
    // 0.5f is 0x3f000000, sent little-endian as 00 00 00 3f after tag 1d (field 3, 32-bit). The
    // double 1.0 follows tag 41 (field 8, 64-bit) and ends in f0 3f.
    roomUser.set_winamount(0.5f);
    roomUser.set_balance(1.0);
    gameproto::Room room;
    // RoomType is field 3 and needPwd field 10, giving 18 01 and then 50 01, since 10 * 8 = 0x50.
    room.set_roomtype(gameproto::RoomTypeNormal);
    room.set_needpwd(true);
    gameproto::MsgResp bare;
    bare.set_once("x");

    struct Case {
        const char* name;
        // A reference, so the messages above must outlive the table; the base type lets one loop
        // serialize different messages.
        const google::protobuf::MessageLite& msg;
        std::string hex;
    };
    const Case cases[] = {
        {"all-zero Ready is empty", zeroReady, ""},
        {"ChooseMulFinish room under field 3", finish, "18 07"},
        {"Ready skips field 2", ready, "08 01 18 02"},
        {"Start packs repeated fields", start, "08 01 12 04 00 01 02 03 1a 01 61 22 02 01 34"},
        {"RoomUser float and double", roomUser, "08 01 1d 00 00 00 3f 41 00 00 00 00 00 00 f0 3f"},
        {"Room needPwd is field 10", room, "18 01 50 01"},
        {"reply without payload has no data field", bare, "0a 01 78"},
    };
    for (const auto& c : cases) {
        std::string bytes;
        ASSERT_TRUE(c.msg.SerializeToString(&bytes)) << c.name;
        EXPECT_EQ(Hex(bytes), c.hex) << c.name;
    }
}

TEST(GameProto, PackedAnyCarriesStandardTypeUrl) {
    gameproto::TableInfo info;
    info.add_roomlist()->set_id(3);
    info.add_userlist()->set_name("n");

    gameproto::MsgResp resp;
    resp.set_once("42");
    resp.set_status(gameproto::RespStatusSucc);
    // PackFrom stores the serialized message together with a type URL built from the default
    // prefix and the full message name.
    ASSERT_TRUE(resp.mutable_data()->PackFrom(info));
    EXPECT_EQ(resp.data().type_url(), "type.googleapis.com/gameproto.TableInfo");
    EXPECT_EQ(resp.data().value(), info.SerializeAsString());

    // The client unwraps the same way.
    gameproto::MsgResp decoded;
    // Going through bytes proves that the URL and the value both survive the outer message, not
    // just that the object in memory is right.
    ASSERT_TRUE(decoded.ParseFromString(resp.SerializeAsString()));
    gameproto::TableInfo back;
    // UnpackTo compares the type named in the URL with the target and returns false on a mismatch,
    // so a wrong URL fails here before any field is read.
    ASSERT_TRUE(decoded.data().UnpackTo(&back));
    EXPECT_EQ(back.roomlist(0).id(), 3u);
    EXPECT_EQ(back.userlist(0).name(), "n");
}

}  // namespace
