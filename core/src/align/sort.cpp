#include "align/sort.h"

#include <algorithm>

namespace tessiq {

void insertion_sort(Minimizer* r, size_t n) {
    for (size_t i = 1; i < n; ++i) {
        const Minimizer v = r[i];
        size_t j = i;
        for (; j > 0 && v.x < r[j - 1].x; --j) r[j] = r[j - 1];
        r[j] = v;
    }
}

void rs_sort(Minimizer* r, size_t n, unsigned shift) {
    if (n < 2) return;
    // A pass over a digit that every key shares moves nothing and leaves one
    // bucket of all n records: go on from the first digit in which two keys
    // differ (the keys' extremes tell), the same order without those passes.
    uint64_t lo = r[0].x, hi = r[0].x;
    for (size_t i = 1; i < n; ++i) {
        lo = std::min(lo, r[i].x);
        hi = std::max(hi, r[i].x);
    }
    if (lo == hi) return;
    const unsigned top_bit = static_cast<unsigned>(63 - __builtin_clzll(lo ^ hi));
    if (shift > 0 && top_bit < shift) {
        // (a bucket of up to 64 records would be sorted by insertion next)
        if (n <= 64) return insertion_sort(r, n);
        while (shift > 0 && top_bit < shift) shift = shift < 8 ? 0 : shift - 8;
    }
    // When the keys share every bit above the digit, the digits run from
    // the extremes' own: the buckets outside are empty, and the loops below
    // would only step over them.
    int d_lo = 0, d_hi = 255;
    if (top_bit < shift + 8)
        d_lo = static_cast<int>((lo >> shift) & 255), d_hi = static_cast<int>((hi >> shift) & 255);
    size_t begin[256], end[256];
    size_t count[256];
    std::fill(count + d_lo, count + d_hi + 1, size_t{0});
    for (size_t i = 0; i < n; ++i) ++count[(r[i].x >> shift) & 255];
    size_t acc = 0;
    for (int j = d_lo; j <= d_hi; ++j) {
        begin[j] = acc;
        acc += count[j];
        end[j] = acc;
    }
    // Cycle each record into its bucket until the current bucket's slot
    // receives one of its own.
    for (int j = d_lo; j <= d_hi; ++j) {
        while (begin[j] < end[j]) {
            Minimizer v = r[begin[j]];
            size_t d = (v.x >> shift) & 255;
            if (d == static_cast<size_t>(j)) {
                ++begin[j];
                continue;
            }
            do {
                Minimizer next = r[begin[d]];
                r[begin[d]++] = v;
                v = next;
                d = (v.x >> shift) & 255;
            } while (d != static_cast<size_t>(j));
            r[begin[j]++] = v;
        }
    }
    if (shift == 0) return;
    const unsigned next_shift = shift < 8 ? 0 : shift - 8;
    size_t start = 0;
    for (int j = d_lo; j <= d_hi; ++j) {
        const size_t size = end[j] - start;
        if (size > 64)
            rs_sort(r + start, size, next_shift);
        else if (size > 1)
            insertion_sort(r + start, size);
        start = end[j];
    }
}

}  // namespace tessiq
