/*
 * Fills a vector of accounts either by rewriting an id range in the users table with new random
 * tokens, or by parsing a text list of ids and tokens. Database and parse failures come back as
 * the return value, while a failing random source throws. After a failure the vector may be partly
 * filled, so its contents count only on success.
 */
#include "accounts.hpp"

#include "lib/hash.hpp"
#include "store/game_order.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <fstream>
#include <sstream>

namespace qznn::bots {
namespace {

constexpr uint32_t kRowsPerInsert = 500;

std::string freshToken() {
    std::array<uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("no random bytes");
    return lib::HexEncode(bytes);
}

}  // namespace

lib::Error Provision(store::Executor& db, uint32_t first, uint32_t count, const lib::Decimal& balance,
                     const lib::Decimal& credits, std::vector<Account>& out) {
    out.clear();
    if (count == 0) return {};
    // The range is inclusive, as BETWEEN is: first 1000 and count 1200 give last 2199. A count of
    // zero has to return earlier, because count - 1 would wrap.
    const uint32_t last = first + count - 1;
    if (lib::Error err = db.Exec("DELETE FROM users WHERE id BETWEEN ? AND ?", {first, last})) return err;
    // The checker follows each account from its provisioned amounts: old orders would break that.
    if (lib::Error err = db.Exec(fmt::format("DELETE FROM {} WHERE user_id BETWEEN ? AND ?",
                                             store::QuoteIdent(store::GameOrder::Table())),
                                 {first, last});
        err && err.Code() != 1146) {  // no orders table yet: nothing to delete
        return err;
    }
    // For ids 1000 to 2199 the batches are 1000-1499, 1500-1999 and 2000-2199.
    for (uint32_t from = first; from <= last; from += kRowsPerInsert) {
        const uint32_t to = std::min(last, from + kRowsPerInsert - 1);
        std::string sql = "INSERT INTO users (id, name, nickname, status, balance, credits, token) VALUES ";
        store::Args args;
        for (uint32_t id = from; id <= to; ++id) {
            Account a{id, freshToken()};
            sql += id == from ? "(?,?,?,1,?,?,?)" : ",(?,?,?,1,?,?,?)";
            args.insert(args.end(), {id, fmt::format("bot{}", id), fmt::format("Bot {}", id), balance,
                                     credits, store::Value::Secret(a.token)});
            out.push_back(std::move(a));
        }
        if (lib::Error err = db.Exec(sql, args)) return err;
        if (to == last) break;
    }
    return {};
}

std::string ReadTokens(const std::string& path, std::vector<Account>& out) {
    std::ifstream in(path);
    if (!in) return "cannot read " + path;
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Account a;
        // A non-numeric id or a missing token fails the extraction, and anything after the token
        // is ignored.
        if (!(fields >> a.id >> a.token) || a.id == 0)
            return fmt::format("{}:{}: want \"id token\"", path, n);
        out.push_back(std::move(a));
    }
    // Accounts are appended without clearing, so entries the caller already had also count here.
    return out.empty() ? "no accounts in " + path : std::string();
}

}  // namespace qznn::bots
