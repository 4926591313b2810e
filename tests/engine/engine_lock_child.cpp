// Helper program for the engine lock tests: one misuse of the engine's own lock.
//   reentrant   the holder takes it a second time
//   wait        another thread waits for it while it is held (the real 30 s limit)
//   unheld      an operation that expects the lock held is called without it
#include "engine/game.hpp"
#include "lib/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct NoPushes : qznn::engine::Outbox::Sink {
    void Send(uint32_t, const qznn::push::Msg&) override {}
    void Ready(uint32_t, uint32_t, std::string) override {}
    std::vector<uint32_t> Online() override { return {}; }
};

// The program's engine, never destroyed: the misuse ends the process.
qznn::engine::Game& game() {
    static auto* runtime = new qznn::lib::Runtime();
    static auto* made = [] {
        qznn::engine::Collaborators with;
        with.pushes = std::make_unique<NoPushes>();
        with.clock = qznn::engine::Clock::System(runtime->Rooms().get_executor());
        with.workers = runtime->Workers().get_executor();
        return new qznn::engine::Game(std::move(with));
    }();
    return *made;
}

[[gnu::noinline]] void holdEngineLock(std::atomic<bool>& taken) {
    game().locker.lock();
    taken = true;
    std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    std::string mode = argv[1];
    auto& g = game();
    if (mode == "reentrant") {
        std::lock_guard<qznn::lib::WatchedMutex> first(g.locker);
        std::lock_guard<qznn::lib::WatchedMutex> second(g.locker);
    } else if (mode == "wait") {
        std::atomic<bool> taken{false};
        std::thread holder([&] { holdEngineLock(taken); });
        while (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g.Leave(1, true);
        holder.detach();
    } else if (mode == "unheld") {
        g.GetLogNoLock(1);
    } else {
        return 64;
    }
    std::fputs("no report\n", stderr);
    return 0;
}
