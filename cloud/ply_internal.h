// Internal to the PLY reader, shared by its units: ply_header.cpp (errors, types, the header and
// the vertex layout), ply_binary.cpp, ply_ascii.cpp (with the plain-number parsers of
// ply_plain_numbers.h) and ply.cpp (the entry points, which choose between them).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cloud/cloud.h"
#include "cloud/finalize.h"
#include "cloud/fresh_memory.h"
#include "cloud/mapped_file.h"
#include "cloud/ply.h"

namespace ovr {

// Rows decoded between two progress reports of a row-by-row read.
inline constexpr std::size_t PROGRESS_ROWS = 4096;

// ---------------------------------------------------------------------------------------------
// Errors

// Throws "{file}: byte {offset}: {what}".
[[noreturn]] void _ply_fail_at(std::string_view file, std::size_t offset, const std::string& what);
// Throws "{file}: {what}".
[[noreturn]] void _ply_fail(std::string_view file, const std::string& what);

// ---------------------------------------------------------------------------------------------
// Types

// The type's first name in the header's spelling ("char", "uchar", ...).
std::string_view _ply_type_name(PlyType type);

bool _ply_is_integer(PlyType type);

// a * b, or false when it does not fit in 64 bits.
inline bool _ply_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return false;
    out = a * b;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Vertex layout

enum Role : int { X, Y, Z, RED, GREEN, BLUE, INTENSITY, CLASSIFICATION, OTHER };

struct VertexLayout {
    std::vector<int> roles;      // per property: X ... CLASSIFICATION or OTHER
    std::array<int, 8> index{};  // property index of each role, -1 when absent
    bool colours = false;
    bool has(Role r) const { return index[r] >= 0; }
};

// Which property of the vertex element is x, y, z, red, green, blue, the intensity and the class;
// fails without x, y or z.
VertexLayout _ply_vertex_layout(const PlyElement& vertex, std::string_view file);

// How a vertex element's intensities become 16-bit (PointAttributes::intensity): integers of up to
// 16 bits over their type's range (so that ushort values are kept as stored, as LAS keeps them),
// wider integers and floating-point values over the range of the element's finite values. The
// scale of `type`'s range, or none for the types scaled over the values' own.
std::optional<IntensityScale> _ply_type_scale(PlyType type);

// The fields a vertex layout gives (FIELD_INTENSITY, FIELD_CLASSIFICATION).
inline unsigned _ply_fields(const VertexLayout& layout) {
    return (layout.has(INTENSITY) ? FIELD_INTENSITY : 0u) |
           (layout.has(CLASSIFICATION) ? FIELD_CLASSIFICATION : 0u);
}

// Colours of a decoded (ascii or variable-size binary) vertex element are held in their stored
// type when it is 8- or 16-bit unsigned, else as float: the type that holds them, when there are
// colours.
std::optional<PlyType> _ply_colour_type(const PlyElement& vertex, const VertexLayout& layout);

// An array for the colours of `count` rows, in the type `_ply_colour_type` chooses (none without
// colours), not zeroed.
template <class Cloud>
typename Cloud::Colours _ply_colour_storage(const PlyElement& vertex, const VertexLayout& layout,
                                            std::size_t count) {
    const std::optional<PlyType> type = _ply_colour_type(vertex, layout);
    if (!type) return std::monostate{};
    auto make = [&](auto array) -> typename Cloud::Colours {
        _fresh_resize(array, 3 * count);
        return array;
    };
    if (*type == PlyType::uint8) return make(typename Cloud::template Array<std::uint8_t>());
    if (*type == PlyType::uint16) return make(typename Cloud::template Array<std::uint16_t>());
    return make(typename Cloud::template Array<float>());
}

// The header of a PLY file and where its vertex element is.
struct PlyVertex {
    PlyHeader header;
    std::size_t index = 0;  // of the vertex element, in header.elements
    VertexLayout layout;
    const PlyElement& element() const { return header.elements[index]; }
};

// ---------------------------------------------------------------------------------------------
// Binary (ply_binary.cpp)

// `read_ply` of a binary file whose header was read into `v`: rows of a fixed size are decoded
// from `bytes` on demand, rows with lists are decoded at once.
std::unique_ptr<RawCloud> _ply_read_binary(std::span<const std::uint8_t> bytes,
                                           std::string_view name, const PlyVertex& v);

// ---------------------------------------------------------------------------------------------
// ASCII (ply_ascii.cpp)

// `read_ply` of an ascii file whose header was read into `v`, on `threads` threads (0:
// `thread_count()`).
std::unique_ptr<RawCloud> _ply_read_ascii(std::span<const std::uint8_t> bytes,
                                          std::string_view name, const PlyVertex& v,
                                          unsigned threads, const AsciiCuts& cuts);

// Thrown by a part whose rows did not end where the next part starts (rows that span or share
// lines, blank lines): the parts were not where a single pass finds the rows.
struct RowsAreNotLines {};

// The vertex rows of an ascii file as parts, or null when the file is binary or its vertex
// element has no rows or a list property: those are read whole.
std::unique_ptr<PartedCloud> _ply_ascii_parts(std::span<const std::uint8_t> bytes,
                                              std::string_view name, const PlyVertex& v,
                                              unsigned threads, const AsciiCuts& cuts,
                                              const MappedFile* file);

}  // namespace ovr
