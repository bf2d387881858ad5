// Our LAS and LAZ reader: LAS 1.0 to 1.4 headers, point formats 0 to 10, and LAZ (LASzip)
// compressed point data, decoded chunk by chunk on a few threads.
//
// The reader turns a whole in-memory file into its raw point records (record_length bytes each,
// exactly as an uncompressed LAS file stores them), then into positions (the scaled coordinates)
// and colours (16-bit RGB as stored, or intensity as grey) for the finalisation.
//
// Safe for untrusted input: counts are checked against the file size in 64 bits before anything
// is allocated, every read is bounds-checked, and every error is an ovr::Error
// "{file}: byte {offset}: {what is wrong}" (or "{file}: {what is wrong}" where no offset helps).
// Anything the LAZ decoder does not implement is refused with a message naming it; it never
// yields points it cannot decode exactly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud.h"

namespace ovr {

struct LasHeader {
    int version_major = 1;
    int version_minor = 0;
    int point_format = 0;     // 0..10, without the compression bits
    bool compressed = false;  // bit 7 or 6 of the stored format byte (LAZ)
    std::uint16_t header_size = 0;
    std::uint32_t offset_to_points = 0;
    std::uint32_t vlr_count = 0;  // as stated; may lie
    std::uint16_t record_length = 0;
    std::uint32_t legacy_point_count = 0;
    std::uint64_t point_count = 0;  // the 64-bit count of LAS 1.4 when set, else the legacy one
    std::array<double, 3> scale{};
    std::array<double, 3> offset{};
    std::array<double, 3> min{};  // header bounds: informative only, may be wrong
    std::array<double, 3> max{};
};

// Size of the fixed part of a record of point format 0..10 (20, 28, 26, 34, 57, 63, 30, 36, 38,
// 59, 67).
std::size_t las_format_size(int point_format);
bool las_format_has_rgb(int point_format);

// The class code of a point record: formats 0-5 keep it in the low 5 bits of byte 15 (the top
// three are flags), formats 6-10 (`extended`) in the whole of byte 16.
inline std::uint8_t las_class(const std::uint8_t* record, bool extended) {
    return extended ? record[16] : static_cast<std::uint8_t>(record[15] & 0x1F);
}

// Parses and checks the public header block of the in-memory file `bytes`.
LasHeader parse_las_header(std::span<const std::uint8_t> bytes, std::string_view name);

// The point records of a file, record_length bytes each: a view of `bytes` for LAS (so `bytes`
// must outlive it), the decompressed records for LAZ.
class LasRecords {
  public:
    LasHeader header;
    std::span<const std::uint8_t> records() const { return view_; }
    std::size_t count() const { return header.point_count; }

    LasRecords(LasHeader h, std::span<const std::uint8_t> view) : header(h), view_(view) {}
    LasRecords(LasHeader h, std::vector<std::uint8_t> owned)
        : header(h), owned_(std::move(owned)), view_(owned_) {}
    LasRecords(LasRecords&& other) noexcept
        : header(other.header),
          owned_(std::move(other.owned_)),
          view_(owned_.empty() ? other.view_ : std::span<const std::uint8_t>(owned_)) {}
    LasRecords(const LasRecords&) = delete;
    LasRecords& operator=(const LasRecords&) = delete;

  private:
    std::vector<std::uint8_t> owned_;
    std::span<const std::uint8_t> view_;
};

// Reads the header and the point records of an in-memory LAS or LAZ file. `threads` bounds the
// number of threads that decode LAZ chunks (0: `thread_count()`).
LasRecords read_las_records(std::span<const std::uint8_t> bytes, std::string_view name,
                            unsigned threads = 0);

// Positions and colours of the records, decoded on demand. Colours are the 16-bit RGB values when
// the format has RGB, otherwise intensity / max(largest intensity, 1) as grey.
std::unique_ptr<RawCloud> las_cloud(LasRecords records);

// read_las_records then las_cloud.
std::unique_ptr<RawCloud> read_las(std::span<const std::uint8_t> bytes, std::string_view name);

// `load_las` of the in-memory file `bytes`, without its "Loading LAS/LAZ" line: a LAZ file whose
// point count its bytes plausibly hold is decoded chunk by chunk into the finalisation, any other
// file read whole (`read_las`) and finalised. `name` is used in messages.
LoadedCloud load_las_bytes(std::span<const std::uint8_t> bytes, std::string_view name,
                           std::int64_t max_points, const OptionalCenter& target_center,
                           CloudLayout layout = CloudLayout::rows);

// `load_point_attributes` of a LAS or LAZ file: the fields of a layered LAZ file's load (formats
// 6-10, COPC among them), which it leaves out; nothing for any other file.
PointAttributes load_las_attributes(const std::filesystem::path& path, std::int64_t max_points,
                                    const std::atomic<bool>* cancel = nullptr);

}  // namespace ovr
