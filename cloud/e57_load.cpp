// An E57 file turned into the renderer's cloud: each scan read with the richest attribute set
// it supports, its colours chosen from RGB, intensity or neutral grey, and all scans joined.
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "cloud/e57.h"
#include "cloud/e57_compressed_vector.h"
#include "cloud/e57_internal.h"
#include "cloud/finalize.h"
#include "cloud/mapped_file.h"
#include "cloud/progress.h"

namespace ovr {

std::string _e57_attempt_name(bool colours, bool intensity) {
    std::string names = "[cartesianX, cartesianY, cartesianZ";
    if (colours) names += ", colorRed, colorGreen, colorBlue";
    if (intensity) names += ", intensity";
    return names + "]";
}

E57ScanData _e57_read_best(E57File& e57_file, std::size_t scan_index) {
    const E57Scan& scan = e57_file.scans().at(scan_index);
    const bool has_rgb = scan.find("colorRed") && scan.find("colorGreen") && scan.find("colorBlue");
    const bool has_intensity = scan.find("intensity").has_value();
    log(fmt::format("E57 scan {} fields: RGB={}, intensity={}", scan_index, format_bool(has_rgb),
                    format_bool(has_intensity)));

    std::vector<std::pair<bool, bool>> attempts;
    if (has_rgb && has_intensity) attempts.emplace_back(true, true);
    if (has_rgb) attempts.emplace_back(true, false);
    if (has_intensity) attempts.emplace_back(false, true);
    attempts.emplace_back(false, false);

    std::exception_ptr last;
    for (const auto& [colours, intensity] : attempts) {
        try {
            return e57_file.read_scan(scan_index, colours, intensity);
        } catch (...) {
            last = std::current_exception();
            log(fmt::format("E57 scan {}: read of {} failed: {}", scan_index,
                            _e57_attempt_name(colours, intensity), error_message(last)));
        }
    }
    std::rethrow_exception(last);
}

namespace {

// Smallest and largest non-NaN value, or NaN for both when there is none.
std::pair<float, float> _range(const std::vector<float>& v, bool finite_only) {
    float lo = std::numeric_limits<float>::infinity();
    float hi = -lo;
    bool any = false;
    for (float x : v) {
        if (finite_only ? !std::isfinite(x) : std::isnan(x)) continue;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
        any = true;
    }
    if (!any) return {NAN, NAN};
    return {lo, hi};
}

// How a scan's intensities become 16-bit (PointAttributes::intensity): over the scan's
// intensityLimits when they give a range; none when they do not, and the range of the scan's
// finite values is taken, known once they were all read.
std::optional<IntensityScale> _limits_scale(const E57Scan& scan) {
    const auto& limits = scan.intensity_limits;
    if (!limits || !std::isfinite((*limits)[0]) || !std::isfinite((*limits)[1]) ||
        !((*limits)[1] > (*limits)[0]))
        return std::nullopt;
    return IntensityScale((*limits)[0], (*limits)[1]);
}

// n intensities of a scan as 16-bit ones, over the scan's limits or, without them, over the
// range of these values (all of the scan's).
void _scale_scan_intensity(const E57Scan& scan, const float* values, std::size_t n,
                           std::uint16_t* out) {
    std::optional<IntensityScale> scale = _limits_scale(scan);
    if (!scale) {
        ValueRange range;
        for (std::size_t i = 0; i < n; ++i) range.add(values[i]);
        scale = IntensityScale(range);
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = (*scale)(values[i]);
}

// Thrown by E57Parts when a scan cannot be read with its first attempt: the load then reads the
// scans whole, trying the attempts in turn.
struct E57NotStreamed {};

// The scans of a file whose every scan shows RGB or neutral grey (the colour modes that need no
// range over the whole scan), cut into parts of up to 2^19 records that decode on all
// threads at once, each from its first record on (its field streams placed by the scan's packet
// map), for `_finalize_parts`. The per-scan log lines are made once every part was read, so that
// a fallback to the whole read logs them once.
class E57Parts final : public PartedCloud {
  public:
    // A sixteenth of a scan (enough parts for the threads to share the work evenly), within
    // bounds that make placing each part's streams cost next to nothing.
    static std::size_t part_records(std::size_t count) {
        return std::clamp<std::size_t>(count / 16, 4096, std::size_t{1} << 19);
    }

    // Reads every scan's packet headers; throws E57NotStreamed when one cannot be mapped (the
    // whole read then reports it, in its place among the log lines).
    explicit E57Parts(E57File& file) : file_(file), maps_(file.scans().size()) {
        first_.push_back(0);
        try {
            for (std::size_t i = 0; i < file.scans().size(); ++i) {
                const E57Scan& scan = file.scans()[i];
                const auto count = static_cast<std::size_t>(scan.record_count);
                if (count == 0) {
                    pieces_.push_back({i, 0, 0});
                    first_.push_back(first_.back());
                    continue;
                }
                maps_[i] = std::make_unique<E57PacketMap>(file, _e57_open_section(file, i),
                                                          scan.fields.size());
                const std::size_t step = part_records(count);
                for (std::size_t r = 0; r < count; r += step) {
                    const std::size_t n = std::min(step, count - r);
                    pieces_.push_back({i, r, n});
                    first_.push_back(first_.back() + n);
                }
            }
        } catch (const Error&) {
            throw E57NotStreamed{};
        }
        stats_.resize(pieces_.size());
        for (const E57Scan& scan : file.scans()) {
            const std::optional<IntensityScale> scale = _limits_scale(scan);
            scales_.push_back(scale.value_or(IntensityScale()));
            scan_observed_.push_back(!scale);
            if (!scan.find("intensity")) continue;
            intensity_ = true;
            observed_ = observed_ || !scale;
        }
    }

    // Whether every scan has RGB fields, or neither RGB nor intensity, and declares no more
    // records than its section has bytes (the rows for the declared count are made up front; a
    // larger count may be forged, and the whole read grows with what it decodes instead).
    static bool streamable(E57File& file) {
        for (std::size_t i = 0; i < file.scans().size(); ++i) {
            const E57Scan& scan = file.scans()[i];
            const bool rgb =
                scan.find("colorRed") && scan.find("colorGreen") && scan.find("colorBlue");
            if (!rgb && scan.find("intensity")) return false;
            if (scan.record_count == 0) continue;
            try {
                const E57Section section = _e57_open_section(file, i);
                if (scan.record_count > section.end - section.first_packet) return false;
            } catch (const Error&) {
                return false;  // the whole read reports it, in its place among the log lines
            }
        }
        return !file.scans().empty();
    }

    std::size_t size() const override { return first_.back(); }
    std::size_t parts() const override { return pieces_.size(); }
    std::size_t part_first(std::size_t p) const override { return first_[p]; }
    bool has_colours() const override { return true; }
    // The points of scans without intensity have intensity 0.
    unsigned fields() const override { return intensity_ ? FIELD_INTENSITY : 0; }
    bool intensity_observed() const override { return observed_; }
    void scale_intensity(std::size_t p, const float* values, std::size_t n,
                         std::uint16_t* out) const override {
        const IntensityScale& scale = scales_[pieces_[p].scan];
        for (std::size_t i = 0; i < n; ++i) out[i] = scale(values[i]);
    }

    void decode(std::size_t p, const Sink& sink) const override { decode_piece(p, sink, nullptr); }
    void decode_with_fields(std::size_t p, const Sink& sink,
                            const FieldSink& fields) const override {
        decode_piece(p, sink, &fields);
    }

    void decoded() const override {
        for (std::size_t p = 0; p < pieces_.size();) {
            const std::size_t i = pieces_[p].scan;
            const E57Scan& scan = file_.scans()[i];
            const bool has_rgb =
                scan.find("colorRed") && scan.find("colorGreen") && scan.find("colorBlue");
            log(fmt::format("E57 scan {} fields: RGB={}, intensity={}", i, format_bool(has_rgb),
                            format_bool(scan.find("intensity").has_value())));
            Stats all;
            for (; p < pieces_.size() && pieces_[p].scan == i; ++p) {
                const Stats& st = stats_[p];
                all.count += st.count;
                all.rgb = st.rgb;
                all.lo = std::min(all.lo, st.lo);
                all.hi = std::max(all.hi, st.hi);
                all.intensity.merge(st.intensity);
            }
            std::string_view mode = "default-gray";
            if (all.rgb) {
                if (all.lo > all.hi) all.lo = all.hi = NAN;  // no value but NaN
                if (all.count > 0)
                    log(fmt::format("E57 scan {}: RGB detected, raw range={:.3f}..{:.3f}", i,
                                    all.lo, all.hi));
                mode = "RGB";
            } else {
                log(fmt::format("E57 scan {}: no RGB/intensity fields; using neutral gray", i));
            }
            log(fmt::format("E57 scan {}: {} points, display={}", i,
                            format_count(static_cast<std::int64_t>(all.count)), mode));
            if (scan_observed_[i]) scales_[i] = IntensityScale(all.intensity);
        }
        decoded_ = true;
    }

  private:
    void decode_piece(std::size_t p, const Sink& sink, const FieldSink* fields) const {
        const Piece& piece = pieces_[p];
        const E57Scan& scan = file_.scans()[piece.scan];
        const bool has_rgb =
            scan.find("colorRed") && scan.find("colorGreen") && scan.find("colorBlue");
        const bool intensity = has_rgb && scan.find("intensity").has_value();
        // Until every part was read, a scale over the values' own range is not known: the first
        // reads note it.
        const bool as_they_are = observed_ && !decoded_;
        const bool observe = scan_observed_[piece.scan] && !decoded_;
        const IntensityScale& scale = scales_[piece.scan];
        Stats st;
        std::vector<float> grey;
        std::vector<std::uint16_t> scaled;
        std::vector<float> zeros;
        const auto on_block = [&](const E57Points& r) {
            const std::size_t m = r.n;
            st.count += m;
            if (intensity && observe)
                for (std::size_t i = 0; i < m; ++i) st.intensity.add(r.intensity[i]);
            if (fields != nullptr) {
                FieldRows rows{m};
                if (as_they_are) {
                    if (!intensity) zeros.assign(m, 0.0f);
                    rows.intensity_values = intensity ? r.intensity : zeros.data();
                } else {
                    scaled.resize(m);
                    for (std::size_t i = 0; i < m; ++i)
                        scaled[i] = intensity ? scale(r.intensity[i]) : std::uint16_t{0};
                    rows.intensity = scaled.data();
                }
                (*fields)(rows);
            }
            st.rgb = r.rgb != nullptr;
            if (st.rgb) {
                st.add(r.rgb, 3 * m);
                sink(m, r.xyz, r.rgb);
            } else {
                grey.assign(3 * m, 0.7f);
                sink(m, r.xyz, grey.data());
            }
        };
        try {
            if (piece.n == 0) {
                file_.read_scan_rounds(piece.scan, has_rgb, intensity, [&](E57ScanData& r) {
                    on_block({r.size(), r.xyz.data(), r.rgb ? r.rgb->data() : nullptr, nullptr});
                });
            } else {
                _e57_read_records(file_, piece.scan, *maps_[piece.scan], piece.first, piece.n,
                                  has_rgb, intensity, on_block);
            }
        } catch (...) {
            if (!decoded_) throw E57NotStreamed{};
            throw;
        }
        if (!decoded_) stats_[p] = st;
    }

    // Records [first, first + n) of scan `scan`.
    struct Piece {
        std::size_t scan;
        std::uint64_t first;
        std::size_t n;
    };
    // What a part's first decode saw, for the scan's log lines: its points, and the range of
    // their colours other than NaN (lo > hi while there is none).
    struct Stats {
        float lo = std::numeric_limits<float>::infinity();
        float hi = -std::numeric_limits<float>::infinity();
        bool rgb = false;
        std::size_t count = 0;
        ValueRange intensity;
        // As a loop of std::min and std::max, eight lanes at a time: a NaN compares neither less
        // nor greater. Only zeros compare equal yet print differently (-0 and 0): the first one
        // met is the one a loop keeps.
        void add(const float* v, std::size_t n) {
            const float lo0 = lo, hi0 = hi;
            float l[8], h[8];
            std::fill_n(l, 8, lo);
            std::fill_n(h, 8, hi);
            std::size_t j = 0;
            for (; j + 8 <= n; j += 8) {
                for (int k = 0; k < 8; ++k) {
                    l[k] = v[j + k] < l[k] ? v[j + k] : l[k];
                    h[k] = v[j + k] > h[k] ? v[j + k] : h[k];
                }
            }
            for (; j < n; ++j) {
                lo = v[j] < lo ? v[j] : lo;
                hi = v[j] > hi ? v[j] : hi;
            }
            for (int k = 0; k < 8; ++k) {
                lo = l[k] < lo ? l[k] : lo;
                hi = h[k] > hi ? h[k] : hi;
            }
            const auto first_zero = [&] { return *std::find(v, v + n, 0.0f); };
            if (lo == 0.0f && lo0 != 0.0f) lo = first_zero();
            if (hi == 0.0f && hi0 != 0.0f) hi = first_zero();
        }
    };

    E57File& file_;
    std::vector<std::unique_ptr<E57PacketMap>> maps_;  // per scan with records
    std::vector<Piece> pieces_;
    std::vector<std::size_t> first_;
    mutable std::vector<Stats> stats_;  // each written by the one thread that decodes its part
    mutable bool decoded_ = false;
    // Whether a scan has intensity and whether one scales it over its values' range; each scan's
    // scale (over its values' range once decoded) and whether it takes that range.
    bool intensity_ = false, observed_ = false;
    mutable std::vector<IntensityScale> scales_;
    std::vector<bool> scan_observed_;
};

}  // namespace

LoadedCloud load_e57_bytes(std::span<const std::uint8_t> bytes, const std::string& name,
                           std::int64_t max_points, const OptionalCenter& target_center,
                           CloudLayout layout) {
    E57File file(bytes, name);
    const std::size_t scan_count = file.scans().size();
    log(fmt::format("E57 scan_count={}", scan_count));
    std::uint64_t records = 0;
    for (const E57Scan& scan : file.scans()) records += scan.record_count;
    if (E57Parts::streamable(file)) {
        // Each scan decoded once, keeping only what the budget keeps.
        try {
            const E57Parts parts(file);
            return _finalize_parts(parts, max_points, target_center, "E57", layout);
        } catch (const E57NotStreamed&) {
        }
    }
    _progress_stage("reading", records);

    std::vector<float> positions;
    std::vector<float> colours;
    // 16-bit intensities, 0 for the points of scans without; none while no scan has any.
    std::vector<std::uint16_t> intensity;
    std::size_t points = 0;
    for (std::size_t i = 0; i < scan_count; ++i) {
        E57ScanData data = _e57_read_best(file, i);
        const std::size_t n = data.size();
        if (data.intensity && intensity.empty()) intensity.assign(points, 0);
        if (data.intensity) {
            intensity.resize(points + n);
            _scale_scan_intensity(file.scans()[i], data.intensity->data(), n,
                                  intensity.data() + points);
        } else if (!intensity.empty()) {
            intensity.resize(points + n, 0);
        }
        points += n;
        std::vector<float> rgb;
        std::string_view mode;
        if (data.rgb) {
            if (n > 0) {
                const auto [lo, hi] = _range(*data.rgb, false);
                log(fmt::format("E57 scan {}: RGB detected, raw range={:.3f}..{:.3f}", i, lo, hi));
            }
            rgb = std::move(*data.rgb);
            mode = "RGB";
        } else if (data.intensity) {
            const auto [lo, hi] = _range(*data.intensity, true);
            std::vector<float> grey(n, 0.7f);
            if (std::isnan(lo)) {
                log(fmt::format("E57 scan {}: intensity exists but contains no finite values", i));
            } else {
                const double span = static_cast<double>(hi) - static_cast<double>(lo);
                if (span > 1e-12) {
                    for (std::size_t k = 0; k < n; ++k) {
                        grey[k] = static_cast<float>(((*data.intensity)[k] - lo) / span);
                    }
                }
                log(fmt::format("E57 scan {}: no RGB; using intensity range={:.3f}..{:.3f}", i, lo,
                                hi));
            }
            rgb.resize(3 * n);
            for (std::size_t k = 0; k < n; ++k)
                rgb[3 * k] = rgb[3 * k + 1] = rgb[3 * k + 2] = grey[k];
            mode = "intensity";
        } else {
            rgb.assign(3 * n, 0.7f);
            log(fmt::format("E57 scan {}: no RGB/intensity fields; using neutral gray", i));
            mode = "default-gray";
        }
        log(fmt::format("E57 scan {}: {} points, display={}", i,
                        format_count(static_cast<std::int64_t>(n)), mode));
        if (positions.empty()) {
            positions = std::move(data.xyz);
            colours = std::move(rgb);
        } else {
            positions.insert(positions.end(), data.xyz.begin(), data.xyz.end());
            colours.insert(colours.end(), rgb.begin(), rgb.end());
        }
    }
    if (scan_count == 0) throw Error(name + ": E57 contains no scans");
    ArrayCloud raw(std::move(positions), std::move(colours));
    raw.intensity() = std::move(intensity);
    return _finalize_cloud(raw, max_points, target_center, "E57", layout);
}

LoadedCloud load_e57(const std::filesystem::path& path, std::int64_t max_points,
                     const OptionalCenter& target_center, CloudLayout layout) {
    log("Loading E57: " + path.string());
    const MappedFile file(path);
    return load_e57_bytes(file.bytes(), path.string(), max_points, target_center, layout);
}

}  // namespace ovr
