/*
 * Sorts the frozen stakes listed by the database into those with no unsettled order, which are
 * only counted and logged, those too recent to judge, and those old enough to give back. The
 * start-up call runs the first pass on its caller's thread and hands the result to the scheduler,
 * which arms a timer for as long as a pass reports a recent stake.
 */
#include "engine/round/stranded.hpp"

#include "lib/log.hpp"
#include "store/stranded_stakes.hpp"

#include <boost/asio/steady_timer.hpp>

#include <memory>

namespace qznn::engine::round {
namespace {

const char* column(store::Funds funds) {
    return funds == store::Funds::kBalance ? "balance" : "credits";
}

void scheduleNext(store::Database& db, boost::asio::any_io_executor executor, const StrandedPass& pass) {
    if (!pass.youngest) return;
    const auto wait = *pass.youngest + kStrandedAfter - std::chrono::system_clock::now();
    // The extra second puts the next pass past the age limit, since a stake exactly at it still
    // counts as too young. One created at 12:00:00 is looked at again at about 12:10:01.
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, wait + std::chrono::seconds(1));
    // The handler holds the timer's own pointer, which keeps it alive until it fires; `db` is held
    // by reference and must outlive the wait.
    timer->async_wait([&db, executor, timer](const boost::system::error_code& ec) {
        if (ec) return;
        scheduleNext(db, executor, ReturnStrandedStakes(db, std::chrono::system_clock::now()));
    });
}

}  // namespace

StrandedPass ReturnStrandedStakes(store::Database& db, store::Time now) {
    StrandedPass pass;
    std::vector<store::FrozenStake> stakes;
    if (lib::Error err = store::ListFrozenStakes(db, stakes)) {
        QLOG_ERROR("stranded stakes: cannot list the frozen stakes: {}", err.Message());
        return pass;
    }
    const store::Time before = now - kStrandedAfter;
    for (const store::FrozenStake& s : stakes) {
        if (!s.HasOrder || s.IsDraw != 0) {
            // Frozen after the latest settlement with no order of its own: not a round of this
            // server's (which writes the order with the freeze); an operator's to look at.
            ++pass.kept;
            QLOG_WARN("stranded stakes: user {} has {} {} frozen and no unsettled round to return it for",
                      s.UserID, s.Amount.StringFixed(2), column(s.funds));
            continue;
        }
        if (s.CreatedAt >= before) {
            // Keeping the latest time lets one later pass find all the stakes skipped here old
            // enough.
            if (!pass.youngest || s.CreatedAt > *pass.youngest) pass.youngest = s.CreatedAt;
            continue;
        }
        lib::Decimal returned;
        if (lib::Error err = store::ReturnFrozenStake(db, s, returned)) {
            QLOG_ERROR("stranded stakes: returning user {}'s {} of round {} failed: {}", s.UserID,
                       column(s.funds), s.Issue, err.Message());
            // A failed return leaves the remaining stakes to be tried.
            continue;
        }
        if (returned.IsZero()) continue;  // the account played or settled meanwhile
        ++pass.returned;
        QLOG_WARN(
            "stranded stakes: returned {} {} to user {}, frozen by round {} (room {}) that no process "
            "plays any more",
            returned.StringFixed(2), column(s.funds), s.UserID, s.Issue, s.RoomID);
    }
    QLOG_INFO("stranded stakes: {} returned, {} left without a round, {}", pass.returned, pass.kept,
              pass.youngest ? "rounds too young to judge looked at again later" : "none pending");
    return pass;
}

void ReturnStrandedStakesAtStartUp(store::Database& db, boost::asio::any_io_executor executor) {
    scheduleNext(db, std::move(executor), ReturnStrandedStakes(db, std::chrono::system_clock::now()));
}

}  // namespace qznn::engine::round
