// The account record as the gateway forwards it with every request ("UserModel"). The business
// side's users row (store::User) is this record with its lookups, so the two cannot drift apart.
#pragma once

#include "lib/decimal.hpp"

#include <cstdint>
#include <string>

namespace qznn::wire {

struct User {
    uint32_t ID = 0;
    uint32_t Pid = 0;
    std::string Name;
    std::string Nickname;
    std::string Mobile;
    int32_t AccountType = 0;
    int32_t Status = 0;        // 0 disabled, 1 enabled
    lib::Decimal Balance;      // spendable in paid rooms
    lib::Decimal Credits;      // spendable in free rooms
    lib::Decimal BalanceQZNN;  // frozen for a paid round
    lib::Decimal CreditsQZNN;  // frozen for a free round
    std::string HeadImg;
    std::string Token;
    std::string City;
    std::string ParentTree;
    std::string ParentTreeStr;
};

}  // namespace qznn::wire
