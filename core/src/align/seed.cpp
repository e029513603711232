/*
 * Turns a query's minimizers into anchors against the index. filter_minimizers_by_occ drops hashes
 * repeated too often within the query itself. collect_anchor_matches looks each remaining hash up
 * and marks seeds with too many index occurrences as filtered, keeping a per-streak quota when
 * occ_dist is positive. It sums the query length covered by filtered seeds as rep_len and lists
 * the survivors in scratch.matched. Both collect_seed_hits functions call it first, then turn each
 * occurrence of a matched seed into an anchor with make_anchor: one appends and sorts, the other
 * merges the occurrence lists through a min-heap.
 */
#include "align/seed.h"

#include <algorithm>

#include "align/chain.h"
#include "align/sort.h"

namespace tessiq {

namespace {
// Double to unsigned: truncates, negatives and NaN give 0, too large saturates.
uint64_t saturating_u64(double v) {
    // Written as a negated comparison so that NaN, which fails every comparison, also gives 0.
    if (!(v > 0.0)) return 0;
    // The literal is 2^64; converting a value at or above it to uint64_t would be undefined
    // behaviour.
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

// Minimizer counts of one query, in an open-addressing table of 2^bits
// slots (at most half full).
struct CountSlot {
    uint64_t key;
    uint32_t count;
};

uint32_t& count_of(CountSlot* table, unsigned bits, uint64_t x) {
    const size_t mask = (size_t{1} << bits) - 1;
    // Multiplicative hashing: the top `bits` bits of the product pick the first slot, so bits must
    // lie in 1..63.
    size_t k = static_cast<size_t>((x * 0x9E3779B97F4A7C15ull) >> (64 - bits));
    while (table[k].count != 0 && table[k].key != x) k = (k + 1) & mask;
    // Writing the key is a no-op on a match and claims the slot when it is empty (count 0);
    // probing always stops because the table is never more than half full.
    table[k].key = x;
    return table[k].count;
}

// Keeps the minimizers that occur at most `limit` times, counted in `table`
// (zeroed, 2^bits slots, bits >= log2(2n)).
void filter_by_counts(std::vector<Minimizer>& mins, uint64_t limit, CountSlot* table, unsigned bits) {
    bool over = false;
    // First pass increments every count; `over` notes whether any hash passed the limit, so the
    // usual query returns after one pass.
    for (const Minimizer& m : mins) over |= ++count_of(table, bits, m.x) > limit;
    if (!over) return;
    size_t out = 0;
    for (size_t i = 0; i < mins.size(); ++i)
        if (count_of(table, bits, mins[i].x) <= limit) mins[out++] = mins[i];
    mins.resize(out);
}

// Queries up to this many minimizers count them on the stack; up to
// COUNTED_QUERY in a table from the heap; longer ones sort.
constexpr size_t SMALL_QUERY = 256;
constexpr unsigned SMALL_BITS = 9;
// The stack table has twice as many slots as the largest small query, keeping it at most half
// full.
static_assert(size_t{1} << SMALL_BITS == 2 * SMALL_QUERY);
constexpr size_t COUNTED_QUERY = size_t{1} << 18;
}  // namespace

void filter_minimizers_by_occ(std::vector<Minimizer>& mins, uint64_t q_occ_max, float q_occ_frac) {
    const size_t n = mins.size();
    if (n == 0) return;
    // Example: n = 1000, q_occ_frac = 0.01, q_occ_max = 10 gives product 10.0 and limit 10; no
    // hash can occur more than n times, so n <= limit means nothing can be removed.
    const float product = static_cast<float>(n) * q_occ_frac;  // float, then widened exactly
    const uint64_t limit = std::max(saturating_u64(product), q_occ_max);
    if (n <= limit) return;
    // Counting in a hash table beats sorting a copy, and the usual query has
    // no minimizer past the limit at all.
    if (n <= SMALL_QUERY) {
        CountSlot table[size_t{1} << SMALL_BITS] = {};
        return filter_by_counts(mins, limit, table, SMALL_BITS);
    }
    if (n <= COUNTED_QUERY) {
        // bits grows until the table holds at least 2n slots: n = 300 needs 600, so bits becomes
        // 10 (1024 slots).
        unsigned bits = SMALL_BITS;
        while ((size_t{1} << bits) < 2 * n) ++bits;
        std::vector<CountSlot> table(size_t{1} << bits, CountSlot{0, 0});
        return filter_by_counts(mins, limit, table.data(), bits);
    }
    // Longest queries: sorting (hash, index) pairs puts equal hashes next to each other while the
    // index remembers where each one came from.
    std::vector<std::pair<uint64_t, size_t>> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = {mins[i].x, i};
    std::sort(order.begin(), order.end());
    std::vector<uint8_t> drop(n, 0);
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && order[j].first == order[i].first) ++j;
        // A run of equal hashes longer than the limit drops every member, not just the excess.
        if (j - i > limit)
            for (size_t k = i; k < j; ++k) drop[order[k].second] = 1;
        i = j;
    }
    size_t out = 0;
    for (size_t i = 0; i < n; ++i)
        if (!drop[i]) mins[out++] = mins[i];
    mins.resize(out);
}

namespace {

// Keeps the `quota` least frequent seeds of a streak in a max-heap of
// (n, seed index) and marks them.
void mark_least_frequent(std::vector<SeedInfo>& s, size_t first, size_t last, uint64_t quota) {
    // Pairs compare by count, then by index, so the top is the most frequent kept seed, the latest
    // among ties.
    std::vector<std::pair<uint64_t, uint64_t>> heap;
    heap.reserve(quota);
    for (size_t j = first; j < last; ++j) {
        const std::pair<uint64_t, uint64_t> item{s[j].n, j};
        if (heap.size() < quota) {
            size_t k = heap.size();
            heap.push_back(item);
            while (k > 0 && heap[k] > heap[(k - 1) / 2]) {
                std::swap(heap[k], heap[(k - 1) / 2]);
                k = (k - 1) / 2;
            }
        } else if (s[j].n < heap[0].first) {
            heap[0] = item;
            size_t k = 0;
            for (;;) {
                const size_t l = 2 * k + 1, r = l + 1;
                if (l >= heap.size()) break;
                const size_t c = (r < heap.size() && heap[r] > heap[l]) ? r : l;
                if (!(heap[c] > heap[k])) break;
                std::swap(heap[c], heap[k]);
                k = c;
            }
        }
    }
    for (const auto& [n, j] : heap) s[j].filtered = 1;
}

}  // namespace

std::pair<uint64_t, uint64_t> collect_anchor_matches(uint64_t max_max_occ, int32_t occ_dist,
                                                     const Index& index, uint64_t qlen,
                                                     const std::vector<Minimizer>& mins,
                                                     std::vector<uint64_t>& mini_pos,
                                                     uint64_t max_occ, SeedScratch& scratch) {
    const size_t nm = mins.size();
    std::vector<uint8_t>& tandem = scratch.tandem;
    tandem.assign(nm, 0);
    for (size_t i = 0; i < nm; ++i) {
        // Shifting off the low 8 bits (the span) leaves the hash; a seed is tandem when a
        // neighbouring minimizer has the same hash.
        const uint64_t h = mins[i].x >> 8;
        tandem[i] = (i > 0 && (mins[i - 1].x >> 8) == h) || (i + 1 < nm && (mins[i + 1].x >> 8) == h);
    }
    std::vector<SeedInfo>& s = scratch.infos;
    s.clear();
    const BucketHashLookup& table = index.lookup();
    // Lookups miss the cache: request the slots a few minimizers ahead.
    constexpr size_t AHEAD = 8;
    for (size_t i = 0; i < std::min(nm, AHEAD); ++i) table.prefetch(mins[i].x >> 8);
    for (size_t i = 0; i < nm; ++i) {
        if (i + AHEAD < nm) table.prefetch(mins[i + AHEAD].x >> 8);
        uint64_t first = 0;
        const uint32_t n = table.lookup(mins[i].x >> 8, first);
        // Hashes absent from the index yield no SeedInfo, so positions in s differ from minimizer
        // positions; mini_index keeps the link.
        if (n == 0) continue;
        const uint32_t start = static_cast<uint32_t>(first);
        s.push_back({n, i, start, start + n, static_cast<uint32_t>(mins[i].y),
                     static_cast<uint32_t>(mins[i].x & 0xff), tandem[i], 0});
    }
    const size_t m = s.size();
    // With no positive occ_dist, or when max_occ already reaches max_max_occ, a plain count
    // cut-off applies.
    if (occ_dist <= 0 || max_occ >= max_max_occ) {
        for (SeedInfo& x : s)
            if (x.n > max_occ) x.filtered = 1;
    } else if (m >= 2 && std::any_of(s.begin(), s.end(), [&](const SeedInfo& x) { return x.n > max_occ; })) {
        // Streaks of frequent seeds between two usable ones keep a quota of
        // their least frequent members, about one per occ_dist query bases.
        int64_t last = -1;
        // i runs to m inclusive so the final streak, bounded by the query end, is closed too; last
        // is the previous usable seed, or -1.
        for (size_t i = 0; i <= m; ++i) {
            if (i < m && s[i].n > max_occ) continue;
            if (static_cast<int64_t>(i) - last > 1) {
                const int64_t ps = last < 0 ? 0 : s[last].pos_word >> 1;
                const int64_t pe = i == m ? static_cast<int64_t>(qlen) : s[i].pos_word >> 1;
                uint64_t quota = saturating_u64(static_cast<double>(pe - ps) / occ_dist + 0.499);
                const size_t first = static_cast<size_t>(last + 1);
                if (quota > 0) mark_least_frequent(s, first, i, std::min<uint64_t>(quota, 128));
                for (size_t j = first; j < i; ++j) {
                    // mark_least_frequent set the flag on the seeds to keep, so flipping keeps
                    // them and filters the rest of the streak; seeds above max_max_occ are
                    // filtered regardless.
                    s[j].filtered = !s[j].filtered;
                    if (s[j].n > max_max_occ) s[j].filtered = 1;
                }
            }
            last = static_cast<int64_t>(i);
        }
    }
    uint64_t n_a = 0, rep_st = 0, rep_en = 0, rep_len = 0;
    mini_pos.clear();
    scratch.matched.clear();
    for (const SeedInfo& x : s) {
        const uint64_t qpos = x.pos_word >> 1;
        if (x.filtered) {
            const uint64_t en = qpos + 1;
            const uint64_t st = en > x.span ? en - x.span : 0;
            // A filtered seed covers [qpos+1-span, qpos+1); an interval starting past the current
            // run closes it. Example with span 15: qpos 20 then 25 give [6,21) and [11,26), merged
            // to [6,26), adding 20.
            if (st > rep_en) {
                rep_len += rep_en - rep_st;
                rep_st = st, rep_en = en;
            } else {
                rep_en = en;
            }
        } else {
            n_a += x.n;
            // Span in the high 32 bits, query position in the low.
            mini_pos.push_back((uint64_t{x.span} << 32) | qpos);
            scratch.matched.push_back(
                {x.mini_index, mins[x.mini_index].y >> 32, x.start, x.end, x.span, x.tandem});
        }
    }
    // Adds the last open run; the initial empty run [0,0) adds nothing.
    rep_len += rep_en - rep_st;
    return {n_a, rep_len};
}

namespace {

// Builds the anchor of occurrence record r of matched seed q; false when the
// occurrence is skipped (self-mapping diagonal, or the dual of a pair).
bool make_anchor(const MatchedSeed& q, uint32_t pos_word, uint64_t r, const Index& index,
                 uint64_t qlen, uint64_t flags, std::optional<std::string_view> name,
                 Minimizer& out) {
    const uint64_t t = r >> 32;
    // Occurrence record: target id in the high 32 bits, position in bits 31..1, strand in bit 0.
    const uint64_t rp = (r >> 1) & 0x7fffffff;
    const uint64_t qp = pos_word >> 1;
    const TargetSequence& target = index.seqs[t];
    uint64_t self = 0;
    if (name && (flags & (FLAG_NO_DIAG | FLAG_NO_DUAL))) {
        const int cmp = name->compare(target.name);
        // Same name and length is taken as the query mapping onto itself; the hit at the identical
        // position is skipped.
        if ((flags & FLAG_NO_DIAG) && cmp == 0 && qlen == target.len) {
            if (rp == qp) return false;
            self = (pos_word & 1) == (r & 1);
        } else if ((flags & FLAG_NO_DUAL) && cmp > 0) {
            // Of a pair of sequences, only the query whose name sorts first keeps hits against the
            // other.
            return false;
        }
    }
    const uint64_t span = q.span;
    if ((pos_word & 1) == (r & 1)) {
        out.x = (t << 32) | rp;
        out.y = (span << 32) | qp;
    } else if (!(flags & FLAG_QUERY_STRAND)) {
        out.x = (uint64_t{1} << 63) | (t << 32) | rp;
        // Mirrors the query position onto the reverse strand: qlen 100, span 15, qp 20 gives 100 +
        // 15 - 20 - 2 = 93, the last base of the k-mer read backwards.
        out.y = (span << 32) | ((qlen + span - qp - 2) & 0xffffffffu);
    } else {
        // With FLAG_QUERY_STRAND the target coordinate is mirrored instead, and query coordinates
        // stay forward.
        out.x = (uint64_t{1} << 63) | (t << 32) | ((target.len + span - rp - 2) & 0xffffffffu);
        out.y = (span << 32) | qp;
    }
    out.y |= (uint64_t{q.tandem} << 42) | (self << 43) | (q.segment << 48);
    return true;
}

}  // namespace

uint64_t collect_seed_hits_with_occ(const MapOptions& options, const Index& index, uint64_t qlen,
                                    const std::vector<Minimizer>& mins,
                                    std::vector<Minimizer>& anchors, std::vector<uint64_t>& mini_pos,
                                    uint64_t max_occ, std::optional<std::string_view> name,
                                    SeedScratch& scratch) {
    const auto [n_a, rep_len] =
        collect_anchor_matches(options.seeding.max_max_occ, options.seeding.occ_dist, index, qlen,
                               mins, mini_pos, max_occ, scratch);
    anchors.clear();
    // n_a counts every occurrence, so it bounds the anchor count; skipped occurrences leave fewer.
    anchors.reserve(n_a);
    const OccurrenceStore& positions = index.lookup().store;
    for (const MatchedSeed& q : scratch.matched) {
        const uint32_t pos_word = static_cast<uint32_t>(mins[q.mini_index].y);
        for (uint32_t k = q.start; k < q.end; ++k) {
            Minimizer a;
            if (make_anchor(q, pos_word, positions[k], index, qlen, options.flags, name, a))
                anchors.push_back(a);
        }
    }
    sort_records(anchors.data(), anchors.size());
    return rep_len;
}

uint64_t collect_seed_hits_heap(const MapOptions& options, const Index& index, uint64_t qlen,
                                const std::vector<Minimizer>& mins, std::vector<Minimizer>& anchors,
                                std::vector<uint64_t>& mini_pos, uint64_t max_occ,
                                std::optional<std::string_view> name, SeedScratch& scratch) {
    const auto [n_a, rep_len] =
        collect_anchor_matches(options.seeding.max_max_occ, options.seeding.occ_dist, index, qlen,
                               mins, mini_pos, max_occ, scratch);
    const OccurrenceStore& positions = index.lookup().store;
    const std::vector<MatchedSeed>& seeds = scratch.matched;
    // Min-heap of (occurrence record, seed << 32 | rank within the seed).
    std::vector<Minimizer>& heap = scratch.records;
    heap.clear();
    // Each entry holds its seed's current occurrence record in x and, in y, the seed index with
    // the rank of that record in its range.
    for (size_t q = 0; q < seeds.size(); ++q)
        if (seeds[q].end > seeds[q].start) heap.push_back({positions[seeds[q].start], uint64_t{q} << 32});
    auto sift_down = [&](size_t k) {
        const size_t n = heap.size();
        const Minimizer moving = heap[k];
        for (;;) {
            size_t c = 2 * k + 1;
            if (c >= n) break;
            if (c + 1 < n && heap[c + 1].x < heap[c].x) ++c;
            // Stops only when the moving entry is strictly smaller, so ties move down.
            if (moving.x < heap[c].x) break;
            heap[k] = heap[c];
            k = c;
        }
        heap[k] = moving;
    };
    // Builds the heap bottom-up from the last parent.
    for (size_t k = heap.size() / 2; k-- > 0;) sift_down(k);

    // Forward anchors are written from the front and reverse ones from the back, so one buffer
    // holds both groups in pop order.
    anchors.assign(n_a, Minimizer{0, 0});
    size_t front = 0, back = n_a;  // forward anchors from the front, reverse from the back
    while (!heap.empty()) {
        const Minimizer top = heap[0];
        const size_t q = top.y >> 32;
        const uint32_t rank = static_cast<uint32_t>(top.y);
        Minimizer a;
        if (make_anchor(seeds[q], static_cast<uint32_t>(mins[seeds[q].mini_index].y), top.x, index,
                        qlen, options.flags, name, a)) {
            if (a.x >> 63)
                anchors[--back] = a;
            else
                anchors[front++] = a;
        }
        // Replaces the top with the seed's next record, or retires the seed by moving the last
        // entry to the root.
        if (seeds[q].start + rank + 1 < seeds[q].end) {
            heap[0] = {positions[seeds[q].start + rank + 1], (uint64_t{q} << 32) | (rank + 1)};
        } else {
            heap[0] = heap.back();
            heap.pop_back();
        }
        if (!heap.empty()) sift_down(0);
    }
    // Reverse anchors were stored back to front: restore ascending order and
    // close the gap left by skipped occurrences.
    std::reverse(anchors.begin() + back, anchors.end());
    if (back > front) std::move(anchors.begin() + back, anchors.end(), anchors.begin() + front);
    // Example: n_a = 10, 4 forward at 0..3, 3 reverse at 9, 8, 7 (back = 7); reversing orders
    // them, the move puts them at 4..6, and the size becomes 7.
    anchors.resize(front + (n_a - back));
    return rep_len;
}

}  // namespace tessiq
