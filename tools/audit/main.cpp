// qznn-audit: checks the logged deals and the orders against the daily hash chain, and prints the
// commitments operators publish. See docs/OPERATIONS.md.
//
//   qznn-audit check --from YYYY-MM-DD [--to YYYY-MM-DD] [--config FILE] [--commitment YYYY-MM-DD=HEX]...
//   qznn-audit commit [--date YYYY-MM-DD] [--config FILE]
//
// Exit status: 0 all checks passed (or a commitment was printed), 1 a mismatch was found, 2 the
// run could not be made (usage, configuration, database).
#include <fmt/format.h>

#include <cassert>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "audit.hpp"
#include "lib/config.hpp"
#include "lib/log.hpp"
#include "lib/period.hpp"
#include "store/audit_queries.hpp"
#include "store/database.hpp"
#include "tool_config.hpp"
#include "usage.hpp"

namespace {

using namespace qznn;
using std::chrono::sys_days;

constexpr int kOk = 0;
constexpr int kMismatch = 1;
using tools::kCannotRun;
// Compared with the inclusive day count, so a span of 3660 days passes and 3661 is refused as a
// usage error.
constexpr int kMaxDays = 3660;

const char kUsage[] =
    "usage:\n"
    "  qznn-audit check --from YYYY-MM-DD [--to YYYY-MM-DD] [--config FILE] [--commitment "
    "YYYY-MM-DD=HEX]...\n"
    "      checks every logged round and order of the days from..to (to defaults to from)\n"
    "  qznn-audit commit [--date YYYY-MM-DD] [--config FILE]\n"
    "      prints the date's commitment (default: tomorrow, server-local), to publish before the day begins\n"
    "The configuration is the server's: config.* in conf/ or configs/qznn/ (or FILE), with WEB_* "
    "overrides.\n";

// The %c conversion is there to catch a tail: "2024-01-2x" has the right length but fills four
// fields instead of three. The length test turns down short forms such as "2024-1-2", and ok()
// turns down days the calendar lacks, such as 2024-02-30.
std::optional<lib::Date> parseDate(std::string_view text) {
    unsigned y = 0, m = 0, d = 0;
    char tail = 0;
    if (text.size() != 10 || std::sscanf(std::string(text).c_str(), "%4u-%2u-%2u%c", &y, &m, &d, &tail) != 3)
        return std::nullopt;
    const lib::Date date{std::chrono::year(static_cast<int>(y)), std::chrono::month(m), std::chrono::day(d)};
    if (!date.ok()) return std::nullopt;
    return date;
}

// Zero-padded, as in 2024-03-05, because check looks up the commitments in Args::published by this
// text.
std::string dateText(lib::Date d) {
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

int usage(std::string_view problem) {
    return tools::Usage("qznn-audit", problem, kUsage);
}

// A non-empty error means parsing stopped early and the other fields must not be used; main tests
// it first. Dates that are not given stay empty, so that each mode can pick its own default.
struct Args {
    std::string mode;
    std::string configFile;
    std::optional<lib::Date> from, to, date;
    std::map<std::string, std::string> published;  // day -> commitment
    std::string error;
};

// Returns at the first problem, so error describes the earliest bad option. The mode is only
// stored here; main checks its name.
Args parseArgs(int argc, char** argv) {
    Args a;
    if (argc < 2) {
        a.error = "no mode given";
        return a;
    }
    a.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string opt = argv[i];
        // Every option takes a value, so a last word without one is turned down before its name is
        // looked at: for "check --from", argc is 3 and i is 2, and nothing stands at i + 1.
        if (i + 1 >= argc) {
            a.error = "option " + opt + " needs a value";
            return a;
        }
        const std::string val = argv[++i];
        auto dateOpt = [&](std::optional<lib::Date>& out) {
            out = parseDate(val);
            if (!out) a.error = "not a date (YYYY-MM-DD): " + val;
        };
        if (opt == "--config") {
            a.configFile = val;
        } else if (opt == "--from") {
            dateOpt(a.from);
        } else if (opt == "--to") {
            dateOpt(a.to);
        } else if (opt == "--date") {
            dateOpt(a.date);
        } else if (opt == "--commitment") {
            // The split is at the first equals sign. A day given twice keeps the last value, since
            // the map entry is overwritten.
            const auto eq = val.find('=');
            if (eq == std::string::npos || !parseDate(val.substr(0, eq)) ||
                !lib::IsHexOfLength(val.substr(eq + 1), 64)) {
                a.error = "--commitment wants YYYY-MM-DD=<64 hex characters>: " + val;
            } else {
                a.published[val.substr(0, eq)] = val.substr(eq + 1);
            }
        } else {
            a.error = "unknown option " + opt;
        }
        if (!a.error.empty()) return a;
    }
    return a;
}

struct Secrets {
    std::string seedPrefix;
    deal::DealKey dealKey{};
};

// The configured deal secrets; an error (naming keys, never values) when malformed.
lib::Error readSecrets(Secrets& out) {
    // Validation comes first because the decoded key is dereferenced below with no error path of
    // its own; hashgen.deal_key must be known to decode by then.
    if (lib::Error err = deal::ValidateConfig()) return err;
    out.seedPrefix = lib::config::GetString("hashgen.seed_prefix");
    const std::optional<deal::DealKey> key = deal::DecodeDealKey(lib::config::GetString("hashgen.deal_key"));
    assert(key && "ValidateConfig checked it");
    out.dealKey = *key;
    return {};
}

// Needs no database: the commitment comes from a chain built from the seed prefix and the day's
// text, the same two inputs check uses for that day.
int commit(const Args& a, const Secrets& s) {
    // The day is added to a serial day number, so month and year ends carry over: 2024-02-29 gives
    // 2024-03-01.
    const lib::Date date = a.date.value_or(lib::Date{
        sys_days(lib::LocalZone().DateOf(std::chrono::system_clock::now())) + std::chrono::days(1)});
    const std::string day = dateText(date);
    std::printf("%s %s\n", day.c_str(), audit::Commitment(*deal::BuildChain(s.seedPrefix, day)).c_str());
    return kOk;
}

// Usage problems are settled before the database is opened. A database error on any day returns
// before the table is printed, so the report covers the whole span or does not appear.
int check(const Args& a, const Secrets& s) {
    if (!a.from) return usage("check needs --from");
    const lib::Date from = *a.from;
    const lib::Date to = a.to.value_or(from);
    // Both ends count: 2024-03-01 to 2024-03-03 differ by 2 and give 3 days, a single day gives 1,
    // and a --to one day before --from gives 0, which is refused.
    const auto days = (sys_days(to) - sys_days(from)).count() + 1;
    if (days < 1) return usage("--to is before --from");
    if (days > kMaxDays) return usage(fmt::format("at most {} days per run", kMaxDays));

    store::Database db(tools::ConfiguredDatabase());
    if (lib::Error err = db.Open()) {
        std::fprintf(stderr, "qznn-audit: cannot connect to the database: %s\n", err.Message().c_str());
        return kCannotRun;
    }

    std::vector<audit::DaySummary> summaries;
    std::vector<audit::Finding> findings;
    for (int64_t n = 0; n < days; ++n) {
        const std::string day = dateText(lib::Date{sys_days(from) + std::chrono::days(n)});
        std::vector<store::GameOpenLogQP> rows;
        if (lib::Error err = store::ListOpenLogOfDay(db, day, rows)) {
            std::fprintf(stderr, "qznn-audit: reading the open log of %s failed: %s\n", day.c_str(),
                         err.Message().c_str());
            return kCannotRun;
        }
        std::vector<std::string> issues;
        for (const auto& r : rows) issues.push_back(r.Issue);
        std::vector<store::GameOrder> orders;
        if (lib::Error err = store::ListOrdersOfIssues(db, issues, orders)) {
            std::fprintf(stderr, "qznn-audit: reading the orders of %s failed: %s\n", day.c_str(),
                         err.Message().c_str());
            return kCannotRun;
        }
        auto pub = a.published.find(day);
        const std::optional<std::string> published =
            pub == a.published.end() ? std::nullopt : std::optional<std::string>(pub->second);
        // The same findings vector goes into each day's call, and the verdict after the loop is
        // taken from it.
        summaries.push_back(audit::AuditDay(day, *deal::BuildChain(s.seedPrefix, day), s.dealKey, rows,
                                            orders, published, findings));
        // Progress goes to stderr, which keeps it out of the table on stdout.
        if (days > 1) {
            std::fprintf(stderr, "audit: %s done (%lld of %lld days), %zu rounds, %zu findings so far\n",
                         day.c_str(), static_cast<long long>(n) + 1, static_cast<long long>(days),
                         rows.size(), findings.size());
        }
    }
    // The loop above never looked up a commitment for a day outside the span. Such a day is only
    // reported here and does not change the exit status.
    for (const auto& [day, hex] : a.published) {
        if (auto d = parseDate(day); !d || sys_days(*d) < sys_days(from) || sys_days(*d) > sys_days(to))
            std::fprintf(stderr, "audit: commitment for %s is outside the checked days, not used\n",
                         day.c_str());
    }

    audit::DaySummary total;
    total.day = "total";
    std::printf("%-10s %6s %7s %8s %7s %9s\n", "day", "rooms", "rounds", "deleted", "orders", "findings");
    auto printRow = [](const audit::DaySummary& d) {
        std::printf("%-10s %6zu %7zu %8zu %7zu %9zu\n", d.day.c_str(), d.rooms, d.rounds, d.deleted, d.orders,
                    d.findings);
    };
    for (const auto& d : summaries) {
        printRow(d);
        total.rooms += d.rooms;
        total.rounds += d.rounds;
        total.deleted += d.deleted;
        total.orders += d.orders;
        total.findings += d.findings;
    }
    printRow(total);
    for (const auto& f : findings) std::printf("%s\n", f.Line().c_str());
    if (findings.empty()) {
        std::printf("audit passed: %zu rounds and %zu orders of %lld days\n", total.rounds, total.orders,
                    static_cast<long long>(days));
        return kOk;
    }
    std::printf("audit FAILED: %zu findings\n", findings.size());
    return kMismatch;
}

}  // namespace

int main(int argc, char** argv) {
    // Options and mode are checked before the configuration is loaded, so a typing mistake is
    // reported even where no configuration can be read.
    const Args a = parseArgs(argc, argv);
    if (!a.error.empty()) return usage(a.error);
    if (a.mode != "check" && a.mode != "commit") return usage("unknown mode " + a.mode);
    if (lib::Error err = tools::LoadToolConfig(a.configFile)) {
        std::fprintf(stderr, "qznn-audit: configuration: %s\n", err.Message().c_str());
        return kCannotRun;
    }
    // Statements are logged only when they fail; no configured secret may appear in a line.
    lib::config::SetOverride("sqllog", "false");
    // The values can be gathered only once the configuration is loaded, and they are handed to the
    // log before the database is opened.
    std::vector<std::string> secrets;
    for (const auto& key : lib::config::SecretKeys()) secrets.push_back(lib::config::GetString(key));
    lib::log::SetSecrets(std::move(secrets));

    Secrets s;
    if (lib::Error err = readSecrets(s)) {
        std::fprintf(stderr, "qznn-audit: configuration: %s\n", err.Message().c_str());
        return kCannotRun;
    }
    return a.mode == "commit" ? commit(a, s) : check(a, s);
}
