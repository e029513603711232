// Sorting of 16-byte records by their first word: anchors, (score, index)
// pairs and (key, value) pairs all go through here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

#include "align/sketch.h"

namespace tessiq {

// In-place most-significant-digit radix sort on the 8-bit digits of x at
// shifts s, s - 8, ..., 0. Buckets of 2..64 records finish by insertion sort.
// Digits that all keys share are skipped (such a pass moves nothing).
TESSIQ_API void rs_sort(Minimizer* records, size_t n, unsigned shift);

// Stable insertion sort by x.
TESSIQ_API void insertion_sort(Minimizer* records, size_t n);

// The entry rule every caller uses: insertion sort up to 64 records, else
// rs_sort from the top byte.
inline void sort_records(Minimizer* records, size_t n) {
    if (n <= 64) return insertion_sort(records, n);
    rs_sort(records, n, 56);
}

// std::stable_sort without its scratch buffer for the short lists of one
// query (its mappings, its results): insertion sort is stable too, so the
// order is the same.
template <typename It, typename Less>
void stable_sort_few(It first, It last, Less less) {
    if (last - first > 32) return std::stable_sort(first, last, less);
    if (first == last) return;
    for (It i = first + 1; i != last; ++i) {
        if (!less(*i, *(i - 1))) continue;
        auto moving = std::move(*i);
        It j = i;
        do {
            *j = std::move(*(j - 1));
            --j;
        } while (j != first && less(moving, *(j - 1)));
        *j = std::move(moving);
    }
}

}  // namespace tessiq
