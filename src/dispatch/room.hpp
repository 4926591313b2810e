// Room requests: the lobby, seating, leaving and creating rooms. Each handler decodes its body
// (the request's Msg), calls the engine and answers the client with a pushed reply echoing the
// request's once; it returns the error it answered with (or a decoding error) to Dispatch.
#pragma once

#include "dispatch/dispatch.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace qznn::dispatch {

struct JoinRoomReq {
    int32_t RoomID = 0;
    int32_t ChairID = 0;
    std::string Passwd;
};

struct RndJoinRoomReq {
    int32_t RoomType = 0;
};

struct CreateRoomReq {
    std::string Passwd;
    std::string Name;
    int64_t BaseAmount = 0;
    int32_t RoomType = 0;
};

// Decoders of the request bodies.
lib::Result<JoinRoomReq> DecodeJoinRoomReq(std::string_view body);
lib::Result<RndJoinRoomReq> DecodeRndJoinRoomReq(std::string_view body);
lib::Result<CreateRoomReq> DecodeCreateRoomReq(std::string_view body);

// Leading and trailing white space (ASCII and Unicode spaces) removed.
std::string TrimSpace(std::string_view text);
// Whether UTF-8 text shows nothing: every character a control character, or a format or filler
// character that takes no room (zero-width spaces and joiners, direction marks, the byte-order
// mark, Hangul fillers). True for empty text.
bool ShowsNothing(std::string_view text);

// The refusals of client text that is not UTF-8: it would reach every strict client's decoder
// through a push.
inline constexpr std::string_view kNameNotUtf8Text = "参数错误,名称不是有效的UTF-8文本";
inline constexpr std::string_view kPasswdNotUtf8Text = "参数错误,密码不是有效的UTF-8文本";

inline constexpr int64_t kDefaultBaseAmount = 3;

lib::Error Info(const Services& s, const PerformReq& req);  // "room/info"
// "room/join": paid rooms only; room 0 leaves the current room. Its body comes decoded: the dispatch
// places the request by the room it names.
lib::Error Join(const Services& s, const PerformReq& req, const lib::Result<JoinRoomReq>& body);
lib::Error RndJoin(const Services& s, const PerformReq& req);  // "room/rnd_join"
lib::Error Leave(const Services& s, const PerformReq& req);    // "room/leave"
lib::Error Create(const Services& s, const PerformReq& req);   // "room/create"

}  // namespace qznn::dispatch
