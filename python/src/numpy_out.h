// NumPy arrays that take over a std::vector's storage: no copy, the vector
// is freed when the last array viewing it goes.
#pragma once

#include <nanobind/ndarray.h>

#include <initializer_list>
#include <vector>

#include "frame.h"

namespace tessiqpy {

template <typename T>
nb::object numpy_from(std::vector<T>&& values, std::initializer_list<size_t> shape) {
    auto* heap = new std::vector<T>(std::move(values));
    if (heap->capacity() == 0) heap->reserve(1);  // a null data pointer is refused
    nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    return nb::ndarray<nb::numpy, T>(heap->data(), shape, owner).cast();
}

template <typename T>
nb::object numpy_from(std::vector<T>&& values) {
    const size_t n = values.size();
    return numpy_from(std::move(values), {n});
}

// Byte buffers (std::string) as uint8 arrays.
inline nb::object numpy_from(std::string&& bytes) {
    auto* heap = new std::string(std::move(bytes));
    nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::string*>(p); });
    return nb::ndarray<nb::numpy, uint8_t>(heap->data(), {heap->size()}, owner).cast();
}

}  // namespace tessiqpy

namespace tessiqpy {

// 0/1 bytes as a NumPy bool array.
inline nb::object numpy_bool_from(std::vector<uint8_t>&& flags) {
    auto* heap = new std::vector<uint8_t>(std::move(flags));
    if (heap->capacity() == 0) heap->reserve(1);
    nb::capsule owner(heap, [](void* p) noexcept { delete static_cast<std::vector<uint8_t>*>(p); });
    return nb::ndarray<nb::numpy, bool>(reinterpret_cast<bool*>(heap->data()), {heap->size()}, owner).cast();
}

}  // namespace tessiqpy
