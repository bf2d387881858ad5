// One scan's records turned into points: the fields a read takes, the decoding of their values
// block by block, spherical coordinates converted, the pose applied and invalid points dropped.
#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/parallel.h"
#include "cloud/e57.h"
#include "cloud/e57_compressed_vector.h"
#include "cloud/fresh_memory.h"
#include "cloud/progress.h"

namespace ovr {
namespace {

// Records decoded at a time: each field's values for one block stay in the cache while the block
// is turned into points.
constexpr std::size_t BLOCK_RECORDS = 4096;
// Records decoded per round: in a round, each thread decodes its fields block by block, then the
// round's records become points.
constexpr std::size_t ROUND_RECORDS = 16 * BLOCK_RECORDS;
// Below this many records a second thread costs more than it saves.
constexpr std::uint64_t PARALLEL_MIN_RECORDS = ROUND_RECORDS;

constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

// The prototype fields one read takes, in the order they are decoded: three coordinates, then the
// colours and the intensity when asked for and present, then the invalid state when present.
struct ScanFields {
    bool cartesian = true;
    bool rgb = false;
    bool intensity = false;
    bool state = false;
    std::vector<std::size_t> wanted;
    std::size_t colour_at() const { return 3; }
    std::size_t intensity_at() const { return rgb ? 6 : 3; }
};

ScanFields _select_fields(const E57File& file, std::size_t index, bool colours, bool intensity) {
    const E57Scan& scan = file.scans()[index];
    auto field = [&](std::string_view n) { return scan.find(n).value_or(NONE); };
    const std::size_t cx = field("cartesianX"), cy = field("cartesianY"), cz = field("cartesianZ");
    const std::size_t sr = field("sphericalRange"), sa = field("sphericalAzimuth"),
                      se = field("sphericalElevation");
    ScanFields s;
    s.cartesian = cx != NONE && cy != NONE && cz != NONE;
    if (!s.cartesian && (sr == NONE || sa == NONE || se == NONE)) {
        throw Error(
            fmt::format("{}: scan {}: no cartesianX/Y/Z or sphericalRange/Azimuth/Elevation fields",
                        file.name(), index));
    }
    if (s.cartesian) {
        s.wanted = {cx, cy, cz};
    } else {
        s.wanted = {sr, sa, se};
    }
    const std::size_t state =
        field(s.cartesian ? "cartesianInvalidState" : "sphericalInvalidState");
    const std::size_t red = field("colorRed"), green = field("colorGreen"),
                      blue = field("colorBlue");
    s.rgb = colours && red != NONE && green != NONE && blue != NONE;
    const std::size_t intensity_field = intensity ? field("intensity") : NONE;
    s.intensity = intensity_field != NONE;
    s.state = state != NONE;
    if (s.rgb) s.wanted.insert(s.wanted.end(), {red, green, blue});
    if (s.intensity) s.wanted.push_back(intensity_field);
    if (s.state) s.wanted.push_back(state);
    return s;
}

// The pose as a rotation matrix (from the normalised quaternion) and a translation.
struct PoseMatrix {
    double rot[3][3];
    std::array<double, 3> t;
    bool posed;

    explicit PoseMatrix(const E57Pose& pose) : t(pose.translation), posed(!pose.is_identity()) {
        const auto [w, x, y, z] = pose.rotation;
        const double m[3][3] = {
            {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
            {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
            {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) rot[r][c] = m[r][c];
    }
    void apply(double p[3]) const {
        if (!posed) return;
        const double q[3] = {p[0], p[1], p[2]};
        for (int k = 0; k < 3; ++k) {
            p[k] = rot[k][0] * q[0] + rot[k][1] * q[1] + rot[k][2] * q[2] + t[k];
        }
    }
};

// One field being read: its description, its stream and a block of decoded values.
struct FieldReader {
    const E57Field* field;
    E57FieldStream stream;
    std::vector<double> values;
};

// The first failure of a round, in the order a single thread meets them: by block, then by field.
struct Failure {
    std::uint64_t block = std::numeric_limits<std::uint64_t>::max();
    std::size_t field = 0;
    std::exception_ptr error;
    bool before(const Failure& o) const {
        return block < o.block || (block == o.block && field < o.field);
    }
};

// Decodes the fields `mine` (indices into `readers`) for records [first, first + n), block by
// block; stops at the first failure and returns it.
Failure _decode_round(const E57File& file, std::size_t scan, std::vector<FieldReader>& readers,
                      const std::vector<std::size_t>& mine, std::uint64_t first, std::size_t n) {
    for (std::size_t at = 0; at < n; at += BLOCK_RECORDS) {
        const std::size_t m = std::min(BLOCK_RECORDS, n - at);
        for (std::size_t f : mine) {
            FieldReader& r = readers[f];
            try {
                _e57_decode_field(file, scan, *r.field, r.stream, first + at, m,
                                  r.values.data() + at);
            } catch (...) {
                return {(first + at) / BLOCK_RECORDS, f, std::current_exception()};
            }
        }
    }
    return {};
}

// The fields split into two groups of about equal bits per record, for two threads.
std::array<std::vector<std::size_t>, 2> _split_fields(const std::vector<FieldReader>& readers) {
    std::vector<std::size_t> order(readers.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return readers[a].field->bits > readers[b].field->bits;
    });
    std::array<std::vector<std::size_t>, 2> groups;
    std::array<std::uint64_t, 2> bits{};
    for (std::size_t i : order) {
        const int g = bits[0] <= bits[1] ? 0 : 1;
        groups[g].push_back(i);
        bits[g] += std::max(readers[i].field->bits, 1u);
    }
    for (auto& g : groups) std::sort(g.begin(), g.end());
    return groups;
}

// Appends the points of one decoded block of n records to `data`.
void _append_block(const ScanFields& s, const std::vector<FieldReader>& readers, std::size_t n,
                   const PoseMatrix& pose, E57ScanData& data) {
    const double* a = readers[0].values.data();
    const double* b = readers[1].values.data();
    const double* c = readers[2].values.data();
    const double* invalid = s.state ? readers.back().values.data() : nullptr;
    const std::size_t base = data.size();
    data.xyz.resize(3 * (base + n));
    float* xyz = data.xyz.data() + 3 * base;
    float* rgb = nullptr;
    const double *red = nullptr, *green = nullptr, *blue = nullptr;
    if (s.rgb) {
        data.rgb->resize(3 * (base + n));
        rgb = data.rgb->data() + 3 * base;
        red = readers[s.colour_at()].values.data();
        green = readers[s.colour_at() + 1].values.data();
        blue = readers[s.colour_at() + 2].values.data();
    }
    float* grey = nullptr;
    const double* intensity = nullptr;
    if (s.intensity) {
        data.intensity->resize(base + n);
        grey = data.intensity->data() + base;
        intensity = readers[s.intensity_at()].values.data();
    }
    if (s.cartesian && !pose.posed && invalid == nullptr) {  // the usual case: every record a point
        for (std::size_t i = 0; i < n; ++i) {
            xyz[3 * i] = static_cast<float>(a[i]);
            xyz[3 * i + 1] = static_cast<float>(b[i]);
            xyz[3 * i + 2] = static_cast<float>(c[i]);
        }
        if (rgb != nullptr) {
            for (std::size_t i = 0; i < n; ++i) {
                rgb[3 * i] = static_cast<float>(red[i]);
                rgb[3 * i + 1] = static_cast<float>(green[i]);
                rgb[3 * i + 2] = static_cast<float>(blue[i]);
            }
        }
        for (std::size_t i = 0; grey != nullptr && i < n; ++i)
            grey[i] = static_cast<float>(intensity[i]);
        return;
    }
    std::size_t k = 0;  // points kept
    for (std::size_t i = 0; i < n; ++i) {
        if (invalid && invalid[i] != 0.0) continue;
        double p[3] = {a[i], b[i], c[i]};
        if (!s.cartesian) {
            // Range, azimuth from +x towards +y, elevation from the xy plane towards +z.
            const double r = a[i], az = b[i], el = c[i];
            p[0] = r * std::cos(el) * std::cos(az);
            p[1] = r * std::cos(el) * std::sin(az);
            p[2] = r * std::sin(el);
        }
        pose.apply(p);
        for (int j = 0; j < 3; ++j) xyz[3 * k + j] = static_cast<float>(p[j]);
        if (rgb != nullptr) {
            rgb[3 * k] = static_cast<float>(red[i]);
            rgb[3 * k + 1] = static_cast<float>(green[i]);
            rgb[3 * k + 2] = static_cast<float>(blue[i]);
        }
        if (grey != nullptr) grey[k] = static_cast<float>(intensity[i]);
        ++k;
    }
    data.xyz.resize(3 * (base + k));
    if (rgb != nullptr) data.rgb->resize(3 * (base + k));
    if (grey != nullptr) data.intensity->resize(base + k);
}

// How many records of scan `index` to make room for up front: the record count, but no more than
// the section has bytes.
std::uint64_t _e57_room(E57File& file, std::size_t index) {
    const E57Scan& scan = file.scans()[index];
    if (scan.record_count == 0) return 0;
    const E57Section section = _e57_open_section(file, index);
    return std::min<std::uint64_t>(scan.record_count, section.end - section.first_packet);
}

}  // namespace

E57ScanData E57File::read_scan(std::size_t index, bool colours, bool intensity) {
    E57ScanData data;
    bool first = true;
    read_scan_rounds(index, colours, intensity, [&](E57ScanData& round) {
        if (first) {
            // The attributes the read takes, and room up front only for as many records as the
            // section has bytes: a count that rests on fewer bits per record (fields of one or
            // two bits, or constants) grows as it decodes.
            first = false;
            if (round.rgb) data.rgb.emplace();
            if (round.intensity) data.intensity.emplace();
            const std::uint64_t room = _e57_room(*this, index);
            data.xyz.reserve(3 * room);
            _fresh_advise_huge_pages(data.xyz.data(), 3 * room * sizeof(float));
            if (data.rgb) {
                data.rgb->reserve(3 * room);
                _fresh_advise_huge_pages(data.rgb->data(), 3 * room * sizeof(float));
            }
            if (data.intensity) data.intensity->reserve(room);
        }
        data.xyz.insert(data.xyz.end(), round.xyz.begin(), round.xyz.end());
        if (round.rgb) data.rgb->insert(data.rgb->end(), round.rgb->begin(), round.rgb->end());
        if (round.intensity)
            data.intensity->insert(data.intensity->end(), round.intensity->begin(),
                                   round.intensity->end());
    });
    return data;
}

void _e57_read_records(E57File& file, std::size_t index, const E57PacketMap& map,
                       std::uint64_t first, std::size_t n, bool colours, bool intensity,
                       const std::function<void(const E57Points&)>& on_block) {
    const E57Scan& scan = file.scans().at(index);
    const ScanFields fields = _select_fields(file, index, colours, intensity);
    const PoseMatrix pose(scan.pose);
    // Cartesian points without a pose or invalid states are the records as they are: each field
    // is decoded straight into its place among the points, without the values as doubles.
    const bool direct = fields.cartesian && !pose.posed && !fields.state;
    const std::size_t block = std::min(BLOCK_RECORDS, n);
    std::vector<FieldReader> readers;
    readers.reserve(fields.wanted.size());
    for (std::size_t f : fields.wanted) {
        readers.push_back({&scan.fields[f],
                           E57FieldStream(file, map, f, first * scan.fields[f].bits),
                           std::vector<double>(direct ? 0 : block)});
    }
    E57ScanData data;
    if (fields.rgb) data.rgb.emplace();
    if (fields.intensity) data.intensity.emplace();
    if (direct) {
        data.xyz.resize(3 * block);
        if (data.rgb) data.rgb->resize(3 * block);
        if (data.intensity) data.intensity->resize(block);
    }
    for (std::size_t at = 0; at < n; at += BLOCK_RECORDS) {
        const std::size_t m = std::min(BLOCK_RECORDS, n - at);
        E57Points points;
        if (direct) {
            for (std::size_t k = 0; k < readers.size(); ++k) {
                FieldReader& r = readers[k];
                float* out = k < 3                 ? data.xyz.data() + k
                             : k < 6 && fields.rgb ? data.rgb->data() + (k - 3)
                                                   : data.intensity->data();
                const std::size_t stride = k < 3 || (k < 6 && fields.rgb) ? 3 : 1;
                _e57_decode_field(file, index, *r.field, r.stream, first + at, m, out, stride);
            }
            points.n = m;
        } else {
            for (FieldReader& r : readers)
                _e57_decode_field(file, index, *r.field, r.stream, first + at, m, r.values.data());
            data.xyz.clear();
            if (data.rgb) data.rgb->clear();
            if (data.intensity) data.intensity->clear();
            _append_block(fields, readers, m, pose, data);
            points.n = data.size();
        }
        points.xyz = data.xyz.data();
        if (data.rgb) points.rgb = data.rgb->data();
        if (data.intensity) points.intensity = data.intensity->data();
        on_block(points);
        _progress_add(m);
    }
}

void E57File::read_scan_rounds(std::size_t index, bool colours, bool intensity,
                               const std::function<void(E57ScanData&)>& on_round) {
    const E57Scan& scan = scans_.at(index);
    const ScanFields fields = _select_fields(*this, index, colours, intensity);
    E57ScanData data;
    if (fields.rgb) data.rgb.emplace();
    if (fields.intensity) data.intensity.emplace();
    // A scan without records has nothing in its binary section worth reading (some writers leave
    // its offset at 0); the one (empty) round still tells which attributes the read takes.
    if (scan.record_count == 0) {
        on_round(data);
        return;
    }

    const E57Section section = _e57_open_section(*this, index);
    const auto round =
        static_cast<std::size_t>(std::min<std::uint64_t>(ROUND_RECORDS, scan.record_count));
    std::vector<FieldReader> readers;
    readers.reserve(fields.wanted.size());
    for (std::size_t f : fields.wanted) {
        readers.push_back({&scan.fields[f], E57FieldStream(*this, section, f, scan.fields.size()),
                           std::vector<double>(round)});
    }
    std::vector<std::size_t> all(readers.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    const bool parallel = scan.record_count >= PARALLEL_MIN_RECORDS && thread_count() >= 2;
    const auto groups = _split_fields(readers);
    const std::size_t count = static_cast<std::size_t>(scan.record_count);
    data.xyz.reserve(3 * round);
    if (data.rgb) data.rgb->reserve(3 * round);
    if (data.intensity) data.intensity->reserve(round);

    const PoseMatrix pose(scan.pose);
    for (std::uint64_t first = 0; first < scan.record_count; first += ROUND_RECORDS) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(ROUND_RECORDS, count - first));
        Failure failure;
        if (parallel) {
            std::array<Failure, 2> found;
            run_parts(2, 2, [&](std::size_t g) {
                found[g] = _decode_round(*this, index, readers, groups[g], first, n);
            });
            failure = std::move(found[1].before(found[0]) ? found[1] : found[0]);
        } else {
            failure = _decode_round(*this, index, readers, all, first, n);
        }
        if (failure.error) std::rethrow_exception(failure.error);
        data.xyz.clear();
        if (data.rgb) data.rgb->clear();
        if (data.intensity) data.intensity->clear();
        _append_block(fields, readers, n, pose, data);
        on_round(data);
        _progress_add(n);
    }
}

}  // namespace ovr
