#include "cloud/progress.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/log.h"

namespace ovr {
namespace {

std::atomic<LoadProgress*> g_watched{nullptr};

double _seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

LoadProgress::LoadProgress(std::chrono::milliseconds quiet, std::chrono::milliseconds period,
                           std::function<void(const std::string&)> sink)
    : start_(std::chrono::steady_clock::now()),
      quiet_(quiet),
      period_(period),
      sink_(sink ? std::move(sink) : [](const std::string& line) { log(line); }) {
    thread_ = std::thread([this] { run(); });
}

LoadProgress::~LoadProgress() {
    {
        const std::lock_guard hold(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void LoadProgress::stage(const char* name, std::uint64_t total, std::uint64_t per_point) {
    const std::lock_guard hold(lock_);
    stage_ = name;
    total_ = total;
    per_point_ = per_point == 0 ? 1 : per_point;
    bytes_ = false;
    points_ = std::max(points_, total / per_point_);
    done_.store(0, std::memory_order_relaxed);
}

void LoadProgress::stage_bytes(const char* name, std::uint64_t total) {
    const std::lock_guard hold(lock_);
    stage_ = name;
    total_ = total;
    per_point_ = 1;
    bytes_ = true;
    done_.store(0, std::memory_order_relaxed);
}

void LoadProgress::finish() {
    std::uint64_t points = 0;
    {
        const std::lock_guard hold(lock_);
        stop_ = true;
        points = points_;
    }
    wake_.notify_all();
    const double s = _seconds(std::chrono::steady_clock::now() - start_);
    if (s * 1000.0 < static_cast<double>(quiet_.count())) return;
    sink_(fmt::format("Loaded {} points in {:.1f} s ({:.2f} M points/s)",
                      format_count(static_cast<std::int64_t>(points)), s,
                      static_cast<double>(points) / s * 1e-6));
}

void LoadProgress::run() {
    std::unique_lock hold(lock_);
    auto next = start_ + quiet_;
    while (!wake_.wait_until(hold, next, [this] { return stop_; })) {
        report();
        next += period_;
    }
}

// Called with the lock held.
void LoadProgress::report() {
    const std::uint64_t done = std::min(done_.load(std::memory_order_relaxed), total_);
    const double per_cent =
        total_ == 0 ? 0.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total_);
    if (bytes_) {
        constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
        sink_(fmt::format("Loading progress: {} {:.0f}% ({} of {} MiB)", stage_, per_cent,
                          format_count(static_cast<std::int64_t>(done / MIB)),
                          format_count(static_cast<std::int64_t>((total_ + MIB - 1) / MIB))));
        return;
    }
    sink_(fmt::format("Loading progress: {} {:.0f}% ({} points)", stage_, per_cent,
                      format_count(static_cast<std::int64_t>(done / per_point_))));
}

void _progress_stage(const char* name, std::uint64_t total, std::uint64_t per_point) {
    if (LoadProgress* p = g_watched.load()) p->stage(name, total, per_point);
}

void _progress_bytes(const char* name, std::uint64_t total) {
    if (LoadProgress* p = g_watched.load()) p->stage_bytes(name, total);
}

void _progress_add(std::uint64_t done) {
    if (LoadProgress* p = g_watched.load(std::memory_order_relaxed)) p->add(done);
}

ProgressScope::ProgressScope(LoadProgress& progress) {
    g_watched.store(&progress);
}
ProgressScope::~ProgressScope() {
    g_watched.store(nullptr);
}

}  // namespace ovr
