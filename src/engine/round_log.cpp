#include "engine/round_log.hpp"

#include "deal/hash_chain.hpp"
#include "lib/log.hpp"
#include "store/database.hpp"
#include "store/open_log.hpp"

#include <mysqld_error.h>

#include <charconv>
#include <thread>

namespace qznn::engine {
namespace {

// A signed decimal integer, the whole piece; -1 when it does not parse or does not fit.
int64_t parsePiece(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') {
        piece.remove_prefix(1);
        // std::from_chars takes no leading plus, hence the strip above; without this check "+-5"
        // would then parse as -5.
        if (!piece.empty() && (piece.front() == '-' || piece.front() == '+')) return -1;
    }
    int64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n, 10);
    if (ec != std::errc{} || end != piece.data() + piece.size() || piece.empty()) return -1;
    return n;
}

}  // namespace

std::string FormatIssue(int64_t unixSeconds, int32_t roomID, int64_t index) {
    // The widths are minimums: second 1700000000, room 7, index 3 gives "17000000000703", while
    // index 120 keeps its three digits.
    return fmt::format("{}{:02d}{:02d}", unixSeconds, roomID, index);
}

namespace {

// One draw at `now`: the day's next index, the hands, the open-log row. `duplicate` is set when the
// unique index refused the issue.
lib::Result<std::string> drawAt(store::Executor& db, int32_t roomID, int32_t roomType,
                                const deal::DealKey& key, std::chrono::system_clock::time_point now,
                                bool& duplicate) {
    duplicate = false;
    const std::string day = deal::LocalDate(now);
    int32_t maxIndex = 0;
    int64_t index = 0;
    if (lib::Error err = store::MaxOpenLogIndex(db, day, roomID, maxIndex)) {
        if (!err.IsNotFound()) {
            QLOG_ERROR("{}", err.Message());
            return err;
        }
        index = 0;
    } else {
        index = int64_t{maxIndex} + 1;
    }
    // The refresher builds each day's chain a day ahead; if it has not (just after start-up) the
    // day's first round builds it here rather than being refused.
    deal::cacheHash(day);
    lib::Result<deal::OpenNumber> hands = deal::GetOpenNumber(day, roomID, key, static_cast<int>(index));
    if (!hands) {
        QLOG_ERROR("{}", hands.error().Message());
        return NewError(hands.error().Message());
    }

    const int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    store::GameOpenLogQP row;
    row.Issue = FormatIssue(unix, roomID, index);
    row.RoomID = roomID;
    row.RoomType = roomType;
    row.GameID = kOpenLogGameID;
    row.GameName = std::string(kOpenLogGameName);
    row.DayStr = day;
    row.Index = static_cast<int32_t>(index);
    row.OpenNumber1 = hands->hands.at(0);
    row.OpenNumber2 = hands->hands.at(1);
    row.OpenNumber3 = hands->hands.at(2);
    row.OpenNumber4 = hands->hands.at(3);
    row.OpenNumber5 = hands->hands.at(4);
    row.Hash = hands->hash;
    row.OpenTime = now;
    row.IsOpen = 0;
    if (lib::Error err = store::InsertOpenLog(db, row)) {
        duplicate = err.Code() == ER_DUP_ENTRY;
        if (duplicate) {
            QLOG_WARN("{}", err.Message());
        } else {
            QLOG_ERROR("{}", err.Message());
        }
        return err;
    }
    return row.Issue;
}

}  // namespace

lib::Result<std::string> CollectOpenNum(store::Executor& db, int32_t roomID, int32_t roomType,
                                        const std::string& dealKey,
                                        std::chrono::system_clock::time_point now) {
    auto key = deal::DecodeDealKey(dealKey);
    if (!key) {
        // The key's value stays out of the log: only its form is wrong.
        lib::Error err = NewError("hashgen.deal_key is not 64 hexadecimal characters");
        QLOG_ERROR("{}", err.Message());
        return err;
    }
    // "%d%02d%02d" is ambiguous across rooms (room 11 index 123 and room 111 index 23 give the same
    // issue within a second), and the unique index refuses the second. The issue is then drawn
    // again in the next second, with the day's index read again, rather than failing the ready.
    for (int attempt = 1;; ++attempt) {
        bool duplicate = false;
        lib::Result<std::string> issue = drawAt(db, roomID, roomType, *key, now, duplicate);
        if (issue || !duplicate || attempt == kIssueDraws) return issue;
        const auto next = std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(1);
        std::this_thread::sleep_until(next);
        now = next;
        QLOG_WARN("房间{}的期号重复, 第{}次重新生成", roomID, attempt + 1);
    }
}

std::vector<Card> getOpenNumList(std::string_view hand) {
    std::vector<Card> cards;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = hand.find(',', start);
        const std::string_view piece =
            hand.substr(start, comma == std::string_view::npos ? hand.npos : comma - start);
        const int64_t n = parsePiece(piece);
        // Codes 0 to 51 map to suits 1 to 4 and numbers 1 to 13: 27 gives suit 3, number 2. A
        // failed piece, -1, gives suit 1, number 0, which HandFromText rejects.
        cards.push_back(Card{n / 13 + 1, n % 13 + 1});
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return cards;
}

std::optional<NNCardList> HandFromText(std::string_view hand) {
    const std::vector<Card> cards = getOpenNumList(hand);
    // Checked before the indexing below; a trailing comma counts as one more, empty piece.
    if (cards.size() != kHandSize) return std::nullopt;
    for (const Card& c : cards)
        if (c.Suit < 1 || c.Suit > 4 || c.Num < 1 || c.Num > 13) return std::nullopt;
    return NNCardList{cards[0], cards[1], cards[2], cards[3], cards[4]};
}

}  // namespace qznn::engine
