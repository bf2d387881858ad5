/*
 * Moves level-of-detail nodes through a per-node state under one mutex: a request turns absent
 * into queued, a loader thread turns queued into reading, and the finished read ends as held or
 * failed. Source reads run with the mutex released, so lookups and other loader threads carry on
 * meanwhile. One condition variable wakes loader threads for new work or shutdown, the other wakes
 * a caller waiting for a read to end. A growing tick, stamped on each use, gives the eviction
 * order.
 */
#include "render/lod_loader.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace ovr {

LodNodeLoader::LodNodeLoader(const LodSource& source, std::size_t byte_budget, unsigned threads)
    : source_(source), budget_(byte_budget), state_(source.nodes().size(), 0) {
    if (source.in_memory()) return;
    if (threads == 0) {
        const unsigned hw = std::thread::hardware_concurrency();
        // 8 reported cores give 7 threads; an unknown count (0) is taken as 2 and gives 1, and a
        // single core still gets 1.
        threads = std::max(1u, (hw == 0 ? 2u : hw) - 1);
    }
    for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { _run(); });
}

LodNodeLoader::~LodNodeLoader() {
    {
        // Set under the lock, so a thread between testing its wait condition and going to sleep
        // cannot miss the wake-up.
        std::lock_guard hold(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    // A thread in the middle of a read finishes it before it sees the stop; nodes still queued are
    // dropped.
    for (std::thread& t : threads_) t.join();
}

std::shared_ptr<LodNodePoints> LodNodeLoader::_read(std::int32_t node) const {
    auto out = std::make_shared<LodNodePoints>();
    const std::uint32_t n = source_.nodes()[static_cast<std::size_t>(node)].count;
    out->records.resize(4 * std::size_t{n});
    out->indices.resize(n);
    if (source_.fields() & LOD_INTENSITY) out->intensity.resize(n);
    source_.read_node(node, out->records.data(), out->indices.data(),
                      out->intensity.empty() ? nullptr : out->intensity.data());
    return out;
}

// With the lock held: keeps the points and drops the least recently used beyond the budget.
void LodNodeLoader::_keep(std::int32_t node, std::shared_ptr<const LodNodePoints> points) {
    bytes_ += points->bytes();
    held_[node] = {std::move(points), ++tick_};
    state_[static_cast<std::size_t>(node)] = 3;
    // With a budget of 50000 bytes, a third node of 22000 makes 66000, so the oldest goes and
    // 44000 stay. The node just added is exempt, even when it alone exceeds the budget. Callers
    // that still share evicted points keep them alive, uncounted here.
    while (bytes_ > budget_ && held_.size() > 1) {
        auto oldest = held_.end();
        for (auto it = held_.begin(); it != held_.end(); ++it)
            if (it->first != node &&
                (oldest == held_.end() || it->second.used < oldest->second.used))
                oldest = it;
        if (oldest == held_.end()) break;
        bytes_ -= oldest->second.points->bytes();
        state_[static_cast<std::size_t>(oldest->first)] = 0;
        held_.erase(oldest);
    }
}

std::shared_ptr<const LodNodePoints> LodNodeLoader::get(std::int32_t node) {
    if (source_.in_memory()) return _read(node);
    std::lock_guard hold(lock_);
    if (state_[static_cast<std::size_t>(node)] == 3) {
        Held& h = held_[node];
        h.used = ++tick_;
        return h.points;
    }
    _queue(node);
    return nullptr;
}

std::shared_ptr<const LodNodePoints> LodNodeLoader::wait_for(
    std::int32_t node, std::chrono::steady_clock::time_point until) {
    if (source_.in_memory()) return _read(node);
    std::unique_lock hold(lock_);
    _queue(node);
    const std::uint8_t& state = state_[static_cast<std::size_t>(node)];
    // Waiting releases the lock so that loader threads can progress. A failed node ends the wait
    // at once; a timeout leaves the node queued or being read.
    read_.wait_until(hold, until, [&] { return state != 1 && state != 2; });
    if (state != 3) return nullptr;
    Held& h = held_[node];
    h.used = ++tick_;
    return h.points;
}

void LodNodeLoader::request(std::int32_t node) {
    if (source_.in_memory()) return;
    std::lock_guard hold(lock_);
    if (state_[static_cast<std::size_t>(node)] == 3)
        held_[node].used = ++tick_;
    else
        _queue(node);
}

// With the lock held: queues the node unless it is queued, being read or failed.
void LodNodeLoader::_queue(std::int32_t node) {
    std::uint8_t& state = state_[static_cast<std::size_t>(node)];
    if (state != 0) return;
    state = 1;
    queue_.push_back(node);
    wake_.notify_one();
}

void LodNodeLoader::next_frame() {
    std::lock_guard hold(lock_);
    // Nodes being read have already left the queue, so their reads go on.
    for (std::int32_t n : queue_)
        if (state_[static_cast<std::size_t>(n)] == 1) state_[static_cast<std::size_t>(n)] = 0;
    queue_.clear();
}

std::shared_ptr<const LodNodePoints> LodNodeLoader::read_now(std::int32_t node) {
    if (source_.in_memory()) return _read(node);
    {
        std::lock_guard hold(lock_);
        if (state_[static_cast<std::size_t>(node)] == 3) {
            Held& h = held_[node];
            h.used = ++tick_;
            return h.points;
        }
    }
    // Read without the lock; if this throws, the node's state is unchanged. A node marked failed
    // is tried again here, and success makes it held.
    std::shared_ptr<const LodNodePoints> points = _read(node);
    std::lock_guard hold(lock_);
    // A loader thread may be reading it too; whichever finishes last keeps its copy.
    if (state_[static_cast<std::size_t>(node)] != 3 && state_[static_cast<std::size_t>(node)] != 2)
        _keep(node, points);
    return points;
}

std::optional<std::string> LodNodeLoader::take_error() {
    std::lock_guard hold(lock_);
    return std::exchange(error_, std::nullopt);
}

std::size_t LodNodeLoader::bytes() const {
    std::lock_guard hold(lock_);
    return bytes_;
}

std::size_t LodNodeLoader::pending() const {
    std::lock_guard hold(lock_);
    // Counted from the states because the queue lacks nodes being read and may still list ones
    // that read_now has since loaded.
    return static_cast<std::size_t>(std::count_if(state_.begin(), state_.end(),
                                                  [](std::uint8_t s) { return s == 1 || s == 2; }));
}

void LodNodeLoader::_run() {
    std::unique_lock hold(lock_);
    for (;;) {
        wake_.wait(hold, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        const std::int32_t node = queue_.front();
        queue_.pop_front();
        std::uint8_t& state = state_[static_cast<std::size_t>(node)];
        // The entry is stale when read_now loaded the node while it was queued.
        if (state != 1) continue;
        state = 2;
        hold.unlock();
        std::shared_ptr<LodNodePoints> points;
        std::exception_ptr failure;
        // An exception leaving a thread's function would terminate the process, so it is carried
        // past the relock instead.
        try {
            points = _read(node);
        } catch (...) {
            failure = std::current_exception();
        }
        hold.lock();
        if (points) {
            // Unless read_now was first.
            if (state_[static_cast<std::size_t>(node)] != 3) _keep(node, std::move(points));
        } else {
            state_[static_cast<std::size_t>(node)] = 4;  // not asked for again
            // Later errors are dropped until take_error empties the slot.
            if (!error_) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    error_ = e.what();
                } catch (...) {
                    error_ = "unknown error";
                }
            }
        }
        read_.notify_all();
    }
}

}  // namespace ovr
