// The CompressedVector binary section that holds a scan's points: its header, its packets, and
// the bit-packed values of each field read across the packets. Internal to cloud/.
//
// A field's values are bit-packed, least-significant bit first, across the concatenation of its
// buffers over all data packets, so a value may start in one packet and end in the next.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/e57.h"

namespace ovr {

// Where a scan's packets lie, in logical offsets.
struct E57Section {
    std::uint64_t first_packet = 0;
    std::uint64_t end = 0;
};

// Checks the header of scan `index`'s binary section, and that its record count fits in the
// section before anything is allocated for it. Errors are "{file}: scan {index}: ...".
E57Section _e57_open_section(E57File& file, std::size_t index);

// Thrown by an E57FieldStream when its data ends; the decoder names the record.
struct E57StreamEnd {};

// The bit-packed values of one field: its buffers in every data packet of the section, read in
// order as one stream of bits, least-significant bit first.
class E57FieldStream {
  public:
    E57FieldStream(E57File& file, const E57Section& section, std::size_t stream,
                   std::size_t stream_count)
        : file_(&file),
          next_packet_(section.first_packet),
          end_of_section_(section.end),
          stream_(stream),
          stream_count_(stream_count) {}

    // The next `k` bits (1..64). Throws E57StreamEnd when the field's data ends.
    std::uint64_t take(unsigned k) {
        if (avail_ >= k) {
            const std::uint64_t v = k == 64 ? acc_ : acc_ & ((std::uint64_t{1} << k) - 1);
            acc_ = k == 64 ? 0 : acc_ >> k;
            avail_ -= k;
            return v;
        }
        std::uint64_t v = 0;
        unsigned got = 0;
        while (got < k) {
            if (avail_ == 0) refill();
            const unsigned n = std::min(avail_, k - got);
            const std::uint64_t part = n == 64 ? acc_ : acc_ & ((std::uint64_t{1} << n) - 1);
            v |= part << got;
            acc_ = n == 64 ? 0 : acc_ >> n;
            avail_ -= n;
            got += n;
        }
        return v;
    }

  private:
    [[noreturn]] void fail(std::uint64_t packet, const std::string& what) const;
    std::uint64_t physical(std::uint64_t logical) const;
    // Up to 8 more bytes of the stream into the (empty) accumulator.
    void refill();
    // Moves to this field's buffer in the next data packet that has one; false at the end.
    bool next_buffer();

    E57File* file_;
    std::uint64_t next_packet_;
    std::uint64_t end_of_section_;
    std::size_t stream_;
    std::size_t stream_count_;
    std::vector<std::uint8_t> lengths_;
    std::uint64_t pos_ = 0;  // logical range of the current buffer not yet taken
    std::uint64_t end_ = 0;
    const std::uint8_t* run_ = nullptr;  // checked bytes from pos_ on, within one page
    std::size_t run_left_ = 0;
    std::uint64_t acc_ = 0;  // bits taken from the buffer but not yet used
    unsigned avail_ = 0;
};

// Decodes the values of records [first, first + n) of field `f` of scan `scan` from `stream`
// into `out`, scale and offset applied. Errors name the file, the scan, the field and the record.
void _e57_decode_field(const E57File& file, std::size_t scan, const E57Field& f,
                       E57FieldStream& stream, std::uint64_t first, std::size_t n, double* out);

}  // namespace ovr
