#include "push/list_pieces.hpp"

#include "game.pb.h"

#include <google/protobuf/any.pb.h>

#include <algorithm>
#include <functional>

namespace qznn::push {
namespace {

// A list piece ends after an element of n bytes with a chance of n in kPieceBytes, decided by a
// hash of the element's id: pieces of about kPieceBytes, small enough that a seat change
// recompresses little and large enough that level 9 still finds most of what one stream would.
constexpr std::uint64_t kPieceBytes = 4096;
// A run of elements without a cut (ids that hash alike) is cut here anyway.
constexpr std::size_t kMaxPieceBytes = 64 * 1024;
constexpr std::size_t kSharedCacheBytes = 8u << 20;

constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kFixed64 = 1;
constexpr std::uint32_t kLengthDelimited = 2;
constexpr std::uint32_t kFixed32 = 5;

bool readVarint(std::string_view b, std::size_t& pos, std::size_t end, std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && pos < end; shift += 7) {
        const auto byte = static_cast<unsigned char>(b[pos++]);
        v |= static_cast<std::uint64_t>(byte & 0x7fu) << shift;
        if ((byte & 0x80u) == 0) return true;
    }
    return false;
}

// One field of a message: its number and wire type, its value's bytes (a length-delimited
// field's contents), and where the next field starts.
struct Field {
    std::uint32_t number = 0;
    std::uint32_t wireType = 0;
    std::size_t valueBegin = 0;
    std::size_t valueEnd = 0;
    std::uint64_t varint = 0;
};

// Reads the field at `pos` (not past `end`) and moves `pos` past it; false for bytes that are not
// a field of the four wire types the protocol uses.
bool readField(std::string_view b, std::size_t& pos, std::size_t end, Field& f) {
    std::uint64_t tag = 0;
    if (!readVarint(b, pos, end, tag)) return false;
    f.number = static_cast<std::uint32_t>(tag >> 3);
    f.wireType = static_cast<std::uint32_t>(tag & 7u);
    f.valueBegin = pos;
    switch (f.wireType) {
        case kVarint:
            if (!readVarint(b, pos, end, f.varint)) return false;
            break;
        case kFixed64:
        case kFixed32: {
            const std::size_t n = f.wireType == kFixed64 ? 8 : 4;
            if (end - pos < n) return false;
            pos += n;
            break;
        }
        case kLengthDelimited: {
            std::uint64_t n = 0;
            if (!readVarint(b, pos, end, n) || n > end - pos) return false;
            f.valueBegin = pos;
            pos += static_cast<std::size_t>(n);
            break;
        }
        default:
            return false;
    }
    f.valueEnd = pos;
    return f.number != 0;
}

// The value bytes of the first length-delimited field `number` of the message in [begin, end).
std::optional<std::pair<std::size_t, std::size_t>> findField(std::string_view b, std::size_t begin,
                                                             std::size_t end, std::uint32_t number) {
    Field f;
    for (std::size_t pos = begin; pos < end;) {
        if (!readField(b, pos, end, f)) return std::nullopt;
        if (f.number == number && f.wireType == kLengthDelimited)
            return std::make_pair(f.valueBegin, f.valueEnd);
    }
    return std::nullopt;
}

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Whether a piece ends after the list element of `size` bytes whose contents are [begin, end):
// decided by the element's first field when it is a number (the id of a room or a user), else by
// all its bytes.
bool cutAfter(std::string_view b, std::size_t begin, std::size_t end, std::size_t size) {
    Field first;
    std::size_t pos = begin;
    std::uint64_t key = 0;
    if (begin < end && readField(b, pos, end, first) && first.wireType == kVarint)
        key = first.varint;
    else
        key = std::hash<std::string_view>{}(b.substr(begin, end - begin));
    return mix(key) % kPieceBytes < size;
}

// A stretch of the body: a list piece, or bytes of this body's own.
struct Span {
    std::size_t begin;
    std::size_t end;
    bool listed;
};

// The body cut into spans, or nothing when the lists' message does not parse.
std::optional<std::vector<Span>> cut(std::string_view body, const ListFields& lists) {
    std::vector<Span> spans;
    std::size_t ownFrom = 0;
    std::optional<std::size_t> runFrom;
    std::uint32_t runField = 0;
    auto endRun = [&](std::size_t at) {
        if (!runFrom) return;
        spans.push_back(Span{*runFrom, at, true});
        runFrom.reset();
        ownFrom = at;
    };
    Field f;
    for (std::size_t pos = lists.begin; pos < lists.end;) {
        const std::size_t at = pos;
        if (!readField(body, pos, lists.end, f)) return std::nullopt;
        const bool element =
            f.wireType == kLengthDelimited && (f.number == lists.fields[0] || f.number == lists.fields[1]);
        if (!element) {
            endRun(at);
            continue;
        }
        if (runFrom && runField != f.number) endRun(at);
        if (!runFrom) {
            if (at > ownFrom) spans.push_back(Span{ownFrom, at, false});
            runFrom = at;
            runField = f.number;
        }
        if (cutAfter(body, f.valueBegin, f.valueEnd, pos - at) || pos - *runFrom >= kMaxPieceBytes)
            endRun(pos);
    }
    endRun(lists.end);
    if (body.size() > ownFrom) spans.push_back(Span{ownFrom, body.size(), false});
    return spans;
}

}  // namespace

std::optional<ListFields> ListsOf(std::uint32_t notifyType, std::string_view body) {
    if (body.empty()) return std::nullopt;
    if (notifyType == gameproto::NotifyTypeConnect) {
        return ListFields{
            1,
            body.size(),
            {gameproto::Connect::kRoomListFieldNumber, gameproto::Connect::kUserListFieldNumber}};
    }
    if (notifyType != gameproto::NotifyTypeMsgResp) return std::nullopt;
    // The room/info reply: a TableInfo packed in the reply's data.
    static const std::string kTableInfoURL =
        "type.googleapis.com/" + gameproto::TableInfo::descriptor()->full_name();
    auto any = findField(body, 1, body.size(), gameproto::MsgResp::kDataFieldNumber);
    if (!any) return std::nullopt;
    auto url = findField(body, any->first, any->second, google::protobuf::Any::kTypeUrlFieldNumber);
    if (!url || body.substr(url->first, url->second - url->first) != kTableInfoURL) return std::nullopt;
    auto value = findField(body, any->first, any->second, google::protobuf::Any::kValueFieldNumber);
    if (!value) return std::nullopt;
    return ListFields{
        value->first,
        value->second,
        {gameproto::TableInfo::kRoomListFieldNumber, gameproto::TableInfo::kUserListFieldNumber}};
}

ListPieceCache::ListPieceCache(std::size_t maxBytes) : maxBytes_(maxBytes) {}

ListPieceCache& ListPieceCache::Shared() {
    static ListPieceCache cache(kSharedCacheBytes);
    return cache;
}

ListPieceCache::Stats ListPieceCache::Counts() const {
    std::lock_guard lock(mu_);
    return stats_;
}

std::shared_ptr<const ListPieceCache::Kept> ListPieceCache::findLocked(std::uint64_t hash,
                                                                       std::string_view raw) {
    if (auto it = current_.find(hash); it != current_.end() && it->second->raw == raw) return it->second;
    auto it = older_.find(hash);
    if (it == older_.end() || it->second->raw != raw) return nullptr;
    std::shared_ptr<const Kept> kept = it->second;
    storeLocked(hash, kept);
    return kept;
}

void ListPieceCache::storeLocked(std::uint64_t hash, std::shared_ptr<const Kept> kept) {
    auto [it, added] = current_.try_emplace(hash, kept);
    if (!added) {
        it->second = std::move(kept);  // another body's piece of the same hash: the newest wins
        return;
    }
    currentBytes_ += it->second->raw.size() + it->second->piece.deflated.size();
    if (currentBytes_ < maxBytes_) return;
    older_ = std::move(current_);
    current_.clear();
    currentBytes_ = 0;
}

lib::Error ListPieceCache::AppendGzip(std::string& out, std::string_view body, const ListFields& lists) {
    std::optional<std::vector<Span>> cutBody = cut(body, lists);
    // Bytes that do not parse as the lists' message are compressed as one piece of the body's own.
    const std::vector<Span> spans =
        cutBody ? std::move(*cutBody) : std::vector<Span>{Span{0, body.size(), false}};

    auto raw = [&](const Span& s) { return body.substr(s.begin, s.end - s.begin); };
    std::vector<std::uint64_t> hashes(spans.size());
    std::vector<std::shared_ptr<const Kept>> kept(spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i)
        if (spans[i].listed) hashes[i] = std::hash<std::string_view>{}(raw(spans[i]));
    {
        std::lock_guard lock(mu_);
        for (std::size_t i = 0; i < spans.size(); ++i)
            if (spans[i].listed) kept[i] = findLocked(hashes[i], raw(spans[i]));
    }
    std::vector<lib::DeflatePiece> own;
    own.reserve(spans.size());
    std::vector<std::size_t> made;  // listed spans compressed now
    std::vector<const lib::DeflatePiece*> pieces(spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (kept[i]) {
            pieces[i] = &kept[i]->piece;
            continue;
        }
        lib::Result<lib::DeflatePiece> piece = lib::DeflateAlone(raw(spans[i]));
        if (!piece) return piece.error();
        if (spans[i].listed) {
            kept[i] = std::make_shared<const Kept>(Kept{std::string(raw(spans[i])), std::move(*piece)});
            pieces[i] = &kept[i]->piece;
            made.push_back(i);
        } else {
            own.push_back(std::move(*piece));
            pieces[i] = &own.back();
        }
    }
    {
        std::lock_guard lock(mu_);
        for (std::size_t i : made) storeLocked(hashes[i], kept[i]);
        const auto listed = std::count_if(spans.begin(), spans.end(), [](const Span& s) { return s.listed; });
        stats_.hits += static_cast<std::uint64_t>(listed) - made.size();
        stats_.misses += made.size();
    }
    lib::AppendSplicedGzip(out, pieces);
    return {};
}

}  // namespace qznn::push
