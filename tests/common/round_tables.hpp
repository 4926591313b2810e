// What rounds need on top of the private schema: the deal secrets, the orders and open-log
// tables, and the hash chains of today and tomorrow (a round may start across midnight).
#pragma once

#include "deal/hash_chain.hpp"
#include "lib/config.hpp"
#include "schema_fixture.hpp"
#include "store/game_order.hpp"
#include "store/open_log.hpp"

#include <chrono>
#include <string>

namespace qznn::testdb {

// Returns what failed, empty when nothing did.
inline std::string PrepareRounds(std::string seedPrefix, std::string dealKey) {
    lib::config::SetOverride("hashgen.seed_prefix", std::move(seedPrefix));
    lib::config::SetOverride("hashgen.deal_key", std::move(dealKey));
    if (lib::Error e = store::GameOrder::Init(qznn::testdb::Db())) return "orders table: " + e.Message();
    if (lib::Error e = store::GameOpenLogQP::Init(qznn::testdb::Db()))
        return "open log table: " + e.Message();
    const auto now = std::chrono::system_clock::now();
    deal::cacheHash(deal::LocalDate(now));
    deal::cacheHash(deal::LocalDate(now + std::chrono::hours(24)));
    return {};
}

}  // namespace qznn::testdb
