/*
 * Lets callers that wait at the same time share one database read, using read numbers. Fresh works
 * out the lowest number that may serve it, then waits on the condition variable or becomes the
 * reader, running both callbacks with the mutex released and publishing under it. Published reads
 * are const, so Asked and Find search their sorted vectors without locking.
 */
#include "engine/seated_rows.hpp"

#include <algorithm>

namespace qznn::engine {

bool SeatedRowsRead::Asked(uint32_t id) const {
    return std::binary_search(asked.begin(), asked.end(), id);
}

const store::User* SeatedRowsRead::Find(uint32_t id) const {
    auto it = std::lower_bound(rows.begin(), rows.end(), id,
                               [](const store::User& u, uint32_t v) { return u.ID < v; });
    return it != rows.end() && it->ID == id ? &*it : nullptr;
}

std::size_t SeatedRows::Waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_;
}

std::shared_ptr<const SeatedRowsRead> SeatedRows::Fresh() {
    std::unique_lock<std::mutex> lock(mu_);
    // A read under way now began before this call: the next one to begin is the first that serves.
    const uint64_t need = started_ + 1;
    // If read 4 is under way, need is 5: the end of 4 wakes the waiters unserved, one makes read 5
    // and the rest share it.
    for (;;) {
        if (lastNo_ >= need) return last_;
        if (!reading_) break;
        ++waiting_;
        done_.wait(lock);
        --waiting_;
    }
    reading_ = true;
    const uint64_t no = ++started_;
    lock.unlock();

    auto read = std::make_shared<SeatedRowsRead>();
    try {
        read->asked = ids_();
        std::sort(read->asked.begin(), read->asked.end());
        read->asked.erase(std::unique(read->asked.begin(), read->asked.end()), read->asked.end());
        if (!read->asked.empty()) read->err = read_(read->asked, read->rows);
    } catch (...) {
        lock.lock();
        reading_ = false;
        done_.notify_all();
        throw;
    }
    std::sort(read->rows.begin(), read->rows.end(),
              [](const store::User& a, const store::User& b) { return a.ID < b.ID; });

    lock.lock();
    reading_ = false;
    lastNo_ = no;
    last_ = read;
    done_.notify_all();
    return read;
}

}  // namespace qznn::engine
