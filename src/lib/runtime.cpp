#include "lib/runtime.hpp"

#include <algorithm>
#include <mutex>

namespace qznn::lib {
namespace {
std::size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }
std::once_flag g_ioOnce;
}  // namespace

std::size_t Runtime::WorkerThreads() { return std::clamp<std::size_t>(cores() * 4, 8, 32); }

Runtime::Runtime() : workers_(WorkerThreads()) {}

Runtime::~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : ioThreads_) t.join();
    workers_.join();
}

Runtime& Runtime::Instance() {
    // Never destroyed: detached tasks may still post to it while the process exits.
    static Runtime* r = new Runtime();
    return *r;
}

void Runtime::StartIo() {
    std::call_once(g_ioOnce, [this] {
        guard_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            io_.get_executor());
        std::size_t n = std::max<std::size_t>(2, cores());
        for (std::size_t i = 0; i < n; ++i) ioThreads_.emplace_back([this] { io_.run(); });
    });
}

std::size_t Runtime::IoThreads() const { return ioThreads_.size(); }

}  // namespace qznn::lib
