// An allocator whose containers leave new elements of trivial types
// uninitialized: for buffers that are filled right after they grow.
#pragma once

#include <memory>
#include <new>

namespace tessiq {

template <typename T>
struct NoInit : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = NoInit<U>;
    };
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
};

}  // namespace tessiq
