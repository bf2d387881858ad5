// Decoders of the LAZ items and of one chunk of points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "cloud/laz.h"

namespace ovr::laz {

// A chunk that cannot be decoded; `offset` counts from the chunk's first byte.
class ChunkError : public std::runtime_error {
  public:
    ChunkError(std::size_t at, const std::string& what) : std::runtime_error(what), offset(at) {}
    std::size_t offset;
};

// Whether this decoder implements the item in its version.
bool item_supported(const LazItem& item);

// Decodes the `points` records of one chunk, stored in [begin, end), into `out`
// (points * record_length bytes). Throws ChunkError.
void decode_chunk(const std::uint8_t* begin, const std::uint8_t* end, std::uint64_t points,
                  const LazInfo& info, std::size_t record_length, std::uint8_t* out);

// The layered form (LAS 1.4 point formats): first point raw, point count, layer sizes, layers.
void decode_layered_chunk(const std::uint8_t* begin, const std::uint8_t* end, std::uint64_t points,
                          const LazInfo& info, std::size_t record_length, std::uint8_t* out);

}  // namespace ovr::laz
