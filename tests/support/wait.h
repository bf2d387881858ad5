// Waiting in tests: poll a condition until it holds or a time-out passes (readiness, never a
// fixed sleep).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ovr::test {

// Whether `done` held within `timeout`, checked every 10 ms; `between`, when given, runs before
// each check (a message pump, say).
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5),
                       const std::function<void()>& between = {}) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (between) between();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (between) between();
    return done();
}

}  // namespace ovr::test
