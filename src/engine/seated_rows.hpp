// The users rows of the seated players, as the connect snapshot and the lobby list them, read once
// for all the requests that wait at the same time.
//
// A request is served only by a read that began after it asked, so every row it shows is what the
// database held at some moment of that request, as if it had read the rows itself; requests that
// arrive while a read is under way share the next one. With N players seated and connects arriving
// faster than a read of N rows takes, the reads run back to back instead of one per connect.
#pragma once

#include "lib/error.hpp"
#include "store/user.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qznn::engine {

// One read: the ids asked for (ascending) and the rows the database returned for them (ascending
// id; an id without a row has none).
struct SeatedRowsRead {
    std::vector<uint32_t> asked;
    std::vector<store::User> rows;
    lib::Error err;

    bool Asked(uint32_t id) const;
    const store::User* Find(uint32_t id) const;
};

class SeatedRows {
  public:
    // `ids` names the users to read (called without any lock of the caller's, it takes the table
    // lock itself); `read` reads their rows.
    using Ids = std::function<std::vector<uint32_t>()>;
    using Read = std::function<lib::Error(const std::vector<uint32_t>& ids, std::vector<store::User>& rows)>;
    SeatedRows(Ids ids, Read read) : ids_(std::move(ids)), read_(std::move(read)) {}

    // A read that began after this call: made by this thread, or by another whose read began later
    // than this call and is shared. Blocks (worker pool only) while a read is under way.
    std::shared_ptr<const SeatedRowsRead> Fresh();
    // Callers waiting now for a read to begin or end (diagnostics, tests).
    std::size_t Waiting();

  private:
    Ids ids_;
    Read read_;
    std::mutex mu_;
    std::condition_variable done_;
    std::size_t waiting_ = 0;
    uint64_t started_ = 0;  // reads begun
    bool reading_ = false;  // one is under way
    uint64_t lastNo_ = 0;   // the number of the latest finished read
    std::shared_ptr<const SeatedRowsRead> last_;
};

}  // namespace qznn::engine
