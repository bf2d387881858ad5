// Binary PLY bodies: fixed-size vertex rows decoded from the file's bytes on demand, rows with
// lists decoded at once.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cloud/ply_internal.h"
#include "cloud/progress.h"

namespace ovr {
namespace {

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

void _store_colour(ArrayCloud::Colours& colours, std::size_t at, double value) {
    std::visit(
        [&](auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (!std::is_same_v<V, std::monostate>)
                v[at] = static_cast<typename V::value_type>(value);
        },
        colours);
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
    if (!_ply_mul(e.count, row_size, need) || need > left) {
        _ply_fail_at(
            file, at,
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
            _ply_fail_at(
                file_, pos,
                fmt::format("file ends in element '{}' (row {} of {})", e.name, row, e.count));
    }
    const std::uint8_t* at() const { return bytes_.data() + pos; }

    // Reads a list's count and returns the byte size of its items.
    std::uint64_t list_bytes(const PlyProperty& p, const PlyElement& e, std::uint64_t row) {
        const std::size_t count_size = ply_type_size(p.count_type);
        need(count_size, e, row);
        const double count = _load_value(p.count_type, at(), swap_);
        if (count < 0)
            _ply_fail_at(file_, pos,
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
        auto cloud = std::make_unique<ArrayCloud>(
            std::vector<float>(3 * count), _ply_colour_storage<ArrayCloud>(e, layout, count));
        float* xyz = cloud->positions().data();
        // Intensities as they are until the last row gives their range.
        std::vector<double> intensity(layout.has(INTENSITY) ? count : 0);
        if (layout.has(CLASSIFICATION)) cloud->classification().resize(count);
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
                } else if (role == INTENSITY) {
                    intensity[row] = _load_value(p.type, at(), swap_);
                } else if (role == CLASSIFICATION) {
                    cloud->classification()[row] = _class_u8(_load_value(p.type, at(), swap_));
                }
                pos += size;
            }
        }
        if (layout.has(INTENSITY)) {
            std::optional<IntensityScale> scale =
                _ply_type_scale(e.properties[layout.index[INTENSITY]].type);
            if (!scale) {
                ValueRange range;
                for (const double v : intensity) range.add(v);
                scale = IntensityScale(range);
            }
            cloud->intensity().resize(count);
            for (std::size_t row = 0; row < count; ++row)
                cloud->intensity()[row] = (*scale)(intensity[row]);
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

// `f` called with a value of the C++ type of `type` (its value meaningless), for choosing a
// template by the type once.
template <class F>
decltype(auto) _with_type(PlyType type, F&& f) {
    switch (type) {
        case PlyType::int8:
            return f(std::int8_t{});
        case PlyType::uint8:
            return f(std::uint8_t{});
        case PlyType::int16:
            return f(std::int16_t{});
        case PlyType::uint16:
            return f(std::uint16_t{});
        case PlyType::int32:
            return f(std::int32_t{});
        case PlyType::uint32:
            return f(std::uint32_t{});
        case PlyType::float32:
            return f(float{});
        default:
            return f(double{});
    }
}

// Decodes a field of the n rows at base + rows[i] * stride (the value `at` bytes into the row)
// into its 16-bit intensity or class code.
using IntensityDecoder = void (*)(const std::uint8_t* base, std::size_t stride,
                                  const std::uint32_t* rows, std::size_t n, std::size_t at,
                                  const IntensityScale& scale, std::uint16_t* out);
using ClassDecoder = void (*)(const std::uint8_t* base, std::size_t stride,
                              const std::uint32_t* rows, std::size_t n, std::size_t at,
                              std::uint8_t* out);

template <class T, bool Swap>
void _decode_intensity(const std::uint8_t* base, std::size_t stride, const std::uint32_t* rows,
                       std::size_t n, std::size_t at, const IntensityScale& scale,
                       std::uint16_t* out) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = scale(static_cast<double>(_load<T>(base + rows[i] * stride + at, Swap)));
}

template <class T, bool Swap>
void _decode_class(const std::uint8_t* base, std::size_t stride, const std::uint32_t* rows,
                   std::size_t n, std::size_t at, std::uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const T v = _load<T>(base + rows[i] * stride + at, Swap);
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            out[i] = v;  // the usual type: already a class code
        } else {
            out[i] = _class_u8(static_cast<double>(v));
        }
    }
}

// The range of a field's finite values in n rows, every `stride` bytes from `src`, folded into
// `range`. Without branches, four rows at a time in lanes of their own: a value that is not
// finite (v - v is then NaN) compares false, and a lane that saw none stays empty (lo > hi).
template <class T, bool Swap>
void _observe(const std::uint8_t* src, std::size_t stride, std::size_t n, ValueRange& range) {
    constexpr int LANES = 4;
    T lo[LANES], hi[LANES];
    std::fill_n(lo, LANES, std::numeric_limits<T>::max());
    std::fill_n(hi, LANES, std::numeric_limits<T>::lowest());
    const auto add = [&](int k, T v) {
        bool keep = true;
        if constexpr (std::is_floating_point_v<T>) keep = v - v == T{0};
        lo[k] = keep && v < lo[k] ? v : lo[k];
        hi[k] = keep && v > hi[k] ? v : hi[k];
    };
    std::size_t i = 0;
    for (; i + LANES <= n; i += LANES, src += LANES * stride)
        for (int k = 0; k < LANES; ++k) add(k, _load<T>(src + k * stride, Swap));
    for (; i < n; ++i, src += stride) add(0, _load<T>(src, Swap));
    for (int k = 0; k < LANES; ++k) {
        if (lo[k] > hi[k]) continue;
        range.add(static_cast<double>(lo[k]));
        range.add(static_cast<double>(hi[k]));
    }
}

// A field's values as they are, of the rows at base + rows[i] * stride.
template <class T, bool Swap>
void _decode_values(const std::uint8_t* base, std::size_t stride, const std::uint32_t* rows,
                    std::size_t n, std::size_t at, float* out) {
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(_load<T>(base + rows[i] * stride + at, Swap));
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
        : base_(base),
          stride_(stride),
          count_(count),
          colours_(layout.colours),
          fields_(_ply_fields(layout)) {
        std::size_t offset = 0;
        for (std::size_t i = 0; i < e.properties.size(); ++i) {
            const int role = layout.roles[i];
            if (role <= BLUE) {
                offsets_[role] = offset;
                decoders_[role] = swap ? _column_decoder<true>(e.properties[i].type)
                                       : _column_decoder<false>(e.properties[i].type);
            } else if (role != OTHER) {
                field_at_[role - INTENSITY] = offset;
                field_type_[role - INTENSITY] = e.properties[i].type;
            }
            offset += ply_type_size(e.properties[i].type);
        }
        if (fields_ & FIELD_INTENSITY) {
            _with_type(field_type_[0], [&](auto v) {
                using T = decltype(v);
                intensity_ = swap ? _decode_intensity<T, true> : _decode_intensity<T, false>;
                observe_ = swap ? _observe<T, true> : _observe<T, false>;
                values_ = swap ? _decode_values<T, true> : _decode_values<T, false>;
            });
            const std::optional<IntensityScale> scale = _ply_type_scale(field_type_[0]);
            observed_ = !scale;
            scale_ = scale.value_or(IntensityScale());
        }
        if (fields_ & FIELD_CLASSIFICATION) {
            _with_type(field_type_[1], [&](auto v) {
                using T = decltype(v);
                class_ = swap ? _decode_class<T, true> : _decode_class<T, false>;
            });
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
    unsigned fields() const override { return fields_; }

    void read_fields(std::size_t first, const std::uint32_t* offsets, std::size_t n,
                     std::uint16_t* intensity, std::uint8_t* classification) const override {
        const std::uint8_t* base = base_ + first * stride_;
        if (intensity != nullptr)
            intensity_(base, stride_, offsets, n, field_at_[0], scale_, intensity);
        if (classification != nullptr)
            class_(base, stride_, offsets, n, field_at_[1], classification);
    }
    bool intensity_observed() const override { return observed_; }
    void observe_intensity(std::size_t first, std::size_t n, ValueRange& range) const override {
        observe_(base_ + first * stride_ + field_at_[0], stride_, n, range);
    }
    void read_intensity_values(std::size_t first, const std::uint32_t* offsets, std::size_t n,
                               float* values) const override {
        values_(base_ + first * stride_, stride_, offsets, n, field_at_[0], values);
    }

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
    // The intensity and the class: where in a row, their types and decoders.
    unsigned fields_;
    std::array<std::size_t, 2> field_at_{};
    std::array<PlyType, 2> field_type_{};
    IntensityDecoder intensity_ = nullptr;
    void (*observe_)(const std::uint8_t*, std::size_t, std::size_t, ValueRange&) = nullptr;
    void (*values_)(const std::uint8_t*, std::size_t, const std::uint32_t*, std::size_t,
                    std::size_t, float*) = nullptr;
    ClassDecoder class_ = nullptr;
    bool observed_ = false;  // scaled over the values' range: found by the finalisation
    IntensityScale scale_;
};

}  // namespace

std::unique_ptr<RawCloud> _ply_read_binary(std::span<const std::uint8_t> bytes,
                                           std::string_view name, const PlyVertex& v) {
    const PlyHeader& header = v.header;
    const PlyElement& vertex = v.element();
    const VertexLayout& layout = v.layout;
    const std::size_t before = v.index;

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

}  // namespace ovr
