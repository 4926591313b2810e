/*
 * Opens one connection to Redis, signs in, picks the database and checks that the server answers.
 * The new connection stays local until every step has succeeded, and only then replaces the shared
 * client; an early return frees it and leaves the former client in place. The mutex is held for
 * the swap and the close, not during network calls.
 */
#include "store/redis.hpp"

#include "lib/config.hpp"

#include <hiredis/hiredis.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <vector>

namespace qznn::store {
namespace {

// Five seconds, used both for connecting and as the limit for later reads and writes.
constexpr timeval kTimeout{5, 0};

struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

// Guards g_client; take it before reading or replacing the pointer.
std::mutex g_mu;
Context g_client;

struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};

// Call this right after the failing hiredis call, since another call in between may change errno.
std::string ioError(redisContext* c, std::string_view what) {
    // A read that timed out surfaces as EAGAIN from hiredis.
    if (c->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK))
        return fmt::format("{}: i/o timeout", what);
    return fmt::format("{}: {}", what, c->errstr);
}

// Sends one command given as separate arguments (never formatted into a command line).
lib::Error command(redisContext* c, const std::vector<std::string>& argv, std::string_view expect) {
    // The pointers borrow the strings in `argv`, which outlive the call. Explicit lengths keep a
    // password with spaces or zero bytes as one argument.
    std::vector<const char*> ptrs;
    std::vector<size_t> lens;
    for (const auto& a : argv) {
        ptrs.push_back(a.data());
        lens.push_back(a.size());
    }
    std::unique_ptr<redisReply, ReplyFree> reply(static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), ptrs.data(), lens.data())));
    // No reply means the connection failed, whereas a refusal by the server arrives as an error
    // reply. Only the command's name goes into the text, so the AUTH password is not printed.
    if (!reply) return lib::Error::Other(ioError(c, argv.front()));
    if (reply->type == REDIS_REPLY_ERROR) return lib::Error::Other(std::string(reply->str, reply->len));
    if (!expect.empty() &&
        (reply->type != REDIS_REPLY_STATUS || std::string_view(reply->str, reply->len) != expect))
        return lib::Error::Other(fmt::format("{}: unexpected reply", argv.front()));
    return {};
}

}  // namespace

lib::Error InitClient() {
    const std::string addr = lib::config::GetString("rdb.addr");
    const std::string password = lib::config::GetString("rdb.password");
    const int64_t db = lib::config::GetInt("rdb.db");
    (void)lib::config::GetInt("rdb.pool_size");  // see the header: one connection serves

    // "cache:6380" gives host "cache" and port 6380, "cache" alone keeps 6379, and ":6380" falls
    // back to 127.0.0.1. The last colon is the separator, so "[::1]:6380" splits correctly and
    // then loses its brackets.
    std::string host = addr;
    int port = 6379;
    if (auto colon = addr.rfind(':'); colon != std::string::npos) {
        host = addr.substr(0, colon);
        std::string_view p(addr.data() + colon + 1, addr.size() - colon - 1);
        auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
        // The number must fill the whole rest of the text: "6379x" and an empty port are both
        // refused.
        if (ec != std::errc() || ptr != p.data() + p.size() || port <= 0 || port > 65535)
            return lib::Error::Other(fmt::format("invalid redis address {:?}", addr));
    }
    if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "127.0.0.1";

    Context c(redisConnectWithTimeout(host.c_str(), port, kTimeout));
    if (!c) return lib::Error::Other("redis: out of memory");
    if (c->err) return lib::Error::Other(fmt::format("dial tcp {}: {}", addr, c->errstr));
    if (redisSetTimeout(c.get(), kTimeout) != REDIS_OK)
        return lib::Error::Other(ioError(c.get(), "set timeout"));
    // AUTH has to come first, because a server with a password refuses the other commands until
    // then. Database 0 is where a new connection starts, so it needs no SELECT.
    if (!password.empty())
        if (lib::Error err = command(c.get(), {"AUTH", password}, "OK")) return err;
    if (db != 0)
        if (lib::Error err = command(c.get(), {"SELECT", std::to_string(db)}, "OK")) return err;
    if (lib::Error err = command(c.get(), {"PING"}, "PONG")) return err;

    std::lock_guard lock(g_mu);
    g_client = std::move(c);
    return {};
}

void CloseClient() {
    std::lock_guard lock(g_mu);
    g_client.reset();
}

}  // namespace qznn::store
