// The bounds on the rooms players create: the sweep of rooms left empty, and each account's
// allowance of creations.
#include "engine/detail.hpp"
#include "engine/game.hpp"

#include "lib/log.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <mutex>

namespace qznn::engine {
void Game::SetLobbyLimits(const LobbyLimits& limits) {
    std::lock_guard<std::mutex> lock(settingsMu_);
    lobbyLimits_ = limits;
}

LobbyLimits Game::GetLobbyLimits() const {
    std::lock_guard<std::mutex> lock(settingsMu_);
    return lobbyLimits_;
}

int Game::RemoveIdleRooms() {
    const LobbyLimits limits = GetLobbyLimits();
    const auto idle = [&](const Room& r, int64_t now) {
        return r.CreatorID != 0 && r.Status == RoomStatusWait && r.EmptySince != 0 && r.TakenChairs() == 0 &&
               now - r.EmptySince >= limits.emptyRoomLifetime.count();
    };
    std::vector<int32_t> ids;
    {
        std::lock_guard<lib::WatchedMutex> table(locker);
        const int64_t now = clock().NowUnix();
        for (const auto& [id, room] : RoomMap)
            if (idle(room, now)) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    int removed = 0;
    for (int32_t id : ids) {
        // Under the room's own lock, so that no operation holding it (a seating that let the table
        // lock go to read a row) finds its room gone; it finds it gone when it plans again.
        detail::RoomLocks rooms;
        detail::Lock table(locker, std::defer_lock);
        // A room busy past the bounded wait is in use, so not idle: it is looked at again next sweep.
        if (detail::LockRooms(*this, rooms, table, [id] { return std::vector<int32_t>{id}; })) continue;
        auto it = RoomMap.find(id);
        if (it == RoomMap.end() || !idle(it->second, clock().NowUnix())) continue;
        const int64_t emptyFor = clock().NowUnix() - it->second.EmptySince;
        it->second.ReplaceQueues(workers_);
        RoomMap.erase(it);
        noteRoomNoLock(id, false);
        {
            std::lock_guard<std::mutex> lanes(lanesMu_);
            lanes_.erase(id);
        }
        QLOG_INFO("room {} removed: it stayed empty for {} s", id, emptyFor);
        ++removed;
    }
    forgetFullAllowances();
    return removed;
}

bool Game::takeCreation(int32_t userID) {
    const LobbyLimits limits = GetLobbyLimits();
    const int64_t now = clock().NowUnix();
    std::lock_guard<std::mutex> lock(allowancesMu_);
    auto [it, fresh] =
        allowances_.try_emplace(userID, Allowance{static_cast<double>(limits.createBurst), now});
    Allowance& a = it->second;
    // A clock set back counts as no time passed.
    if (now > a.at)
        a.left = std::min<double>(limits.createBurst,
                                  a.left + static_cast<double>(now - a.at) * limits.createPerMinute / 60.0);
    a.at = std::max(a.at, now);
    if (a.left < 1) return false;
    a.left -= 1;
    return true;
}

void Game::forgetFullAllowances() {
    const LobbyLimits limits = GetLobbyLimits();
    const int64_t now = clock().NowUnix();
    std::lock_guard<std::mutex> lock(allowancesMu_);
    std::erase_if(allowances_, [&](const auto& entry) {
        const Allowance& a = entry.second;
        return a.left +
                   static_cast<double>(std::max<int64_t>(now - a.at, 0)) * limits.createPerMinute / 60.0 >=
               limits.createBurst;
    });
}

namespace {

void armSweep(Game& game, const std::shared_ptr<boost::asio::steady_timer>& timer,
              std::chrono::seconds every) {
    timer->expires_after(every);
    timer->async_wait([&game, timer, every](const boost::system::error_code& ec) {
        if (ec) return;
        game.RemoveIdleRooms();
        armSweep(game, timer, every);
    });
}

}  // namespace

void StartIdleRoomSweep(Game& game, boost::asio::any_io_executor executor, std::chrono::seconds every) {
    armSweep(game, std::make_shared<boost::asio::steady_timer>(std::move(executor)), every);
}

}  // namespace qznn::engine
