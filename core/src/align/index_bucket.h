// The seed table: minimizer hashes to their occurrence records.
//
// The table is split into 2^b buckets by the low b bits of a hash; each
// bucket maps key = hash >> b to value = count | (start << 32), naming the
// `count` records of `positions` from `start` on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/no_init.h"

namespace tessiq {

// One bucket: an open-addressing map from 64-bit keys to 64-bit values.
//
// Memory is what limits how large a reference fits, so a slot is 9 bytes
// instead of 16: keys are stored in 32 bits while every key of the bucket
// fits (k <= 21 with 1024 buckets), the value's start in 32 bits and its
// count in one byte, with the rare counts of 0 or >= 255 kept in a side
// table. The content is exactly the key-to-value map; only the layout is
// compact. Linear probing with Robin Hood displacement keeps misses short at
// a load factor of 7/8 (one probe reads one 9- or 13-byte slot), and slot positions come from a per-process keyed mix
// of the key, so that keys crafted into one index file cannot pile up in one
// probe run and turn a load into quadratic work.
//
// A bucket either owns its slots or reads them where they lie in a mapped
// index file (a view: never changed, laid out with the file's mix seed, its
// large counts in a sorted array of the file).
class TESSIQ_API Bucket {
public:
    Bucket() = default;
    Bucket(Bucket&& other) noexcept { *this = std::move(other); }
    Bucket& operator=(Bucket&& other) noexcept;
    Bucket(const Bucket& other) { *this = other; }
    Bucket& operator=(const Bucket& other);

    // A view of `cap` slots at `slots` (slot_size(wide) bytes each) holding
    // `size` entries placed with `seed`, and `side_n` (key, count) word
    // pairs sorted by key at `side`. The memory must outlive the bucket and
    // its copies.
    static Bucket view(const uint8_t* slots, uint32_t cap, uint32_t size, bool wide, uint64_t seed,
                       const uint64_t* side, uint32_t side_n);
    static size_t slot_size(bool wide) { return wide ? 13 : 9; }
    // The seed slot positions are mixed with: the process's own for a
    // bucket built here.
    static uint64_t process_seed();
    uint64_t seed() const { return seed_; }
    uint32_t capacity() const { return cap_; }
    bool wide() const { return wide_; }
    const uint8_t* slot_bytes() const { return base_; }
    // The (key, count) pairs of counts that do not fit a slot, sorted by key.
    std::vector<std::pair<uint64_t, uint64_t>> side_entries() const;

    // Replaces the content with `n` entries given as (key, value) word pairs
    // whose keys are distinct. Faster than n inserts: entries go in in the
    // order of their home slots, which lays the probe runs out front to back
    // without displacing anything.
    void assign_unique(const uint64_t* kv, size_t n);
    // Adds `delta` to the start of every entry (modulo 2^32).
    void shift_starts(uint32_t delta);
    // Makes room for `n` entries in all, so that inserting them does not rehash.
    void reserve(size_t n);
    // Inserts or replaces the value of `key`.
    void insert(uint64_t key, uint64_t value);
    // The value of `key`, if present.
    bool find(uint64_t key, uint64_t& value) const;
    // Prefetches the home slot of `key`.
    void prefetch(uint64_t key) const {
        if (cap_ != 0) __builtin_prefetch(base_ + size_t{home(key)} * slot_size());
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Calls fn(key, value) for every entry, in slot order.
    template <typename F>
    void for_each(F&& fn) const {
        for (uint32_t s = 0; s < cap_; ++s) {
            if (count_at(s) == COUNT_EMPTY) continue;
            const uint64_t key = key_at(s);
            fn(key, value_at(s, key));
        }
    }
    // Counts every entry's occurrence count: those below hist.size() in
    // hist, the others appended to `large`.
    void count_histogram(std::vector<uint64_t>& hist, std::vector<uint32_t>& large) const;
    // Entries sorted by key (saved files do not depend on the process's mix).
    std::vector<std::pair<uint64_t, uint64_t>> sorted_entries() const;

    // Heap bytes held by the bucket.
    size_t memory_bytes() const;

private:
    static constexpr uint8_t COUNT_EMPTY = 0;
    static constexpr uint8_t COUNT_SIDE = 255;  // full count in `side_`
    static uint8_t count_code(uint32_t count) {
        return (count == 0 || count >= COUNT_SIDE) ? COUNT_SIDE : static_cast<uint8_t>(count);
    }

    // A slot: count code (1 byte), start (4 bytes), key (4 or 8 bytes),
    // unaligned, so that one probe touches one place in memory.
    size_t slot_size() const { return wide_ ? 13 : 9; }
    uint8_t* slot(uint32_t s) const { return base_ + size_t{s} * slot_size(); }
    uint8_t count_at(uint32_t s) const { return slot(s)[0]; }
    uint32_t start_at(uint32_t s) const {
        uint32_t v;
        std::memcpy(&v, slot(s) + 1, 4);
        return v;
    }
    uint64_t key_at(uint32_t s) const {
        if (wide_) {
            uint64_t k;
            std::memcpy(&k, slot(s) + 5, 8);
            return k;
        }
        uint32_t k;
        std::memcpy(&k, slot(s) + 5, 4);
        return k;
    }
    uint64_t value_at(uint32_t s, uint64_t key) const;
    uint32_t home(uint64_t key) const;
    void note_count(uint64_t key, uint32_t count, uint8_t code);
    uint32_t distance(uint32_t s, uint64_t key) const {
        const uint32_t h = home(key);
        return s >= h ? s - h : s + cap_ - h;
    }
    void rehash(uint32_t new_cap, bool wide);
    uint32_t side_count(uint64_t key) const;

    template <typename K>
    int64_t slot_of(uint64_t key) const;
    template <typename K>
    void place_by_home(const uint64_t* kv, size_t n);
    // Places the entry; with `may_exist`, an entry of the same key met on
    // the probe run is overwritten instead (one probe for insert-or-replace).
    template <typename K>
    void insert_in(uint64_t key, uint32_t start, uint8_t count_code, bool may_exist = false);

    // Owned slots (empty for a view), and the cap_ slots of slot_size()
    // bytes read: data_'s or a mapped file's.
    std::unique_ptr<uint8_t[]> data_;
    uint8_t* base_ = nullptr;
    uint64_t seed_ = process_seed();
    uint32_t cap_ = 0;
    uint32_t size_ = 0;
    bool wide_ = false;
    // A view's large counts: side_n_ sorted (key, count) word pairs.
    const uint64_t* side_view_ = nullptr;
    uint32_t side_n_ = 0;
    // Counts that do not fit a slot's byte, by key.
    struct KeyMix {
        size_t operator()(uint64_t key) const;
    };
    std::unique_ptr<std::unordered_map<uint64_t, uint32_t, KeyMix>> side_;
};

// The one operation a seed table offers beyond lookups.
class TESSIQ_API SeedLookup {
public:
    virtual ~SeedLookup() = default;
    // Calls fn(count) for every key of the table, in no particular order.
    virtual void occurrence_counts(const std::function<void(uint32_t)>& fn) const = 0;
};

// One hash and an occurrence record it appears with. Plain fields, so that
// the build's lists grow without clearing what they are about to fill.
struct HashRecord {
    uint64_t first;
    uint64_t second;
};
using HashRecordList = std::vector<HashRecord, MappedNoInit<HashRecord>>;

// The same in eight bytes, while it fits: the key (the hash without its
// bucket bits) above the global coordinate and the strand. Ordered as a
// number, these order as (key, target, position, strand) do, since targets
// lie in id order.
struct PackedRecord {
    uint64_t first;
};
using PackedRecordList = std::vector<PackedRecord, MappedNoInit<PackedRecord>>;

// What the workers of an index build collect: per worker, per bucket, the
// packed records of targets whose coordinates fit `coord_bits` bits and the
// full records of the others.
struct BuildLists {
    uint32_t coord_bits = 0;
    std::vector<std::vector<PackedRecordList>> packed;
    std::vector<std::vector<HashRecordList>> full;
};

// Sorts the items of `parts`, taken one after another, by `first` without
// its low `low_bits` bits (stable: a least-significant-digit radix sort,
// whose first pass reads the parts where they are) and hands each to
// put(i, item) at its place i in the order; `a` and `b` are scratch, kept by
// callers that sort many times.
template <typename Item, typename Buf, typename Put>
void radix_by_first(const std::vector<std::span<const Item>>& parts, uint32_t low_bits, Buf& a, Buf& b,
                    Put&& put) {
    size_t n = 0;
    uint64_t all = 0;
    for (const std::span<const Item> p : parts) {
        n += p.size();
        for (const Item& r : p) all |= r.first;
    }
    const uint32_t top = all ? 64 - static_cast<uint32_t>(__builtin_clzll(all)) : 0;
    if (n < 64 || top <= low_bits) {
        a.resize(n);
        auto at = a.begin();
        for (const std::span<const Item> p : parts) at = std::copy(p.begin(), p.end(), at);
        if (n < 64)
            std::stable_sort(a.begin(), a.end(),
                             [&](const Item& x, const Item& y) { return x.first >> low_bits < y.first >> low_bits; });
        for (size_t i = 0; i < n; ++i) put(i, a[i]);
        return;
    }
    constexpr uint32_t DIGIT = 11;
    constexpr uint64_t DIGIT_MASK = (uint64_t{1} << DIGIT) - 1;
    const uint32_t passes = (top - low_bits + DIGIT - 1) / DIGIT;
    std::vector<uint32_t> count(size_t{1} << DIGIT);
    uint32_t shift = low_bits;
    const auto digit = [&](const Item& r) { return (r.first >> shift) & DIGIT_MASK; };
    const auto offsets = [&] {
        uint32_t sum = 0;
        for (uint32_t& c : count) {
            const uint32_t v = c;
            c = sum;
            sum += v;
        }
    };
    for (const std::span<const Item> p : parts)
        for (const Item& r : p) ++count[digit(r)];
    offsets();
    if (passes == 1) {
        for (const std::span<const Item> p : parts)
            for (const Item& r : p) put(count[digit(r)]++, r);
        return;
    }
    a.resize(n);
    for (const std::span<const Item> p : parts)
        for (const Item& r : p) a[count[digit(r)]++] = r;
    for (uint32_t pass = 1; pass < passes; ++pass) {
        shift += DIGIT;
        std::fill(count.begin(), count.end(), 0);
        for (const Item& r : a) ++count[digit(r)];
        offsets();
        if (pass + 1 == passes) {
            for (const Item& r : a) put(count[digit(r)]++, r);
        } else {
            b.resize(n);
            for (const Item& r : a) b[count[digit(r)]++] = r;
            a.swap(b);
        }
    }
}

// The same into `out`, which must not hold any of the parts.
template <typename Item, typename List>
void sort_by_first(const std::vector<std::span<const Item>>& parts, List& out, uint32_t low_bits) {
    size_t n = 0;
    for (const std::span<const Item> p : parts) n += p.size();
    out.resize(n);
    List a, b;
    radix_by_first(parts, low_bits, a, b, [&](size_t i, const Item& r) { out[i] = r; });
}

// The same for one list, in place.
template <typename List>
void sort_by_first(List& l, uint32_t low_bits) {
    using Item = typename List::value_type;
    List in;
    in.swap(l);
    sort_by_first(std::vector<std::span<const Item>>{std::span<const Item>(in)}, l, low_bits);
}

// Occurrence records, as built or read from a file: every element is written
// right after the list grows.
using RecordList = std::vector<uint64_t, NoInit<uint64_t>>;

// Occurrence records (target id << 32 | position << 1 | strand). While the
// targets hold fewer than 2^40 bases in all, each is kept as its global
// coordinate (4 bytes, and a fifth in `hi` past 2^32) and a strand bit:
// about half the memory, which is most of what a loaded index takes beyond
// the packed bases.
//
// The arrays read are either the store's own or views into a mapped index
// file; a view's coordinates are not trusted (the file is checked in full
// only on request), so reading clamps them into the targets.
class TESSIQ_API OccurrenceStore {
public:
    OccurrenceStore() = default;
    OccurrenceStore(OccurrenceStore&& o) noexcept { *this = std::move(o); }
    OccurrenceStore& operator=(OccurrenceStore&& o) noexcept;
    OccurrenceStore(const OccurrenceStore& o) { *this = o; }
    OccurrenceStore& operator=(const OccurrenceStore& o);

    // Takes the records, leaving `records` empty; `first` holds each
    // target's first global coordinate, then the total. A record outside the
    // targets stops it: the index of the first such record is returned and
    // the store and `records` are left as they were.
    std::optional<size_t> assign(RecordList& records, std::vector<uint64_t> first);
    // The same for n records that `read(out, count)` supplies in order: a
    // compact store takes them a block at a time, never holding them all.
    // Returns the index and value of the first record outside the targets.
    std::optional<std::pair<size_t, uint64_t>> assign_streamed(size_t n, std::vector<uint64_t> first,
                                                               const std::function<void(uint64_t*, size_t)>& read);
    // Takes records given as global coordinates (the low 32 bits, and bits
    // 32..39 in `coord_hi`, empty below 2^32 bases) and strands (0 or 1),
    // all inside the targets, which hold fewer than 2^40 bases; leaves all
    // three empty.
    void assign_compact(std::vector<uint32_t, NoInit<uint32_t>>& coord,
                        std::vector<uint8_t, NoInit<uint8_t>>& coord_hi,
                        std::vector<uint8_t, NoInit<uint8_t>>& strand, std::vector<uint64_t> first);
    // A compact store of n records read in place: the low 32 bits of each
    // coordinate at `pos`, bits 32..39 at `hi` (null below 2^32 bases), the
    // strands as bits of (n + 63) / 64 words at `strand`. The memory must
    // outlive the store and its copies; `first` must hold a target.
    void assign_view(size_t n, const uint32_t* pos, const uint8_t* hi, const uint64_t* strand,
                     std::vector<uint64_t> first);
    // Appends the records of `other`, an owned store over the same targets.
    void append(OccurrenceStore&& other);
    // Room for n records in all (address space: pages are committed as
    // records arrive), so that appending does not copy what is there.
    void reserve(size_t n);

    uint64_t operator[](size_t i) const {
        if (!compact_) return wide_p_[i];
        uint64_t g = pos_p_[i];
        if (hi_p_) g |= uint64_t{hi_p_[i]} << 32;
        g = std::min(g, last_);
        uint32_t rid = coarse_[g >> SHIFT];
        while (first_[rid + 1] <= g) ++rid;
        return (uint64_t{rid} << 32) | ((g - first_[rid]) << 1) | ((strand_p_[i >> 6] >> (i & 63)) & 1);
    }
    size_t size() const { return size_; }
    bool compact() const { return compact_; }
    size_t memory_bytes() const;
    // The arrays of a compact store (hi null below 2^32 bases).
    const uint32_t* coords() const { return pos_p_; }
    const uint8_t* coords_hi() const { return hi_p_; }
    const uint64_t* strands() const { return strand_p_; }

private:
    static constexpr unsigned SHIFT = 14;  // coarse blocks of 16 kb
    bool compact_ = false;
    bool view_ = false;
    size_t size_ = 0;
    uint64_t last_ = 0;  // the last global coordinate
    RecordList wide_;
    std::vector<uint32_t, NoInit<uint32_t>> pos_;
    std::vector<uint8_t, NoInit<uint8_t>> hi_;
    std::vector<uint64_t> strand_;
    std::vector<uint64_t> first_;
    std::vector<uint32_t> coarse_;  // the target at the start of each block
    // What is read: the vectors above, or a view's memory.
    const uint64_t* wide_p_ = nullptr;
    const uint32_t* pos_p_ = nullptr;
    const uint8_t* hi_p_ = nullptr;
    const uint64_t* strand_p_ = nullptr;

    void point_at_own();
    void finish_compact(std::vector<uint64_t> first);
    // Compact store of n records that `next(lo, count)` hands over `chunk`
    // at a time (a pointer to records lo...); the index and value of the
    // first record outside the targets, with the store left as it was.
    std::optional<std::pair<size_t, uint64_t>> fill_compact(size_t n, size_t chunk, std::vector<uint64_t> first,
                                                            const std::function<const uint64_t*(size_t, size_t)>& next);
};

class TESSIQ_API BucketHashLookup final : public SeedLookup {
public:
    uint32_t bucket_bits = 0;
    std::vector<Bucket> buckets;
    // Records while the table is loaded (or built from full records);
    // moved into `store` once the targets are known.
    RecordList positions;
    OccurrenceStore store;

    // Builds the table and its store from the workers' lists, freeing each
    // once used; `first` holds each target's first global coordinate, then
    // the total. Records of one hash are ordered; runs of one hash longer
    // than max_occ are left out.
    static BucketHashLookup build(uint32_t bucket_bits, BuildLists& lists, std::vector<uint64_t> first,
                                  uint64_t max_occ);
    // Takes buckets lo..hi-1 of `part`, a table built from those buckets'
    // records alone over the same targets, and its records after this
    // table's. Throws Error(InvalidInput) past 2^32 records in all.
    void append_range(BucketHashLookup&& part, size_t lo, size_t hi);

    // A foreign bucket: its own position list and its entries as stored.
    struct ForeignBucket {
        std::vector<uint64_t> positions;
        std::vector<std::pair<uint64_t, uint64_t>> entries;
    };
    // Converts foreign buckets: singleton entries (key bit 0) carry the
    // occurrence itself, others index the bucket's own list. Throws
    // Error(Io) for an entry range outside that list.
    static BucketHashLookup from_foreign_buckets(uint32_t bucket_bits,
                                                 std::vector<ForeignBucket>& buckets);

    // The occurrences of `hash`: sets `start` to the position of the first
    // record in `store` and returns the count, or returns 0 when the hash is
    // absent.
    uint32_t lookup(uint64_t hash, uint64_t& start) const {
        const uint64_t mask = (uint64_t{1} << bucket_bits) - 1;
        uint64_t value;
        if (!buckets[hash & mask].find(hash >> bucket_bits, value)) return 0;
        start = value >> 32;
        const uint32_t n = static_cast<uint32_t>(value);
        // A mapped file's ranges are checked only on request: one outside
        // the store reads as absent.
        return start + n <= store.size() ? n : 0;
    }

    // Asks the memory system for the slot `hash` is looked up in first, so
    // that a loop over a query's minimizers can overlap its cache misses.
    void prefetch(uint64_t hash) const {
        const uint64_t mask = (uint64_t{1} << bucket_bits) - 1;
        buckets[hash & mask].prefetch(hash >> bucket_bits);
    }

    void occurrence_counts(const std::function<void(uint32_t)>& fn) const override;

    size_t memory_bytes() const;
};

}  // namespace tessiq
