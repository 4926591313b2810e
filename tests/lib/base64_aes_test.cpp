/*
 * Checks the Base64 codec against fixed pairs and malformed text, then AES-128 in CBC mode, where
 * the key also serves as the initial vector. Known vectors and round trips cover encryption. For
 * decryption, RawCipher turns a plain text with a chosen last byte into cipher text, which pins
 * down how AesDecrypt reads the padding count and which error code each bad input gives. The last
 * test chains both codecs the way a client frame passes through them.
 */
#include "lib/aes.hpp"
#include "lib/encoding.hpp"

#include <gtest/gtest.h>

#include "codec_util.hpp"

namespace qznn::lib {
namespace {

using testing::FromHex;
using testing::RandomBytes;
using testing::ToHex;

TEST(Base64, StandardVectorsBothWays) {
    struct Case {
        const char* plain;
        const char* text;
    };
    // The last pair reaches the two symbols that are neither letters nor digits: fb ff splits into
    // the 6-bit groups 62, 63 and 60, giving "+", "/" and "8", then one "=".
    const Case cases[] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="},
                          {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"},
                          {"\xfb\xff", "+/8="}};
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(c.plain), c.text);
        auto back = Base64Decode(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, c.plain);
    }
    // A std::string is needed here because the first byte is zero, which would end a C string at
    // once.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Steps of 37 give the lengths 0, 37, 74 up to 222. Since 37 leaves remainder 1 when divided
    // by 3, they run through all three padding forms.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        EXPECT_EQ(Base64Decode(Base64Encode(all.substr(0, n))), all.substr(0, n));
    }
    EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n"), "foobar") << "line breaks are skipped";
}

TEST(Base64, RejectsMalformedText) {
    // Covers missing, surplus and misplaced "=", text after the padding, and a lone fifth
    // character, which carries too few bits for a byte. A space is refused although line breaks
    // are skipped, and so are "-" and "_" from the URL alphabet.
    for (const char* bad : {"Zg", "Zg=", "Z===", "=Zg=", "Zm9v!", "Zm9v YmFy", "Zg==Zg==", "Zm=v", "Zm9-",
                            "Zm9_", "Zm9vY", "Zm9v===="}) {
        const Result<std::string> got = Base64Decode(bad);
        EXPECT_FALSE(got) << bad;
        EXPECT_NE(got.error().Message().find("illegal base64 data"), std::string::npos) << bad;
    }
}

const std::string kKey = FromHex("2b7e151628aed2a6abf7158809cf4f3c");

// AES-128 single-block vectors (FIPS-197 / SP 800-38A). With the key as initial vector, plain block
// P1 = X1 ^ key encrypts to E(X1); P2 = X2 ^ C1 encrypts to E(X2).
std::string Xor(std::string a, const std::string& b) {
    // The length comes from a, so b must be at least as long.
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
    return a;
}

TEST(Aes, KnownAnswerWithKeyAsIv) {
    const std::string x1 = FromHex("6bc1bee22e409f96e93d7e117393172a");
    const std::string c1 = FromHex("3ad77bb40d7a3660a89ecaf32466ef97");
    const std::string x2 = FromHex("ae2d8a571e03ac9c9eb76fac45af8e51");
    const std::string c2 = FromHex("f5d3d58503b9699de785895a96fdbaaf");
    // For the first byte, 6b ^ 2b = 40 goes in; CBC applies the key byte 2b again, so the block
    // cipher sees 6b, as the vector requires.
    const std::string plain = Xor(x1, kKey) + Xor(x2, c1);

    auto cipher = AesEncrypt(plain, kKey);
    ASSERT_TRUE(cipher);
    ASSERT_EQ(cipher->size(), 48u) << "a whole block of PKCS#7 padding follows aligned text";
    EXPECT_EQ(ToHex(cipher->substr(0, 32)), ToHex(c1 + c2));
    EXPECT_EQ(AesDecrypt(*cipher, kKey), plain);
}

TEST(Aes, RoundTripAtEveryLengthAroundBlocks) {
    // The range takes in both sides of the block edges at 16, 32 and 48, and the empty text.
    for (std::size_t n = 0; n <= 49; ++n) {
        std::string plain = RandomBytes(n, unsigned(n));
        auto cipher = AesEncrypt(plain, kKey);
        ASSERT_TRUE(cipher);
        // Padding adds 1 to 16 bytes: length 15 gives 16, while length 16 gives 32.
        EXPECT_EQ(cipher->size(), (n / 16 + 1) * 16);
        EXPECT_EQ(AesDecrypt(*cipher, kKey), plain) << n;
    }
}

// Cipher text whose plain text is exactly `plain` (whole blocks, no padding added): CBC output is
// prefix-stable, so the first blocks of the padded encryption are the encryption of the first blocks.
std::string RawCipher(const std::string& plain) {
    // The length of plain must be a multiple of 16, or the cut falls inside a block and decryption
    // reports kNotFullBlocks. A 32-byte text encrypts to 48 bytes, of which the first 32 are kept.
    return AesEncrypt(plain, kKey)->substr(0, plain.size());
}

TEST(Aes, DecryptStripsWhatTheLastByteSaysWithoutChecking) {
    const std::string block = "0123456789abcdef";
    struct Case {
        const char* name;
        // Held as std::string because one case ends in a zero byte that must survive.
        std::string plain;
        std::string expected;
    };
    // The count is the value of the last byte, itself included. In the third case 7 bytes of JSON,
    // 8 of "z" and the 09 make 16, and removing 9 leaves the JSON. In the last, 48 - 17 = 31.
    const Case cases[] = {
        {"last byte 16 removes the whole last block", block + std::string(15, 'x') + '\x10', block},
        {"last byte 0 removes nothing", block.substr(0, 15) + '\0', block.substr(0, 15) + '\0'},
        {"padding bytes are not compared", "{\"a\":1}" + std::string("zzzzzzzz") + '\x09', "{\"a\":1}"},
        {"count equal to the text leaves it empty", std::string(31, 'q') + '\x20', ""},
        {"count above a block is honoured", std::string(40, 'q') + std::string(7, 'r') + '\x11',
         std::string(31, 'q')},
    };
    for (const auto& c : cases) {
        auto got = AesDecrypt(RawCipher(c.plain), kKey);
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.name;
    }
}

TEST(Aes, DecryptRefusesWhatItCannotReadSafely) {
    // Five bytes pad to a single 16-byte block, so the first two cases lie one byte to either side
    // of a full block.
    const std::string validCipher = *AesEncrypt("hello", kKey);
    struct Case {
        const char* name;
        std::string cipher;
        std::string key;
        AesErrc code;
    };
    // A count equal to the text length is accepted in the test above; here 17 on 16 bytes and 33
    // on 32 are the first values refused. Empty input is a multiple of 16, so it gets its own
    // code. The key is checked before the length, as the last case shows.
    const Case cases[] = {
        {"15 bytes", validCipher.substr(0, 15), kKey, AesErrc::kNotFullBlocks},
        {"17 bytes", validCipher + "x", kKey, AesErrc::kNotFullBlocks},
        {"empty", "", kKey, AesErrc::kEmptyPlainText},
        {"count 17 on one block", RawCipher(std::string(15, 'a') + '\x11'), kKey, AesErrc::kPaddingTooLarge},
        {"count 33 on two blocks", RawCipher(std::string(31, 'a') + '\x21'), kKey, AesErrc::kPaddingTooLarge},
        {"count 255", RawCipher(std::string(15, 'a') + '\xff'), kKey, AesErrc::kPaddingTooLarge},
        {"short key", validCipher, kKey.substr(0, 15), AesErrc::kInvalidKey},
        {"AES-192 key", validCipher, kKey + "12345678", AesErrc::kInvalidKey},
        {"bad key wins over bad length", "abc", "k", AesErrc::kInvalidKey},
    };
    for (const auto& c : cases) {
        const auto got = AesDecrypt(c.cipher, c.key);
        EXPECT_FALSE(got) << c.name;
        EXPECT_EQ(AesCode(got.error()), c.code) << c.name << ": " << got.error();
        EXPECT_FALSE(got.error().Message().empty()) << c.name;
    }
    const auto encrypted = AesEncrypt("x", "short");
    EXPECT_FALSE(encrypted);
    EXPECT_EQ(AesCode(encrypted.error()), AesErrc::kInvalidKey);
}

TEST(Aes, ClientFrameDecodesFromBase64) {
    const std::string json = R"({"type":"ping","once":"1"})";
    // The 26 bytes of JSON pad to 32, which become 44 Base64 characters.
    auto text = Base64Encode(*AesEncrypt(json, kKey));
    auto cipher = Base64Decode(text);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(AesDecrypt(*cipher, kKey), json);
}

}  // namespace
}  // namespace qznn::lib
