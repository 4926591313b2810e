#include "engine/room_board.hpp"

#include "engine/game.hpp"

namespace qznn::engine {

std::vector<RoomBoard::Summary> RoomBoard::All() const {
    std::vector<Summary> out;
    const std::shared_ptr<const Index> index = index_.Load();
    if (!index) return out;
    out.reserve(index->order.size());
    for (const auto& slot : index->order) out.push_back(slot->Load());
    return out;
}

RoomBoard::Summary RoomBoard::Of(int32_t roomID) const {
    const std::shared_ptr<const Index> index = index_.Load();
    if (!index) return nullptr;
    auto it = index->byID.find(roomID);
    return it == index->byID.end() ? nullptr : it->second->Load();
}

void RoomBoard::Rebuild(const std::vector<Summary>& rooms) {
    auto index = std::make_shared<Index>();
    index->order.reserve(rooms.size());
    index->byID.reserve(rooms.size());
    for (const Summary& s : rooms) {
        auto slot = std::make_shared<Slot>(s);
        index->order.push_back(slot);
        index->byID.emplace(s->ID, std::move(slot));
    }
    index_.Store(std::move(index));
}

void RoomBoard::Publish(Summary summary) {
    const std::shared_ptr<const Index> index = index_.Load();
    if (!index) return;
    auto it = index->byID.find(summary->ID);
    if (it != index->byID.end()) it->second->Store(std::move(summary));
}

}  // namespace qznn::engine
