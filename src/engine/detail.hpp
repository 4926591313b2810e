// Helpers internal to the engine: the optional take of the engine lock and filling protocol
// messages from engine records.
#pragma once

#include "engine/game.hpp"
#include "game.pb.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace qznn::engine::detail {

using Lock = std::unique_lock<lib::WatchedMutex>;

// Takes `m` when `take` says so (the takeLock flag of the operations that have one).
inline Lock MaybeLock(lib::WatchedMutex& m, bool take) {
    Lock lock(m, std::defer_lock);
    if (take) lock.lock();
    return lock;
}

// The room fields that Room, RoomDetail and CreateRoom share: id, name, password flag, type, base
// amount cut to two decimals and the five chair occupants.
template <class M>
void FillRoomFields(M& out, int32_t id, const std::string& name, bool needPwd, int32_t roomType,
                    const lib::Decimal& baseAmount, const std::vector<Chair>& chairs) {
    out.set_id(static_cast<uint32_t>(id));
    out.set_name(name);
    out.set_needpwd(needPwd);
    out.set_roomtype(static_cast<gameproto::RoomType>(roomType));
    out.set_baseamount(CutAmount(baseAmount));
    auto seat = [&](std::size_t i) { return i < chairs.size() ? static_cast<uint32_t>(chairs[i].PlayerID) : 0u; };
    out.set_chairuserid1(seat(0));
    out.set_chairuserid2(seat(1));
    out.set_chairuserid3(seat(2));
    out.set_chairuserid4(seat(3));
    out.set_chairuserid5(seat(4));
}

template <class M>
void FillRoomFields(M& out, const Room& room) {
    FillRoomFields(out, room.ID, room.Name, room.NeedPwd(), room.RoomType, room.BaseAmount, room.ChairList);
}

// The first `count` card codes of a player's hand; none while no hand has been dealt.
inline std::vector<uint32_t> HandCodes(const Player& p, int count) {
    if (!p.HasCards() || count == 0) return {};
    return GetNNCardListLimit(count, p.CardList);
}

// A seated player as the room shows it, with the cards the recipient may see.
inline void FillRoomUser(gameproto::RoomUser& out, const Player& p, const std::vector<uint32_t>& cards) {
    out.set_userid(static_cast<uint32_t>(p.ID));
    for (auto c : cards) out.add_cardlist(c);
    out.set_ismaster(p.IsMaster);
    out.set_mastermul(static_cast<uint32_t>(p.MasterMul));
    out.set_mul(static_cast<uint32_t>(p.Mul));
    out.set_status(static_cast<uint32_t>(p.Status));
    out.set_balance(RoundAmount(p.Balance));
    out.set_credits(RoundAmount(p.Credits));
}

inline void FillUser(gameproto::User& out, int32_t id, const std::string& name, const std::string& img) {
    out.set_userid(static_cast<uint32_t>(id));
    out.set_name(name);
    out.set_img(img);
}

// Current Unix seconds.
int64_t NowUnix();

}  // namespace qznn::engine::detail
