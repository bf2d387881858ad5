// Point-cloud loading: choose a reader by the file's extension, then turn the reader's raw
// positions and colours into the renderer's cloud (finite float positions recentred on the
// alignment centre, colours in 0..1, thinned to the point budget) and its radius.
//
// Threads: called once from the main thread at start-up, before any window exists. The
// finalisation spreads its whole-array passes over a few worker threads of its own.
//
// Every reader hands its result to the finalisation (cloud/finalize.h) as a `RawCloud`: a read-only
// source of N rows that can be decoded in blocks. Readers that decode the file up front use
// `ArrayCloud`; the PLY reader decodes binary files straight from the mapped file instead, and
// parses ascii ones a part at a time into the output (as the LAZ and E57 readers decode theirs),
// so that a large cloud never exists twice in memory.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/uninit_array.h"

namespace ovr {

// N rows of x, y, z, r, g, b (single precision); colours in 0..1. The row index of a point is its
// identity for picking. The output arrays are FloatArrays: made without zeroing, so the load's
// (parallel) writers are the first to touch their pages.
struct CloudArrays {
    FloatArray rows;  // size 6 * N
    std::size_t size() const { return rows.size() / 6; }
};

// How a load hands out its rows: interleaved in `LoadedCloud::cloud`, or as separate position
// and colour arrays (the layout the GPU upload takes), which spares splitting the rows after the
// load (a pass over them and a fresh colour array).
enum class CloudLayout { rows, separate };

// Per-point values besides position and colour, kept only where the file has them: one value a
// kept point, in the points' order (the same rows survive the finite filter and the thinning), or
// empty. `intensity` is 16-bit: LAS as stored; PLY and E57 scaled onto 0..65535 (see their
// readers). `classification` the class code (LAS formats 0-5: the low 5 bits).
struct PointAttributes {
    UninitArray<std::uint16_t> intensity;
    UninitArray<std::uint8_t> classification;
};

// Bits of RawCloud::fields().
inline constexpr unsigned FIELD_INTENSITY = 1;
inline constexpr unsigned FIELD_CLASSIFICATION = 2;

// How the finalisation turned a reader's raw rows into the cloud's: a position is the raw one plus
// `shift` (single precision), a colour channel the stored value divided by `colour_prescale`, then
// by `colour_divisor`, clamped to 0..1 (white when not `coloured`). Lets points of the same file
// that the load did not keep be placed and coloured exactly as it would have (a COPC file's
// nodes drawn with --lod). Readers that scale inside their raw result (intensity as grey) leave
// that scale out of the prescale.
struct CloudPlacement {
    std::array<float, 3> shift{};
    float colour_prescale = 1.0f;
    float colour_divisor = 1.0f;
    bool coloured = false;
};

struct LoadedCloud {
    CloudArrays cloud;  // CloudLayout::rows
    // CloudLayout::separate: N x 3 each, the same values as the rows would hold (`cloud` stays
    // empty).
    FloatArray positions, colours;
    float radius = 1.0f;     // >= 1.0; the fallback camera's distance scale
    std::size_t finite = 0;  // finite rows before thinning (the row count when nothing was thinned)
    PointAttributes attributes;
    // Fields the file has that the load left out (FIELD_INTENSITY, FIELD_CLASSIFICATION), as
    // decoding them would have slowed it down (the layers of a layered LAZ file):
    // `load_point_attributes` reads them.
    unsigned deferred_fields = 0;
    CloudPlacement placement;
};

using OptionalCenter = std::optional<std::array<double, 3>>;

// Loads `path` by its extension (".ply", ".las"/".laz", ".e57", case-insensitive) and finalises
// it. `max_points` is the budget: 0 keeps every point, a negative value keeps none. Throws
// ovr::Error for an unsupported extension and passes every reader error through. `layout` says
// where the rows go.
LoadedCloud load_point_cloud(const std::filesystem::path& path, std::int64_t max_points,
                             const OptionalCenter& target_center,
                             CloudLayout layout = CloudLayout::rows);

// The fields a load of `path` with `max_points` left out (LoadedCloud::deferred_fields), for the
// rows it kept, in their order; the other fields stay empty. Reads the file again, decoding only
// what the fields need; logs nothing. Throws ovr::Error as the load would. Once `*cancel` turns
// true, it stops within a part of the file and returns values that mean nothing.
PointAttributes load_point_attributes(const std::filesystem::path& path, std::int64_t max_points,
                                      const std::atomic<bool>* cancel = nullptr);

// The integer grid a file's positions come from (LAS and LAZ): axis k of a row is
// float(float(i * scale[k] + offset[k]) + shift[k]), i the file's 32-bit integer, in double
// precision and then single precision as the reader and the finalisation compute it. Readers give
// it with a zero shift; a streamed load adds its recentring. Only a `sound` grid is used: a
// scale that is not zero, and every 32-bit integer's value and the shift finite and well within
// a float's range (a grid read back from a file may hold anything).
struct PositionGrid {
    std::array<double, 3> scale{}, offset{};
    std::array<float, 3> shift{};
    // The largest |i * scale + offset| and |shift| of a sound grid.
    static constexpr double LIMIT = 1e37;
    bool sound() const {
        for (int k = 0; k < 3; ++k) {
            const double reach = std::fabs(scale[k]) * 2147483648.0 + std::fabs(offset[k]);
            if (!(scale[k] != 0.0 && reach <= LIMIT && std::fabs(shift[k]) <= LIMIT)) return false;
        }
        return true;
    }
};

// What a streamed load tells its sink before the rows: the rows, the finite ones, the bounds of
// the finite positions once recentred, the recentring itself (target and shift, as logged), and
// the grid the positions lie on where they come from a file's integers.
struct StreamedCloudInfo {
    std::size_t total = 0;
    std::size_t finite = 0;
    std::array<float, 3> min{}, max{};  // recentred
    std::array<float, 3> target{}, shift{};
    bool colours = false;  // false: every point is white
    unsigned fields = 0;   // FIELD_INTENSITY, FIELD_CLASSIFICATION: the per-point fields given
    unsigned workers = 1;  // the rows arrive from workers 0 .. workers - 1
    std::optional<PositionGrid> grid;  // with `shift` as its shift
};

// Receives a streamed load's rows.
class CloudRowSink {
  public:
    virtual ~CloudRowSink() = default;
    // Once, after the survey pass and before any rows.
    virtual void begin(const StreamedCloudInfo& info) = 0;
    // n finite rows in order, the first being row `first` of the loaded cloud (the index a pick
    // reports): positions recentred in `xyz`, colours in 0..1 in `rgb` (null when white). Called
    // from up to `info.workers` threads at once, never two at once with the same worker number.
    // The rows' fields (as `PointAttributes` holds them) come in `intensity` and
    // `classification`, null for a field the source lacks. May throw; the load then stops and
    // rethrows.
    virtual void rows(unsigned worker, std::uint64_t first, std::size_t n, const float* xyz,
                      const float* rgb, const std::uint16_t* intensity,
                      const std::uint8_t* classification) = 0;
    // How many times the rows are handed out (each time the same rows), and the start of each
    // time: a sink may count them before it places them.
    virtual int passes() const { return 1; }
    virtual void begin_pass(int /*pass*/) {}
    // Storage for a source's decoded rows between the passes, so that a file that is costly
    // to decode (decoded in parts: LAZ, E57) is decoded once. `store_rows` is asked once, before
    // the first pass, for `total` rows of `row_bytes` each (a `StoredRow` layout); when it says
    // yes, `put_rows` receives rows [first, first + n) during the survey and `get_rows` gives them
    // back in each later pass, from several threads at once.
    virtual bool store_rows(std::size_t /*total*/, std::size_t /*row_bytes*/) { return false; }
    // How many threads the load decodes and hands out the rows on at most; 0 for the load's own
    // choice (`thread_count()`). A sink that has every core to itself asks for them all.
    virtual unsigned threads() const { return 0; }
    virtual void put_rows(std::size_t /*first*/, std::size_t /*n*/, const unsigned char* /*rows*/) {
    }
    virtual void get_rows(std::size_t /*first*/, std::size_t /*n*/, unsigned char* /*rows*/) {}
};

// A decoded row as `CloudRowSink::put_rows` stores it: x, y, z and the colours as the source
// stores them, the intensity and the class. Colours that are whole numbers 0..65535 (`whole`)
// take 16 bits each: 21 bytes a row; others single precision: 28 bytes. Unaligned.
struct StoredRow {
    float xyz[3];
    float rgb[3];
    std::uint16_t intensity = 0;
    std::uint8_t classification = 0;

    static constexpr std::size_t WHOLE_BYTES = 21, PLAIN_BYTES = 28;
    static constexpr std::size_t bytes(bool whole) { return whole ? WHOLE_BYTES : PLAIN_BYTES; }
    // `row_bytes` is WHOLE_BYTES or PLAIN_BYTES.
    void put(unsigned char* to, std::size_t row_bytes) const {
        std::memcpy(to, xyz, 12);
        if (row_bytes == WHOLE_BYTES) {
            for (int k = 0; k < 3; ++k) {
                const auto c = static_cast<std::uint16_t>(rgb[k]);
                std::memcpy(to + 12 + 2 * k, &c, 2);
            }
            std::memcpy(to + 18, &intensity, 2);
            to[20] = classification;
        } else {
            std::memcpy(to + 12, rgb, 12);
            std::memcpy(to + 24, &intensity, 2);
            to[26] = classification;
            to[27] = 0;
        }
    }
    static StoredRow get(const unsigned char* from, std::size_t row_bytes) {
        StoredRow r;
        std::memcpy(r.xyz, from, 12);
        if (row_bytes == WHOLE_BYTES) {
            for (int k = 0; k < 3; ++k) {
                std::uint16_t c;
                std::memcpy(&c, from + 12 + 2 * k, 2);
                r.rgb[k] = static_cast<float>(c);
            }
            std::memcpy(&r.intensity, from + 18, 2);
            r.classification = from[20];
        } else {
            std::memcpy(r.rgb, from + 12, 12);
            std::memcpy(&r.intensity, from + 24, 2);
            r.classification = from[26];
        }
        return r;
    }
};

// The rows `load_point_cloud(path, 0, target_center)` would hold, handed to `sink` a block at a
// time instead of kept, after a first pass over the file for the bounds and the colour scale: the
// same values, the same log lines, nothing of the file's size held (beyond what a reader must
// decode whole). Returns the radius the load would have.
float stream_point_cloud(const std::filesystem::path& path, const OptionalCenter& target_center,
                         CloudRowSink& sink);

// The lower-cased extension of the file name, from its last dot on, or "" when the name has no
// dot or the dot is its first or last character (".ply", "cloud." have none).
std::string point_cloud_extension(const std::filesystem::path& path);
// Whether `load_point_cloud` reads files of that extension (as `point_cloud_extension` gives it).
bool readable_point_cloud_extension(const std::string& ext);

// Format readers. Each logs "Loading <format>: <path>", reads the whole file and finalises it.
LoadedCloud load_ply(const std::filesystem::path& path, std::int64_t max_points,
                     const OptionalCenter& target_center, CloudLayout layout = CloudLayout::rows);
LoadedCloud load_las(const std::filesystem::path& path, std::int64_t max_points,
                     const OptionalCenter& target_center, CloudLayout layout = CloudLayout::rows);
LoadedCloud load_e57(const std::filesystem::path& path, std::int64_t max_points,
                     const OptionalCenter& target_center, CloudLayout layout = CloudLayout::rows);

// The smallest and the largest finite value among those added (lo > hi while there is none).
struct ValueRange {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    void add(double v) {
        if (!(std::fabs(v) <= std::numeric_limits<double>::max())) return;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    void merge(const ValueRange& o) {
        lo = o.lo < lo ? o.lo : lo;
        hi = o.hi > hi ? o.hi : hi;
    }
};

// A field's values in the file as 16-bit intensities: [lo, hi] mapped linearly onto 0..65535,
// rounded, values beyond either end clamped to it; NaN, and every value when hi <= lo (a range of
// one value, or of none), give 0.
class IntensityScale {
  public:
    IntensityScale() = default;
    IntensityScale(double lo, double hi) : lo_(lo), k_(hi > lo ? 65535.0 / (hi - lo) : 0.0) {}
    explicit IntensityScale(const ValueRange& r) : IntensityScale(r.lo, r.hi) {}
    std::uint16_t operator()(double v) const {
        double t = (v - lo_) * k_;
        t = t > 0.0 ? t : 0.0;  // NaN too
        t = t < 65535.0 ? t : 65535.0;
        return static_cast<std::uint16_t>(t + 0.5);
    }

  private:
    double lo_ = 0.0, k_ = 0.0;
};

// A reader's raw result. Positions and colours are delivered as single-precision floats: the
// finalisation's first step converts to single precision anyway, so decoding straight to float
// changes no value. Colours keep their stored scale (0..255, 0..65535, 0..1, ...).
class RawCloud {
  public:
    virtual ~RawCloud() = default;
    // Number of position rows.
    virtual std::size_t size() const = 0;
    // Number of colour rows; 0 when the source has no colours.
    virtual std::size_t colour_rows() const = 0;
    // Decodes rows [first, first + n) into `xyz` (3n floats) and, when `rgb` is not null, the
    // colours of those rows into `rgb` (3n floats). Requires first + n <= size(), and
    // first + n <= colour_rows() when `rgb` is not null. Must be safe to call from several
    // threads at once and must not throw.
    virtual void read(std::size_t first, std::size_t n, float* xyz, float* rgb) const = 0;
    // As `read`, for the n rows first + offsets[0], first + offsets[1], ... The default reads
    // them one at a time; sources that can gather faster override it.
    virtual void read_rows(std::size_t first, const std::uint32_t* offsets, std::size_t n,
                           float* xyz, float* rgb) const;
    // The largest value the colours' stored type can hold (255 for 8-bit colours), or infinity.
    // Lets the finalisation stop looking at colours once their scale is certain.
    virtual float colour_limit() const { return std::numeric_limits<float>::infinity(); }
    // The per-point fields this source has (FIELD_INTENSITY, FIELD_CLASSIFICATION), 0 for none.
    virtual unsigned fields() const { return 0; }
    // The integer grid every position `read` gives lies on (its shift zero), or none.
    virtual std::optional<PositionGrid> grid() const { return std::nullopt; }
    // Decodes the fields of the n rows first + offsets[i] into `intensity` and `classification`
    // (n values each; either may be null, and is for a field the source lacks). Same threading
    // contract as `read`.
    virtual void read_fields(std::size_t first, const std::uint32_t* offsets, std::size_t n,
                             std::uint16_t* intensity, std::uint8_t* classification) const {
        (void)first, (void)offsets, (void)n, (void)intensity, (void)classification;
    }
    // Whether the intensities are scaled over the range of the values of every row: the
    // finalisation then finds that range in its first pass (`observe_intensity`, a block of rows
    // at a time, right after their positions), takes the kept rows' values as they are from
    // `read_intensity_values` (`read_fields` is given no intensity pointer) and scales them.
    // Same threading contract as `read`.
    virtual bool intensity_observed() const { return false; }
    virtual void observe_intensity(std::size_t first, std::size_t n, ValueRange& range) const {
        (void)first, (void)n, (void)range;
    }
    virtual void read_intensity_values(std::size_t first, const std::uint32_t* offsets,
                                       std::size_t n, float* values) const {
        (void)first, (void)offsets, (void)n, (void)values;
    }
};

// A raw result held in arrays. Colours may stay in a compact stored type (8- or 16-bit) to save
// memory; any other type is held as float. `Alloc` is the arrays' allocator: `std::allocator`
// (`ArrayCloud`), or `UninitAllocator` for a reader that writes every value after making the
// arrays.
template <template <class> class Alloc>
class BasicArrayCloud final : public RawCloud {
  public:
    template <class T>
    using Array = std::vector<T, Alloc<T>>;
    using Colours =
        std::variant<std::monostate, Array<std::uint8_t>, Array<std::uint16_t>, Array<float>>;

    BasicArrayCloud() = default;
    BasicArrayCloud(Array<float> positions, Colours colours)
        : positions_(std::move(positions)), colours_(std::move(colours)) {}

    Array<float>& positions() { return positions_; }
    Colours& colours() { return colours_; }
    // One value a row, or empty for a field the source lacks.
    Array<std::uint16_t>& intensity() { return intensity_; }
    Array<std::uint8_t>& classification() { return classification_; }

    unsigned fields() const override {
        return (intensity_.empty() ? 0 : FIELD_INTENSITY) |
               (classification_.empty() ? 0 : FIELD_CLASSIFICATION);
    }
    void read_fields(std::size_t first, const std::uint32_t* offsets, std::size_t n,
                     std::uint16_t* intensity, std::uint8_t* classification) const override {
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t row = first + offsets[i];
            if (intensity != nullptr) intensity[i] = intensity_[row];
            if (classification != nullptr) classification[i] = classification_[row];
        }
    }

    std::size_t size() const override { return positions_.size() / 3; }
    std::size_t colour_rows() const override {
        return std::visit(
            [](const auto& v) -> std::size_t {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
                    return 0;
                } else {
                    return v.size() / 3;
                }
            },
            colours_);
    }
    void read(std::size_t first, std::size_t n, float* xyz, float* rgb) const override {
        std::copy_n(positions_.data() + 3 * first, 3 * n, xyz);
        if (rgb == nullptr) return;
        std::visit(
            [&](const auto& v) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
                    const auto* src = v.data() + 3 * first;
                    for (std::size_t i = 0; i < 3 * n; ++i) rgb[i] = static_cast<float>(src[i]);
                }
            },
            colours_);
    }
    float colour_limit() const override {
        if (std::holds_alternative<Array<std::uint8_t>>(colours_)) return 255.0f;
        if (std::holds_alternative<Array<std::uint16_t>>(colours_)) return 65535.0f;
        return std::numeric_limits<float>::infinity();
    }

  private:
    Array<float> positions_;  // 3N
    Colours colours_;         // 3M values, or none
    Array<std::uint16_t> intensity_;
    Array<std::uint8_t> classification_;
};

using ArrayCloud = BasicArrayCloud<std::allocator>;

}  // namespace ovr
