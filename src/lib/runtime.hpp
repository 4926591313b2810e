// The two executors of the process.
//
// Io(): the I/O threads (one per core, at least 2) that run every socket: HTTP, WebSocket,
// outbound writes and the gateway's HTTP client. Nothing on them blocks.
// Workers(): a bounded pool for everything that blocks: the engine lock, the database, round steps,
// sweeps and the chain refresher.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cassert>
#include <memory>
#include <thread>
#include <vector>

namespace qznn::lib {

class Runtime {
  public:
    static Runtime& Instance();

    boost::asio::io_context& Io() { return io_; }
    boost::asio::thread_pool& Workers() { return workers_; }

    // Starts the I/O threads once; later calls do nothing.
    void StartIo();
    static std::size_t WorkerThreads();

    // Whether the calling thread is running the process's I/O context: blocking there (a lock
    // other rooms wait for, the database) stalls every socket that thread serves. Debug builds
    // assert it where blocking work starts (QZNN_ASSERT_NOT_ON_IO).
    static bool OnIoThread();

  private:
    Runtime();
    ~Runtime();

    boost::asio::io_context io_;
    boost::asio::thread_pool workers_;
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
