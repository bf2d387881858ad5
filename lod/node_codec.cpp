#include "lod/node_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace ovr {
namespace {

// The fields, in their order in the bytes.
constexpr std::size_t COLOUR = 3, INDEX = 4, INTENSITY = 5, FIELDS = 6;
constexpr std::size_t FIELD_HEADER = 12;
constexpr std::size_t HEAD_BYTES = FIELDS * FIELD_HEADER;
constexpr int MIN_EXPONENT = -149;  // of the lowest bit a float has (the smallest subnormal)
constexpr int MAX_EXPONENT = 127;
constexpr unsigned MULTIPLE_WIDTH = 24;  // the widest multiples a float converts exactly
// Values are decoded BLOCK at a time, a field after another: BLOCK * width bits is whole bytes.
constexpr std::size_t BLOCK = 256;

struct Field {
    std::uint8_t coding = CODING_PLAIN;
    std::uint8_t width = 0;
    std::int16_t exponent = 0;
    std::int64_t base = 0;
};

unsigned _bits(std::uint64_t range) {
    return range == 0 ? 0u : static_cast<unsigned>(std::bit_width(range));
}

std::uint32_t _float_bits(float v) {
    return std::bit_cast<std::uint32_t>(v);
}

// The floats' order as unsigned integers, and back.
std::uint32_t _ordered(std::uint32_t bits) {
    return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}
std::uint32_t _unordered(std::uint32_t u) {
    return (u & 0x80000000u) ? u & 0x7FFFFFFFu : ~u;
}

// 2^e as a float, for e in [MIN_EXPONENT, MAX_EXPONENT].
float _power_of_two(int e) {
    return e >= -126 ? std::bit_cast<float>(static_cast<std::uint32_t>(e + 127) << 23)
                     : std::bit_cast<float>(std::uint32_t{1} << (e - MIN_EXPONENT));
}

// The exponent of the lowest bit set in a float's value (MAX_EXPONENT for a zero).
int _lowest_bit(std::uint32_t bits) {
    const std::uint32_t stored = (bits >> 23) & 0xFF, mantissa = bits & 0x7FFFFF;
    if (stored == 0 && mantissa == 0) return MAX_EXPONENT;
    const std::uint32_t significand = stored == 0 ? mantissa : (mantissa | 0x800000);
    return (stored == 0 ? MIN_EXPONENT : static_cast<int>(stored) - 150) +
           std::countr_zero(significand);
}

// The points' values on `axis` as `smallest` + multiples of 2^exponent (each a whole multiple of
// it) into `out` (room for n), when they fit in fewer than `narrower` bits and come back bit for
// bit; their width, or 0 when they do not.
unsigned _as_multiples(const NodePoint* points, std::size_t n, int axis, float smallest,
                       int exponent, unsigned narrower, std::uint32_t* out) {
    // v / 2^exponent is a whole number: exact in a double, and below 2^61 here.
    const double inverse = std::ldexp(1.0, -exponent);
    const double k0 = double(smallest) * inverse;
    const float scale = _power_of_two(exponent);
    std::uint32_t most = 0;
    bool exact = true;
    for (std::size_t i = 0; i < n; ++i) {
        const float v = points[i].xyz[axis];
        const double d = double(v) * inverse - k0;
        if (!(d < double(std::uint32_t{1} << MULTIPLE_WIDTH))) return 0;
        const auto k = static_cast<std::uint32_t>(d);
        out[i] = k;
        most = std::max(most, k);
        const float back = smallest + static_cast<float>(static_cast<std::int32_t>(k)) * scale;
        exact = exact && _float_bits(back) == _float_bits(v);
    }
    const unsigned width = _bits(most);
    return exact && width < narrower ? width : 0;
}

// The grid's value of integer i on `axis`, by the arithmetic of the file's reader and the
// finalisation's shift.
float _on_grid(const PositionGrid& grid, int axis, std::int32_t i) {
    const auto k = static_cast<std::size_t>(axis);
    return static_cast<float>(i * grid.scale[k] + grid.offset[k]) + grid.shift[k];
}

// The integer of the grid whose value on `axis` has the bits of v, or none: the nearest to where
// v lies or, where the floats' steps there are coarser than the grid's and that one gives the
// next float, one of its neighbours.
std::optional<std::int32_t> _grid_integer(const PositionGrid& grid, int axis, float v) {
    const auto k = static_cast<std::size_t>(axis);
    const double t = (double(v) - double(grid.shift[k]) - grid.offset[k]) / grid.scale[k];
    if (!(t > -2147483648.5 && t < 2147483647.5)) return std::nullopt;
    const auto nearest = static_cast<std::int64_t>(std::nearbyint(t));
    const std::uint32_t bits = _float_bits(v);
    for (const std::int64_t i : {nearest, nearest - 1, nearest + 1}) {
        if (i < INT32_MIN || i > INT32_MAX) continue;
        if (_float_bits(_on_grid(grid, axis, static_cast<std::int32_t>(i))) == bits)
            return static_cast<std::int32_t>(i);
    }
    return std::nullopt;
}

// The points' values on `axis` (from `lowest` to `highest`) as the grid's integers less the
// smallest, `smallest`, into `out` (room for n), when every value is on the grid and they fit in
// fewer than `narrower` bits; their width, or 0 when they do not.
unsigned _as_grid(const NodePoint* points, std::size_t n, int axis, const PositionGrid& grid,
                  float lowest, float highest, unsigned narrower, std::uint32_t* out,
                  std::int32_t& smallest) {
    const auto k = static_cast<std::size_t>(axis);
    const double shift = grid.shift[k], offset = grid.offset[k], scale = grid.scale[k];
    // Where the values lie on the grid goes with them (each step of it rounds monotonically): when
    // both ends are within 32-bit integers, every value is.
    const double a = (double(lowest) - shift - offset) / scale,
                 b = (double(highest) - shift - offset) / scale;
    constexpr double LO = -2147483648.5, HI = 2147483647.5;
    if (!(a > LO && a < HI && b > LO && b < HI)) return 0;
    // First each value's nearest integer and whether it gives the value back, in a loop without
    // branches (the compiler's vectors take it); then the values that did not, one at a time.
    // Adding and taking away 1.5 * 2^52 rounds a double below 2^51 to a whole number.
    constexpr double ROUND = 6755399441055744.0;
    std::uint32_t missed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = (double(points[i].xyz[axis]) - shift - offset) / scale;
        const auto nearest = static_cast<std::int32_t>((t + ROUND) - ROUND);
        out[i] = static_cast<std::uint32_t>(nearest);
        missed |= _float_bits(_on_grid(grid, axis, nearest)) ^ _float_bits(points[i].xyz[axis]);
    }
    if (missed != 0)
        for (std::size_t i = 0; i < n; ++i) {
            const float v = points[i].xyz[axis];
            if (_float_bits(_on_grid(grid, axis, static_cast<std::int32_t>(out[i]))) ==
                _float_bits(v))
                continue;
            const std::optional<std::int32_t> integer = _grid_integer(grid, axis, v);
            if (!integer) return 0;
            out[i] = static_cast<std::uint32_t>(*integer);
        }
    std::int32_t lo = INT32_MAX, hi = INT32_MIN;
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<std::int32_t>(out[i]);
        lo = std::min(lo, v), hi = std::max(hi, v);
    }
    const unsigned width = _bits(static_cast<std::uint64_t>(std::int64_t{hi} - lo));
    if (width >= narrower) return 0;
    const auto base = static_cast<std::uint32_t>(lo);
    for (std::size_t i = 0; i < n; ++i) out[i] -= base;
    smallest = lo;
    return width;
}

// The narrowest exact coding of one axis of the points' positions, and each point's value as
// stored into `stored` (room for n; `scratch`, as much, may take its place: then the two are
// swapped).
Field _position_field(const NodePoint* points, std::size_t n, int axis, const PositionGrid* grid,
                      std::uint32_t*& stored, std::uint32_t*& scratch) {
    if (n == 0) return {CODING_ORDERED, 0, 0, 0};
    std::uint32_t lo = 0xFFFFFFFFu, hi = 0;
    bool negative_zero = false;
    int exponent = MAX_EXPONENT;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t bits = _float_bits(points[i].xyz[axis]);
        const std::uint32_t u = _ordered(bits);
        stored[i] = u;
        lo = std::min(lo, u), hi = std::max(hi, u);
        negative_zero = negative_zero || bits == 0x80000000u;
        exponent = std::min(exponent, _lowest_bit(bits));
    }
    const Field ordered{CODING_ORDERED, static_cast<std::uint8_t>(_bits(hi - lo)), 0, lo};
    Field best = ordered;
    // A width of 0 means the values are all one: the ordered coding has them.
    if (!negative_zero && ordered.width > 0 && exponent < MAX_EXPONENT) {
        const std::uint32_t smallest = _unordered(lo);
        const unsigned width = _as_multiples(points, n, axis, std::bit_cast<float>(smallest),
                                             exponent, best.width, scratch);
        if (width > 0) {
            std::swap(stored, scratch);
            best = {CODING_MULTIPLE, static_cast<std::uint8_t>(width),
                    static_cast<std::int16_t>(exponent), smallest};
        }
    }
    if (grid != nullptr && ordered.width > 0) {
        std::int32_t smallest = 0;
        const unsigned width =
            _as_grid(points, n, axis, *grid, std::bit_cast<float>(_unordered(lo)),
                     std::bit_cast<float>(_unordered(hi)), best.width, scratch, smallest);
        if (width > 0) {
            std::swap(stored, scratch);
            return {CODING_GRID, static_cast<std::uint8_t>(width), 0, smallest};
        }
    }
    if (best.coding == CODING_ORDERED)
        for (std::size_t i = 0; i < n; ++i) stored[i] -= lo;
    return best;
}

// The colour's four channels as one field, each channel's bits above the previous one's, and
// each point's value as stored (room for n).
Field _colour_field(const NodePoint* points, std::size_t n, std::uint32_t* stored) {
    // The smallest and largest byte of each channel, four channels a word: a channel's bytes
    // compared in a word of their own, each channel at once.
    std::array<std::uint32_t, 4> lo{0, 0, 0, 0}, hi{0, 0, 0, 0};
    if (n > 0) {
        std::uint32_t lo_rb = 0x00FF00FFu, lo_ga = 0x00FF00FFu, hi_rb = 0, hi_ga = 0;
        const auto min16 = [](std::uint32_t a, std::uint32_t b) {
            // Two 16-bit lanes, each below 256: their lane-wise minimum.
            const std::uint32_t l = std::min(a & 0xFFFFu, b & 0xFFFFu);
            const std::uint32_t h = std::min(a >> 16, b >> 16);
            return l | h << 16;
        };
        const auto max16 = [](std::uint32_t a, std::uint32_t b) {
            const std::uint32_t l = std::max(a & 0xFFFFu, b & 0xFFFFu);
            const std::uint32_t h = std::max(a >> 16, b >> 16);
            return l | h << 16;
        };
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t c = points[i].colour;
            const std::uint32_t rb = c & 0x00FF00FFu, ga = (c >> 8) & 0x00FF00FFu;
            lo_rb = min16(lo_rb, rb), hi_rb = max16(hi_rb, rb);
            lo_ga = min16(lo_ga, ga), hi_ga = max16(hi_ga, ga);
        }
        lo = {lo_rb & 0xFF, lo_ga & 0xFF, lo_rb >> 16, lo_ga >> 16};
        hi = {hi_rb & 0xFF, hi_ga & 0xFF, hi_rb >> 16, hi_ga >> 16};
    }
    Field f{CODING_CHANNELS, 0, 0, 0};
    unsigned widths = 0;
    std::array<unsigned, 4> shift{};
    for (std::size_t c = 0; c < 4; ++c) {
        const unsigned w = _bits(hi[c] - lo[c]);
        shift[c] = f.width;
        widths |= w << (4 * c);
        f.width = static_cast<std::uint8_t>(f.width + w);
        f.base |= static_cast<std::int64_t>(lo[c]) << (8 * c);
    }
    f.exponent = static_cast<std::int16_t>(static_cast<std::uint16_t>(widths));
    // No channel is below its base, so one subtraction takes the four bases off without borrows.
    const auto base = static_cast<std::uint32_t>(f.base);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t d = points[i].colour - base;
        stored[i] = (d & 0xFF) << shift[0] | ((d >> 8) & 0xFF) << shift[1] |
                    ((d >> 16) & 0xFF) << shift[2] | (d >> 24) << shift[3];
    }
    return f;
}

// A plain field of the values `value(point)` takes, and each point's value as stored (room for
// n).
template <class Value>
Field _plain_field(const NodePoint* points, std::size_t n, Value value, std::uint32_t* stored) {
    std::uint32_t lo = n == 0 ? 0 : 0xFFFFFFFFu, hi = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t v = value(points[i]);
        lo = std::min(lo, v), hi = std::max(hi, v);
    }
    for (std::size_t i = 0; i < n; ++i) stored[i] = value(points[i]) - lo;
    return {CODING_PLAIN, static_cast<std::uint8_t>(_bits(hi - lo)), 0, lo};
}

// n values of `width` bits, each below 2^width, into `out` from its first bit, least
// significant first; ceil(n * width / 8) bytes.
void _pack(const std::uint32_t* values, std::size_t n, unsigned width, unsigned char* out) {
    if (width == 0) return;
    std::uint64_t acc = 0;
    unsigned filled = 0;
    for (std::size_t i = 0; i < n; ++i) {
        acc |= std::uint64_t{values[i]} << filled;
        filled += width;
        if (filled >= 32) {
            const auto word = static_cast<std::uint32_t>(acc);
            std::memcpy(out, &word, 4);
            out += 4, acc >>= 32, filled -= 32;
        }
    }
    for (; filled > 0; out += 1, acc >>= 8) {
        *out = static_cast<unsigned char>(acc);
        filled = filled > 8 ? filled - 8 : 0;
    }
}

std::size_t _stream_bytes(std::size_t n, unsigned width) {
    return static_cast<std::size_t>((std::uint64_t{n} * width + 7) / 8);
}

std::uint64_t _load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// n values of W bits from `in` (the first at its first bit) into `out`, a group of eight (W
// bytes) at a time; reads up to 8 bytes past the last value's first byte.
template <unsigned W>
void _unpack_fast(const unsigned char* in, std::size_t n, std::uint32_t* out) {
    constexpr std::uint64_t MASK = (std::uint64_t{1} << W) - 1;
    for (std::size_t g = 0; g < n / 8; ++g, in += W, out += 8)
        for (unsigned j = 0; j < 8; ++j)
            out[j] = static_cast<std::uint32_t>((_load64(in + j * W / 8) >> (j * W % 8)) & MASK);
}

using UnpackFast = void (*)(const unsigned char*, std::size_t, std::uint32_t*);
template <std::size_t... W>
constexpr std::array<UnpackFast, sizeof...(W) + 1> _unpackers(std::index_sequence<W...>) {
    return {nullptr, &_unpack_fast<static_cast<unsigned>(W + 1)>...};
}
constexpr auto UNPACK = _unpackers(std::make_index_sequence<32>());

// n values of `width` bits from bit `bit` of `in`, of which `avail` bytes may be read, one at a
// time and never past them.
void _unpack_safe(const unsigned char* in, std::size_t avail, std::uint64_t bit, std::size_t n,
                  unsigned width, std::uint32_t* out) {
    const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
    for (std::size_t i = 0; i < n; ++i, bit += width) {
        std::uint64_t word = 0;
        const auto at = static_cast<std::size_t>(bit >> 3);
        std::memcpy(&word, in + at, std::min<std::size_t>(8, avail - at));
        out[i] = static_cast<std::uint32_t>((word >> (bit & 7)) & mask);
    }
}

// Values [first, first + n) of a field (n at most BLOCK) into `out`; `in` holds the field's
// stream and `avail` bytes may be read from it.
void _unpack(const unsigned char* in, std::size_t avail, std::size_t first, std::size_t n,
             unsigned width, std::uint32_t* out) {
    if (width == 0) {
        std::fill_n(out, n, 0u);
        return;
    }
    const std::size_t at = first / 8 * width;  // bytes before value `first` (a multiple of 8)
    if (n == BLOCK && at + BLOCK / 8 * width + 8 <= avail)
        UNPACK[width](in + at, n, out);
    else
        _unpack_safe(in, avail, std::uint64_t{first} * width, n, width, out);
}

[[noreturn]] void _bad(const std::string& what) {
    throw Error("its bytes do not hold its points: " + what);
}

// Whether a field header can be decoded: its coding is its field's, its widths and base in range.
bool _valid(const Field& field, std::size_t f) {
    if (field.width > 32) return false;
    if (f < 3) {
        if (field.coding == CODING_ORDERED) return field.base >= 0 && field.base <= 0xFFFFFFFFll;
        if (field.coding == CODING_GRID)
            return field.exponent == 0 && field.base >= INT32_MIN && field.base <= INT32_MAX;
        return field.coding == CODING_MULTIPLE && field.exponent >= MIN_EXPONENT &&
               field.exponent <= MAX_EXPONENT && field.width <= MULTIPLE_WIDTH && field.base >= 0 &&
               field.base <= 0xFFFFFFFFll;
    }
    if (field.coding != (f == COLOUR ? CODING_CHANNELS : CODING_PLAIN) || field.base < 0)
        return false;
    if (f == INDEX) return field.base <= 0xFFFFFFFFll;
    if (f == INTENSITY) return field.base <= 0xFFFF && field.width <= 16;
    const auto widths = static_cast<std::uint16_t>(field.exponent);
    unsigned sum = 0;
    for (unsigned c = 0; c < 4; ++c) {
        const unsigned w = (widths >> (4 * c)) & 0xF;
        if (w > 8) return false;
        sum += w;
    }
    return sum == field.width && field.base <= 0xFFFFFFFFll;
}

}  // namespace

std::vector<unsigned char> encode_lod_node(const NodePoint* points, std::size_t n,
                                           const PositionGrid* grid) {
    std::array<Field, FIELDS> fields{};
    // Each field's values as stored, and room for trying the other coding of a position. Left
    // uninitialised: every value is written before it is read.
    const std::unique_ptr<std::uint32_t[]> values(new std::uint32_t[(FIELDS + 1) * n + 1]);
    std::array<std::uint32_t*, FIELDS> stored{};
    for (std::size_t f = 0; f < FIELDS; ++f) stored[f] = values.get() + f * n;
    std::uint32_t* scratch = values.get() + FIELDS * n;
    for (int axis = 0; axis < 3; ++axis) {
        const auto f = static_cast<std::size_t>(axis);
        fields[f] = _position_field(points, n, axis, grid, stored[f], scratch);
    }
    fields[COLOUR] = _colour_field(points, n, stored[COLOUR]);
    fields[INDEX] = _plain_field(
        points, n, [](const NodePoint& p) { return p.index; }, stored[INDEX]);
    fields[INTENSITY] = _plain_field(
        points, n, [](const NodePoint& p) { return std::uint32_t{p.intensity}; },
        stored[INTENSITY]);

    std::size_t size = HEAD_BYTES;
    for (const Field& field : fields) size += _stream_bytes(n, field.width);
    std::vector<unsigned char> out(size, 0);
    std::size_t at = HEAD_BYTES;
    for (std::size_t f = 0; f < FIELDS; ++f) {
        unsigned char* h = out.data() + f * FIELD_HEADER;
        h[0] = fields[f].coding;
        h[1] = fields[f].width;
        std::memcpy(h + 2, &fields[f].exponent, 2);
        std::memcpy(h + 4, &fields[f].base, 8);
        _pack(stored[f], n, fields[f].width, out.data() + at);
        at += _stream_bytes(n, fields[f].width);
    }
    return out;
}

void decode_lod_node(const unsigned char* bytes, std::size_t size, std::size_t count,
                     float* records, std::uint32_t* indices, std::uint16_t* intensity,
                     const PositionGrid* grid) {
    if (size < HEAD_BYTES) _bad(fmt::format("{} bytes, shorter than its field headers", size));
    std::array<Field, FIELDS> fields{};
    std::size_t want = HEAD_BYTES;
    for (std::size_t f = 0; f < FIELDS; ++f) {
        const unsigned char* h = bytes + f * FIELD_HEADER;
        Field& field = fields[f];
        field.coding = h[0];
        field.width = h[1];
        std::memcpy(&field.exponent, h + 2, 2);
        std::memcpy(&field.base, h + 4, 8);
        if (!_valid(field, f))
            _bad(fmt::format("field {} has coding {}, width {}", f, field.coding, field.width));
        if (field.coding == CODING_GRID && grid == nullptr)
            _bad(fmt::format("field {} lies on a grid, and none is given", f));
        want += _stream_bytes(count, field.width);
    }
    if (want != size) _bad(fmt::format("{} bytes, not the {} its fields take", size, want));

    // A block of points at a time: every field's values unpacked and turned into their own,
    // then the records put together.
    std::array<std::size_t, FIELDS> stream{};
    for (std::size_t f = 0, at = HEAD_BYTES; f < FIELDS; ++f) {
        stream[f] = at;
        at += _stream_bytes(count, fields[f].width);
    }
    const std::array<bool, FIELDS> wanted{records != nullptr, records != nullptr,
                                          records != nullptr, records != nullptr,
                                          indices != nullptr, intensity != nullptr};
    const auto* colour_widths = reinterpret_cast<const std::uint16_t*>(&fields[COLOUR].exponent);
    std::array<unsigned, 4> shift{}, mask{};
    for (unsigned c = 0, sum = 0; c < 4; ++c) {
        const unsigned w = (*colour_widths >> (4 * c)) & 0xF;
        shift[c] = sum, mask[c] = (1u << w) - 1, sum += w;
    }
    std::array<std::array<std::uint32_t, BLOCK>, FIELDS> v{};
    for (std::size_t first = 0; first < count; first += BLOCK) {
        const std::size_t n = std::min(BLOCK, count - first);
        for (std::size_t f = 0; f < FIELDS; ++f) {
            if (!wanted[f]) continue;
            _unpack(bytes + stream[f], size - stream[f], first, n, fields[f].width, v[f].data());
            const Field& field = fields[f];
            const auto base = static_cast<std::uint32_t>(field.base);
            std::uint32_t* u = v[f].data();
            if (f < 3 && field.coding == CODING_ORDERED) {
                for (std::size_t i = 0; i < n; ++i) u[i] = _unordered(base + u[i]);
            } else if (f < 3 && field.coding == CODING_GRID) {
                // base + stored wraps back into 32 bits.
                const PositionGrid g = *grid;
                const int axis = static_cast<int>(f);
                for (std::size_t i = 0; i < n; ++i)
                    u[i] = _float_bits(_on_grid(g, axis, static_cast<std::int32_t>(base + u[i])));
            } else if (f < 3) {
                const float smallest = std::bit_cast<float>(base);
                const float scale = _power_of_two(field.exponent);
                for (std::size_t i = 0; i < n; ++i)
                    u[i] = std::bit_cast<std::uint32_t>(
                        smallest + static_cast<float>(static_cast<std::int32_t>(u[i])) * scale);
            } else if (f == COLOUR) {
                // Each channel's bits moved to its byte, then the four bases added at once (no
                // channel carries into the next: base and value stay within 255).
                for (std::size_t i = 0; i < n; ++i)
                    u[i] = (((u[i] >> shift[0]) & mask[0]) | ((u[i] >> shift[1]) & mask[1]) << 8 |
                            ((u[i] >> shift[2]) & mask[2]) << 16 |
                            ((u[i] >> shift[3]) & mask[3]) << 24) +
                           base;
            } else {
                for (std::size_t i = 0; i < n; ++i) u[i] += base;
            }
        }
        if (records != nullptr) {
            std::uint32_t* to = reinterpret_cast<std::uint32_t*>(records) + 4 * first;
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t record[4] = {v[0][i], v[1][i], v[2][i], v[COLOUR][i]};
                std::memcpy(to + 4 * i, record, 16);
            }
        }
        if (indices != nullptr) std::copy_n(v[INDEX].data(), n, indices + first);
        if (intensity != nullptr)
            for (std::size_t i = 0; i < n; ++i)
                intensity[first + i] = static_cast<std::uint16_t>(v[INTENSITY][i]);
    }
}

}  // namespace ovr
