// A user online on the process-wide bus and registry the way a gateway connect makes one: the
// connect event with its connection, then the snapshot that opens the user's queue.
#pragma once

#include "game.pb.h"
#include "push/events.hpp"
#include "push/online_registry.hpp"

#include <cstdint>

namespace qznn::push::testing {

inline void ConnectReady(std::uint32_t id, const ConnectionPtr& conn) {
    EventManager::Instance().MustFire(kEventConnect, EventConnect{id, conn});
    gameproto::Connect snap;
    snap.set_userid(id);
    OnlineRegistry::Instance().SetReady(id, gameproto::NotifyTypeConnect, snap);
}

inline void Disconnect(std::uint32_t id, const ConnectionPtr& conn) {
    EventManager::Instance().MustFire(kEventDisconnect, EventDisconnect{id, conn});
}

}  // namespace qznn::push::testing
