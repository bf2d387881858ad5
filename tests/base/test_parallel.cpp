#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/parallel.h"

namespace ovr {
namespace {

TEST(RunParts, EveryPartRunsOnce) {
    for (const std::size_t parts : {0, 1, 2, 7, 1000}) {
        for (const unsigned threads : {0u, 1u, 3u, 16u}) {
            SCOPED_TRACE(testing::Message() << parts << " parts on " << threads << " threads");
            std::vector<std::atomic<int>> runs(parts);
            run_parts(parts, threads, [&](std::size_t p) { ++runs[p]; });
            for (std::size_t p = 0; p < parts; ++p) ASSERT_EQ(runs[p].load(), 1) << "part " << p;
        }
    }
}

// Two parts that wait for each other run on two threads, so one of them is not the caller's.
TEST(RunParts, AThrowOnAHelperThreadReachesTheCaller) {
    const std::thread::id caller = std::this_thread::get_id();
    std::latch both_started(2);
    try {
        run_parts(2, 2, [&](std::size_t) {
            both_started.arrive_and_wait();
            if (std::this_thread::get_id() != caller) throw Error("part on a helper thread");
        });
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "part on a helper thread");
    }
}

// The error is the one a single thread meets first, however the parts fall on the threads; no
// part after it starts on one thread.
TEST(RunParts, TheLowestFailingPartsErrorIsRethrown) {
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        std::atomic<std::size_t> highest{0};
        try {
            run_parts(100, threads, [&](std::size_t p) {
                for (auto seen = highest.load(); p > seen;)
                    if (highest.compare_exchange_weak(seen, p)) break;
                if (p == 30 || p == 70) throw Error("part " + std::to_string(p));
            });
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "part 30");
        }
        if (threads == 1) {
            EXPECT_EQ(highest.load(), 30u);
        }
    }
}

std::thread _no_thread(std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

std::atomic<int> starts_left{0};
std::thread _some_threads(std::function<void()> body) {
    if (starts_left-- <= 0) return _no_thread(std::move(body));
    return start_thread(std::move(body));
}

// The parts all run on the threads that did start (the caller alone when none did), and the
// started ones are joined: a joinable thread left behind would end the process.
TEST(RunParts, AThreadThatCannotStartLeavesItsPartsToTheOthers) {
    for (const int started : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << started << " of 7 helpers started");
        starts_left = started;
        std::mutex lock;
        std::set<std::thread::id> ran_on;
        std::vector<std::atomic<int>> runs(64);
        run_parts(
            64, 8,
            [&](std::size_t p) {
                ++runs[p];
                const std::lock_guard hold(lock);
                ran_on.insert(std::this_thread::get_id());
            },
            _some_threads);
        for (std::size_t p = 0; p < runs.size(); ++p) ASSERT_EQ(runs[p].load(), 1) << "part " << p;
        EXPECT_LE(ran_on.size(), static_cast<std::size_t>(started) + 1);
        if (started == 0) {
            EXPECT_EQ(ran_on, std::set{std::this_thread::get_id()});
        }
    }
}

// The helper threads of one call wait for the next instead of ending: over a few calls whose parts
// need four threads at once, some helper takes parts in more than one call.
TEST(RunParts, HelperThreadsServeLaterCalls) {
    thread_local int calls_served = 0;  // by this thread, counted once per call
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> most{0};
    for (int call = 0; call < 10; ++call) {
        std::latch all_four(4);
        run_parts(4, 4, [&](std::size_t) {
            all_four.arrive_and_wait();  // four parts at once: the caller and three helpers
            if (std::this_thread::get_id() == caller) return;
            const int served = ++calls_served;
            for (int seen = most.load(); served > seen;)
                if (most.compare_exchange_weak(seen, served)) break;
        });
    }
    EXPECT_GE(most.load(), 2);
}

// Calls from several threads at once, each with calls inside its parts, run every part once.
TEST(RunParts, CallsAtOnceAndCallsInsideParts) {
    std::vector<std::atomic<int>> runs(4 * 20 * 10);
    std::vector<std::thread> callers;
    for (std::size_t c = 0; c < 4; ++c) {
        callers.emplace_back([&, c] {
            run_parts(20, 4, [&](std::size_t p) {
                run_parts(10, 3, [&](std::size_t q) { ++runs[(c * 20 + p) * 10 + q]; });
            });
        });
    }
    for (std::thread& t : callers) t.join();
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "part " << i;
}

TEST(ThreadCount, AskedForOrOneACoreAtMostEight) {
    EXPECT_EQ(thread_count(3), 3u);
    EXPECT_EQ(thread_count(20), 20u);
    const unsigned cores = std::thread::hardware_concurrency();
    EXPECT_EQ(thread_count(), cores == 0 ? 2u : std::min(cores, 8u));
}

}  // namespace
}  // namespace ovr
