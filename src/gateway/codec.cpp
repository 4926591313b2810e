#include "gateway/codec.hpp"

#include "lib/aes.hpp"
#include "lib/encoding.hpp"
#include "lib/hash.hpp"
#include "lib/json_bind.hpp"
#include "lib/log.hpp"
#include "lib/log_payload.hpp"

namespace qznn::gateway {

std::string AesDecrypt(std::string_view cipher, std::string_view key, std::string& plain) {
    lib::AesError error;
    std::optional<std::string> out = lib::AesDecrypt(cipher, key, &error);
    if (out) {
        plain = std::move(*out);
        return {};
    }
    switch (error.code) {
        case lib::AesErrc::kNotFullBlocks:
        case lib::AesErrc::kEmptyPlainText:
        case lib::AesErrc::kPaddingTooLarge:
            throw FrameFault(error.text);
        case lib::AesErrc::kInvalidKey:
        case lib::AesErrc::kCipherFailure:
            break;
    }
    return error.text;
}

std::string parseMsg(std::string_view message, const std::optional<std::string>& key, ParsedMsg& out) {
    if (key) {
        std::string decodeError;
        std::optional<std::string> cipher = lib::Base64Decode(message, &decodeError);
        if (!cipher) {
            std::string err = "illegal base64 data: " + decodeError;
            QLOG_ERROR("{}:{}", err, lib::log::Payload(message));
            return err;
        }
        if (std::string err = AesDecrypt(*cipher, *key, out.body); !err.empty()) {
            QLOG_ERROR("{}", err);
            return err;
        }
    } else {
        out.body.assign(message);
    }
    return lib::BindJson(out.body, "BaseReq", [&](lib::JsonBinder& b) { b.Bind("type", out.req.Type); });
}

std::optional<std::string> ChooseFrameKey(std::string_view aesKey, std::string_view debugAuthSetting,
                                          std::string_view debugAuthQuery) {
    if (!debugAuthSetting.empty() && lib::SecretEquals(debugAuthSetting, debugAuthQuery)) return std::nullopt;
    return std::string(aesKey);
}

}  // namespace qznn::gateway
