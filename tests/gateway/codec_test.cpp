// Frame decoding and the pieces of the gateway that need no server.
#include "gateway/codec.hpp"

#include "e2e/ws_client.hpp"
#include "lib/encoding.hpp"

#include <gtest/gtest.h>

namespace qznn::gateway {
namespace {

const std::string kKey = "0123456789abcdef";

// parseMsg reports in two ways, a returned bool and a thrown FrameFault. decode folds both into
// one of these values, so a table row can name how a frame ends.
enum class Outcome { kOk, kEndsLoop, kDropsFrame };

Outcome decode(std::string_view message, const std::optional<std::string>& key, ParsedMsg& out) {
    try {
        // A true return asks for the read loop to end, so false is the good case here. An
        // exception other than FrameFault is not caught and fails the test.
        return parseMsg(message, key, out) ? Outcome::kEndsLoop : Outcome::kOk;
    } catch (const FrameFault&) {
        return Outcome::kDropsFrame;
    }
}

TEST(ParseMsg, SortsEveryFrameIntoDecodedEndingOrDropped) {
    // 16 bytes of JSON, then 15 bytes that are not padding and a last byte of 16: the whole last
    // block is cut without looking at it.
    const std::string sixteen = R"({"type":"ping"} )";
    // The trailing space brings the 15-byte object up to one whole block. With another length
    // oddPadding would not be two whole blocks, and its row would test something else.
    ASSERT_EQ(sixteen.size(), 16u);
    const std::string oddPadding = sixteen + std::string(15, 'x') + '\x10';

    struct Case {
        const char* what;
        std::string message;
        std::optional<std::string> key;
        Outcome outcome;
        std::string type;
    };
    // The last decrypted byte is the padding count. For a 16-byte text, 0x10 cuts all 16 bytes and
    // the empty rest ends the loop as unparsable, while 0x11 asks for 17 bytes out of 16 and drops
    // the frame.
    const Case cases[] = {
        {"encrypted frame", e2e::EncryptFrame(R"({"type":"connect","token":"t"})", kKey), kKey, Outcome::kOk,
         "connect"},
        {"32 bytes ending in 16", e2e::EncryptRawBlocks(oddPadding, kKey), kKey, Outcome::kOk, "ping"},
        {"padding count equal to the text leaves nothing to parse",
         e2e::EncryptRawBlocks(std::string(15, 'a') + '\x10', kKey), kKey, Outcome::kEndsLoop, ""},
        {"plain frame on a debug connection", R"({"type":"perform"})", std::nullopt, Outcome::kOk, "perform"},
        {"unknown type is accepted", R"({"type":"dance","x":1})", std::nullopt, Outcome::kOk, "dance"},
        {"no type at all", R"({"x":1})", std::nullopt, Outcome::kOk, ""},
        {"plain text where a key is set", R"({"type":"ping"})", kKey, Outcome::kEndsLoop, ""},
        {"not JSON", "hello", std::nullopt, Outcome::kEndsLoop, ""},
        {"type not a string", R"({"type":5})", std::nullopt, Outcome::kEndsLoop, ""},
        {"15-byte cipher text", lib::Base64Encode(std::string(15, 'a')), kKey, Outcome::kDropsFrame, ""},
        {"empty cipher text", "", kKey, Outcome::kDropsFrame, ""},
        {"padding count past the text", e2e::EncryptRawBlocks(std::string(15, 'a') + '\x11', kKey), kKey,
         Outcome::kDropsFrame, ""},
        {"key that is not 16 bytes", e2e::EncryptFrame("{}", kKey), std::string("short"), Outcome::kEndsLoop,
         ""},
    };
    for (const Case& c : cases) {
        ParsedMsg msg;
        EXPECT_EQ(decode(c.message, c.key, msg), c.outcome) << c.what;
        // The type column counts only for accepted frames; in the other rows it is not compared.
        if (c.outcome == Outcome::kOk) {
            EXPECT_EQ(msg.req.Type, c.type) << c.what;
        }
    }
}

TEST(ParseMsg, BodyIsThePlainTextUnchanged) {
    // The space after the first comma would be lost if the body were rebuilt from the parsed
    // value, so equality shows that the original text is kept.
    const std::string text = R"({"type":"perform", "name":"room/info","body":"{}","once":"7"})";
    ParsedMsg msg;
    ASSERT_FALSE(parseMsg(e2e::EncryptFrame(text, kKey), kKey, msg));
    EXPECT_EQ(msg.body, text);
}

TEST(FrameKey, NoKeyOnlyWhenTheDebugSwitchIsSetAndMatches) {
    EXPECT_EQ(ChooseFrameKey(kKey, "let-me-in", "let-me-in"), std::nullopt);
    EXPECT_EQ(ChooseFrameKey(kKey, "let-me-in", "let-me-out"), kKey);
    // The whole strings must be equal: a parameter that merely starts with the switch still gets
    // the key.
    EXPECT_EQ(ChooseFrameKey(kKey, "let-me-in", "let-me-in-too"), kKey);
    EXPECT_EQ(ChooseFrameKey(kKey, "let-me-in", ""), kKey);
    EXPECT_EQ(ChooseFrameKey(kKey, "", ""), kKey);  // an empty switch is off, even with no parameter
}

}  // namespace
}  // namespace qznn::gateway
