// Payloads of the connection events, fired by the gateway's actions and heard by the registry.
#pragma once

#include "push/connection.hpp"

#include <cstdint>

namespace qznn::push {

struct EventConnect {
    uint32_t UserID = 0;
    ConnectionPtr Conn;
};

struct EventPing {
    uint32_t UserID = 0;
    ConnectionPtr Conn;
};

struct EventDisconnect {
    uint32_t UserID = 0;
    ConnectionPtr Conn;
};

}  // namespace qznn::push
