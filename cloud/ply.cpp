#include "cloud/ply.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <tuple>
#include <variant>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/uninit_array.h"
#include "cloud/file_text.h"
#include "cloud/finalize.h"
#include "cloud/fresh_memory.h"
#include "cloud/mapped_file.h"
#include "cloud/progress.h"

namespace ovr {
namespace {

// Rows decoded between two progress reports of a row-by-row read.
constexpr std::size_t PROGRESS_ROWS = 4096;

// ---------------------------------------------------------------------------------------------
// Errors

[[noreturn]] void _fail_at(std::string_view file, std::size_t offset, const std::string& what) {
    throw Error(fmt::format("{}: byte {}: {}", file, offset, what));
}

[[noreturn]] void _fail(std::string_view file, const std::string& what) {
    throw Error(fmt::format("{}: {}", file, what));
}

// ---------------------------------------------------------------------------------------------
// Types

struct TypeName {
    std::string_view name;
    PlyType type;
};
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

std::optional<PlyType> _type_from_name(std::string_view name) {
    for (const auto& t : TYPE_NAMES)
        if (t.name == name) return t.type;
    return std::nullopt;
}

std::string_view _type_name(PlyType type) {
    for (const auto& t : TYPE_NAMES)
        if (t.type == type) return t.name;
    return "?";
}

// The largest value a type can hold, as float (infinity for the floating-point types).
float _type_limit(PlyType type) {
    switch (type) {
        case PlyType::int8:
            return 127.0f;
        case PlyType::uint8:
            return 255.0f;
        case PlyType::int16:
            return 32767.0f;
        case PlyType::uint16:
            return 65535.0f;
        case PlyType::int32:
            return 2147483647.0f;
        case PlyType::uint32:
            return 4294967295.0f;
        default:
            return std::numeric_limits<float>::infinity();
    }
}

bool _is_integer(PlyType type) {
    return type != PlyType::float32 && type != PlyType::float64;
}

// The integer range of a type, for range checks of ascii values and list counts.
std::pair<std::int64_t, std::int64_t> _integer_range(PlyType type) {
    switch (type) {
        case PlyType::int8:
            return {-128, 127};
        case PlyType::uint8:
            return {0, 255};
        case PlyType::int16:
            return {-32768, 32767};
        case PlyType::uint16:
            return {0, 65535};
        case PlyType::int32:
            return {std::numeric_limits<std::int32_t>::min(),
                    std::numeric_limits<std::int32_t>::max()};
        default:
            return {0, std::numeric_limits<std::uint32_t>::max()};
    }
}

template <class T>
T _load(const std::uint8_t* p, bool swap) {
    using U = std::conditional_t<
        sizeof(T) == 1, std::uint8_t,
        std::conditional_t<sizeof(T) == 2, std::uint16_t,
                           std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    U u;
    std::memcpy(&u, p, sizeof u);
    if constexpr (sizeof(U) > 1) {
        if (swap) {
            // Compilers turn this loop into one byte-swap instruction.
            U r = 0;
            for (std::size_t i = 0; i < sizeof(U); ++i)
                r = static_cast<U>((r << 8) | ((u >> (8 * i)) & 0xff));
            u = r;
        }
    }
    return std::bit_cast<T>(u);
}

// One binary value of any type, widened to double (exact for every PLY type).
double _load_value(PlyType type, const std::uint8_t* p, bool swap) {
    switch (type) {
        case PlyType::int8:
            return _load<std::int8_t>(p, swap);
        case PlyType::uint8:
            return _load<std::uint8_t>(p, swap);
        case PlyType::int16:
            return _load<std::int16_t>(p, swap);
        case PlyType::uint16:
            return _load<std::uint16_t>(p, swap);
        case PlyType::int32:
            return _load<std::int32_t>(p, swap);
        case PlyType::uint32:
            return _load<std::uint32_t>(p, swap);
        case PlyType::float32:
            return _load<float>(p, swap);
        case PlyType::float64:
            return _load<double>(p, swap);
    }
    return 0.0;
}

// ---------------------------------------------------------------------------------------------
// Header

constexpr std::string_view WHITESPACE = " \t\r\v\f";

std::vector<std::string_view> _split(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (true) {
        i = line.find_first_not_of(WHITESPACE, i);
        if (i == std::string_view::npos) break;
        std::size_t j = line.find_first_of(WHITESPACE, i);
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
    return 0;
}

PlyHeader parse_ply_header(std::span<const std::uint8_t> bytes, std::string_view name) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    PlyHeader header;
    bool have_format = false;
    std::size_t pos = 0;
    for (std::size_t line_no = 0;; ++line_no) {
        if (pos >= text.size()) {
            if (line_no == 0) _fail_at(name, 0, "not a PLY file (empty)");
            _fail_at(name, text.size(), "header ends without an 'end_header' line");
        }
        const std::size_t start = pos;
        std::size_t nl = text.find('\n', pos);
        const std::string_view line =
            text.substr(start, (nl == text.npos ? text.size() : nl) - start);
        pos = (nl == text.npos) ? text.size() : nl + 1;
        const auto tok = _split(line);

        if (line_no == 0) {
            if (tok.size() != 1 || tok[0] != "ply")
                _fail_at(name, 0, "not a PLY file (the first line is not 'ply')");
            continue;
        }
        if (tok.empty()) continue;  // a blank line carries nothing
        const std::string_view key = tok[0];
        if (key == "comment" || key == "obj_info") continue;
        if (key == "end_header") {
            if (tok.size() != 1)
                _fail_at(name, start, "malformed end_header line " + quote_file_text(line));
            if (!have_format) _fail_at(name, start, "header has no 'format' line");
            header.data_offset = pos;
            return header;
        }
        if (key == "format") {
            if (have_format) _fail_at(name, start, "second 'format' line");
            if (tok.size() != 3)
                _fail_at(name, start, "malformed format line " + quote_file_text(line));
            if (tok[1] == "ascii") {
                header.format = PlyFormat::ascii;
            } else if (tok[1] == "binary_little_endian") {
                header.format = PlyFormat::binary_little_endian;
            } else if (tok[1] == "binary_big_endian") {
                header.format = PlyFormat::binary_big_endian;
            } else {
                _fail_at(name, start, "unknown format " + quote_file_text(tok[1]));
            }
            have_format = true;
        } else if (key == "element") {
            if (tok.size() != 3)
                _fail_at(name, start, "malformed element line " + quote_file_text(line));
            PlyElement e;
            e.name = std::string(tok[1]);
            e.header_offset = start;
            const auto* first = tok[2].data();
            const auto* last = first + tok[2].size();
            const auto r = std::from_chars(first, last, e.count);
            if (r.ec != std::errc() || r.ptr != last)
                _fail_at(name, start, "bad element count " + quote_file_text(tok[2]));
            header.elements.push_back(std::move(e));
        } else if (key == "property") {
            if (header.elements.empty())
                _fail_at(name, start, "property line before any element line");
            PlyProperty p;
            if (tok.size() >= 2 && tok[1] == "list") {
                if (tok.size() != 5)
                    _fail_at(name, start, "malformed property line " + quote_file_text(line));
                const auto count_type = _type_from_name(tok[2]);
                const auto item_type = _type_from_name(tok[3]);
                if (!count_type)
                    _fail_at(name, start, "unknown property type " + quote_file_text(tok[2]));
                if (!item_type)
                    _fail_at(name, start, "unknown property type " + quote_file_text(tok[3]));
                if (!_is_integer(*count_type))
                    _fail_at(
                        name, start,
                        "list count type " + quote_file_text(tok[2]) + " is not an integer type");
                p.is_list = true;
                p.count_type = *count_type;
                p.type = *item_type;
                p.name = std::string(tok[4]);
            } else {
                if (tok.size() != 3)
                    _fail_at(name, start, "malformed property line " + quote_file_text(line));
                const auto type = _type_from_name(tok[1]);
                if (!type)
                    _fail_at(name, start, "unknown property type " + quote_file_text(tok[1]));
                p.type = *type;
                p.name = std::string(tok[2]);
            }
            header.elements.back().properties.push_back(std::move(p));
        } else {
            _fail_at(name, start, "unknown header line " + quote_file_text(line));
        }
    }
}

namespace {

// ---------------------------------------------------------------------------------------------
// Vertex layout

enum Role : int { X, Y, Z, RED, GREEN, BLUE, OTHER };
constexpr std::array<std::string_view, 6> ROLE_NAMES{"x", "y", "z", "red", "green", "blue"};

struct VertexLayout {
    std::vector<int> roles;      // per property: X ... BLUE or OTHER
    std::array<int, 6> index{};  // property index of each role, -1 when absent
    bool colours = false;
};

VertexLayout _vertex_layout(const PlyElement& vertex, std::string_view file) {
    VertexLayout layout;
    layout.index.fill(-1);
    layout.roles.assign(vertex.properties.size(), OTHER);
    for (std::size_t i = 0; i < vertex.properties.size(); ++i) {
        const auto& p = vertex.properties[i];
        for (int r = 0; r < 6; ++r) {
            // The first property of a name wins; a list of that name is no coordinate or colour.
            if (p.name == ROLE_NAMES[r] && layout.index[r] < 0 && !p.is_list) {
                layout.index[r] = static_cast<int>(i);
                layout.roles[i] = r;
            }
        }
    }
    for (int r = X; r <= Z; ++r)
        if (layout.index[r] < 0)
            _fail(file, fmt::format("element 'vertex' has no '{}' property", ROLE_NAMES[r]));
    layout.colours = layout.index[RED] >= 0 && layout.index[GREEN] >= 0 && layout.index[BLUE] >= 0;
    if (!layout.colours)
        for (int r = RED; r <= BLUE; ++r)
            if (layout.index[r] >= 0) layout.roles[layout.index[r]] = OTHER;
    return layout;
}

// Colours of a decoded (ascii or variable-size binary) vertex element are held in their stored
// type when it is 8- or 16-bit unsigned, else as float: the type that holds them, when there are
// colours.
std::optional<PlyType> _colour_type(const PlyElement& vertex, const VertexLayout& layout) {
    if (!layout.colours) return std::nullopt;
    const PlyType r = vertex.properties[layout.index[RED]].type;
    const PlyType g = vertex.properties[layout.index[GREEN]].type;
    const PlyType b = vertex.properties[layout.index[BLUE]].type;
    if (r == g && g == b && (r == PlyType::uint8 || r == PlyType::uint16)) return r;
    return PlyType::float32;
}

template <class Cloud>
typename Cloud::Colours _colour_storage(const PlyElement& vertex, const VertexLayout& layout,
                                        std::size_t count) {
    const std::optional<PlyType> type = _colour_type(vertex, layout);
    if (!type) return std::monostate{};
    auto make = [&](auto array) -> typename Cloud::Colours {
        _resize_fresh(array, 3 * count);
        return array;
    };
    if (*type == PlyType::uint8) return make(typename Cloud::template Array<std::uint8_t>());
    if (*type == PlyType::uint16) return make(typename Cloud::template Array<std::uint16_t>());
    return make(typename Cloud::template Array<float>());
}

void _store_colour(ArrayCloud::Colours& colours, std::size_t at, double value) {
    std::visit(
        [&](auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (!std::is_same_v<V, std::monostate>)
                v[at] = static_cast<typename V::value_type>(value);
        },
        colours);
}

// a * b, or false when it does not fit in 64 bits.
bool _mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return false;
    out = a * b;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Binary

bool _fixed_row_size(const PlyElement& e, std::uint64_t& size) {
    size = 0;
    for (const auto& p : e.properties) {
        if (p.is_list) return false;
        size += ply_type_size(p.type);
    }
    return true;
}

// The smallest a row can be: every scalar, and the count of every list.
std::uint64_t _min_row_size(const PlyElement& e) {
    std::uint64_t size = 0;
    for (const auto& p : e.properties) size += ply_type_size(p.is_list ? p.count_type : p.type);
    return size;
}

// Checks that the element's rows, of at least `row_size` bytes each, fit into the `left` bytes
// that follow `at`.
void _check_rows_fit(std::string_view file, const PlyElement& e, std::uint64_t row_size,
                     std::size_t at, std::size_t left) {
    std::uint64_t need = 0;
    if (!_mul(e.count, row_size, need) || need > left) {
        _fail_at(file, at,
                 fmt::format("element '{}' declares {} rows of {} bytes, but only {} bytes follow",
                             e.name, e.count, row_size, left));
    }
}

class BinaryReader {
  public:
    BinaryReader(std::span<const std::uint8_t> bytes, std::string_view file, bool swap)
        : bytes_(bytes), file_(file), swap_(swap) {}

    std::size_t pos = 0;

    void need(std::uint64_t n, const PlyElement& e, std::uint64_t row) const {
        if (n > bytes_.size() - pos)
            _fail_at(file_, pos,
                     fmt::format("file ends in element '{}' (row {} of {})", e.name, row, e.count));
    }
    const std::uint8_t* at() const { return bytes_.data() + pos; }

    // Reads a list's count and returns the byte size of its items.
    std::uint64_t list_bytes(const PlyProperty& p, const PlyElement& e, std::uint64_t row) {
        const std::size_t count_size = ply_type_size(p.count_type);
        need(count_size, e, row);
        const double count = _load_value(p.count_type, at(), swap_);
        if (count < 0)
            _fail_at(file_, pos,
                     fmt::format("negative list count {} in element '{}'",
                                 static_cast<std::int64_t>(count), e.name));
        pos += count_size;
        return static_cast<std::uint64_t>(count) * ply_type_size(p.type);  // < 2^35: no overflow
    }

    void skip_element(const PlyElement& e) {
        std::uint64_t row_size = 0;
        if (_fixed_row_size(e, row_size)) {
            _check_rows_fit(file_, e, row_size, pos, bytes_.size() - pos);
            pos += static_cast<std::size_t>(e.count * row_size);
            return;
        }
        _check_rows_fit(file_, e, _min_row_size(e), pos, bytes_.size() - pos);
        for (std::uint64_t row = 0; row < e.count; ++row) {
            for (const auto& p : e.properties) {
                const std::uint64_t n = p.is_list ? list_bytes(p, e, row) : ply_type_size(p.type);
                need(n, e, row);
                pos += static_cast<std::size_t>(n);
            }
        }
    }

    // A vertex element with list properties: rows differ in size, so decode them one by one.
    std::unique_ptr<RawCloud> read_variable_vertex(const PlyElement& e,
                                                   const VertexLayout& layout) {
        _check_rows_fit(file_, e, _min_row_size(e), pos, bytes_.size() - pos);
        const auto count = static_cast<std::size_t>(e.count);
        auto cloud = std::make_unique<ArrayCloud>(std::vector<float>(3 * count),
                                                  _colour_storage<ArrayCloud>(e, layout, count));
        float* xyz = cloud->positions().data();
        _progress_stage("reading", count);
        for (std::size_t row = 0; row < count; ++row) {
            if (row % PROGRESS_ROWS == PROGRESS_ROWS - 1) _progress_add(PROGRESS_ROWS);
            for (std::size_t i = 0; i < e.properties.size(); ++i) {
                const auto& p = e.properties[i];
                if (p.is_list) {
                    const std::uint64_t n = list_bytes(p, e, row);
                    need(n, e, row);
                    pos += static_cast<std::size_t>(n);
                    continue;
                }
                const std::size_t size = ply_type_size(p.type);
                need(size, e, row);
                const int role = layout.roles[i];
                if (role <= Z) {
                    xyz[3 * row + role] = static_cast<float>(_load_value(p.type, at(), swap_));
                } else if (role <= BLUE) {
                    _store_colour(cloud->colours(), 3 * row + (role - RED),
                                  _load_value(p.type, at(), swap_));
                }
                pos += size;
            }
        }
        return cloud;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::string_view file_;
    bool swap_;
};

// Decodes n values of one column (every `stride` bytes from src) into out[0], out[3], ...
using ColumnDecoder = void (*)(const std::uint8_t* src, std::size_t stride, std::size_t n,
                               float* out);

template <class T, bool Swap>
void _decode_column(const std::uint8_t* src, std::size_t stride, std::size_t n, float* out) {
    for (std::size_t i = 0; i < n; ++i, src += stride)
        out[3 * i] = static_cast<float>(_load<T>(src, Swap));
}

template <bool Swap>
ColumnDecoder _column_decoder(PlyType type) {
    switch (type) {
        case PlyType::int8:
            return _decode_column<std::int8_t, Swap>;
        case PlyType::uint8:
            return _decode_column<std::uint8_t, Swap>;
        case PlyType::int16:
            return _decode_column<std::int16_t, Swap>;
        case PlyType::uint16:
            return _decode_column<std::uint16_t, Swap>;
        case PlyType::int32:
            return _decode_column<std::int32_t, Swap>;
        case PlyType::uint32:
            return _decode_column<std::uint32_t, Swap>;
        case PlyType::float32:
            return _decode_column<float, Swap>;
        case PlyType::float64:
            return _decode_column<double, Swap>;
    }
    return nullptr;
}

// Hardware prefetchers stop at 4 KiB page boundaries, and a mapped file's pages are small: asking
// for the bytes a page ahead keeps the stream flowing (about 15% less time on large clouds).
// A prefetch never faults, so reaching past the end of the mapping is harmless (the address is
// computed as an integer, so no out-of-range pointer is formed either).
inline void _prefetch_page_ahead(const std::uint8_t* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + 4096));
#else
    (void)p;
#endif
}

// The most common layout of large clouds: float x, y, z and uchar red, green, blue, in the file's
// (little-endian) byte order, at any offsets within the row.
void _decode_float_uchar_rows(const std::uint8_t* src, std::size_t stride, std::size_t n,
                              const std::array<std::size_t, 6>& off, float* xyz, float* rgb) {
    for (std::size_t i = 0; i < n; ++i, src += stride) {
        _prefetch_page_ahead(src);
        for (int k = 0; k < 3; ++k) std::memcpy(&xyz[3 * i + k], src + off[k], 4);
        if (rgb != nullptr)
            for (int k = 0; k < 3; ++k) rgb[3 * i + k] = static_cast<float>(src[off[3 + k]]);
    }
}

// A binary vertex element with fixed-size rows, decoded from the file's bytes on demand.
class PlyBinaryCloud final : public RawCloud {
  public:
    PlyBinaryCloud(const std::uint8_t* base, std::size_t stride, std::size_t count,
                   const PlyElement& e, const VertexLayout& layout, bool swap)
        : base_(base), stride_(stride), count_(count), colours_(layout.colours) {
        std::size_t offset = 0;
        for (std::size_t i = 0; i < e.properties.size(); ++i) {
            const int role = layout.roles[i];
            if (role != OTHER) {
                offsets_[role] = offset;
                decoders_[role] = swap ? _column_decoder<true>(e.properties[i].type)
                                       : _column_decoder<false>(e.properties[i].type);
            }
            offset += ply_type_size(e.properties[i].type);
        }
        if (colours_)
            for (int r = RED; r <= BLUE; ++r)
                colour_limit_ =
                    std::max(colour_limit_, _type_limit(e.properties[layout.index[r]].type));
        fast_ = !swap;
        for (int r = X; r <= Z; ++r)
            fast_ = fast_ && e.properties[layout.index[r]].type == PlyType::float32;
        if (colours_)
            for (int r = RED; r <= BLUE; ++r)
                fast_ = fast_ && e.properties[layout.index[r]].type == PlyType::uint8;
        if (std::endian::native != std::endian::little) fast_ = false;
    }

    std::size_t size() const override { return count_; }
    std::size_t colour_rows() const override { return colours_ ? count_ : 0; }
    float colour_limit() const override { return colour_limit_; }

    void read_rows(std::size_t first, const std::uint32_t* rows, std::size_t n, float* xyz,
                   float* rgb) const override {
        const std::uint8_t* base = base_ + first * stride_;
        if (!fast_) {
            for (std::size_t i = 0; i < n; ++i)
                read(first + rows[i], 1, xyz + 3 * i, rgb != nullptr ? rgb + 3 * i : nullptr);
            return;
        }
        for (std::size_t i = 0; i < n; ++i)
            _decode_float_uchar_rows(base + rows[i] * stride_, stride_, 1, offsets_, xyz + 3 * i,
                                     colours_ && rgb != nullptr ? rgb + 3 * i : nullptr);
    }

    void read(std::size_t first, std::size_t n, float* xyz, float* rgb) const override {
        const std::uint8_t* src = base_ + first * stride_;
        if (fast_) {
            _decode_float_uchar_rows(src, stride_, n, offsets_, xyz, colours_ ? rgb : nullptr);
            return;
        }
        for (int k = 0; k < 3; ++k) decoders_[k](src + offsets_[k], stride_, n, xyz + k);
        if (rgb != nullptr && colours_)
            for (int k = 0; k < 3; ++k)
                decoders_[3 + k](src + offsets_[3 + k], stride_, n, rgb + k);
    }

  private:
    const std::uint8_t* base_;
    std::size_t stride_;
    std::size_t count_;
    bool colours_;
    bool fast_ = false;
    float colour_limit_ = 0.0f;
    std::array<std::size_t, 6> offsets_{};
    std::array<ColumnDecoder, 6> decoders_{};
};

// ---------------------------------------------------------------------------------------------
// ASCII

// The separators of an ascii body: space, tab, and the line and page ends.
inline bool _is_space(char c) {
    constexpr std::uint64_t SPACES = (std::uint64_t{1} << ' ') | (std::uint64_t{1} << '\t') |
                                     (std::uint64_t{1} << '\n') | (std::uint64_t{1} << '\r') |
                                     (std::uint64_t{1} << '\v') | (std::uint64_t{1} << '\f');
    const auto u = static_cast<unsigned char>(c);
    return u <= ' ' && ((SPACES >> u) & 1) != 0;
}

inline bool _is_digit(char c) {
    return static_cast<unsigned char>(c - '0') < 10;
}

// The powers of ten a double holds exactly.
constexpr std::array<double, 23> EXACT_POWERS_OF_TEN{1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Where fewer than this many bytes are left, the plain parsers below check for the end of the
// bytes at every character; before that they need not, since they look at no more characters
// than this (a sign, 20 digits, a point, 20 digits, an exponent of e, a sign and 5 digits, and
// the character after the token).
constexpr std::ptrdiff_t PLAIN_SPAN = 64;

// Whether `p` is at `end`; never when `Checked` is false (the caller saw PLAIN_SPAN bytes left).
template <bool Checked>
inline bool _at_end(const char* p, const char* end) {
    if constexpr (Checked) {
        return p == end;
    } else {
        (void)p;
        (void)end;
        return false;
    }
}

// The value of a plain decimal token at `p` (before `end`): [-]digits[.digits][(e|E)[+|-]digits]
// ending at a separator or at `end`, whose digits make an integer of at most 2^53 and whose
// power of ten is within 10^-22 .. 10^22. Both are then exact doubles and one division or
// multiplication of them rounds correctly: the result is the double from_chars gives for the
// token. Returns the token's end, or null for any other token, which the general parse then reads
// (and reports, when it is bad).
template <bool Checked>
inline const char* _plain_decimal(const char* p, const char* end, double& value) {
    const bool negative = *p == '-';
    if (negative) ++p;
    std::uint64_t digits = 0;
    const char* q = p;
    for (; !_at_end<Checked>(q, end) && q - p < 20; ++q) {
        const auto d = static_cast<unsigned char>(*q - '0');
        if (d >= 10) break;
        digits = 10 * digits + d;
    }
    const auto whole = q - p;
    std::ptrdiff_t fraction = 0;
    if (whole == 0) return nullptr;
    if (!_at_end<Checked>(q, end) && *q == '.') {
        const char* f = ++q;
        for (; !_at_end<Checked>(q, end) && q - f < 20; ++q) {
            const auto d = static_cast<unsigned char>(*q - '0');
            if (d >= 10) break;
            digits = 10 * digits + d;
        }
        fraction = q - f;
        if (fraction == 0) return nullptr;
    }
    if (whole + fraction > 19) return nullptr;  // `digits` may have wrapped
    std::ptrdiff_t exponent = -fraction;
    if (!_at_end<Checked>(q, end) && (*q == 'e' || *q == 'E')) {
        ++q;
        const bool down = !_at_end<Checked>(q, end) && *q == '-';
        if (!_at_end<Checked>(q, end) && (*q == '-' || *q == '+')) ++q;
        const char* first = q;
        int e = 0;
        for (; !_at_end<Checked>(q, end) && _is_digit(*q) && q - first < 4; ++q)
            e = 10 * e + (*q - '0');
        if (q == first) return nullptr;
        exponent += down ? -e : e;
    }
    // A 21st digit, a fifth exponent digit or any other character ends no plain token.
    if (!_at_end<Checked>(q, end) && !_is_space(*q)) return nullptr;
    if (digits > (std::uint64_t{1} << 53) || exponent < -22 || exponent > 22) return nullptr;
    double v = static_cast<double>(digits);
    v = exponent < 0 ? v / EXACT_POWERS_OF_TEN[static_cast<std::size_t>(-exponent)]
                     : v * EXACT_POWERS_OF_TEN[static_cast<std::size_t>(exponent)];
    value = negative ? -v : v;
    return q;
}

// The value of a plain integer token at `p`: [-]digits (at most 18) ending at a separator or at
// `end`, as from_chars reads it; null for any other token.
template <bool Checked>
inline const char* _plain_integer(const char* p, const char* end, std::int64_t& value) {
    const bool negative = *p == '-';
    if (negative) ++p;
    std::int64_t v = 0;
    const char* q = p;
    for (; !_at_end<Checked>(q, end) && q - p < 18; ++q) {
        const auto d = static_cast<unsigned char>(*q - '0');
        if (d >= 10) break;
        v = 10 * v + d;
    }
    if (q == p || (!_at_end<Checked>(q, end) && !_is_space(*q))) return nullptr;  // or 19 digits
    value = negative ? -v : v;
    return q;
}

// Number of '\n' in [p, end).
std::size_t _count_lines(const char* p, const char* end) {
    std::size_t n = 0;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i newline = _mm_set1_epi8('\n');
    while (end - p >= 16) {
        // Each byte lane counts up to 255 matches (a match compares as -1) before the lanes are
        // summed.
        const std::size_t steps =
            std::min<std::size_t>(255, static_cast<std::size_t>(end - p) / 16);
        __m128i lanes = _mm_setzero_si128();
        for (std::size_t i = 0; i < steps; ++i, p += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, newline));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    }
#endif
    for (; p != end; ++p) n += *p == '\n';
    return n;
}

// A vertex element decoded from text. Its arrays are not zeroed when made: the parse writes every
// value, each thread its own rows' pages first.
using PlyTextCloud = BasicArrayCloud<UninitAllocator>;

class AsciiReader {
  public:
    AsciiReader(std::span<const std::uint8_t> bytes, std::string_view file, std::size_t pos)
        : begin_(reinterpret_cast<const char*>(bytes.data())),
          p_(begin_ + pos),
          end_(begin_ + bytes.size()),
          file_(file) {}

    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

    const char* position() const { return p_; }

    // This reader, moved to `start`.
    AsciiReader at(const char* start) const {
        AsciiReader r(*this);
        r.p_ = start;
        return r;
    }

    // Whether only separators lie between here and `next`; moves past them.
    bool skip_to(const char* next) {
        while (p_ < next && _is_space(*p_)) ++p_;
        return p_ == next;
    }

    // Where a part of an element's rows starts, and its first row.
    struct TextPart {
        const char* start = nullptr;
        std::size_t first_row = 0;
    };

    // Rows of an element, from the first token on, in parts of about PART_ROWS rows, as they lie
    // when every row takes one line: a part starts at a line start and its first row is the
    // number of lines before it. Only parts that start below `count` rows are made. Lines are
    // counted on up to `threads` threads.
    std::vector<TextPart> line_parts(std::size_t count, std::size_t threads) {
        const std::vector<Range> ranges =
            split_ranges(static_cast<std::size_t>(end_ - p_) < PARALLEL_MIN_BYTES ? 1 : threads);
        const std::size_t n = ranges.size();
        std::vector<std::vector<TextPart>> marks(n);
        std::vector<std::size_t> lines(n, 0);
        run_parts(n, static_cast<unsigned>(n), [&](std::size_t i) {
            lines[i] = _mark_lines(ranges[i].start, i + 1 < n ? ranges[i + 1].start : end_,
                                   PART_ROWS, marks[i]);
        });
        std::vector<TextPart> parts;
        std::size_t first = 0;
        for (std::size_t i = 0; i < n && first < count; ++i) {
            parts.push_back({ranges[i].start, first});
            for (const TextPart& m : marks[i]) {
                if (first + m.first_row >= count) break;
                parts.push_back({m.start, first + m.first_row});
            }
            first += lines[i];
        }
        return parts;
    }

    // Moves to the next token; fails when there is none.
    void to_token(const PlyElement& e, std::uint64_t row) {
        while (p_ != end_ && _is_space(*p_)) ++p_;
        if (p_ == end_)
            _fail_at(file_, offset(),
                     fmt::format("file ends in element '{}' (row {} of {})", e.name, row, e.count));
    }

    std::string_view token(const PlyElement& e, std::uint64_t row) {
        to_token(e, row);
        const char* start = p_;
        while (p_ != end_ && !_is_space(*p_)) ++p_;
        return {start, static_cast<std::size_t>(p_ - start)};
    }

    // A value of a property of type `type`, as a double (integers range-checked). Plain tokens
    // are read here; every other one by `general_value`.
    double value(const PlyProperty& p, PlyType type, const PlyElement& e, std::uint64_t row) {
        to_token(e, row);
        if (_is_integer(type)) {
            std::int64_t v = 0;
            const char* q = _plain_integer<true>(p_, end_, v);
            const auto [lo, hi] = _integer_range(type);
            if (q != nullptr && v >= lo && v <= hi) {
                p_ = q;
                return static_cast<double>(v);
            }
        } else {
            double v = 0;
            if (const char* q = _plain_decimal<true>(p_, end_, v)) {
                p_ = q;
                return v;
            }
        }
        return general_value(p, type, e, row);
    }

    // `value` for any token: signs, exponents, infinities and NaN, values out of range.
    double general_value(const PlyProperty& p, PlyType type, const PlyElement& e,
                         std::uint64_t row) {
        const std::string_view tok = token(e, row);
        std::string_view digits = tok;
        if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+')
            digits.remove_prefix(1);
        const char* first = digits.data();
        const char* last = first + digits.size();
        if (_is_integer(type)) {
            std::int64_t v = 0;
            const auto r = std::from_chars(first, last, v);
            const auto [lo, hi] = _integer_range(type);
            if (r.ec == std::errc() && r.ptr == last && v >= lo && v <= hi)
                return static_cast<double>(v);
        } else {
            double v = 0;
            const auto r = std::from_chars(first, last, v);
            // from_chars reports out-of-range for overflow and underflow; a value that overflows
            // is infinite in the file's own precision, one that underflows is zero.
            if (r.ptr == last && r.ec == std::errc()) return v;
            if (r.ptr == last && r.ec == std::errc::result_out_of_range)
                return _out_of_range_value(digits);
        }
        _fail_at(file_, offset() - tok.size(),
                 fmt::format("expected a {} value for property '{}' of element '{}' (row {}), "
                             "found {}",
                             _type_name(type), p.name, e.name, row, quote_file_text(tok)));
    }

    std::uint64_t list_count(const PlyProperty& p, const PlyElement& e, std::uint64_t row) {
        const double n = value(p, p.count_type, e, row);
        if (n < 0)
            _fail_at(file_, offset(),
                     fmt::format("negative list count {} in element '{}'",
                                 static_cast<std::int64_t>(n), e.name));
        return static_cast<std::uint64_t>(n);
    }

    void skip_row(const PlyElement& e, std::uint64_t row) {
        for (const auto& p : e.properties) {
            if (!p.is_list) {
                token(e, row);
                continue;
            }
            const std::uint64_t n = list_count(p, e, row);
            for (std::uint64_t k = 0; k < n; ++k) token(e, row);
        }
    }

    void skip_element(const PlyElement& e) {
        if (e.properties.empty()) return;  // rows without properties hold no tokens
        for (std::uint64_t row = 0; row < e.count; ++row) skip_row(e, row);
    }

    // Fails when the rest of the file cannot hold the element's rows: every value takes at least
    // one character and one separator.
    void check_room(const PlyElement& e) const {
        std::uint64_t need = 0;
        const std::size_t left = static_cast<std::size_t>(end_ - p_);
        if (!_mul(e.count, 2 * e.properties.size(), need) || need > left + 1) {
            _fail_at(file_, offset(),
                     fmt::format("element '{}' declares {} rows of {} values, more than the {} "
                                 "bytes that follow can hold",
                                 e.name, e.count, e.properties.size(), left));
        }
    }

    std::unique_ptr<RawCloud> read_vertex(const PlyElement& e, const VertexLayout& layout,
                                          std::size_t threads) {
        check_room(e);
        const auto count = static_cast<std::size_t>(e.count);
        FloatArray positions;
        _resize_fresh(positions, 3 * count);
        auto cloud = std::make_unique<PlyTextCloud>(
            std::move(positions), _colour_storage<PlyTextCloud>(e, layout, count));
        _progress_stage("reading", count);
        std::visit(
            [&](auto& colours) {
                using C = std::decay_t<decltype(colours)>;
                if constexpr (std::is_same_v<C, std::monostate>) {
                    read_all_rows(e, layout, threads, cloud->positions().data(),
                                  static_cast<float*>(nullptr));
                } else {
                    read_all_rows(e, layout, threads, cloud->positions().data(), colours.data());
                }
            },
            cloud->colours());
        return cloud;
    }

  private:
    // Below this many bytes of vertex body, more threads cost more than they save.
    static constexpr std::size_t PARALLEL_MIN_BYTES = 1 << 20;
    // Rows of a part (`line_parts`): enough that a part's set-up costs nothing, few enough that
    // the parts share out evenly between threads.
    static constexpr std::size_t PART_ROWS = 1 << 16;

    // Counts the '\n' in [p, end) and notes the line start after every `every`-th of them, with
    // the number of lines before it, unless that start is `end`.
    static std::size_t _mark_lines(const char* p, const char* end, std::size_t every,
                                   std::vector<TextPart>& marks) {
        constexpr std::size_t BLOCK = 1 << 14;
        std::size_t lines = 0, next = every;
        while (p != end) {
            const char* stop = static_cast<std::size_t>(end - p) > BLOCK ? p + BLOCK : end;
            const std::size_t n = _count_lines(p, stop);
            if (lines + n < next) {
                lines += n;
                p = stop;
                continue;
            }
            for (; p != stop; ++p) {
                if (*p != '\n' || ++lines != next) continue;
                if (p + 1 != end) marks.push_back({p + 1, lines});
                next += every;
            }
        }
        return lines;
    }

    // What a thread made of its range of the body.
    struct Range {
        const char* start = nullptr;  // a line start (the first: where the rows start)
        std::size_t lines = 0;        // '\n' in the range
        std::size_t first_row = 0;    // the row at `start` if every row takes one line
        std::size_t rows = 0;         // rows parsed from `start`
        const char* stop = nullptr;   // where they ended
        std::exception_ptr error;
    };

    template <class C>
    void read_all_rows(const PlyElement& e, const VertexLayout& layout, std::size_t threads,
                       float* xyz, C* rgb) {
        const auto count = static_cast<std::size_t>(e.count);
        if (static_cast<std::size_t>(end_ - p_) < PARALLEL_MIN_BYTES || threads < 2 || count < 2) {
            read_rows(e, layout, 0, count, xyz, rgb);
            return;
        }
        read_rows_in_ranges(e, layout, threads, xyz, rgb);
    }

    // What the rows' properties are read as.
    struct Column {
        enum Kind : std::uint8_t { skip, list, position, colour } kind = skip;
        bool integer = false;
        int slot = 0;  // the position's or colour's component
        std::int64_t lo = 0, hi = 0;
    };

    static std::vector<Column> _columns(const PlyElement& e, const VertexLayout& layout) {
        std::vector<Column> columns(e.properties.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const PlyProperty& p = e.properties[i];
            Column& c = columns[i];
            const int role = layout.roles[i];
            if (p.is_list) {
                c.kind = Column::list;
            } else if (role <= Z) {
                c.kind = Column::position;
                c.slot = role;
            } else if (role <= BLUE) {
                c.kind = Column::colour;
                c.slot = role - RED;
            }
            c.integer = _is_integer(p.type);
            if (c.integer) std::tie(c.lo, c.hi) = _integer_range(p.type);
        }
        return columns;
    }

    // A row of scalar columns read from `p` when every value's token is plain and in range, and
    // at least PLAIN_SPAN bytes are left where each token starts: the row's values are written at
    // index `row` and its end returned. Null otherwise; only this row's values may have been
    // written, and the general path reads the row again.
    template <class C>
    static const char* _plain_row(const char* p, const char* end,
                                  const std::vector<Column>& columns, std::size_t row, float* xyz,
                                  C* rgb) {
        for (const Column& c : columns) {
            while (p != end && _is_space(*p)) ++p;
            if (end - p < PLAIN_SPAN) return nullptr;
            if (c.kind == Column::skip) {
                while (p != end && !_is_space(*p)) ++p;
                continue;
            }
            double v = 0;
            if (c.integer) {
                std::int64_t i = 0;
                const char* q = _plain_integer<false>(p, end, i);
                if (q == nullptr || i < c.lo || i > c.hi) return nullptr;
                v = static_cast<double>(i);
                p = q;
            } else {
                p = _plain_decimal<false>(p, end, v);
                if (p == nullptr) return nullptr;
            }
            if (c.kind == Column::position) {
                xyz[3 * row + c.slot] = static_cast<float>(v);
            } else {
                rgb[3 * row + c.slot] = static_cast<C>(v);
            }
        }
        return p;
    }

  public:
    // Rows [first, last) of the vertex element, from the current position into the arrays, row
    // `out_first` going to their start.
    template <class C>
    void read_rows(const PlyElement& e, const VertexLayout& layout, std::size_t first,
                   std::size_t last, float* xyz, C* rgb, std::size_t out_first = 0) {
        const std::vector<Column> columns = _columns(e, layout);
        const bool scalars = std::none_of(columns.begin(), columns.end(),
                                          [](const Column& c) { return c.kind == Column::list; });
        for (std::size_t row = first; row < last; ++row) {
            if (row % PROGRESS_ROWS == PROGRESS_ROWS - 1) _progress_add(PROGRESS_ROWS);
            const std::size_t at = row - out_first;
            if (scalars) {
                if (const char* q = _plain_row(p_, end_, columns, at, xyz, rgb)) {
                    p_ = q;
                    continue;
                }
            }
            for (std::size_t i = 0; i < columns.size(); ++i) {
                const Column& c = columns[i];
                switch (c.kind) {
                    case Column::position:
                        xyz[3 * at + c.slot] = static_cast<float>(
                            value(e.properties[i], e.properties[i].type, e, row));
                        break;
                    case Column::colour:
                        rgb[3 * at + c.slot] =
                            static_cast<C>(value(e.properties[i], e.properties[i].type, e, row));
                        break;
                    case Column::skip:
                        token(e, row);
                        break;
                    case Column::list: {
                        const std::uint64_t n = list_count(e.properties[i], e, row);
                        for (std::uint64_t k = 0; k < n; ++k) token(e, row);
                        break;
                    }
                }
            }
        }
    }

  private:
    // Moves to the first token and splits the rest of the file into up to `threads` ranges of
    // about equal size that start at line starts, the first where the rows start.
    std::vector<Range> split_ranges(std::size_t threads) {
        while (p_ != end_ && _is_space(*p_)) ++p_;
        std::vector<Range> ranges(1);
        ranges[0].start = p_;
        const std::size_t body = static_cast<std::size_t>(end_ - p_);
        for (std::size_t t = 1; t < threads; ++t) {
            const char* from = p_ + body / threads * t;
            const char* nl = static_cast<const char*>(
                std::memchr(from, '\n', static_cast<std::size_t>(end_ - from)));
            if (nl == nullptr || nl + 1 == end_) break;
            if (nl + 1 > ranges.back().start) ranges.emplace_back().start = nl + 1;
        }
        return ranges;
    }

    // Splits what follows into one range a thread at line starts; each thread counts its
    // range's lines, then parses as many rows from its start as its range has lines, into their
    // places, the first row being the lines before it. A range's work stands only if a single pass
    // would have started at the same place: when the rows before it ended at its start with
    // nothing but separators left before it. From the first range where that fails (rows that
    // span lines or share one, blank lines), this thread goes on alone from where the rows before
    // ended, as a single pass would. Errors come out as a single pass meets them.
    template <class C>
    void read_rows_in_ranges(const PlyElement& e, const VertexLayout& layout, std::size_t threads,
                             float* xyz, C* rgb) {
        const auto count = static_cast<std::size_t>(e.count);
        std::vector<Range> ranges = split_ranges(threads);
        const std::size_t n = ranges.size();
        run_parts(n, static_cast<unsigned>(n), [&](std::size_t i) {
            if (i + 1 < n) ranges[i].lines = _count_lines(ranges[i].start, ranges[i + 1].start);
        });
        for (std::size_t i = 1; i < n; ++i)
            ranges[i].first_row = ranges[i - 1].first_row + ranges[i - 1].lines;
        run_parts(n, static_cast<unsigned>(n), [&](std::size_t i) {
            Range& r = ranges[i];
            if (r.first_row >= count) return;
            r.rows = i + 1 < n ? std::min(r.lines, count - r.first_row) : count - r.first_row;
            AsciiReader part(*this);
            part.p_ = r.start;
            try {
                part.read_rows(e, layout, r.first_row, r.first_row + r.rows, xyz, rgb);
            } catch (...) {
                r.error = std::current_exception();
            }
            r.stop = part.p_;
        });
        std::size_t row = 0;
        for (const Range& r : ranges) {
            if (row == count) break;
            while (p_ < r.start && _is_space(*p_)) ++p_;
            if (p_ != r.start || r.first_row != row) {
                read_rows(e, layout, row, count, xyz, rgb);
                return;
            }
            if (r.error) std::rethrow_exception(r.error);
            p_ = r.stop;
            row = r.first_row + r.rows;
        }
    }

    static double _out_of_range_value(std::string_view digits) {
        // Decide overflow against underflow by the decimal exponent's sign, or by the digits
        // when there is no exponent (only overflow is possible then).
        const bool negative = !digits.empty() && digits[0] == '-';
        const auto e = digits.find_first_of("eE");
        const bool underflow =
            e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] == '-';
        if (underflow) return negative ? -0.0 : 0.0;
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    std::string_view file_;
};

// Thrown by a part whose rows did not end where the next part starts (rows that span or share
// lines, blank lines): the parts were not where a single pass finds the rows.
struct RowsAreNotLines {};

// The vertex rows of an ascii body, parsed a part at a time for `_finalize_parts`, so that no
// array of the whole element is made besides the output. The parts are where the rows are when
// each takes one line; a part checks that its rows end where the next part starts, and throws
// RowsAreNotLines when they do not. `C` is the type the whole-element read keeps the colours in,
// so that they come out as the same floats.
template <class C>
class AsciiParts final : public PartedCloud {
  public:
    // `file`, when given, holds the bytes: a part's text is released from memory once parsed.
    AsciiParts(const AsciiReader& reader, PlyElement e, const VertexLayout& layout,
               std::vector<AsciiReader::TextPart> parts, const MappedFile* file)
        : reader_(reader),
          e_(std::move(e)),
          layout_(layout),
          parts_(std::move(parts)),
          file_(file) {}

    std::size_t size() const override { return static_cast<std::size_t>(e_.count); }
    std::size_t parts() const override { return parts_.size(); }
    std::size_t part_first(std::size_t p) const override {
        return p < parts_.size() ? parts_[p].first_row : size();
    }
    bool has_colours() const override { return layout_.colours; }

    void decode(std::size_t p, const Sink& sink) const override {
        AsciiReader r = reader_.at(parts_[p].start);
        constexpr std::size_t BLOCK = 1024;
        float xyz[3 * BLOCK], rgb[3 * BLOCK];
        C stored[3 * BLOCK];
        const std::size_t last = part_first(p + 1);
        for (std::size_t first = part_first(p); first < last; first += BLOCK) {
            const std::size_t n = std::min(BLOCK, last - first);
            r.read_rows(e_, layout_, first, first + n, xyz, stored, first);
            if (layout_.colours) {
                for (std::size_t i = 0; i < 3 * n; ++i) rgb[i] = static_cast<float>(stored[i]);
            }
            sink(n, xyz, layout_.colours ? rgb : nullptr);
        }
        const char* start = parts_[p].start;
        if (file_ != nullptr)
            file_->release({reinterpret_cast<const std::uint8_t*>(start),
                            static_cast<std::size_t>(r.position() - start)});
        if (p + 1 < parts_.size() && !r.skip_to(parts_[p + 1].start)) throw RowsAreNotLines{};
    }

  private:
    AsciiReader reader_;
    PlyElement e_;
    VertexLayout layout_;
    std::vector<AsciiReader::TextPart> parts_;
    const MappedFile* file_;
};

// The header of a PLY file and where its vertex element is.
struct PlyVertex {
    PlyHeader header;
    std::size_t index = 0;  // of the vertex element, in header.elements
    VertexLayout layout;
    const PlyElement& element() const { return header.elements[index]; }
};

PlyVertex _find_vertex(std::span<const std::uint8_t> bytes, std::string_view name) {
    PlyVertex v{parse_ply_header(bytes, name), 0, {}};
    const auto& elements = v.header.elements;
    const auto it = std::find_if(elements.begin(), elements.end(),
                                 [](const PlyElement& e) { return e.name == "vertex"; });
    if (it == elements.end()) _fail(name, "no 'vertex' element in the header");
    v.index = static_cast<std::size_t>(it - elements.begin());
    v.layout = _vertex_layout(*it, name);
    return v;
}

// An ascii reader at the vertex element's rows.
AsciiReader _ascii_at_vertex(std::span<const std::uint8_t> bytes, std::string_view name,
                             const PlyVertex& v) {
    AsciiReader reader(bytes, name, v.header.data_offset);
    for (std::size_t i = 0; i < v.index; ++i) reader.skip_element(v.header.elements[i]);
    return reader;
}

// The vertex rows of an ascii file as parts, or null when the file is binary or its vertex
// element has no rows or a list property: those are read whole.
std::unique_ptr<PartedCloud> _ascii_parts(std::span<const std::uint8_t> bytes,
                                          std::string_view name, const PlyVertex& v,
                                          unsigned threads, const MappedFile* file) {
    const PlyElement& e = v.element();
    if (v.header.format != PlyFormat::ascii || e.count == 0 ||
        std::any_of(e.properties.begin(), e.properties.end(),
                    [](const PlyProperty& p) { return p.is_list; })) {
        return nullptr;
    }
    AsciiReader reader = _ascii_at_vertex(bytes, name, v);
    reader.check_room(e);
    auto parts = reader.line_parts(static_cast<std::size_t>(e.count), thread_count(threads));
    auto make = [&](auto stored) -> std::unique_ptr<PartedCloud> {
        using C = decltype(stored);
        return std::make_unique<AsciiParts<C>>(reader, e, v.layout, std::move(parts), file);
    };
    const std::optional<PlyType> type = _colour_type(e, v.layout);
    if (type == PlyType::uint8) return make(std::uint8_t{});
    if (type == PlyType::uint16) return make(std::uint16_t{});
    return make(float{});
}

// `read_ply` of a file whose header was read into `v`.
std::unique_ptr<RawCloud> _read_ply(std::span<const std::uint8_t> bytes, std::string_view name,
                                    const PlyVertex& v, unsigned threads) {
    const PlyHeader& header = v.header;
    const PlyElement& vertex = v.element();
    const VertexLayout& layout = v.layout;
    const std::size_t before = v.index;

    if (header.format == PlyFormat::ascii) {
        AsciiReader reader = _ascii_at_vertex(bytes, name, v);
        return reader.read_vertex(vertex, layout, thread_count(threads));
    }

    const bool file_little = header.format == PlyFormat::binary_little_endian;
    const bool swap = file_little != (std::endian::native == std::endian::little);
    BinaryReader reader(bytes, name, swap);
    reader.pos = header.data_offset;
    for (std::size_t i = 0; i < before; ++i) reader.skip_element(header.elements[i]);

    std::uint64_t stride = 0;
    if (!_fixed_row_size(vertex, stride)) return reader.read_variable_vertex(vertex, layout);
    _check_rows_fit(name, vertex, stride, reader.pos, bytes.size() - reader.pos);
    return std::make_unique<PlyBinaryCloud>(reader.at(), static_cast<std::size_t>(stride),
                                            static_cast<std::size_t>(vertex.count), vertex, layout,
                                            swap);
}

// A PLY file's cloud; `file`, when given, holds `bytes`.
LoadedCloud _load_ply(std::span<const std::uint8_t> bytes, std::string_view name,
                      std::int64_t max_points, const OptionalCenter& target_center,
                      CloudLayout layout, unsigned threads, const MappedFile* file) {
    const PlyVertex v = _find_vertex(bytes, name);
    if (const auto parts = _ascii_parts(bytes, name, v, threads, file)) {
        try {
            return _finalize_parts(*parts, max_points, target_center, "PLY", layout);
        } catch (const RowsAreNotLines&) {
            // Rows that do not take a line each: the element is read whole below.
        }
    }
    const auto raw = _read_ply(bytes, name, v, threads);
    return _finalize_cloud(*raw, max_points, target_center, "PLY", layout);
}

}  // namespace

std::unique_ptr<RawCloud> read_ply(std::span<const std::uint8_t> bytes, std::string_view name,
                                   unsigned threads) {
    return _read_ply(bytes, name, _find_vertex(bytes, name), threads);
}

LoadedCloud load_ply(const std::filesystem::path& path, std::int64_t max_points,
                     const OptionalCenter& target_center, CloudLayout layout) {
    log("Loading PLY: " + path.string());
    const MappedFile file(path);
    return _load_ply(file.bytes(), path.string(), max_points, target_center, layout, 0, &file);
}

LoadedCloud load_ply_bytes(std::span<const std::uint8_t> bytes, std::string_view name,
                           std::int64_t max_points, const OptionalCenter& target_center,
                           CloudLayout layout, unsigned threads) {
    return _load_ply(bytes, name, max_points, target_center, layout, threads, nullptr);
}

}  // namespace ovr
