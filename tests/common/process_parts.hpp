// The parts one test program shares, made on first use and never destroyed (threads of a test's
// server may still use them while the process exits): a runtime, and the push channel on it (a
// bus and an online registry whose sweep runs on the runtime's workers).
#pragma once

#include "lib/runtime.hpp"
#include "push/event_manager.hpp"
#include "push/online_registry.hpp"

namespace qznn::testparts {

inline lib::Runtime& Runtime() {
    static auto* runtime = new lib::Runtime();
    return *runtime;
}

inline push::OnlineRegistry& Registry() {
    struct Channel {
        push::EventManager bus;
        push::OnlineRegistry registry{bus};
    };
    static auto* channel = [] {
        auto* made = new Channel();
        made->registry.Init(Runtime().Workers().get_executor());
        return made;
    }();
    return channel->registry;
}

inline push::EventManager& Bus() {
    return Registry().Bus();
}

}  // namespace qznn::testparts
