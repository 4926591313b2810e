// A lobby of rooms and seated users, and the connect snapshot and room/info table that list it as
// the engine fills them: for the framing's tests and benchmark.
#pragma once

#include "game.pb.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qznn::push::testing {

struct Lobby {
    struct Seats {
        std::uint32_t id = 0;
        std::string name;
        bool needPwd = false;
        gameproto::RoomType type = gameproto::RoomTypeFree;
        std::array<std::uint32_t, 5> chairs{};
    };
    std::vector<Seats> rooms;  // in the snapshot's order
    struct Face {
        std::string name;
        std::string img;
    };
    std::map<std::uint32_t, Face> users;  // the seated, by id
    std::uint32_t nextUser = 0;

    // The 100 fixed rooms, then created ones up to `roomCount`, their chairs filled in order by
    // `seated` users numbered from `firstUser`.
    static Lobby Make(std::size_t roomCount, std::size_t seated, std::uint32_t firstUser = 100000) {
        Lobby l;
        for (std::uint32_t id = 1; id <= roomCount; ++id) {
            Seats& r = l.rooms.emplace_back();
            r.id = id;
            r.name = id <= 100 ? fmt::format("房间{}", id) : "flood";
            r.needPwd = id > 100;
            r.type = id <= 50 || id > 100 ? gameproto::RoomTypeFree : gameproto::RoomTypeNormal;
        }
        l.nextUser = firstUser;
        for (std::size_t i = 0; i < seated && i / 5 < l.rooms.size(); ++i)
            l.Sit(l.rooms[i / 5], i % 5, l.nextUser++);
        return l;
    }

    void Sit(Seats& room, std::size_t chair, std::uint32_t user) {
        if (room.chairs[chair] != 0) users.erase(room.chairs[chair]);
        room.chairs[chair] = user;
        if (user != 0) users[user] = Face{fmt::format("bot{}", user), ""};
    }

    // A seat changes hands: the player on chair `chair` of the `roomIndex`th room leaves and a new
    // player sits there.
    void Replace(std::size_t roomIndex, std::size_t chair) { Sit(rooms[roomIndex], chair, nextUser++); }

    template <class M>
    static void FillRoom(M& out, const Seats& r) {
        out.set_id(r.id);
        out.set_name(r.name);
        out.set_needpwd(r.needPwd);
        out.set_roomtype(r.type);
        out.set_baseamount(3);
        out.set_chairuserid1(r.chairs[0]);
        out.set_chairuserid2(r.chairs[1]);
        out.set_chairuserid3(r.chairs[2]);
        out.set_chairuserid4(r.chairs[3]);
        out.set_chairuserid5(r.chairs[4]);
    }

    template <class List>
    void FillUsers(List& out) const {
        for (const auto& [id, face] : users) {
            gameproto::User* u = out.Add();
            u->set_userid(id);
            u->set_name(face.name);
            u->set_img(face.img);
        }
    }

    // The snapshot of `user`, seated in the `ownRoom`th room (or nowhere, when past the end).
    gameproto::Connect Snapshot(std::uint32_t user, std::size_t ownRoom = SIZE_MAX) const {
        gameproto::Connect c;
        c.set_userid(user);
        c.set_name(fmt::format("Bot {}", user));
        c.set_balance(1234.56);
        for (const Seats& r : rooms) FillRoom(*c.add_roomlist(), r);
        FillUsers(*c.mutable_userlist());
        gameproto::RoomDetail* d = c.mutable_roomdetail();
        if (ownRoom < rooms.size()) {
            const Seats& own = rooms[ownRoom];
            FillRoom(*d, own);
            d->set_status(1);
            d->set_timenow(1798761600);
            for (std::uint32_t id : own.chairs) {
                if (id == 0) continue;
                gameproto::RoomUser* u = d->add_roomuserlist();
                u->set_userid(id);
                u->set_status(1);
                u->set_balance(1000);
                u->set_credits(50);
            }
        }
        c.set_credits(77.5);
        return c;
    }

    gameproto::TableInfo Table() const {
        gameproto::TableInfo t;
        for (const Seats& r : rooms) FillRoom(*t.add_roomlist(), r);
        FillUsers(*t.mutable_userlist());
        return t;
    }
};

}  // namespace qznn::push::testing
