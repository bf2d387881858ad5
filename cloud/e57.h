// Our E57 reader: the paged file with its CRC-32C checksums, the XML tree that describes the
// scans, and the bit-packed CompressedVector sections that hold their points.
//
// Layout of the file, as far as a point reader needs it:
// - Pages of `page_size` bytes (1024 in every file seen), the last 4 bytes of each page being the
//   CRC-32C of the rest, stored big-endian. Offsets written in the file are physical (they count
//   the checksum bytes); lengths are logical (they do not). A logical offset L is at physical
//   offset (L / payload) * page_size + L % payload, payload = page_size - 4.
// - A 48-byte header at the start: "ASTM-E57", version major and minor (uint32), physical file
//   length, physical offset and logical length of the XML section, page size (uint64, all little
//   endian).
// - The XML section: /data3D holds one Structure per scan with an optional pose and a `points`
//   CompressedVector (binary section offset, record count, and a prototype whose leaf fields each
//   have one bytestream).
// - A CompressedVector binary section: a 32-byte header (section id 1, logical length, physical
//   offset of the first data packet, index offset), then packets. Data packets carry one buffer
//   per bytestream; index and empty packets are skipped. A field's values are bit-packed,
//   least-significant bit first, across the concatenation of its buffers over all data packets,
//   so a value may start in one packet and end in the next.
//
// A scan's `intensity` also goes to PointAttributes, 16-bit over the scan's intensityLimits when
// they give a range, else over the range of its finite values; points of scans without intensity
// have 0. E57 has no class codes.
//
// Every page is checked against its CRC before any byte of it is used. Every error is an
// ovr::Error "{file}: {what is wrong}"; a bad page is "{file}: page {n} at byte {offset}:
// CRC-32C mismatch". Counts and offsets from the file are checked against the file's size before
// anything is allocated from them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud.h"

namespace ovr {

// CRC-32C (Castagnoli), as the E57 pages use it.
std::uint32_t e57_crc32c(std::span<const std::uint8_t> bytes);

enum class E57FieldType : std::uint8_t { integer, scaled_integer, float32, float64, string };

// One leaf of a points prototype, and so one bytestream.
struct E57Field {
    std::string name;  // the element name; fields inside a nested Structure are "outer/inner"
    E57FieldType type = E57FieldType::float64;
    std::int64_t minimum = 0;  // integer and scaled integer
    std::int64_t maximum = 0;
    double scale = 1.0;  // scaled integer: value = raw * scale + offset
    double offset = 0.0;
    unsigned bits = 0;  // bits per record in the bytestream (0 for a constant integer)
};

// A rigid transform: rotation quaternion (w, x, y, z), normalised, then translation.
struct E57Pose {
    std::array<double, 4> rotation{1.0, 0.0, 0.0, 0.0};
    std::array<double, 3> translation{0.0, 0.0, 0.0};
    bool is_identity() const;
};

struct E57Scan {
    std::uint64_t record_count = 0;
    std::uint64_t section_offset = 0;  // physical offset of the binary section
    std::vector<E57Field> fields;      // in bytestream order
    E57Pose pose;
    // The scan's intensityLimits (minimum, maximum), when it gives both as numbers.
    std::optional<std::array<double, 2>> intensity_limits;
    // The index of the field named `name`, or none.
    std::optional<std::size_t> find(std::string_view name) const;
};

// The points of one scan as read: positions in the file's frame (pose applied, spherical
// coordinates converted, points with invalid coordinates dropped), and the optional attributes
// that were asked for and exist, one value per kept point.
struct E57ScanData {
    std::vector<float> xyz;                       // 3N
    std::optional<std::vector<float>> rgb;        // 3N: red, green, blue as stored
    std::optional<std::vector<float>> intensity;  // N, as stored (scale and offset applied)
    std::size_t size() const { return xyz.size() / 3; }
};

// An open E57 file over bytes that stay alive as long as it. Opening checks the header, the pages
// it reads and the XML; the points are decoded by `read_scan`.
class E57File {
  public:
    E57File(std::span<const std::uint8_t> bytes, std::string name);
    ~E57File();
    E57File(const E57File&) = delete;
    E57File& operator=(const E57File&) = delete;

    const std::string& name() const { return name_; }
    std::uint64_t page_size() const { return page_size_; }
    const std::vector<E57Scan>& scans() const { return scans_; }

    // Reads scan `index` (its fields decoded on up to two threads) with its coordinates and, when
    // asked and present in the prototype, its colours (all of colorRed, colorGreen, colorBlue) and
    // its intensity. Coordinates come from cartesianX/Y/Z, or from sphericalRange/Azimuth/Elevation
    // when the scan has no Cartesian ones. A point whose cartesianInvalidState (or
    // sphericalInvalidState) is not 0 is dropped: 1 means only a direction is known, 2 that the
    // coordinates mean nothing.
    E57ScanData read_scan(std::size_t index, bool colours, bool intensity);
    // As `read_scan`, handing the points out a round at a time instead of gathering them: each
    // call of on_round gets the next records' points (the data is reused for the next round).
    // A scan without records makes one call with no points.
    void read_scan_rounds(std::size_t index, bool colours, bool intensity,
                          const std::function<void(E57ScanData&)>& on_round);

    // The bytes at logical offset `logical`, each page checked before use.
    void read_logical(std::uint64_t logical, std::uint8_t* out, std::size_t n);
    // The contiguous run of checked bytes that starts at `logical`: up to the end of its page.
    std::span<const std::uint8_t> logical_run(std::uint64_t logical);
    // Logical offset of a physical one; fails when it points into a page's checksum.
    std::uint64_t to_logical(std::uint64_t physical, std::string_view what) const;
    std::uint64_t logical_length() const { return page_count_ * (page_size_ - 4); }

  private:
    void check_page(std::uint64_t page);
    void parse_xml(std::string_view xml);

    std::span<const std::uint8_t> bytes_;
    std::string name_;
    std::uint64_t page_size_ = 1024;
    std::uint64_t page_count_ = 0;
    // Per page: CRC verified. Atomic because the fields of a scan are decoded on several threads,
    // which may check the same page at once (both then find it sound).
    std::unique_ptr<std::atomic<std::uint8_t>[]> checked_;
    std::vector<E57Scan> scans_;
};

// `load_e57` after its first log line, on bytes already in memory (the fuzzer's entry point);
// `name` is used in messages.
LoadedCloud load_e57_bytes(std::span<const std::uint8_t> bytes, const std::string& name,
                           std::int64_t max_points, const OptionalCenter& target_center,
                           CloudLayout layout = CloudLayout::rows);

}  // namespace ovr
