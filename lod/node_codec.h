// A node's points as the cache file stores them: each value bit-packed against the node's
// smallest, at the width the node's range of it needs, so that a point takes far fewer bytes than
// its record and every value comes back exactly.
//
// The bytes: six field headers (x, y, z, the colour, the full-cloud index, the intensity), then
// each field's values, n of them at its width, one bit stream a field (least significant bit
// first), each stream starting on a byte. A field header is 12 bytes: its coding (u8), its width
// in bits (u8, 0 to 32: 0 when every value is the base), an exponent (i16) and the base (i64).
// The codings:
//   - `CODING_PLAIN` (index, intensity): value = base + stored;
//   - `CODING_CHANNELS` (the colour): the four bytes r, g, b, alpha, each base byte + stored
//     bits, the channels' bits one above the other from r up, their widths (0 to 8) in the
//     exponent's four nibbles from r up, their bases in the base's four low bytes;
//   - `CODING_ORDERED` (a position): the float's bits mapped onto an unsigned integer in the
//     floats' order (negatives' bits all flipped, positives' sign bit set), base + stored;
//   - `CODING_MULTIPLE` (a position whose values are all whole multiples of 2^exponent, as
//     positions shifted from a file's coarser coordinates are): value = the float whose bits
//     are the base (the smallest value) + stored * 2^exponent, in float arithmetic, at most 24
//     bits wide. A leaf's values then need only as many bits as its range holds multiples;
//   - `CODING_GRID` (a position of a cloud whose positions come from a file's integers, the
//     node's grid given): value = the grid's float of the integer base + stored (the base the
//     smallest integer, a 32-bit one; the exponent 0). Where the file's steps are finer than
//     the floats' near the origin, the integers' range is narrower than their floats'.
// The encoder takes whichever position coding is narrowest, checking that every value comes back
// with the same bits (a negative zero always takes the ordered coding).
//
// Both are pure functions; any thread. The decoder is safe for untrusted bytes: it reads only the
// `size` bytes it is given and throws ovr::Error when they do not hold `count` points (a grid
// coding without a grid among them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cloud/cloud.h"

namespace ovr {

// A point on its way into the cache file: its record (position and RGBA8 colour, alpha the class
// code or 0xFF), full-cloud index and intensity (0 where the cloud has none).
struct NodePoint {
    float xyz[3];
    std::uint32_t colour;
    std::uint32_t index;
    std::uint16_t intensity;
    std::uint16_t unused;
};
static_assert(sizeof(NodePoint) == 24);

inline constexpr std::uint8_t CODING_PLAIN = 0;
inline constexpr std::uint8_t CODING_ORDERED = 1;
inline constexpr std::uint8_t CODING_MULTIPLE = 2;
inline constexpr std::uint8_t CODING_CHANNELS = 3;
inline constexpr std::uint8_t CODING_GRID = 4;

// The bytes of n points; `grid`, when not null, the grid the cloud's positions come from (a
// sound one: PositionGrid::sound).
std::vector<unsigned char> encode_lod_node(const NodePoint* points, std::size_t n,
                                           const PositionGrid* grid = nullptr);

// The `count` points in `bytes`: 16-byte records (x, y, z, RGBA8) into `records`, full-cloud
// indices into `indices`, intensities into `intensity` (each may be null); `grid` the one they
// were encoded with, or null. Throws ovr::Error saying what does not fit.
void decode_lod_node(const unsigned char* bytes, std::size_t size, std::size_t count,
                     float* records, std::uint32_t* indices, std::uint16_t* intensity,
                     const PositionGrid* grid = nullptr);

}  // namespace ovr
