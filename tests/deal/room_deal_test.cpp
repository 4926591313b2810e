#include "deal/room_deal.hpp"

#include "deal_fixture.hpp"
#include "lib/hash.hpp"

#include "../common/has_value.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace qznn::deal {
namespace {

using test::Shell;

// The bytes in head come first and fill pads the rest; head must fit within the digest's 32 bytes.
lib::Sha256Digest DigestOf(std::initializer_list<int> head, int fill = 0) {
    lib::Sha256Digest d;
    d.fill(static_cast<uint8_t>(fill));
    int i = 0;
    for (int b : head) d[static_cast<std::size_t>(i++)] = static_cast<uint8_t>(b);
    return d;
}

// Wraps after 51, so Sequence(47) is 47 to 51 followed by 0 to 19.
std::array<int, kDealtCards> Sequence(int first) {
    std::array<int, kDealtCards> out{};
    for (int i = 0; i < kDealtCards; ++i) out[i] = (first + i) % 52;
    return out;
}

TEST(CalNum, KnownAnswers) {
    // All bytes equal: each position walks up from the byte's number past the ones taken.
    EXPECT_EQ(calNum(DigestOf({}, 0)), Sequence(0));
    EXPECT_EQ(calNum(DigestOf({}, 255)), Sequence(47));  // 255 mod 52 = 47, wrapping past 51 to 0
    // 52 mod 52 is 0, so this digest deals like the all-zero one.
    EXPECT_EQ(calNum(DigestOf({}, 52)), Sequence(0));

    // 1 and 53 collide mod 52: the second resolves to 2; then 2 is taken and 3 is next.
    const auto n = calNum(DigestOf({1, 53, 2, 54, 0}));
    // 54 also maps to 2 and walks past 3 to 4. The sixth byte is a 0 from the fill: 0 to 4 are
    // taken by then, so it gets 5.
    EXPECT_THAT(std::vector<int>(n.begin(), n.begin() + 6), testing::ElementsAre(1, 2, 3, 4, 0, 5));
}

TEST(CalNum, IgnoresBytesAfterTheTwentyFifth) {
    lib::Sha256Digest d = lib::KeyDataSHA256(std::string_view("tail"));
    const auto before = calNum(d);
    // XOR with 0xff changes every byte it touches, so an equal result cannot come from a byte that
    // happened to stay the same.
    for (std::size_t i = 25; i < d.size(); ++i) d[i] ^= 0xff;
    EXPECT_EQ(calNum(d), before);
}

TEST(CalNum, AlwaysTwentyFiveDistinctCardNumbers) {
    for (int i = 0; i < 2000; ++i) {
        const lib::Sha256Digest d = lib::KeyDataSHA256(fmt::format("digest {}", i));
        const auto n = calNum(d);
        std::set<int> seen;
        for (int k = 0; k < kDealtCards; ++k) {
            ASSERT_GE(n[k], 0);
            ASSERT_LE(n[k], 51);
            // A byte whose own number is still free keeps it.
            if (seen.count(d[k] % 52) == 0) {
                ASSERT_EQ(n[k], d[k] % 52);
            }
            // Inserting comes after the check above, because seen must hold only the earlier
            // positions there.
            ASSERT_TRUE(seen.insert(n[k]).second) << "repeat at digest " << i << " position " << k;
        }
    }
}

// The room deal recomputed with the openssl tool from the definitions.
TEST(GetRoomOpenNumber, MatchesOpensslOracle) {
    const std::string dir = test::ScratchDir("room_deal");
    const HashItem link = lib::KeyDataSHA256(std::string_view("a fixed link"));
    const DealKey key = test::TestDealKey();
    test::WriteFile(dir + "/link.bin", link.data(), link.size());
    test::WriteFile(dir + "/key.bin", key.data(), key.size());

    for (int32_t room : {7, 51, 123}) {
        SCOPED_TRACE(room);
        const std::string roomHashHex = Shell(fmt::format(
            "cd '{}' && {{ cat link.bin; printf '%s' room_hash_{} | openssl dgst -md5 -binary; }} > rh.in && "
            "openssl dgst -sha256 -binary rh.in > rh.bin && od -An -v -tx1 rh.bin | tr -d ' \\n'",
            dir, room));
        const std::string digestHex =
            Shell(fmt::format("cd '{}' && cat rh.bin key.bin | openssl dgst -sha256 -r | cut -c1-64", dir));
        ASSERT_EQ(roomHashHex.size(), 64u);
        ASSERT_EQ(digestHex.size(), 64u);

        EXPECT_EQ(lib::HexEncode(getRoomHash(link, room)), roomHashHex);
        const RoomDeal deal = GetRoomOpenNumber(room, link, key);
        EXPECT_EQ(deal.digestHex, digestHex);

        // Round-robin: hand h holds positions h, h+5, h+10, h+15, h+20 of the oracle digest's numbers.
        lib::Sha256Digest oracle{};
        const auto digest = lib::HexDecode(digestHex);
        ASSERT_HAS_VALUE(digest);
        std::copy_n(digest->begin(), oracle.size(), oracle.begin());
        const auto n = calNum(oracle);
        for (int h = 0; h < kHands; ++h)
            EXPECT_EQ(deal.hands[h],
                      fmt::format("{},{},{},{},{}", n[h], n[h + 5], n[h + 10], n[h + 15], n[h + 20]));
    }
}

TEST(GetRoomOpenNumber, FiveHandsOfFiveWithNoRepeatAndRoomsDiffer) {
    const DealKey key = test::TestDealKey();
    for (int i = 0; i < 200; ++i) {
        const HashItem link = lib::KeyDataSHA256(fmt::format("link {}", i));
        const RoomDeal a = GetRoomOpenNumber(1, link, key);
        const RoomDeal b = GetRoomOpenNumber(2, link, key);
        EXPECT_NE(a.hands, b.hands) << "rooms 1 and 2 share link " << i;
        std::set<int> seen;
        for (const std::string& hand : a.hands) {
            ASSERT_EQ(std::count(hand.begin(), hand.end(), ','), 4) << hand;
            ASSERT_EQ(hand.find(' '), std::string::npos) << hand;
            std::istringstream in(hand);
            std::string piece;
            while (std::getline(in, piece, ',')) {
                const int v = std::stoi(piece);
                // The round trip through int rejects leading zeros, signs and trailing characters,
                // which stoi alone would accept.
                ASSERT_EQ(std::to_string(v), piece);
                ASSERT_TRUE(v >= 0 && v <= 51) << hand;
                ASSERT_TRUE(seen.insert(v).second) << "card " << v << " dealt twice";
            }
        }
        ASSERT_EQ(seen.size(), 25u);
    }
}

TEST(GetRoomOpenNumber, DealKeyChangesTheHands) {
    const HashItem link = lib::KeyDataSHA256(std::string_view("a fixed link"));
    DealKey other = test::TestDealKey();
    // One flipped bit in the key's byte 31 must be enough to change the hands.
    other[31] ^= 1;
    EXPECT_NE(GetRoomOpenNumber(7, link, test::TestDealKey()).hands, GetRoomOpenNumber(7, link, other).hands);
}

}  // namespace
}  // namespace qznn::deal
