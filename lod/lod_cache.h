// The hierarchy on disk: built once from the file in bounded memory, kept in one cache file keyed
// to its source, and read back a node at a time.
//
// The build (out of core): the file is read once for its bounds and colour scale, then once more
// to distribute its points (position, RGBA8 colour, full-cloud index, intensity: 24 bytes) to
// chunks, a temporary file each in a folder beside the cache, each removed once read. The cells of
// a grid, counted first, are grouped into chunks of at most what the memory limit holds (a chunk
// that gets more is distributed again, finer); each chunk is built on its own by the in-memory
// octree (lod/octree.h) over its cell's cube (a few chunks at a time, as many as the limit
// holds), its nodes written out as they are done except its top node, and the nodes above the
// chunks are sampled at the end from the chunks' top nodes by the octree's own rule. A cloud
// whose build the memory limit holds whole is kept in memory as it is read and built as one
// chunk.
//
// The cache file: a header (key, counts, fields, where the node table lies, its checksum, the grid
// the positions come from where they come from a file's integers, and its own checksum), then each
// node's points, packed (lod/node_codec.h: positions, RGBA8 colours whose alpha byte is the class
// code where the cloud has classes, full-cloud indices, intensities), with their size and checksum
// in the node table at the end. It is written under a temporary name while a lock file beside it is
// held, flushed, and renamed into place; readers check the header and the table when they open it
// and a node's bytes whenever they read it.
//
// Threads: the build and `open_lod_cache` run on one thread (the build spreads over every core);
// a `LodCacheSource` may be read from several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/lod_source.h"
#include "cloud/cloud.h"
#include "lod/cache_os.h"

namespace ovr {

inline constexpr std::uint32_t LOD_CACHE_VERSION = 4;
inline constexpr std::size_t LOD_MEMORY_DEFAULT_MIB = 1024;
inline constexpr std::size_t LOD_MEMORY_MIN_MIB = 256;

struct LodCacheOptions {
    std::size_t memory_bytes = LOD_MEMORY_DEFAULT_MIB << 20;  // the build's limit (--lod-memory)
    std::optional<std::filesystem::path> folder;              // --lod-cache DIR
    OptionalCenter target_center;                             // --align-center
    unsigned threads = 0;                                     // 0: every core
    // When set and true, the build stops at its next step and throws LodBuildCancelled.
    const std::atomic<bool>* cancel = nullptr;
};

// Thrown when no cache can be written for the source (no writable folder, the disk full): the
// reason, with the folder's path.
struct LodCacheUnwritable : Error {
    using Error::Error;
};

// Thrown by a build that found another process building the same cache.
struct LodCacheBusy : Error {
    using Error::Error;
};

// The cache files the source may have, in the order they are looked for and written: beside the
// source (NAME.EXT.lod), then in the user's cache folder; only DIR with --lod-cache.
std::vector<std::filesystem::path> lod_cache_paths(const std::filesystem::path& source,
                                                   const LodCacheOptions& options);

// An open cache file.
class LodCacheSource final : public LodSource {
  public:
    const std::vector<LodNode>& nodes() const override { return nodes_; }
    float radius() const override { return radius_; }
    void read_node(std::int32_t node, float* records, std::uint32_t* indices,
                   std::uint16_t* intensity) const override;
    unsigned fields() const override { return fields_; }
    std::string name() const override { return path_.string(); }

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t points() const { return points_; }
    std::uint64_t bytes() const { return bytes_; }
    double build_seconds() const { return build_seconds_; }
    int depth() const { return depth_; }
    // The grid the positions come from, where the nodes may use it (lod/node_codec.h).
    const std::optional<PositionGrid>& grid() const { return grid_; }
    // Where node `node`'s encoded points lie in the file: offset and size.
    std::pair<std::uint64_t, std::uint64_t> node_extent(std::int32_t node) const {
        const Place& p = places_.at(static_cast<std::size_t>(node));
        return {p.offset, p.bytes};
    }

  private:
    friend std::unique_ptr<LodCacheSource> _open_cache_file(const std::filesystem::path&,
                                                            const std::filesystem::path&,
                                                            const LodCacheOptions&, std::string&);
    struct Place {
        std::uint64_t offset = 0;
        std::uint64_t checksum = 0;
        std::uint64_t bytes = 0;
    };
    std::filesystem::path path_;
    LodFile file_;
    std::vector<LodNode> nodes_;
    std::vector<Place> places_;
    float radius_ = 1.0f;
    unsigned fields_ = 0;
    std::uint64_t points_ = 0, bytes_ = 0;
    double build_seconds_ = 0;
    int depth_ = 0;
    std::optional<PositionGrid> grid_;  // the positions' grid, where the nodes use it
};

// The valid cache of `source`, or none. A cache that exists but does not match the source or fails
// a check is logged once ("LOD cache PATH: rebuilding because REASON") and removed when it can be.
// With `verify_nodes` every node's checksum is checked too.
std::unique_ptr<LodCacheSource> open_lod_cache(const std::filesystem::path& source,
                                               const LodCacheOptions& options,
                                               bool verify_nodes = false);

// Builds the cache of `source` into the first of its paths that can be written, logging progress
// ("LOD cache build: STAGE N%, R points/s"), and opens it. Throws LodCacheBusy when another
// process holds the build's lock, LodCacheUnwritable when no path can be written (nothing is left
// behind), and passes the reader's errors through.
std::unique_ptr<LodCacheSource> build_lod_cache(const std::filesystem::path& source,
                                                const LodCacheOptions& options);

// The cache for `source`: the valid one, or one built now; when another process is building it,
// waits for that build and opens its result (building it here when that build failed).
// `built`, when given, says whether this call built it.
std::unique_ptr<LodCacheSource> open_or_build_lod_cache(const std::filesystem::path& source,
                                                        const LodCacheOptions& options,
                                                        bool* built = nullptr);

// The --lod hierarchy on a thread of its own: the cache file's (built now when there is none, or
// waited for while another process builds it), or, when no cache can be written, the hierarchy
// built in memory (every finite point up to LOD_RESIDENT_POINT_CAP), with the reason in the log.
// Destroying it before it is done stops the build at its next step and waits for that.
class LodBackgroundSource {
  public:
    LodBackgroundSource(std::filesystem::path path, LodCacheOptions options);
    ~LodBackgroundSource();
    LodBackgroundSource(const LodBackgroundSource&) = delete;
    LodBackgroundSource& operator=(const LodBackgroundSource&) = delete;

    bool ready() const { return done_.load(std::memory_order_acquire); }
    // Waits until ready, then hands over the source or rethrows the error that ended it. Once.
    std::unique_ptr<LodSource> take();

  private:
    std::atomic<bool> cancel_{false};
    std::atomic<bool> done_{false};
    std::unique_ptr<LodSource> result_;
    std::exception_ptr error_;
    std::thread thread_;
};

// A 64-bit checksum of n bytes.
std::uint64_t lod_checksum(const void* data, std::size_t n, std::uint64_t seed = 0);

}  // namespace ovr
