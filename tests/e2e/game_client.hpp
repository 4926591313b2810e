// Helpers over WsClient for whole-server tests: connecting an account and reading replies.
#pragma once

#include "e2e/server_fixture.hpp"
#include "e2e/ws_client.hpp"
#include "game.pb.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace qznn::e2e {

// The next push of `kind` on the connection, skipping the others; nullopt when none comes in time.
inline std::optional<Push> NextOfKind(WsClient& c, uint32_t kind, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        std::optional<Push> p = c.Next(left);
        if (!p || p->kind == kind) return p;
    }
}

// The next reply (MsgResp) on the connection, skipping room events pushed before it; nullopt when
// none comes in time.
inline std::optional<gameproto::MsgResp> NextReply(WsClient& c, std::chrono::milliseconds timeout = 5s) {
    std::optional<Push> p = NextOfKind(c, gameproto::NotifyTypeMsgResp, timeout);
    if (!p) return std::nullopt;
    gameproto::MsgResp resp;
    EXPECT_TRUE(resp.ParseFromString(p->data));
    return resp;
}

// A reply that must come; an empty one (and a test failure) when it does not.
inline gameproto::MsgResp Reply(WsClient& c) {
    std::optional<gameproto::MsgResp> r = NextReply(c);
    EXPECT_TRUE(r.has_value()) << "no reply";
    return r.value_or(gameproto::MsgResp());
}

// The snapshot, then the connect reply, as a connecting client receives them.
struct Connected {
    gameproto::Connect snapshot;
    gameproto::MsgResp reply;
};

inline Connected ExpectConnected(WsClient& c) {
    Connected out;
    std::optional<Push> first = c.Next();
    EXPECT_TRUE(first.has_value()) << "no connect snapshot";
    if (!first) return out;
    EXPECT_EQ(first->kind, gameproto::NotifyTypeConnect);
    EXPECT_TRUE(out.snapshot.ParseFromString(first->data));
    std::optional<Push> second = c.Next();
    EXPECT_TRUE(second.has_value()) << "no connect reply";
    if (!second) return out;
    EXPECT_EQ(second->kind, gameproto::NotifyTypeMsgResp);
    EXPECT_TRUE(out.reply.ParseFromString(second->data));
    return out;
}

// A new encrypted connection of an account that has connected successfully.
inline std::unique_ptr<WsClient> ConnectAs(std::string_view token) {
    auto c = std::make_unique<WsClient>(TestServer::Get().Port(), kAesKey);
    EXPECT_TRUE(c->SendConnect(token, "c1"));
    Connected got = ExpectConnected(*c);
    EXPECT_EQ(got.reply.status(), gameproto::RespStatusSucc);
    return c;
}

template <class M>
M Payload(const gameproto::MsgResp& resp) {
    M m;
    EXPECT_TRUE(resp.has_data()) << "reply without data";
    EXPECT_TRUE(resp.data().UnpackTo(&m));
    return m;
}

}  // namespace qznn::e2e
