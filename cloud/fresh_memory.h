// Large output arrays that are written once, soon after they are made.
//
// The first write to each fresh 4 KiB page costs a page fault; for an array of hundreds of MB
// that costs more than the work written into it. Where the system offers transparent huge pages
// on request (Linux, in "madvise" mode), the arrays made here ask for them, which cuts those
// faults by a factor of 512. Elsewhere (and when the kernel has no huge page at hand) they are
// ordinary arrays: the advice is a hint and nothing depends on it. Windows needs a privilege for
// large pages and is left to its defaults.
#pragma once

#include <cstddef>
#include <vector>

namespace ovr {

// Advises the kernel to back [p, p + bytes) with huge pages; no effect where unsupported.
void _fresh_advise_huge_pages(void* p, std::size_t bytes);

// Gives the whole pages inside [p, p + bytes) back to the system: their contents are lost and
// read as zeros the next time they are touched. No effect where unsupported (the memory then
// stays resident until it is freed).
void _fresh_release_pages(void* p, std::size_t bytes);

// Resizes the empty vector `v` to `n` elements, asking for huge pages for its storage before
// anything is written to it. The elements are value-initialised (zeroed) for std::vector and left
// unwritten for an UninitArray, whose filler then makes the first write to each page.
template <class T, class A>
void _fresh_resize(std::vector<T, A>& v, std::size_t n) {
    v.reserve(n);
    _fresh_advise_huge_pages(v.data(), n * sizeof(T));
    v.resize(n);
}

}  // namespace ovr
