// Users online on the test program's registry (process_parts.hpp) through real loopback WebSocket pairs, with
// the replies they are pushed read back; on top of a private schema (StoreTest).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../common/process_parts.hpp"
#include "../push/loopback.hpp"
#include "../push/online_user.hpp"
#include "../store/store_fixture.hpp"
#include "game.pb.h"
#include "push/events.hpp"
#include "push/online_registry.hpp"

namespace qznn::dispatch::testing {

using namespace std::chrono_literals;

class OnlineTest : public store::testing::StoreTest {
  protected:
    static void SetUpTestSuite() {
        StoreTest::SetUpTestSuite();
        static std::once_flag once;
        std::call_once(once, [] { testparts::Registry(); });
    }

    // A connected user whose queue is open (its first frame, the snapshot, already taken).
    std::shared_ptr<push::testing::Client> Online(uint32_t id) {
        auto p = net_.Connect();
        push::testing::ConnectReady(id, p.server);
        auto first = p.client->Next();
        EXPECT_TRUE(first && first->size() >= 2 && (*first)[1] == gameproto::NotifyTypeConnect);
        conns_.push_back({id, p.server});
        return p.client;
    }

    void TearDown() override {
        for (auto& [id, conn] : conns_) push::testing::Disconnect(id, conn);
        conns_.clear();
    }

    // The next MsgResp pushed to the client; fails the test when another frame or none comes.
    static gameproto::MsgResp NextReply(push::testing::Client& c, std::chrono::milliseconds wait = 5s) {
        gameproto::MsgResp r;
        auto f = c.Next(wait);
        EXPECT_TRUE(f && f->size() >= 2 && (*f)[0] == 0 && (*f)[1] == gameproto::NotifyTypeMsgResp)
            << (f ? "another frame" : "no frame");
        if (f && f->size() >= 2) {
            EXPECT_TRUE(r.ParseFromString(f->substr(2)));
        }
        return r;
    }

    push::testing::Loopback net_;
    std::vector<std::pair<uint32_t, push::ConnectionPtr>> conns_;
};

}  // namespace qznn::dispatch::testing
