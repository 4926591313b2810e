// The orders table, table_prefix + "game_nn": one row per player and round.
#pragma once

#include "lib/decimal.hpp"
#include "store/database.hpp"

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace qznn::store {

struct GameOrder {
    uint64_t ID = 0;
    Time CreatedAt{};
    Time UpdatedAt{};
    uint32_t UserID = 0;
    uint32_t RoomID = 0;
    int32_t RoomType = 0;
    std::string Issue;
    std::string OpenNumber;
    lib::Decimal BaseAmount;
    int32_t IsDraw = 0;            // 1 once settled
    std::optional<Time> DrawTime;  // absent until settled
    int32_t IsMaster = 0;
    int32_t MasterMul = 0;
    int32_t Mul = 1;
    int32_t IsWin = 0;  // 1 won, 0 not (2 lost and 3 returned are read, never written)
    lib::Decimal WinAmount;
    std::string BetIP;
    int32_t GameID = 0;
    lib::Decimal BeforeAmount;
    lib::Decimal AfterAmount;

    // The table's name: table_prefix (read now) + "game_nn".
    static std::string Table();
    // Creates the table when it does not exist; returns the creation's error.
    static lib::Error Init(Executor& db, std::source_location where = std::source_location::current());
    static lib::Error FromRow(const Row& row, GameOrder& out);
};

// Inserts `order` with created_at = updated_at = now; fills its ID and both times.
lib::Error InsertGameOrder(Executor& ex, GameOrder& order,
                           std::source_location where = std::source_location::current());

// Sets "master_mul" (and updated_at) where "user_id = ? and issue = ?".
lib::Error UpdateOrderMasterMul(Executor& ex, uint32_t userID, std::string_view issue, int32_t masterMul,
                                std::source_location where = std::source_location::current());
// Sets "mul" (and updated_at) where "user_id = ? and issue = ?".
lib::Error UpdateOrderMul(Executor& ex, uint32_t userID, std::string_view issue, int32_t mul,
                          std::source_location where = std::source_location::current());
// Sets "is_master" (and updated_at) where "user_id = ? and issue = ?".
lib::Error UpdateOrderIsMaster(Executor& ex, uint32_t userID, std::string_view issue, int32_t isMaster = 1,
                               std::source_location where = std::source_location::current());

// What settlement writes into a player's order row (is_draw becomes 1).
struct OrderSettlement {
    Time DrawTime{};
    int32_t IsWin = 0;
    lib::Decimal WinAmount;
    lib::Decimal BeforeAmount;
    lib::Decimal AfterAmount;
};
// Closes the row where "issue = ? and user_id = ?" in one statement (with updated_at).
lib::Error SettleOrder(Executor& ex, std::string_view issue, uint32_t userID, const OrderSettlement& s,
                       ExecResult* result = nullptr,
                       std::source_location where = std::source_location::current());

// Settled orders of a player created in [start, end]: "user_id = ? and is_draw = 1" and
// "created_at >= ? and created_at <= ?". The list is newest id first.
lib::Error CountSettledOrders(Executor& ex, uint32_t userID, Time start, Time end, int64_t& count,
                              std::source_location where = std::source_location::current());
lib::Error ListSettledOrders(Executor& ex, uint32_t userID, Time start, Time end, Page page,
                             std::vector<GameOrder>& out,
                             std::source_location where = std::source_location::current());

}  // namespace qznn::store
