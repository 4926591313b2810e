// A user online on the test program's bus and registry (process_parts.hpp) the way a gateway connect makes
// one: the connect event with its connection, then the snapshot that opens the user's queue.
#pragma once

#include "../common/process_parts.hpp"
#include "game.pb.h"
#include "push/events.hpp"
#include "push/online_registry.hpp"

#include <cstdint>

namespace qznn::push::testing {

inline void ConnectReady(std::uint32_t id, const ConnectionPtr& conn) {
    testparts::Bus().MustFire(kEventConnect, EventConnect{id, conn});
    gameproto::Connect snap;
    snap.set_userid(id);
    testparts::Registry().SetReady(id, gameproto::NotifyTypeConnect, snap);
}

inline void Disconnect(std::uint32_t id, const ConnectionPtr& conn) {
    testparts::Bus().MustFire(kEventDisconnect, EventDisconnect{id, conn});
}

}  // namespace qznn::push::testing
