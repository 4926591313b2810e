// The two executors of the process.
//
// Io(): the I/O threads (one per core, at least 2) that run every socket: HTTP, WebSocket,
// outbound writes and the gateway's HTTP client. Nothing on them blocks.
// Workers(): a bounded pool for everything that blocks: the engine lock, the database, round steps,
// sweeps and the chain refresher.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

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

private:
    Runtime();
    ~Runtime();

    boost::asio::io_context io_;
    boost::asio::thread_pool workers_;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
    std::vector<std::thread> ioThreads_;
};

}  // namespace qznn::lib
