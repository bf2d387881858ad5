// The finalisation every reader ends with. Internal to cloud/ (the readers and their tests): the
// rest of the program loads clouds through `load_point_cloud` (cloud/cloud.h).
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "cloud/cloud.h"

namespace ovr {

// Finalisation (drop non-finite rows, colours to 0..1 or white, recentre on `target_center` or
// the origin, thin to `max_points`, radius) into the `layout` asked for, with its log lines,
// `source_name` being "PLY", "LAS/LAZ" or "E57". Colours are used only when their row count equals
// the position count; otherwise every point is white.
LoadedCloud _finalize_cloud(const RawCloud& raw, std::int64_t max_points,
                            const OptionalCenter& target_center, std::string_view source_name,
                            CloudLayout layout = CloudLayout::rows);

// Bounds a source states for all of its rows (a file header's), and how far outside them a row may
// lie and still count as within them (half a scale step of stored coordinates).
struct StatedBounds {
    std::array<double, 3> min{}, max{}, slack{};
};

// A reader's raw result that is decoded once, in parts that decode independently of each other
// (a LAZ file's chunks), rather than read at will like a `RawCloud`. Its finalisation keeps only
// the rows the budget selects, so that memory follows the budget and not the file.
class PartedCloud {
  public:
    // Receives the rows of one part in order, a block at a time: n rows of x, y, z in `xyz` and,
    // when the source has colours, their colours as stored in `rgb` (else null).
    using Sink = std::function<void(std::size_t n, const float* xyz, const float* rgb)>;

    virtual ~PartedCloud() = default;
    // Number of rows; part p holds rows [part_first(p), part_first(p + 1)), part_first(parts())
    // being size().
    virtual std::size_t size() const = 0;
    virtual std::size_t parts() const = 0;
    virtual std::size_t part_first(std::size_t p) const = 0;
    // Whether every row has a colour.
    virtual bool has_colours() const = 0;
    // Whether every colour the source hands out is a whole number 0..65535 (16-bit channels, or
    // intensities to be shown as grey), so that a sink can store them in 16 bits each.
    virtual bool whole_colours() const { return false; }
    // Decodes part p and hands its rows to `sink`: at most the part's rows, fewer when the source
    // drops some while decoding (E57 points with an invalid state). Called from several threads at
    // once for different parts, unless `concurrency` is 1; may be called again for the same part,
    // and must then hand out the same rows. Reports its progress (cloud/progress.h). Throws
    // ovr::Error for bad data.
    virtual void decode(std::size_t p, const Sink& sink) const = 0;
    // How many parts may be decoded at once; 0 for as many as there are threads. With 1, the
    // parts are decoded in order on the calling thread.
    virtual std::size_t concurrency() const { return 0; }
    // Called once every part was decoded the first time, before the finalisation logs anything.
    virtual void decoded() const {}
    // A divisor the stored colours take before the colour scaling (the largest intensity, for
    // intensity shown as grey), known once every part was decoded; 1 for none.
    virtual float colour_prescale() const { return 1.0f; }
    // Bounds the source states for every row of its file, also for rows it does not hand out
    // (a COPC file's nodes not read); nothing for none. See `_finalize_parts`.
    virtual std::optional<StatedBounds> stated_bounds() const { return std::nullopt; }

    // The per-point fields the source has (FIELD_INTENSITY, FIELD_CLASSIFICATION; 0 for none).
    virtual unsigned fields() const { return 0; }
    // The integer grid every position it hands out lies on (its shift zero), or none.
    virtual std::optional<PositionGrid> grid() const { return std::nullopt; }
    // The fields of the n rows the next `Sink` call hands out, each null for a field the source
    // lacks: the intensity as 16-bit values in `intensity` or, from a source that scales it over
    // the range it sees (`intensity_observed`) before `decoded`, as it is in `intensity_values`.
    struct FieldRows {
        std::size_t n = 0;
        const std::uint16_t* intensity = nullptr;
        const float* intensity_values = nullptr;
        const std::uint8_t* classification = nullptr;
    };
    using FieldSink = std::function<void(const FieldRows& rows)>;
    // As `decode`, with `fields` called before each call of `sink` for the same rows. Sources
    // with fields override it; the others decode as without.
    virtual void decode_with_fields(std::size_t p, const Sink& sink,
                                    const FieldSink& fields) const {
        (void)fields;
        decode(p, sink);
    }
    // Whether the intensities are scaled to 16 bits over the range of the values decoded, which
    // is known only once every part was decoded: until `decoded` they come as `intensity_values`,
    // and `scale_intensity` turns n of part p's values into 16-bit ones; after it they come as
    // `intensity`.
    virtual bool intensity_observed() const { return false; }
    virtual void scale_intensity(std::size_t p, const float* values, std::size_t n,
                                 std::uint16_t* out) const {
        (void)p, (void)values, (void)n, (void)out;
    }

    // Fields the source can give but a load leaves out, because decoding them would cost the
    // load measurably (the layers of a layered LAZ file); `_finalize_fields` reads them.
    virtual unsigned deferred_fields() const { return 0; }
    // As `decode_with_fields` for the deferred fields, the colours left out (`rgb` null): the
    // positions come only so that the rows that are not finite can be told.
    virtual void decode_deferred_fields(std::size_t p, const Sink& sink,
                                        const FieldSink& fields) const {
        decode_with_fields(p, sink, fields);
    }
};

// A field's value as a class code: rounded, clamped to 0..255; NaN gives 0.
inline std::uint8_t _class_u8(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return static_cast<std::uint8_t>(v + 0.5);
}

// `_finalize_cloud` for a parted source, with the same result and log lines. Decodes every part
// once, keeping the rows the budget selects out of the declared row count; only when some rows
// turn out not to be finite or a part hands out fewer rows (either changes the selection) does it
// decode them a second time.
// The centre is that of the source's stated bounds (in single precision, as the bounds of rows
// are taken) when it states finite, ordered bounds that hold every finite row it hands out
// (their slack allowed); otherwise that of the rows' own bounds, with a line saying why the
// stated ones were not taken. A source that hands out only some rows of its file thus places
// them as the load of all of them would.
// Holds the output and one part per thread, nothing of the file's size.
LoadedCloud _finalize_parts(const PartedCloud& raw, std::int64_t max_points,
                            const OptionalCenter& target_center, std::string_view source_name,
                            CloudLayout layout = CloudLayout::rows);

// How `_finalize_parts` of a source of `whole` rows would place and colour them, judged from
// `sample`, a part of those rows that states the bounds of all of them: the centre as there
// (the sample's rows checked against the stated bounds), the colour scale and the prescale from
// the sample's colours, and the radius from its rows. Logs the finalisation's lines, with `whole`
// rows, all finite and kept.
struct SamplePlacement {
    CloudPlacement placement;
    float radius = 1.0f;
    std::array<float, 3> lo{}, hi{};  // the bounds the centre was taken from, placed
};
SamplePlacement _place_from_sample(const PartedCloud& sample, std::size_t whole,
                                   const OptionalCenter& target_center,
                                   std::string_view source_name);

// The deferred fields (PartedCloud::deferred_fields) of the rows `_finalize_parts(raw,
// max_points, ...)` keeps, in the same order: the same finite rows and the same thinning. Parts
// not begun when `*cancel` turns true are not decoded.
PointAttributes _finalize_fields(const PartedCloud& raw, std::int64_t max_points,
                                 std::string_view source_name,
                                 const std::atomic<bool>* cancel = nullptr);

// While a `StreamScope` lives on a thread, the finalisations called on it stream every finite row
// to its sink (see `stream_point_cloud`) and return an empty cloud with the radius.
class StreamScope {
  public:
    explicit StreamScope(CloudRowSink& sink);
    ~StreamScope();
    StreamScope(const StreamScope&) = delete;
    StreamScope& operator=(const StreamScope&) = delete;
};

}  // namespace ovr
