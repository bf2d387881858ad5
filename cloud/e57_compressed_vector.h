// The CompressedVector binary section that holds a scan's points: its header, its packets, and
// the bit-packed values of each field read across the packets. Internal to cloud/.
//
// A field's values are bit-packed, least-significant bit first, across the concatenation of its
// buffers over all data packets, so a value may start in one packet and end in the next. A
// field of b bits per record has record r's value at bit r * b of that concatenation, so once
// the packet headers have been read (`E57PacketMap`) a field can be read from any record on.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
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

// One field's buffer in one data packet: its logical offset, its size, and how many bytes of the
// field come before it (in the buffers of earlier packets).
struct E57Buffer {
    std::uint64_t start = 0;
    std::uint64_t before = 0;
    std::uint32_t size = 0;
};

// The non-empty buffers of every field of a section, in order, read from its packet headers in
// one pass (checking every packet as a sequential read would, with the same errors).
class E57PacketMap {
  public:
    E57PacketMap(E57File& file, const E57Section& section, std::size_t stream_count);
    std::span<const E57Buffer> buffers(std::size_t stream) const { return buffers_[stream]; }
    // All bytes of the field's buffers.
    std::uint64_t bytes(std::size_t stream) const;

  private:
    std::vector<std::vector<E57Buffer>> buffers_;
};

// Thrown by an E57FieldStream when its data ends; the decoder names the record.
struct E57StreamEnd {};

// The bit-packed values of one field: its buffers in every data packet of the section, read in
// order as one stream of bits, least-significant bit first. The buffers are found either packet
// by packet as the stream reaches them, or in an `E57PacketMap`.
class E57FieldStream {
  public:
    // From the field's first bit on, walking the packets from the section's first one.
    E57FieldStream(E57File& file, const E57Section& section, std::size_t stream,
                   std::size_t stream_count)
        : file_(&file),
          next_packet_(section.first_packet),
          end_of_section_(section.end),
          stream_(stream),
          stream_count_(stream_count) {}
    // From bit `bit` of the field on, its buffers taken from `map` (which must outlive it).
    E57FieldStream(E57File& file, const E57PacketMap& map, std::size_t stream, std::uint64_t bit);

    // The next `k` bits (1..64). Throws E57StreamEnd when the field's data ends.
    std::uint64_t take(unsigned k) {
        if (k > 56) {
            const std::uint64_t lo = take_bits(32);
            return lo | take_bits(k - 32) << 32;
        }
        return take_bits(k);
    }

    // For a field of whole bytes: the values of `width` bytes from the stream's position on that
    // lie whole in its current run of checked bytes, at most `most` of them; the stream moves past
    // them. Returns their first byte and sets `count`, which is 0 when the next value is not whole
    // in the run (read it with `take`).
    const std::uint8_t* whole_values(unsigned width, std::size_t most, std::size_t& count) {
        count = 0;
        // Bytes already in the accumulator go back to the run they came from (nothing but whole
        // bytes is buffered when every value is whole bytes).
        const std::size_t back = avail_ / 8;
        if (avail_ % 8 != 0 || static_cast<std::size_t>(seg_ - seg_begin_) < back) return nullptr;
        seg_ -= back;
        seg_left_ += back;
        acc_ = 0;
        avail_ = 0;
        if (seg_left_ == 0 && !next_segment()) return nullptr;
        count = std::min(most, seg_left_ / width);
        const std::uint8_t* p = seg_;
        seg_ += count * width;
        seg_left_ -= count * width;
        return p;
    }

  private:
    // The next `k` (<= 56) bits. (Not a recursion of `take`, which compilers then inline less.)
    std::uint64_t take_bits(unsigned k) {
        if (avail_ < k) refill(k);
        const std::uint64_t v = acc_ & ((std::uint64_t{1} << k) - 1);
        acc_ >>= k;
        avail_ -= k;
        return v;
    }
    // At least k (<= 56) bits into the accumulator, eight bytes at once while the current run
    // of checked bytes has them.
    void refill(unsigned k) {
        if (seg_left_ >= 8) {
            std::uint64_t w;
            std::memcpy(&w, seg_, 8);
            if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
            acc_ |= w << avail_;
            const unsigned bytes = (63 - avail_) >> 3;
            seg_ += bytes;
            seg_left_ -= bytes;
            avail_ += 8 * bytes;
            acc_ &= (std::uint64_t{1} << avail_) - 1;
            return;
        }
        refill_slowly(k);
    }
    void refill_slowly(unsigned k);
    // The next run of checked bytes of the field (within one page); false at the end.
    bool next_segment();
    // Moves to the field's next non-empty buffer; false at the end.
    bool next_buffer();

    E57File* file_;
    const E57PacketMap* map_ = nullptr;
    std::size_t buffer_ = 0;  // with a map: the index of the next buffer
    std::uint64_t next_packet_ = 0;
    std::uint64_t end_of_section_ = 0;
    std::size_t stream_ = 0;
    std::size_t stream_count_ = 0;
    std::vector<std::uint8_t> lengths_;
    std::uint64_t pos_ = 0;  // logical range of the current buffer not yet in a segment
    std::uint64_t end_ = 0;
    const std::uint8_t* seg_begin_ = nullptr;  // a run of checked bytes of the current buffer,
    const std::uint8_t* seg_ = nullptr;        // within one page, and the next byte of it
    std::size_t seg_left_ = 0;
    std::uint64_t acc_ = 0;  // bits taken from the buffer but not yet used, lowest first
    unsigned avail_ = 0;
};

// Decodes the values of records [first, first + n) of field `f` of scan `scan` from `stream`
// into `out`, scale and offset applied. Errors name the file, the scan, the field and the record.
void _e57_decode_field(const E57File& file, std::size_t scan, const E57Field& f,
                       E57FieldStream& stream, std::uint64_t first, std::size_t n, double* out);
// The same into floats, value i at out[i * stride]: each value is the double above, rounded.
void _e57_decode_field(const E57File& file, std::size_t scan, const E57Field& f,
                       E57FieldStream& stream, std::uint64_t first, std::size_t n, float* out,
                       std::size_t stride);

// A block of points as `_e57_read_records` hands them out: n points' x, y, z, and their colours
// and intensities when the read takes them (else null).
struct E57Points {
    std::size_t n = 0;
    const float* xyz = nullptr;
    const float* rgb = nullptr;
    const float* intensity = nullptr;
};

// Reads records [first, first + n) of scan `index` as `E57File::read_scan_rounds` reads them all
// (the same fields, points and errors, though not always the same first error), on the calling
// thread, with the field streams placed by `map`; on_block gets the points a block of records at
// a time.
void _e57_read_records(E57File& file, std::size_t index, const E57PacketMap& map,
                       std::uint64_t first, std::size_t n, bool colours, bool intensity,
                       const std::function<void(const E57Points&)>& on_block);

}  // namespace ovr
