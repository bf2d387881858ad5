// Arrays of trivial values whose new elements are left uninitialised when the array is made or
// resized. Large output arrays (a cloud's positions and colours, the --lod hierarchy's records)
// are written whole right after they are made: zeroing them first would fault and write every
// page on one thread before the (parallel) writers touch it again. With these, the first write to
// each page is the writer's own.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace ovr {

// std::allocator, except that an element constructed with no arguments is default-initialised
// (left as it is for trivial types) rather than value-initialised (zeroed).
template <class T>
struct UninitAllocator : std::allocator<T> {
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0)
            ::new (static_cast<void*>(p)) U;
        else
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// A vector whose `resize(n)` and `UninitArray(n)` leave the new elements unwritten.
template <class T>
using UninitArray = std::vector<T, UninitAllocator<T>>;

using FloatArray = UninitArray<float>;

}  // namespace ovr
