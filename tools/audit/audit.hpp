// The deal auditor's checks: one day of the open log and the orders of its issues, against the
// day's hash chain, the room hash and the deal key.
//
// For every round row: its hash is the chain link of its index; its hash, hashed as many times as
// its index is above the room's previous good round (or the day's commitment, position 99999),
// gives that round's hash, which is what a player can check without any secret; its five hands are
// the ones the link, the room and the deal key give; indices are neither repeated nor skipped; and
// every order of the issue holds one of those hands, no two the same, in the same room.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "deal/hash_chain.hpp"
#include "store/game_order.hpp"
#include "store/open_log.hpp"

namespace qznn::audit {

// One mismatch, naming the round it was found in.
struct Finding {
    std::string day;
    int32_t roomID = 0;
    int32_t index = 0;
    std::string issue;  // empty for a finding about the whole day
    std::string what;

    std::string Line() const;
};

struct DaySummary {
    std::string day;
    std::size_t rooms = 0;
    std::size_t rounds = 0;
    std::size_t deleted = 0;  // rows with deleted_at set (still checked)
    std::size_t orders = 0;
    std::size_t findings = 0;
};

// The day's commitment: the chain's last link, position 99999, in lower-case hex.
std::string Commitment(const deal::Chain& chain);

// `hashHex` hashed `times` times, in lower-case hex; nullopt when it is not 64 hex characters.
std::optional<std::string> HashForward(std::string_view hashHex, int times);

// Checks one day. `rows` are the day's open-log rows, `orders` the orders of their issues (any
// order). `published` is a commitment published for the day, if the operator gives one: it is
// then the start of every room's chain check instead of the chain's own last link.
DaySummary AuditDay(const std::string& day, const deal::Chain& chain, const deal::DealKey& dealKey,
                    const std::vector<store::GameOpenLogQP>& rows,
                    const std::vector<store::GameOrder>& orders, const std::optional<std::string>& published,
                    std::vector<Finding>& findings);

}  // namespace qznn::audit
