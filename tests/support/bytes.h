// The bytes of a string for the readers and the sockets of the code under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ovr::test {

// A string's bytes as the span of whichever byte type the callee takes (the readers take
// std::uint8_t, the sockets std::byte). The string must outlive the spans.
class BytesOf {
  public:
    explicit BytesOf(std::string_view s) : s_(s) {}
    operator std::span<const std::uint8_t>() const {
        return {reinterpret_cast<const std::uint8_t*>(s_.data()), s_.size()};
    }
    operator std::span<const std::byte>() const { return std::as_bytes(std::span(s_)); }

  private:
    std::string_view s_;
};

inline BytesOf bytes_of(std::string_view s) {
    return BytesOf(s);
}

}  // namespace ovr::test
