#include "lib/period.hpp"

#include <ctime>

namespace qznn::lib {
namespace {

using namespace std::chrono;

constexpr seconds kLastSecond = hours(23) + minutes(59) + seconds(59);
constexpr milliseconds kLastMilli = milliseconds(999);

// Floors rather than truncates, so half a second before the epoch gives -1, not 0.
time_t toTimeT(Time t) {
    return static_cast<time_t>(floor<seconds>(t).time_since_epoch().count());
}

// Through localtime_r only, which reads the zone the process set up once (tzset at start-up, or
// its first call). mktime would run tzset again on every call, reading TZ from the environment
// and rewriting the process-wide zone while other threads convert times.
class Local final : public Zone {
  public:
    Date DateOf(Time t) const override {
        // localtime_r fills the caller's own tm, so concurrent calls share no buffer; tm counts
        // years from 1900 and months from 0.
        const time_t secs = toTimeT(t);
        std::tm tm{};
        localtime_r(&secs, &tm);
        return Date{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                    day(static_cast<unsigned>(tm.tm_mday))};
    }

    Time At(Date date, seconds timeOfDay) const override {
        // The reading taken as UTC, less the offset in force at the instant it names. The offsets
        // a day either side are those before and after any change near it.
        const seconds wall = sys_days(date).time_since_epoch() + timeOfDay;
        const seconds before = offsetAt(wall - days(1));
        const seconds after = offsetAt(wall + days(1));
        const seconds early = wall - before;
        const seconds late = wall - after;
        if (offsetAt(early) == before) return Time(early);  // also the earlier of a repeated reading
        if (offsetAt(late) == after) return Time(late);
        return Time(early);  // skipped by a change forward: read with the offset before it
    }

  private:
    static seconds offsetAt(seconds sinceEpoch) {
        const auto secs = static_cast<time_t>(sinceEpoch.count());
        std::tm tm{};
        localtime_r(&secs, &tm);
        return seconds(tm.tm_gmtoff);
    }
};

}  // namespace

Date FixedZone::DateOf(Time t) const {
    return Date{floor<days>(floor<seconds>(t) + offset_)};
}

Time FixedZone::At(Date date, std::chrono::seconds timeOfDay) const {
    // Local midnight on 1 March 2024 at +8 hours is 16:00 UTC on 29 February.
    return Time(sys_days(date).time_since_epoch() + timeOfDay - offset_);
}

const Zone& LocalZone() {
    static const Local zone;
    return zone;
}

const Zone& Utc8Zone() {
    static const FixedZone zone(hours(8));
    return zone;
}

Date GetFirstDateOfWeek(Date d) {
    const sys_days sd(d);
    // weekday 0 is Sunday: it belongs to the week that began six days earlier.
    const unsigned sinceMonday = (weekday(sd).c_encoding() + 6) % 7;
    // A Wednesday encodes as 3, giving (3 + 6) % 7 = 2 days back; a Monday gives 0.
    return Date{sd - days(sinceMonday)};
}

Date GetLastDateOfWeek(Date d) {
    return Date{sys_days(GetFirstDateOfWeek(d)) + days(6)};
}

Date GetFirstDateOfMonth(Date d) {
    return d.year() / d.month() / 1;
}

Date GetLastDateOfMonth(Date d) {
    // Converting from `last` resolves the month's real length, so February 2024 ends on the 29th.
    return Date{d.year() / d.month() / last};
}

Period DatesIn(const Zone& zone, Date first, Date last) {
    return Period{zone.At(first, seconds(0)), zone.At(last, kLastSecond) + kLastMilli};
}

std::optional<Period> RecordPeriod(int64_t dayRange, Time now, const Zone& local) {
    const Date today = local.DateOf(now);
    switch (dayRange) {
        case 1:
            // On a UTC server on 10 May this starts at 16:00 UTC on 9 May.
            return DatesIn(Utc8Zone(), today, today);
        case 2: {
            // The calendar day before, also across a daylight-saving change.
            const Date yesterday{sys_days(today) - days(1)};
            return DatesIn(Utc8Zone(), yesterday, yesterday);
        }
        case 3:
            return DatesIn(local, GetFirstDateOfWeek(today), GetLastDateOfWeek(today));
        case 4:
            return DatesIn(local, GetFirstDateOfMonth(today), GetLastDateOfMonth(today));
        default:
            return std::nullopt;
    }
}

std::optional<Period> OpenRecordPeriod(int64_t dayRange, Time now, const Zone& local) {
    const Zone& utc8 = Utc8Zone();
    const Date today = utc8.DateOf(now);
    switch (dayRange) {
        case 1:
            return DatesIn(utc8, today, today);
        case 2: {
            // At a fixed offset every day has 24 hours, so this always lands on the previous date.
            const Date yesterday = utc8.DateOf(now - hours(24));
            return DatesIn(utc8, yesterday, yesterday);
        }
        case 3:
            return DatesIn(local, GetFirstDateOfWeek(today), GetLastDateOfWeek(today));
        case 4:
            return DatesIn(utc8, GetFirstDateOfMonth(today), GetLastDateOfMonth(today));
        default:
            return std::nullopt;
    }
}

}  // namespace qznn::lib
