// Finalisation of a reader's raw result.
//
// Two passes over the raw rows, each split into blocks shared among a few threads:
//   1. decode every block, count its finite rows, and gather the bounds of the finite positions
//      and the colour range of their colours; meanwhile a helper thread allocates the output;
//   2. decode the kept rows again (finite, and on the thinning stride; a block without dropped
//      rows decodes only those) and write them, shifted and with scaled colours, straight into
//      the output, tracking the radius.
// Nothing of size N is held besides the source and the output: for a binary PLY the source is
// the mapped file itself. Every per-thread result is either exact (counts) or a min/max, so the
// outcome does not depend on the number of threads (except that a bound of zero may come out
// as -0.0 or 0.0 when both occur).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/parallel.h"
#include "cloud/finalize.h"
#include "cloud/fresh_memory.h"
#include "cloud/progress.h"

namespace ovr {
namespace {

constexpr std::size_t BLOCK_ROWS = 1024;  // a block's decoded rows stay in L1
// Below this many rows a second thread costs more than it saves.
constexpr std::size_t PARALLEL_MIN_ROWS = 1u << 16;

// The largest non-NaN colour value, and whether any value was finite at all.
struct ColourRange {
    float max = -std::numeric_limits<float>::infinity();
    bool any_finite = false;

    // Branch-free: a NaN never compares greater, and |NaN| <= FLT_MAX is false.
    void add(float v) {
        max = v > max ? v : max;
        any_finite = any_finite | (std::fabs(v) <= std::numeric_limits<float>::max());
    }
    // The same over `count` values, twelve lanes at a time so that the compiler can keep them in
    // vector registers. |v| <= FLT_MAX for some v exactly when the smallest |v| is.
    void add_many(const float* v, std::size_t count) {
        float hi[12], lo[12];
        std::fill_n(hi, 12, max);
        std::fill_n(lo, 12, std::numeric_limits<float>::infinity());
        std::size_t j = 0;
        for (; j + 12 <= count; j += 12) {
            for (int k = 0; k < 12; ++k) {
                const float x = v[j + k], a = std::fabs(x);
                hi[k] = x > hi[k] ? x : hi[k];
                lo[k] = a < lo[k] ? a : lo[k];
            }
        }
        for (; j < count; ++j) add(v[j]);
        for (int k = 0; k < 12; ++k) {
            max = hi[k] > max ? hi[k] : max;
            any_finite = any_finite || lo[k] <= std::numeric_limits<float>::max();
        }
    }
    void merge(const ColourRange& o) {
        if (o.max > max) max = o.max;
        any_finite = any_finite || o.any_finite;
    }
    // Whether more values could still change the divisor, given that no value exceeds `limit`.
    bool settled(float limit) const {
        return any_finite && (max > 255.0f || (max > 1.5f && limit <= 255.0f));
    }
    // 65535 for 16-bit colours, 255 for 8-bit ones, 1 when they are already 0..1.
    float divisor() const {
        const float vmax = any_finite ? max : 1.0f;
        if (vmax > 255.0f) return 65535.0f;
        if (vmax > 1.5f) return 255.0f;
        return 1.0f;
    }
};

// Scales one colour value and clamps it to 0..1; NaN passes through unchanged.
inline float _scale_colour(float v, float divisor) {
    const float s = v / divisor;
    if (s < 0.0f) return 0.0f;
    if (s > 1.0f) return 1.0f;
    return s;
}

// x - x is 0 for a finite x and NaN for an infinite or NaN one; one test covers all three.
inline bool _finite3(const float* p) {
    return (p[0] - p[0]) + (p[1] - p[1]) + (p[2] - p[2]) == 0.0f;
}

// Whether all `count` values are finite; twelve independent lanes, as above.
bool _all_finite(const float* v, std::size_t count) {
    float acc[12] = {};
    std::size_t j = 0;
    for (; j + 12 <= count; j += 12)
        for (int k = 0; k < 12; ++k) acc[k] += v[j + k] - v[j + k];
    float sum = 0.0f;
    for (; j < count; ++j) sum += v[j] - v[j];
    for (int k = 0; k < 12; ++k) sum += acc[k];
    return sum == 0.0f;
}

// Per-axis min and max of n rows of x, y, z. Lane k of the twelve holds axis k % 3.
void _bounds(const float* xyz, std::size_t n, std::array<float, 3>& mn, std::array<float, 3>& mx) {
    float lo[12], hi[12];
    for (int k = 0; k < 12; ++k) {
        lo[k] = mn[k % 3];
        hi[k] = mx[k % 3];
    }
    const std::size_t count = 3 * n;
    std::size_t j = 0;
    for (; j + 12 <= count; j += 12) {
        for (int k = 0; k < 12; ++k) {
            const float x = xyz[j + k];
            lo[k] = x < lo[k] ? x : lo[k];
            hi[k] = x > hi[k] ? x : hi[k];
        }
    }
    for (; j < count; ++j) {
        lo[j % 3] = std::min(lo[j % 3], xyz[j]);
        hi[j % 3] = std::max(hi[j % 3], xyz[j]);
    }
    for (int k = 0; k < 12; ++k) {
        mn[k % 3] = std::min(mn[k % 3], lo[k]);
        mx[k % 3] = std::max(mx[k % 3], hi[k]);
    }
}

// Where the finalisation writes its rows: row s has its position at pos + stride * s and its
// colour at col + stride * s. Interleaved rows (stride 6, the colour 3 floats after the
// position) or separate arrays (stride 3).
struct RowsOut {
    float* pos = nullptr;
    float* col = nullptr;
    std::size_t stride = 6;
    RowsOut at(std::size_t s) const { return {pos + stride * s, col + stride * s, stride}; }
};

// Writes m decoded rows to the output: positions shifted, colours scaled (or white), and the
// largest squared distance from the target folded into r2, which is returned. Whole-buffer loops
// first, so that the divisions and additions run on vectors; the buffers are scratch and are
// overwritten. Arguments are values, not references: the output rows could alias a reference,
// which would force a reload for every row.
float _emit_rows(float* xyz, float* rgb, std::size_t m, const RowsOut out,
                 const std::array<float, 3> shift, const std::array<float, 3> target, float divisor,
                 float r2) {
    const std::size_t count = 3 * m;
    if (rgb != nullptr) {
        std::size_t j = 0;
        for (; j + 12 <= count; j += 12)
            for (int k = 0; k < 12; ++k) rgb[j + k] = _scale_colour(rgb[j + k], divisor);
        for (; j < count; ++j) rgb[j] = _scale_colour(rgb[j], divisor);
    }
    float sh[12];
    for (int k = 0; k < 12; ++k) sh[k] = shift[k % 3];
    std::size_t j = 0;
    for (; j + 12 <= count; j += 12)
        for (int k = 0; k < 12; ++k) xyz[j + k] += sh[k];
    for (; j < count; ++j) xyz[j] += shift[j % 3];
    // Written out by hand: the compiler keeps all of this in registers only then.
    const float tx = target[0], ty = target[1], tz = target[2];
    const std::size_t stride = out.stride;
    for (std::size_t i = 0; i < m; ++i) {
        const float x = xyz[3 * i], y = xyz[3 * i + 1], z = xyz[3 * i + 2];
        float* p = out.pos + stride * i;
        p[0] = x;
        p[1] = y;
        p[2] = z;
        const float dx = x - tx, dy = y - ty, dz = z - tz;
        const float d2 = dx * dx + dy * dy + dz * dz;
        r2 = d2 > r2 ? d2 : r2;
        float* c = out.col + stride * i;
        if (rgb != nullptr) {
            c[0] = rgb[3 * i];
            c[1] = rgb[3 * i + 1];
            c[2] = rgb[3 * i + 2];
        } else {
            c[0] = c[1] = c[2] = 1.0f;
        }
    }
    return r2;
}

unsigned _thread_count(std::size_t rows) {
    return rows < PARALLEL_MIN_ROWS ? 1 : thread_count();
}

// The threads of a streamed load: as many as its sink asks for, or as a load's.
unsigned _thread_count(std::size_t rows, const CloudRowSink& sink) {
    return rows < PARALLEL_MIN_ROWS ? 1 : thread_count(sink.threads());
}

// The parts a pass over `blocks` blocks is cut into for `threads` threads: a few a thread, taken in
// turn, so that a thread that starts late or is held up (a busy machine; under Wine each helper
// thread's first start takes about 2 ms) leaves its share to the others instead of holding up the
// pass. The results do not depend on the cut: the parts merge by minimum, maximum and sum.
std::size_t _block_parts(std::size_t blocks, std::size_t threads) {
    constexpr std::size_t PARTS_A_THREAD = 4;
    const std::size_t wanted = threads <= 1 ? 1 : threads * PARTS_A_THREAD;
    return std::max<std::size_t>(1, std::min(wanted, blocks));
}

// Runs fn(part, first_block, end_block) over [0, blocks) cut into `parts` parts of about equal
// size, on up to `threads` threads, and rethrows the first error.
template <class F>
void _parallel_blocks(std::size_t blocks, std::size_t parts, std::size_t threads, F&& fn) {
    parts = std::max<std::size_t>(1, std::min(parts, blocks));
    run_parts(parts, static_cast<unsigned>(std::min(parts, threads)),
              [&](std::size_t p) { fn(p, blocks * p / parts, blocks * (p + 1) / parts); });
}

struct PassOne {
    std::array<float, 3> min{std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::infinity()};
    std::array<float, 3> max{-std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
    ColourRange colour;
    std::size_t finite = 0;
};

// The survey of a whole cloud from its parts' surveys.
PassOne _merged(const std::vector<PassOne>& parts) {
    PassOne all;
    for (const PassOne& p : parts) {
        for (int k = 0; k < 3; ++k) {
            all.min[k] = std::min(all.min[k], p.min[k]);
            all.max[k] = std::max(all.max[k], p.max[k]);
        }
        all.colour.merge(p.colour);
        all.finite += p.finite;
    }
    return all;
}

// Part p of `raw` through `sink`; where `fields` asks for any, `on_fields` first hears each
// block's. Without, the plain decode: a source then decodes no field at all.
void _decode(const PartedCloud& raw, std::size_t p, unsigned fields, const PartedCloud::Sink& sink,
             const PartedCloud::FieldSink& on_fields) {
    if (fields != 0)
        raw.decode_with_fields(p, sink, on_fields);
    else
        raw.decode(p, sink);
}

// The finite-row index kept in output slot i.
struct Stride {
    bool all = true;  // keep every finite row
    double step = 1.0;
    std::size_t at(std::size_t i) const {
        // The product is never negative, so truncation is the floor.
        return all ? i : static_cast<std::size_t>(static_cast<double>(i) * step);
    }
    // The first slot whose finite-row index is >= f.
    std::size_t first_slot_at_or_after(std::size_t f, std::size_t slots) const {
        if (all) return std::min(f, slots);
        auto i = static_cast<std::size_t>(std::ceil(static_cast<double>(f) / step));
        i = std::min(i, slots);
        // The division and the product round independently: settle on the exact boundary.
        while (i > 0 && at(i - 1) >= f) --i;
        while (i < slots && at(i) < f) ++i;
        return i;
    }
};

// The raw rows cut into blocks of BLOCK_ROWS, and how the passes run over them.
struct Blocks {
    const RawCloud* raw;
    std::size_t total;    // rows
    std::size_t threads;  // for the passes
    bool colours;         // the source has one colour row per position row
    std::size_t count() const { return (total + BLOCK_ROWS - 1) / BLOCK_ROWS; }
    std::size_t rows(std::size_t b) const { return std::min(BLOCK_ROWS, total - b * BLOCK_ROWS); }
};

// Pass 1 over all rows: the merged bounds, colour range and finite count, and each block's count
// of finite rows.
struct Survey {
    PassOne all;
    std::vector<std::uint32_t> block_finite;
    // The scale of a source's intensities that are scaled over their values' range
    // (RawCloud::intensity_observed).
    IntensityScale intensity;
};

// The most rows the output can hold: every row for a budget of 0, none for a negative one.
std::size_t _most_kept(std::size_t total, std::int64_t max_points) {
    if (max_points < 0) return 0;
    if (max_points > 0) return std::min(total, static_cast<std::size_t>(max_points));
    return total;
}

// Runs fn() while a helper thread runs allocate(), and returns what fn returns. An error of
// either is rethrown once both have finished, fn's first.
template <class A, class F>
auto _while_allocating(A&& allocate, F&& fn) {
    std::optional<decltype(fn())> result;
    run_parts(2, 2, [&](std::size_t p) {
        if (p == 0)
            result.emplace(fn());
        else
            allocate();
    });
    return std::move(*result);
}

// Adds one block of decoded rows to `acc` and returns how many of them are finite.
std::uint32_t _survey_block(const float* xyz, const float* rgb, std::size_t n, PassOne& acc) {
    if (_all_finite(xyz, 3 * n)) {  // the usual case: whole-block loops
        _bounds(xyz, n, acc.min, acc.max);
        if (rgb != nullptr) acc.colour.add_many(rgb, 3 * n);
        return static_cast<std::uint32_t>(n);
    }
    std::uint32_t finite = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float* p = &xyz[3 * i];
        if (!_finite3(p)) continue;
        ++finite;
        for (int k = 0; k < 3; ++k) {
            acc.min[k] = std::min(acc.min[k], p[k]);
            acc.max[k] = std::max(acc.max[k], p[k]);
        }
        if (rgb != nullptr)
            for (int k = 0; k < 3; ++k) acc.colour.add(rgb[3 * i + k]);
    }
    return finite;
}

Survey _survey(const Blocks& blocks) {
    Survey survey;
    survey.block_finite.resize(blocks.count());
    const std::size_t parts = _block_parts(blocks.count(), blocks.threads);
    std::vector<PassOne> partial(parts);
    std::vector<ValueRange> intensity(parts);
    const bool observed =
        (blocks.raw->fields() & FIELD_INTENSITY) && blocks.raw->intensity_observed();
    const float colour_limit = blocks.raw->colour_limit();
    _progress_stage("finalising", 2 * static_cast<std::uint64_t>(blocks.total), 2);
    _parallel_blocks(
        blocks.count(), parts, blocks.threads, [&](std::size_t t, std::size_t b0, std::size_t b1) {
            std::vector<float> xyz(3 * BLOCK_ROWS);
            std::vector<float> rgb(blocks.colours ? 3 * BLOCK_ROWS : 0);
            PassOne acc;
            ValueRange range;
            // Once the colour scale is certain (8-bit colours above 1.5, or any
            // above 255), the remaining colours cannot change it and need not be
            // decoded in this pass.
            bool colours = blocks.colours;
            for (std::size_t b = b0; b < b1; ++b) {
                const std::size_t n = blocks.rows(b);
                colours = colours && !acc.colour.settled(colour_limit);
                float* rgb_out = colours ? rgb.data() : nullptr;
                blocks.raw->read(b * BLOCK_ROWS, n, xyz.data(), rgb_out);
                if (observed) blocks.raw->observe_intensity(b * BLOCK_ROWS, n, range);
                const std::uint32_t finite = _survey_block(xyz.data(), rgb_out, n, acc);
                survey.block_finite[b] = finite;
                acc.finite += finite;
                _progress_add(n);
            }
            partial[t] = acc;
            intensity[t] = range;
        });
    ValueRange range;
    for (const ValueRange& r : intensity) range.merge(r);
    survey.intensity = IntensityScale(range);
    survey.all = _merged(partial);
    return survey;
}

// Where the cloud goes: the target, and the shift that moves the bounding-box centre onto it.
struct Alignment {
    std::array<float, 3> target{};
    std::array<float, 3> shift{};
};

// The alignment, with its three log lines.
Alignment _align(const PassOne& all, const OptionalCenter& target_center,
                 const std::string& source) {
    Alignment a;
    std::array<float, 3> center{};
    for (int k = 0; k < 3; ++k) {
        center[k] = (all.min[k] + all.max[k]) / 2.0f;
        a.target[k] = target_center ? static_cast<float>((*target_center)[k]) : 0.0f;
        a.shift[k] = a.target[k] - center[k];
    }
    log(fmt::format("{} bounds min={} max={}", source, format_vec3(all.min), format_vec3(all.max)));
    log(fmt::format("{} original center={}", source, format_vec3(center)));
    log(fmt::format("{} aligned to SketchUp center={} with shift={}", source, format_vec3(a.target),
                    format_vec3(a.shift)));
    return a;
}

// The bounds a parted source's rows are centred on (see `_finalize_parts`): `all`, with its bounds
// replaced by the stated ones where those are taken.
PassOne _centring(const PassOne& all, const std::optional<StatedBounds>& stated,
                  const std::string& source) {
    if (!stated) return all;
    std::array<float, 3> lo{}, hi{};
    bool finite = true, ordered = true, hold = true;
    for (int k = 0; k < 3; ++k) {
        lo[k] = static_cast<float>(stated->min[k]);
        hi[k] = static_cast<float>(stated->max[k]);
        finite = finite && std::isfinite(lo[k]) && std::isfinite(hi[k]);
        ordered = ordered && lo[k] <= hi[k];
        // In single precision, as the rows' bounds: rounding keeps the order, so a row within
        // the slack in double precision is within it here too. Written so that NaN fails.
        const double slack = std::fabs(stated->slack[k]);
        hold = hold && all.min[k] >= static_cast<float>(stated->min[k] - slack) &&
               all.max[k] <= static_cast<float>(stated->max[k] + slack);
    }
    std::string why;
    if (!finite)
        why = "are not finite";
    else if (!ordered)
        why = "have a minimum above the maximum";
    else if (!hold)
        why = fmt::format("do not hold every point read (min={} max={})", format_vec3(all.min),
                          format_vec3(all.max));
    if (!why.empty()) {
        log(fmt::format("{} header bounds min={} max={} {}: centred on the points read", source,
                        format_vec3(lo), format_vec3(hi), why));
        return all;
    }
    PassOne centred = all;
    centred.min = lo;
    centred.max = hi;
    return centred;
}

// Thinning: slot i keeps finite row floor(i * (n_valid / max_points)). Sets `kept`.
Stride _thinning(std::size_t n_valid, std::int64_t max_points, std::size_t& kept) {
    Stride stride;
    kept = n_valid;
    if (max_points < 0) {
        kept = 0;
    } else if (max_points > 0 && n_valid > static_cast<std::size_t>(max_points)) {
        kept = static_cast<std::size_t>(max_points);
        stride.all = false;
        stride.step = static_cast<double>(n_valid) / static_cast<double>(max_points);
    }
    return stride;
}

// The fields of the m rows of block b at `offsets` into `intensity` and `classification` (either
// null for a field not kept). Intensities the source scales over their own range are read as they
// are and scaled by `scale`. Kept out of line: the loops that call it stay as they are without
// fields.
[[gnu::noinline]] void _read_block_fields(const RawCloud& raw, std::size_t b,
                                          const std::uint32_t* offsets, std::size_t m,
                                          bool observed, const IntensityScale& scale,
                                          std::uint16_t* intensity, std::uint8_t* classification) {
    raw.read_fields(b * BLOCK_ROWS, offsets, m, observed ? nullptr : intensity, classification);
    if (!observed || intensity == nullptr) return;
    float values[BLOCK_ROWS];
    raw.read_intensity_values(b * BLOCK_ROWS, offsets, m, values);
    for (std::size_t i = 0; i < m; ++i) intensity[i] = scale(values[i]);
}

// Pass 2: decodes the kept rows again and writes them, shifted and with scaled colours, into
// `rows` (6 * kept floats). Each block's first finite-row index comes from pass 1. Returns the
// largest distance of a kept row from the target.
float _write_kept(const Blocks& blocks, const Survey& survey, const Stride& stride,
                  std::size_t kept, const Alignment& align, float divisor, const RowsOut rows,
                  PointAttributes& fields_out) {
    if (kept == 0) return 0.0f;
    // The fields of the kept rows are read right after their positions, while the block's bytes
    // are still in the cache.
    const unsigned fields = blocks.raw->fields();
    if (fields & FIELD_INTENSITY) _fresh_resize(fields_out.intensity, kept);
    if (fields & FIELD_CLASSIFICATION) _fresh_resize(fields_out.classification, kept);
    const bool observed = (fields & FIELD_INTENSITY) && blocks.raw->intensity_observed();
    const std::size_t count = blocks.count();
    std::vector<std::size_t> finite_before(count + 1, 0);
    for (std::size_t b = 0; b < count; ++b)
        finite_before[b + 1] = finite_before[b] + survey.block_finite[b];
    const RawCloud& raw = *blocks.raw;
    const bool has_colours = blocks.colours;
    const std::size_t parts = _block_parts(count, blocks.threads);
    std::vector<float> radius2(parts, 0.0f);
    _parallel_blocks(
        count, parts, blocks.threads, [&](std::size_t t, std::size_t b0, std::size_t b1) {
            std::size_t slot = stride.first_slot_at_or_after(finite_before[b0], kept);
            const std::size_t slot_end = stride.first_slot_at_or_after(finite_before[b1], kept);
            if (slot == slot_end) return;
            std::vector<float> xyz(3 * BLOCK_ROWS), rgb(has_colours ? 3 * BLOCK_ROWS : 0);
            std::vector<std::uint32_t> offsets(BLOCK_ROWS);
            float r2 = 0.0f;
            std::size_t want = stride.at(slot);
            for (std::size_t b = b0; b < b1 && slot < slot_end; ++b) {
                const std::size_t f0 = finite_before[b], f1 = finite_before[b + 1];
                const std::size_t n = blocks.rows(b);
                _progress_add(n);
                if (want >= f1) continue;  // nothing kept in this block
                float* rgb_out = has_colours ? rgb.data() : nullptr;
                std::size_t m = 0;  // rows of this block that are kept, decoded to the buffers
                if (f1 - f0 == n && stride.all) {
                    m = std::min(n, slot_end - slot);
                    raw.read(b * BLOCK_ROWS, m, xyz.data(), rgb_out);
                    if (fields != 0)
                        for (std::size_t i = 0; i < m; ++i)
                            offsets[i] = static_cast<std::uint32_t>(i);
                } else if (f1 - f0 == n) {
                    // Every row is finite, so finite-row index f is row b * BLOCK_ROWS + f - f0:
                    // decode only the kept rows.
                    for (; want < f1 && slot + m < slot_end; want = stride.at(slot + ++m))
                        offsets[m] = static_cast<std::uint32_t>(want - f0);
                    raw.read_rows(b * BLOCK_ROWS, offsets.data(), m, xyz.data(), rgb_out);
                } else {
                    // Walk the block's finite rows and move the kept ones to the front.
                    raw.read(b * BLOCK_ROWS, n, xyz.data(), rgb_out);
                    std::size_t f = f0;
                    for (std::size_t i = 0; i < n && slot + m < slot_end; ++i) {
                        if (!_finite3(&xyz[3 * i])) continue;
                        if (f++ != want) continue;
                        std::copy_n(&xyz[3 * i], 3, &xyz[3 * m]);
                        if (has_colours) std::copy_n(&rgb[3 * i], 3, &rgb[3 * m]);
                        offsets[m] = static_cast<std::uint32_t>(i);
                        want = stride.at(slot + ++m);
                    }
                }
                if (fields != 0) {
                    std::uint16_t* intensity =
                        fields_out.intensity.empty() ? nullptr : fields_out.intensity.data() + slot;
                    std::uint8_t* classification = fields_out.classification.empty()
                                                       ? nullptr
                                                       : fields_out.classification.data() + slot;
                    _read_block_fields(raw, b, offsets.data(), m, observed, survey.intensity,
                                       intensity, classification);
                }
                r2 = _emit_rows(xyz.data(), rgb_out, m, rows.at(slot), align.shift, align.target,
                                divisor, r2);
                slot += m;
                want = stride.at(slot);
            }
            radius2[t] = r2;
        });
    // sqrt is monotonic and correctly rounded: the root of the largest square is the largest root.
    return std::sqrt(*std::max_element(radius2.begin(), radius2.end()));
}

// Where one part's rows go in the output: the index `f` its next row would have among the rows
// that count, and the slot and row index the stride keeps next.
struct PartCursor {
    std::size_t f = 0;
    std::size_t slot = 0;
    std::size_t want = 0;
    PartCursor(std::size_t first, const Stride& stride, std::size_t kept)
        : f(first), slot(stride.first_slot_at_or_after(first, kept)) {
        want = slot < kept ? stride.at(slot) : std::numeric_limits<std::size_t>::max();
    }
};

// One row's position and colour (when given) into `row`, written out: a copy of three floats
// through std::copy_n costs a call to memmove.
inline void _copy3(const float* xyz, const float* rgb, const RowsOut row) {
    row.pos[0] = xyz[0];
    row.pos[1] = xyz[1];
    row.pos[2] = xyz[2];
    if (rgb == nullptr) return;
    row.col[0] = rgb[0];
    row.col[1] = rgb[1];
    row.col[2] = rgb[2];
}

// Copies the rows of one decoded block that the stride keeps into their output rows (x, y, z
// and the stored colours, as they are; the final pass shifts and scales them). Rows that are not
// finite count only when `count_all` (the first pass, which assumes every row is finite).
void _keep_rows(const float* xyz, const float* rgb, std::size_t n, bool count_all,
                const Stride& stride, std::size_t kept, PartCursor& c, const RowsOut rows) {
    const auto next = [&] {
        ++c.slot;
        c.want = c.slot < kept ? stride.at(c.slot) : std::numeric_limits<std::size_t>::max();
    };
    if (count_all) {
        for (; c.want < c.f + n; next()) {
            const std::size_t i = c.want - c.f;
            _copy3(xyz + 3 * i, rgb != nullptr ? rgb + 3 * i : nullptr, rows.at(c.slot));
        }
        c.f += n;
        return;
    }
    for (std::size_t i = 0; i < n && c.slot < kept; ++i) {
        if (!_finite3(xyz + 3 * i)) continue;
        if (c.f++ != c.want) continue;
        _copy3(xyz + 3 * i, rgb != nullptr ? rgb + 3 * i : nullptr, rows.at(c.slot));
        next();
    }
}

// Where the kept rows' fields go: the attribute arrays, and the intensities a source scales once
// every part was decoded (PartedCloud::intensity_observed) as they came, until then.
struct FieldsOut {
    PointAttributes& attributes;
    float* intensity_values = nullptr;
};

// The fields of a decoded block's kept rows, into their slots of `out`: the same rows
// `_keep_rows` keeps from the same cursor `c` (a copy taken before it ran). Returns the cursor
// after the block, as `_keep_rows` leaves it.
PartCursor _keep_fields(const float* xyz, std::size_t n, bool count_all, const Stride& stride,
                        std::size_t kept, PartCursor c, const PartedCloud::FieldRows& in,
                        const FieldsOut& out) {
    PointAttributes& a = out.attributes;
    if (count_all && stride.all) {
        // Every row is kept: the block's fields are the next slots'.
        const std::size_t m = std::min(n, kept - std::min(kept, c.slot));
        if (in.intensity != nullptr && !a.intensity.empty())
            std::copy_n(in.intensity, m, a.intensity.data() + c.slot);
        if (in.intensity_values != nullptr && out.intensity_values != nullptr)
            std::copy_n(in.intensity_values, m, out.intensity_values + c.slot);
        if (in.classification != nullptr && !a.classification.empty())
            std::copy_n(in.classification, m, a.classification.data() + c.slot);
        c.slot += m;
        c.want = c.slot < kept ? stride.at(c.slot) : std::numeric_limits<std::size_t>::max();
        c.f += n;
        return c;
    }
    const auto keep = [&](std::size_t i) {
        if (in.intensity != nullptr && !a.intensity.empty()) a.intensity[c.slot] = in.intensity[i];
        if (in.intensity_values != nullptr && out.intensity_values != nullptr)
            out.intensity_values[c.slot] = in.intensity_values[i];
        if (in.classification != nullptr && !a.classification.empty())
            a.classification[c.slot] = in.classification[i];
        ++c.slot;
        c.want = c.slot < kept ? stride.at(c.slot) : std::numeric_limits<std::size_t>::max();
    };
    if (count_all) {
        while (c.want < c.f + n) keep(c.want - c.f);
        c.f += n;
        return c;
    }
    for (std::size_t i = 0; i < n && c.slot < kept; ++i) {
        if (!_finite3(xyz + 3 * i)) continue;
        if (c.f++ != c.want) continue;
        keep(i);
    }
    return c;
}

// Finishes m rows of `out` in place: positions shifted, colours prescaled and scaled (or white),
// by the same arithmetic as `_emit_rows`; returns r2 with the largest squared distance from the
// target folded in. Arguments are values, as there.
float _finish_block(const RowsOut out, std::size_t m, bool colours, float prescale, float divisor,
                    const std::array<float, 3> shift, const std::array<float, 3> target, float r2) {
    const float sx = shift[0], sy = shift[1], sz = shift[2];
    const float tx = target[0], ty = target[1], tz = target[2];
    const std::size_t stride = out.stride;
    if (stride == 3) {
        // Separate arrays: whole-buffer loops, which run on vectors.
        float* p = out.pos;
        float sh[12];
        for (int k = 0; k < 12; ++k) sh[k] = shift[k % 3];
        const std::size_t count = 3 * m;
        std::size_t j = 0;
        for (; j + 12 <= count; j += 12)
            for (int k = 0; k < 12; ++k) p[j + k] += sh[k];
        for (; j < count; ++j) p[j] += shift[j % 3];
        for (std::size_t i = 0; i < m; ++i) {
            const float dx = p[3 * i] - tx, dy = p[3 * i + 1] - ty, dz = p[3 * i + 2] - tz;
            const float d2 = dx * dx + dy * dy + dz * dz;
            r2 = d2 > r2 ? d2 : r2;
        }
        float* c = out.col;
        if (!colours) {
            std::fill_n(c, count, 1.0f);
        } else if (prescale == 1.0f) {
            for (j = 0; j < count; ++j) c[j] = _scale_colour(c[j], divisor);
        } else {
            for (j = 0; j < count; ++j) c[j] = _scale_colour(c[j] / prescale, divisor);
        }
        return r2;
    }
    for (std::size_t i = 0; i < m; ++i) {
        float* p = out.pos + stride * i;
        const float x = p[0] + sx, y = p[1] + sy, z = p[2] + sz;
        p[0] = x;
        p[1] = y;
        p[2] = z;
        const float dx = x - tx, dy = y - ty, dz = z - tz;
        const float d2 = dx * dx + dy * dy + dz * dz;
        r2 = d2 > r2 ? d2 : r2;
        float* c = out.col + stride * i;
        if (!colours) {
            c[0] = c[1] = c[2] = 1.0f;
            continue;
        }
        for (int k = 0; k < 3; ++k)
            c[k] = _scale_colour(prescale == 1.0f ? c[k] : c[k] / prescale, divisor);
    }
    return r2;
}

// The last pass over the kept rows, in place. Returns the largest distance from the target.
float _finish_rows(const RowsOut rows, std::size_t kept, bool colours, float prescale,
                   float divisor, const Alignment& align, std::size_t threads) {
    if (kept == 0) return 0.0f;
    const std::size_t blocks = (kept + BLOCK_ROWS - 1) / BLOCK_ROWS;
    const std::size_t parts = _block_parts(blocks, threads);
    std::vector<float> radius2(parts, 0.0f);
    _parallel_blocks(blocks, parts, threads, [&](std::size_t t, std::size_t b0, std::size_t b1) {
        float r2 = 0.0f;
        for (std::size_t b = b0; b < b1; ++b) {
            const std::size_t first = b * BLOCK_ROWS, m = std::min(BLOCK_ROWS, kept - first);
            r2 = _finish_block(rows.at(first), m, colours, prescale, divisor, align.shift,
                               align.target, r2);
        }
        radius2[t] = r2;
    });
    return std::sqrt(*std::max_element(radius2.begin(), radius2.end()));
}

// Shrinks an output array of `width` floats a row to `kept` rows, giving its memory back when
// most of it would stand empty (most rows were not finite).
void _shrink_array(FloatArray& v, std::size_t width, std::size_t kept, std::size_t most) {
    if (kept < most / 2) {
        FloatArray fresh;
        _fresh_resize(fresh, width * kept);
        fresh.swap(v);
    } else {
        v.resize(width * kept);
    }
}

// The output arrays of a finalisation in the layout asked for: `cloud.rows`, or `positions`
// and `colours`.
class Output {
  public:
    Output(LoadedCloud& out, CloudLayout layout) : out_(out), layout_(layout) {}
    void allocate(std::size_t rows) {
        if (layout_ == CloudLayout::rows) {
            _fresh_resize(out_.cloud.rows, 6 * rows);
        } else {
            _fresh_resize(out_.positions, 3 * rows);
            _fresh_resize(out_.colours, 3 * rows);
        }
    }
    void shrink(std::size_t kept, std::size_t most) {
        if (layout_ == CloudLayout::rows) {
            _shrink_array(out_.cloud.rows, 6, kept, most);
        } else {
            _shrink_array(out_.positions, 3, kept, most);
            _shrink_array(out_.colours, 3, kept, most);
        }
    }
    RowsOut rows() const {
        if (layout_ == CloudLayout::separate)
            return {out_.positions.data(), out_.colours.data(), 3};
        float* rows = out_.cloud.rows.data();
        return {rows, rows != nullptr ? rows + 3 : nullptr, 6};
    }

  private:
    LoadedCloud& out_;
    CloudLayout layout_;
};

void _log_result(const std::string& source, std::size_t total, std::size_t finite, std::size_t kept,
                 float radius) {
    log(fmt::format("{} total={}, finite={}, rendered={}, radius={:.3f} m", source,
                    format_count(static_cast<std::int64_t>(total)),
                    format_count(static_cast<std::int64_t>(finite)),
                    format_count(static_cast<std::int64_t>(kept)), static_cast<double>(radius)));
}

// ---- Streaming ----------------------------------------------------------------------------

// The sink of the streamed load running on this thread, if any. A plain pointer: no destructor
// runs at thread exit.
thread_local CloudRowSink* t_stream_sink = nullptr;

// Moves the finite rows of n decoded rows to the front of the buffers and returns their count;
// each one's place among the n goes to `offsets`.
std::size_t _compact_finite(float* xyz, float* rgb, std::size_t n, std::uint32_t* offsets) {
    if (_all_finite(xyz, 3 * n)) {
        for (std::size_t i = 0; i < n; ++i) offsets[i] = static_cast<std::uint32_t>(i);
        return n;
    }
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!_finite3(&xyz[3 * i])) continue;
        if (m != i) {
            std::copy_n(&xyz[3 * i], 3, &xyz[3 * m]);
            if (rgb != nullptr) std::copy_n(&rgb[3 * i], 3, &rgb[3 * m]);
        }
        offsets[m++] = static_cast<std::uint32_t>(i);
    }
    return m;
}

// Shifts m rows and scales their colours in place, by the arithmetic of `_emit_rows` and
// `_finish_block`; returns r2 with the largest squared distance from the target folded in.
float _prepare_rows(float* xyz, float* rgb, std::size_t m, const Alignment& align, float prescale,
                    float divisor, float r2) {
    const std::size_t count = 3 * m;
    if (rgb != nullptr) {
        if (prescale == 1.0f) {
            for (std::size_t j = 0; j < count; ++j) rgb[j] = _scale_colour(rgb[j], divisor);
        } else {
            for (std::size_t j = 0; j < count; ++j)
                rgb[j] = _scale_colour(rgb[j] / prescale, divisor);
        }
    }
    for (std::size_t j = 0; j < count; ++j) xyz[j] += align.shift[j % 3];
    for (std::size_t i = 0; i < m; ++i) {
        const float dx = xyz[3 * i] - align.target[0], dy = xyz[3 * i + 1] - align.target[1],
                    dz = xyz[3 * i + 2] - align.target[2];
        const float d2 = dx * dx + dy * dy + dz * dz;
        r2 = d2 > r2 ? d2 : r2;
    }
    return r2;
}

StreamedCloudInfo _stream_info(std::size_t total, const PassOne& all, const Alignment& align,
                               bool colours, unsigned fields, std::size_t workers,
                               std::optional<PositionGrid> grid) {
    StreamedCloudInfo info;
    info.total = total;
    info.finite = all.finite;
    for (int k = 0; k < 3; ++k) {
        info.min[k] = all.min[k] + align.shift[k];
        info.max[k] = all.max[k] + align.shift[k];
    }
    info.target = align.target;
    info.shift = align.shift;
    info.colours = colours;
    info.fields = fields;
    info.workers = static_cast<unsigned>(workers);
    if (grid) {
        grid->shift = align.shift;
        if (grid->sound()) info.grid = grid;
    }
    return info;
}

LoadedCloud _stream_cloud(const RawCloud& raw, const std::string& source,
                          const OptionalCenter& target_center, CloudRowSink& sink) {
    const std::size_t total = raw.size();
    const Blocks blocks{&raw, total, _thread_count(total, sink), raw.colour_rows() == total};
    const Survey survey = _survey(blocks);
    const std::size_t n_valid = survey.all.finite;
    if (n_valid == 0) throw Error(source + ": no finite XYZ points");
    const Alignment align = _align(survey.all, target_center, source);
    const float divisor = blocks.colours ? survey.all.colour.divisor() : 1.0f;
    const std::size_t count = blocks.count();
    const std::size_t threads = std::max<std::size_t>(1, std::min(blocks.threads, count));
    const unsigned fields = raw.fields();
    const bool observed = (fields & FIELD_INTENSITY) && raw.intensity_observed();
    sink.begin(_stream_info(total, survey.all, align, blocks.colours, fields, threads, raw.grid()));
    std::vector<std::size_t> finite_before(count + 1, 0);
    for (std::size_t b = 0; b < count; ++b)
        finite_before[b + 1] = finite_before[b] + survey.block_finite[b];
    std::vector<float> radius2(threads, 0.0f);
    for (int pass = 0, passes = sink.passes(); pass < passes; ++pass) {
        sink.begin_pass(pass);
        _progress_stage(pass + 1 < passes ? "counting" : "distributing", total);
        // One part a thread: the sink keeps a worker's state by the part's index.
        _parallel_blocks(
            count, threads, threads, [&](std::size_t t, std::size_t b0, std::size_t b1) {
                std::vector<float> xyz(3 * BLOCK_ROWS), rgb(blocks.colours ? 3 * BLOCK_ROWS : 0);
                std::vector<std::uint32_t> offsets(BLOCK_ROWS);
                std::vector<std::uint16_t> intensity((fields & FIELD_INTENSITY) ? BLOCK_ROWS : 0);
                std::vector<std::uint8_t> classes((fields & FIELD_CLASSIFICATION) ? BLOCK_ROWS : 0);
                std::uint16_t* intensity_out = intensity.empty() ? nullptr : intensity.data();
                std::uint8_t* classes_out = classes.empty() ? nullptr : classes.data();
                float* rgb_out = blocks.colours ? rgb.data() : nullptr;
                float r2 = 0.0f;
                for (std::size_t b = b0; b < b1; ++b) {
                    const std::size_t n = blocks.rows(b);
                    _progress_add(n);
                    if (survey.block_finite[b] == 0) continue;
                    raw.read(b * BLOCK_ROWS, n, xyz.data(), rgb_out);
                    const std::size_t m = _compact_finite(xyz.data(), rgb_out, n, offsets.data());
                    if (fields != 0)
                        _read_block_fields(raw, b, offsets.data(), m, observed, survey.intensity,
                                           intensity_out, classes_out);
                    r2 = _prepare_rows(xyz.data(), rgb_out, m, align, 1.0f, divisor, r2);
                    sink.rows(static_cast<unsigned>(t), finite_before[b], m, xyz.data(), rgb_out,
                              intensity_out, classes_out);
                }
                radius2[t] = r2;
            });
    }
    LoadedCloud out;
    out.radius = std::max(1.0f, std::sqrt(*std::max_element(radius2.begin(), radius2.end())));
    out.finite = n_valid;
    _log_result(source, total, n_valid, n_valid, out.radius);
    return out;
}

LoadedCloud _stream_parts(const PartedCloud& raw, const std::string& source,
                          const OptionalCenter& target_center, CloudRowSink& sink) {
    const std::size_t total = raw.size();
    const std::size_t parts = raw.parts();
    const std::size_t threads = _thread_count(total, sink);
    const std::size_t part_threads = std::max<std::size_t>(
        1,
        std::min(parts, raw.concurrency() == 0 ? threads : std::min(threads, raw.concurrency())));
    const bool colours = raw.has_colours();
    const unsigned fields = raw.fields();
    std::vector<std::size_t> part_finite(parts, 0), part_rows(parts, 0);
    std::vector<PassOne> partial(parts);
    // Where the sink keeps the decoded rows between the passes, each part is decoded once;
    // intensities that are scaled only once every part was decoded are not known then.
    const bool observed = (fields & FIELD_INTENSITY) && raw.intensity_observed();
    const std::size_t row_bytes = StoredRow::bytes(raw.whole_colours());
    const bool store = !observed && sink.store_rows(total, row_bytes);
    _progress_stage("reading", total);
    run_parts(parts, static_cast<unsigned>(part_threads), [&](std::size_t p) {
        const std::size_t first = raw.part_first(p), room = raw.part_first(p + 1) - first;
        PassOne acc;
        std::size_t rows = 0;
        std::vector<unsigned char> stored;
        const std::uint16_t* part_intensity = nullptr;
        const std::uint8_t* part_classes = nullptr;
        const auto on_rows = [&](std::size_t n, const float* xyz, const float* rgb) {
            if (n > room - rows)
                throw Error(source + ": part " + std::to_string(p) + " has more than its " +
                            std::to_string(room) + " rows");
            if (store) {
                stored.resize(row_bytes * n);
                for (std::size_t i = 0; i < n; ++i) {
                    StoredRow row;
                    std::copy_n(xyz + 3 * i, 3, row.xyz);
                    if (rgb != nullptr)
                        std::copy_n(rgb + 3 * i, 3, row.rgb);
                    else
                        std::fill_n(row.rgb, 3, 0.0f);
                    row.intensity = part_intensity ? part_intensity[i] : std::uint16_t{0};
                    row.classification = part_classes ? part_classes[i] : std::uint8_t{0};
                    row.put(&stored[row_bytes * i], row_bytes);
                }
                sink.put_rows(first + rows, n, stored.data());
            }
            rows += n;
            acc.finite += _survey_block(xyz, rgb, n, acc);
        };
        _decode(raw, p, store ? fields : 0, on_rows, [&](const PartedCloud::FieldRows& f) {
            part_intensity = f.intensity;
            part_classes = f.classification;
        });
        part_rows[p] = rows;
        part_finite[p] = acc.finite;
        partial[p] = acc;
    });
    raw.decoded();
    std::size_t delivered = 0;
    for (const std::size_t n : part_rows) delivered += n;
    if (delivered == 0) throw Error(source + ": point cloud contains no valid points");
    const PassOne all = _merged(partial);
    if (all.finite == 0) throw Error(source + ": no finite XYZ points");
    const Alignment align =
        _align(_centring(all, raw.stated_bounds(), source), target_center, source);
    const float prescale = raw.colour_prescale();
    ColourRange range = all.colour;
    if (prescale != 1.0f) range.max = range.max / prescale;
    const float divisor = colours ? range.divisor() : 1.0f;
    sink.begin(_stream_info(delivered, all, align, colours, fields, part_threads, raw.grid()));
    std::vector<std::size_t> finite_before(parts + 1, 0);
    for (std::size_t p = 0; p < parts; ++p)
        finite_before[p + 1] = finite_before[p] + part_finite[p];
    std::vector<float> radius2(part_threads, 0.0f);
    for (int pass = 0, passes = sink.passes(); pass < passes; ++pass) {
        sink.begin_pass(pass);
        _progress_stage(pass + 1 < passes ? "counting" : "distributing", total);
        // A part takes a free worker number for as long as it runs, so that no two calls of the
        // sink at once share one.
        std::mutex ids_lock;
        std::vector<unsigned> free_ids;
        for (std::size_t t = part_threads; t-- > 0;) free_ids.push_back(static_cast<unsigned>(t));
        run_parts(parts, static_cast<unsigned>(part_threads), [&](std::size_t p) {
            unsigned t;
            {
                const std::lock_guard hold(ids_lock);
                t = free_ids.back();
                free_ids.pop_back();
            }
            struct Release {
                std::mutex& lock;
                std::vector<unsigned>& ids;
                unsigned id;
                ~Release() {
                    const std::lock_guard hold(lock);
                    ids.push_back(id);
                }
            } release{ids_lock, free_ids, t};
            std::vector<float> xyz, rgb;
            std::vector<std::uint32_t> offsets;
            std::vector<std::uint16_t> intensity;
            std::vector<std::uint8_t> classes;
            const std::uint16_t* in_intensity = nullptr;
            const std::uint8_t* in_classes = nullptr;
            std::size_t f = finite_before[p];
            float r2 = radius2[t];
            const auto emit = [&](std::size_t n, const float* in_xyz, const float* in_rgb) {
                xyz.assign(in_xyz, in_xyz + 3 * n);
                float* rgb_out = nullptr;
                if (colours && in_rgb != nullptr) {
                    rgb.assign(in_rgb, in_rgb + 3 * n);
                    rgb_out = rgb.data();
                }
                offsets.resize(n);
                const std::size_t m = _compact_finite(xyz.data(), rgb_out, n, offsets.data());
                if (f + m > finite_before[p + 1])
                    throw Error(source + ": part " + std::to_string(p) +
                                " decoded to other rows the second time");
                // The fields of the finite rows, in their order.
                const std::uint16_t* intensity_out = nullptr;
                const std::uint8_t* classes_out = nullptr;
                if (in_intensity != nullptr) {
                    intensity.resize(m);
                    for (std::size_t j = 0; j < m; ++j) intensity[j] = in_intensity[offsets[j]];
                    intensity_out = intensity.data();
                }
                if (in_classes != nullptr) {
                    classes.resize(m);
                    for (std::size_t j = 0; j < m; ++j) classes[j] = in_classes[offsets[j]];
                    classes_out = classes.data();
                }
                r2 = _prepare_rows(xyz.data(), rgb_out, m, align, prescale, divisor, r2);
                sink.rows(static_cast<unsigned>(t), f, m, xyz.data(), rgb_out, intensity_out,
                          classes_out);
                f += m;
            };
            if (!store) {
                _decode(raw, p, fields, emit, [&](const PartedCloud::FieldRows& block) {
                    in_intensity = block.intensity;
                    in_classes = block.classification;
                });
            } else {
                constexpr std::size_t STEP = 4096;
                std::vector<unsigned char> stored(row_bytes * STEP);
                std::vector<float> sx(3 * STEP), sc(3 * STEP);
                std::vector<std::uint16_t> si(STEP);
                std::vector<std::uint8_t> scls(STEP);
                in_intensity = (fields & FIELD_INTENSITY) ? si.data() : nullptr;
                in_classes = (fields & FIELD_CLASSIFICATION) ? scls.data() : nullptr;
                for (std::size_t done = 0; done < part_rows[p]; done += STEP) {
                    const std::size_t n = std::min(STEP, part_rows[p] - done);
                    sink.get_rows(raw.part_first(p) + done, n, stored.data());
                    for (std::size_t i = 0; i < n; ++i) {
                        const StoredRow row = StoredRow::get(&stored[row_bytes * i], row_bytes);
                        std::copy_n(row.xyz, 3, &sx[3 * i]);
                        std::copy_n(row.rgb, 3, &sc[3 * i]);
                        si[i] = row.intensity;
                        scls[i] = row.classification;
                    }
                    emit(n, sx.data(), colours ? sc.data() : nullptr);
                    _progress_add(n);
                }
            }
            radius2[t] = r2;
        });
    }
    LoadedCloud out;
    out.radius = std::max(1.0f, std::sqrt(*std::max_element(radius2.begin(), radius2.end())));
    out.finite = all.finite;
    _log_result(source, delivered, all.finite, all.finite, out.radius);
    return out;
}

}  // namespace

StreamScope::StreamScope(CloudRowSink& sink) {
    t_stream_sink = &sink;
}

StreamScope::~StreamScope() {
    t_stream_sink = nullptr;
}

void RawCloud::read_rows(std::size_t first, const std::uint32_t* offsets, std::size_t n, float* xyz,
                         float* rgb) const {
    for (std::size_t i = 0; i < n; ++i)
        read(first + offsets[i], 1, xyz + 3 * i, rgb != nullptr ? rgb + 3 * i : nullptr);
}

LoadedCloud _finalize_cloud(const RawCloud& raw, std::int64_t max_points,
                            const OptionalCenter& target_center, std::string_view source_name,
                            CloudLayout layout) {
    const std::string source(source_name);
    const std::size_t total = raw.size();
    if (total == 0) throw Error(source + ": point cloud contains no valid points");
    if (t_stream_sink != nullptr) return _stream_cloud(raw, source, target_center, *t_stream_sink);
    const Blocks blocks{&raw, total, _thread_count(total), raw.colour_rows() == total};

    // The output is allocated by a helper thread while pass 1 runs, so that mapping it (and
    // asking for huge pages) overlaps the pass; its pages are left unwritten, to be faulted in by
    // the threads of the second pass that write them. Its size is the most that can be kept; the
    // count of finite rows only shrinks it afterwards.
    const std::size_t most = _most_kept(total, max_points);
    LoadedCloud out;
    Output output(out, layout);
    const Survey survey =
        _while_allocating([&] { output.allocate(most); }, [&] { return _survey(blocks); });
    const std::size_t n_valid = survey.all.finite;
    if (n_valid == 0) throw Error(source + ": no finite XYZ points");

    const Alignment align = _align(survey.all, target_center, source);
    std::size_t kept = 0;
    const Stride stride = _thinning(n_valid, max_points, kept);
    const float divisor = blocks.colours ? survey.all.colour.divisor() : 1.0f;

    output.shrink(kept, most);
    const float radius =
        _write_kept(blocks, survey, stride, kept, align, divisor, output.rows(), out.attributes);
    out.radius = std::max(1.0f, radius);
    out.finite = n_valid;
    out.placement = {align.shift, 1.0f, divisor, blocks.colours};

    _log_result(source, total, n_valid, kept, out.radius);
    return out;
}

namespace {

// `_finalize_parts` short of its last line (the counts and the radius), with what that line
// gives and the bounds the cloud was centred on.
struct PartsDone {
    LoadedCloud cloud;
    std::size_t delivered = 0, kept = 0;
    PassOne centred;
};

PartsDone _finish_parts(const PartedCloud& raw, std::int64_t max_points,
                        const OptionalCenter& target_center, const std::string& source,
                        CloudLayout layout) {
    const std::size_t total = raw.size();
    const std::size_t parts = raw.parts();
    const unsigned threads = _thread_count(total);
    const auto part_threads = static_cast<unsigned>(
        raw.concurrency() == 0 ? threads : std::min<std::size_t>(threads, raw.concurrency()));
    const bool colours = raw.has_colours();

    // Pass 1 decodes every part once. Until a row proves otherwise every row is taken to be
    // finite, so the stride over the declared count tells which rows are kept, and only those
    // are stored.
    PartsDone done;
    LoadedCloud& out = done.cloud;
    Output output(out, layout);
    std::size_t kept = 0;
    Stride stride = _thinning(total, max_points, kept);
    output.allocate(kept);
    const unsigned fields = raw.fields();
    if (fields & FIELD_INTENSITY) _fresh_resize(out.attributes.intensity, kept);
    if (fields & FIELD_CLASSIFICATION) _fresh_resize(out.attributes.classification, kept);
    out.deferred_fields = raw.deferred_fields();
    // Intensities the source scales once every part was decoded wait as they came, and each
    // part's kept slots are noted for the scaling.
    const bool observed = (fields & FIELD_INTENSITY) && raw.intensity_observed();
    FloatArray intensity_values(observed ? kept : 0);
    std::vector<std::array<std::size_t, 2>> part_slots(observed ? parts : 0);
    const FieldsOut fields_out{out.attributes, observed ? intensity_values.data() : nullptr};
    RowsOut rows = output.rows();
    std::vector<std::size_t> part_finite(parts, 0), part_rows(parts, 0);
    std::vector<PassOne> partial(parts);
    std::atomic<bool> all_finite{true};
    _progress_stage("reading", total);
    run_parts(parts, part_threads, [&](std::size_t p) {
        const std::size_t first = raw.part_first(p), room = raw.part_first(p + 1) - first;
        PartCursor cursor(first, stride, kept);
        if (observed) part_slots[p][0] = cursor.slot;
        PassOne acc;
        PartedCloud::FieldRows block_fields;
        const auto on_rows = [&](std::size_t n, const float* xyz, const float* rgb) {
            if (n > room - (cursor.f - first))
                throw Error(source + ": part " + std::to_string(p) + " has more than its " +
                            std::to_string(room) + " rows");
            const std::uint32_t finite = _survey_block(xyz, rgb, n, acc);
            acc.finite += finite;
            if (finite != n) all_finite.store(false, std::memory_order_relaxed);
            if (fields != 0)
                _keep_fields(xyz, n, true, stride, kept, cursor, block_fields, fields_out);
            _keep_rows(xyz, rgb, n, true, stride, kept, cursor, rows);
        };
        _decode(raw, p, fields, on_rows,
                [&](const PartedCloud::FieldRows& f) { block_fields = f; });
        // Rows the part did not hand out move every later row: select again, as for dropped rows.
        if (cursor.f - first != room) all_finite.store(false, std::memory_order_relaxed);
        if (observed) part_slots[p][1] = cursor.slot;
        part_rows[p] = cursor.f - first;
        part_finite[p] = acc.finite;
        partial[p] = acc;
    });
    raw.decoded();
    // The rows handed out: the declared count, less the rows a source dropped.
    std::size_t delivered = 0;
    for (const std::size_t n : part_rows) delivered += n;
    if (delivered == 0) throw Error(source + ": point cloud contains no valid points");
    const PassOne all = _merged(partial);
    const std::size_t n_valid = all.finite;
    if (n_valid == 0) throw Error(source + ": no finite XYZ points");
    done.centred = _centring(all, raw.stated_bounds(), source);
    const Alignment align = _align(done.centred, target_center, source);

    if (!all_finite.load()) {
        // Some rows were dropped: the stride runs over the finite rows only, so the selection
        // changes. Decode again and keep by finite-row index, each part starting at the count of
        // finite rows before it.
        const std::size_t most = kept;
        stride = _thinning(n_valid, max_points, kept);
        output.shrink(kept, most);
        if (!out.attributes.intensity.empty()) out.attributes.intensity.resize(kept);
        if (!out.attributes.classification.empty()) out.attributes.classification.resize(kept);
        rows = output.rows();
        std::vector<std::size_t> finite_before(parts + 1, 0);
        for (std::size_t p = 0; p < parts; ++p)
            finite_before[p + 1] = finite_before[p] + part_finite[p];
        _progress_stage("finalising", total);
        // Once decoded, every source hands out 16-bit intensities.
        run_parts(parts, part_threads, [&](std::size_t p) {
            PartCursor cursor(finite_before[p], stride, kept);
            PartedCloud::FieldRows block_fields;
            const auto on_rows = [&](std::size_t n, const float* xyz, const float* rgb) {
                if (fields != 0)
                    _keep_fields(xyz, n, false, stride, kept, cursor, block_fields,
                                 {out.attributes});
                _keep_rows(xyz, rgb, n, false, stride, kept, cursor, rows);
            };
            _decode(raw, p, fields, on_rows,
                    [&](const PartedCloud::FieldRows& f) { block_fields = f; });
        });
    } else if (observed) {
        run_parts(parts, part_threads, [&](std::size_t p) {
            const auto [s0, s1] = part_slots[p];
            raw.scale_intensity(p, intensity_values.data() + s0, s1 - s0,
                                out.attributes.intensity.data() + s0);
        });
    }
    intensity_values = {};

    // The colour scale, chosen over the prescaled colours of all finite rows: dividing by a
    // positive prescale keeps the order, so their largest value is the largest stored one
    // divided likewise.
    const float prescale = raw.colour_prescale();
    ColourRange range = all.colour;
    if (prescale != 1.0f) range.max = range.max / prescale;
    const float divisor = colours ? range.divisor() : 1.0f;
    const float radius = _finish_rows(rows, kept, colours, prescale, divisor, align, threads);
    out.radius = std::max(1.0f, radius);
    out.finite = n_valid;
    out.placement = {align.shift, prescale, divisor, colours};
    done.delivered = delivered;
    done.kept = kept;
    return done;
}

}  // namespace

LoadedCloud _finalize_parts(const PartedCloud& raw, std::int64_t max_points,
                            const OptionalCenter& target_center, std::string_view source_name,
                            CloudLayout layout) {
    const std::string source(source_name);
    if (raw.size() == 0) throw Error(source + ": point cloud contains no valid points");
    if (t_stream_sink != nullptr) return _stream_parts(raw, source, target_center, *t_stream_sink);
    PartsDone done = _finish_parts(raw, max_points, target_center, source, layout);
    _log_result(source, done.delivered, done.cloud.finite, done.kept, done.cloud.radius);
    return std::move(done.cloud);
}

SamplePlacement _place_from_sample(const PartedCloud& sample, std::size_t whole,
                                   const OptionalCenter& target_center,
                                   std::string_view source_name) {
    const std::string source(source_name);
    if (sample.size() == 0) throw Error(source + ": point cloud contains no valid points");
    const PartsDone done = _finish_parts(sample, 0, target_center, source, CloudLayout::separate);
    _log_result(source, whole, whole, whole, done.cloud.radius);
    SamplePlacement p;
    p.placement = done.cloud.placement;
    p.radius = done.cloud.radius;
    for (int k = 0; k < 3; ++k) {
        p.lo[k] = done.centred.min[k] + p.placement.shift[k];
        p.hi[k] = done.centred.max[k] + p.placement.shift[k];
    }
    return p;
}

PointAttributes _finalize_fields(const PartedCloud& raw, std::int64_t max_points,
                                 std::string_view source_name, const std::atomic<bool>* cancel) {
    const std::string source(source_name);
    PointAttributes out;
    const std::size_t total = raw.size(), parts = raw.parts();
    const unsigned fields = raw.deferred_fields();
    if (total == 0 || fields == 0) return out;
    const unsigned threads = _thread_count(total);
    const auto part_threads = static_cast<unsigned>(
        raw.concurrency() == 0 ? threads : std::min<std::size_t>(threads, raw.concurrency()));
    // The selection of `_finalize_parts`: by the declared rows while every row is finite and
    // every part hands out all of its rows, else by finite-row index in a second pass.
    std::size_t kept = 0;
    Stride stride = _thinning(total, max_points, kept);
    if (fields & FIELD_INTENSITY) _fresh_resize(out.intensity, kept);
    if (fields & FIELD_CLASSIFICATION) _fresh_resize(out.classification, kept);
    std::vector<std::size_t> part_finite(parts, 0);
    std::atomic<bool> all_finite{true};
    const auto cancelled = [&] { return cancel != nullptr && cancel->load(); };
    run_parts(parts, part_threads, [&](std::size_t p) {
        if (cancelled()) return;
        const std::size_t first = raw.part_first(p), room = raw.part_first(p + 1) - first;
        PartCursor cursor(first, stride, kept);
        PartedCloud::FieldRows block_fields;
        std::size_t finite = 0;
        raw.decode_deferred_fields(
            p,
            [&](std::size_t n, const float* xyz, const float*) {
                if (n > room - (cursor.f - first))
                    throw Error(source + ": part " + std::to_string(p) + " has more than its " +
                                std::to_string(room) + " rows");
                std::size_t m = n;
                if (!_all_finite(xyz, 3 * n)) {
                    m = 0;
                    for (std::size_t i = 0; i < n; ++i) m += _finite3(xyz + 3 * i);
                    all_finite.store(false, std::memory_order_relaxed);
                }
                finite += m;
                cursor = _keep_fields(xyz, n, true, stride, kept, cursor, block_fields, {out});
            },
            [&](const PartedCloud::FieldRows& f) { block_fields = f; });
        if (cursor.f - first != room) all_finite.store(false, std::memory_order_relaxed);
        part_finite[p] = finite;
    });
    if (all_finite.load() || cancelled()) return out;
    std::vector<std::size_t> finite_before(parts + 1, 0);
    for (std::size_t p = 0; p < parts; ++p)
        finite_before[p + 1] = finite_before[p] + part_finite[p];
    if (finite_before[parts] == 0) return {};
    stride = _thinning(finite_before[parts], max_points, kept);
    if (!out.intensity.empty()) out.intensity.resize(kept);
    if (!out.classification.empty()) out.classification.resize(kept);
    run_parts(parts, part_threads, [&](std::size_t p) {
        if (cancelled()) return;
        PartCursor cursor(finite_before[p], stride, kept);
        PartedCloud::FieldRows block_fields;
        raw.decode_deferred_fields(
            p,
            [&](std::size_t n, const float* xyz, const float*) {
                cursor = _keep_fields(xyz, n, false, stride, kept, cursor, block_fields, {out});
            },
            [&](const PartedCloud::FieldRows& f) { block_fields = f; });
    });
    return out;
}

}  // namespace ovr
