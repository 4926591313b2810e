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

// Decoders of the request bodies; each returns the error text, empty on success.
std::string DecodeJoinRoomReq(std::string_view body, JoinRoomReq& out);
std::string DecodeRndJoinRoomReq(std::string_view body, RndJoinRoomReq& out);
std::string DecodeCreateRoomReq(std::string_view body, CreateRoomReq& out);

// Leading and trailing white space (ASCII and Unicode spaces) removed.
std::string TrimSpace(std::string_view text);

inline constexpr int64_t kDefaultBaseAmount = 3;

Error Info(const PerformReq& req);     // "room/info"
Error Join(const PerformReq& req);     // "room/join": paid rooms only; room 0 leaves the current room
Error RndJoin(const PerformReq& req);  // "room/rnd_join"
Error Leave(const PerformReq& req);    // "room/leave"
Error Create(const PerformReq& req);   // "room/create"

}  // namespace qznn::dispatch
