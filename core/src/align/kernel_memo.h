// Kernel results of one query, looked up by the kernel call's whole input.
// A query's mappings on near-identical targets (strains of one species, the
// copies of a repeat) fill the same gaps between the same anchors again, and
// a DP kernel is a pure function of its input: every input byte is compared
// on a lookup, so a hit is exactly the result the kernel would give.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "align/dp/common.h"

namespace tessiq {

// Whether queries keep their kernel results (on; tests compare both ways),
// and, while stage timing is on, how many kernel calls a memo answered.
extern TESSIQ_API std::atomic<bool> KERNEL_MEMO;
extern TESSIQ_API std::atomic<uint64_t> PC_KERNEL_MEMO_HITS;

// What a kernel call reads: its numbers (flags, band, limits, lengths) and
// its byte arrays (query, target, junction annotation).
struct KernelInput {
    std::span<const int64_t> numbers;
    std::span<const uint8_t> query, target, junctions;
};

class TESSIQ_API KernelMemo {
public:
    // A memo in which every input hashes alike, so that each lookup compares
    // whole inputs (for tests of that comparison).
    static KernelMemo colliding() {
        KernelMemo m;
        m.colliding_ = true;
        return m;
    }
    // Off by default: a query with one mapping has nothing to reuse.
    void enable(bool on) { on_ = on; }
    bool enabled() const { return on_; }

    // The result stored for exactly this input, or null.
    const DpResult* find(const KernelInput& in) const;
    // Keeps the result unless the inputs kept so far would pass
    // MAX_KEY_BYTES (a long query with many mappings, such as a contig or
    // a read among thousands of overlaps, would otherwise hold them all).
    void add(const KernelInput& in, const DpResult& result);
    static constexpr size_t MAX_KEY_BYTES = size_t{64} << 20;

private:
    struct Entry {
        size_t key_at;  // where its input starts in keys_
        DpResult result;
    };
    uint64_t hash(const KernelInput& in) const;
    bool same(const Entry& e, const KernelInput& in) const;

    bool on_ = false, colliding_ = false;
    std::vector<uint8_t> keys_;  // every entry's input, back to back
    std::vector<Entry> entries_;
    std::unordered_multimap<uint64_t, size_t> by_hash_;  // hash -> entry
};

}  // namespace tessiq
