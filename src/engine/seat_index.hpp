// Who sits where: the one owner of the map from user to chair, and of the rule that a player holds
// one chair at a time. A chair is taken by a claim that is refused while the user holds another
// chair, of any room, so an operation that would seat a player twice is stopped at the claim
// itself, whatever the records around it say.
//
// Thread-safety: every change is made by a holder of the engine's table lock and under the index's
// own small lock; Where and Users take that lock for the lookup alone, so the lanes place requests
// without the table lock. FindNoLock and the iteration are for holders of the table lock (under
// which nothing changes).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace qznn::engine {

// Where a seated user sits.
struct SeatRef {
    int32_t roomID = 0;
    int32_t chairID = 0;

    bool operator==(const SeatRef&) const = default;
};

class SeatIndex {
  public:
    using Map = std::unordered_map<int32_t, SeatRef>;

    // Where the user sits, or nothing. Any thread.
    std::optional<SeatRef> Where(int32_t userID) const;

    // Puts the user on `seat`: taken when the user holds no chair, or already holds this one;
    // refused, with nothing changed and `held` set to the chair it holds, otherwise.
    bool Claim(int32_t userID, SeatRef seat, SeatRef& held);
    // The user leaves `seat`; nothing changes when it holds another chair or none.
    void Release(int32_t userID, SeatRef seat);
    void Clear();

    // For a holder of the table lock: the pointer stays valid while it is held.
    const SeatRef* FindNoLock(int32_t userID) const;
    Map::const_iterator begin() const { return seats_.begin(); }
    Map::const_iterator end() const { return seats_.end(); }
    std::size_t size() const { return seats_.size(); }

  private:
    mutable std::mutex mu_;
    Map seats_;
};

}  // namespace qznn::engine
