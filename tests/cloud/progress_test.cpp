// Progress lines of long loads: none for a short load; for a long one, lines with the stage, the
// per cent and the points so far, then the rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/progress.h"

namespace ovr {
namespace {

using namespace std::chrono_literals;

// The lines a LoadProgress writes, and a wait for one of them.
struct Lines {
    std::mutex lock;
    std::condition_variable added;
    std::vector<std::string> lines;

    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            {
                const std::lock_guard hold(lock);
                lines.push_back(line);
            }
            added.notify_all();
        };
    }
    bool wait_for(const std::string& line) {
        std::unique_lock hold(lock);
        return added.wait_for(
            hold, 10s, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
    }
};

TEST(LoadProgress, ShortLoadsLogNothing) {
    Lines out;
    {
        LoadProgress progress(2s, 1s, out.sink());
        const ProgressScope watch(progress);
        _progress_stage("reading", 1000);
        _progress_add(1000);
        progress.finish();
    }
    EXPECT_TRUE(out.lines.empty());
}

TEST(LoadProgress, LongLoadsLogStagePerCentPointsAndRate) {
    Lines out;
    LoadProgress progress(0ms, 1ms, out.sink());
    {
        const ProgressScope watch(progress);
        _progress_stage("reading", 2'000'000);
        _progress_add(500'000);
        EXPECT_TRUE(out.wait_for("Loading progress: reading 25% (500,000 points)"));
        // Reading the file itself counts MiB.
        _progress_bytes("mapping", std::uint64_t{3000} << 20);
        _progress_add(std::uint64_t{750} << 20);
        EXPECT_TRUE(out.wait_for("Loading progress: mapping 25% (750 of 3,000 MiB)"));
        // The finalisation passes over every point twice.
        _progress_stage("finalising", 4'000'000, 2);
        _progress_add(3'000'000);
        EXPECT_TRUE(out.wait_for("Loading progress: finalising 75% (1,500,000 points)"));
        progress.finish();
    }
    _progress_add(1);  // no load watched: nothing happens
    const std::lock_guard hold(out.lock);
    ASSERT_FALSE(out.lines.empty());
    EXPECT_EQ(out.lines.back().rfind("Loaded 2,000,000 points in ", 0), 0u) << out.lines.back();
    EXPECT_NE(out.lines.back().find(" M points/s)"), std::string::npos) << out.lines.back();
}

// Two loads at once (one process-wide thread writes every load's lines): each gets lines of its
// own stage, and none once its LoadProgress is gone while the other still gets them.
TEST(LoadProgress, LoadsAtOnceEachGetTheirOwnLines) {
    Lines first, second;
    LoadProgress a(0ms, 1ms, first.sink());
    {
        LoadProgress b(0ms, 1ms, second.sink());
        a.stage("reading", 100);
        a.add(50);
        b.stage_bytes("mapping", std::uint64_t{10} << 20);
        b.add(std::uint64_t{5} << 20);
        EXPECT_TRUE(first.wait_for("Loading progress: reading 50% (50 points)"));
        EXPECT_TRUE(second.wait_for("Loading progress: mapping 50% (5 of 10 MiB)"));
    }
    const auto count = [](Lines& out) {
        const std::lock_guard hold(out.lock);
        return out.lines.size();
    };
    const std::size_t first_before = count(first), second_before = count(second);
    std::this_thread::sleep_for(50ms);
    EXPECT_GT(count(first), first_before);
    EXPECT_EQ(count(second), second_before);
    const std::lock_guard hold(second.lock);
    for (const std::string& line : second.lines) EXPECT_EQ(line.find("reading"), std::string::npos);
}

}  // namespace
}  // namespace ovr
