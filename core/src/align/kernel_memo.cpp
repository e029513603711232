/*
 * Keeps one query's DP kernel results, keyed by a byte copy of each call's whole input. keys_
 * holds those inputs back to back, entries_ pairs each offset with its result, and by_hash_ maps a
 * hash to entry indices, so that find() compares whole inputs only among equal hashes. A caller
 * tries find() first and, on a miss, runs the kernel and then calls add().
 */
#include "align/kernel_memo.h"

#include <cstring>

namespace tessiq {

std::atomic<bool> KERNEL_MEMO{true};
std::atomic<uint64_t> PC_KERNEL_MEMO_HITS{0};

namespace {

uint64_t mix(uint64_t h, uint64_t w) {
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

uint64_t hash_bytes(uint64_t h, std::span<const uint8_t> b) {
    size_t i = 0;
    for (; i + 8 <= b.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, b.data() + i, 8);
        h = mix(h, w);
    }
    // An empty part (no junctions) may have no data at all: memcpy from null
    // is undefined even for no bytes.
    uint64_t tail = 0;
    if (i < b.size()) std::memcpy(&tail, b.data() + i, b.size() - i);
    // Folding the length into the top byte keeps {} and {0} apart: both leave a tail of 0, but
    // their lengths differ.
    return mix(h, tail ^ (uint64_t{b.size()} << 56));
}

// The key's layout: the numbers, then the three arrays' lengths, then
// their bytes.
size_t key_size(const KernelInput& in) {
    // For example, 4 numbers, 100 query bytes, 120 target bytes and no junctions take 7 * 8 + 220
    // = 276 bytes.
    return (in.numbers.size() + 3) * sizeof(int64_t) + in.query.size() + in.target.size() + in.junctions.size();
}

}  // namespace

uint64_t KernelMemo::hash(const KernelInput& in) const {
    // Every input shares one bucket, so matches rest on same() alone.
    if (colliding_) return 0;
    uint64_t h = in.numbers.size();
    for (const int64_t v : in.numbers) h = mix(h, static_cast<uint64_t>(v));
    h = hash_bytes(h, in.query);
    h = hash_bytes(h, in.target);
    return hash_bytes(h, in.junctions);
}

bool KernelMemo::same(const Entry& e, const KernelInput& in) const {
    const size_t n = key_size(in);
    if (e.key_at + n > keys_.size()) return false;
    const uint8_t* k = keys_.data() + e.key_at;
    const int64_t lengths[3] = {static_cast<int64_t>(in.query.size()), static_cast<int64_t>(in.target.size()),
                                static_cast<int64_t>(in.junctions.size())};
    const size_t nb = in.numbers.size() * sizeof(int64_t);
    // Lengths are compared before bytes, so arrays split at different points cannot match through
    // their concatenation.
    if (std::memcmp(k, in.numbers.data(), nb) != 0 || std::memcmp(k + nb, lengths, sizeof lengths) != 0)
        return false;
    k += nb + sizeof lengths;
    for (const std::span<const uint8_t> part : {in.query, in.target, in.junctions}) {
        if (!part.empty() && std::memcmp(k, part.data(), part.size()) != 0) return false;
        k += part.size();
    }
    return true;
}

const DpResult* KernelMemo::find(const KernelInput& in) const {
    if (entries_.empty()) return nullptr;
    const auto [lo, hi] = by_hash_.equal_range(hash(in));
    for (auto it = lo; it != hi; ++it)
        if (same(entries_[it->second], in)) return &entries_[it->second].result;
    return nullptr;
}

void KernelMemo::add(const KernelInput& in, const DpResult& result) {
    const size_t at = keys_.size(), n = key_size(in);
    // Past the cap the result is dropped, yet a later, smaller input may still fit. keys_ never
    // exceeds MAX_KEY_BYTES.
    if (at + n > MAX_KEY_BYTES) return;
    keys_.resize(at + n);
    uint8_t* k = keys_.data() + at;
    const int64_t lengths[3] = {static_cast<int64_t>(in.query.size()), static_cast<int64_t>(in.target.size()),
                                static_cast<int64_t>(in.junctions.size())};
    const size_t nb = in.numbers.size() * sizeof(int64_t);
    std::memcpy(k, in.numbers.data(), nb);
    std::memcpy(k + nb, lengths, sizeof lengths);
    k += nb + sizeof lengths;
    for (const std::span<const uint8_t> part : {in.query, in.target, in.junctions}) {
        if (!part.empty()) std::memcpy(k, part.data(), part.size());
        k += part.size();
    }
    // entries_.size() is read before push_back, so it indexes the new entry.
    by_hash_.emplace(hash(in), entries_.size());
    entries_.push_back({at, result});
}

}  // namespace tessiq
