// The heap a piece of code holds at its peak, as counted by the replaced global operator new of
// heap_meter.cpp (linked into the test executables that include this header). Mapped files are
// not heap and are not counted.
#pragma once

#include <cstddef>
#include <functional>

namespace ovr::test {

// Runs fn() (an exception from it is swallowed: forged inputs are expected to fail) and returns
// the most heap bytes held at once while it ran, beyond what was held when it started. Counts the
// allocations of every thread: other threads of the test must be idle or be what is measured.
std::size_t peak_heap_of(const std::function<void()>& fn);

// Whether this build counts the heap (not under ThreadSanitizer): a test skips its measurement
// otherwise.
bool heap_is_counted();

}  // namespace ovr::test
