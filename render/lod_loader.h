// The nodes' points on their way from a level-of-detail source (base/lod_source.h) to the GPU
// cache: read on loader threads of its own, kept in memory up to a byte budget (the least
// recently asked for go first), and handed out when ready. A source in memory is read at once
// on the asking thread instead, and nothing is kept.
//
// Threads: `get`, `next_frame`, `read_now` and `take_error` from one thread (the renderer's main
// thread); the loader threads only read the source.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/lod_source.h"

namespace ovr {

// One node's points as the source gives them: 4 floats a record (x, y, z, RGBA8 bits), the
// full-cloud indices and the intensities.
struct LodNodePoints {
    std::vector<float> records;
    std::vector<std::uint32_t> indices;
    std::vector<std::uint16_t> intensity;  // empty unless the source has LOD_INTENSITY
    std::size_t bytes() const {
        return records.size() * 4 + indices.size() * 4 + intensity.size() * 2;
    }
};

class LodNodeLoader {
  public:
    // `threads` 0: every core, less one for the main thread.
    LodNodeLoader(const LodSource& source, std::size_t byte_budget, unsigned threads = 0);
    ~LodNodeLoader();
    LodNodeLoader(const LodNodeLoader&) = delete;
    LodNodeLoader& operator=(const LodNodeLoader&) = delete;

    const LodSource& source() const { return source_; }

    // The node's points when they are in memory; otherwise none, and the node is queued behind
    // those asked for before it in this frame.
    std::shared_ptr<const LodNodePoints> get(std::int32_t node);
    // Queues the node like `get` when it is not in memory (nothing for a source in memory).
    void request(std::int32_t node);
    // Like `get`, but while the node is queued or being read, waits for it until `until`.
    std::shared_ptr<const LodNodePoints> wait_for(std::int32_t node,
                                                  std::chrono::steady_clock::time_point until);
    // Drops what earlier frames asked for and no thread has started: a new frame asks again.
    void next_frame();
    // The node's points, read now on the calling thread when they are not in memory (for a pick).
    // Throws the source's error.
    std::shared_ptr<const LodNodePoints> read_now(std::int32_t node);
    // The first error a loader thread met since the last call, once.
    std::optional<std::string> take_error();
    // Bytes of points held.
    std::size_t bytes() const;
    // Nodes queued or being read.
    std::size_t pending() const;

  private:
    std::shared_ptr<LodNodePoints> _read(std::int32_t node) const;
    void _keep(std::int32_t node, std::shared_ptr<const LodNodePoints> points);
    void _queue(std::int32_t node);
    void _run();

    const LodSource& source_;
    const std::size_t budget_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable read_;  // a read ended
    std::deque<std::int32_t> queue_;
    std::vector<std::uint8_t> state_;  // per node: 0 absent, 1 queued, 2 reading, 3 held, 4 failed
    struct Held {
        std::shared_ptr<const LodNodePoints> points;
        std::uint64_t used = 0;
    };
    std::unordered_map<std::int32_t, Held> held_;
    std::size_t bytes_ = 0;
    std::uint64_t tick_ = 0;
    std::optional<std::string> error_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace ovr
