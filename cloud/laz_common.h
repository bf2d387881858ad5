// Small pieces shared by the point-wise and the layered LAZ item decoders, and the error both
// throw.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

namespace ovr::laz {

// A chunk that cannot be decoded; `offset` counts from the chunk's first byte.
class ChunkError : public std::runtime_error {
  public:
    ChunkError(std::size_t at, const std::string& what) : std::runtime_error(what), offset(at) {}
    std::size_t offset;
};

// Where a chunk's decoded records go: room for `room` records at `records`. A decoder that needs
// record p >= room calls grow(*this, p), which makes room for record p at least (possibly moving
// the records, so `records` is read again afterwards) or throws. Without `grow`, the room must
// hold every record of the chunk.
struct RecordOut {
    std::uint8_t* records = nullptr;
    std::uint64_t room = 0;
    std::function<void(RecordOut&, std::uint64_t)> grow;
};

// The place of record p of `out`, growing it first where needed. For decoder loops that keep
// `base` and `room` in locals: they change only when the output grows.
inline std::uint8_t* _record(RecordOut& out, std::uint8_t*& base, std::uint64_t& room,
                             std::uint64_t p, std::size_t record_length) {
    if (p >= room) {
        out.grow(out, p);
        base = out.records;
        room = out.room;
    }
    return base + p * record_length;
}

inline std::uint8_t _fold(std::int32_t n) {  // wrap into 0..255
    return static_cast<std::uint8_t>(n);
}
inline std::int32_t _clamp(std::int32_t n) {
    return n < 0 ? 0 : (n > 255 ? 255 : n);
}

template <class T>
T _get(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
template <class T>
void _put(std::uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

// Median of the last five values, kept sorted as they arrive.
class Median5 {
  public:
    void add(std::int32_t v) {
        auto& s = v_;
        if (high_) {
            if (v < s[2]) {
                s[4] = s[3];
                s[3] = s[2];
                if (v < s[0]) {
                    s[2] = s[1];
                    s[1] = s[0];
                    s[0] = v;
                } else if (v < s[1]) {
                    s[2] = s[1];
                    s[1] = v;
                } else {
                    s[2] = v;
                }
            } else {
                if (v < s[3]) {
                    s[4] = s[3];
                    s[3] = v;
                } else {
                    s[4] = v;
                }
                high_ = false;  // the window moves down only after a value at or above the median
            }
        } else {
            if (s[2] < v) {
                s[0] = s[1];
                s[1] = s[2];
                if (s[4] < v) {
                    s[2] = s[3];
                    s[3] = s[4];
                    s[4] = v;
                } else if (s[3] < v) {
                    s[2] = s[3];
                    s[3] = v;
                } else {
                    s[2] = v;
                }
            } else {
                if (s[1] < v) {
                    s[0] = s[1];
                    s[1] = v;
                } else {
                    s[0] = v;
                }
                high_ = true;
            }
        }
    }
    std::int32_t get() const { return v_[2]; }

  private:
    std::array<std::int32_t, 5> v_{};
    bool high_ = true;
};

}  // namespace ovr::laz
