// The open log "game_open_log_qp": one row per round issue with the five hands dealt and the
// chain link they came from. Rows with deleted_at set count as deleted: no read or count sees them.
#pragma once

#include "store/database.hpp"

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace qznn::store {

inline constexpr std::string_view kOpenLogTable = "game_open_log_qp";

struct GameOpenLogQP {
    uint64_t ID = 0;
    Time CreatedAt{};
    Time UpdatedAt{};
    std::optional<Time> DeletedAt;
    std::string Issue;
    int32_t RoomID = 0;
    int32_t RoomType = 0;
    int32_t GameID = 0;
    std::string GameName;
    std::string DayStr;  // server-local "YYYY-MM-DD"
    int32_t Index = 0;   // round of the day in the room, 1 first
    std::string OpenNumber1;
    std::string OpenNumber2;
    std::string OpenNumber3;
    std::string OpenNumber4;
    std::string OpenNumber5;
    std::string Hash;
    std::optional<Time> OpenTime;
    int32_t IsOpen = 0;  // 1: listed publicly (set by operators only)

    // When the table is missing: creates it (fatal on failure), then the unique index on
    // (game_id, issue) and returns that statement's error. An existing table is left alone.
    static lib::Error Init(Executor& db, std::source_location where = std::source_location::current());
    static lib::Error FromRow(const Row& row, GameOpenLogQP& out);
};

// The largest `index` of a day and room among undeleted rows; 0 when there is none.
lib::Error MaxOpenLogIndex(Executor& ex, std::string_view day, int32_t roomID, int32_t& maxIndex,
                           std::source_location where = std::source_location::current());

// Inserts `row` with created_at = updated_at = now; fills its ID and both times. A repeated
// (game_id, issue) is refused by the unique index (error code 1062).
lib::Error InsertOpenLog(Executor& ex, GameOpenLogQP& row,
                         std::source_location where = std::source_location::current());

// The first undeleted row of room `roomID` whose issue is `issue`; NotFound when there is none. The
// issue alone can name rounds of two rooms ("%d%02d%02d" of room 11 index 123 and of room 111
// index 23), and a table made without the unique index may hold both.
lib::Error GetOpenLogByIssue(Executor& ex, std::string_view issue, int32_t roomID, GameOpenLogQP& out,
                             std::source_location where = std::source_location::current());

// Public rows of a room opened in [start, end]: "is_open = 1" and
// "open_time >= ? and open_time <= ? and room_id = ?". The list is newest id first.
lib::Error CountOpenRecords(Executor& ex, int32_t roomID, Time start, Time end, int64_t& count,
                            std::source_location where = std::source_location::current());
lib::Error ListOpenRecords(Executor& ex, int32_t roomID, Time start, Time end, Page page,
                           std::vector<GameOpenLogQP>& out,
                           std::source_location where = std::source_location::current());

}  // namespace qznn::store
