#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

namespace ovr {

unsigned thread_count(unsigned requested) {
    if (requested != 0) return requested;
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores == 0 ? 2u : cores, 1u, 8u);
}

std::thread start_thread(std::function<void()> body) {
    return std::thread(std::move(body));
}

void run_parts(std::size_t parts, unsigned threads, PartFn fn, ThreadStart start) {
    const std::size_t n = std::min<std::size_t>(thread_count(threads), parts);
    if (n <= 1) {
        for (std::size_t p = 0; p < parts; ++p) fn(p);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::size_t failed = parts;
    std::exception_ptr failure;
    // Parts are taken in order, so when part p fails every part below it has been started: the
    // lowest failure is the one a single thread would have met first.
    auto work = [&] {
        for (std::size_t p; (p = next.fetch_add(1)) < parts;) {
            try {
                fn(p);
            } catch (...) {
                const std::lock_guard lock(failure_lock);
                if (p < failed) {
                    failed = p;
                    failure = std::current_exception();
                }
                next = parts;
            }
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(n - 1);  // so that adding a started thread cannot throw
    for (std::size_t t = 1; t < n; ++t) {
        try {
            std::thread helper = start(work);
            if (!helper.joinable()) break;
            helpers.push_back(std::move(helper));
        } catch (...) {
            break;  // the threads already started and the caller share the parts
        }
    }
    work();
    for (std::thread& h : helpers) h.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ovr
