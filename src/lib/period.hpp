// Calendar periods of the record queries, on two clocks: the server's local zone and the fixed
// zone 8 hours ahead of UTC. Pure functions of an instant and a zone, so tests pin "now" and the
// server's zone instead of waiting for a real midnight.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace qznn::lib {

using Time = std::chrono::system_clock::time_point;
using Date = std::chrono::year_month_day;

// A time zone as the periods need it: the calendar date of an instant, and the instant of a wall
// clock reading on a date.
class Zone {
  public:
    virtual ~Zone() = default;
    virtual Date DateOf(Time t) const = 0;
    // The instant at which the zone's clocks read `timeOfDay` on `date`. A reading that a change
    // of offset repeats is its first instant; one that a change skips is read with the offset
    // before the change (02:30 on a night that jumps from 02:00 to 03:00 is 03:30).
    virtual Time At(Date date, std::chrono::seconds timeOfDay) const = 0;
};

// A zone at a constant offset from UTC, without daylight saving.
class FixedZone final : public Zone {
  public:
    explicit FixedZone(std::chrono::seconds offset) : offset_(offset) {}
    Date DateOf(Time t) const override;
    Time At(Date date, std::chrono::seconds timeOfDay) const override;

  private:
    std::chrono::seconds offset_;
};

// The process's local zone (TZ), through the C library's zone as set up once: TZ changed later
// counts only after tzset() (start-up calls it before any thread runs).
const Zone& LocalZone();
// UTC+8.
const Zone& Utc8Zone();

// The calendar steps the periods are made of.
Date GetFirstDateOfWeek(Date d);  // the Monday of d's week (weeks run Monday to Sunday)
Date GetLastDateOfWeek(Date d);   // that Monday + 6 days
Date GetFirstDateOfMonth(Date d);
Date GetLastDateOfMonth(Date d);

// An inclusive pair of instants. `end` is the last millisecond of the period's last second, the
// precision of the stored date-times, so that nothing stamped within 23:59:59 falls between days.
struct Period {
    Time start;
    Time end;
};

// The first date's 00:00:00 to the last date's 23:59:59 (its last millisecond) in `zone`.
Period DatesIn(const Zone& zone, Date first, Date last);

// Periods of a player's orders (day_range 1 today, 2 yesterday, 3 this week, 4 this month):
// the days are the server-local dates read in UTC+8; week and month are local time. nullopt for
// any other day_range.
std::optional<Period> RecordPeriod(int64_t dayRange, Time now, const Zone& local = LocalZone());
// Periods of the public open log: days and months of the UTC+8 date; the week of the UTC+8 date in
// local time.
std::optional<Period> OpenRecordPeriod(int64_t dayRange, Time now, const Zone& local = LocalZone());

}  // namespace qznn::lib
