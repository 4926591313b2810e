/*
 * Serves the lobby requests: each handler checks its input, calls the engine for the requesting
 * user and answers through succeed or a refusal. Join receives its body already decoded, while
 * RndJoin and Create decode theirs from the request, and Info and Leave read none. The text
 * helpers serve Create, which has to judge a room name by what a reader would see: TrimSpace
 * strips the edges, ShowsNothing finds names without a visible character, and charCount measures
 * the length. They work on UTF-8 bytes, so Create validates the encoding before it uses them.
 */
#include "dispatch/room.hpp"

#include "engine/game.hpp"
#include "lib/json_bind.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"
#include "push/sender.hpp"

#include "game.pb.h"

#include <fmt/format.h>

#include <array>

namespace qznn::dispatch {
namespace {

lib::Error refuse(const Services& s, const PerformReq& req, const lib::Error& err) {
    return Refuse(s, req, err.Message());
}

lib::Error succeed(const Services& s, const PerformReq& req,
                   const google::protobuf::Message* payload = nullptr) {
    push::SuccessResponse(s.bus(), req.Once, req.UserModel.ID, payload);
    return {};
}

int32_t userOf(const PerformReq& req) {
    return static_cast<int32_t>(req.UserModel.ID);
}

// Length of the white-space character starting text[i] (UTF-8), or 0 when it is none.
std::size_t spaceAt(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The range from tab to carriage return takes in line feed, vertical tab and form feed as
    // well, the codes 9 to 13.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    static constexpr std::array<std::string_view, 18> kWide = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE3\x80\x80",
    };
    // substr shortens its length at the end of the text, so a sequence that is cut off there
    // compares unequal instead of being read past the end. The caller must keep i below
    // text.size().
    for (std::string_view w : kWide)
        if (text.substr(i, w.size()) == w) return w.size();
    if (text.substr(i, 3) == "\xE2\x81\x9F") return 3;  // medium mathematical space
    return 0;
}

// Length of a white-space character ending just before text[end], or 0.
std::size_t spaceBefore(std::string_view text, std::size_t end) {
    // The spaces known to spaceAt take 1 to 3 bytes, so three steps back are enough. The match
    // must be exactly len long to end at end: for E3 80 80, lengths 1 and 2 start on a
    // continuation byte and match nothing, and length 3 matches. A longer space added to spaceAt
    // needs a higher bound here.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        if (spaceAt(text, end - len) == len) return len;
    }
    return 0;
}

// Characters of UTF-8 text: the bytes that do not continue a sequence.
std::size_t charCount(std::string_view text) {
    std::size_t n = 0;
    // Continuation bytes have 10 as their top two bits. 房间 takes six bytes, of which two are lead
    // bytes, so it counts as 2.
    for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// A control character, or one of the format and filler characters that take no room.
bool invisible(char32_t c) {
    // The plain space, 0x20, is not covered, so ShowsNothing is false for a lone space; Create
    // trims the name first for that reason.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
        c == 0x17B5 || c == 0x180E || c == 0x3164 || c == 0xFEFF || c == 0xFFA0)
        return true;
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
           (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFFF0 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE0FFF);
}

}  // namespace

bool ShowsNothing(std::string_view text) {
    const std::optional<std::u32string> points = lib::DecodeUtf8(text);
    // Text that does not decode counts as showing something. Create has refused such a name before
    // it asks.
    if (!points) return false;
    for (char32_t c : *points)
        if (!invisible(c)) return false;
    return true;
}

lib::Result<JoinRoomReq> DecodeJoinRoomReq(std::string_view body) {
    return lib::DecodeJson<JoinRoomReq>(body, "JoinRoomReq", [](lib::JsonBinder& b, JoinRoomReq& out) {
        b.Bind("room_id", out.RoomID);
        b.Bind("chair_id", out.ChairID);
        b.Bind("passwd", out.Passwd);
    });
}

lib::Result<RndJoinRoomReq> DecodeRndJoinRoomReq(std::string_view body) {
    return lib::DecodeJson<RndJoinRoomReq>(
        body, "RndJoinRoomReq",
        [](lib::JsonBinder& b, RndJoinRoomReq& out) { b.Bind("room_type", out.RoomType); });
}

lib::Result<CreateRoomReq> DecodeCreateRoomReq(std::string_view body) {
    return lib::DecodeJson<CreateRoomReq>(body, "CreateRoomReq", [](lib::JsonBinder& b, CreateRoomReq& out) {
        b.Bind("passwd", out.Passwd);
        b.Bind("name", out.Name);
        b.Bind("base_amount", out.BaseAmount);
        b.Bind("room_type", out.RoomType);
    });
}

std::string TrimSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t n = spaceAt(text, begin);
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = text.size();
    // When the text is all white space, begin already stands at the end, so this loop does not run
    // and the result is empty. White space between other characters stays.
    while (end > begin) {
        const std::size_t n = spaceBefore(text, end);
        if (n == 0) break;
        end -= n;
    }
    return std::string(text.substr(begin, end - begin));
}

lib::Error Info(const Services& s, const PerformReq& req) {
    const lib::Result<gameproto::TableInfo> table = s.game.RoomInfo(userOf(req));
    if (!table) return refuse(s, req, table.error());
    return succeed(s, req, &*table);
}

lib::Error Join(const Services& s, const PerformReq& req, const lib::Result<JoinRoomReq>& body) {
    // A body that did not decode is logged and returned with no push from here, as in RndJoin;
    // Create answers the same case with a refusal.
    if (!body) {
        QLOG_ERROR("{}", body.error().Message());
        return body.error();
    }
    // The password is checked but not trimmed, here and in Create, so spaces at its edges count
    // when it is compared.
    if (!lib::ValidUtf8(body->Passwd)) return Refuse(s, req, std::string(kPasswdNotUtf8Text));
    engine::Game& game = s.game;
    (void)game.Join(userOf(req));  // registers the user if the engine has no record yet
    if (lib::Error err =
            game.ChooseChairPayRoom(userOf(req), body->RoomID, body->ChairID, body->Passwd, true)) {
        return refuse(s, req, err);
    }
    return succeed(s, req);
}

lib::Error RndJoin(const Services& s, const PerformReq& req) {
    const lib::Result<RndJoinRoomReq> body = DecodeRndJoinRoomReq(MsgOf(req));
    if (!body) {
        QLOG_ERROR("{}", body.error().Message());
        return body.error();
    }
    engine::Game& game = s.game;
    (void)game.Join(userOf(req));
    if (lib::Error err = game.ChooseRndChair(userOf(req), body->RoomType)) return refuse(s, req, err);
    return succeed(s, req);
}

lib::Error Leave(const Services& s, const PerformReq& req) {
    if (lib::Error err = s.game.LeaveRoomInner(userOf(req), true)) return refuse(s, req, err);
    return succeed(s, req);
}

lib::Error Create(const Services& s, const PerformReq& req) {
    lib::Result<CreateRoomReq> decoded = DecodeCreateRoomReq(MsgOf(req));
    if (!decoded) return Refuse(s, req, decoded.error().Message());
    CreateRoomReq& body = *decoded;
    // An absent base_amount and an explicit 0 look the same after decoding, and both become 3.
    if (body.BaseAmount == 0) body.BaseAmount = kDefaultBaseAmount;
    if (!lib::ValidUtf8(body.Name)) return Refuse(s, req, std::string(kNameNotUtf8Text));
    if (!lib::ValidUtf8(body.Passwd)) return Refuse(s, req, std::string(kPasswdNotUtf8Text));
    // Trimming must precede both tests below: a name of spaces only becomes empty and is refused,
    // and spaces at the edges do not use up the length limit.
    body.Name = TrimSpace(body.Name);
    // A name that shows nothing (a lone NUL, zero-width spaces) is as good as none.
    if (ShowsNothing(body.Name)) return Refuse(s, req, "名称不能为空");
    // The limit counts characters and not bytes, so a name of five Chinese characters measures 5
    // although it takes 15 bytes.
    if (charCount(body.Name) > engine::kMaxRoomNameChars)
        return Refuse(s, req, fmt::format("名称不能超过{}个字", engine::kMaxRoomNameChars));
    const lib::Result<engine::Room> room =
        s.game.CreateRoom(userOf(req), body.RoomType, body.Passwd, body.Name, body.BaseAmount);
    if (!room) return refuse(s, req, room.error());
    gameproto::Room reply;
    reply.set_id(static_cast<uint32_t>(room->ID));
    // The name sent back is the trimmed one, which may differ from what the client typed.
    reply.set_name(body.Name);
    reply.set_roomtype(static_cast<gameproto::RoomType>(room->RoomType));
    // The fraction is cut off, not rounded: 3.7 would go out as 3.
    reply.set_baseamount(room->BaseAmount.Truncate(0).ToDouble());
    const auto chair = [&made = room](int i) {
        // The reply has five fixed chair fields. An index past the end of ChairList yields 0, so a
        // room with fewer chairs is not read out of bounds.
        return i < static_cast<int>(made->ChairList.size())
                   ? static_cast<uint32_t>(made->ChairList[i].PlayerID)
                   : 0u;
    };
    reply.set_chairuserid1(chair(0));
    reply.set_chairuserid2(chair(1));
    reply.set_chairuserid3(chair(2));
    reply.set_chairuserid4(chair(3));
    reply.set_chairuserid5(chair(4));
    return succeed(s, req, &reply);
}

}  // namespace qznn::dispatch
