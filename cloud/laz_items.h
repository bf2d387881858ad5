// Decoders of the LAZ items and of one chunk of points (both forms: point-wise and layered).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cloud/laz.h"
#include "cloud/laz_common.h"

namespace ovr::laz {

// Whether this decoder implements the item in its version.
bool item_supported(const LazItem& item);

// Decodes the `points` records of one chunk, stored in [begin, end), into `out`
// (points records of record_length bytes), producing at least `fields`. Throws ChunkError.
void decode_chunk(const std::uint8_t* begin, const std::uint8_t* end, std::uint64_t points,
                  const LazInfo& info, std::size_t record_length, RecordOut& out,
                  LazFields fields = LazFields::all);

}  // namespace ovr::laz
