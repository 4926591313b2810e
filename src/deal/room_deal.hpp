// The five hands of one round, derived from a chain link, the room id and the deal key.
//
// roomHash = SHA-256(link || MD5("room_hash_<room>")), digest = SHA-256(roomHash || deal key), and
// the first 25 bytes of the digest give 25 distinct card numbers dealt round-robin to five hands.
// Pure functions, safe from any thread; the link is only read.
#pragma once

#include "lib/hash.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace qznn::deal {

using HashItem = lib::Sha256Digest;
using DealKey = std::array<uint8_t, 32>;

inline constexpr int kHands = 5;
inline constexpr int kDealtCards = 25;

struct RoomDeal {
    std::array<std::string, kHands> hands;  // five card numbers 0-51 joined by ","
    std::string digestHex;                  // the final digest; no caller needs it
};

// SHA-256 of the link followed by the raw MD5 of "room_hash_<roomID>".
HashItem getRoomHash(const HashItem& link, int32_t roomID);

// 25 distinct card numbers 0-51 from bytes 0-24 of the digest: a byte's number (mod 52) that is
// already taken moves up to the next free one, wrapping past 51 to 0.
std::array<int, kDealtCards> calNum(const lib::Sha256Digest& digest);

// Hand h takes the numbers at positions h, h+5, h+10, h+15 and h+20.
RoomDeal GetRoomOpenNumber(int32_t roomID, const HashItem& link, const DealKey& dealKey);

}  // namespace qznn::deal
