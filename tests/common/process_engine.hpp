// The engine and the business services one test program shares: an engine on the test schema's
// database (testdb::Db(), made by CreateSchema before the first use), the real push channel of
// process_parts.hpp, the system clock on the shared runtime's room pool and EnginePresence().
// Never destroyed.
#pragma once

#include "dispatch/dispatch.hpp"
#include "engine/game.hpp"
#include "process_parts.hpp"
#include "schema_fixture.hpp"

namespace qznn::testparts {

// The shared engine's presence; set before its first use (a whole-server fixture moves its clock).
inline engine::PresenceOptions& EnginePresence() {
    static auto* options = new engine::PresenceOptions();
    return *options;
}

inline engine::Game& Game() {
    static auto* game = [] {
        engine::Collaborators with;
        with.presence = EnginePresence();
        with.db = &testdb::Db();
        with.pushes = engine::Outbox::PushChannel(Registry());
        with.clock = engine::Clock::System(Runtime().Rooms().get_executor());
        with.workers = Runtime().Workers().get_executor();
        return new engine::Game(std::move(with));
    }();
    return *game;
}

inline const dispatch::Services& Services() {
    static const auto* services = new dispatch::Services{Game(), testdb::Db(), Registry()};
    return *services;
}

}  // namespace qznn::testparts
