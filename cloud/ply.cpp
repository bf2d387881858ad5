#include "cloud/ply.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "cloud/file_text.h"
#include "cloud/finalize.h"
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
// type when it is 8- or 16-bit unsigned, else as float.
ArrayCloud::Colours _colour_storage(const PlyElement& vertex, const VertexLayout& layout,
                                    std::size_t count) {
    if (!layout.colours) return std::monostate{};
    const PlyType r = vertex.properties[layout.index[RED]].type;
    const PlyType g = vertex.properties[layout.index[GREEN]].type;
    const PlyType b = vertex.properties[layout.index[BLUE]].type;
    if (r == g && g == b && r == PlyType::uint8) return std::vector<std::uint8_t>(3 * count);
    if (r == g && g == b && r == PlyType::uint16) return std::vector<std::uint16_t>(3 * count);
    return std::vector<float>(3 * count);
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
                                                  _colour_storage(e, layout, count));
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

bool _is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

class AsciiReader {
  public:
    AsciiReader(std::span<const std::uint8_t> bytes, std::string_view file, std::size_t pos)
        : begin_(reinterpret_cast<const char*>(bytes.data())),
          p_(begin_ + pos),
          end_(begin_ + bytes.size()),
          file_(file) {}

    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

    std::string_view token(const PlyElement& e, std::uint64_t row) {
        while (p_ != end_ && _is_space(*p_)) ++p_;
        if (p_ == end_)
            _fail_at(file_, offset(),
                     fmt::format("file ends in element '{}' (row {} of {})", e.name, row, e.count));
        const char* start = p_;
        while (p_ != end_ && !_is_space(*p_)) ++p_;
        return {start, static_cast<std::size_t>(p_ - start)};
    }

    // A value of a property of type `type`, as a double (integers range-checked).
    double value(const PlyProperty& p, PlyType type, const PlyElement& e, std::uint64_t row) {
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

    std::unique_ptr<RawCloud> read_vertex(const PlyElement& e, const VertexLayout& layout) {
        // Every value takes at least one character and one separator.
        std::uint64_t need = 0;
        const std::size_t left = static_cast<std::size_t>(end_ - p_);
        if (!_mul(e.count, 2 * e.properties.size(), need) || need > left + 1) {
            _fail_at(file_, offset(),
                     fmt::format("element '{}' declares {} rows of {} values, more than the {} "
                                 "bytes that follow can hold",
                                 e.name, e.count, e.properties.size(), left));
        }
        const auto count = static_cast<std::size_t>(e.count);
        auto cloud = std::make_unique<ArrayCloud>(std::vector<float>(3 * count),
                                                  _colour_storage(e, layout, count));
        float* xyz = cloud->positions().data();
        auto& colours = cloud->colours();
        _progress_stage("reading", count);
        std::size_t split = 0;
        std::size_t split_row = 0;
        if (left >= PARALLEL_MIN_BYTES && std::thread::hardware_concurrency() >= 2 &&
            _plan_split(count, split, split_row)) {
            read_rows_in_two(e, layout, split, split_row, xyz, colours);
        } else {
            read_rows(e, layout, 0, count, xyz, colours);
        }
        return cloud;
    }

  private:
    // Below this many bytes of vertex body, a second thread costs more than it saves.
    static constexpr std::size_t PARALLEL_MIN_BYTES = 1 << 20;

    // Rows [first, last) of the vertex element, from the current position into the arrays.
    void read_rows(const PlyElement& e, const VertexLayout& layout, std::size_t first,
                   std::size_t last, float* xyz, ArrayCloud::Colours& colours) {
        for (std::size_t row = first; row < last; ++row) {
            if (row % PROGRESS_ROWS == PROGRESS_ROWS - 1) _progress_add(PROGRESS_ROWS);
            for (std::size_t i = 0; i < e.properties.size(); ++i) {
                const auto& p = e.properties[i];
                const int role = layout.roles[i];
                if (p.is_list) {
                    const std::uint64_t n = list_count(p, e, row);
                    for (std::uint64_t k = 0; k < n; ++k) token(e, row);
                } else if (role == OTHER) {
                    token(e, row);
                } else if (role <= Z) {
                    xyz[3 * row + role] = static_cast<float>(value(p, p.type, e, row));
                } else {
                    _store_colour(colours, 3 * row + (role - RED), value(p, p.type, e, row));
                }
            }
        }
    }

    // Picks the line start nearest after the middle of what follows, and the row that starts
    // there if every row takes one line; false when that guess leaves one half empty.
    bool _plan_split(std::size_t count, std::size_t& split, std::size_t& split_row) const {
        const char* middle = p_ + (end_ - p_) / 2;
        const char* nl = static_cast<const char*>(
            std::memchr(middle, '\n', static_cast<std::size_t>(end_ - middle)));
        if (nl == nullptr || nl + 1 == end_) return false;
        split = static_cast<std::size_t>(nl + 1 - begin_);
        split_row = static_cast<std::size_t>(std::count(p_, nl + 1, '\n'));
        return split_row > 0 && split_row < count;
    }

    // Parses the rows before `split_row` here and the rest, from byte `split`, on a second
    // thread. The second half's work stands only if a single pass would have started it at
    // the same place: when the first half's rows end at the split with nothing but whitespace
    // left before it. Otherwise (rows that span lines or share one, blank lines) this thread
    // goes on from where its rows ended, as a single pass would. Errors come out as a single
    // pass meets them: the first half's before the second half's.
    void read_rows_in_two(const PlyElement& e, const VertexLayout& layout, std::size_t split,
                          std::size_t split_row, float* xyz, ArrayCloud::Colours& colours) {
        const auto count = static_cast<std::size_t>(e.count);
        AsciiReader tail(*this);
        tail.p_ = begin_ + split;
        std::exception_ptr tail_error;
        std::thread helper([&] {
            try {
                tail.read_rows(e, layout, split_row, count, xyz, colours);
            } catch (...) {
                tail_error = std::current_exception();
            }
        });
        std::exception_ptr head_error;
        try {
            read_rows(e, layout, 0, split_row, xyz, colours);
        } catch (...) {
            head_error = std::current_exception();
        }
        helper.join();
        if (head_error) std::rethrow_exception(head_error);
        const char* at_split = begin_ + split;
        while (p_ < at_split && _is_space(*p_)) ++p_;
        if (p_ != at_split) {
            read_rows(e, layout, split_row, count, xyz, colours);
            return;
        }
        if (tail_error) std::rethrow_exception(tail_error);
        p_ = tail.p_;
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

}  // namespace

std::unique_ptr<RawCloud> read_ply(std::span<const std::uint8_t> bytes, std::string_view name) {
    const PlyHeader header = parse_ply_header(bytes, name);
    const auto vertex_it = std::find_if(header.elements.begin(), header.elements.end(),
                                        [](const PlyElement& e) { return e.name == "vertex"; });
    if (vertex_it == header.elements.end()) _fail(name, "no 'vertex' element in the header");
    const PlyElement& vertex = *vertex_it;
    const VertexLayout layout = _vertex_layout(vertex, name);
    const auto before = static_cast<std::size_t>(vertex_it - header.elements.begin());

    if (header.format == PlyFormat::ascii) {
        AsciiReader reader(bytes, name, header.data_offset);
        for (std::size_t i = 0; i < before; ++i) reader.skip_element(header.elements[i]);
        return reader.read_vertex(vertex, layout);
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

LoadedCloud load_ply(const std::filesystem::path& path, std::int64_t max_points,
                     const OptionalCenter& target_center, CloudLayout layout) {
    log("Loading PLY: " + path.string());
    const MappedFile file(path);
    const auto raw = read_ply(file.bytes(), path.string());
    return _finalize_cloud(*raw, max_points, target_center, "PLY", layout);
}

}  // namespace ovr
