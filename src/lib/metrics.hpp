// The process's metrics, in the Prometheus text format.
//
// One registry for the whole process. Instrumented code calls the small functions below; figures
// that are cheaper to read than to track (players online, rooms by status, queue bytes) are set by
// scrape hooks that run at each scrape, on the scraping thread (the worker pool). Label values come
// from fixed sets chosen here or by the caller (request names from the request table, a lock's
// name), never a user or room id. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace prometheus {
class Histogram;
}

namespace qznn::lib::metrics {

// ---- WebSocket connections ----
void ConnectionOpened();
// reason: "client_closed" (a close handshake), "read_error" (any other end of the stream, a close
// by the server included), "bad_frame", "disconnect" (the client's disconnect frame), "offline".
void ConnectionClosed(std::string_view reason);
std::int64_t ConnectionsOpen();
// A connect refused before the upgrade; reason: "draining".
void ConnectionRefused(std::string_view reason);

// ---- Requests ----
// A frame handled by the gateway, from read to the business answer; type: connect, perform, ping,
// disconnect or "unknown".
void GatewayRequest(std::string_view type, bool ok, std::chrono::nanoseconds elapsed);
// A business handler; name is one of the request table's names or "unknown".
void BusinessRequest(std::string_view name, bool ok, std::chrono::nanoseconds elapsed);

// ---- SQL ----
// What a statement does, as the code that runs it knows it (a store never guesses from the text):
// a read, a write of one kind, the start or end of a transaction, or anything else (DDL).
enum class SqlKind { kSelect, kInsert, kUpdate, kDelete, kTransaction, kOther };
// The kind's label value: select, insert, update, delete, transaction or other.
std::string_view SqlKindLabel(SqlKind kind);
// One statement run, failed or not, and its time.
void SqlStatement(SqlKind kind, bool failed, std::chrono::nanoseconds elapsed);

// ---- Push channel ----
void PushSent(std::size_t count = 1);
// One frame handed to one player's connection: its kind (the low 8 bits of its notify type, as
// written) and its bytes on the wire (the frame: data type, kind, body, compressed where it is).
// On the broadcast path, so two relaxed atomic adds: no lock, no allocation.
void PushFrame(std::uint8_t kind, std::size_t bytes);
// The label of each kind at scrape: its name, or empty for a kind without one (counted as "other").
// Set once at start-up.
void SetPushKindNames(std::string_view (*name)(std::uint8_t kind));
// The bytes of one connect snapshot's frame.
void ConnectSnapshotFrame(std::size_t bytes);
// A queue stopped for passing the unsent-bytes cap (a reader too slow).
void PushQueueStopped();

// ---- Overload ----
void SetOverloaded(bool overloaded);
// How late the last probe handler of an executor started; pool: io, workers, rooms.
void SetExecutorLag(std::string_view pool, std::chrono::nanoseconds lag);
// A request refused while overloaded; what: connect, room_create.
void OverloadRefused(std::string_view what);

// ---- Rounds ----
void RoundStarted();
void RoundSettled(std::chrono::nanoseconds settlement);
// A settlement transaction that failed (rolled back whole; its round is then abandoned).
void SettlementFailed();
// reason: "unfunded" (preparation failed), "no_players", "settlement_failed", "drain" (the
// shutdown deadline or a second signal).
void RoundAbandoned(std::string_view reason);

// ---- Locks ----
struct LockTimers {
    prometheus::Histogram* wait = nullptr;
    prometheus::Histogram* hold = nullptr;
};
// The wait and hold histograms of the lock called name (one pair per name).
LockTimers ForLock(std::string_view name);
void Observe(prometheus::Histogram* histogram, std::chrono::nanoseconds elapsed);

// ---- Figures set at scrape time ----
void SetPlayersOnline(std::int64_t n);
// status: wait, ready, choose_master, choose_mul, open.
void SetRooms(std::string_view status, std::int64_t n);
void SetPushQueueBytes(std::int64_t total, std::int64_t largest);
// Frames queued and not yet handed to a connection: all queues, and the deepest one.
void SetPushQueueFrames(std::int64_t total, std::int64_t deepest);
void SetChainDays(std::int64_t n);
void SetReady(bool ready);
// The database's error number from the readiness check's query (2002: unreachable, 1045: access
// refused; -1: a failure without a number), 0 once it answers.
void SetReadyDatabaseError(std::int64_t code);
void SetDraining(bool draining);

// Bytes of heap blocks in use, as jemalloc counts them; 0 when the binary is not linked with it.
std::size_t HeapAllocated();

// Runs fn before each scrape, until its removal. Register at start-up.
using ScrapeHookId = std::uint64_t;
ScrapeHookId AddScrapeHook(std::function<void()> fn);
// Once it returns, the hook runs no more (a scrape running it is waited for): what it reads may go.
void RemoveScrapeHook(ScrapeHookId id);
// The whole registry as Prometheus text (hooks run first, then the process figures are read).
std::string Text();
// The content type of Text().
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace qznn::lib::metrics
