// Implementation of ExpiringCache; included by expiring_cache.hpp only.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mutex>
#include <unordered_map>

namespace qznn::lib {

// Holds the cache's entries in a shared State that the public methods reach under its mutex mu.
// Removal moves the affected entries out under mu, releases it, and only then runs the callback on
// the moved values. Periodic sweeps run from a timer handler that owns its Sweeper but refers to
// State weakly, so a pending timer does not keep the entries alive. Lock order is runMu before mu:
// a periodic sweep takes mu while holding runMu, so no code may wait for runMu while holding mu.
template <class V>
struct ExpiringCache<V>::State {
    using Clock = std::chrono::steady_clock;

    struct Entry {
        V value;
        // The first instant at which the entry counts as expired.
        Clock::time_point expires;
    };

    // One periodic sweep. Kept apart from the entries so the timer outlives neither the cache's
    // destructor (which cancels it) nor a sweep in progress (which holds runMu).
    struct Sweeper {
        explicit Sweeper(const boost::asio::any_io_executor& ex) : timer(ex) {}
        std::mutex runMu;  // held for a whole sweep and for arming/cancelling the timer
        // Guarded by runMu. Needed besides cancelling the timer, because a handler already queued
        // when the timer is cancelled still arrives without an error code.
        bool stopped = false;
        boost::asio::steady_timer timer;
        Clock::duration interval{};
    };

    SteadyNow now;
    mutable std::mutex mu;
    std::unordered_map<std::string, Entry> entries;
    OnEvicted onEvicted;
    // Guarded by mu; kept so that the destructor can reach and stop each sweeper.
    std::vector<std::shared_ptr<Sweeper>> sweepers;

    // Called with mu held, so an injected clock must not use the cache.
    Clock::time_point Now() const { return now ? now() : Clock::now(); }

    static Clock::time_point Deadline(Clock::time_point from, Clock::duration ttl) {
        // Saturate so kNoExpiry (duration::max) never wraps around into the past.
        if (ttl > Clock::time_point::max() - from) return Clock::time_point::max();
        return from + ttl;
    }

    // The comparison is strict: with a ttl of zero, expires equals the time of storing, so the
    // entry is never live.
    static bool Live(const Entry& e, Clock::time_point at) { return at < e.expires; }

    // The caller must have released mu, since a callback may call back into the cache. The entries
    // are already out of the map here, so a callback looking up its key does not find the removed
    // value.
    void Notify(const OnEvicted& cb, std::vector<std::pair<std::string, V>>& removed) {
        if (!cb) return;
        for (auto& [k, v] : removed) cb(k, v);
    }

    static void Arm(const std::shared_ptr<Sweeper>& sw, std::weak_ptr<State> weak) {
        // Caller holds sw->runMu.
        sw->timer.expires_after(sw->interval);
        // Capturing sw keeps the timer alive for as long as its wait is pending.
        sw->timer.async_wait([sw, weak](const boost::system::error_code& ec) {
            if (ec) return;
            std::lock_guard run(sw->runMu);
            if (sw->stopped) return;
            // The locked pointer keeps State alive until the sweep and its callbacks have
            // finished.
            if (auto st = weak.lock()) st->SweepNow();
            // Re-arming comes after the sweep, so the interval counts from its end and one
            // sweeper's sweeps never overlap, however slow the callbacks are.
            if (!sw->stopped) Arm(sw, weak);
        });
    }

    void SweepNow() {
        std::vector<std::pair<std::string, V>> removed;
        OnEvicted cb;
        {
            std::lock_guard lock(mu);
            auto at = Now();
            for (auto it = entries.begin(); it != entries.end();) {
                if (Live(it->second, at)) {
                    ++it;
                    continue;
                }
                // The value is moved out before the erase destroys the entry.
                removed.emplace_back(it->first, std::move(it->second.value));
                it = entries.erase(it);
            }
            // Copied under mu, so a concurrent SetOnEvicted cannot change the callback while it
            // runs.
            cb = onEvicted;
        }
        Notify(cb, removed);
    }
};

template <class V>
ExpiringCache<V>::ExpiringCache(SteadyNow now) : state_(std::make_shared<State>()) {
    state_->now = std::move(now);
}

template <class V>
ExpiringCache<V>::~ExpiringCache() {
    std::vector<std::shared_ptr<typename State::Sweeper>> sweepers;
    {
        std::lock_guard lock(state_->mu);
        // Taking the list out lets mu go before runMu is locked below. Waiting for runMu with mu
        // held would deadlock with a running sweep that needs mu.
        sweepers.swap(state_->sweepers);
    }
    // Waits for a sweep in progress on another thread; afterwards no sweep runs.
    for (auto& sw : sweepers) {
        std::lock_guard run(sw->runMu);
        sw->stopped = true;
        sw->timer.cancel();
    }
}

template <class V>
void ExpiringCache<V>::Set(const std::string& key, V value, std::chrono::steady_clock::duration ttl) {
    std::lock_guard lock(state_->mu);
    auto expires = State::Deadline(state_->Now(), ttl);
    // Overwrite replaces the value silently: the callback is for removals only.
    state_->entries.insert_or_assign(key, typename State::Entry{std::move(value), expires});
}

template <class V>
std::optional<V> ExpiringCache<V>::Get(const std::string& key) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->entries.find(key);
    // An expired entry is reported absent but stays in the map until a sweep, a removal or an
    // overwrite.
    if (it == state_->entries.end() || !State::Live(it->second, state_->Now())) return std::nullopt;
    return it->second.value;
}

template <class V>
void ExpiringCache<V>::Upsert(const std::string& key, const std::function<V(const V*)>& make,
                              std::chrono::steady_clock::duration ttl) {
    std::lock_guard lock(state_->mu);
    const auto at = state_->Now();
    auto it = state_->entries.find(key);
    const V* current =
        it != state_->entries.end() && State::Live(it->second, at) ? &it->second.value : nullptr;
    // make runs with mu held, so it must not use the cache, and its pointer is valid only during
    // the call. If it throws, the old entry stays as it was. The lifetime counts from before make
    // ran.
    typename State::Entry entry{make(current), State::Deadline(at, ttl)};
    state_->entries.insert_or_assign(key, std::move(entry));
}

template <class V>
bool ExpiringCache<V>::Delete(const std::string& key) {
    return DeleteIf(key, [](const V&) { return true; });
}

template <class V>
bool ExpiringCache<V>::DeleteIf(const std::string& key, const std::function<bool(const V&)>& pred) {
    std::vector<std::pair<std::string, V>> removed;
    OnEvicted cb;
    {
        std::lock_guard lock(state_->mu);
        auto it = state_->entries.find(key);
        // pred also sees expired entries that no sweep has removed yet, and must not use the cache
        // because mu is held.
        if (it == state_->entries.end() || !pred(it->second.value)) return false;
        removed.emplace_back(it->first, std::move(it->second.value));
        state_->entries.erase(it);
        cb = state_->onEvicted;
    }
    state_->Notify(cb, removed);
    return true;
}

template <class V>
std::optional<V> ExpiringCache<V>::Take(const std::string& key) {
    std::lock_guard lock(state_->mu);
    auto it = state_->entries.find(key);
    if (it == state_->entries.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second.value));
    state_->entries.erase(it);
    return value;
}

template <class V>
std::vector<std::pair<std::string, V>> ExpiringCache<V>::Items() const {
    std::vector<std::pair<std::string, V>> out;
    std::lock_guard lock(state_->mu);
    auto at = state_->Now();
    // Counts expired entries too, so this is an upper bound that avoids regrowth during the copy.
    out.reserve(state_->entries.size());
    for (const auto& [k, e] : state_->entries) {
        if (State::Live(e, at)) out.emplace_back(k, e.value);
    }
    return out;
}

template <class V>
void ExpiringCache<V>::ForEachLive(const std::function<void(const V&)>& f) const {
    std::lock_guard lock(state_->mu);
    auto at = state_->Now();
    for (const auto& [k, e] : state_->entries)
        if (State::Live(e, at)) f(e.value);
}

template <class V>
std::size_t ExpiringCache<V>::Size() const {
    std::lock_guard lock(state_->mu);
    auto at = state_->Now();
    std::size_t n = 0;
    for (const auto& [k, e] : state_->entries) n += State::Live(e, at) ? 1 : 0;
    return n;
}

template <class V>
void ExpiringCache<V>::Flush() {
    std::lock_guard lock(state_->mu);
    // The values are destroyed with mu held, so a destructor of V must not use this cache.
    state_->entries.clear();
}

template <class V>
void ExpiringCache<V>::SetOnEvicted(OnEvicted callback) {
    std::lock_guard lock(state_->mu);
    state_->onEvicted = std::move(callback);
}

template <class V>
void ExpiringCache<V>::Sweep() {
    state_->SweepNow();
}

template <class V>
void ExpiringCache<V>::StartSweeper(boost::asio::any_io_executor executor,
                                    std::chrono::steady_clock::duration interval) {
    // Each call adds another independent sweeper; it does not replace an earlier one.
    auto sw = std::make_shared<typename State::Sweeper>(std::move(executor));
    sw->interval = interval;
    {
        std::lock_guard lock(state_->mu);
        state_->sweepers.push_back(sw);
    }
    // Arm requires runMu. Holding it also makes a handler that fires at once on another thread
    // wait until arming is done.
    std::lock_guard run(sw->runMu);
    State::Arm(sw, state_);
}

}  // namespace qznn::lib
