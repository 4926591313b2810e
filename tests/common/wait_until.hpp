// Waiting in a test for an effect that another thread or a timer brings about. A fixed sleep
// guesses how long the effect takes and fails on a loaded machine; polling the condition itself
// with a generous deadline costs no more than the effect needs and only fails when it never comes.
#pragma once

#include <chrono>
#include <thread>

namespace qznn::testwait {

// Long enough that only a missing effect runs into it, never a slow machine.
inline constexpr std::chrono::milliseconds kGenerous{10'000};

// True as soon as `condition()` holds; false when it still does not once `timeout` has passed.
template <class Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds timeout = kGenerous) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace qznn::testwait
