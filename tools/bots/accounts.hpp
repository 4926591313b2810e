// The bots' accounts: provisioned in the users table of the given database (a contiguous id
// range, each with a fresh random token and the given amounts), or read from a token list.
#pragma once

#include "bot.hpp"

#include "lib/decimal.hpp"
#include "store/database.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qznn::bots {

// Replaces the accounts first .. first+count-1: their users rows and their orders are deleted,
// then fresh enabled rows are inserted with `balance` and `credits` and nothing frozen. Meant for
// test and load databases only.
lib::Error Provision(store::Executor& db, uint32_t first, uint32_t count, const lib::Decimal& balance,
                     const lib::Decimal& credits, std::vector<Account>& out);

// Lines "id token" (blank lines and lines starting with # skipped). Returns the error text.
std::string ReadTokens(const std::string& path, std::vector<Account>& out);

}  // namespace qznn::bots
