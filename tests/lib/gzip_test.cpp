/*
 * Checks compression to gzip and back, the exact header and trailer bytes, and the joining of
 * separately deflated pieces into one stream. Gzip and GZIPEn make the streams that Gunzip must
 * restore, and the spliced output is held against both Gunzip and GZIPEn. Failures come back as
 * results with a message instead of exceptions. Gunzip takes one complete stream and nothing after
 * it, and can be given a limit on the size of its output.
 */
#include "lib/gzip.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "codec_util.hpp"

namespace qznn::lib {
namespace {

using testing::FromHex;
using testing::RandomBytes;
using testing::ToHex;

TEST(Gzip, RoundTrip) {
    const std::string cases[] = {
        "", "x", std::string(1024, 'a'), RandomBytes(1024), RandomBytes(300000) + std::string(300000, 'z'),
    };
    for (const auto& data : cases) {
        // -1 and 9 are the ends of the accepted range; -2 and 10 are refused in the next test.
        for (int level : {-1, 0, 1, 9}) {
            auto packed = Gzip(data, level);
            ASSERT_TRUE(packed) << packed.error();
            auto back = Gunzip(*packed);
            ASSERT_TRUE(back) << back.error() << " size " << data.size() << " level " << level;
            EXPECT_EQ(*back, data);
        }
    }
    auto big = GZIPEn(std::string(100000, 'q'));
    ASSERT_TRUE(big);
    EXPECT_LT(big->size(), 1000u) << "level 9 should squeeze a run of one byte";
}

TEST(Gzip, HeaderAndTrailerBytes) {
    auto packed = GZIPEn("123456789");
    ASSERT_TRUE(packed);
    // A gzip header takes 10 bytes and the trailer 8. With fewer than 18 the size() - 8 below
    // could wrap around, so the test stops here.
    ASSERT_GE(packed->size(), 18u);
    // Magic, deflate, no flags, no time stamp, "maximum compression" for level 9.
    EXPECT_EQ(ToHex(packed->substr(0, 9)), "1f8b08000000000002");
    // CRC-32 of the data (its standard check value) and its length, little-endian.
    EXPECT_EQ(ToHex(packed->substr(packed->size() - 8)), "2639f4cb09000000");

    auto fast = Gzip("123456789", 1);
    ASSERT_TRUE(fast);
    // Byte 8 is the header's extra-flags field, the same byte that ends the level 9 header above
    // with 02.
    EXPECT_EQ(static_cast<unsigned char>((*fast)[8]), 4) << "level 1 marks the fastest method";

    const auto badLevel = Gzip("x", 10);
    EXPECT_FALSE(badLevel);
    EXPECT_NE(badLevel.error().Message().find("level 10"), std::string::npos);
    EXPECT_FALSE(Gzip("x", -2));
}

// Pieces compressed apart and spliced, in any order and any number of times, make one intact
// stream of their data joined (its CRC-32 and length included), headed as Gzip heads level 9.
TEST(SplicedGzip, PiecesJoinIntoOneStream) {
    // The numbers in each order below index this array, so pieces must be filled in the same
    // sequence as parts.
    const std::string parts[] = {"", "x", RandomBytes(70000), std::string(200000, 'q'), "the body's tail"};
    std::vector<DeflatePiece> pieces;
    for (const auto& p : parts) {
        auto piece = DeflateAlone(p);
        ASSERT_TRUE(piece) << piece.error();
        EXPECT_EQ(piece->size, p.size());
        pieces.push_back(std::move(*piece));
    }
    EXPECT_LT(pieces[3].deflated.size(), 1000u) << "level 9 should squeeze a run of one byte";
    struct Case {
        const char* name;
        std::vector<std::size_t> order;
    };
    // The last order uses piece 2 twice, so its joined data is 15 + 70000 + 1 + 70000 + 200000 =
    // 340016 bytes.
    const Case cases[] = {
        {"no piece", {}},
        {"one empty piece", {0}},
        {"one piece", {2}},
        {"all in order", {0, 1, 2, 3, 4}},
        {"reordered, one twice", {4, 2, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        // The pointers stay valid because pieces no longer grows once the loop above has ended.
        std::vector<const DeflatePiece*> use;
        std::string data;
        for (std::size_t i : c.order) {
            use.push_back(&pieces[i]);
            data += parts[i];
        }
        std::string out = "kept";
        AppendSplicedGzip(out, use);
        ASSERT_EQ(out.substr(0, 4), "kept") << c.name << ": appended after what was there";
        const std::string stream = out.substr(4);
        auto back = Gunzip(stream);
        ASSERT_TRUE(back) << c.name << ": " << back.error();
        EXPECT_EQ(*back, data) << c.name;
        // Only the 10 header bytes are compared for every order: joined pieces were compressed
        // without sight of each other, so their deflate data may differ from a one-shot run.
        EXPECT_EQ(ToHex(stream.substr(0, 10)), ToHex(GZIPEn(data)->substr(0, 10))) << c.name;
        // One piece then the final block is exactly the stream a one-shot compressor writes.
        if (c.order.size() == 1) {
            EXPECT_EQ(ToHex(stream), ToHex(*GZIPEn(data))) << c.name;
        }
    }
}

// Shows that Gunzip follows the format itself and is not merely the inverse of Gzip.
TEST(Gunzip, ReadsAStreamItDidNotWrite) {
    // Made by hand: header, one stored block "hello", CRC-32 0x3610a686, length 5.
    auto stream = FromHex(
        "1f8b0800000000000003"
        "010500faff68656c6c6f"
        "86a61036"
        "05000000");
    auto data = Gunzip(stream);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, "hello");
}

TEST(Gunzip, RefusesAnythingButOneIntactStream) {
    auto good = *GZIPEn(RandomBytes(5000));
    std::string badCrc = good;
    // The trailer is 4 CRC bytes, then 4 length bytes. Size - 6 is the third CRC byte, and size -
    // 1 the top byte of the length, where flipping the low bit turns 5000 into 5000 + 16777216.
    badCrc[badCrc.size() - 6] ^= 1;
    std::string badLength = good;
    badLength[badLength.size() - 1] ^= 1;
    std::string badBody = good;
    // Byte 20 lies past the 10-byte header, within the compressed data.
    badBody[20] ^= 0x55;
    struct Case {
        const char* name;
        std::string stream;
    };
    // The format lets several streams follow one another in a file, but Gunzip refuses that as it
    // refuses any other trailing byte.
    const Case cases[] = {
        {"empty", ""},
        {"not gzip", "hello world"},
        {"header only", good.substr(0, 10)},
        {"truncated", good.substr(0, good.size() - 1)},
        {"crc mismatch", badCrc},
        {"length mismatch", badLength},
        {"corrupt data", badBody},
        {"trailing bytes", good + "x"},
        {"two streams", good + good},
    };
    for (const auto& c : cases) {
        const auto got = Gunzip(c.stream);
        EXPECT_FALSE(got) << c.name;
        EXPECT_FALSE(got.error().Message().empty()) << c.name;
    }

    // The limit applies to the unpacked size and is inclusive: 1048576 zero bytes fail against
    // 524288 and pass against exactly 1048576.
    auto bomb = *GZIPEn(std::string(1 << 20, '\0'));
    const auto tooLarge = Gunzip(bomb, 1 << 19);
    EXPECT_FALSE(tooLarge);
    EXPECT_NE(tooLarge.error().Message().find("larger than"), std::string::npos);
    EXPECT_TRUE(Gunzip(bomb, 1 << 20));
}

}  // namespace
}  // namespace qznn::lib
