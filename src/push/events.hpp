// Payloads of the connection events, fired by the gateway's actions and heard by the registry.
#pragma once

#include "push/connection.hpp"
#include "push/online_user.hpp"

#include "store/user.hpp"

namespace qznn::push {

struct EventConnect {
    store::User UserModel;
    ConnectionPtr Conn;
};

struct EventPing {
    store::User UserModel;
    ConnectionPtr Conn;
};

struct EventDisconnect {
    store::User UserModel;
    ConnectionPtr Conn;
};

}  // namespace qznn::push
