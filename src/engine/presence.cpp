// The engine's presence: a user counts as online while an unexpired entry exists for the user.
// Connect and every ping refresh it; an entry that goes (disconnect or lapse) makes the engine
// forget a waiting user through the forced leave. The entry keeps the newest connection seen, so
// that the late disconnect of a connection the user has already replaced (a reconnect) is ignored.
#include "engine/game.hpp"

#include "lib/log.hpp"
#include "lib/runtime.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <charconv>
#include <mutex>

namespace qznn::engine {
namespace {

using Cache = lib::ExpiringCache<uint64_t>;  // the newest connection's unique index

std::mutex g_cacheMu;  // makes the cache once and guards the options until then
PresenceOptions g_options;
Cache* g_cache = nullptr;

std::string key(uint32_t userID) {
    return std::to_string(userID);
}

int32_t userOfKey(const std::string& k) {
    int32_t id = 0;
    auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), id, 10);
    if (ec != std::errc{} || end != k.data() + k.size()) return -1;
    return id;
}

Cache& getCacheInstance() {
    std::lock_guard<std::mutex> lock(g_cacheMu);
    if (g_cache == nullptr) {
        // Never destroyed: the sweeper may run while the process exits.
        g_cache = new Cache(g_options.now);
        // Runs after the cache's lock is released, on the thread that removed the entry.
        g_cache->SetOnEvicted([onLapse = g_options.onLapse](const std::string& k, const uint64_t&) {
            if (onLapse) {
                onLapse(userOfKey(k));
                return;
            }
            // The forced leave runs on the lane of the player's room, behind that room's steps:
            // the sweep itself never waits for a room's lock.
            Game& game = Game::GetInstance();
            const int32_t id = userOfKey(k);
            if (auto lane = game.PlayerLane(id))
                boost::asio::post(*lane, [&game, id] { game.Leave(id, true); });
            else
                game.Leave(id, true);
        });
        if (g_options.startSweeper)
            g_cache->StartSweeper(lib::Runtime::Instance().Workers().get_executor(), g_options.sweepInterval);
    }
    return *g_cache;
}

}  // namespace

bool ConfigurePresence(PresenceOptions options) {
    std::lock_guard<std::mutex> lock(g_cacheMu);
    if (g_cache != nullptr) return false;
    g_options = std::move(options);
    return true;
}

void SweepPresence() {
    getCacheInstance().Sweep();
}

bool UserIsOnline(uint32_t userID) {
    return getCacheInstance().Get(key(userID)).has_value();
}

void UserActive(uint32_t userID, uint64_t connection) {
    QLOG_INFO("UserActive:{}", userID);
    getCacheInstance().Upsert(
        key(userID),
        [connection](const uint64_t* newest) { return newest ? std::max(*newest, connection) : connection; },
        g_options.lifetime);
}

void UserUnActive(uint32_t userID, uint64_t connection) {
    QLOG_INFO("UserUnActive:{}", userID);
    bool older = false;
    getCacheInstance().DeleteIf(key(userID), [&](const uint64_t newest) {
        older = connection < newest;
        return !older;
    });
    if (older)
        QLOG_INFO("UserUnActive:{} ignored: connection {} is older than the user's latest", userID,
                  connection);
}

}  // namespace qznn::engine
