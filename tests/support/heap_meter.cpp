// Replaces the global operator new and delete to count the heap held, for heap_meter.h. Not
// under ThreadSanitizer, whose runtime defines them itself.
#include "tests/support/heap_meter.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OVR_HEAP_NOT_COUNTED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define OVR_HEAP_NOT_COUNTED 1
#endif

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

}  // namespace

#if !defined(OVR_HEAP_NOT_COUNTED)
namespace {

// malloc(0) may return null, so a request for 0 bytes asks for 1 and null can only mean failure.
void* _counted_alloc(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    // Counts what the allocator really set aside, not `n`: _counted_free can ask for the same
    // figure from the pointer alone. fetch_add returns the total before the addition, hence the
    // second term.
    const std::size_t live = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t peak = g_peak.load();
    // A failed exchange reloads `peak`, so the loop ends once this total is stored or another
    // thread has stored one at least as high.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return p;
}

void _counted_free(void* p) noexcept {
    if (p == nullptr) return;
    g_live.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
    return _counted_alloc(n);
}
void* operator new[](std::size_t n) {
    return _counted_alloc(n);
}
void operator delete(void* p) noexcept {
    _counted_free(p);
}
void operator delete[](void* p) noexcept {
    _counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    _counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    _counted_free(p);
}
#endif

namespace ovr::test {

bool heap_is_counted() {
#if defined(OVR_HEAP_NOT_COUNTED)
    return false;
#else
    return true;
#endif
}

std::size_t peak_heap_of(const std::function<void()>& fn) {
    const std::size_t start = g_live.load();
    // The peak restarts from the present total: with 1000 bytes held at the start and 5000 at the
    // highest point, the result is 4000. Since g_peak is shared, measurements must not overlap or
    // nest.
    g_peak.store(start);
    try {
        fn();
    } catch (...) {
    }
    const std::size_t peak = g_peak.load();
    return peak > start ? peak - start : 0;
}

}  // namespace ovr::test
