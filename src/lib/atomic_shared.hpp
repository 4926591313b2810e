// A shared pointer that one thread replaces while others load it, neither waiting for anything a
// caller holds: a load copies the pointer and takes a reference, a store swaps it in, each inside
// a spin of those few instructions on a flag of its own. Loaded objects stay alive as long as their
// holder keeps them; the one a store replaces is released by the storing thread, after the swap.
//
// The standard library's atomic shared pointer is built the same way in libstdc++, but its load
// gives its flag back with relaxed order, so a store that follows is not ordered after the load's
// read (ThreadSanitizer reports it): this one releases the flag with release order on both sides.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

namespace qznn::lib {

template <class T>
class AtomicShared {
  public:
    AtomicShared() = default;
    explicit AtomicShared(std::shared_ptr<T> value) : value_(std::move(value)) {}
    AtomicShared(const AtomicShared&) = delete;
    AtomicShared& operator=(const AtomicShared&) = delete;

    std::shared_ptr<T> Load() const {
        Spin spin(busy_);
        return value_;
    }
    void Store(std::shared_ptr<T> value) {
        {
            Spin spin(busy_);
            value_.swap(value);
        }
        // `value` now holds the replaced object, released here, outside the spin.
    }

  private:
    class Spin {
      public:
        explicit Spin(std::atomic<bool>& busy) : busy_(busy) {
            for (int tries = 0; busy_.exchange(true, std::memory_order_acquire); ++tries)
                if (tries >= 64) std::this_thread::yield();  // the holder was preempted mid-copy
        }
        ~Spin() { busy_.store(false, std::memory_order_release); }
        Spin(const Spin&) = delete;
        Spin& operator=(const Spin&) = delete;

      private:
        std::atomic<bool>& busy_;
    };

    mutable std::atomic<bool> busy_{false};
    std::shared_ptr<T> value_;
};

}  // namespace qznn::lib
