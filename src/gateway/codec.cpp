/*
 * Turns one client message into its JSON text and frame type. parseMsg runs Base64 and then
 * AesDecrypt when the connection has a key, takes the text as it stands otherwise, and binds the
 * type either way. ChooseFrameKey settles which path a connection takes.
 */
#include "gateway/codec.hpp"

#include "lib/aes.hpp"
#include "lib/encoding.hpp"
#include "lib/hash.hpp"
#include "lib/json_bind.hpp"
#include "lib/log.hpp"
#include "lib/log_payload.hpp"

namespace qznn::gateway {

lib::Result<std::string> AesDecrypt(std::string_view cipher, std::string_view key) {
    lib::Result<std::string> out = lib::AesDecrypt(cipher, key);
    if (out) return out;
    // Bad cipher text throws, so the session's guard drops this frame and reads on; a returned
    // error ends the read loop.
    switch (lib::AesCode(out.error())) {
        case lib::AesErrc::kNotFullBlocks:
        case lib::AesErrc::kEmptyPlainText:
        case lib::AesErrc::kPaddingTooLarge:
            throw FrameFault(out.error().Message());
        case lib::AesErrc::kInvalidKey:
        case lib::AesErrc::kCipherFailure:
            break;
    }
    return out;
}

lib::Error parseMsg(std::string_view message, const std::optional<std::string>& key, ParsedMsg& out) {
    if (key) {
        lib::Result<std::string> cipher = lib::Base64Decode(message);
        if (!cipher) {
            lib::Error err = cipher.error().Prefixed("illegal base64 data: ");
            QLOG_ERROR("{}:{}", err.Message(), lib::log::Payload(message));
            return err;
        }
        lib::Result<std::string> plain = AesDecrypt(*cipher, *key);
        if (!plain) {
            QLOG_ERROR("{}", plain.error().Message());
            return plain.error();
        }
        out.body = std::move(*plain);
    } else {
        out.body.assign(message);
    }
    // Binds the type alone; the chosen action parses the same text again for its own members.
    return lib::BindJson(out.body, "BaseReq", [&](lib::JsonBinder& b) { b.Bind("type", out.req.Type); });
}

std::optional<std::string> ChooseFrameKey(std::string_view aesKey, std::string_view debugAuthSetting,
                                          std::string_view debugAuthQuery) {
    // An absent query value arrives as "", which would equal an unset setting, so emptiness is
    // tested first.
    if (!debugAuthSetting.empty() && lib::SecretEquals(debugAuthSetting, debugAuthQuery)) return std::nullopt;
    return std::string(aesKey);
}

}  // namespace qznn::gateway
