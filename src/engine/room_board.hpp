// What each room publishes of itself for those who look at many rooms at once (the lobby): an
// immutable summary per room, replaced whole after every step that changes it, and an index of the
// rooms, replaced whole when a room is added or removed. Readers take no lock: they load the index,
// then each room's latest summary (lib::AtomicShared), and keep what they loaded for as long as
// they like.
//
// Each room's summary shows one state the room really had between two steps (never a half-made
// step), and All() shows every room as one hold of the table lock left them: the summaries one hold
// publishes count as one change, and a read that overlaps a change reads again (a sequence count
// around each change), so a player moving between two rooms is never listed in both or in neither.
#pragma once

#include "lib/atomic_shared.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace qznn::engine {

struct RoomSummary;  // engine/game.hpp

class RoomBoard {
  public:
    using Summary = std::shared_ptr<const RoomSummary>;

    RoomBoard() = default;
    RoomBoard(const RoomBoard&) = delete;
    RoomBoard& operator=(const RoomBoard&) = delete;

    // Every room's latest summary, in the index's order. Lock-free; any thread.
    std::vector<Summary> All() const;
    // The room's latest summary, or nullptr when the index has no such room. Lock-free; any thread.
    Summary Of(int32_t roomID) const;

    // The writer's side. One writer at a time (the engine calls these with its table lock held).
    // Replaces the index with these rooms, in this order, each showing the summary given.
    void Rebuild(const std::vector<Summary>& rooms);
    // Replaces the summaries of rooms of the index, as one change; a room the index does not hold is
    // ignored.
    void Publish(const std::vector<Summary>& changed);

  private:
    using Slot = lib::AtomicShared<const RoomSummary>;
    struct Index {
        std::vector<std::shared_ptr<Slot>> order;
        std::unordered_map<int32_t, std::shared_ptr<Slot>> byID;
    };
    lib::AtomicShared<const Index> index_;
    // Odd while a change is being made; readers of several rooms retry when it moved under them.
    std::atomic<uint64_t> changes_{0};
};

}  // namespace qznn::engine
