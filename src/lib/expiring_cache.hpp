// In-memory key/value cache with a lifetime per entry, a periodic sweep and a removal callback.
//
// Lookups treat an expired entry as absent at once, before any sweep. The removal callback runs on
// explicit Delete and on sweep (not on overwrite, Take or Flush), always after the cache's own lock
// is released, so a callback may use the cache. Thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qznn::lib {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

template <class V>
class ExpiringCache {
  public:
    using OnEvicted = std::function<void(const std::string& key, const V& value)>;

    // A lifetime that never runs out.
    static constexpr std::chrono::steady_clock::duration kNoExpiry =
        std::chrono::steady_clock::duration::max();

    // `now` is injectable so tests move time instead of sleeping.
    explicit ExpiringCache(SteadyNow now = {});
    ~ExpiringCache();

    // Stores or overwrites (no callback). A ttl of zero or less stores an entry that is already expired.
    void Set(const std::string& key, V value, std::chrono::steady_clock::duration ttl);
    std::optional<V> Get(const std::string& key) const;
    // Stores make(current value, or nullptr when absent or expired) in one step under the lock,
    // so concurrent updates of a key never lose one another (no callback).
    void Upsert(const std::string& key, const std::function<V(const V*)>& make,
                std::chrono::steady_clock::duration ttl);
    // Removes the entry; runs the callback when there was one (expired or not). True if removed.
    bool Delete(const std::string& key);
    // Removes the entry, expired or not, and returns its value without running the callback: the
    // caller decides what becomes of it.
    std::optional<V> Take(const std::string& key);
    // Delete, only when `pred` holds for the entry's value (tested under the lock).
    bool DeleteIf(const std::string& key, const std::function<bool(const V&)>& pred);
    // Unexpired entries, in no particular order.
    std::vector<std::pair<std::string, V>> Items() const;
    // Calls f(value) for each unexpired entry, under the cache's lock (f must not use the cache):
    // a walk that copies no key.
    void ForEachLive(const std::function<void(const V&)>& f) const;
    std::size_t Size() const;  // unexpired entries
    // Drops every entry without running the callback.
    void Flush();

    void SetOnEvicted(OnEvicted callback);
    // Removes every expired entry, then runs the callback for each (outside the lock).
    void Sweep();
    // Runs Sweep every `interval` on `executor` (the worker pool) until the cache is destroyed. The
    // destructor waits for a sweep in progress, so a callback must not destroy its own cache.
    void StartSweeper(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration interval);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qznn::lib

#include "lib/expiring_cache_impl.hpp"
