// The PLY header: its grammar, the property types and the vertex element's layout.
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "cloud/file_text.h"
#include "cloud/ply.h"
#include "cloud/ply_internal.h"

namespace ovr {

// ---------------------------------------------------------------------------------------------
// Errors

[[noreturn]] void _ply_fail_at(std::string_view file, std::size_t offset, const std::string& what) {
    throw Error(fmt::format("{}: byte {}: {}", file, offset, what));
}

// Carries no byte offset because the missing coordinate that `_ply_vertex_layout` reports has no
// line of its own to point at. Never returning is what lets callers read an optional or a token
// straight after the check that guards it.
[[noreturn]] void _ply_fail(std::string_view file, const std::string& what) {
    throw Error(fmt::format("{}: {}", file, what));
}

// ---------------------------------------------------------------------------------------------
// Types

namespace {

struct TypeName {
    std::string_view name;
    PlyType type;
};
// The order of the rows matters: `_ply_type_name` returns the first row with a given type, so the
// short spelling has to stay above the sized one. With this order `uint8` comes back as "uchar".
constexpr std::array<TypeName, 16> TYPE_NAMES{{
    {"char", PlyType::int8},
    {"int8", PlyType::int8},
    {"uchar", PlyType::uint8},
    {"uint8", PlyType::uint8},
    {"short", PlyType::int16},
    {"int16", PlyType::int16},
    {"ushort", PlyType::uint16},
    {"uint16", PlyType::uint16},
    {"int", PlyType::int32},
    {"int32", PlyType::int32},
    {"uint", PlyType::uint32},
    {"uint32", PlyType::uint32},
    {"float", PlyType::float32},
    {"float32", PlyType::float32},
    {"double", PlyType::float64},
    {"float64", PlyType::float64},
}};

// The match is exact and case-sensitive, so "Float" gives nullopt, which `parse_ply_header` turns
// into an "unknown property type" error.
std::optional<PlyType> _type_from_name(std::string_view name) {
    for (const auto& t : TYPE_NAMES)
        if (t.name == name) return t.type;
    return std::nullopt;
}

}  // namespace

std::string_view _ply_type_name(PlyType type) {
    for (const auto& t : TYPE_NAMES)
        if (t.type == type) return t.name;
    return "?";
}

// Decides by exclusion, so a further non-integer type would have to be named here, or it would be
// accepted as the count type of a list.
bool _ply_is_integer(PlyType type) {
    return type != PlyType::float32 && type != PlyType::float64;
}

// ---------------------------------------------------------------------------------------------
// Header

namespace {

// A newline is left out because the parser has already cut the text at '\n'. The '\r' has to be
// here so that files with CRLF line ends split into the same tokens: "ply\r" gives just "ply".
constexpr std::string_view WHITESPACE = " \t\r\v\f";

// The tokens are views into the buffer behind `line`, so they must not outlive it; the parser
// copies the names it keeps into strings. A blank line gives an empty vector.
std::vector<std::string_view> _split(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (true) {
        i = line.find_first_not_of(WHITESPACE, i);
        if (i == std::string_view::npos) break;
        std::size_t j = line.find_first_of(WHITESPACE, i);
        // The last token may run to the end of the line. Using the size here keeps the length
        // right, and the next search then starts at the end, finds nothing and ends the loop.
        if (j == std::string_view::npos) j = line.size();
        out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

std::size_t ply_type_size(PlyType type) {
    switch (type) {
        case PlyType::int8:
        case PlyType::uint8:
            return 1;
        case PlyType::int16:
        case PlyType::uint16:
            return 2;
        case PlyType::int32:
        case PlyType::uint32:
        case PlyType::float32:
            return 4;
        case PlyType::float64:
            return 8;
    }
    // Reached only by a value outside the enumerators listed above. With no `default` in the
    // switch, compilers can warn when a new type is not handled.
    return 0;
}

// `bytes` may run on past the header, since reading stops at the 'end_header' line. Each pass
// takes one line and either stores it in `header`, skips it or throws with the byte offset where
// that line starts.
PlyHeader parse_ply_header(std::span<const std::uint8_t> bytes, std::string_view name) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    PlyHeader header;
    bool have_format = false;
    std::size_t pos = 0;
    for (std::size_t line_no = 0;; ++line_no) {
        // On the first pass this holds only for empty input. Later it means that the last line has
        // been consumed without an 'end_header', whether or not that line ended in a newline.
        if (pos >= text.size()) {
            if (line_no == 0) _ply_fail_at(name, 0, "not a PLY file (empty)");
            _ply_fail_at(name, text.size(), "header ends without an 'end_header' line");
        }
        const std::size_t start = pos;
        std::size_t nl = text.find('\n', pos);
        const std::string_view line =
            text.substr(start, (nl == text.npos ? text.size() : nl) - start);
        // Moves past the newline: for "ply\n" the newline is at 3 and the next line starts at 4. A
        // last line without one moves to the end of the text, so the check at the top of the loop
        // stops the next pass.
        pos = (nl == text.npos) ? text.size() : nl + 1;
        const auto tok = _split(line);

        if (line_no == 0) {
            if (tok.size() != 1 || tok[0] != "ply")
                _ply_fail_at(name, 0, "not a PLY file (the first line is not 'ply')");
            continue;
        }
        if (tok.empty()) continue;  // a blank line carries nothing
        const std::string_view key = tok[0];
        // Tested ahead of the other keywords, so such lines may stand anywhere after the first
        // one, even before 'format', and their text is not checked.
        if (key == "comment" || key == "obj_info") continue;
        if (key == "end_header") {
            if (tok.size() != 1)
                _ply_fail_at(name, start, "malformed end_header line " + quote_file_text(line));
            if (!have_format) _ply_fail_at(name, start, "header has no 'format' line");
            // `pos` is already past the newline of this line, so the offset is that of the first
            // data byte, or the size of the input when nothing follows.
            header.data_offset = pos;
            return header;
        }
        if (key == "format") {
            if (have_format) _ply_fail_at(name, start, "second 'format' line");
            if (tok.size() != 3)
                _ply_fail_at(name, start, "malformed format line " + quote_file_text(line));
            if (tok[1] == "ascii") {
                header.format = PlyFormat::ascii;
            } else if (tok[1] == "binary_little_endian") {
                header.format = PlyFormat::binary_little_endian;
            } else if (tok[1] == "binary_big_endian") {
                header.format = PlyFormat::binary_big_endian;
            } else {
                _ply_fail_at(name, start, "unknown format " + quote_file_text(tok[1]));
            }
            have_format = true;
        } else if (key == "element") {
            if (tok.size() != 3)
                _ply_fail_at(name, start, "malformed element line " + quote_file_text(line));
            PlyElement e;
            e.name = std::string(tok[1]);
            e.header_offset = start;
            const auto* first = tok[2].data();
            const auto* last = first + tok[2].size();
            // `from_chars` stops at the first character that is not part of the number, so the
            // pointer is compared with the end of the token: "12abc" parses as 12 but is refused.
            // A count too large for the field sets `ec` and is refused too.
            const auto r = std::from_chars(first, last, e.count);
            if (r.ec != std::errc() || r.ptr != last)
                _ply_fail_at(name, start, "bad element count " + quote_file_text(tok[2]));
            header.elements.push_back(std::move(e));
        } else if (key == "property") {
            // A property belongs to the element line most recently read, and calling `back()` on
            // an empty vector below would be undefined.
            if (header.elements.empty())
                _ply_fail_at(name, start, "property line before any element line");
            PlyProperty p;
            // Only the type position is tested, so "property float list" is still a scalar
            // property whose name is "list".
            if (tok.size() >= 2 && tok[1] == "list") {
                if (tok.size() != 5)
                    _ply_fail_at(name, start, "malformed property line " + quote_file_text(line));
                const auto count_type = _type_from_name(tok[2]);
                const auto item_type = _type_from_name(tok[3]);
                if (!count_type)
                    _ply_fail_at(name, start, "unknown property type " + quote_file_text(tok[2]));
                if (!item_type)
                    _ply_fail_at(name, start, "unknown property type " + quote_file_text(tok[3]));
                if (!_ply_is_integer(*count_type))
                    _ply_fail_at(
                        name, start,
                        "list count type " + quote_file_text(tok[2]) + " is not an integer type");
                // For a list, `type` holds the type of the items and `count_type` that of the
                // number stored before them; a scalar property sets only `type`.
                p.is_list = true;
                p.count_type = *count_type;
                p.type = *item_type;
                p.name = std::string(tok[4]);
            } else {
                if (tok.size() != 3)
                    _ply_fail_at(name, start, "malformed property line " + quote_file_text(line));
                const auto type = _type_from_name(tok[1]);
                if (!type)
                    _ply_fail_at(name, start, "unknown property type " + quote_file_text(tok[1]));
                p.type = *type;
                p.name = std::string(tok[2]);
            }
            header.elements.back().properties.push_back(std::move(p));
        } else {
            _ply_fail_at(name, start, "unknown header line " + quote_file_text(line));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Vertex layout

namespace {

// The order follows `Role` from X to BLUE (0 to 5), so that one number serves as the index here
// and as the role in the layout.
constexpr std::array<std::string_view, 6> ROLE_NAMES{"x", "y", "z", "red", "green", "blue"};

// The names of the fields, in any case: what scanners and point-cloud tools write.
constexpr std::array<std::string_view, 2> INTENSITY_NAMES{"intensity", "scalar_intensity"};
constexpr std::array<std::string_view, 3> CLASS_NAMES{"classification", "scalar_classification",
                                                      "class"};

// Only `name` is lowered, and only in A to Z whatever the locale, so the entries of `names` must
// be lower case. The four-iterator `equal` also compares lengths: "Class" matches "class", but
// "classes" does not.
template <std::size_t N>
bool _named_any(std::string_view name, const std::array<std::string_view, N>& names) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) {
        return std::equal(name.begin(), name.end(), n.begin(), n.end(), [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        });
    });
}

}  // namespace

// Fills two maps that mirror each other: `roles` from property to role and `index` from role to
// property. For the properties x, y, z, Intensity, intensity, the role INTENSITY gets index 3 and
// property 4 stays OTHER.
VertexLayout _ply_vertex_layout(const PlyElement& vertex, std::string_view file) {
    VertexLayout layout;
    // The array starts out zeroed, and 0 is a valid property index, so absence has to be marked
    // with -1 before the loop tests for it.
    layout.index.fill(-1);
    layout.roles.assign(vertex.properties.size(), OTHER);
    for (std::size_t i = 0; i < vertex.properties.size(); ++i) {
        const auto& p = vertex.properties[i];
        // The first property of a name wins; a list of that name is no coordinate, colour or
        // field.
        if (p.is_list) continue;
        for (int r = 0; r < 6; ++r) {
            // Coordinates and colours are matched in lower case only, unlike the intensity and
            // class names below.
            if (p.name == ROLE_NAMES[r] && layout.index[r] < 0) {
                layout.index[r] = static_cast<int>(i);
                layout.roles[i] = r;
            }
        }
        if (layout.roles[i] != OTHER) continue;
        for (const auto& [role, is_named] :
             {std::pair{INTENSITY, _named_any(p.name, INTENSITY_NAMES)},
              std::pair{CLASSIFICATION, _named_any(p.name, CLASS_NAMES)}}) {
            if (is_named && layout.index[role] < 0) {
                layout.index[role] = static_cast<int>(i);
                layout.roles[i] = role;
            }
        }
    }
    for (int r = X; r <= Z; ++r)
        if (layout.index[r] < 0)
            _ply_fail(file, fmt::format("element 'vertex' has no '{}' property", ROLE_NAMES[r]));
    layout.colours = layout.index[RED] >= 0 && layout.index[GREEN] >= 0 && layout.index[BLUE] >= 0;
    // Colours are all or nothing. With red and green but no blue, both properties go back to
    // OTHER, but their `index` entries stay set, so `colours` and not `has(RED)` tells whether
    // there are colours.
    if (!layout.colours)
        for (int r = RED; r <= BLUE; ++r)
            if (layout.index[r] >= 0) layout.roles[layout.index[r]] = OTHER;
    return layout;
}

std::optional<IntensityScale> _ply_type_scale(PlyType type) {
    switch (type) {
        case PlyType::int8:
            return IntensityScale(-128.0, 127.0);
        case PlyType::uint8:
            return IntensityScale(0.0, 255.0);
        case PlyType::int16:
            return IntensityScale(-32768.0, 32767.0);
        case PlyType::uint16:
            return IntensityScale(0.0, 65535.0);
        // 32-bit integers and both floating-point types end here, and their scale comes from the
        // values themselves.
        default:
            return std::nullopt;
    }
}

// Colours of a decoded (ascii or variable-size binary) vertex element are held in their stored
// type when it is 8- or 16-bit unsigned, else as float: the type that holds them, when there are
// colours.
std::optional<PlyType> _ply_colour_type(const PlyElement& vertex, const VertexLayout& layout) {
    // Has to come first: without colours an index may be -1, which must not be used to look up a
    // property.
    if (!layout.colours) return std::nullopt;
    const PlyType r = vertex.properties[layout.index[RED]].type;
    const PlyType g = vertex.properties[layout.index[GREEN]].type;
    const PlyType b = vertex.properties[layout.index[BLUE]].type;
    // All three channels must share the type. Red as `uint8` with green as `uint16` gives
    // `float32`, and so do three `int8` channels.
    if (r == g && g == b && (r == PlyType::uint8 || r == PlyType::uint16)) return r;
    return PlyType::float32;
}

}  // namespace ovr
