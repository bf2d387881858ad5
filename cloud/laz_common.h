// Small pieces shared by the point-wise and the layered LAZ item decoders, and the error both
// throw.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ovr::laz {

// A chunk that cannot be decoded; `offset` counts from the chunk's first byte.
class ChunkError : public std::runtime_error {
  public:
    ChunkError(std::size_t at, const std::string& what) : std::runtime_error(what), offset(at) {}
    std::size_t offset;
};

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
