/*
 * Answers two paged history queries from the store. Each query decodes its body, turns the day
 * range into a start and an end, and hands countPageReply two lambdas for its statements and one
 * that adds a row to the protobuf reply. Both statements of a query get the same filter, so the
 * total and the page describe the same set of rows. The variants ending in At do the work with a
 * given time and zone; the plain ones supply the system clock and the local zone.
 */
#include "dispatch/record_handlers.hpp"

#include <chrono>
#include <utility>

#include "game.pb.h"
#include "lib/json_bind.hpp"
#include "push/sender.hpp"
#include "store/game_order.hpp"
#include "store/open_log.hpp"

namespace qznn::dispatch {
namespace {

int64_t unixSeconds(store::Time t) {
    // floor rounds toward the past on both sides of the epoch: 1.9 seconds gives 1, and half a
    // second before the epoch gives -1, where a plain cast would give 0.
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string twoDecimals(const lib::Decimal& d) {
    // Rounding comes first and the fixed format then pads, so 1.5 is sent as 1.50. Amounts travel
    // as text, which keeps them out of binary floating point.
    return d.Round(2).StringFixed(2);
}

void fill(gameproto::GameRecordItem& item, const store::GameOrder& o) {
    item.set_createdat(unixSeconds(o.CreatedAt));
    item.set_roomid(o.RoomID);
    item.set_roomtype(o.RoomType);
    item.set_issue(o.Issue);
    item.set_opennumber(o.OpenNumber);
    item.set_baseamount(twoDecimals(o.BaseAmount));
    item.set_isdraw(o.IsDraw);
    // An order without a draw time is sent as 0, so the client has to read 0 as not set rather
    // than as 1970.
    item.set_drawtime(o.DrawTime ? unixSeconds(*o.DrawTime) : 0);
    item.set_ismaster(o.IsMaster);
    item.set_mastermul(o.MasterMul);
    item.set_mul(o.Mul);
    item.set_iswin(o.IsWin);
    item.set_winamount(twoDecimals(o.WinAmount));
}

void fill(gameproto::GameOpenRecordItem& item, const store::GameOpenLogQP& r) {
    item.set_roomid(r.RoomID);
    item.set_roomtype(r.RoomType);
    item.set_issue(r.Issue);
    item.set_opennumber1(r.OpenNumber1);
    item.set_opennumber2(r.OpenNumber2);
    item.set_opennumber3(r.OpenNumber3);
    item.set_opennumber4(r.OpenNumber4);
    item.set_opennumber5(r.OpenNumber5);
    item.set_opentime(r.OpenTime ? unixSeconds(*r.OpenTime) : 0);
    item.set_hash(r.Hash);
}

// The shared steps of both queries: count, page newest first, map, reply. `count(n)` and
// `list(page, rows)` run the query's two statements; `add(resp)` makes a list item.
template <class Row, class Resp, class Count, class List, class Add>
lib::Error countPageReply(const Services& s, const PerformReq& req, int64_t page, int64_t pageSize,
                          Count&& count, List&& list, Add&& add) {
    Resp resp;
    int64_t total = 0;
    // Refuse gets the fixed text and the store's own message as separate arguments. The fixed
    // texts differ between the two statements, Q101 for the count and Q102 for the page, so a
    // report from a client tells which one failed.
    if (lib::Error err = count(total)) return Refuse(s, req, std::string(kCountError), err.Message());
    // Total is an int32 on the wire; no player has that many rows in one month.
    resp.set_total(static_cast<int32_t>(total));
    // With nothing to list the second statement is skipped and the reply carries total 0 and no
    // items. GetOpenRecordListAt relies on this for a room id that does not fit 32 bits.
    if (total > 0) {
        std::vector<Row> rows;
        lib::Error err = list(store::Page::Of(page, pageSize), rows);
        // Not found is no failure here: the reply still goes out with the total already set and an
        // empty list.
        if (err && !err.IsNotFound()) return Refuse(s, req, std::string(kPageError), err.Message());
        for (const Row& row : rows) add(resp, row);
    }
    push::SuccessResponse(s.bus(), req.Once, req.UserModel.ID, &resp);
    return {};
}

}  // namespace

lib::Result<GetRecordListReq> DecodeGetRecordListReq(std::string_view body) {
    return lib::DecodeJson<GetRecordListReq>(body, "GetRecordListReq",
                                             [](lib::JsonBinder& b, GetRecordListReq& out) {
                                                 b.Bind("page", out.Page);
                                                 b.Bind("page_size", out.PageSize);
                                                 b.Bind("day_range", out.DayRange);
                                             });
}

lib::Result<GetOpenRecordListReq> DecodeGetOpenRecordListReq(std::string_view body) {
    return lib::DecodeJson<GetOpenRecordListReq>(body, "GetOpenRecordListReq",
                                                 [](lib::JsonBinder& b, GetOpenRecordListReq& out) {
                                                     // Bound to a 64-bit member so that an id such as
                                                     // 4294967297 still decodes and is judged by
                                                     // GetOpenRecordListAt.
                                                     b.Bind("room_id", out.RoomID);
                                                     b.Bind("page", out.Page);
                                                     b.Bind("page_size", out.PageSize);
                                                     b.Bind("day_range", out.DayRange);
                                                 });
}

lib::Error GetRecordListAt(const Services& s, const PerformReq& req, lib::Time now, const lib::Zone& local) {
    const lib::Result<GetRecordListReq> decoded = DecodeGetRecordListReq(MsgOf(req));
    if (!decoded) return Refuse(s, req, decoded.error().Message());
    const GetRecordListReq& r = *decoded;
    const auto period = lib::RecordPeriod(r.DayRange, now, local);
    // The lambdas below dereference period, so this test must stay ahead of them.
    if (!period) return Refuse(s, req, std::string(kDayRangeError));
    // The user comes from the request's UserModel and not from the body, so the body cannot select
    // another player's orders.
    const uint32_t user = req.UserModel.ID;
    auto& db = s.db;
    // The lambdas refer to locals of this function. That holds because countPageReply runs them
    // before it returns; they must not be stored for later.
    return countPageReply<store::GameOrder, gameproto::GameRecordResp>(
        s, req, r.Page, r.PageSize,
        [&](int64_t& n) { return store::CountSettledOrders(db, user, period->start, period->end, n); },
        [&](store::Page page, std::vector<store::GameOrder>& rows) {
            return store::ListSettledOrders(db, user, period->start, period->end, page, rows);
        },
        [](gameproto::GameRecordResp& resp, const store::GameOrder& o) { fill(*resp.add_recordlist(), o); });
}

lib::Error GetOpenRecordListAt(const Services& s, const PerformReq& req, lib::Time now,
                               const lib::Zone& local) {
    const lib::Result<GetOpenRecordListReq> decoded = DecodeGetOpenRecordListReq(MsgOf(req));
    if (!decoded) return Refuse(s, req, decoded.error().Message());
    const GetOpenRecordListReq& r = *decoded;
    // This query has its own period function, so a change to the ranges of GetRecordListAt does
    // not carry over to it.
    const auto period = lib::OpenRecordPeriod(r.DayRange, now, local);
    if (!period) return Refuse(s, req, std::string(kDayRangeError));
    auto& db = s.db;
    // Room ids are 32-bit: a larger one names no room, so it matches no row rather than another room.
    const bool roomFits = std::in_range<int32_t>(r.RoomID);
    // Narrowing 4294967297 to 32 bits would give 1, a different room. The 0 used instead never
    // reaches the store: the count lambda skips its statement when roomFits is false, and a total
    // of 0 keeps the list lambda from running.
    const auto room = roomFits ? static_cast<int32_t>(r.RoomID) : 0;
    return countPageReply<store::GameOpenLogQP, gameproto::GameOpenRecordResp>(
        s, req, r.Page, r.PageSize,
        [&](int64_t& n) {
            n = 0;
            // The empty Error means success, so a room id out of range gets a normal reply with
            // total 0 instead of a refusal.
            return roomFits ? store::CountOpenRecords(db, room, period->start, period->end, n) : lib::Error{};
        },
        [&](store::Page page, std::vector<store::GameOpenLogQP>& rows) {
            return store::ListOpenRecords(db, room, period->start, period->end, page, rows);
        },
        [](gameproto::GameOpenRecordResp& resp, const store::GameOpenLogQP& o) {
            fill(*resp.add_openrecordlist(), o);
        });
}

lib::Error GetRecordList(const Services& s, const PerformReq& req) {
    // The clock is read once and passed down, so the count and the page cover the same period even
    // if midnight falls between them.
    return GetRecordListAt(s, req, std::chrono::system_clock::now(), lib::LocalZone());
}

lib::Error GetOpenRecordList(const Services& s, const PerformReq& req) {
    return GetOpenRecordListAt(s, req, std::chrono::system_clock::now(), lib::LocalZone());
}

}  // namespace qznn::dispatch
