// Progress lines for long loads. A load that is still running after `quiet` (2 s) logs one line
// per `period` (1 s) with the stage, the per cent done and the points so far (or, while the file
// itself is being read, the MiB); a load that took longer than `quiet` ends with one line giving
// its rate. Short loads log nothing extra.
//
// Threads: `load_point_cloud` makes one LoadProgress on the calling thread; the readers and the
// finalisation report through the free functions below from any of their threads (they do nothing
// while no load is watched). The lines come from one reporting thread that every LoadProgress of
// the process shares, started with the first and kept: a load neither starts nor ends a thread
// of its own (under Wine each costs about a millisecond, and neither can happen while another
// thread of the process loads a library).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace ovr {

class LoadProgress {
  public:
    // Lines go to `sink` (the log unless given), from the progress thread and from `finish`.
    explicit LoadProgress(std::chrono::milliseconds quiet = std::chrono::seconds(2),
                          std::chrono::milliseconds period = std::chrono::seconds(1),
                          std::function<void(const std::string&)> sink = {});
    ~LoadProgress();
    LoadProgress(const LoadProgress&) = delete;
    LoadProgress& operator=(const LoadProgress&) = delete;

    // Starts a stage ("reading", "finalising") of `total` units of work, `per_point` of them
    // making one point (the finalisation passes over every point twice).
    void stage(const char* name, std::uint64_t total, std::uint64_t per_point = 1);
    // Starts a stage that reads `total` bytes of the file ("mapping"): its lines count MiB.
    void stage_bytes(const char* name, std::uint64_t total);
    void add(std::uint64_t done) { done_.fetch_add(done, std::memory_order_relaxed); }
    // Ends the watch: logs the rate of the points the stages covered when the load was long.
    void finish();

  private:
    friend class ProgressReporter;
    void report();

    const std::chrono::steady_clock::time_point start_;
    const std::chrono::milliseconds quiet_;
    const std::chrono::milliseconds period_;
    const std::function<void(const std::string&)> sink_;
    std::atomic<std::uint64_t> done_{0};
    // The rest is guarded by the reporting thread's lock.
    std::chrono::steady_clock::time_point next_;  // when the next line is due
    const char* stage_ = "reading";
    std::uint64_t total_ = 0;
    std::uint64_t per_point_ = 1;
    bool bytes_ = false;        // the stage counts bytes, not points
    std::uint64_t points_ = 0;  // the most points a stage covered
    bool watched_ = false;      // the reporting thread still writes its lines
};

// The progress of the load being watched, for the readers: no-ops while there is none.
void _progress_stage(const char* name, std::uint64_t total, std::uint64_t per_point = 1);
void _progress_bytes(const char* name, std::uint64_t total);
void _progress_add(std::uint64_t done);

// Watches the load for as long as it lives (one at a time).
class ProgressScope {
  public:
    explicit ProgressScope(LoadProgress& progress);
    ~ProgressScope();
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;
};

}  // namespace ovr
