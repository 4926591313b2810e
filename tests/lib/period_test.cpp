// Periods of both record queries at pinned instants around midnight, Sunday night and month ends,
// with the server's zone at UTC+8 and at UTC.
#include "lib/period.hpp"

#include "../common/has_value.hpp"
#include "../common/zone_scope.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace qznn::lib {
namespace {

using namespace std::chrono;

// "2024-03-31T15:30:00Z" or "...59.999Z".
Time utc(const char* text) {
    int y, mo, d, h, mi, s, ms = 0;
    const int n = std::sscanf(text, "%d-%d-%dT%d:%d:%d.%dZ", &y, &mo, &d, &h, &mi, &s, &ms);
    EXPECT_GE(n, 6) << text;
    return Time(sys_days(year(y) / mo / d).time_since_epoch() + hours(h) + minutes(mi) + seconds(s) +
                milliseconds(ms));
}

std::string show(Time t) {
    const auto secs = floor<seconds>(t);
    const time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(duration_cast<milliseconds>(t - secs).count()));
    return buf;
}

enum class Query { kOrders, kOpen };

struct Case {
    int localOffsetHours;
    const char* now;
    Query query;
    int dayRange;
    const char* start;
    const char* end;
};

// clang-format off
const Case kCases[] = {
    // Server at UTC+8: every period is the plain local day, week or month in both queries.
    // Sunday 31 March 2024, 23:30 local: the last half hour of a day, a week and a month.
    {8, "2024-03-31T15:30:00Z", Query::kOrders, 1, "2024-03-30T16:00:00Z", "2024-03-31T15:59:59.999Z"},
    {8, "2024-03-31T15:30:00Z", Query::kOrders, 2, "2024-03-29T16:00:00Z", "2024-03-30T15:59:59.999Z"},
    {8, "2024-03-31T15:30:00Z", Query::kOrders, 3, "2024-03-24T16:00:00Z", "2024-03-31T15:59:59.999Z"},
    {8, "2024-03-31T15:30:00Z", Query::kOrders, 4, "2024-02-29T16:00:00Z", "2024-03-31T15:59:59.999Z"},
    {8, "2024-03-31T15:30:00Z", Query::kOpen,   1, "2024-03-30T16:00:00Z", "2024-03-31T15:59:59.999Z"},
    {8, "2024-03-31T15:30:00Z", Query::kOpen,   2, "2024-03-29T16:00:00Z", "2024-03-30T15:59:59.999Z"},
    {8, "2024-03-31T15:30:00Z", Query::kOpen,   3, "2024-03-24T16:00:00Z", "2024-03-31T15:59:59.999Z"},
    {8, "2024-03-31T15:30:00Z", Query::kOpen,   4, "2024-02-29T16:00:00Z", "2024-03-31T15:59:59.999Z"},
    // Monday 1 April, 00:00:00 local exactly: a new day, week and month have begun.
    {8, "2024-03-31T16:00:00Z", Query::kOrders, 1, "2024-03-31T16:00:00Z", "2024-04-01T15:59:59.999Z"},
    {8, "2024-03-31T16:00:00Z", Query::kOrders, 2, "2024-03-30T16:00:00Z", "2024-03-31T15:59:59.999Z"},
    {8, "2024-03-31T16:00:00Z", Query::kOrders, 3, "2024-03-31T16:00:00Z", "2024-04-07T15:59:59.999Z"},
    {8, "2024-03-31T16:00:00Z", Query::kOrders, 4, "2024-03-31T16:00:00Z", "2024-04-30T15:59:59.999Z"},
    {8, "2024-03-31T16:00:00Z", Query::kOpen,   3, "2024-03-31T16:00:00Z", "2024-04-07T15:59:59.999Z"},
    {8, "2024-03-31T16:00:00Z", Query::kOpen,   4, "2024-03-31T16:00:00Z", "2024-04-30T15:59:59.999Z"},

    // Server at UTC, Sunday 31 March 23:30 UTC, already Monday 1 April 07:30 in UTC+8.
    // Orders: the local date read in UTC+8 for days; local week and month.
    {0, "2024-03-31T23:30:00Z", Query::kOrders, 1, "2024-03-30T16:00:00Z", "2024-03-31T15:59:59.999Z"},
    {0, "2024-03-31T23:30:00Z", Query::kOrders, 2, "2024-03-29T16:00:00Z", "2024-03-30T15:59:59.999Z"},
    {0, "2024-03-31T23:30:00Z", Query::kOrders, 3, "2024-03-25T00:00:00Z", "2024-03-31T23:59:59.999Z"},
    {0, "2024-03-31T23:30:00Z", Query::kOrders, 4, "2024-03-01T00:00:00Z", "2024-03-31T23:59:59.999Z"},
    // Open log: the UTC+8 date for days and month; that date's week in local time.
    {0, "2024-03-31T23:30:00Z", Query::kOpen,   1, "2024-03-31T16:00:00Z", "2024-04-01T15:59:59.999Z"},
    {0, "2024-03-31T23:30:00Z", Query::kOpen,   2, "2024-03-30T16:00:00Z", "2024-03-31T15:59:59.999Z"},
    {0, "2024-03-31T23:30:00Z", Query::kOpen,   3, "2024-04-01T00:00:00Z", "2024-04-07T23:59:59.999Z"},
    {0, "2024-03-31T23:30:00Z", Query::kOpen,   4, "2024-03-31T16:00:00Z", "2024-04-30T15:59:59.999Z"},
    // Thursday 29 February 2024 16:30 UTC (leap day), Friday 1 March 00:30 in UTC+8.
    {0, "2024-02-29T16:30:00Z", Query::kOrders, 1, "2024-02-28T16:00:00Z", "2024-02-29T15:59:59.999Z"},
    {0, "2024-02-29T16:30:00Z", Query::kOrders, 2, "2024-02-27T16:00:00Z", "2024-02-28T15:59:59.999Z"},
    {0, "2024-02-29T16:30:00Z", Query::kOrders, 3, "2024-02-26T00:00:00Z", "2024-03-03T23:59:59.999Z"},
    {0, "2024-02-29T16:30:00Z", Query::kOrders, 4, "2024-02-01T00:00:00Z", "2024-02-29T23:59:59.999Z"},
    {0, "2024-02-29T16:30:00Z", Query::kOpen,   1, "2024-02-29T16:00:00Z", "2024-03-01T15:59:59.999Z"},
    {0, "2024-02-29T16:30:00Z", Query::kOpen,   2, "2024-02-28T16:00:00Z", "2024-02-29T15:59:59.999Z"},
    {0, "2024-02-29T16:30:00Z", Query::kOpen,   3, "2024-02-26T00:00:00Z", "2024-03-03T23:59:59.999Z"},
    {0, "2024-02-29T16:30:00Z", Query::kOpen,   4, "2024-02-29T16:00:00Z", "2024-03-31T15:59:59.999Z"},
    // A year end: Sunday 31 December 2023 23:59:59 UTC.
    {0, "2023-12-31T23:59:59Z", Query::kOrders, 3, "2023-12-25T00:00:00Z", "2023-12-31T23:59:59.999Z"},
    {0, "2023-12-31T23:59:59Z", Query::kOpen,   4, "2023-12-31T16:00:00Z", "2024-01-31T15:59:59.999Z"},
};
// clang-format on

TEST(Periods, BothQueriesInBothServerZones) {
    for (const Case& c : kCases) {
        const FixedZone local{hours(c.localOffsetHours)};
        const Time now = utc(c.now);
        const auto p = c.query == Query::kOrders ? RecordPeriod(c.dayRange, now, local)
                                                 : OpenRecordPeriod(c.dayRange, now, local);
        const std::string what = std::string(c.query == Query::kOrders ? "orders" : "open log") +
                                 " day_range " + std::to_string(c.dayRange) + " at " + c.now + " in UTC+" +
                                 std::to_string(c.localOffsetHours);
        ASSERT_HAS_VALUE(p) << what;
        EXPECT_EQ(show(p->start), show(utc(c.start))) << what;
        EXPECT_EQ(show(p->end), show(utc(c.end))) << what;
    }
}

TEST(Periods, OnlyOneToFourAreRanges) {
    const FixedZone local{hours(0)};
    for (int64_t r : {0, -1, 5, 100}) {
        EXPECT_FALSE(RecordPeriod(r, utc("2024-03-31T23:30:00Z"), local)) << r;
        EXPECT_FALSE(OpenRecordPeriod(r, utc("2024-03-31T23:30:00Z"), local)) << r;
    }
}

// The process zone through the C library agrees with the fixed zone it is set to.
TEST(Periods, LocalZoneFollowsTZ) {
    for (auto [tz, offset] : {std::pair{"CST-8", 8}, std::pair{"UTC0", 0}}) {
        testzone::ZoneScope zone(tz);
        const FixedZone fixed{hours(offset)};
        for (const char* at : {"2024-03-31T15:59:59Z", "2024-03-31T16:00:00Z", "2024-02-29T23:59:59Z"}) {
            EXPECT_EQ(LocalZone().DateOf(utc(at)), fixed.DateOf(utc(at))) << tz << " " << at;
            const Date d = fixed.DateOf(utc(at));
            EXPECT_EQ(LocalZone().At(d, hours(23) + minutes(59) + seconds(59)),
                      fixed.At(d, hours(23) + minutes(59) + seconds(59)))
                << tz << " " << at;
        }
    }
}

// The zone is the one the process set up (tzset): a TZ changed in the environment without it
// changes no conversion, so none rewrites the process's zone while other threads read it.
TEST(Periods, LocalZoneIsTheOneSetUpNotTheEnvironment) {
    testzone::ZoneScope zone("CST-8");
    setenv("TZ", "UTC0", 1);
    const Date d = year(2024) / 5 / 10;
    EXPECT_EQ(show(LocalZone().At(d, hours(12))), "2024-05-10T04:00:00.000Z");
    EXPECT_EQ(LocalZone().DateOf(utc("2024-05-10T16:30:00Z")), year(2024) / 5 / 11);
}

// Readings around a change of offset, in a zone of one hour with a summer hour (last Sunday of
// March 02:00 to 03:00, last Sunday of October 03:00 back to 02:00).
TEST(Periods, LocalReadingsAroundAChangeOfOffset) {
    testzone::ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Reading {
        const char* what;
        Date date;
        seconds at;
        const char* instant;
    };
    const Reading readings[] = {
        {"winter", year(2024) / 1 / 15, hours(12), "2024-01-15T11:00:00.000Z"},
        {"summer", year(2024) / 7 / 1, hours(12), "2024-07-01T10:00:00.000Z"},
        {"last second before the jump", year(2024) / 3 / 31, hours(1) + minutes(59) + seconds(59),
         "2024-03-31T00:59:59.000Z"},
        {"skipped: read with the offset before", year(2024) / 3 / 31, hours(2) + minutes(30),
         "2024-03-31T01:30:00.000Z"},
        {"after the jump", year(2024) / 3 / 31, hours(3), "2024-03-31T01:00:00.000Z"},
        {"repeated: its first instant", year(2024) / 10 / 27, hours(2) + minutes(30),
         "2024-10-27T00:30:00.000Z"},
        {"after the repeat", year(2024) / 10 / 27, hours(3) + minutes(30), "2024-10-27T02:30:00.000Z"},
        {"midnight of a change", year(2024) / 10 / 27, hours(0), "2024-10-26T22:00:00.000Z"},
    };
    for (const Reading& r : readings) EXPECT_EQ(show(LocalZone().At(r.date, r.at)), r.instant) << r.what;
}

}  // namespace
}  // namespace qznn::lib
