// LAS header, point records and the positions/colours the renderer takes from them.
#include "cloud/las.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "cloud/copc.h"
#include "cloud/finalize.h"
#include "cloud/laz.h"
#include "cloud/mapped_file.h"
#include "cloud/progress.h"

namespace ovr {
namespace {

constexpr std::size_t MIN_HEADER_SIZE = 227;  // LAS 1.0 to 1.2
constexpr std::size_t HEADER_SIZE_14 = 375;

template <class T>
T _get(std::span<const std::uint8_t> b, std::size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof(T));  // LAS is little-endian, as are our targets
    return v;
}

[[noreturn]] void _fail(std::string_view name, std::uint64_t at, const std::string& what) {
    throw Error(std::string(name) + ": byte " + std::to_string(at) + ": " + what);
}

}  // namespace

std::size_t las_format_size(int point_format) {
    static constexpr std::size_t SIZES[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
    return SIZES[point_format];
}

bool las_format_has_rgb(int point_format) {
    return point_format == 2 || point_format == 3 || point_format == 5 || point_format == 7 ||
           point_format == 8 || point_format == 10;
}

LasHeader parse_las_header(std::span<const std::uint8_t> bytes, std::string_view name) {
    if (bytes.size() < 4 || std::memcmp(bytes.data(), "LASF", 4) != 0)
        _fail(name, 0, "not a LAS file (no \"LASF\" signature)");
    if (bytes.size() < MIN_HEADER_SIZE)
        _fail(name, bytes.size(),
              "file ends inside the header (" + std::to_string(MIN_HEADER_SIZE) + " bytes needed)");
    LasHeader h;
    h.version_major = bytes[24];
    h.version_minor = bytes[25];
    if (h.version_major != 1)
        _fail(name, 24,
              "LAS version " + std::to_string(h.version_major) + "." +
                  std::to_string(h.version_minor) + " is not supported");
    h.header_size = _get<std::uint16_t>(bytes, 94);
    h.offset_to_points = _get<std::uint32_t>(bytes, 96);
    h.vlr_count = _get<std::uint32_t>(bytes, 100);
    const std::uint8_t format_byte = bytes[104];
    h.point_format = format_byte & 0x3F;
    h.compressed = (format_byte & 0xC0) != 0;
    h.record_length = _get<std::uint16_t>(bytes, 105);
    h.legacy_point_count = _get<std::uint32_t>(bytes, 107);
    for (int k = 0; k < 3; ++k) {
        h.scale[k] = _get<double>(bytes, 131 + 8 * k);
        h.offset[k] = _get<double>(bytes, 155 + 8 * k);
        h.max[k] = _get<double>(bytes, 179 + 16 * k);
        h.min[k] = _get<double>(bytes, 187 + 16 * k);
    }

    if (h.header_size < MIN_HEADER_SIZE)
        _fail(name, 94,
              "header size " + std::to_string(h.header_size) + " is below the minimum of " +
                  std::to_string(MIN_HEADER_SIZE));
    if (h.header_size > bytes.size())
        _fail(name, 94,
              "header size " + std::to_string(h.header_size) + " is beyond the end of the file (" +
                  std::to_string(bytes.size()) + " bytes)");
    h.point_count = h.legacy_point_count;
    if (h.version_minor >= 4 && h.header_size >= HEADER_SIZE_14) {
        const auto count64 = _get<std::uint64_t>(bytes, 247);
        if (count64 != 0) h.point_count = count64;
    }
    if (h.offset_to_points < h.header_size)
        _fail(name, 96,
              "offset to point data " + std::to_string(h.offset_to_points) +
                  " lies inside the header (" + std::to_string(h.header_size) + " bytes)");
    if (h.offset_to_points > bytes.size())
        _fail(name, 96,
              "offset to point data " + std::to_string(h.offset_to_points) +
                  " is beyond the end of the file (" + std::to_string(bytes.size()) + " bytes)");
    if (h.point_format > 10)
        _fail(name, 104, "point format " + std::to_string(h.point_format) + " is not supported");
    const std::size_t need = las_format_size(h.point_format);
    if (h.record_length < need)
        _fail(name, 105,
              "point record length " + std::to_string(h.record_length) +
                  " is too short for point format " + std::to_string(h.point_format) + " (" +
                  std::to_string(need) + " bytes)");
    return h;
}

LasRecords read_las_records(std::span<const std::uint8_t> bytes, std::string_view name,
                            unsigned threads) {
    const LasHeader h = parse_las_header(bytes, name);
    if (h.compressed) {
        const LazInfo info = parse_laszip_vlr(bytes, name, h);
        return LasRecords(h, decompress_laz(bytes, name, h, info, threads));
    }
    // 64-bit arithmetic throughout: count * length can exceed 32 bits on large files.
    const std::uint64_t available = bytes.size() - h.offset_to_points;
    if (h.point_count > available / h.record_length) {
        const std::uint64_t whole = available / h.record_length;
        _fail(name, h.offset_to_points + whole * h.record_length,
              "file ends inside the point records: " + std::to_string(h.point_count) +
                  " records of " + std::to_string(h.record_length) + " bytes declared, " +
                  std::to_string(whole) + " present");
    }
    return LasRecords(h, bytes.subspan(h.offset_to_points,
                                       static_cast<std::size_t>(h.point_count * h.record_length)));
}

namespace {

// Where a point format keeps its RGB: after the GPS time in formats 3, 5 and 7/8/10, after the
// core fields in format 2; 0 for the formats without RGB.
std::size_t _rgb_at(int point_format) {
    static constexpr std::size_t RGB_AT[] = {0, 0, 20, 28, 0, 28, 0, 30, 30, 0, 30};
    return RGB_AT[point_format];
}

// Positions and colours of n consecutive records: scaled coordinates, and when `rgb` is not null
// the 16-bit RGB at byte `rgb_at` of each record, or, when rgb_at is 0, the intensity divided by
// `grey_divisor` as grey.
void _las_rows(const LasHeader& h, const std::uint8_t* p, std::size_t n, float* xyz, float* rgb,
               std::size_t rgb_at, float grey_divisor) {
    const std::size_t stride = h.record_length;
    for (std::size_t i = 0; i < n; ++i, p += stride) {
        std::int32_t raw[3];
        std::memcpy(raw, p, 12);
        for (int k = 0; k < 3; ++k)
            xyz[3 * i + k] = static_cast<float>(raw[k] * h.scale[k] + h.offset[k]);
        if (rgb == nullptr) continue;
        if (rgb_at != 0) {
            std::uint16_t c[3];
            std::memcpy(c, p + rgb_at, 6);
            for (int k = 0; k < 3; ++k) rgb[3 * i + k] = static_cast<float>(c[k]);
        } else {
            std::uint16_t v;
            std::memcpy(&v, p + 12, 2);
            const float grey = static_cast<float>(v) / grey_divisor;
            rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = grey;
        }
    }
}

// The grid `_las_rows` places the records' coordinates on.
PositionGrid _grid(const LasHeader& h) {
    PositionGrid g;
    g.scale = h.scale;
    g.offset = h.offset;
    return g;
}

// Positions and colours straight from the records.
class LasCloud final : public RawCloud {
  public:
    explicit LasCloud(LasRecords records) : records_(std::move(records)) {
        const LasHeader& h = records_.header;
        stride_ = h.record_length;
        base_ = records_.records().data();
        rgb_ = las_format_has_rgb(h.point_format);
        rgb_at_ = _rgb_at(h.point_format);
        if (!rgb_) {
            // The grey divisor is the largest intensity, at least 1 (all zero gives black).
            std::uint16_t largest = 0;
            for (std::size_t i = 0; i < records_.count(); ++i) {
                std::uint16_t v;
                std::memcpy(&v, base_ + i * stride_ + 12, 2);
                largest = std::max(largest, v);
            }
            divisor_ = std::max(static_cast<float>(largest), 1.0f);
        }
    }

    std::size_t size() const override { return records_.count(); }
    std::size_t colour_rows() const override { return records_.count(); }
    float colour_limit() const override { return rgb_ ? 65535.0f : 1.0f; }
    unsigned fields() const override { return FIELD_INTENSITY | FIELD_CLASSIFICATION; }
    std::optional<PositionGrid> grid() const override { return _grid(records_.header); }

    void read(std::size_t first, std::size_t n, float* xyz, float* rgb) const override {
        _las_rows(records_.header, base_ + first * stride_, n, xyz, rgb, rgb_ ? rgb_at_ : 0,
                  divisor_);
    }

    void read_fields(std::size_t first, const std::uint32_t* offsets, std::size_t n,
                     std::uint16_t* intensity, std::uint8_t* classification) const override {
        const std::uint8_t* base = base_ + first * stride_;
        const bool extended = records_.header.point_format >= 6;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* p = base + std::size_t{offsets[i]} * stride_;
            if (intensity != nullptr) std::memcpy(&intensity[i], p + 12, 2);
            if (classification != nullptr) classification[i] = las_class(p, extended);
        }
    }

  private:
    LasRecords records_;
    const std::uint8_t* base_ = nullptr;
    std::size_t stride_ = 0;
    bool rgb_ = false;
    std::size_t rgb_at_ = 0;
    float divisor_ = 1.0f;
};

// A LAZ file's points, decoded chunk by chunk for `_finalize_parts`: each chunk's records go to a
// buffer of that chunk's size, then out as positions and colours. Without RGB the colours are the
// raw intensities, and the largest intensity of the chunks read, found while decoding, is the
// prescale that turns them into grey.
class LazParts final : public PartedCloud {
  public:
    // Every chunk of the file.
    LazParts(std::span<const std::uint8_t> bytes, std::string name, const LasHeader& header,
             LazInfo info)
        : bytes_(bytes), name_(std::move(name)), header_(header), info_(std::move(info)) {
        chunks_ = laz_chunks(bytes_, name_, header_, info_);
        numbers_.resize(chunks_.size());
        for (std::size_t i = 0; i < numbers_.size(); ++i) numbers_[i] = i;
        size_ = header_.point_count;
        rgb_at_ = _rgb_at(header_.point_format);
    }
    // Some chunks of the file (a COPC file's selected nodes): `first` counts the rows of these
    // chunks only, and numbers[i] is chunk i's number in the file, for messages. The header's
    // bounds, which a COPC writer takes from every point, are stated for the whole file.
    LazParts(std::span<const std::uint8_t> bytes, std::string name, const LasHeader& header,
             LazInfo info, std::vector<LazChunk> chunks, std::vector<std::size_t> numbers)
        : bytes_(bytes),
          name_(std::move(name)),
          header_(header),
          info_(std::move(info)),
          chunks_(std::move(chunks)),
          numbers_(std::move(numbers)) {
        size_ = chunks_.empty() ? 0 : chunks_.back().first + chunks_.back().points;
        rgb_at_ = _rgb_at(header_.point_format);
        StatedBounds b;
        for (int k = 0; k < 3; ++k) {
            b.min[k] = header_.min[k];
            b.max[k] = header_.max[k];
            b.slack[k] = header_.scale[k] / 2.0;
        }
        stated_ = b;
    }

    std::size_t size() const override { return size_; }
    std::size_t parts() const override { return chunks_.size(); }
    std::size_t part_first(std::size_t p) const override {
        return p < chunks_.size() ? chunks_[p].first : size_;
    }
    bool has_colours() const override { return true; }
    // 16-bit channels, or without them the raw intensities (grey once prescaled).
    bool whole_colours() const override { return true; }
    float colour_prescale() const override {
        return rgb_at_ != 0 ? 1.0f : std::max(static_cast<float>(largest_.load()), 1.0f);
    }
    std::optional<StatedBounds> stated_bounds() const override { return stated_; }
    std::optional<PositionGrid> grid() const override { return _grid(header_); }

    // Point-wise compression (formats 0-5) decodes every field anyway. The layered form of
    // formats 6-10 codes the intensity and the class in layers of their own, which a load leaves
    // undecoded: they cost it a sixth more time (10 million points of format 7).
    unsigned fields() const override {
        return layered() ? 0 : FIELD_INTENSITY | FIELD_CLASSIFICATION;
    }
    unsigned deferred_fields() const override {
        return layered() ? FIELD_INTENSITY | FIELD_CLASSIFICATION : 0;
    }

    void decode(std::size_t p, const Sink& sink) const override {
        decode_chunk(p, sink, nullptr, LazFields::position_colour);
    }
    void decode_with_fields(std::size_t p, const Sink& sink,
                            const FieldSink& fields) const override {
        decode_chunk(p, sink, &fields, LazFields::position_colour_attributes);
    }
    void decode_deferred_fields(std::size_t p, const Sink& sink,
                                const FieldSink& fields) const override {
        decode_chunk(p, sink, &fields, LazFields::position_attributes);
    }

  private:
    bool layered() const { return header_.point_format >= 6; }

    // Chunk p's rows to `sink`, and their fields to `fields` when given; with
    // LazFields::position_attributes without colours or progress (a read besides the load).
    void decode_chunk(std::size_t p, const Sink& sink, const FieldSink* fields,
                      LazFields decoded) const {
        const LazChunk& c = chunks_[p];
        const std::size_t length = header_.record_length;
        std::vector<std::uint8_t> records(static_cast<std::size_t>(c.points) * length);
        laz::RecordOut out{records.data(), c.points, {}};
        decode_laz_chunk(bytes_, name_, header_, info_, c, numbers_[p], out, decoded);
        const bool colours = decoded != LazFields::position_attributes;
        if (rgb_at_ == 0 && colours) {
            std::uint16_t largest = 0;
            for (std::size_t i = 0; i < c.points; ++i) {
                std::uint16_t v;
                std::memcpy(&v, records.data() + i * length + 12, 2);
                largest = std::max(largest, v);
            }
            for (auto seen = largest_.load(); largest > seen;)
                if (largest_.compare_exchange_weak(seen, largest)) break;
        }
        constexpr std::size_t BLOCK = 1024;
        float xyz[3 * BLOCK], rgb[3 * BLOCK];
        std::uint16_t intensity[BLOCK];
        std::uint8_t classification[BLOCK];
        const bool extended = header_.point_format >= 6;
        for (std::size_t first = 0; first < c.points; first += BLOCK) {
            const std::size_t n = std::min<std::size_t>(BLOCK, c.points - first);
            const std::uint8_t* rec = records.data() + first * length;
            // Grey is left undivided (divisor 1): the prescale divides it at the end.
            _las_rows(header_, rec, n, xyz, colours ? rgb : nullptr, rgb_at_, 1.0f);
            if (fields != nullptr) {
                for (std::size_t i = 0; i < n; ++i) {
                    std::memcpy(&intensity[i], rec + i * length + 12, 2);
                    classification[i] = las_class(rec + i * length, extended);
                }
                (*fields)({n, intensity, nullptr, classification});
            }
            sink(n, xyz, colours ? rgb : nullptr);
        }
        if (colours) _progress_add(c.points);
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::string name_;
    LasHeader header_;
    LazInfo info_;
    std::vector<LazChunk> chunks_;
    std::vector<std::size_t> numbers_;
    std::size_t size_ = 0;
    std::size_t rgb_at_ = 0;
    std::optional<StatedBounds> stated_;
    mutable std::atomic<std::uint16_t> largest_{0};
};

// "COPC: read N of M points (...)".
void _log_copc_selection(const CopcHierarchy& h, const CopcSelection& s) {
    std::string what;
    if (s.whole_levels == h.levels())
        what = "every level";
    else if (s.whole_levels == 0)
        what = fmt::format("{} of {} nodes of level 0", s.partial_nodes, h.level_nodes[0]);
    else
        what = fmt::format("levels 0 to {} whole, {} of {} nodes of level {}", s.whole_levels - 1,
                           s.partial_nodes, h.level_nodes[static_cast<std::size_t>(s.whole_levels)],
                           s.whole_levels);
    log(fmt::format("COPC: read {} of {} points ({})",
                    format_count(static_cast<std::int64_t>(s.points)),
                    format_count(static_cast<std::int64_t>(h.points)), what));
}

}  // namespace

std::unique_ptr<RawCloud> las_cloud(LasRecords records) {
    return std::make_unique<LasCloud>(std::move(records));
}

std::unique_ptr<RawCloud> read_las(std::span<const std::uint8_t> bytes, std::string_view name) {
    return las_cloud(read_las_records(bytes, name));
}

LoadedCloud load_las_bytes(std::span<const std::uint8_t> bytes, std::string_view name,
                           std::int64_t max_points, const OptionalCenter& target_center,
                           CloudLayout layout) {
    const LasHeader h = parse_las_header(bytes, name);
    if (h.compressed) {
        // Decoded chunk by chunk, keeping only what the budget keeps. A point count the
        // compressed bytes cannot plausibly hold is decoded into records that grow with the
        // data instead, so that a forged count fails before it is trusted.
        const LazInfo info = parse_laszip_vlr(bytes, name, h);
        if (const auto copc = open_copc(bytes, name, h, info)) {
            // Only the nodes the budget keeps are decoded; the thinning then runs over them.
            CopcSelection selection = select_copc_nodes(*copc, max_points);
            _log_copc_selection(*copc, selection);
            const LazParts parts(bytes, std::string(name), h, info, std::move(selection.chunks),
                                 std::move(selection.node_numbers));
            return _finalize_parts(parts, max_points, target_center, "LAS/LAZ", layout);
        }
        if (laz_count_plausible(bytes, h)) {
            const LazParts parts(bytes, std::string(name), h, info);
            return _finalize_parts(parts, max_points, target_center, "LAS/LAZ", layout);
        }
    }
    const auto raw = read_las(bytes, name);
    return _finalize_cloud(*raw, max_points, target_center, "LAS/LAZ", layout);
}

CopcPlacement place_copc(std::span<const std::uint8_t> bytes, std::string_view name,
                         const LasHeader& header, const LazInfo& laz, const CopcHierarchy& h,
                         const OptionalCenter& target_center) {
    log_copc_hierarchy(h);
    // The root node, or where the root holds no points, the first level that holds any.
    std::size_t level = 0;
    while (level < h.level_points.size() && h.level_points[level] == 0) ++level;
    std::vector<LazChunk> chunks;
    std::vector<std::size_t> numbers;
    std::uint64_t first = 0;
    for (std::size_t i = 0; i < h.nodes.size(); ++i) {
        const CopcNode& n = h.nodes[i];
        if (static_cast<std::size_t>(n.key.d) != level) continue;
        chunks.push_back({n.offset, n.offset + n.byte_size, n.points, first});
        numbers.push_back(i);
        first += n.points;
    }
    const LazParts sample(bytes, std::string(name), header, laz, std::move(chunks),
                          std::move(numbers));
    const SamplePlacement p = _place_from_sample(sample, h.points, target_center, "LAS/LAZ");
    return {p.placement, p.radius, p.lo, p.hi};
}

PointAttributes load_las_attributes(const std::filesystem::path& path, std::int64_t max_points,
                                    const std::atomic<bool>* cancel) {
    const MappedFile file(
        path, copc_file(path) ? MappedFile::Reading::parts : MappedFile::Reading::whole);
    const std::span<const std::uint8_t> bytes = file.bytes();
    const std::string name = path.string();
    const LasHeader h = parse_las_header(bytes, name);
    if (!h.compressed) return {};
    // The parts `load_las_bytes` reads, chosen the same way.
    const LazInfo info = parse_laszip_vlr(bytes, name, h);
    std::string why_not;
    if (auto copc = usable_copc_hierarchy(bytes, name, h, info, why_not)) {
        CopcSelection selection = select_copc_nodes(*copc, max_points);
        const LazParts parts(bytes, name, h, info, std::move(selection.chunks),
                             std::move(selection.node_numbers));
        return _finalize_fields(parts, max_points, "LAS/LAZ", cancel);
    }
    if (!laz_count_plausible(bytes, h)) return {};
    return _finalize_fields(LazParts(bytes, name, h, info), max_points, "LAS/LAZ", cancel);
}

LoadedCloud load_las(const std::filesystem::path& path, std::int64_t max_points,
                     const OptionalCenter& target_center, CloudLayout layout) {
    log("Loading LAS/LAZ: " + path.string());
    // A COPC file is read node by node, and a thinned load reads only some of its nodes.
    const MappedFile file(
        path, copc_file(path) ? MappedFile::Reading::parts : MappedFile::Reading::whole);
    return load_las_bytes(file.bytes(), path.string(), max_points, target_center, layout);
}

}  // namespace ovr
