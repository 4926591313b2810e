// The engine's presence: a user counts as online while an unexpired entry exists for the user.
// Connect and every ping refresh it; an entry that goes (disconnect or lapse) makes the engine
// forget a waiting user through the forced leave. The entry keeps the newest connection seen, so
// that the late disconnect of a connection the user has already replaced (a reconnect) is ignored.
#include "engine/game.hpp"

#include "lib/log.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <charconv>

namespace qznn::engine {
namespace {

std::string key(uint32_t userID) {
    return std::to_string(userID);
}

int32_t userOfKey(const std::string& k) {
    int32_t id = 0;
    auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), id, 10);
    if (ec != std::errc{} || end != k.data() + k.size()) return -1;
    return id;
}

}  // namespace

void Game::startPresence() {
    presence_ = std::make_unique<lib::ExpiringCache<uint64_t>>(presenceOptions_.now);
    // Runs after the cache's lock is released, on the thread that removed the entry.
    presence_->SetOnEvicted(
        [this, onLapse = presenceOptions_.onLapse](const std::string& k, const uint64_t&) {
            if (onLapse) {
                onLapse(userOfKey(k));
                return;
            }
            // The forced leave runs on the lane of the player's room, behind that room's steps:
            // the sweep itself never waits for a room's lock.
            const int32_t id = userOfKey(k);
            if (auto lane = PlayerLane(id))
                boost::asio::post(*lane, [this, id] { Leave(id, true); });
            else
                Leave(id, true);
        });
    if (presenceOptions_.startSweeper) presence_->StartSweeper(workers_, presenceOptions_.sweepInterval);
}

void Game::SweepPresence() {
    presence_->Sweep();
}

bool Game::UserIsOnline(uint32_t userID) {
    return presence_->Get(key(userID)).has_value();
}

void Game::UserActive(uint32_t userID, uint64_t connection) {
    QLOG_INFO("UserActive:{}", userID);
    presence_->Upsert(
        key(userID),
        [connection](const uint64_t* newest) { return newest ? std::max(*newest, connection) : connection; },
        presenceOptions_.lifetime);
}

void Game::UserUnActive(uint32_t userID, uint64_t connection) {
    QLOG_INFO("UserUnActive:{}", userID);
    bool older = false;
    presence_->DeleteIf(key(userID), [&](const uint64_t newest) {
        older = connection < newest;
        return !older;
    });
    if (older)
        QLOG_INFO("UserUnActive:{} ignored: connection {} is older than the user's latest", userID,
                  connection);
}

}  // namespace qznn::engine
