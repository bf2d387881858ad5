#include "lod/lod_cache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/parallel.h"
#include "cloud/fresh_memory.h"
#include "cloud/progress.h"
#include "lod/node_codec.h"
#include "lod/octree.h"

namespace ovr {
namespace {

namespace fs = std::filesystem;

constexpr char MAGIC[8] = {'O', 'V', 'R', 'L', 'O', 'D', '\r', '\n'};
constexpr std::size_t HEADER_BYTES = 4096;
constexpr std::size_t ENTRY_BYTES = 128;      // one node in the table
constexpr std::size_t RECORD_BYTES = 16;      // x, y, z, RGBA8
constexpr std::uint32_t FLAG_INTENSITY = 1;   // header flags: the nodes carry intensity
constexpr std::uint32_t FLAG_CLASSES = 2;     // the records' alpha bytes are class codes
constexpr std::uint32_t FLAG_GRID = 4;        // the positions come from the header's grid
constexpr std::size_t SAMPLE_EDGE = 1 << 20;  // the source's first and last bytes in the key
constexpr std::size_t SAMPLE_PIECES = 64;     // and as many pieces of 4 KiB between them
constexpr std::size_t SAMPLE_PIECE = 4096;
constexpr int MAX_LEVEL = 10;  // the finest distribution level
// What a cloud built in one piece takes at most, a point: its rows, the octree's keys and
// indices, the built records and the nodes on their way out.
constexpr std::size_t WHOLE_POINT_BYTES = 64;
// Points a chunk's read of its blocks takes at a time on each core.
constexpr std::uint32_t READ_POINTS = 65536;
// Chunks built at once at most. A chunk's build leaves cores idle in its serial steps (the top of
// its octree, numbering, the nodes' single writer); a few chunks at once fill them, while each
// chunk still spreads over every core.
constexpr std::size_t CHUNKS_AT_ONCE = 3;
// The names of a build's temporary files in its work folder: PREFIX-N, the rows of a file decoded
// in parts, and the spills (SPILL_PREFIX, then SPILL_PREFIX1, ... for regions spread again).
constexpr const char* ROWS_PREFIX = "rows";
constexpr const char* SPILL_PREFIX = "spill";

// ---- checksum ---------------------------------------------------------------------------------

constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ull, P2 = 0xC2B2AE3D27D4EB4Full,
                        P3 = 0x165667B19E3779F9ull;

inline std::uint64_t _rotl(std::uint64_t v, int r) {
    return (v << r) | (v >> (64 - r));
}
inline std::uint64_t _load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline std::uint64_t _lane(std::uint64_t acc, std::uint64_t w) {
    return _rotl(acc + w * P2, 31) * P1;
}

// ---- key ----------------------------------------------------------------------------------------

struct SourceKey {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::uint64_t sample = 0;
    std::uint8_t has_target = 0;
    std::array<double, 3> target{};
};

SourceKey _source_key(const fs::path& source, const OptionalCenter& target) {
    SourceKey key;
    std::error_code ec;
    key.size = static_cast<std::uint64_t>(fs::file_size(source, ec));
    if (ec) throw Error(source.string() + ": cannot read its size: " + ec.message());
    key.mtime =
        static_cast<std::int64_t>(fs::last_write_time(source, ec).time_since_epoch().count());
    if (ec) throw Error(source.string() + ": cannot read its time: " + ec.message());
    const LodFile file = LodFile::open_read(source);
    // The pieces, read on several threads at once: on a disk that seeks, the reads of a file
    // that is not in the page cache wait for one another otherwise.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;  // offset, size
    if (key.size <= 2 * SAMPLE_EDGE + SAMPLE_PIECES * SAMPLE_PIECE) {
        pieces.emplace_back(0, key.size);
    } else {
        pieces.emplace_back(0, SAMPLE_EDGE);
        const std::uint64_t middle = key.size - 2 * SAMPLE_EDGE;
        for (std::size_t i = 0; i < SAMPLE_PIECES; ++i)
            pieces.emplace_back(SAMPLE_EDGE + middle * i / SAMPLE_PIECES, SAMPLE_PIECE);
        pieces.emplace_back(key.size - SAMPLE_EDGE, SAMPLE_EDGE);
    }
    std::vector<std::size_t> at(pieces.size() + 1, 0);
    for (std::size_t i = 0; i < pieces.size(); ++i)
        at[i + 1] = at[i] + static_cast<std::size_t>(pieces[i].second);
    std::vector<unsigned char> bytes(at.back());
    run_parts(pieces.size(), 16, [&](std::size_t i) {
        file.read_at(pieces[i].first, bytes.data() + at[i],
                     static_cast<std::size_t>(pieces[i].second));
    });
    key.sample = lod_checksum(bytes.data(), bytes.size(), key.size);
    if (target) {
        key.has_target = 1;
        key.target = *target;
    }
    return key;
}

// ---- header ---------------------------------------------------------------------------------

struct Header {
    std::uint32_t version = LOD_CACHE_VERSION;
    std::uint32_t flags = 0;  // FLAG_INTENSITY, FLAG_CLASSES, FLAG_GRID
    SourceKey key;
    std::uint64_t points = 0, nodes = 0;
    float radius = 1.0f;
    std::int32_t depth = 0;
    std::uint64_t table_offset = 0, table_bytes = 0, table_checksum = 0;
    std::uint64_t file_size = 0;
    double build_seconds = 0;
    std::optional<PositionGrid> grid;  // with FLAG_GRID
};

// Fields at fixed places, little-endian as the machine's; the header's checksum covers the
// bytes before it.
class Bytes {
  public:
    explicit Bytes(unsigned char* p) : p_(p) {}
    template <class T>
    void put(const T& v) {
        std::memcpy(p_ + at_, &v, sizeof v);
        at_ += sizeof v;
    }
    template <class T>
    T get() {
        T v;
        std::memcpy(&v, p_ + at_, sizeof v);
        at_ += sizeof v;
        return v;
    }
    std::size_t at() const { return at_; }

  private:
    unsigned char* p_;
    std::size_t at_ = 0;
};

void _write_header(const Header& h, unsigned char* out) {
    std::memset(out, 0, HEADER_BYTES);
    std::memcpy(out, MAGIC, sizeof MAGIC);
    Bytes b(out + sizeof MAGIC);
    b.put(h.version);
    b.put(h.flags);
    b.put(h.key.size);
    b.put(h.key.mtime);
    b.put(h.key.sample);
    b.put(static_cast<std::uint64_t>(h.key.has_target));
    for (double t : h.key.target) b.put(t);
    b.put(h.points);
    b.put(h.nodes);
    b.put(h.radius);
    b.put(h.depth);
    b.put(h.table_offset);
    b.put(h.table_bytes);
    b.put(h.table_checksum);
    b.put(h.file_size);
    b.put(h.build_seconds);
    const PositionGrid grid = h.grid.value_or(PositionGrid{});
    for (double v : grid.scale) b.put(v);
    for (double v : grid.offset) b.put(v);
    for (float v : grid.shift) b.put(v);
    const std::size_t end = sizeof MAGIC + b.at();
    b.put(lod_checksum(out, end));
}

// The header's fields, or the reason they cannot be used.
std::optional<Header> _read_header(const unsigned char* in, std::string& why) {
    if (std::memcmp(in, MAGIC, sizeof MAGIC) != 0) {
        why = "it is not a cache file";
        return std::nullopt;
    }
    Header h;
    Bytes b(const_cast<unsigned char*>(in) + sizeof MAGIC);
    h.version = b.get<std::uint32_t>();
    if (h.version != LOD_CACHE_VERSION) {
        why = fmt::format("it has format version {}, not {}", h.version, LOD_CACHE_VERSION);
        return std::nullopt;
    }
    h.flags = b.get<std::uint32_t>();
    h.key.size = b.get<std::uint64_t>();
    h.key.mtime = b.get<std::int64_t>();
    h.key.sample = b.get<std::uint64_t>();
    h.key.has_target = static_cast<std::uint8_t>(b.get<std::uint64_t>());
    for (double& t : h.key.target) t = b.get<double>();
    h.points = b.get<std::uint64_t>();
    h.nodes = b.get<std::uint64_t>();
    h.radius = b.get<float>();
    h.depth = b.get<std::int32_t>();
    h.table_offset = b.get<std::uint64_t>();
    h.table_bytes = b.get<std::uint64_t>();
    h.table_checksum = b.get<std::uint64_t>();
    h.file_size = b.get<std::uint64_t>();
    h.build_seconds = b.get<double>();
    PositionGrid grid;
    for (double& v : grid.scale) v = b.get<double>();
    for (double& v : grid.offset) v = b.get<double>();
    for (float& v : grid.shift) v = b.get<float>();
    const std::size_t end = sizeof MAGIC + b.at();
    if (b.get<std::uint64_t>() != lod_checksum(in, end)) {
        why = "its header fails its checksum";
        return std::nullopt;
    }
    if (h.flags & FLAG_GRID) {
        if (!grid.sound()) {
            why = "its positions' grid is out of range";
            return std::nullopt;
        }
        h.grid = grid;
    }
    return h;
}

// What differs between a cache's key and the source's, or "".
std::string _key_mismatch(const SourceKey& have, const SourceKey& want) {
    if (have.size != want.size)
        return fmt::format("the source's size changed ({} bytes, the cache has {})", want.size,
                           have.size);
    if (have.mtime != want.mtime) return "the source's modification time changed";
    if (have.sample != want.sample) return "the source's bytes changed";
    if (have.has_target != want.has_target || have.target != want.target)
        return "the alignment centre differs";
    return "";
}

// ---- node table ---------------------------------------------------------------------------

struct Entry {
    LodNode node;
    std::uint64_t offset = 0;    // of its points in the file
    std::uint64_t checksum = 0;  // of their bytes
    std::uint64_t bytes = 0;     // encoded (lod/node_codec.h)
};

void _put_entry(const Entry& e, unsigned char* out) {
    std::memset(out, 0, ENTRY_BYTES);
    Bytes b(out);
    for (float v : e.node.lo) b.put(v);
    b.put(e.node.size);
    b.put(e.node.spacing);
    b.put(e.node.first);
    b.put(e.node.count);
    b.put(e.node.subtree_end);
    b.put(e.node.parent);
    for (std::int32_t c : e.node.children) b.put(c);
    b.put(static_cast<std::uint32_t>(e.node.depth));
    b.put(e.offset);
    b.put(e.checksum);
    b.put(e.bytes);
}

Entry _get_entry(const unsigned char* in) {
    Entry e;
    Bytes b(const_cast<unsigned char*>(in));
    for (float& v : e.node.lo) v = b.get<float>();
    e.node.size = b.get<float>();
    e.node.spacing = b.get<float>();
    e.node.first = b.get<std::uint32_t>();
    e.node.count = b.get<std::uint32_t>();
    e.node.subtree_end = b.get<std::uint32_t>();
    e.node.parent = b.get<std::int32_t>();
    for (std::int32_t& c : e.node.children) c = b.get<std::int32_t>();
    e.node.depth = static_cast<std::uint16_t>(b.get<std::uint32_t>());
    e.offset = b.get<std::uint64_t>();
    e.checksum = b.get<std::uint64_t>();
    e.bytes = b.get<std::uint64_t>();
    return e;
}

// Whether the table is one tree whose nodes' points lie inside the data region; else the reason.
std::string _check_table(const std::vector<Entry>& t, const Header& h) {
    if (t.empty()) return "it has no nodes";
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const LodNode& n = t[i].node;
        total += n.count;
        if (t[i].offset < HEADER_BYTES || t[i].offset > h.table_offset ||
            t[i].bytes > h.table_offset - t[i].offset)
            return fmt::format("node {} lies outside the file", i);
        if (n.first > n.subtree_end || n.subtree_end - n.first < n.count ||
            n.subtree_end > h.points)
            return fmt::format("node {} has inconsistent point numbers", i);
        if ((i == 0) != (n.parent < 0) || (i > 0 && static_cast<std::size_t>(n.parent) >= i))
            return fmt::format("node {} has a wrong parent", i);
        for (std::int32_t c : n.children)
            if (c >= 0 &&
                (static_cast<std::size_t>(c) <= i || static_cast<std::size_t>(c) >= t.size() ||
                 t[static_cast<std::size_t>(c)].node.parent != static_cast<std::int32_t>(i)))
                return fmt::format("node {} has a wrong child", i);
        if (!(n.size > 0) || !(n.spacing > 0)) return fmt::format("node {} has no cube", i);
    }
    if (total != h.points || t[0].node.subtree_end != h.points || t[0].node.first != 0)
        return "its nodes do not hold its points";
    return "";
}

// ---- paths ------------------------------------------------------------------------------------

std::string _hex(std::uint64_t v) {
    return fmt::format("{:016x}", v);
}

fs::path _with_suffix(const fs::path& p, const char* suffix) {
    fs::path out = p;
    out += suffix;
    return out;
}

// The cache's name in a folder shared by many sources: the source's name and a hash of its full
// path.
fs::path _shared_name(const fs::path& source) {
    std::error_code ec;
    fs::path full = fs::absolute(source, ec);
    if (ec) full = source;
    const std::string s = full.string();
    return _with_suffix(source.filename(),
                        ("-" + _hex(lod_checksum(s.data(), s.size())) + ".lod").c_str());
}

}  // namespace

std::uint64_t lod_checksum(const void* data, std::size_t n, std::uint64_t seed) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t v[4] = {seed + P1 + P2, seed + P2, seed, seed - P1};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (int k = 0; k < 4; ++k) v[k] = _lane(v[k], _load64(p + i + 8 * k));
    std::uint64_t h = _rotl(v[0], 1) + _rotl(v[1], 7) + _rotl(v[2], 12) + _rotl(v[3], 18);
    h += static_cast<std::uint64_t>(n);
    for (; i + 8 <= n; i += 8) h = _rotl(h ^ _lane(0, _load64(p + i)), 27) * P1 + P3;
    for (; i < n; ++i) h = _rotl(h ^ (p[i] * P3), 11) * P1;
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

std::vector<fs::path> lod_cache_paths(const fs::path& source, const LodCacheOptions& options) {
    if (options.folder) return {*options.folder / _shared_name(source)};
    std::vector<fs::path> out{_with_suffix(source, ".lod")};
    if (const auto user = user_cache_folder()) out.push_back(*user / _shared_name(source));
    return out;
}

// ---- reading ------------------------------------------------------------------------------------

std::unique_ptr<LodCacheSource> _open_cache_file(const fs::path& path, const fs::path& source,
                                                 const LodCacheOptions& options, std::string& why) {
    auto out = std::make_unique<LodCacheSource>();
    out->path_ = path;
    out->file_ = LodFile::open_read(path);
    const std::uint64_t size = out->file_.size();
    if (size < HEADER_BYTES) {
        why = "it is shorter than its header";
        return nullptr;
    }
    std::vector<unsigned char> head(HEADER_BYTES);
    out->file_.read_at(0, head.data(), head.size());
    const std::optional<Header> h = _read_header(head.data(), why);
    if (!h) return nullptr;
    why = _key_mismatch(h->key, _source_key(source, options.target_center));
    if (!why.empty()) return nullptr;
    if (h->file_size != size) {
        why = fmt::format("it holds {} bytes, not {}", size, h->file_size);
        return nullptr;
    }
    if (h->nodes == 0 || h->table_bytes != h->nodes * ENTRY_BYTES ||
        h->table_offset < HEADER_BYTES || h->table_offset + h->table_bytes != size ||
        h->points > 0xFFFFFFFFull) {
        why = "its node table does not fit the file";
        return nullptr;
    }
    std::vector<unsigned char> table(static_cast<std::size_t>(h->table_bytes));
    out->file_.read_at(h->table_offset, table.data(), table.size());
    if (lod_checksum(table.data(), table.size()) != h->table_checksum) {
        why = "its node table fails its checksum";
        return nullptr;
    }
    std::vector<Entry> entries(static_cast<std::size_t>(h->nodes));
    for (std::size_t i = 0; i < entries.size(); ++i)
        entries[i] = _get_entry(table.data() + i * ENTRY_BYTES);
    why = _check_table(entries, *h);
    if (!why.empty()) return nullptr;
    out->nodes_.reserve(entries.size());
    out->places_.reserve(entries.size());
    for (const Entry& e : entries) {
        out->nodes_.push_back(e.node);
        out->places_.push_back({e.offset, e.checksum, e.bytes});
    }
    out->radius_ = h->radius;
    out->fields_ = ((h->flags & FLAG_INTENSITY) ? LOD_INTENSITY : 0u) |
                   ((h->flags & FLAG_CLASSES) ? LOD_CLASSIFICATION : 0u);
    out->points_ = h->points;
    out->bytes_ = size;
    out->build_seconds_ = h->build_seconds;
    out->depth_ = h->depth;
    out->grid_ = h->grid;
    return out;
}

void LodCacheSource::read_node(std::int32_t node, float* records, std::uint32_t* indices,
                               std::uint16_t* intensity) const {
    const LodNode& n = nodes_.at(static_cast<std::size_t>(node));
    const Place& at = places_[static_cast<std::size_t>(node)];
    std::vector<unsigned char> bytes(static_cast<std::size_t>(at.bytes));
    file_.read_at(at.offset, bytes.data(), bytes.size());
    if (lod_checksum(bytes.data(), bytes.size()) != at.checksum)
        throw Error(fmt::format("LOD cache {}: node {} fails its checksum", path_.string(), node));
    try {
        decode_lod_node(bytes.data(), bytes.size(), n.count, records, indices,
                        (fields_ & LOD_INTENSITY) ? intensity : nullptr, grid_ ? &*grid_ : nullptr);
    } catch (const Error& e) {
        throw Error(fmt::format("LOD cache {}: node {}: {}", path_.string(), node, e.what()));
    }
}

namespace {

void _log_rebuild(const fs::path& path, const std::string& why) {
    log(fmt::format("LOD cache {}: rebuilding because {}", path.string(), why));
}

// Checks every node's bytes; the first that fails, or "".
std::string _verify_nodes(const LodCacheSource& cache, unsigned threads) {
    try {
        run_parts(cache.nodes().size(), threads, [&](std::size_t i) {
            cache.read_node(static_cast<std::int32_t>(i), nullptr, nullptr, nullptr);
        });
    } catch (const std::exception& e) {
        const std::string what = e.what();
        const std::string prefix = "LOD cache " + cache.path().string() + ": ";
        return what.rfind(prefix, 0) == 0 ? what.substr(prefix.size()) : what;
    }
    return "";
}

unsigned _threads(unsigned asked) {
    if (asked != 0) return asked;
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 2 : hw;
}

}  // namespace

std::unique_ptr<LodCacheSource> open_lod_cache(const fs::path& source,
                                               const LodCacheOptions& options, bool verify_nodes) {
    for (const fs::path& path : lod_cache_paths(source, options)) {
        std::error_code ec;
        if (!fs::exists(path, ec)) continue;
        std::string why;
        std::unique_ptr<LodCacheSource> cache;
        try {
            cache = _open_cache_file(path, source, options, why);
        } catch (const std::exception& e) {
            why = e.what();
        }
        if (cache && verify_nodes) why = _verify_nodes(*cache, _threads(options.threads));
        if (cache && why.empty()) return cache;
        cache.reset();
        _log_rebuild(path, why);
        remove_file(path);
    }
    return nullptr;
}

// ---- the build ------------------------------------------------------------------------------

namespace {

// A point on its way through the spill.
using SpillPoint = NodePoint;
constexpr std::size_t SPILL_BYTES = sizeof(SpillPoint);

// A run of points of one tag (a chunk, or a cell of a region spread again) in its spill file.
struct SpillBlock {
    std::uint64_t cell;  // at the distribution's level
    std::uint64_t offset;
    std::uint32_t count;
};

// RGBA8 of a colour in 0..1 as the octree packs it: rounded, NaN black, alpha opaque.
std::uint32_t _pack(const float* rgb) {
    if (rgb == nullptr) return 0xFFFFFFFFu;
    std::uint32_t packed = 0xFF000000u;
    for (int k = 0; k < 3; ++k) {
        const float v = rgb[k];
        const float c = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
        packed |= static_cast<std::uint32_t>(c * 255.0f + 0.5f) << (8 * k);
    }
    return packed;
}

// The root cube and its cells at any level.
struct Cube {
    std::array<float, 3> lo{};
    float size = 1.0f;

    // Cell coordinates of a point at `level`, clamped into the cube.
    std::array<std::uint32_t, 3> coords(const float* p, int level) const {
        const double cells = double(std::uint64_t{1} << level);
        std::array<std::uint32_t, 3> c{};
        for (int k = 0; k < 3; ++k) {
            const double f = (double(p[k]) - lo[k]) / size * cells;
            c[k] = static_cast<std::uint32_t>(std::clamp(f, 0.0, cells - 1));
        }
        return c;
    }
    std::uint64_t cell(const float* p, int level) const {
        const auto c = coords(p, level);
        return morton_code(c[0], c[1], c[2]);
    }
    // The cube of a cell (a Morton code at `level`).
    std::pair<std::array<float, 3>, float> of(std::uint64_t cell, int level) const {
        std::array<std::uint64_t, 3> c{};
        for (int b = 0; b < level; ++b)
            for (int k = 0; k < 3; ++k) c[k] |= ((cell >> (3 * b + k)) & 1) << b;
        const float s = size / static_cast<float>(std::uint64_t{1} << level);
        std::array<float, 3> l{};
        for (int k = 0; k < 3; ++k) l[k] = lo[k] + static_cast<float>(c[k]) * s;
        return {l, s};
    }
};

// Closes and removes files on a thread of its own: freeing a file's disk space can wait for the
// disk (a file system that trims freed blocks at once does it within the removal), and no
// thread of the build should wait for that.
class FileRemover {
  public:
    FileRemover() = default;
    ~FileRemover() { finish(); }
    FileRemover(const FileRemover&) = delete;
    FileRemover& operator=(const FileRemover&) = delete;

    void remove(LodFile file) {
        std::lock_guard hold(lock_);
        queue_.push_back(std::move(file));
        // A few at once: a disk takes several trims at a time.
        if (threads_.size() < THREADS && queue_.size() > idle_)
            threads_.push_back(start_thread([this] { _run(); }));
        more_.notify_one();
    }
    // Returns once every file handed over is gone.
    void finish() {
        {
            std::lock_guard hold(lock_);
            done_ = true;
            more_.notify_all();
        }
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        done_ = false;
    }

  private:
    void _run() {
        std::unique_lock hold(lock_);
        for (;;) {
            ++idle_;
            more_.wait(hold, [&] { return done_ || !queue_.empty(); });
            --idle_;
            if (queue_.empty()) return;
            LodFile f = std::move(queue_.front());
            queue_.pop_front();
            hold.unlock();
            f.close();
            remove_file(f.path());
            hold.lock();
        }
    }

    std::mutex lock_;
    std::condition_variable more_;
    std::deque<LodFile> queue_;
    bool done_ = false;
    static constexpr std::size_t THREADS = 4;
    std::size_t idle_ = 0;  // threads waiting for a file
    std::vector<std::thread> threads_;
};

// Temporary files of a build, each written and then read once, in one folder. A file goes as
// soon as all of its bytes were read: removing a whole file drops its pages from the system's
// cache unwritten, where giving back part of a file would first write that part to the disk (or
// not be possible at all), and writers of different files never wait for each other.
class TempFiles {
  public:
    TempFiles(FileRemover& remover, fs::path folder, std::string prefix)
        : remover_(remover), folder_(std::move(folder)), prefix_(std::move(prefix)) {
        raise_open_file_limit();
    }
    ~TempFiles() {
        for (auto& [id, f] : files_)
            if (f->file.is_open()) remover_.remove(std::move(f->file));
    }
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;

    // Appends n bytes to file `id` (from any thread) and returns where they went.
    std::uint64_t append(std::uint64_t id, const void* p, std::size_t n) {
        File& f = _file(id);
        const std::uint64_t at = f.end.fetch_add(n);
        f.file.write_at(at, p, n);
        f.written.fetch_add(n);
        return at;
    }
    void write_at(std::uint64_t id, std::uint64_t offset, const void* p, std::size_t n) {
        File& f = _file(id);
        f.file.write_at(offset, p, n);
        f.written.fetch_add(n);
    }
    void read_at(std::uint64_t id, std::uint64_t offset, void* to, std::size_t n) {
        _file(id).file.read_at(offset, to, n);
    }
    // Notes that n bytes of file `id` were read for the last time, once everything is written;
    // the file goes when all its bytes were.
    void read_once(std::uint64_t id, std::uint64_t n) {
        File& f = _file(id);
        if (f.read.fetch_add(n) + n != f.written.load()) return;
        std::lock_guard hold(lock_);
        remover_.remove(std::move(f.file));
    }

    // The same over one long run of bytes kept in files of SEGMENT bytes each.
    void write_span(std::uint64_t offset, const void* p, std::size_t n) {
        _span(offset, n, [&](std::uint64_t id, std::uint64_t at, std::size_t k, std::size_t done) {
            write_at(id, at, static_cast<const char*>(p) + done, k);
        });
    }
    void read_span(std::uint64_t offset, void* to, std::size_t n) {
        _span(offset, n, [&](std::uint64_t id, std::uint64_t at, std::size_t k, std::size_t done) {
            read_at(id, at, static_cast<char*>(to) + done, k);
        });
    }
    void read_span_once(std::uint64_t offset, std::size_t n) {
        _span(offset, n, [&](std::uint64_t id, std::uint64_t, std::size_t k, std::size_t) {
            read_once(id, k);
        });
    }

  private:
    static constexpr std::uint64_t SEGMENT = std::uint64_t{64} << 20;

    struct File {
        LodFile file;
        std::atomic<std::uint64_t> end{0}, written{0}, read{0};
    };

    File& _file(std::uint64_t id) {
        std::lock_guard hold(lock_);
        std::unique_ptr<File>& f = files_[id];
        if (!f) {
            f = std::make_unique<File>();
            f->file = LodFile::create_temporary(folder_ / (prefix_ + "-" + std::to_string(id)));
        }
        return *f;
    }
    template <typename Fn>
    static void _span(std::uint64_t offset, std::size_t n, const Fn& fn) {
        for (std::size_t done = 0; done < n;) {
            const std::uint64_t at = offset + done, id = at / SEGMENT;
            const std::size_t k = static_cast<std::size_t>(
                std::min<std::uint64_t>(n - done, (id + 1) * SEGMENT - at));
            fn(id, at - id * SEGMENT, k, done);
            done += k;
        }
    }

    FileRemover& remover_;
    fs::path folder_;
    std::string prefix_;
    std::mutex lock_;
    std::unordered_map<std::uint64_t, std::unique_ptr<File>> files_;
};

// The files of one build: the cache's temporary name, removed unless the build completes, and
// the folder of its temporary files.
struct BuildFiles {
    fs::path cache, temp, work;
    LodFile out;
    FileRemover remover;
    bool done = false;
    ~BuildFiles() {
        out.close();
        remover.finish();
        std::error_code ec;
        fs::remove_all(work, ec);
        if (!done) remove_file(temp);
    }
};

// Points on their way to the chunks, in a file for each tag (a chunk, or a cell of a region
// spread again), as blocks.
class Spill {
  public:
    Spill(BuildFiles& files, const std::string& name) : files_(files.remover, files.work, name) {}
    void write(std::uint64_t cell, const SpillPoint* p, std::uint32_t n) {
        if (n == 0) return;
        const std::uint64_t at = files_.append(cell, p, std::size_t{n} * SPILL_BYTES);
        std::lock_guard hold(lock_);
        blocks_.push_back({cell, at, n});
    }
    std::vector<SpillBlock> take() {
        std::lock_guard hold(lock_);
        return std::move(blocks_);
    }
    // n points of the block's file from `offset`, read for the last time.
    void read_once(const SpillBlock& block, std::uint64_t offset, SpillPoint* to, std::size_t n) {
        files_.read_at(block.cell, offset, to, n * SPILL_BYTES);
        files_.read_once(block.cell, std::uint64_t{n} * SPILL_BYTES);
    }

  private:
    TempFiles files_;
    std::mutex lock_;
    std::vector<SpillBlock> blocks_;
};

// One buffer per slot (a chunk, or a cell of a cell being spread again), shared by the threads
// that add points, each under a lock of its own; a full buffer goes to the slot's spill file as one
// block tagged `base | slot`. Few large blocks make the chunks' reads long and sequential.
class Distributor {
  public:
    Distributor(Spill& spill, std::size_t slots, std::size_t buffer, std::uint64_t base = 0)
        : spill_(spill), per_(std::max<std::size_t>(buffer, 16)), base_(base), slots_(slots) {}
    // Adds n points (from any thread).
    void add(std::size_t slot, const SpillPoint* p, std::size_t n) {
        Slot& s = slots_[slot];
        std::unique_lock hold(s.lock);
        while (n > 0) {
            if (s.points.capacity() == 0) s.points.reserve(per_);
            const std::size_t k = std::min(n, per_ - s.points.size());
            s.points.insert(s.points.end(), p, p + k);
            p += k, n -= k;
            if (s.points.size() < per_) break;
            // The full buffer is written without the lock, so that other threads go on
            // adding to this slot meanwhile.
            std::vector<SpillPoint> full;
            full.swap(s.points);
            hold.unlock();
            spill_.write(base_ | slot, full.data(), static_cast<std::uint32_t>(full.size()));
            hold.lock();
        }
    }
    void flush() {
        for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
            Slot& s = slots_[slot];
            spill_.write(base_ | slot, s.points.data(),
                         static_cast<std::uint32_t>(s.points.size()));
            std::vector<SpillPoint>().swap(s.points);
        }
    }

  private:
    struct Slot {
        std::mutex lock;
        std::vector<SpillPoint> points;
    };
    Spill& spill_;
    std::size_t per_;
    std::uint64_t base_;
    std::vector<Slot> slots_;
};

// A chunk: a cell (its level and Morton code) that the memory limit holds, or a finest counted
// cell that holds more.
struct Chunk {
    int level = 0;
    std::uint64_t cell = 0;
    std::uint64_t points = 0;
};

// Rows as a chunk's build takes them: x, y, z, r, g, b as floats, and each row's alpha byte (its
// class code or 0xFF) and intensity.
struct ChunkRows {
    FloatArray rows;
    UninitArray<std::uint8_t> alpha;
    UninitArray<std::uint16_t> intensity;
    void resize(std::size_t n) {
        _fresh_resize(rows, 6 * n);
        _fresh_resize(alpha, n);
        _fresh_resize(intensity, n);
    }
};

// The stream's rows. A cloud that the memory limit holds whole is kept in memory as it arrives,
// to be built in one piece. Any other is counted in the cells of a fine grid, then spread to the
// chunks that the counts give (cells grouped top-down into the largest that hold at most a
// chunk's points). Rows that are stored between the passes are counted from an even sample of
// them taken as they are stored, and come once; any other come twice, counted the first time.
// Counts from a sample are estimates: a chunk that gets more points than it may hold is spread
// again when it is built, and each cell the sample left empty still belongs to a chunk.
class DistributingSink final : public CloudRowSink {
  public:
    DistributingSink(Spill& spill, BuildFiles& files, std::size_t memory, std::size_t chunk_points,
                     std::size_t whole_points, unsigned threads, const std::atomic<bool>* cancel)
        : spill_(spill),
          files_(files),
          memory_(memory),
          chunk_points_(chunk_points),
          whole_points_(whole_points),
          threads_(threads),
          cancel_(cancel) {}

    // A source decoded in parts keeps its rows between the passes: in memory, where they are
    // kept whole anyway, else in a file of their own.
    bool store_rows(std::size_t total, std::size_t row_bytes) override {
        stored_ = total;
        row_bytes_ = row_bytes;
        whole_ = total <= whole_points_;
        if (whole_) {
            kept_.resize(total);
        } else {
            rows_.emplace(files_.remover, files_.work, ROWS_PREFIX);
            stride_ = std::max<std::size_t>(64, (total + SAMPLE_POINTS - 1) / SAMPLE_POINTS);
            // Rows a part leaves out are never stored: their places stay not finite.
            sample_.assign(3 * ((total + stride_ - 1) / stride_),
                           std::numeric_limits<float>::quiet_NaN());
        }
        return true;
    }
    void put_rows(std::size_t first, std::size_t n, const unsigned char* rows) override {
        _check_cancel();
        if (!whole_) {
            rows_->write_span(std::uint64_t{first} * row_bytes_, rows, n * row_bytes_);
            // A row starts with its position.
            for (std::size_t r = (first + stride_ - 1) / stride_ * stride_; r < first + n;
                 r += stride_)
                std::memcpy(sample_.data() + 3 * (r / stride_), rows + row_bytes_ * (r - first),
                            3 * sizeof(float));
            return;
        }
        // As stored, until the pass below puts the finished rows over them.
        for (std::size_t i = 0; i < n; ++i) {
            const StoredRow row = StoredRow::get(rows + row_bytes_ * i, row_bytes_);
            float* to = kept_.rows.data() + 6 * (first + i);
            std::copy_n(row.xyz, 3, to);
            std::copy_n(row.rgb, 3, to + 3);
            kept_.intensity[first + i] = row.intensity;
            kept_.alpha[first + i] = row.classification;
        }
    }
    void get_rows(std::size_t first, std::size_t n, unsigned char* rows) override {
        if (!whole_) {
            const std::uint64_t at = std::uint64_t{first} * row_bytes_;
            rows_->read_span(at, rows, n * row_bytes_);
            // Read for the last time: its disk space goes back.
            if (pass_ + 1 == passes()) rows_->read_span_once(at, n * row_bytes_);
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            StoredRow row;
            const float* from = kept_.rows.data() + 6 * (first + i);
            std::copy_n(from, 3, row.xyz);
            std::copy_n(from + 3, 3, row.rgb);
            row.intensity = kept_.intensity[first + i];
            row.classification = kept_.alpha[first + i];
            row.put(rows + row_bytes_ * i, row_bytes_);
        }
    }

    void begin(const StreamedCloudInfo& info) override {
        info_ = info;
        if (stored_ == 0) {
            whole_ = info.finite <= whole_points_;
            if (whole_) kept_.resize(info.finite);
        } else if (whole_ && (info.total != stored_ || info.finite != info.total)) {
            // Some rows were dropped (not finite, or left out by the decoder): row i of the
            // cloud may lie above row i of what was stored, which another part may still read.
            apart_ = true;
            out_.resize(info.finite);
        }
        float extent = 0.0f;
        for (int k = 0; k < 3; ++k) extent = std::max(extent, info.max[k] - info.min[k]);
        cube_.lo = info.min;
        cube_.size = extent > 0.0f ? extent * 1.0001f : 1.0f;
        if (whole_) return;
        // The finest count grid whose counters (one set a worker) take at most an eighth of the
        // limit, at most 128 cells an edge.
        level_ = 1;
        while (level_ < 7 && double(std::uint64_t{1} << (3 * (level_ + 1))) * 4 * info.workers <=
                                 double(memory_) / 8)
            ++level_;
        // A sample is counted on this thread alone: one set of counters.
        counts_.assign(sample_.empty() ? info.workers : 1,
                       std::vector<std::uint32_t>(std::size_t{1} << (3 * level_), 0));
        if (sample_.empty()) return;
        // Each sampled row stands for `stride_` rows, where they lie once recentred.
        std::vector<std::uint32_t>& counts = counts_[0];
        for (std::size_t i = 0; i < sample_.size(); i += 3) {
            float p[3];
            for (int k = 0; k < 3; ++k)
                p[k] = sample_[i + static_cast<std::size_t>(k)] + info.shift[k];
            if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))
                counts[cube_.cell(p, level_)] += static_cast<std::uint32_t>(stride_);
        }
        std::vector<float>().swap(sample_);
        estimated_ = true;
    }

    int passes() const override { return whole_ || estimated_ ? 1 : 2; }
    unsigned threads() const override { return threads_; }
    void begin_pass(int pass) override {
        pass_ = pass;
        if (pass + 1 == passes()) _plan();
    }

    void rows(unsigned worker, std::uint64_t first, std::size_t n, const float* xyz,
              const float* rgb, const std::uint16_t* intensity,
              const std::uint8_t* classification) override {
        _check_cancel();
        if (whole_) {
            ChunkRows& to = apart_ ? out_ : kept_;
            for (std::size_t i = 0; i < n; ++i) {
                float* row = to.rows.data() + 6 * (first + i);
                std::copy_n(xyz + 3 * i, 3, row);
                if (rgb != nullptr)
                    std::copy_n(rgb + 3 * i, 3, row + 3);
                else
                    std::fill_n(row + 3, 3, 1.0f);
                to.alpha[first + i] = classification != nullptr ? classification[i] : 0xFF;
                to.intensity[first + i] = intensity != nullptr ? intensity[i] : 0;
            }
            return;
        }
        if (pass_ + 1 < passes()) {
            std::vector<std::uint32_t>& counts = counts_[worker];
            for (std::size_t i = 0; i < n; ++i) ++counts[cube_.cell(xyz + 3 * i, level_)];
            return;
        }
        // Each worker gathers a chunk's points in a buffer of its own. A full one is written to
        // its chunk's spill file as one block where the limit holds large enough buffers for every
        // worker and chunk, so that no two workers wait for each other; else it joins the
        // chunk's shared buffer, so that the blocks stay few.
        std::vector<std::vector<SpillPoint>>& stage = stage_[worker];
        for (std::size_t i = 0; i < n; ++i) {
            SpillPoint p;
            std::memcpy(p.xyz, xyz + 3 * i, sizeof p.xyz);
            p.colour = _pack(rgb != nullptr ? rgb + 3 * i : nullptr);
            if (classification != nullptr)
                p.colour = (p.colour & 0x00FFFFFFu) | std::uint32_t{classification[i]} << 24;
            p.index = static_cast<std::uint32_t>(first + i);
            p.intensity = intensity != nullptr ? intensity[i] : 0;
            p.unused = 0;
            const std::uint32_t slot = slot_[cube_.cell(p.xyz, level_)];
            std::vector<SpillPoint>& staged = stage[slot];
            if (staged.capacity() == 0) staged.reserve(stage_points_);
            staged.push_back(p);
            if (staged.size() == stage_points_) {
                _pass_on(slot, staged);
                staged.clear();
            }
        }
    }

    void finish() {
        for (auto& stage : stage_)
            for (std::size_t slot = 0; slot < stage.size(); ++slot) _pass_on(slot, stage[slot]);
        stage_.clear();
        if (distributor_) distributor_->flush();
    }
    // Removes the stored rows' files: the passes are over.
    void drop_rows() { rows_.reset(); }

    // Whether the cloud was kept whole in memory, and its rows then.
    bool whole() const { return whole_; }
    ChunkRows take_rows() {
        ChunkRows out = std::move(apart_ ? out_ : kept_);
        kept_ = {};
        out_ = {};
        return out;
    }

    const StreamedCloudInfo& info() const { return info_; }
    const Cube& cube() const { return cube_; }
    int level() const { return level_; }
    const std::vector<Chunk>& chunks() const { return chunks_; }

  private:
    void _check_cancel() const {
        if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed))
            throw LodBuildCancelled();
    }

    void _pass_on(std::size_t slot, const std::vector<SpillPoint>& staged) {
        if (distributor_)
            distributor_->add(slot, staged.data(), staged.size());
        else
            spill_.write(slot, staged.data(), static_cast<std::uint32_t>(staged.size()));
    }

    // The chunks from the counts, in Morton order, and each fine cell's chunk.
    void _plan() {
        const std::size_t cells = std::size_t{1} << (3 * level_);
        std::vector<std::uint64_t> before(cells + 1, 0);
        for (std::size_t c = 0; c < cells; ++c) {
            std::uint64_t n = 0;
            for (const auto& w : counts_) n += w[c];
            before[c + 1] = before[c] + n;
        }
        counts_.clear();
        slot_.assign(cells, 0);
        const auto plan = [&](const auto& self, int level, std::uint64_t cell) -> void {
            const int shift = 3 * (level_ - level);
            const std::size_t lo = static_cast<std::size_t>(cell << shift),
                              hi = static_cast<std::size_t>((cell + 1) << shift);
            const std::uint64_t n = before[hi] - before[lo];
            if (n == 0 && !estimated_) return;
            if (n <= chunk_points_ || level == level_) {
                std::fill(slot_.begin() + static_cast<std::ptrdiff_t>(lo),
                          slot_.begin() + static_cast<std::ptrdiff_t>(hi),
                          static_cast<std::uint32_t>(chunks_.size()));
                chunks_.push_back({level, cell, n});
                return;
            }
            for (std::uint64_t k = 0; k < 8; ++k) self(self, level + 1, cell << 3 | k);
        };
        plan(plan, 0, 0);
        // A quarter of the limit goes to the buffers.
        const double quarter = double(memory_) / 4 / SPILL_BYTES;
        const double each = quarter / (double(chunks_.size()) * double(info_.workers));
        if (each >= double(DIRECT_BLOCK)) {
            stage_points_ = static_cast<std::size_t>(std::min(each, 65536.0));
        } else {
            stage_points_ = SHARED_STAGE;
            distributor_.emplace(spill_, chunks_.size(),
                                 static_cast<std::size_t>(std::clamp(
                                     quarter / double(chunks_.size()), 64.0, 1048576.0)));
        }
        stage_.assign(info_.workers, std::vector<std::vector<SpillPoint>>(chunks_.size()));
    }

    Spill& spill_;
    BuildFiles& files_;
    std::size_t memory_, chunk_points_, whole_points_;
    unsigned threads_;
    const std::atomic<bool>* cancel_;
    std::size_t stored_ = 0;  // rows stored between the passes
    std::size_t row_bytes_ = StoredRow::PLAIN_BYTES;
    std::optional<TempFiles> rows_;
    bool whole_ = false;
    bool apart_ = false;  // the finished rows go to `out_`, not over the stored ones
    ChunkRows kept_, out_;
    StreamedCloudInfo info_;
    Cube cube_;
    int level_ = 1;  // of the count grid
    int pass_ = 0;
    // Rows are sampled as they are stored: one in `stride_`, at most SAMPLE_POINTS of them.
    static constexpr std::size_t SAMPLE_POINTS = std::size_t{1} << 21;
    std::size_t stride_ = 1;
    std::vector<float> sample_;  // x, y, z of rows 0, stride_, 2 * stride_, ... as stored
    bool estimated_ = false;     // the counts come from the sample
    std::vector<std::vector<std::uint32_t>> counts_;  // a worker's counts of each cell
    std::vector<std::uint32_t> slot_;                 // each cell's chunk
    std::vector<Chunk> chunks_;
    // The fewest points of a block that a worker writes itself, and the points a worker gathers
    // for a chunk's shared buffer.
    static constexpr std::size_t DIRECT_BLOCK = 4096, SHARED_STAGE = 256;
    std::size_t stage_points_ = SHARED_STAGE;  // of a worker's buffer for a chunk
    std::optional<Distributor> distributor_;
    std::vector<std::vector<std::vector<SpillPoint>>> stage_;  // [worker][chunk]
};

// A node's points while the build holds them (a chunk's top node, a node above the chunks).
struct HeldPoints {
    std::vector<SpillPoint> points;
};

// A node of the finished tree before numbering: either above the chunks or within one.
struct TreeNode {
    LodNode node;  // cube, spacing, depth, count; links filled in by numbering
    std::array<int, 8> kids{-1, -1, -1, -1, -1, -1, -1, -1};  // TreeNode indices
    std::uint64_t offset = 0, checksum = 0, bytes = 0;
    int held = -1;  // index in `held` while its points are not written yet
    std::uint8_t grid_bits = 0;
    bool leaf = true;
};

class CacheBuilder {
  public:
    CacheBuilder(BuildFiles& files, const LodCacheOptions& options, unsigned threads)
        : files_(files),
          options_(options),
          threads_(threads),
          queue_limit_(std::max<std::size_t>(options.memory_bytes / 128, 1 << 20)) {}

    // Distributes the source's points and builds the tree, writing nodes into the cache file.
    void run(const fs::path& source, std::uint64_t data_start) {
        write_at_ = data_start;
        const std::size_t memory = options_.memory_bytes;
        // A chunk's build peaks at about 72 bytes a point (its rows, keys, sort scratch and
        // indices, the built records and the nodes on their way out); half the limit goes to the
        // chunks being built at the time, the rest to the buffers and the chunks' top nodes.
        chunk_points_ = std::max<std::size_t>(4096, memory / 2 / 72);
        // A cloud whose build the whole limit holds is one chunk, kept in memory as it arrives.
        const std::size_t whole_points = memory / WHOLE_POINT_BYTES;
        Spill& spill = spills_.emplace_back(files_, SPILL_PREFIX);
        DistributingSink sink(spill, files_, memory, chunk_points_, whole_points, threads_,
                              options_.cancel);
        radius_ = stream_point_cloud(source, options_.target_center, sink);
        sink.finish();
        sink.drop_rows();
        info_ = sink.info();
        cube_ = sink.cube();
        if (sink.whole()) {
            log(fmt::format("LOD cache build: {} points, within the memory limit: built in {}",
                            format_count(static_cast<std::int64_t>(info_.finite)), "one piece"));
            progress_.emplace();
            scope_.emplace(*progress_);
            _progress_stage("building", info_.finite);
            tree_.emplace_back();
            root_ = _build_chunk(0, 0, 0, sink.take_rows(), {}, info_.finite);
            _finish_top(root_);
            log(fmt::format("LOD cache build: {} chunks built, {} nodes", chunks_.load(),
                            format_count(static_cast<std::int64_t>(tree_.size()))));
            scope_.reset();
            progress_->finish();
            return;
        }
        std::vector<SpillBlock> blocks = spill.take();
        std::sort(blocks.begin(), blocks.end(), [](const SpillBlock& a, const SpillBlock& b) {
            return a.cell != b.cell ? a.cell < b.cell : a.offset < b.offset;
        });
        chunk_list_ = sink.chunks();
        log(
            fmt::format("LOD cache build: {} points counted in the cells of level {} and spread to "
                        "{} chunks of at most {} points ({} blocks)",
                        format_count(static_cast<std::int64_t>(info_.finite)), sink.level(),
                        chunk_list_.size(), format_count(static_cast<std::int64_t>(chunk_points_)),
                        format_count(static_cast<std::int64_t>(blocks.size()))));

        progress_.emplace();
        scope_.emplace(*progress_);
        _progress_stage("building", info_.finite);
        // Each chunk's blocks: [chunk_blocks_[c], chunk_blocks_[c + 1]).
        chunk_blocks_.assign(chunk_list_.size() + 1, blocks.size());
        for (std::size_t b = blocks.size(); b-- > 0;)
            chunk_blocks_[static_cast<std::size_t>(blocks[b].cell)] = b;
        for (std::size_t c = chunk_list_.size(); c-- > 0;)
            chunk_blocks_[c] = std::min(chunk_blocks_[c], chunk_blocks_[c + 1]);
        const int root = _top(spill, blocks, 0, 0, 0, chunk_list_.size());
        _build_chunks();
        root_ = root;
        _finish_top(root);
        log(fmt::format("LOD cache build: {} chunks built, {} nodes", chunks_.load(),
                        format_count(static_cast<std::int64_t>(tree_.size()))));
        spills_.clear();
        scope_.reset();
        progress_->finish();
    }

    std::deque<TreeNode>& tree() { return tree_; }
    int root() const { return root_; }
    float radius() const { return radius_; }
    std::uint64_t points() const { return info_.finite; }
    unsigned fields() const { return info_.fields; }
    const std::optional<PositionGrid>& grid() const { return info_.grid; }
    std::uint64_t data_end() const { return write_at_; }

  private:
    void _check_cancel() const {
        if (options_.cancel != nullptr && options_.cancel->load(std::memory_order_relaxed))
            throw LodBuildCancelled();
    }

    // The tree node of cell `cell` at `level`, which holds the chunks [c0, c1).
    int _top(Spill& spill, const std::vector<SpillBlock>& blocks, int level, std::uint64_t cell,
             std::size_t c0, std::size_t c1) {
        if (c1 - c0 == 1 && chunk_list_[c0].level == level) {
            std::vector<SpillBlock> mine(
                blocks.begin() + static_cast<std::ptrdiff_t>(chunk_blocks_[c0]),
                blocks.begin() + static_cast<std::ptrdiff_t>(chunk_blocks_[c0 + 1]));
            std::uint64_t points = 0;
            for (const SpillBlock& b : mine) points += b.count;
            // A chunk that got more points than it may hold (a finest counted cell, or one whose
            // count was estimated) is spread again, finer; one the estimate gave none is empty.
            if (points == 0) return -1;
            if (points > chunk_points_)
                return _region(spill, level, cell, level, mine, 0, mine.size());
            return _plan_chunk(spill, level, cell, std::move(mine), points);
        }
        const int me = static_cast<int>(tree_.size());
        tree_.emplace_back();
        const auto [lo, size] = cube_.of(cell, level);
        tree_[static_cast<std::size_t>(me)].node.lo = lo;
        tree_[static_cast<std::size_t>(me)].node.size = size;
        tree_[static_cast<std::size_t>(me)].node.depth = static_cast<std::uint16_t>(level);
        tree_[static_cast<std::size_t>(me)].leaf = false;
        std::size_t at = c0;
        for (std::uint64_t k = 0; k < 8; ++k) {
            const std::uint64_t child = cell << 3 | k;
            std::size_t end = at;
            while (end < c1 &&
                   chunk_list_[end].cell >> (3 * (chunk_list_[end].level - level - 1)) == child)
                ++end;
            const int kid = at < end ? _top(spill, blocks, level + 1, child, at, end) : -1;
            tree_[static_cast<std::size_t>(me)].kids[k] = kid;
            at = end;
        }
        return me;
    }

    // The tree node for cell `cell` at `level`, whose points are the blocks [b0, b1) (sorted by
    // cell at `deep`), or -1 when it holds none.
    int _region(Spill& spill, int level, std::uint64_t cell, int deep,
                const std::vector<SpillBlock>& blocks, std::size_t b0, std::size_t b1) {
        std::uint64_t points = 0;
        for (std::size_t b = b0; b < b1; ++b) points += blocks[b].count;
        if (points == 0) return -1;
        if (points <= chunk_points_) {
            std::vector<SpillBlock> mine(blocks.begin() + static_cast<std::ptrdiff_t>(b0),
                                         blocks.begin() + static_cast<std::ptrdiff_t>(b1));
            return _plan_chunk(spill, level, cell, std::move(mine), points);
        }
        if (level == deep) {
            // One cell of the distribution holds more than a chunk: distribute it again, finer.
            if (deep >= MAX_LEVEL) {
                std::vector<SpillBlock> mine(blocks.begin() + static_cast<std::ptrdiff_t>(b0),
                                             blocks.begin() + static_cast<std::ptrdiff_t>(b1));
                return _plan_chunk(spill, level, cell, std::move(mine), points);
            }
            const int finer = std::min(MAX_LEVEL, deep + 2);
            Spill& again =
                spills_.emplace_back(files_, SPILL_PREFIX + std::to_string(spills_.size()));
            _redistribute(spill, again, blocks, b0, b1, level, cell, finer);
            std::vector<SpillBlock> sub = again.take();
            std::sort(sub.begin(), sub.end(), [](const SpillBlock& a, const SpillBlock& b) {
                return a.cell != b.cell ? a.cell < b.cell : a.offset < b.offset;
            });
            return _region(again, level, cell, finer, sub, 0, sub.size());
        }
        // A node above the chunks, whose children are the eight cells below it.
        const int me = static_cast<int>(tree_.size());
        tree_.emplace_back();
        const auto [lo, size] = cube_.of(cell, level);
        tree_[static_cast<std::size_t>(me)].node.lo = lo;
        tree_[static_cast<std::size_t>(me)].node.size = size;
        tree_[static_cast<std::size_t>(me)].node.depth = static_cast<std::uint16_t>(level);
        tree_[static_cast<std::size_t>(me)].leaf = false;
        const int shift = 3 * (deep - level - 1);
        std::size_t at = b0;
        for (std::uint64_t k = 0; k < 8; ++k) {
            const std::uint64_t child = cell << 3 | k;
            std::size_t end = at;
            while (end < b1 && (blocks[end].cell >> shift) == child) ++end;
            const int kid = _region(spill, level + 1, child, deep, blocks, at, end);
            tree_[static_cast<std::size_t>(me)].kids[k] = kid;
            at = end;
        }
        return me;
    }

    // The blocks [b0, b1) of `spill` distributed again at `level` into `finer` (they lie within
    // one cell above it).
    void _redistribute(Spill& spill, Spill& finer, const std::vector<SpillBlock>& blocks,
                       std::size_t b0, std::size_t b1, int region_level, std::uint64_t region_cell,
                       int level) {
        const std::size_t cells = std::size_t{1} << (3 * (level - region_level));
        const unsigned workers = std::max(1u, threads_);
        const std::uint64_t mask = (std::uint64_t{1} << (3 * (level - region_level))) - 1;
        Distributor d(
            finer, cells,
            std::clamp<std::size_t>(options_.memory_bytes / 4 / cells / SPILL_BYTES, 64, 65536),
            region_cell << (3 * (level - region_level)));
        run_parts(b1 - b0, workers, [&](std::size_t i) {
            _check_cancel();
            const SpillBlock& block = blocks[b0 + i];
            std::vector<SpillPoint> buffer(block.count);
            spill.read_once(block, block.offset, buffer.data(), buffer.size());
            // Sorted by cell first, so that each cell's buffer is locked once for the block.
            std::vector<std::pair<std::uint64_t, std::uint32_t>> order(buffer.size());
            for (std::size_t j = 0; j < buffer.size(); ++j)
                order[j] = {cube_.cell(buffer[j].xyz, level) & mask, static_cast<std::uint32_t>(j)};
            std::sort(order.begin(), order.end());
            std::vector<SpillPoint> run;
            for (std::size_t j = 0; j < order.size(); ++j) {
                run.push_back(buffer[order[j].second]);
                if (j + 1 == order.size() || order[j + 1].first != order[j].first) {
                    d.add(static_cast<std::size_t>(order[j].first), run.data(), run.size());
                    run.clear();
                }
            }
        });
        d.flush();
    }

    // The tree node that the top of the chunk of cell `cell` at `level` (its points the blocks
    // of `spill`) will be, once `_build_chunks` builds it.
    int _plan_chunk(Spill& spill, int level, std::uint64_t cell, std::vector<SpillBlock> blocks,
                    std::uint64_t points) {
        const int top = static_cast<int>(tree_.size());
        tree_.emplace_back();
        planned_.push_back({&spill, level, cell, std::move(blocks), points, top});
        return top;
    }

    // Builds the planned chunks, up to CHUNKS_AT_ONCE at a time (no more than the build's threads)
    // as long as their points together fit in what the limit gives a chunk's build; they start in
    // the order planned.
    void _build_chunks() {
        std::mutex lock;
        std::condition_variable room;
        std::uint64_t building = 0;  // the points of the chunks being built
        std::size_t next = 0;        // the chunk to start next
        const auto at_once = static_cast<unsigned>(
            std::min({CHUNKS_AT_ONCE, std::size_t{threads_}, planned_.size()}));
        run_parts(planned_.size(), at_once, [&](std::size_t i) {
            const PlannedChunk& c = planned_[i];
            {
                std::unique_lock hold(lock);
                room.wait(hold, [&] {
                    return next == i && (building == 0 || building + c.points <= chunk_points_);
                });
                ++next;
                building += c.points;
            }
            room.notify_all();
            struct Done {
                std::mutex& lock;
                std::condition_variable& room;
                std::uint64_t& building;
                std::uint64_t points;
                ~Done() {
                    {
                        const std::lock_guard hold(lock);
                        building -= points;
                    }
                    room.notify_all();
                }
            } done{lock, room, building, c.points};
            _chunk(*c.spill, c.top, c.level, c.cell, c.blocks, c.points);
        });
        planned_.clear();
    }

    // Builds one chunk in memory and writes its nodes but the top one, which it holds as tree node
    // `top`.
    void _chunk(Spill& spill, int top, int level, std::uint64_t cell,
                const std::vector<SpillBlock>& blocks, std::uint64_t points) {
        _check_cancel();
        const std::size_t n = static_cast<std::size_t>(points);
        ChunkRows rows;
        rows.resize(n);
        UninitArray<std::uint32_t> index(n);
        // Read in pieces of at most READ_POINTS on every core, each to its place: the rows
        // keep the blocks' order.
        struct Piece {
            const SpillBlock* block;
            std::uint64_t offset;  // in the block's file
            std::size_t at;        // the first row it fills
            std::uint32_t count;
        };
        std::vector<Piece> pieces;
        std::size_t at = 0;
        for (const SpillBlock& b : blocks)
            for (std::uint32_t done = 0; done < b.count; done += READ_POINTS) {
                const std::uint32_t k = std::min<std::uint32_t>(READ_POINTS, b.count - done);
                pieces.push_back({&b, b.offset + std::uint64_t{done} * SPILL_BYTES, at, k});
                at += k;
            }
        run_parts(pieces.size(), threads_, [&](std::size_t i) {
            _check_cancel();
            const Piece& piece = pieces[i];
            std::vector<SpillPoint> buffer(piece.count);
            spill.read_once(*piece.block, piece.offset, buffer.data(), buffer.size());
            for (std::size_t j = 0; j < buffer.size(); ++j) {
                const SpillPoint& p = buffer[j];
                const std::size_t r = piece.at + j;
                float* row = rows.rows.data() + 6 * r;
                row[0] = p.xyz[0], row[1] = p.xyz[1], row[2] = p.xyz[2];
                for (int k = 0; k < 3; ++k)
                    row[3 + k] = static_cast<float>((p.colour >> (8 * k)) & 0xFF) / 255.0f;
                rows.alpha[r] = static_cast<std::uint8_t>(p.colour >> 24);
                rows.intensity[r] = p.intensity;
                index[r] = p.index;
            }
        });
        _build_chunk(top, level, cell, std::move(rows), std::move(index), n);
    }

    // A chunk's nodes as its build orders them: they join the tree (the top one in the node
    // reserved for it), and all but the top one, which the tree above the chunks samples from,
    // are encoded and written at once. Chunks built at the same time add their nodes under the
    // tree's lock; a node once added stays where it is, so each chunk keeps its own nodes'
    // addresses.
    class ChunkNodes final : public OctreeNodeSink {
      public:
        ChunkNodes(CacheBuilder& b, int top, int level, const UninitArray<std::uint8_t>& alpha,
                   const UninitArray<std::uint16_t>& intensity,
                   const UninitArray<std::uint32_t>& index)
            : b_(b),
              top_(top),
              level_(level),
              alpha_(alpha),
              intensity_(intensity),
              index_(index) {}

        void begin(const std::vector<LodNode>& nodes) override {
            const std::lock_guard hold(b_.tree_lock_);
            // Node i of the chunk, but the top, is tree node base + i - 1.
            const std::size_t base = b_.tree_.size();
            const auto tree_index = [&](std::size_t i) {
                return i == 0 ? static_cast<std::size_t>(top_) : base + i - 1;
            };
            nodes_.resize(nodes.size());
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                const LodNode& n = nodes[i];
                TreeNode t;
                t.node = n;
                t.node.depth = static_cast<std::uint16_t>(t.node.depth + level_);
                t.leaf = true;
                for (std::size_t k = 0; k < 8; ++k)
                    if (n.children[k] >= 0) {
                        t.kids[k] =
                            static_cast<int>(tree_index(static_cast<std::size_t>(n.children[k])));
                        t.leaf = false;
                    }
                t.grid_bits = static_cast<std::uint8_t>(
                    std::lround(std::log2(double(t.node.size) / double(t.node.spacing))));
                if (i == 0)
                    b_.tree_[tree_index(0)] = t;
                else
                    b_.tree_.push_back(t);
                nodes_[i] = &b_.tree_[tree_index(i)];
            }
            nodes_[0]->held = static_cast<int>(b_.held_.size());
            held_ = &b_.held_.emplace_back();
        }

        void node(std::size_t i, const float* records, const std::uint32_t* rows,
                  std::uint32_t n) override {
            std::vector<SpillPoint> pts(n);
            for (std::uint32_t j = 0; j < n; ++j) {
                const std::uint32_t row = rows[j];
                SpillPoint& p = pts[j];
                std::memcpy(&p, records + 4 * std::size_t{row}, RECORD_BYTES);
                p.colour = (p.colour & 0x00FFFFFFu) | std::uint32_t{alpha_[row]} << 24;
                p.index = index_.empty() ? row : index_[row];
                p.intensity = intensity_[row];
                p.unused = 0;
            }
            TreeNode& t = *nodes_[i];
            if (i == 0)
                held_->points = std::move(pts);
            else
                b_._write(t, b_._encode(t, pts));
        }

      private:
        CacheBuilder& b_;
        int top_;
        int level_;
        const UninitArray<std::uint8_t>& alpha_;
        const UninitArray<std::uint16_t>& intensity_;
        const UninitArray<std::uint32_t>& index_;
        std::vector<TreeNode*> nodes_;  // the chunk's nodes in the tree
        HeldPoints* held_ = nullptr;    // the top node's points
    };

    // Builds the chunk of cell `cell` at `level` from its n rows (their full-cloud indices in
    // `index`, or their row numbers where that is empty) and writes its nodes but the top one,
    // which it holds as tree node `top` (reserved), and returns `top`.
    int _build_chunk(int top, int level, std::uint64_t cell, ChunkRows rows,
                     UninitArray<std::uint32_t> index, std::size_t n) {
        _check_cancel();
        LoadedCloud loaded;
        loaded.cloud.rows = std::move(rows.rows);
        loaded.finite = n;
        const UninitArray<std::uint8_t> alpha = std::move(rows.alpha);
        const UninitArray<std::uint16_t> intensity = std::move(rows.intensity);
        ChunkNodes writer(*this, top, level, alpha, intensity, index);
        OctreeParams params;
        params.threads = threads_;
        params.cancel = options_.cancel;
        params.root_cube = cube_.of(cell, level);
        params.log = false;
        params.sink = &writer;
        build_octree(std::move(loaded), params);
        _progress_add(n);
        ++chunks_;
        return top;
    }

    // The node's points as the cache file holds them (lod/node_codec.h), with their checksum.
    std::vector<unsigned char> _encode(TreeNode& t, const std::vector<SpillPoint>& pts) const {
        std::vector<unsigned char> bytes =
            encode_lod_node(pts.data(), pts.size(), info_.grid ? &*info_.grid : nullptr);
        t.checksum = lod_checksum(bytes.data(), bytes.size());
        t.bytes = bytes.size();
        t.node.count = static_cast<std::uint32_t>(pts.size());
        return bytes;
    }

    // A node's encoded points at the end of what is written (from any thread), on their way to
    // the disk at once. One thread writes at a time, whatever the others queued meanwhile, and
    // the others go back to encoding: the system takes one file's writes one at a time anyway,
    // and threads that queued for it there would spin. A full queue (a slow disk) makes them
    // wait, so that what waits to be written stays bounded.
    void _write(TreeNode& t, std::vector<unsigned char> bytes) {
        std::unique_lock hold(write_lock_);
        write_room_.wait(hold, [&] { return !writing_ || queued_bytes_ < queue_limit_; });
        queued_bytes_ += bytes.size();
        queued_.push_back({&t, std::move(bytes)});
        if (writing_) return;
        writing_ = true;
        try {
            while (!queued_.empty()) {
                std::vector<Queued> batch;
                batch.swap(queued_);
                hold.unlock();
                const std::uint64_t start = write_at_;
                for (Queued& q : batch) {
                    q.node->offset = write_at_;
                    files_.out.write_at(write_at_, q.bytes.data(), q.bytes.size());
                    write_at_ += q.bytes.size();
                    q.node->held = -1;
                }
                files_.out.write_behind(start, write_at_ - start);
                hold.lock();
                queued_bytes_ -= static_cast<std::size_t>(write_at_ - start);
                write_room_.notify_all();
            }
        } catch (...) {
            // The build ends with the error; what is queued is not written.
            if (!hold.owns_lock()) hold.lock();
            queued_.clear();
            queued_bytes_ = 0;
            writing_ = false;
            write_room_.notify_all();
            throw;
        }
        writing_ = false;
    }

    // Samples the nodes above the chunks bottom-up from their children's own points and writes
    // every node still held.
    void _finish_top(int root) {
        _sample_top(root);
        for (TreeNode& t : tree_)
            if (t.held >= 0) {
                _write(t, _encode(t, held_[static_cast<std::size_t>(t.held)].points));
            }
        held_.clear();
    }

    // The node's own points: the first of its children's own points in each cell of its grid
    // (the octree's rule), as many as a node holds.
    void _sample_top(int index) {
        TreeNode& t = tree_[static_cast<std::size_t>(index)];
        if (t.held >= 0 || t.leaf) return;  // a chunk's node, sampled by its build
        for (int kid : t.kids)
            if (kid >= 0) _sample_top(kid);
        constexpr std::uint32_t CAPACITY = 16384;
        constexpr int GRID_BITS = 6;
        int g = GRID_BITS;
        for (int kid : t.kids) {
            if (kid < 0) continue;
            const TreeNode& k = tree_[static_cast<std::size_t>(kid)];
            if (!k.leaf) g = std::min(g, 1 + k.grid_bits);
        }
        const auto kid_points = [&](int kid) -> std::vector<SpillPoint>& {
            return held_[static_cast<std::size_t>(tree_[static_cast<std::size_t>(kid)].held)]
                .points;
        };
        std::vector<std::pair<int, std::size_t>> picked;  // (kid slot, point)
        std::vector<std::uint64_t> seen;
        for (;; --g) {
            picked.clear();
            seen.assign(((std::size_t{1} << (3 * g)) + 63) / 64, 0);
            const Cube local{t.node.lo, t.node.size};
            for (int k = 0; k < 8 && picked.size() <= CAPACITY; ++k) {
                const int kid = t.kids[static_cast<std::size_t>(k)];
                if (kid < 0) continue;
                const std::vector<SpillPoint>& pts = kid_points(kid);
                for (std::size_t i = 0; i < pts.size(); ++i) {
                    const std::uint64_t c = local.cell(pts[i].xyz, g);
                    std::uint64_t& word = seen[c >> 6];
                    const std::uint64_t bit = std::uint64_t{1} << (c & 63);
                    if (word & bit) continue;
                    word |= bit;
                    picked.emplace_back(k, i);
                }
            }
            if (picked.size() <= CAPACITY || g == 0) break;
        }
        std::vector<SpillPoint> own;
        own.reserve(picked.size());
        std::array<std::vector<bool>, 8> taken;
        for (const auto& [k, i] : picked) {
            std::vector<SpillPoint>& pts = kid_points(t.kids[static_cast<std::size_t>(k)]);
            own.push_back(pts[i]);
            auto& mark = taken[static_cast<std::size_t>(k)];
            if (mark.empty()) mark.assign(pts.size(), false);
            mark[i] = true;
        }
        for (int k = 0; k < 8; ++k) {
            const auto& mark = taken[static_cast<std::size_t>(k)];
            if (mark.empty()) continue;
            std::vector<SpillPoint>& pts = kid_points(t.kids[static_cast<std::size_t>(k)]);
            std::size_t w = 0;
            for (std::size_t i = 0; i < pts.size(); ++i)
                if (!mark[i]) pts[w++] = pts[i];
            pts.resize(w);
            tree_[static_cast<std::size_t>(t.kids[static_cast<std::size_t>(k)])].node.count =
                static_cast<std::uint32_t>(w);
        }
        _spread_order(own, t.node.lo, t.node.size, g);
        t.grid_bits = static_cast<std::uint8_t>(g);
        t.node.spacing = t.node.size / static_cast<float>(1 << g);
        t.node.count = static_cast<std::uint32_t>(own.size());
        t.held = static_cast<int>(held_.size());
        held_.push_back({std::move(own)});
    }

    // Orders a node's points so that every prefix spreads over its cube: by their cells, the
    // finest level's octants first, each level's octants chequerboard first (as the octree).
    static void _spread_order(std::vector<SpillPoint>& pts, const std::array<float, 3>& lo,
                              float size, int g) {
        static constexpr std::array<std::uint8_t, 8> OCTANT_RANK{0, 4, 5, 1, 6, 2, 3, 7};
        const Cube local{lo, size};
        std::vector<std::pair<std::uint64_t, std::uint32_t>> order(pts.size());
        for (std::size_t i = 0; i < pts.size(); ++i) {
            std::uint64_t cell = local.cell(pts[i].xyz, g), rank = 0;
            for (int d = 0; d < g; ++d, cell >>= 3) rank = rank << 3 | OCTANT_RANK[cell & 7];
            order[i] = {rank, static_cast<std::uint32_t>(i)};
        }
        std::sort(order.begin(), order.end());
        std::vector<SpillPoint> out(pts.size());
        for (std::size_t i = 0; i < order.size(); ++i) out[i] = pts[order[i].second];
        pts.swap(out);
    }

    BuildFiles& files_;
    const LodCacheOptions& options_;
    unsigned threads_;
    std::size_t chunk_points_ = 0;
    std::atomic<std::size_t> chunks_{0};  // built
    std::vector<Chunk> chunk_list_;
    // A chunk to build: its cell, blocks and points, and the tree node reserved for its top.
    struct PlannedChunk {
        Spill* spill;  // in `spills_`
        int level;
        std::uint64_t cell;
        std::vector<SpillBlock> blocks;
        std::uint64_t points;
        int top;
    };
    std::vector<PlannedChunk> planned_;
    std::vector<std::size_t> chunk_blocks_;
    // The nodes encoded and waiting for the thread that writes (`_write`).
    struct Queued {
        TreeNode* node;
        std::vector<unsigned char> bytes;
    };
    std::mutex write_lock_;
    std::condition_variable write_room_;
    std::vector<Queued> queued_;
    std::size_t queued_bytes_ = 0, queue_limit_ = 0;
    bool writing_ = false;
    std::uint64_t write_at_ = 0;  // the end of what is written
    float radius_ = 1.0f;
    StreamedCloudInfo info_;
    Cube cube_;
    // Deques, so that the nodes and points of the chunks being built stay where they are while
    // other chunks add theirs (under `tree_lock_`).
    std::mutex tree_lock_;
    std::deque<TreeNode> tree_;
    std::deque<Spill> spills_;  // the first, then those of regions spread again
    std::deque<HeldPoints> held_;
    int root_ = -1;
    std::optional<LoadProgress> progress_;
    std::optional<ProgressScope> scope_;
};

// Numbers the tree in pre-order into table entries (links, point numbers).
void _number(std::deque<TreeNode>& tree, int at, std::int32_t parent, std::uint32_t& next_point,
             std::vector<Entry>& out) {
    TreeNode& t = tree[static_cast<std::size_t>(at)];
    const auto me = static_cast<std::int32_t>(out.size());
    Entry e;
    e.node = t.node;
    e.node.parent = parent;
    e.node.first = next_point;
    e.node.children = {-1, -1, -1, -1, -1, -1, -1, -1};
    e.offset = t.offset;
    e.checksum = t.checksum;
    e.bytes = t.bytes;
    out.push_back(e);
    next_point += t.node.count;
    for (std::size_t k = 0; k < 8; ++k) {
        if (t.kids[k] < 0) continue;
        out[static_cast<std::size_t>(me)].node.children[k] = static_cast<std::int32_t>(out.size());
        _number(tree, t.kids[k], me, next_point, out);
    }
    out[static_cast<std::size_t>(me)].node.subtree_end = next_point;
}

// Removes `p`, a file or folder that a killed build of `cache` left, and says so (its lock is
// held).
void _remove_left(const fs::path& cache, const fs::path& p) {
    std::error_code ec;
    if (fs::is_directory(p, ec) ? fs::remove_all(p, ec) != static_cast<std::uintmax_t>(-1)
                                : remove_file(p))
        log(fmt::format("LOD cache {}: removed {} left by a build that did not finish",
                        cache.string(), p.filename().string()));
}

// Removes what a killed build left beside `cache` (its lock is held).
void _remove_stale(const fs::path& cache) {
    std::error_code ec;
    // Also the single spill and rows files that earlier versions kept beside the cache.
    for (const char* suffix : {".tmp", ".work", ".spill", ".rows"}) {
        const fs::path p = _with_suffix(cache, suffix);
        if (fs::exists(p, ec)) _remove_left(cache, p);
    }
}

// Whether `cache` is named as this program names a cache file: NAME.EXT.lod beside a cloud, or
// NAME.EXT-HASH.lod in a shared folder, EXT an extension it reads. Another program's files of a
// like name in the folder are never taken for a killed build's.
bool _named_as_a_cache(const fs::path& cache) {
    try {
        std::string name = cache.stem().string();
        if (name.size() > 17 && name[name.size() - 17] == '-' &&
            std::all_of(name.end() - 16, name.end(),
                        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            name.resize(name.size() - 17);
        return cache.extension() == ".lod" &&
               readable_point_cloud_extension(point_cloud_extension(name));
    } catch (const std::exception&) {
        return false;  // a name the narrow encoding cannot hold
    }
}

// Whether the folder holds only what a build's temporary files are named (PREFIX-N).
bool _holds_only_build_files(const fs::path& work) {
    std::error_code ec;
    for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto dash = name.rfind('-');
        if (!it->is_regular_file(ec) || dash == std::string::npos || dash + 1 == name.size() ||
            !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dash) + 1, name.end(),
                         [](char c) { return c >= '0' && c <= '9'; }) ||
            (name.rfind(std::string(ROWS_PREFIX) + "-", 0) != 0 &&
             name.rfind(SPILL_PREFIX, 0) != 0))
            return false;
    }
    return !ec;
}

// Removes what killed builds of other clouds left in the folder of `cache`: a temporary cache
// file or work folder whose build's lock can be taken belongs to no running build. A scan that is
// never opened again would otherwise keep them (up to its whole cache and its points again) for
// good.
void _remove_abandoned(const fs::path& cache) {
    const fs::path folder = cache.parent_path().empty() ? fs::path(".") : cache.parent_path();
    std::map<fs::path, std::vector<fs::path>> left;  // by the cache whose build left them
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        const fs::path other = folder / p.stem();
        if (other == cache || !_named_as_a_cache(other)) continue;
        std::error_code kind;
        if ((p.extension() == ".tmp" && it->is_regular_file(kind)) ||
            (p.extension() == ".work" && it->is_directory(kind) && _holds_only_build_files(p)))
            left[other].push_back(p);
    }
    for (const auto& [other, paths] : left) {
        try {
            const std::optional<LodBuildLock> lock =
                LodBuildLock::try_take(_with_suffix(other, ".lock"));
            if (!lock) continue;
            for (const fs::path& p : paths) _remove_left(other, p);
        } catch (const std::exception&) {
            // A folder that takes no lock file takes no cache either: the build says so.
        }
    }
}

std::unique_ptr<LodCacheSource> _build_at(const fs::path& source, const fs::path& cache,
                                          const LodCacheOptions& options,
                                          std::optional<LodBuildLock>& lock) {
    const auto start = std::chrono::steady_clock::now();
    BuildFiles files;
    files.cache = cache;
    files.temp = _with_suffix(cache, ".tmp");
    files.work = _with_suffix(cache, ".work");
    _remove_stale(cache);
    _remove_abandoned(cache);
    files.out = LodFile::create_new(files.temp);
    create_folder(files.work);
    const SourceKey key = _source_key(source, options.target_center);
    const unsigned threads = _threads(options.threads);
    log(fmt::format("LOD cache build: {} into {} (memory limit {} MiB)", source.string(),
                    cache.string(), options.memory_bytes >> 20));
    CacheBuilder builder(files, options, threads);
    builder.run(source, HEADER_BYTES);

    std::vector<Entry> entries;
    std::uint32_t next_point = 0;
    _number(builder.tree(), builder.root(), -1, next_point, entries);
    Header h;
    h.key = key;
    h.flags = ((builder.fields() & FIELD_INTENSITY) ? FLAG_INTENSITY : 0) |
              ((builder.fields() & FIELD_CLASSIFICATION) ? FLAG_CLASSES : 0) |
              (builder.grid() ? FLAG_GRID : 0);
    h.grid = builder.grid();
    h.points = builder.points();
    h.nodes = entries.size();
    h.radius = builder.radius();
    for (const Entry& e : entries) h.depth = std::max<std::int32_t>(h.depth, e.node.depth);
    h.table_offset = builder.data_end();
    h.table_bytes = entries.size() * ENTRY_BYTES;
    std::vector<unsigned char> table(static_cast<std::size_t>(h.table_bytes));
    for (std::size_t i = 0; i < entries.size(); ++i)
        _put_entry(entries[i], table.data() + i * ENTRY_BYTES);
    h.table_checksum = lod_checksum(table.data(), table.size());
    h.file_size = h.table_offset + h.table_bytes;
    h.build_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    files.out.write_at(h.table_offset, table.data(), table.size());
    std::vector<unsigned char> head(HEADER_BYTES);
    _write_header(h, head.data());
    files.out.write_at(0, head.data(), head.size());
    files.out.flush();
    files.out.close();
    replace_file(files.temp, cache);
    files.done = true;
    lock.reset();
    log(fmt::format("LOD cache built: {}: {} points, {} nodes, {:.1f} MB, {:.2f} s ({} points/s)",
                    cache.string(), format_count(static_cast<std::int64_t>(h.points)),
                    format_count(static_cast<std::int64_t>(h.nodes)),
                    static_cast<double>(h.file_size) / 1e6, h.build_seconds,
                    format_count(static_cast<std::int64_t>(static_cast<double>(h.points) /
                                                           std::max(h.build_seconds, 1e-9)))));
    std::string why;
    auto out = _open_cache_file(cache, source, options, why);
    if (!out)
        throw Error("LOD cache " + cache.string() + ": the new cache fails its check: " + why);
    return out;
}

}  // namespace

std::unique_ptr<LodCacheSource> build_lod_cache(const fs::path& source,
                                                const LodCacheOptions& options) {
    std::string reasons;
    for (const fs::path& cache : lod_cache_paths(source, options)) {
        std::error_code ec;
        fs::create_directories(cache.parent_path(), ec);
        std::string failed;
        std::optional<LodBuildLock> lock = [&]() -> std::optional<LodBuildLock> {
            try {
                return LodBuildLock::try_take(_with_suffix(cache, ".lock"));
            } catch (const std::exception& e) {
                failed = e.what();
                return std::nullopt;
            }
        }();
        if (!failed.empty()) {
            reasons += std::string(reasons.empty() ? "" : "; ") + failed;
            continue;
        }
        if (!lock)
            throw LodCacheBusy("LOD cache " + cache.string() + ": another process is building it");
        try {
            return _build_at(source, cache, options, lock);
        } catch (const LodBuildCancelled&) {
            throw;
        } catch (const LodCacheBusy&) {
            throw;
        } catch (const std::exception& e) {
            // Only the errors of the cache's own files say the folder cannot take it; the
            // reader's end the build.
            const std::string what = e.what();
            if (what.rfind(cache.string(), 0) != 0) throw;
            reasons += std::string(reasons.empty() ? "" : "; ") + what;
        }
    }
    throw LodCacheUnwritable("LOD cache: cannot be written: " +
                             (reasons.empty() ? std::string("no folder for it") : reasons));
}

std::unique_ptr<LodCacheSource> open_or_build_lod_cache(const fs::path& source,
                                                        const LodCacheOptions& options,
                                                        bool* built) {
    if (built != nullptr) *built = false;
    for (;;) {
        if (auto cache = open_lod_cache(source, options)) return cache;
        try {
            auto cache = build_lod_cache(source, options);
            if (built != nullptr) *built = true;
            return cache;
        } catch (const LodCacheBusy& busy) {
            log(std::string(busy.what()) + "; waiting for it");
        }
        // Another process builds it: wait until its lock is free, then open what it left.
        for (;;) {
            if (options.cancel != nullptr && options.cancel->load()) throw LodBuildCancelled();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            bool free = true;
            for (const fs::path& cache : lod_cache_paths(source, options)) {
                try {
                    if (!LodBuildLock::try_take(_with_suffix(cache, ".lock"))) free = false;
                } catch (...) {
                }
            }
            if (free) break;
        }
    }
}

LodBackgroundSource::LodBackgroundSource(fs::path path, LodCacheOptions options)
    : thread_([this, path = std::move(path), options = std::move(options)]() mutable {
          options.cancel = &cancel_;
          try {
              try {
                  result_ = open_or_build_lod_cache(path, options);
              } catch (const LodCacheUnwritable& e) {
                  log(std::string(e.what()) + "; building the hierarchy in memory instead");
                  result_ = std::make_unique<LodCloudSource>(load_lod_cloud(
                      path, options.target_center, LOD_RESIDENT_POINT_CAP, &cancel_));
              }
          } catch (...) {
              error_ = std::current_exception();
          }
          done_.store(true, std::memory_order_release);
      }) {}

LodBackgroundSource::~LodBackgroundSource() {
    cancel_.store(true);
    if (thread_.joinable()) thread_.join();
}

std::unique_ptr<LodSource> LodBackgroundSource::take() {
    if (thread_.joinable()) thread_.join();
    if (error_) std::rethrow_exception(error_);
    if (!result_) throw Error("LOD: the hierarchy was already taken");
    return std::move(result_);
}

}  // namespace ovr
