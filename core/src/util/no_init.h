// An allocator whose containers leave new elements of trivial types
// uninitialized: for buffers that are filled right after they grow.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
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

// The same, with buffers of 64 KiB and more mapped from the system and
// unmapped when freed: their memory goes back at once, whatever the heap's
// own threshold for that has become. For many lists that are freed one by
// one while something else grows.
template <typename T>
struct MappedNoInit : NoInit<T> {
    template <typename U>
    struct rebind {
        using other = MappedNoInit<U>;
    };
    MappedNoInit() = default;
    template <typename U>
    MappedNoInit(const MappedNoInit<U>&) noexcept {}

    static constexpr size_t MAPPED_BYTES = size_t{64} << 10;

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        if (n * sizeof(T) < MAPPED_BYTES) return NoInit<T>::allocate(n);
        void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n * sizeof(T) < MAPPED_BYTES)
            NoInit<T>::deallocate(p, n);
        else
            ::munmap(p, n * sizeof(T));
    }
};

template <typename T, typename U>
bool operator==(const MappedNoInit<T>&, const MappedNoInit<U>&) noexcept {
    return true;
}

}  // namespace tessiq
