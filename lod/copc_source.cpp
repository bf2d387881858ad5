// A COPC file's octree as the level-of-detail source.
#include "lod/copc_source.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "cloud/copc.h"
#include "cloud/las.h"
#include "cloud/laz.h"
#include "cloud/mapped_file.h"

namespace ovr {
namespace {

// Decoded chains (COPC nodes split over several table nodes) kept while their links are read.
constexpr std::size_t CHAIN_BYTES_KEPT = std::size_t{64} << 20;
// Cells an axis of the grid a node's points are ordered on.
constexpr int ORDER_BITS = 10;

struct KeyHash {
    std::size_t operator()(const CopcKey& k) const {
        std::uint64_t h = static_cast<std::uint32_t>(k.d);
        for (const std::int32_t c : {k.x, k.y, k.z})
            h = (h ^ static_cast<std::uint32_t>(c)) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

// The octree as the file's keys give it: each COPC node, and its ancestors where the file lists
// none.
struct TreeNode {
    CopcKey key;
    std::int32_t copc = -1;  // index into CopcHierarchy::nodes; -1 for an empty node
    std::array<std::int32_t, 8> children{-1, -1, -1, -1, -1, -1, -1, -1};
};

// Which points a table node hands out: `count` from `offset` of its COPC node's points (in the
// order they are handed out in).
struct Link {
    std::int32_t copc = -1;
    std::uint32_t offset = 0;
};

// A COPC node's points as the renderer takes them, in spread order.
struct Decoded {
    std::vector<float> records;  // 4 a point: x, y, z, RGBA8 bits (alpha the class code, if kept)
    std::vector<std::uint32_t> indices;
    std::vector<std::uint16_t> intensity;  // one a point, or none
    std::size_t bytes() const {
        return records.size() * 4 + indices.size() * 4 + intensity.size() * 2;
    }
};

// Where a record of the layered point formats (6-10, all COPC files) keeps its intensity and its
// class code.
constexpr std::size_t INTENSITY_AT = 12, CLASS_AT = 16;

// The 30 bits of a cell's Morton code (x highest), reversed: ordered by it, the points of the
// finest cells' octants come first, so every prefix spreads over the cube.
std::uint32_t _spread_key(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    std::uint32_t code = 0;
    for (int b = ORDER_BITS - 1; b >= 0; --b)
        code = (code << 3) | (((x >> b) & 1u) << 2) | (((y >> b) & 1u) << 1) | ((z >> b) & 1u);
    std::uint32_t reversed = 0;
    for (int b = 0; b < 3 * ORDER_BITS; ++b)
        reversed |= ((code >> b) & 1u) << (3 * ORDER_BITS - 1 - b);
    return reversed;
}

// A colour channel as the finalisation scales it, in 8 bits as the GPU rounds it.
std::uint32_t _channel(std::uint16_t stored, const CloudPlacement& p) {
    float c = static_cast<float>(stored);
    if (p.colour_prescale != 1.0f) c = c / p.colour_prescale;
    float s = c / p.colour_divisor;
    s = s < 0.0f ? 0.0f : (s > 1.0f ? 1.0f : s);
    return static_cast<std::uint32_t>(s * 255.0f + 0.5f);
}

class CopcLodSource final : public LodSource {
  public:
    CopcLodSource(std::unique_ptr<MappedFile> file, std::span<const std::uint8_t> bytes,
                  std::string name, const LasHeader& header, LazInfo laz, CopcHierarchy hierarchy,
                  const CloudPlacement& placement, float radius, std::uint32_t slot_points,
                  bool fields)
        : file_(std::move(file)),
          bytes_(bytes),
          name_(std::move(name)),
          header_(header),
          laz_(std::move(laz)),
          h_(std::move(hierarchy)),
          placement_(placement),
          radius_(radius),
          slot_(slot_points),
          fields_(fields) {
        rgb_at_ = las_format_has_rgb(header_.point_format) ? 30 : 0;
        _build_table();
    }

    const std::vector<LodNode>& nodes() const override { return nodes_; }
    float radius() const override { return radius_; }
    std::string name() const override { return name_; }
    unsigned fields() const override { return fields_ ? LOD_INTENSITY | LOD_CLASSIFICATION : 0; }

    // Without fields, `intensity` is left alone.
    void read_node(std::int32_t node, float* records, std::uint32_t* indices,
                   std::uint16_t* intensity) const override {
        const LodNode& n = nodes_[static_cast<std::size_t>(node)];
        const Link& link = links_[static_cast<std::size_t>(node)];
        if (n.count == 0) return;
        std::shared_ptr<const Decoded> chain;
        Decoded own;
        const Decoded* d = nullptr;
        if (h_.nodes[static_cast<std::size_t>(link.copc)].points > slot_) {
            chain = _chain(link.copc);
            d = chain.get();
        } else {
            own = _decode(link.copc);
            d = &own;
        }
        if (records != nullptr)
            std::memcpy(records, d->records.data() + 4 * std::size_t{link.offset},
                        std::size_t{n.count} * 16);
        if (indices != nullptr)
            std::memcpy(indices, d->indices.data() + link.offset, std::size_t{n.count} * 4);
        if (intensity != nullptr && fields_)
            std::memcpy(intensity, d->intensity.data() + link.offset, std::size_t{n.count} * 2);
    }

  private:
    // The node table: the tree of keys, then its pre-order walk, links and chains.
    void _build_table() {
        std::vector<TreeNode> tree(1);
        std::unordered_map<CopcKey, std::int32_t, KeyHash> at;
        at.emplace(CopcKey{}, 0);
        for (std::size_t i = 0; i < h_.nodes.size(); ++i) {
            CopcKey key = h_.nodes[i].key;
            std::int32_t child = -1;
            // This node, then its ancestors up to the first the tree already holds.
            while (true) {
                auto [it, fresh] = at.emplace(key, static_cast<std::int32_t>(tree.size()));
                if (fresh) tree.push_back({key});
                TreeNode& t = tree[static_cast<std::size_t>(it->second)];
                if (child < 0) t.copc = static_cast<std::int32_t>(i);
                if (child >= 0) {
                    const CopcKey& c = tree[static_cast<std::size_t>(child)].key;
                    t.children[static_cast<std::size_t>(((c.x & 1) << 2) | ((c.y & 1) << 1) |
                                                        (c.z & 1))] = child;
                }
                if (!fresh || key.d == 0) break;
                child = it->second;
                key = {key.d - 1, key.x >> 1, key.y >> 1, key.z >> 1};
            }
        }
        std::uint32_t next = 0;
        _walk(tree, 0, -1, next);
    }

    // Appends the links of tree node t and then its subtree; returns its first link.
    std::int32_t _walk(const std::vector<TreeNode>& tree, std::int32_t t, std::int32_t parent,
                       std::uint32_t& next) {
        const TreeNode& tn = tree[static_cast<std::size_t>(t)];
        const std::uint32_t points =
            tn.copc >= 0 ? h_.nodes[static_cast<std::size_t>(tn.copc)].points : 0;
        const std::uint32_t links = std::max<std::uint32_t>(1, (points + slot_ - 1) / slot_);
        const double edge = 2.0 * h_.info.halfsize / std::ldexp(1.0, tn.key.d);
        const std::array<std::int32_t, 3> cell{tn.key.x, tn.key.y, tn.key.z};
        LodNode base;
        for (int k = 0; k < 3; ++k)
            base.lo[k] = static_cast<float>(h_.info.center[k] - h_.info.halfsize + cell[k] * edge) +
                         placement_.shift[k];
        base.size = static_cast<float>(edge);
        base.depth = static_cast<std::uint16_t>(tn.key.d);
        const double spacing = h_.info.spacing / std::ldexp(1.0, tn.key.d);
        const auto first_link = static_cast<std::int32_t>(nodes_.size());
        for (std::uint32_t p = 0; p < links; ++p) {
            LodNode n = base;
            n.first = next;
            n.count = std::min(slot_, points - std::min(points, p * slot_));
            const double so_far = std::min<double>(points, double(p + 1) * slot_);
            n.spacing =
                static_cast<float>(links == 1 ? spacing : spacing * std::sqrt(points / so_far));
            n.parent = p == 0 ? parent : first_link + static_cast<std::int32_t>(p) - 1;
            next += n.count;
            nodes_.push_back(n);
            links_.push_back({tn.copc, p * slot_});
            if (p > 0)
                nodes_[nodes_.size() - 2].children[0] =
                    static_cast<std::int32_t>(nodes_.size() - 1);
        }
        const auto last = static_cast<std::int32_t>(nodes_.size() - 1);
        for (std::size_t o = 0; o < 8; ++o)
            if (tn.children[o] >= 0) {
                const std::int32_t c = _walk(tree, tn.children[o], last, next);
                nodes_[static_cast<std::size_t>(last)].children[o] = c;
            }
        for (std::int32_t i = first_link; i <= last; ++i)
            nodes_[static_cast<std::size_t>(i)].subtree_end = next;
        return first_link;
    }

    // COPC node c's points, placed, coloured and in spread order.
    Decoded _decode(std::int32_t c) const {
        const CopcNode& node = h_.nodes[static_cast<std::size_t>(c)];
        const std::size_t length = header_.record_length, n = node.points;
        std::vector<std::uint8_t> raw(n * length);
        laz::RecordOut out{raw.data(), n, {}};
        const LazChunk chunk{node.offset, node.offset + node.byte_size, node.points, 0};
        // The layers of the intensity and the class are decoded only for a source that gives them.
        decode_laz_chunk(
            bytes_, name_, header_, laz_, chunk, static_cast<std::size_t>(c), out,
            fields_ ? LazFields::position_colour_attributes : LazFields::position_colour);

        // The node's cube as the table gives it, for the order of its points.
        const double edge = 2.0 * h_.info.halfsize / std::ldexp(1.0, node.key.d);
        const std::array<std::int32_t, 3> cell{node.key.x, node.key.y, node.key.z};
        std::array<float, 3> lo{};
        for (int k = 0; k < 3; ++k)
            lo[k] = static_cast<float>(h_.info.center[k] - h_.info.halfsize + cell[k] * edge) +
                    placement_.shift[k];
        const float cells_per_unit = static_cast<float>((1 << ORDER_BITS) / edge);
        std::vector<float> xyz(3 * n);
        std::vector<std::uint32_t> colour(n);
        std::vector<std::uint64_t> order(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* r = raw.data() + i * length;
            std::int32_t q[3];
            std::memcpy(q, r, 12);
            std::uint32_t cellq[3];
            for (int k = 0; k < 3; ++k) {
                const float v = static_cast<float>(q[k] * header_.scale[k] + header_.offset[k]) +
                                placement_.shift[k];
                xyz[3 * i + k] = v;
                const float f = (v - lo[k]) * cells_per_unit;
                cellq[k] = f > 0.0f ? std::min<std::uint32_t>(static_cast<std::uint32_t>(f),
                                                              (1u << ORDER_BITS) - 1)
                                    : 0u;
            }
            order[i] = (std::uint64_t{_spread_key(cellq[0], cellq[1], cellq[2])} << 32) | i;
            std::uint32_t bits = 0xFF000000u;
            if (!placement_.coloured) {
                bits = 0xFFFFFFFFu;
            } else if (rgb_at_ != 0) {
                std::uint16_t rgb[3];
                std::memcpy(rgb, r + rgb_at_, 6);
                for (int k = 0; k < 3; ++k) bits |= _channel(rgb[k], placement_) << (8 * k);
            } else {
                std::uint16_t intensity;
                std::memcpy(&intensity, r + INTENSITY_AT, 2);
                const std::uint32_t g = _channel(intensity, placement_);
                bits |= g | (g << 8) | (g << 16);
            }
            if (fields_) bits = (bits & 0x00FFFFFFu) | (std::uint32_t{r[CLASS_AT]} << 24);
            colour[i] = bits;
        }
        std::sort(order.begin(), order.end());
        Decoded d;
        d.records.resize(4 * n);
        d.indices.resize(n);
        if (fields_) d.intensity.resize(n);
        for (std::size_t j = 0; j < n; ++j) {
            const auto i = static_cast<std::size_t>(order[j] & 0xFFFFFFFFu);
            std::memcpy(&d.records[4 * j], &xyz[3 * i], 12);
            std::memcpy(&d.records[4 * j + 3], &colour[i], 4);
            d.indices[j] = static_cast<std::uint32_t>(node.first + i);
            if (fields_) std::memcpy(&d.intensity[j], raw.data() + i * length + INTENSITY_AT, 2);
        }
        return d;
    }

    // A chained COPC node's points: decoded once while its links are read, by whichever reader
    // asks first (the others wait for it).
    std::shared_ptr<const Decoded> _chain(std::int32_t c) const {
        std::promise<std::shared_ptr<const Decoded>> mine;
        std::shared_future<std::shared_ptr<const Decoded>> result;
        bool decode_here = false;
        {
            const std::lock_guard lock(lock_);
            auto it = chains_.find(c);
            if (it == chains_.end()) {
                result = mine.get_future().share();
                chains_.emplace(c, Chain{result, 0, ++tick_});
                decode_here = true;
            } else {
                it->second.used = ++tick_;
                result = it->second.points;
            }
        }
        if (decode_here) {
            try {
                auto d = std::make_shared<const Decoded>(_decode(c));
                const std::size_t bytes = d->bytes();
                mine.set_value(std::move(d));
                const std::lock_guard lock(lock_);
                chains_[c].bytes = bytes;
                chain_bytes_ += bytes;
                _evict(c);
            } catch (...) {
                mine.set_exception(std::current_exception());
                const std::lock_guard lock(lock_);
                chains_.erase(c);
            }
        }
        return result.get();
    }

    // Drops the chains asked for longest ago while they hold more than CHAIN_BYTES_KEPT, never
    // `keep` (the one just decoded) and never one still being decoded.
    void _evict(std::int32_t keep) const {
        while (chain_bytes_ > CHAIN_BYTES_KEPT) {
            auto oldest = chains_.end();
            for (auto it = chains_.begin(); it != chains_.end(); ++it)
                if (it->first != keep && it->second.bytes != 0 &&
                    (oldest == chains_.end() || it->second.used < oldest->second.used))
                    oldest = it;
            if (oldest == chains_.end()) return;
            chain_bytes_ -= oldest->second.bytes;
            chains_.erase(oldest);
        }
    }

    std::unique_ptr<MappedFile> file_;
    std::span<const std::uint8_t> bytes_;
    std::string name_;
    LasHeader header_;
    LazInfo laz_;
    CopcHierarchy h_;
    CloudPlacement placement_;
    float radius_ = 1.0f;
    std::uint32_t slot_ = 1;
    bool fields_ = false;  // the intensity and the class decoded and handed out
    std::size_t rgb_at_ = 0;
    std::vector<LodNode> nodes_;
    std::vector<Link> links_;

    struct Chain {
        std::shared_future<std::shared_ptr<const Decoded>> points;
        std::size_t bytes = 0;  // 0 while being decoded
        std::uint64_t used = 0;
    };
    mutable std::mutex lock_;
    mutable std::unordered_map<std::int32_t, Chain> chains_;
    mutable std::size_t chain_bytes_ = 0;
    mutable std::uint64_t tick_ = 0;
};

// A COPC file's parts as the source takes them.
struct Usable {
    LasHeader header;
    LazInfo laz;
    CopcHierarchy hierarchy;
};

// Why a hierarchy is not used whose points the table's 32-bit point numbers cannot reach.
constexpr std::string_view TOO_MANY_POINTS =
    "holds more points than the level of detail numbers (2^32)";

// The file's hierarchy when the source can use it; otherwise nothing, with `why_not` saying why
// (empty for a file that is not LAZ).
std::optional<Usable> _usable(std::span<const std::uint8_t> bytes, std::string_view name,
                              std::string& why_not) {
    const LasHeader header = parse_las_header(bytes, name);
    if (!header.compressed) return std::nullopt;
    LazInfo laz = parse_laszip_vlr(bytes, name, header);
    std::optional<CopcHierarchy> h = usable_copc_hierarchy(bytes, name, header, laz, why_not);
    if (!h) return std::nullopt;
    if (h->points > std::numeric_limits<std::uint32_t>::max()) {
        why_not = "it " + std::string(TOO_MANY_POINTS);
        return std::nullopt;
    }
    return Usable{header, std::move(laz), std::move(*h)};
}

std::unique_ptr<LodSource> _open(std::unique_ptr<MappedFile> file,
                                 std::span<const std::uint8_t> bytes, std::string_view name,
                                 const CloudPlacement* placement, float radius,
                                 const OptionalCenter& target_center, CopcPlacement* placed,
                                 std::uint32_t slot_points, bool fields) {
    if (slot_points == 0) throw Error("COPC level of detail: slots must hold at least one point");
    std::string why_not;
    std::optional<Usable> u = _usable(bytes, name, why_not);
    if (!u) {
        // The loader logs why it reads any other file as plain LAZ.
        if (why_not.ends_with(TOO_MANY_POINTS))
            log("LOD: " + std::string(name) + ": the COPC hierarchy " +
                std::string(TOO_MANY_POINTS));
        return nullptr;
    }
    if (placement == nullptr) {
        *placed = place_copc(bytes, name, u->header, u->laz, u->hierarchy, target_center);
        placement = &placed->placement;
        radius = placed->radius;
    }
    return std::make_unique<CopcLodSource>(std::move(file), bytes, std::string(name), u->header,
                                           std::move(u->laz), std::move(u->hierarchy), *placement,
                                           radius, slot_points, fields);
}

}  // namespace

std::unique_ptr<LodSource> open_copc_lod_source(const std::filesystem::path& path,
                                                const CloudPlacement& placement, float radius,
                                                std::uint32_t slot_points, bool fields) {
    auto file = std::make_unique<MappedFile>(path, MappedFile::Reading::parts);
    const std::span<const std::uint8_t> bytes = file->bytes();
    return _open(std::move(file), bytes, path.string(), &placement, radius, std::nullopt, nullptr,
                 slot_points, fields);
}

std::unique_ptr<LodSource> open_copc_lod_source(std::span<const std::uint8_t> bytes,
                                                std::string_view name,
                                                const CloudPlacement& placement, float radius,
                                                std::uint32_t slot_points, bool fields) {
    return _open(nullptr, bytes, name, &placement, radius, std::nullopt, nullptr, slot_points,
                 fields);
}

std::unique_ptr<LodSource> open_copc_lod_source(const std::filesystem::path& path,
                                                const OptionalCenter& target_center,
                                                std::uint32_t slot_points, CopcPlacement& placed,
                                                bool fields) {
    auto file = std::make_unique<MappedFile>(path, MappedFile::Reading::parts);
    const std::span<const std::uint8_t> bytes = file->bytes();
    return _open(std::move(file), bytes, path.string(), nullptr, 1.0f, target_center, &placed,
                 slot_points, fields);
}

CopcHierarchy read_copc_lod_hierarchy(const std::filesystem::path& path) {
    const MappedFile file(path, MappedFile::Reading::parts);
    const std::string name = path.string();
    std::string why_not;
    std::optional<Usable> u = _usable(file.bytes(), name, why_not);
    if (!u) {
        if (why_not.empty()) why_not = "it is not a LAZ file";
        // A fault found in the hierarchy names the file already.
        if (why_not.rfind(name + ": ", 0) == 0) why_not.erase(0, name.size() + 2);
        throw Error("COPC hierarchy of " + name + " cannot be used: " + why_not);
    }
    return std::move(u->hierarchy);
}

}  // namespace ovr
