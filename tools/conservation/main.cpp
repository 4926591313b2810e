// qznn-conservation: checks that the game created or destroyed no money, from the users, orders
// and open-log tables. See docs/OPERATIONS.md.
//
//   qznn-conservation [--config FILE] [--users FROM-TO] [--initial-balance X] [--initial-credits Y]
//                     [--final] [--allow-abandoned]
//
// Exit status: 0 no violation, 1 violations found, 2 the check could not be made.
#include "conservation.hpp"

#include "lib/config.hpp"
#include "lib/log.hpp"
#include "store/database.hpp"
#include "tool_config.hpp"
#include "usage.hpp"

#include <cstdio>
#include <string>

namespace {

using namespace qznn;

constexpr int kOk = 0;
constexpr int kViolation = 1;
using tools::kCannotRun;

const char kUsage[] =
    "usage: qznn-conservation [--config FILE] [--users FROM-TO] [--initial-balance X] [--initial-credits Y]\n"
    "                         [--final] [--allow-abandoned]\n"
    "  --users            check only these account ids (their rounds are taken whole)\n"
    "  --initial-*        what each checked account held before its first round\n"
    "  --final            the server is stopped or idle: no round may be left unsettled\n"
    "  --allow-abandoned  rounds cut short by a killed server are expected (counted, not reported)\n"
    "The database is the server's: config.* in conf/ or configs/qznn/ (or FILE), with WEB_* overrides.\n";

// Returns the exit status as well as printing, so main can leave with a single return statement.
int usage(const std::string& problem) {
    return tools::Usage("qznn-conservation", problem, kUsage);
}

}  // namespace

int main(int argc, char** argv) {
    conservation::Options options;
    std::string configFile;
    // Options take effect from left to right, so a repeated one keeps its last value and a bad one
    // ends the run before later ones are looked at.
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--final") {
            options.final = true;
            continue;
        }
        if (opt == "--allow-abandoned") {
            options.allowAbandoned = true;
            continue;
        }
        // Asked-for help goes to stdout with status 0, unlike the same text after a mistake, which
        // goes to stderr with status 2.
        if (opt == "--help" || opt == "-h") {
            std::fputs(kUsage, stdout);
            return kOk;
        }
        // Every option from here on takes a value, so flags without one have to be handled above.
        if (i + 1 >= argc) return usage("option " + opt + " needs a value");
        // Steps over the value; the loop's own increment then reaches the next option.
        const std::string val = argv[++i];
        if (opt == "--config") {
            configFile = val;
        } else if (opt == "--users") {
            options.users = conservation::ParseRange(val);
            // An empty result must stop the run here, because further on an unset range means
            // every account.
            if (!options.users) return usage("--users wants FROM-TO: " + val);
        } else if (opt == "--initial-balance" || opt == "--initial-credits") {
            auto amount = lib::Decimal::Parse(val);
            // Zero is accepted and differs from leaving the option out, which turns the comparison
            // with an initial amount off.
            if (!amount || amount->IsNegative()) return usage(opt + " wants a plain decimal amount: " + val);
            (opt == "--initial-balance" ? options.initialBalance : options.initialCredits) = *amount;
        } else {
            return usage("unknown option " + opt);
        }
    }
    // The environment alone may name the database.
    if (lib::Error err = tools::LoadToolConfig(configFile, "db.addr"))
        return usage("configuration: " + err.Message());
    // Only the checker's own errors are of interest; the SQL log stays quiet.
    lib::log::Init({.json = false, .level = "error", .file = "", .console = false, .clock = {}});

    // Has to follow the configuration load, since the connection options are read from the loaded
    // db.* values.
    store::Database db(tools::ConfiguredDatabase());
    if (lib::Error err = db.Open()) {
        std::fprintf(stderr, "qznn-conservation: cannot connect to the database: %s\n",
                     err.Message().c_str());
        // Status 2 keeps a check that could not be made apart from status 1, which means that
        // violations were found.
        return kCannotRun;
    }
    conservation::Snapshot rows;
    // A failed read ends the run before Check, as an empty snapshot would otherwise pass with no
    // violations.
    if (lib::Error err = conservation::Load(db, options.users, rows)) {
        std::fprintf(stderr, "qznn-conservation: reading the tables failed: %s\n", err.Message().c_str());
        return kCannotRun;
    }
    const conservation::Report report = conservation::Check(rows, options);
    std::fputs(conservation::Format(report).c_str(), stdout);
    // The status depends on the full list of violations, not on how many were printed.
    return report.Ok() ? kOk : kViolation;
}
