/*
 * Checks the SHA-256, MD5 and hex helpers against known digests and against each other. The text
 * and byte overloads, the two-part hash and the in-place hash must all agree with hashing one
 * plain buffer, and the hex functions make digests comparable as text.
 */
#include "lib/hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qznn::lib {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// Published test vectors.
TEST(Hash, KnownDigests) {
    EXPECT_EQ(HexEncode(KeyDataSHA256(std::string_view(""))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(HexEncode(KeyDataSHA256(std::string_view("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(KeyDataSHA256(Bytes("abc")), KeyDataSHA256(std::string_view("abc")));
    EXPECT_EQ(GetMD5HashString(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(GetMD5HashString("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(HexEncode(Md5Bytes("abc")), GetMD5HashString("abc"));
}

TEST(Hash, ConcatAndInPlaceMatchTheJoinedBuffer) {
    const auto a = Bytes("abcdbcdecdefdefgefghfghighij");
    const auto b = Bytes("hijkijkljklmklmnlmnomnopnopq");
    std::vector<uint8_t> joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    // The two 28-byte halves form one 56-byte message, so Sha256Concat must take them in order
    // with nothing in between.
    EXPECT_EQ(HexEncode(Sha256Concat(a, b)),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(Sha256Concat(a, b), KeyDataSHA256(joined));

    // The chain hashes a digest into its own storage.
    Sha256Digest d = KeyDataSHA256(std::string_view("abc"));
    // Computed first, because the next call overwrites d, its own input, with the result.
    const Sha256Digest expected = KeyDataSHA256(d);
    Sha256Into(d.data(), d.size(), d.data());
    EXPECT_EQ(d, expected);
}

TEST(Hex, EncodeDecode) {
    const std::vector<uint8_t> bytes{0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
    EXPECT_EQ(HexEncode(bytes), "00017f80abff");
    EXPECT_EQ(HexDecode("00017f80abff"), bytes);
    EXPECT_EQ(HexDecode("00017F80ABFF"), bytes);
    EXPECT_EQ(HexDecode(""), std::vector<uint8_t>{});
    // Odd lengths, letters past f, a blank and a 0x prefix all fail; nothing is skipped or padded.
    for (std::string_view bad : {"0", "abc", "0g", "zz", " 0", "0x00"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(HexDecode(bad).has_value());
    }
}

// The length must match exactly and hex digits of either case count: 31 digits fail, and so do 31
// digits followed by g.
TEST(Hex, IsHexOfLength) {
    EXPECT_TRUE(IsHexOfLength("0123456789abcdefABCDEF0123456789", 32));
    EXPECT_FALSE(IsHexOfLength("0123456789abcdefABCDEF012345678", 32));
    EXPECT_FALSE(IsHexOfLength("0123456789abcdefABCDEF012345678g", 32));
    EXPECT_FALSE(IsHexOfLength("", 32));
    EXPECT_TRUE(IsHexOfLength("", 0));
}

}  // namespace
}  // namespace qznn::lib
