/*
 * Shrinks a byte range to the aligned pages wholly inside it and passes those to madvise, doing
 * nothing on other systems.
 */
#include "cloud/fresh_memory.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ovr {

void _fresh_advise_huge_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only whole 2 MiB pages inside the range, and only for ranges worth one.
    constexpr std::uintptr_t HUGE = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    // Start 0x300000 with 0x400000 bytes gives first 0x400000 and last 0x600000: one huge page.
    const std::uintptr_t first = (begin + HUGE - 1) & ~(HUGE - 1);
    const std::uintptr_t last = (begin + bytes) & ~(HUGE - 1);
    // A range within one page can put last below first, and the unsigned length would wrap.
    if (p == nullptr || last <= first) return;
    ::madvise(reinterpret_cast<void*>(first), last - first,
              MADV_HUGEPAGE);  // a hint: ignore failure
#else
    (void)p;
    (void)bytes;
#endif
}

void _fresh_release_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_DONTNEED)
    const std::uintptr_t page = 4096;
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    // Rounding inward spares neighbouring data on the edge pages, which would otherwise be lost
    // too.
    const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(page - 1);
    if (p == nullptr || last <= first) return;
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);  // ignore failure
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace ovr
