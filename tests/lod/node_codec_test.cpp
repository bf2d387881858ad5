// A node's packed points: every value comes back bit for bit, whatever the floats (zeros of both
// signs, subnormals, the largest, a range across zero), in few bytes where the values are near
// one another, also where they come from a file's integer grid or only some of them do; damaged
// or truncated bytes are refused without reading past them.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "lod/node_codec.h"

namespace ovr {
namespace {

std::uint64_t _mix(std::uint64_t& s) {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

float _unit(std::uint64_t& s) {
    return static_cast<float>((_mix(s) >> 40) / 16777216.0);
}

// n points whose coordinates come from `xyz(i, axis)`, colours, indices and intensities spread
// over their whole ranges.
std::vector<NodePoint> points(std::size_t n, const std::function<float(std::size_t, int)>& xyz) {
    std::vector<NodePoint> out(n);
    std::uint64_t s = 11;
    for (std::size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) out[i].xyz[k] = xyz(i, k);
        out[i].colour = static_cast<std::uint32_t>(_mix(s));
        out[i].index = static_cast<std::uint32_t>(_mix(s));
        out[i].intensity = static_cast<std::uint16_t>(_mix(s));
        out[i].unused = 0;
    }
    return out;
}

// The bytes of `in`, after checking that they give it back.
std::vector<unsigned char> expect_round_trip(const std::vector<NodePoint>& in,
                                             std::size_t most_bytes = SIZE_MAX,
                                             const PositionGrid* grid = nullptr) {
    const std::vector<unsigned char> bytes = encode_lod_node(in.data(), in.size(), grid);
    EXPECT_LE(bytes.size(), most_bytes);
    // The exact size, so that a read past the end shows under the sanitizers.
    const std::vector<unsigned char> exact(bytes);
    std::vector<float> records(4 * in.size() + 1);
    std::vector<std::uint32_t> index(in.size() + 1);
    std::vector<std::uint16_t> intensity(in.size() + 1);
    decode_lod_node(exact.data(), exact.size(), in.size(), records.data(), index.data(),
                    intensity.data(), grid);
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(std::memcmp(&records[4 * i], &in[i], 16), 0)
            << "point " << i << " of " << in.size() << ": " << in[i].xyz[0] << " " << in[i].xyz[1]
            << " " << in[i].xyz[2] << " came back as " << records[4 * i] << " "
            << records[4 * i + 1] << " " << records[4 * i + 2];
        EXPECT_EQ(index[i], in[i].index);
        EXPECT_EQ(intensity[i], in[i].intensity);
        if (::testing::Test::HasFailure()) break;
    }
    // Any output may be left out.
    decode_lod_node(exact.data(), exact.size(), in.size(), nullptr, index.data(), nullptr, grid);
    decode_lod_node(exact.data(), exact.size(), in.size(), nullptr, nullptr, nullptr, grid);
    return bytes;
}

TEST(NodeCodec, EveryValueComesBackBitForBit) {
    const float big = std::numeric_limits<float>::max();
    const float tiny = std::numeric_limits<float>::denorm_min();
    struct Case {
        const char* name;
        std::size_t n;
        std::function<float(std::size_t, int)> xyz;
    };
    std::uint64_t s = 5;
    const std::vector<Case> cases{
        {"empty", 0, [](std::size_t, int) { return 0.0f; }},
        {"one point", 1, [](std::size_t, int k) { return -3.5f + float(k); }},
        {"all the same", 300, [](std::size_t, int) { return 12.25f; }},
        {"fine fractions across zero", 4099,
         [&](std::size_t, int) { return _unit(s) * 2.0f - 1.0f; }},
        {"zeros of both signs and subnormals", 1000,
         [&](std::size_t i, int k) {
             const float v[] = {0.0f, -0.0f, tiny, -tiny, 1e-40f, -3e-39f, 1.0f};
             return v[(i + std::size_t(k)) % 7];
         }},
        {"the largest floats", 257,
         [&](std::size_t i, int) { return (i % 3 == 0)   ? big
                                          : (i % 3 == 1) ? -big
                                                         : 1.5f; }},
        {"zeros of both signs among multiples", 512,
         [&](std::size_t i, int k) {
             if (i == 100) return k == 1 ? -0.0f : 0.0f;
             return 0.25f * float(i % 37) - 4.0f;
         }},
        {"a leaf of a shifted scan", 16384,
         [&](std::size_t, int k) {
             // Coordinates of a large file (multiples of 2^-10 near 1000 m) less its centre.
             const float raw = 1000.0f + std::round(_unit(s) * 8192.0f) / 1024.0f;
             return raw - (k == 2 ? 1003.0f : 1004.0f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_round_trip(points(c.n, c.xyz));
    }
}

// Positions shifted from a coarser grid take as many bits as the multiples their range holds:
// a leaf's 8 m at 1/1024 m is 13 bits an axis, well under the 16 bytes a point of a record and
// an index.
TEST(NodeCodec, NearbyValuesTakeFewBytes) {
    std::uint64_t s = 9;
    std::vector<NodePoint> in = points(16384, [&](std::size_t, int) {
        return 1000.0f + std::round(_unit(s) * 8191.0f) / 1024.0f - 1004.0f;
    });
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i].colour = 0xFF000000u | static_cast<std::uint32_t>(i % 64) * 0x010101u;
        in[i].index = 5'000'000 + static_cast<std::uint32_t>(i * 7);
        in[i].intensity = 0;
    }
    // 3 x 13 bits, 18 of colour (6 a channel, alpha constant), 17 of index.
    expect_round_trip(in, 72 + in.size() * (3 * 13 + 18 + 17) / 8);
}

// A value of a file's integer grid as its reader places it (double precision, then single for the
// shift).
float on_grid(const PositionGrid& g, int k, std::int64_t i) {
    const auto a = static_cast<std::size_t>(k);
    return static_cast<float>(static_cast<std::int32_t>(i) * g.scale[a] + g.offset[a]) + g.shift[a];
}

// Positions of a file's integers take the integers' bits where the file's steps are finer than
// the floats' (small coordinates, fine scales: each axis's range of integers, not of floats), the
// floats' codings where those are narrower (large coordinates) or where a value is off the grid.
TEST(NodeCodec, PositionsOnAFilesGridTakeItsIntegersWhereNarrower) {
    struct Case {
        const char* name;
        PositionGrid grid;
        std::int64_t lo, span;         // the integers: lo + [0, span)
        std::array<bool, 3> integers;  // the axes coded by their integers
        unsigned bits;                 // of such an axis at most
        bool off_grid = false;         // point 7's x one float off the grid
    };
    const PositionGrid near_origin{
        {1e-4, 1e-4, 1e-4}, {12.5, -3.0, 100.0}, {-13.25f, 2.5f, -100.75f}};
    const std::vector<Case> cases{
        {"a scan near the origin at 0.1 mm", near_origin, 120000, 1 << 14, {true, true, true}, 14},
        {"negative integers, zero and a negative scale",
         {{1e-3, -1e-3, 1e-3}, {}, {}},
         -1000,
         2001,
         {true, true, true},
         11},
        {"the smallest integer at the origin",
         {{1e-3, 1e-3, 1e-3}, {2147483.648, 2147483.648, 2147483.648}, {0.5f, -0.5f, 0.0f}},
         INT32_MIN,
         4000,
         {true, true, true},
         12},
        {"30 bits of integers across zero",
         {{1e-9, 1e-9, 1e-9}, {}, {}},
         -(std::int64_t{1} << 29),
         std::int64_t{1} << 30,
         {true, true, true},
         30},
        {"large coordinates, coarser floats",
         {{1e-3, 1e-3, 1e-3}, {600000.0, 4800000.0, 0.0}, {-600100.0f, -4800200.0f, -50.0f}},
         0,
         200000,
         {false, false, true},
         18},
        {"a value off the grid", near_origin, 120000, 1 << 14, {false, true, true}, 14, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t s = 17;
        std::vector<NodePoint> in = points(4099, [&](std::size_t i, int k) {
            // Both ends of the range, then anywhere in it.
            const std::int64_t at =
                i == 0   ? 0
                : i == 1 ? c.span - 1
                         : static_cast<std::int64_t>(_mix(s) % static_cast<std::uint64_t>(c.span));
            return on_grid(c.grid, k, c.lo + at);
        });
        if (c.off_grid) in[7].xyz[0] = std::nextafter(in[7].xyz[0], 1e9f);
        const std::vector<unsigned char> bytes = expect_round_trip(in, SIZE_MAX, &c.grid);
        for (std::size_t k = 0; k < 3; ++k) {
            EXPECT_EQ(bytes[12 * k] == CODING_GRID, c.integers[k]) << "axis " << k;
            if (c.integers[k]) {
                EXPECT_LE(bytes[12 * k + 1], c.bits) << "axis " << k;
            }
        }
        // Without the grid, the floats' own codings: as exact, and wider where it was taken.
        const std::vector<unsigned char> plain = expect_round_trip(in);
        EXPECT_LT(bytes.size(), plain.size());
        // Grid codings need their grid.
        std::vector<float> records(4 * in.size());
        EXPECT_THROW(decode_lod_node(bytes.data(), bytes.size(), in.size(), records.data(), nullptr,
                                     nullptr),
                     Error);
    }
}

// A grid field whose integers cannot be 32-bit ones, or with a width over 32, is refused.
TEST(NodeCodec, GridFieldsOutOfRangeAreRefused) {
    const PositionGrid grid{{1e-3, 1e-3, 1e-3}, {}, {}};
    const std::vector<NodePoint> in = points(300, [&](std::size_t i, int k) {
        return on_grid(grid, k, static_cast<std::int64_t>(i * 7) - 1000);
    });
    const std::vector<unsigned char> bytes = encode_lod_node(in.data(), in.size(), &grid);
    ASSERT_EQ(bytes[0], CODING_GRID);
    std::vector<float> records(4 * in.size());
    const auto with = [&](std::size_t at, std::size_t n, std::int64_t value) {
        std::vector<unsigned char> bad(bytes);
        std::memcpy(bad.data() + at, &value, n);
        decode_lod_node(bad.data(), bad.size(), in.size(), records.data(), nullptr, nullptr, &grid);
    };
    EXPECT_NO_THROW(with(4, 8, -2147483648ll));
    EXPECT_THROW(with(4, 8, 2147483648ll), Error);  // the base
    EXPECT_THROW(with(4, 8, -2147483649ll), Error);
    EXPECT_THROW(with(2, 2, 1), Error);   // the exponent
    EXPECT_THROW(with(1, 1, 33), Error);  // the width
}

TEST(NodeCodec, DamagedOrTruncatedBytesAreRefused) {
    std::uint64_t s = 3;
    for (const std::size_t n : {std::size_t{5}, std::size_t{600}}) {
        SCOPED_TRACE(n);
        const std::vector<NodePoint> in =
            points(n, [&](std::size_t, int) { return _unit(s) * 100.0f - 50.0f; });
        const std::vector<unsigned char> bytes = encode_lod_node(in.data(), in.size());
        std::vector<float> records(4 * n);
        std::vector<std::uint32_t> index(n);
        std::vector<std::uint16_t> intensity(n);
        const auto decode = [&](const std::vector<unsigned char>& b, std::size_t count) {
            decode_lod_node(b.data(), b.size(), count, records.data(), index.data(),
                            intensity.data());
        };
        for (std::size_t cut = 0; cut < bytes.size(); cut += (n > 100 ? 37 : 1)) {
            const std::vector<unsigned char> prefix(bytes.begin(),
                                                    bytes.begin() + static_cast<long>(cut));
            EXPECT_THROW(decode(prefix, n), Error) << "cut at " << cut;
        }
        EXPECT_THROW(decode(bytes, n + 1), Error);
        std::vector<unsigned char> longer(bytes);
        longer.push_back(0);
        EXPECT_THROW(decode(longer, n), Error);
        // A field header's width or coding out of range.
        for (const std::size_t at : {std::size_t{1}, std::size_t{12}, std::size_t{12 * 3},
                                     std::size_t{12 * 3 + 1}, std::size_t{12 * 5 + 1}}) {
            std::vector<unsigned char> bad(bytes);
            bad[at] = 40;
            EXPECT_THROW(decode(bad, n), Error) << "byte " << at;
        }
    }
}

}  // namespace
}  // namespace ovr
