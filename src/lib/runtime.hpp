// The three executors of the process.
//
// Io(): the I/O threads (one per core, at least 2) that run every socket: HTTP, WebSocket,
// outbound writes and the gateway's HTTP client. Nothing on them blocks.
// Workers(): a bounded pool for blocking work that belongs to no room: requests that touch no
// room or span rooms, the connect snapshot, record lists, sweeps and the chain refresher.
// Rooms(): a bounded pool under the rooms' lanes (engine::Game::LaneOf): everything done to one
// room, its players' requests and its round, runs there one at a time, so a busy room takes one of
// these threads and never a worker. Its threads may run at a lower CPU priority than the others
// (SetRoomThreadNice), so that on full cores sockets and the requests that touch no room go first.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "lib/error.hpp"

#include <sys/types.h>

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qznn::lib {

// The room threads' name, as ps, top and /proc/PID/task/TID/comm show it.
inline constexpr const char* kRoomThreadName = "qznn-room";
// The most SetRoomThreadNice accepts: the bottom of the nice scale above a process at 0.
inline constexpr int kMaxRoomThreadNice = 19;

class Runtime {
  public:
    // Starts the worker and room threads; the I/O threads wait for StartIo.
    Runtime();
    // Stop.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& Io() { return io_; }
    boost::asio::thread_pool& Workers() { return workers_; }
    boost::asio::io_context& Rooms() { return rooms_; }

    // Starts the I/O threads once; later calls do nothing.
    void StartIo();
    // Ends every thread and joins it, then destroys the handlers still queued (a session's
    // coroutine, a sweep's timer wait), so that what they hold is released while the objects they
    // refer to still exist. The executors stay valid for the objects made on them, which the owner
    // destroys before the runtime; nothing runs on them any more. Idempotent.
    void Stop();
    static std::size_t WorkerThreads();
    static std::size_t RoomThreads();

    // Puts every room thread at `nice` above the calling thread's nice value (0 to
    // kMaxRoomThreadNice; the process's threads start at the calling thread's). A lower priority
    // helps only where the server has its cores to itself; where other processes share them, the
    // rooms' work loses to those and rounds stall (seen on a loaded test machine). Call once at
    // start-up: raising a thread's nice needs no privilege, lowering it again does.
    Error SetRoomThreadNice(int nice);

    // Whether the calling thread is running the process's I/O context: blocking there (a lock
    // other rooms wait for, the database) stalls every socket that thread serves. Debug builds
    // assert it where blocking work starts (QZNN_ASSERT_NOT_ON_IO).
    static bool OnIoThread();

  private:
    // The executors with their shut-down step in reach (io_context and thread_pool keep it
    // protected and run it only in their destructors).
    struct IoContext : boost::asio::io_context {
        using boost::asio::execution_context::shutdown;
    };
    struct ThreadPool : boost::asio::thread_pool {
        using boost::asio::execution_context::shutdown;
        using boost::asio::thread_pool::thread_pool;
    };

    IoContext io_;
    ThreadPool workers_;
    IoContext rooms_;
    std::once_flag ioOnce_;
    std::once_flag stopOnce_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> roomsGuard_;
    std::vector<std::thread> roomThreads_;
    // The room threads' kernel ids, each added by its thread as it starts.
    std::mutex roomTidsMu_;
    std::condition_variable roomTidsCv_;
    std::vector<pid_t> roomTids_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> ioThreads_;
};

// Debug builds stop where blocking work starts on an I/O thread.
#ifdef NDEBUG
#define QZNN_ASSERT_NOT_ON_IO() ((void)0)
#else
#define QZNN_ASSERT_NOT_ON_IO() \
    assert(!::qznn::lib::Runtime::OnIoThread() && "blocking work on an I/O thread")
#endif

}  // namespace qznn::lib
