/*
 * Maps each user to one chair, matching room and chair together, so a release naming an outdated
 * seat leaves the current one alone.
 */
#include "engine/seat_index.hpp"

namespace qznn::engine {

std::optional<SeatRef> SeatIndex::Where(int32_t userID) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = seats_.find(userID);
    if (it == seats_.end()) return std::nullopt;
    return it->second;
}

// try_emplace never overwrites: a user on {3, 0} claiming {3, 1} is refused, with held set to {3,
// 0}.
bool SeatIndex::Claim(int32_t userID, SeatRef seat, SeatRef& held) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, taken] = seats_.try_emplace(userID, seat);
    if (taken || it->second == seat) return true;
    held = it->second;
    return false;
}

void SeatIndex::Release(int32_t userID, SeatRef seat) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = seats_.find(userID);
    if (it != seats_.end() && it->second == seat) seats_.erase(it);
}

void SeatIndex::Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    seats_.clear();
}

// Inserts by other users leave the pointer valid; erasing this user's entry ends it.
const SeatRef* SeatIndex::FindNoLock(int32_t userID) const {
    auto it = seats_.find(userID);
    return it == seats_.end() ? nullptr : &it->second;
}

}  // namespace qznn::engine
