// Our PLY reader: ascii, binary_little_endian and binary_big_endian files with every PLY scalar
// type (char/int8 ... double/float64), list properties (skipped), elements in any order, comment
// and obj_info lines, CR LF line ends and extra whitespace in the header.
//
// Only the `vertex` element is read: its x, y, z and, when all three exist, red, green, blue;
// besides them a scalar named `intensity` or `scalar_intensity`, and one named `classification`,
// `scalar_classification` or `class` (names in any case), for PointAttributes. The intensity
// becomes 16-bit over its type's range for integers of up to 16 bits (ushort as stored), over the
// range of the element's finite values for wider integers and floating-point types; the class is
// rounded and cut to 0..255.
// Elements before it are skipped (a binary list's counts are read to find where its rows end);
// everything after it is ignored, so a trailing face section that contradicts its header does not
// stop the points from loading.
//
// Safe for untrusted input: every count is checked against the bytes that are left before
// anything is allocated, sizes are multiplied in 64 bits with overflow checks, and every error is
// an ovr::Error "{file}: byte {offset}: {what is wrong}" (or "{file}: {what is wrong}" where no
// offset helps).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud.h"

namespace ovr {

enum class PlyFormat { ascii, binary_little_endian, binary_big_endian };
enum class PlyType : std::uint8_t { int8, uint8, int16, uint16, int32, uint32, float32, float64 };

std::size_t ply_type_size(PlyType type);

struct PlyProperty {
    std::string name;
    PlyType type = PlyType::float32;  // the value type; for a list, the item type
    bool is_list = false;
    PlyType count_type = PlyType::uint8;  // lists only
};

struct PlyElement {
    std::string name;
    std::uint64_t count = 0;
    std::vector<PlyProperty> properties;
    std::size_t header_offset = 0;  // where its "element" line starts
};

struct PlyHeader {
    PlyFormat format = PlyFormat::ascii;
    std::vector<PlyElement> elements;
    std::size_t data_offset = 0;  // the first byte after the end_header line
};

// Parses the header of the in-memory file `bytes`; `name` is used in error messages.
PlyHeader parse_ply_header(std::span<const std::uint8_t> bytes, std::string_view name);

// Where an ascii body is cut for its threads. The defaults are the loader's; smaller values take
// small files down the same paths (tests and fuzzing use them).
struct AsciiCuts {
    // A smaller vertex body is parsed on one thread: below it more threads cost more than they
    // save.
    std::size_t parallel_min_bytes = 1 << 20;
    // Rows of a part of a parted load (at least 1): enough that a part's set-up costs nothing,
    // few enough that the parts share out evenly between threads.
    std::size_t part_rows = 1 << 16;
};

// Reads the vertex positions and colours of the in-memory file `bytes`. A binary file whose vertex
// rows have a fixed size is not copied: the result decodes rows from `bytes` on demand, so
// `bytes` must outlive it. An ascii body of at least `cuts.parallel_min_bytes` is parsed on
// `threads` threads (0: `thread_count()`).
std::unique_ptr<RawCloud> read_ply(std::span<const std::uint8_t> bytes, std::string_view name,
                                   unsigned threads = 0, const AsciiCuts& cuts = {});

// `load_ply` of the in-memory file `bytes`, without its "Loading PLY" line: the result of
// finalising `read_ply`'s. An ascii vertex element without list properties is parsed a part at a
// time straight into the output (parts that start at line starts, found on `threads` threads),
// so that the element is not held whole besides it; when its rows turn out not to take one line
// each, it is read whole after all.
LoadedCloud load_ply_bytes(std::span<const std::uint8_t> bytes, std::string_view name,
                           std::int64_t max_points, const OptionalCenter& target_center,
                           CloudLayout layout = CloudLayout::rows, unsigned threads = 0,
                           const AsciiCuts& cuts = {});

}  // namespace ovr
