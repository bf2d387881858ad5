// The layered chunk decoder of LAS 1.4 point formats (items version 3).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cloud/laz.h"
#include "cloud/laz_common.h"

namespace ovr::laz {

// Decodes one chunk in the layered form: first point raw, point count, layer sizes, layers.
// `out` receives points records of record_length bytes, of which only `fields` are decoded: the
// layers of the other fields are skipped by their byte counts. Throws ChunkError
// (cloud/laz_common.h).
void decode_layered_chunk(const std::uint8_t* begin, const std::uint8_t* end, std::uint64_t points,
                          const LazInfo& info, std::size_t record_length, RecordOut& out,
                          LazFields fields = LazFields::all);

}  // namespace ovr::laz
