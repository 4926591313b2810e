// The gzip body of a push that carries the lobby's long lists (every room, every seated user: the
// connect snapshot, the room/info reply). Compressed once as a whole, such a body costs every
// connect tens of milliseconds at thousands of players; here it is compressed in pieces (lib
// DeflatePiece), and the lists' pieces are kept and reused wherever the same bytes recur, so a
// body pays for its own fields and for the parts of the lists that changed since the last one.
// The stream's data is the body, byte for byte; only the compressed bytes differ from a one-shot
// compression.
//
// A list piece is a run of consecutive elements of one list field. Runs are cut after an element
// whose first field (its id) hashes to a chosen residue, so a changed, added or removed element
// changes the piece it falls in and leaves the others as they were, whatever the ids and however
// the list is ordered.
#pragma once

#include "lib/error.hpp"
#include "lib/gzip.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qznn::push {

// Where a body carries its lists: the bytes of one message inside the body, and the numbers of its
// repeated fields that hold the list elements.
struct ListFields {
    std::size_t begin = 0;  // the message's bytes in the body
    std::size_t end = 0;
    std::uint32_t fields[2] = {0, 0};
};

// The lists of a push body (kind byte, then the message): those of a Connect, and those of a
// TableInfo carried in a MsgResp. Nothing for other kinds or for a body that does not parse.
std::optional<ListFields> ListsOf(std::uint32_t notifyType, std::string_view body);

// Compressed list pieces keyed by their exact bytes. Safe from any thread: one lock, held for the
// lookups and the stores of a body, never while compressing. Holds two generations: the current
// one takes what is stored and what is found in the older one; once it holds `maxBytes`, it
// becomes the older one and the one before is dropped (with whatever no body used since).
class ListPieceCache {
  public:
    explicit ListPieceCache(std::size_t maxBytes);

    struct Stats {
        std::uint64_t hits = 0;
        std::uint64_t misses = 0;  // pieces compressed because no piece of the same bytes was kept
    };
    Stats Counts() const;

    // Appends to `out` the gzip stream of `body`, the pieces of `lists` taken from the cache or
    // compressed and kept. A zlib failure is returned and nothing is appended.
    lib::Error AppendGzip(std::string& out, std::string_view body, const ListFields& lists);

    // The process's cache, used by the push framing.
    static ListPieceCache& Shared();

  private:
    struct Kept {
        std::string raw;
        lib::DeflatePiece piece;
    };
    using Generation = std::unordered_map<std::uint64_t, std::shared_ptr<const Kept>>;

    std::shared_ptr<const Kept> findLocked(std::uint64_t hash, std::string_view raw);
    void storeLocked(std::uint64_t hash, std::shared_ptr<const Kept> kept);

    const std::size_t maxBytes_;
    mutable std::mutex mu_;
    Generation current_;
    Generation older_;
    std::size_t currentBytes_ = 0;
    Stats stats_;
};

}  // namespace qznn::push
