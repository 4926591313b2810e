// The process's Redis client. Redis is only pinged at start-up; nothing else uses it.
#pragma once

#include "store/database.hpp"

#include <string>

namespace qznn::store {

// Connects to rdb.addr with rdb.password, selects rdb.db and sends one PING, each with a 5 s
// time-out. Returns the failure (connect, AUTH, SELECT or PING), or no error. The connection is
// kept as the process's client. rdb.pool_size is read but has no effect: the client is a single
// connection, which is all a one-time ping needs.
lib::Error InitClient();

// Closes the process's client (tests).
void CloseClient();

}  // namespace qznn::store
