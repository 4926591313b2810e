/*
 * Readers copy shared pointers out of an index of slots, while writers swap either the index or
 * the contents of single slots. All() checks changes_ before and after its loads and starts over
 * if the count was odd or has moved; Of() reads one slot and needs no such check.
 */
#include "engine/room_board.hpp"

#include "engine/game.hpp"

#include <thread>

namespace qznn::engine {

std::vector<RoomBoard::Summary> RoomBoard::All() const {
    std::vector<Summary> out;
    for (int tries = 0;; ++tries) {
        const uint64_t before = changes_.load(std::memory_order_acquire);
        if (before % 2 == 0) {
            // Drops what an earlier, overtaken pass collected. If the count goes from 4 to 5
            // during the loads, the pass is discarded, and reading resumes once it is 6.
            out.clear();
            const std::shared_ptr<const Index> index = index_.Load();
            if (index) {
                out.reserve(index->order.size());
                for (const auto& slot : index->order) out.push_back(slot->Load());
            }
            // Each slot's load is an acquire: a change that began before any of them is seen here.
            if (changes_.load(std::memory_order_acquire) == before) return out;
        }
        if (tries >= 16) std::this_thread::yield();  // a writer preempted mid-change
    }
}

RoomBoard::Summary RoomBoard::Of(int32_t roomID) const {
    const std::shared_ptr<const Index> index = index_.Load();
    if (!index) return nullptr;
    auto it = index->byID.find(roomID);
    return it == index->byID.end() ? nullptr : it->second->Load();
}

namespace {
// Brackets one change: the count is odd from before its first store until after its last.
class Change {
  public:
    explicit Change(std::atomic<uint64_t>& changes) : changes_(changes) {
        changes_.fetch_add(1, std::memory_order_acq_rel);
    }
    ~Change() { changes_.fetch_add(1, std::memory_order_release); }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;

  private:
    std::atomic<uint64_t>& changes_;
};
}  // namespace

void RoomBoard::Rebuild(const std::vector<Summary>& rooms) {
    // Built before the count turns odd, so readers are held off only for the pointer swap.
    // Summaries must not be null, as their ID is read here.
    auto index = std::make_shared<Index>();
    index->order.reserve(rooms.size());
    index->byID.reserve(rooms.size());
    for (const Summary& s : rooms) {
        auto slot = std::make_shared<Slot>(s);
        index->order.push_back(slot);
        index->byID.emplace(s->ID, std::move(slot));
    }
    Change change(changes_);
    index_.Store(std::move(index));
}

void RoomBoard::Publish(const std::vector<Summary>& changed) {
    const std::shared_ptr<const Index> index = index_.Load();
    // Returning before Change leaves the count alone, so no reader retries for nothing.
    if (!index || changed.empty()) return;
    // Spans the whole loop, so several rooms move the count by two in total, not two each.
    Change change(changes_);
    for (const Summary& summary : changed)
        if (auto it = index->byID.find(summary->ID); it != index->byID.end()) it->second->Store(summary);
}

}  // namespace qznn::engine
