#include "push/event_manager.hpp"

#include "lib/log.hpp"

#include <algorithm>
#include <exception>

namespace qznn::push {

void EventManager::add(std::string_view name, std::shared_ptr<detail::Registration> reg) {
    if (firingHere()) {
        // Called from a listener: the lock is ours already. Applied when the fire ends.
        pending_.emplace_back(std::string(name), std::move(reg));
        return;
    }
    std::lock_guard lock(locker_);
    auto it = eventListMap_.find(name);
    if (it == eventListMap_.end()) it = eventListMap_.emplace(std::string(name), Regs{}).first;
    it->second.push_back(std::move(reg));
}

void EventManager::fire(std::string_view name, const std::type_info& type, const Call& call) {
    if (firingHere()) {
        // The lock is not re-entrant; waiting for it here would hang the process.
        QLOG_ERROR("event error: fire of {} from inside a listener ignored", name);
        return;
    }
    std::lock_guard lock(locker_);
    auto it = eventListMap_.find(name);
    if (it != eventListMap_.end()) {
        firing_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        bool pruned = false;
        // Index loop: the vector is not changed while listeners run (their On() calls wait in pending_).
        Regs& regs = it->second;
        for (std::size_t i = 0; i < regs.size(); ++i) {
            detail::Registration& reg = *regs[i];
            if (reg.Gone()) {
                pruned = true;
                continue;
            }
            if (reg.Type() != type) {
                QLOG_ERROR("event error: {} fired with payload {}, registered with {}", name, type.name(),
                           reg.Type().name());
                continue;
            }
            lib::Error err;
            try {
                err = call(reg);
            } catch (const std::exception& e) {
                err = lib::Error::Other(e.what());
            } catch (...) {
                err = lib::Error::Other("unknown failure");
            }
            if (err) QLOG_ERROR("event error:{}", err.Message());
        }
        firing_.store(std::thread::id{}, std::memory_order_relaxed);
        if (pruned) {
            std::erase_if(regs, [](const auto& r) { return r->Gone(); });
            if (regs.empty()) eventListMap_.erase(it);
        }
    }
    if (!pending_.empty()) {
        for (auto& [n, reg] : pending_) {
            auto at = eventListMap_.find(n);
            if (at == eventListMap_.end()) at = eventListMap_.emplace(std::move(n), Regs{}).first;
            at->second.push_back(std::move(reg));
        }
        pending_.clear();
    }
}

bool EventManager::firingHere() const {
    // Only this thread ever stores its own id, so a relaxed load sees it exactly while it fires.
    return firing_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

std::size_t EventManager::Count(std::string_view name) const {
    std::lock_guard lock(locker_);
    auto it = eventListMap_.find(name);
    return it == eventListMap_.end() ? 0 : it->second.size();
}

}  // namespace qznn::push
