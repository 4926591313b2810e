// The framing of the pushes that list the lobby (the connect snapshot, the room/info reply): their
// lists are compressed in pieces kept between pushes, and what a client inflates must be exactly
// the plain framing of the message, whatever changed since the last push.
#include "push/list_pieces.hpp"
#include "push/frame.hpp"

#include "client/frame_codec.hpp"
#include "game.pb.h"
#include "lib/gzip.hpp"

#include "lobby.hpp"

#include <google/protobuf/any.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace qznn::push {
namespace {

using testing::Lobby;

// The plain framing of a body: data type 0, the kind byte, the message.
std::string plainBody(std::uint32_t kind, const std::string& data) {
    return std::string(1, static_cast<char>(kind)) + data;
}

// Frames `data`, inflates the frame as a client does and checks it against the plain framing.
// The frame's data type, or -1.
int frameAndCheck(std::uint32_t kind, const std::string& data, const std::string& what) {
    lib::Result<Connection::Frame> frame = BuildFrame(kind, data);
    if (!frame) {
        ADD_FAILURE() << what << ": " << frame.error();
        return -1;
    }
    lib::Result<client::Push> p = client::DecodePush(**frame);
    if (!p) {
        ADD_FAILURE() << what << ": " << p.error();
        return -1;
    }
    EXPECT_EQ(p->kind, kind & 0xffu) << what;
    EXPECT_TRUE(p->data == data) << what << ": the data differs from the message's bytes";
    if (p->dataType == gameproto::DataTypeGZip) {
        lib::Result<std::string> body = lib::Gunzip(std::string_view(**frame).substr(1));
        EXPECT_TRUE(body && *body == plainBody(kind, data)) << what << ": zlib inflates another body";
    } else {
        EXPECT_EQ((*frame)->substr(1), plainBody(kind, data)) << what;
    }
    return p->dataType;
}

std::string roomInfoReply(const gameproto::TableInfo& table) {
    gameproto::MsgResp r;
    r.set_once("once-7");
    r.mutable_data()->PackFrom(table);
    return r.SerializeAsString();
}

TEST(ListFrames, InflateToThePlainFraming) {
    Lobby large = Lobby::Make(1400, 7000);
    Lobby justOver = Lobby::Make(0, 0);
    gameproto::Connect pad = justOver.Snapshot(9);
    // A Connect of exactly 1024 bytes: one byte past the threshold with its kind byte.
    pad.set_img(std::string(1024 - pad.ByteSizeLong() - 3, 'i'));
    gameproto::MsgResp records;
    gameproto::Connect notTable = large.Snapshot(1);
    records.mutable_data()->PackFrom(notTable);
    struct Case {
        const char* name;
        std::uint32_t kind;
        std::string data;
        int type;
    };
    const Case cases[] = {
        {"empty lobby", gameproto::NotifyTypeConnect, Lobby::Make(0, 0).Snapshot(7).SerializeAsString(),
         gameproto::DataTypeNormal},
        {"a few rooms, under the threshold", gameproto::NotifyTypeConnect,
         Lobby::Make(8, 6).Snapshot(100000, 0).SerializeAsString(), gameproto::DataTypeNormal},
        {"just past the threshold", gameproto::NotifyTypeConnect, pad.SerializeAsString(),
         gameproto::DataTypeGZip},
        {"the fixed rooms, nobody seated", gameproto::NotifyTypeConnect,
         Lobby::Make(100, 0).Snapshot(3).SerializeAsString(), gameproto::DataTypeGZip},
        {"1,400 rooms, 7,000 seated, the user seated", gameproto::NotifyTypeConnect,
         large.Snapshot(100007, 1).SerializeAsString(), gameproto::DataTypeGZip},
        {"the same lobby, the user seated nowhere", gameproto::NotifyTypeConnect,
         large.Snapshot(99).SerializeAsString(), gameproto::DataTypeGZip},
        {"the room/info reply", gameproto::NotifyTypeMsgResp, roomInfoReply(large.Table()),
         gameproto::DataTypeGZip},
        {"a reply carrying another message", gameproto::NotifyTypeMsgResp, records.SerializeAsString(),
         gameproto::DataTypeGZip},
        {"a Connect kind whose bytes are no Connect", gameproto::NotifyTypeConnect,
         std::string(3000, '\xff') + "tail", gameproto::DataTypeGZip},
    };
    ASSERT_EQ(pad.ByteSizeLong(), 1024u);
    for (const auto& c : cases) EXPECT_EQ(frameAndCheck(c.kind, c.data, c.name), c.type) << c.name;
}

// Whatever bytes come with a lobby kind (the notification endpoint sends any content), the frame
// inflates to them: mangled snapshots and replies, cut short, with bytes flipped or let in.
TEST(ListFrames, MangledBodiesInflateToThemselves) {
    Lobby lobby = Lobby::Make(300, 1400);
    const std::string originals[] = {lobby.Snapshot(100002, 0).SerializeAsString(),
                                     roomInfoReply(lobby.Table())};
    std::mt19937 rng(20270104);
    for (int i = 0; i < 300; ++i) {
        std::string data = originals[static_cast<std::size_t>(i) % 2];
        for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits) {
            const std::size_t at = rng() % data.size();
            switch (rng() % 3) {
                case 0:
                    data[at] = static_cast<char>(rng());
                    break;
                case 1:
                    data.resize(std::max<std::size_t>(at, kGzipAbove));
                    break;
                default:
                    data.insert(at, std::string(1 + rng() % 9, static_cast<char>(rng())));
                    break;
            }
        }
        const std::uint32_t kind = i % 2 == 0 ? gameproto::NotifyTypeConnect : gameproto::NotifyTypeMsgResp;
        lib::Result<Connection::Frame> frame = BuildFrame(kind, data);
        ASSERT_TRUE(frame) << i;
        lib::Result<std::string> body = lib::Gunzip(std::string_view(**frame).substr(1));
        ASSERT_TRUE(body) << i << ": " << body.error();
        ASSERT_TRUE(*body == plainBody(kind, data)) << "mangled body " << i;
    }
}

// Bodies that are not lobby lists keep the one-shot compression, byte for byte.
TEST(ListFrames, OtherBodiesKeepTheOneShotStream) {
    gameproto::MsgResp records;
    records.mutable_data()->PackFrom(Lobby::Make(300, 1000).Snapshot(1));
    const std::string data = records.SerializeAsString();
    for (std::uint32_t kind :
         {std::uint32_t{gameproto::NotifyTypeMsgResp}, std::uint32_t{gameproto::NotifyTypeOpenFinish}}) {
        lib::Result<Connection::Frame> frame = BuildFrame(kind, data);
        ASSERT_TRUE(frame);
        EXPECT_EQ((*frame)->substr(1), *lib::GZIPEn(plainBody(kind, data))) << kind;
    }
}

// Two pushes with a change between them: the second shows the change, and only the pieces the
// change falls in are compressed again.
TEST(ListFrames, ASecondPushShowsWhatChangedAndRecompressesOnlyThat) {
    struct Case {
        const char* name;
        std::function<void(Lobby&)> change;
        std::uint64_t maxMisses;  // pieces compressed anew by the second push
    };
    const Case cases[] = {
        {"nothing", [](Lobby&) {}, 0},
        {"a seat changes hands (ids of the same length)", [](Lobby& l) { l.Replace(700, 2); }, 4},
        {"a seat is emptied", [](Lobby& l) { l.Sit(l.rooms[3], 4, 0); }, 4},
        {"a user's name changes, same length", [](Lobby& l) { l.users.begin()->second.name[0] = 'B'; }, 2},
        {"a room is created at the front",
         [](Lobby& l) {
             Lobby::Seats r;
             r.id = 5000;
             r.name = "flood";
             l.rooms.insert(l.rooms.begin(), r);
         },
         2},
        {"a room is removed",
         [](Lobby& l) {
             for (std::uint32_t id : l.rooms[900].chairs) l.users.erase(id);
             l.rooms.erase(l.rooms.begin() + 900);
         },
         4},
    };
    for (const auto& c : cases) {
        Lobby lobby = Lobby::Make(1400, 6990, 200000);
        for (std::uint32_t kind :
             {std::uint32_t{gameproto::NotifyTypeConnect}, std::uint32_t{gameproto::NotifyTypeMsgResp}}) {
            auto data = [&] {
                return kind == gameproto::NotifyTypeConnect ? lobby.Snapshot(200003, 0).SerializeAsString()
                                                            : roomInfoReply(lobby.Table());
            };
            const std::string name = fmt::format("{} (kind {})", c.name, kind);
            frameAndCheck(kind, data(), name + ", first");
            Lobby before = lobby;
            c.change(lobby);
            const ListPieceCache::Stats was = ListPieceCache::Shared().Counts();
            EXPECT_EQ(frameAndCheck(kind, data(), name + ", second"), gameproto::DataTypeGZip) << name;
            const ListPieceCache::Stats now = ListPieceCache::Shared().Counts();
            EXPECT_LE(now.misses - was.misses, c.maxMisses) << name;
            // Some 180 KB of lists in pieces of about 4 KB: the rest come from the cache.
            EXPECT_GE(now.hits + now.misses - was.hits - was.misses, 20u)
                << name << ": the lists in many pieces";
            lobby = before;
        }
    }
}

// A kept piece is only ever served for the very bytes it was made from: many lobbies that differ
// in one id each, framed from several threads at once, all inflate to their own bytes.
TEST(ListFrames, ConcurrentPushesOfDifferentLobbiesEachGetTheirOwn) {
    std::vector<std::string> bodies;
    for (int i = 0; i < 8; ++i) {
        Lobby l = Lobby::Make(400, 2000, 300000);
        l.Sit(l.rooms[static_cast<std::size_t>(i) * 37], 1, 400000 + static_cast<std::uint32_t>(i));
        bodies.push_back(l.Snapshot(1).SerializeAsString());
    }
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round) {
                const std::string& data = bodies[static_cast<std::size_t>(t * 3 + round) % bodies.size()];
                lib::Result<Connection::Frame> frame = BuildFrame(gameproto::NotifyTypeConnect, data);
                lib::Result<std::string> body = frame ? lib::Gunzip(std::string_view(**frame).substr(1))
                                                      : lib::Result<std::string>(frame.error());
                if (!body || *body != plainBody(gameproto::NotifyTypeConnect, data)) ++bad;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace qznn::push
