/*
 * Writes timed progress lines for loads that run long, from one detached thread shared by the
 * process. A LoadProgress joins that thread's list when constructed and leaves it in finish or,
 * failing that, in its destructor. Loading code reports through the free functions, which reach
 * the object a ProgressScope has put in g_watched. Work counts go into an atomic without a lock,
 * while stage changes take the reporter's lock. The thread sleeps until the earliest due time on
 * its list and calls report with that lock held.
 */
#include "cloud/progress.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// The thread that writes the lines of every LoadProgress being watched, each when it is due. It is
// started with the first LoadProgress and never ends. A line is written with the lock held, so a
// LoadProgress that has left the list is never reported on again.
class ProgressReporter {
  public:
    static ProgressReporter& get() {
        // Never deleted, because the detached thread goes on using the lock and the list until the
        // process ends.
        static ProgressReporter* reporter = new ProgressReporter;
        return *reporter;
    }

    std::mutex lock;

    // With `lock` held.
    void watch(LoadProgress& p) {
        p.watched_ = true;
        watched_.push_back(&p);
        if (!thread_started_) {
            try {
                std::thread([this] { run(); }).detach();
                thread_started_ = true;
            } catch (const std::system_error&) {
                // No lines, but the load goes on.
            }
        }
        // The newcomer may be due before the time the thread is sleeping towards, so the thread
        // must work out its wait anew.
        wake_.notify_all();
    }
    void unwatch(LoadProgress& p) {
        p.watched_ = false;
        watched_.erase(std::remove(watched_.begin(), watched_.end(), &p), watched_.end());
    }

  private:
    ProgressReporter() = default;

    void run() {
        std::unique_lock hold(lock);
        for (;;) {
            if (watched_.empty()) {
                wake_.wait(hold);
                continue;
            }
            // A copy, as the LoadProgress it came from may be destroyed while the wait has
            // released the lock.
            auto due = watched_.front()->next_;
            for (const LoadProgress* p : watched_) due = std::min(due, p->next_);
            if (wake_.wait_until(hold, due) != std::cv_status::timeout) continue;
            const auto now = std::chrono::steady_clock::now();
            for (LoadProgress* p : watched_)
                if (p->next_ <= now) {
                    p->report();
                    // Steps from the due time, not from now, so lateness does not add up: with a
                    // quiet of 2 s and a period of 1 s, lines fall due at 2, 3 and 4 s.
                    p->next_ += p->period_;
                }
        }
    }

    std::condition_variable wake_;  // the list changed
    std::vector<LoadProgress*> watched_;
    bool thread_started_ = false;
};

LoadProgress::LoadProgress(std::chrono::milliseconds quiet, std::chrono::milliseconds period,
                           std::function<void(const std::string&)> sink)
    : start_(std::chrono::steady_clock::now()),
      quiet_(quiet),
      period_(period),
      sink_(sink ? std::move(sink) : [](const std::string& line) { log(line); }),
      next_(start_ + quiet) {
    ProgressReporter& r = ProgressReporter::get();
    const std::lock_guard hold(r.lock);
    r.watch(*this);
}

LoadProgress::~LoadProgress() {
    ProgressReporter& r = ProgressReporter::get();
    const std::lock_guard hold(r.lock);
    // finish may have taken it off the list already. Holding the lock also means that no line is
    // being written, so report cannot run on a destroyed object.
    if (watched_) r.unwatch(*this);
}

void LoadProgress::stage(const char* name, std::uint64_t total, std::uint64_t per_point) {
    const std::lock_guard hold(ProgressReporter::get().lock);
    // Only the pointer is kept and report reads it later, so the name must outlive the stage.
    stage_ = name;
    total_ = total;
    per_point_ = per_point == 0 ? 1 : per_point;
    bytes_ = false;
    // The maximum, not the sum, as stages pass over the same points: 1000 units at 1 per point and
    // then 2000 at 2 per point make 1000 points.
    points_ = std::max(points_, total / per_point_);
    done_.store(0, std::memory_order_relaxed);
}

void LoadProgress::stage_bytes(const char* name, std::uint64_t total) {
    const std::lock_guard hold(ProgressReporter::get().lock);
    stage_ = name;
    total_ = total;
    per_point_ = 1;
    bytes_ = true;
    done_.store(0, std::memory_order_relaxed);
}

void LoadProgress::finish() {
    std::uint64_t points = 0;
    {
        ProgressReporter& r = ProgressReporter::get();
        const std::lock_guard hold(r.lock);
        if (watched_) r.unwatch(*this);
        points = points_;
    }
    const double s = _seconds(std::chrono::steady_clock::now() - start_);
    if (s * 1000.0 < static_cast<double>(quiet_.count())) return;
    // The lock is released by now, and with the load off the list no progress line can follow this
    // one.
    sink_(fmt::format("Loaded {} points in {:.1f} s ({:.2f} M points/s)",
                      format_count(static_cast<std::int64_t>(points)), s,
                      static_cast<double>(points) / s * 1e-6));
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
    // Other threads use this pointer without a lock, so their reporting must end before the
    // LoadProgress is destroyed.
    g_watched.store(&progress);
}
ProgressScope::~ProgressScope() {
    g_watched.store(nullptr);
}

}  // namespace ovr
