#include "lib/runtime.hpp"

#include "lib/log.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <algorithm>
#include <mutex>

namespace qznn::lib {
namespace {
// The cores this process may run on (taskset, a container's cpuset), not those the machine has:
// pools sized for fifteen cores but confined to two only add hand-overs between their threads.
std::size_t cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}
// Set on each I/O thread of a runtime for its life: whether blocking work would stall sockets.
thread_local bool t_onIo = false;

// A handler that throws would end its I/O or room thread and the process with it; the failure is
// logged and the thread goes on with the next handler. (Connections catch their own failures: this is the
// net under them.)
void runGuarded(boost::asio::io_context& io, const char* what) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            QLOG_ERROR("{} thread: a handler failed: {}", what, e.what());
        } catch (...) {
            QLOG_ERROR("{} thread: a handler failed", what);
        }
    }
}
}  // namespace

std::size_t Runtime::WorkerThreads() {
    return std::clamp<std::size_t>(cores() * 4, 8, 32);
}

// As many rooms at once as the workers: each runs its statements on a connection of its own, and
// the database's group commit needs several at once to share its flushes.
std::size_t Runtime::RoomThreads() {
    return WorkerThreads();
}

Runtime::Runtime() : workers_(WorkerThreads()), roomsGuard_(rooms_.get_executor()) {
    for (std::size_t i = 0; i < RoomThreads(); ++i)
        roomThreads_.emplace_back([this] {
            ::pthread_setname_np(::pthread_self(), kRoomThreadName);
            {
                std::lock_guard lock(roomTidsMu_);
                roomTids_.push_back(::gettid());
            }
            roomTidsCv_.notify_all();
            runGuarded(rooms_, "room");
        });
}

Error Runtime::SetRoomThreadNice(int nice) {
    if (nice < 0 || nice > kMaxRoomThreadNice)
        return Error::Invalid(
            fmt::format("room thread nice {} is outside 0 to {}", nice, kMaxRoomThreadNice));
    errno = 0;
    const int base = ::getpriority(PRIO_PROCESS, 0);  // the calling thread's
    if (errno != 0) return Error::Other("getpriority: " + std::system_category().message(errno));
    std::unique_lock lock(roomTidsMu_);
    roomTidsCv_.wait(lock, [this] { return roomTids_.size() == roomThreads_.size(); });
    for (pid_t tid : roomTids_)
        if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), base + nice) != 0)
            return Error::Other(
                fmt::format("setpriority of room thread {}: {}", tid, std::system_category().message(errno)));
    return {};
}

bool Runtime::OnIoThread() {
    return t_onIo;
}

Runtime::~Runtime() {
    Stop();
}

void Runtime::Stop() {
    std::call_once(stopOnce_, [this] {
        guard_.reset();
        io_.stop();
        for (auto& t : ioThreads_) t.join();
        workers_.stop();
        workers_.join();
        roomsGuard_.reset();
        rooms_.stop();
        for (auto& t : roomThreads_) t.join();
        // A handler destroyed here may post to another executor (a coroutine's frame releasing
        // what it held): the second round destroys what the first posted.
        for (int round = 0; round < 2; ++round) {
            io_.shutdown();
            workers_.shutdown();
            rooms_.shutdown();
        }
    });
}

void Runtime::StartIo() {
    std::call_once(ioOnce_, [this] {
        guard_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            io_.get_executor());
        std::size_t n = std::max<std::size_t>(2, cores());
        for (std::size_t i = 0; i < n; ++i)
            ioThreads_.emplace_back([this] {
                t_onIo = true;
                runGuarded(io_, "I/O");
            });
    });
}

}  // namespace qznn::lib
