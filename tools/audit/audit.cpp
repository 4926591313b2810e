/*
 * Recomputes a day's rounds from its hash chain and reports where the logged rounds and orders
 * differ. AuditDay walks the rows by room and index, because each row is judged partly by the one
 * before it in its room. A row's hash is compared with the chain, then hashed forward to the last
 * good round or the day's commitment; its hands and orders are compared with the deal worked out
 * again. Mismatches are appended to the caller's findings and the walk goes on, so one bad row
 * does not hide later ones.
 */
#include "audit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "lib/hash.hpp"

namespace qznn::audit {
namespace {

// Ignores letter case. The sizes are compared first because std::equal reads as many characters of
// b as a has; the casts keep tolower away from negative values.
bool sameHex(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Maps chair k, 0 to 4, to the columns numbered 1 to 5. k is not checked, and the reference is
// valid as long as the row is.
const std::string& loggedHand(const store::GameOpenLogQP& row, int k) {
    const std::string* hands[] = {&row.OpenNumber1, &row.OpenNumber2, &row.OpenNumber3, &row.OpenNumber4,
                                  &row.OpenNumber5};
    return *hands[k];
}

}  // namespace

// An empty issue marks a finding about the whole day, such as a wrong commitment, so room and
// index are left out.
std::string Finding::Line() const {
    if (issue.empty()) return fmt::format("FAIL day {}: {}", day, what);
    return fmt::format("FAIL issue {} (room {}, day {}, index {}): {}", issue, roomID, day, index, what);
}

// The far end of the chain. Index i uses element kMaxIndex - i, so this is the link of index 0 and
// round 1 hashes to it in one step.
std::string Commitment(const deal::Chain& chain) {
    return lib::HexEncode(chain[deal::kMaxIndex]);
}

// Hashes the 32 decoded bytes, not the hexadecimal text. Zero times gives the same hash back;
// anything but 64 hexadecimal characters gives nullopt.
std::optional<std::string> HashForward(std::string_view hashHex, int times) {
    if (!lib::IsHexOfLength(hashHex, 64)) return std::nullopt;
    auto bytes = lib::HexDecode(hashHex);
    if (!bytes) return std::nullopt;
    lib::Sha256Digest d{};
    std::copy(bytes->begin(), bytes->end(), d.begin());
    for (int i = 0; i < times; ++i) lib::Sha256Into(d.data(), d.size(), d.data());
    return lib::HexEncode(d);
}

DaySummary AuditDay(const std::string& day, const deal::Chain& chain, const deal::DealKey& dealKey,
                    const std::vector<store::GameOpenLogQP>& rows,
                    const std::vector<store::GameOrder>& orders, const std::optional<std::string>& published,
                    std::vector<Finding>& findings) {
    // The caller's list may already hold findings, so this day's count is taken as a difference at
    // the end.
    const std::size_t before = findings.size();
    DaySummary sum;
    sum.day = day;
    sum.rounds = rows.size();

    const std::string commitment = Commitment(chain);
    if (published && !sameHex(*published, commitment)) {
        findings.push_back(
            {day, 0, 0, "",
             fmt::format("the published commitment {} is not the commitment of the configured seed "
                         "prefix for this day",
                         *published)});
    }

    std::map<std::string, std::vector<const store::GameOrder*>> ordersOf;
    for (const auto& o : orders) ordersOf[o.Issue].push_back(&o);

    // By room, then index (then id): each room's rounds in the order they were dealt.
    std::vector<const store::GameOpenLogQP*> sorted;
    for (const auto& r : rows) sorted.push_back(&r);
    std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) {
        return std::tie(a->RoomID, a->Index, a->ID) < std::tie(b->RoomID, b->Index, b->ID);
    });

    // The last round of the room whose hash checked out, from which the next one is measured.
    struct Anchor {
        int32_t index = 0;
        std::string hash;
        std::string issue;  // empty: the day's commitment
    };
    std::optional<int32_t> room;
    Anchor anchor;
    const store::GameOpenLogQP* previous = nullptr;
    for (const store::GameOpenLogQP* row : sorted) {
        auto fail = [&](std::string what) {
            findings.push_back({day, row->RoomID, row->Index, row->Issue, std::move(what)});
        };
        if (!room || *room != row->RoomID) {
            room = row->RoomID;
            ++sum.rooms;
            // The published commitment is preferred, as it is the one players can see. If it is
            // wrong, the forward check fails in each room as well.
            anchor = Anchor{0, published.value_or(commitment), ""};
            previous = nullptr;
        }
        if (row->DeletedAt) ++sum.deleted;

        // Keeps the chain subscript below within 0 to kMaxIndex. A skipped row does not become the
        // previous one, and its orders are not counted.
        if (row->Index < 0 || row->Index > deal::kMaxIndex) {
            fail(fmt::format("index {} is outside the day's chain", row->Index));
            continue;
        }
        if (previous && previous->Index == row->Index) {
            fail(fmt::format("index {} was used before in this room by issue {}", row->Index,
                             previous->Issue));
        } else if (previous && row->Index > previous->Index + 1) {
            // After index 4, a row with index 7 reports 5 to 6 as missing.
            fail(fmt::format("indices {} to {} of this room are missing before it", previous->Index + 1,
                             row->Index - 1));
        } else if (!previous && row->Index > 1) {
            fail(fmt::format("indices 1 to {} of this room are missing before it", row->Index - 1));
        }
        // Moves on even when the row's hash turns out bad, unlike the anchor: gaps concern indices
        // only.
        previous = row;

        // The link of its index, from the configured seed prefix.
        const std::string link =
            lib::HexEncode(chain[static_cast<std::size_t>(deal::kMaxIndex - row->Index)]);
        if (!sameHex(row->Hash, link)) fail("hash is not the chain link of its index");

        // What a player can check with no secret: hashing forward reaches the previous good round.
        const auto forward = HashForward(row->Hash, row->Index - anchor.index);
        // With the anchor at index 4, a row at index 7 is hashed three times. The sort keeps the
        // difference from going negative.
        if (!forward) {
            fail("hash is not 64 hexadecimal characters");
        } else if (!sameHex(*forward, anchor.hash)) {
            fail(anchor.issue.empty()
                     ? fmt::format("hash hashed {} times does not give the day's commitment", row->Index)
                     : fmt::format("hash hashed {} times does not give the hash of issue {} (index {})",
                                   row->Index - anchor.index, anchor.issue, anchor.index));
        } else {
            // Only a good round becomes the anchor. If index 6 is bad, index 7 is hashed twice to
            // reach 5 and is not blamed for it.
            anchor = Anchor{row->Index, row->Hash, row->Issue};
        }

        // The hands the deal gives for this link, room and key.
        const lib::Result<deal::OpenNumber> deal =
            deal::OpenNumberFromChain(chain, row->RoomID, dealKey, row->Index);
        if (!deal) {
            fail("no deal for this round: " + deal.error().Message());
            continue;
        }
        for (int k = 0; k < deal::kHands; ++k) {
            if (loggedHand(*row, k) != deal->hands[static_cast<std::size_t>(k)])
                fail(fmt::format("open_number{} (chair {}) is not the hand the deal gives", k + 1, k));
        }

        // Every order of the issue holds one of the dealt hands, each hand at most once.
        std::map<std::string, uint64_t> holder;
        // An issue without orders gives an empty list and no finding.
        for (const store::GameOrder* o : ordersOf[row->Issue]) {
            ++sum.orders;
            const auto& hands = deal->hands;
            if (std::find(hands.begin(), hands.end(), o->OpenNumber) == hands.end()) {
                fail(fmt::format("order {} (user {}) holds a hand the deal did not give", o->ID, o->UserID));
            } else if (auto [it, fresh] = holder.emplace(o->OpenNumber, o->ID); !fresh) {
                // emplace keeps the first holder, so a third order with the same hand is also
                // reported against the first.
                fail(fmt::format("order {} (user {}) holds the same hand as order {}", o->ID, o->UserID,
                                 it->second));
            }
            if (static_cast<int64_t>(o->RoomID) != row->RoomID)
                fail(fmt::format("order {} (user {}) names room {}", o->ID, o->UserID, o->RoomID));
        }
    }
    sum.findings = findings.size() - before;
    return sum;
}

}  // namespace qznn::audit
