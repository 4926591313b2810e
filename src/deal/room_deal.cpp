/*
 * Mixes a chain link with the room id and the deal key, then maps the digest to cards. The same
 * three inputs give the same hands.
 */
#include "deal/room_deal.hpp"

#include <fmt/format.h>

#include <bitset>
#include <span>

namespace qznn::deal {

HashItem getRoomHash(const HashItem& link, int32_t roomID) {
    const lib::Md5Digest m = lib::Md5Bytes(fmt::format("room_hash_{}", roomID));
    return lib::Sha256Concat(link, m);
}

std::array<int, kDealtCards> calNum(const lib::Sha256Digest& digest) {
    std::array<int, kDealtCards> out{};
    std::bitset<52> taken;
    for (int i = 0; i < kDealtCards; ++i) {
        int bump = 0;
        int v = (bump + digest[i]) % 52;
        // At most 24 of 52 numbers are taken here, so the search ends. Byte 60 gives 8; a later
        // byte 8 then moves to 9.
        while (taken[static_cast<std::size_t>(v)]) {
            ++bump;
            v = (bump + digest[i]) % 52;
        }
        taken.set(static_cast<std::size_t>(v));
        out[i] = v;
    }
    return out;
}

RoomDeal GetRoomOpenNumber(int32_t roomID, const HashItem& link, const DealKey& dealKey) {
    const HashItem roomHash = getRoomHash(link, roomID);
    const lib::Sha256Digest digest = lib::Sha256Concat(roomHash, dealKey);
    const auto n = calNum(digest);
    RoomDeal deal;
    // Hand 1 takes positions 1, 6, 11, 16 and 21; the highest used, 4 + 20, is the last.
    for (int h = 0; h < kHands; ++h)
        deal.hands[h] = fmt::format("{},{},{},{},{}", n[h], n[h + 5], n[h + 10], n[h + 15], n[h + 20]);
    deal.digestHex = lib::HexEncode(digest);
    return deal;
}

}  // namespace qznn::deal
