// "qznn/get_record_list" and "qznn/get_open_record_list": a player's settled orders and a room's
// published deals, by period and page. Read-only: they take no engine lock and change nothing.
// Each pushes exactly one reply to the requesting user and returns the error text for Dispatch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dispatch/dispatch.hpp"
#include "lib/period.hpp"

namespace qznn::dispatch {

inline constexpr std::string_view kDayRangeError = "day range 错误";
inline constexpr std::string_view kCountError = "内部错误(Q101)";
inline constexpr std::string_view kPageError = "内部错误(Q102)";

struct GetRecordListReq {
    int64_t Page = 0;
    int64_t PageSize = 0;
    int64_t DayRange = 0;  // 1 today, 2 yesterday, 3 this week, 4 this month
};

struct GetOpenRecordListReq {
    int64_t RoomID = 0;
    int64_t Page = 0;
    int64_t PageSize = 0;
    int64_t DayRange = 0;
};

// Whole JSON integers only; a fraction or another type is an error (its text returned).
lib::Result<GetRecordListReq> DecodeGetRecordListReq(std::string_view body);
lib::Result<GetOpenRecordListReq> DecodeGetOpenRecordListReq(std::string_view body);

lib::Error GetRecordList(const Services& s, const PerformReq& req);
lib::Error GetOpenRecordList(const Services& s, const PerformReq& req);

// The same at a given instant with a given server zone (tests pin both).
lib::Error GetRecordListAt(const Services& s, const PerformReq& req, lib::Time now, const lib::Zone& local);
lib::Error GetOpenRecordListAt(const Services& s, const PerformReq& req, lib::Time now,
                               const lib::Zone& local);

}  // namespace qznn::dispatch
