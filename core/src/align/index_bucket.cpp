/*
 * Builds and holds a minimizer index. It has 2^bucket_bits buckets, and each one is a Robin Hood
 * hash table that maps a hash key to a 64-bit value: an occurrence count in the low half and a
 * start into one shared occurrence store in the high half. A slot holds a count code byte, a
 * 32-bit start and a 32- or 64-bit key; counts too big for the byte live in a side map, or in
 * sorted pairs when the bucket is a read-only view over external memory. BucketHashLookup::build
 * sorts per-worker record lists bucket by bucket on the thread pool, drops keys occurring more
 * than max_occ times, then closes the gaps and shifts starts to match. The OccurrenceStore keeps
 * records either as full 64-bit (target, offset, strand) words or, when the targets total under
 * 2^40 bases, as 32-bit global coordinates plus an optional high byte and one strand bit each,
 * with a coarse table from coordinate blocks to targets.
 */
#include "align/index_bucket.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>

#include "util/thread_pool.h"

namespace tessiq {

namespace {

// A compact store needs at least one target for its coarse table to point
// at, and fewer than 2^40 bases in all.
constexpr uint64_t COMPACT_LIMIT = uint64_t{1} << 40;
// first holds each target's start followed by the total, so first = {0, 100, 250} (two targets,
// 250 bases) fits, while a one-entry table or a total of 2^40 does not.
bool fits_compact(const std::vector<uint64_t>& first) { return first.size() >= 2 && first.back() < COMPACT_LIMIT; }

// Drawn once per process: slot positions cannot be predicted from a file.
const uint64_t MIX_SEED = [] {
    std::random_device rd;
    // Two 32-bit draws fill the high and low halves before the fixed constant is mixed in.
    return (uint64_t{rd()} << 32) ^ rd() ^ 0x9e3779b97f4a7c15ULL;
}();

// The seed is folded in first, then xor-shift and multiply rounds spread each input bit over the
// whole result, so different seeds scatter the same keys differently.
inline uint64_t mix64(uint64_t x, uint64_t seed) {
    x ^= seed;
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

// Slots for n entries at a load factor of at most 7/8.
uint64_t capacity_for(uint64_t n) { return n == 0 ? 0 : n + n / 7 + 1; }

}  // namespace

// Hashes the side map's keys with the same process seed as the slots.
size_t Bucket::KeyMix::operator()(uint64_t key) const { return mix64(key, MIX_SEED); }

uint64_t Bucket::process_seed() { return MIX_SEED; }

// Maps the mixed key onto [0, cap_) by taking the high 64 bits of a 128-bit product instead of a
// modulo: a mix of 2^63 with cap_ = 100 gives slot 50. With cap_ = 0 the result is 0, so lookups
// check for an empty table first.
uint32_t Bucket::home(uint64_t key) const {
    return static_cast<uint32_t>((static_cast<__uint128_t>(mix64(key, seed_)) * cap_) >> 64);
}

// An owned table is deep-copied (slot bytes and side map) and base_ is pointed at the copy. A view
// copies only its pointers, so both objects read the same external slots and sorted side pairs.
Bucket& Bucket::operator=(const Bucket& other) {
    if (this == &other) return *this;
    cap_ = other.cap_;
    size_ = other.size_;
    wide_ = other.wide_;
    seed_ = other.seed_;
    side_view_ = other.side_view_;
    side_n_ = other.side_n_;
    if (!other.data_) {  // a view: the copy reads the same memory
        data_.reset();
        base_ = other.base_;
    } else {
        const size_t bytes = size_t{cap_} * slot_size();
        data_.reset(new uint8_t[bytes]);
        std::memcpy(data_.get(), other.data_.get(), bytes);
        base_ = data_.get();
    }
    side_.reset(other.side_ ? new std::unordered_map<uint64_t, uint32_t, KeyMix>(*other.side_)
                            : nullptr);
    return *this;
}

// Takes the buffers and leaves other as an empty table (cap_ and size_ zero, null pointers). The
// seed is copied, not reset.
Bucket& Bucket::operator=(Bucket&& other) noexcept {
    if (this == &other) return *this;
    data_ = std::move(other.data_);
    side_ = std::move(other.side_);
    base_ = std::exchange(other.base_, nullptr);
    seed_ = other.seed_;
    cap_ = std::exchange(other.cap_, 0);
    size_ = std::exchange(other.size_, 0);
    wide_ = std::exchange(other.wide_, false);
    side_view_ = std::exchange(other.side_view_, nullptr);
    side_n_ = std::exchange(other.side_n_, 0);
    return *this;
}

// Wraps slots and sorted (key, count) side pairs held elsewhere. data_ stays null, which is how
// copies and memory_bytes tell a view from an owned table. The memory must outlive the bucket and
// every copy of it.
Bucket Bucket::view(const uint8_t* slots, uint32_t cap, uint32_t size, bool wide, uint64_t seed,
                    const uint64_t* side, uint32_t side_n) {
    Bucket b;
    // Never written through: views are read only.
    b.base_ = const_cast<uint8_t*>(slots);
    b.cap_ = cap;
    b.size_ = size;
    b.wide_ = wide;
    b.seed_ = seed;
    b.side_view_ = side;
    b.side_n_ = side_n;
    return b;
}

uint32_t Bucket::side_count(uint64_t key) const {
    // An owned table is only asked about keys whose slot code is COUNT_SIDE, and note_count keeps
    // those keys in the map, so the lookup is expected to hit.
    if (side_) return side_->find(key)->second;
    // A view's sorted pairs; a key missing from a damaged file counts 0.
    size_t lo = 0, hi = side_n_;
    // Lower-bound binary search over side_n_ interleaved pairs: pair m is side_view_[2m] (key) and
    // side_view_[2m + 1] (count).
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (side_view_[2 * mid] < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < side_n_ && side_view_[2 * lo] == key ? static_cast<uint32_t>(side_view_[2 * lo + 1]) : 0;
}

// Returns the large counts as key-ascending pairs in both modes. The map is unordered, so its
// pairs are sorted to match a view's layout.
std::vector<std::pair<uint64_t, uint64_t>> Bucket::side_entries() const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    if (side_) {
        for (const auto& [k, c] : *side_) out.emplace_back(k, c);
        std::sort(out.begin(), out.end());
    } else {
        for (uint32_t i = 0; i < side_n_; ++i) out.emplace_back(side_view_[2 * i], side_view_[2 * i + 1]);
    }
    return out;
}

// Adds each stored key's occurrence count to hist[count]; a count at or past hist.size() goes to
// large instead, so an empty hist sends every count there. Side-table counts are resolved through
// side_count.
void Bucket::count_histogram(std::vector<uint64_t>& hist, std::vector<uint32_t>& large) const {
    for (uint32_t s = 0; s < cap_; ++s) {
        const uint8_t c = count_at(s);
        if (c == COUNT_EMPTY) continue;
        const uint32_t n = c == COUNT_SIDE ? side_count(key_at(s)) : c;
        if (n < hist.size())
            ++hist[n];
        else
            large.push_back(n);
    }
}

// Rebuilds the value that insert took apart: count 3 at start 10 gives 3 | 10 << 32. key is needed
// only to look up a side-table count.
uint64_t Bucket::value_at(uint32_t s, uint64_t key) const {
    const uint8_t c = count_at(s);
    const uint64_t count = c == COUNT_SIDE ? side_count(key) : c;
    return count | (uint64_t{start_at(s)} << 32);
}

template <typename K>
int64_t Bucket::slot_of(uint64_t key) const {
    // A narrow table stores 32-bit keys, so a longer key cannot be present. An empty table returns
    // before home is used.
    if (size_ == 0 || (sizeof(K) == 4 && key > UINT32_MAX)) return -1;
    // Slot layout: byte 0 is the count code, bytes 1-4 the start, then the key in 4 or 8 bytes.
    constexpr size_t SS = sizeof(K) + 5;
    const uint8_t* base = base_;
    uint32_t s = home(key);
    // Probing ends at the key, at an empty slot, or by the Robin Hood rule. capacity_for keeps
    // cap_ above the entry count, so a table built here has an empty slot to stop at.
    for (uint32_t d = 0;; ++d) {
        const uint8_t* p = base + size_t{s} * SS;
        if (p[0] == COUNT_EMPTY) return -1;
        K k;
        std::memcpy(&k, p + 5, sizeof(K));
        if (k == key) return s;
        // Robin Hood order: an entry closer to its home than we are to ours
        // means the key would have been placed before it.
        if (distance(s, k) < d) return -1;
        if (++s == cap_) s = 0;
    }
}

bool Bucket::find(uint64_t key, uint64_t& value) const {
    const int64_t s = wide_ ? slot_of<uint64_t>(key) : slot_of<uint32_t>(key);
    if (s < 0) return false;
    value = value_at(static_cast<uint32_t>(s), key);
    return true;
}

template <typename K>
void Bucket::insert_in(uint64_t key, uint32_t start, uint8_t code, bool may_exist) {
    constexpr size_t SS = sizeof(K) + 5;
    // The carried entry uses the same byte layout as a slot, so it can be swapped with plain
    // memcpy.
    uint8_t cur[SS];
    const K k0 = static_cast<K>(key);
    cur[0] = code;
    std::memcpy(cur + 1, &start, 4);
    std::memcpy(cur + 5, &k0, sizeof(K));
    uint32_t s = home(key);
    for (uint32_t d = 0;; ++d) {
        uint8_t* p = base_ + size_t{s} * SS;
        if (p[0] == COUNT_EMPTY) {
            std::memcpy(p, cur, SS);
            ++size_;
            return;
        }
        K k;
        std::memcpy(&k, p + 5, sizeof(K));
        // With may_exist, a matching key keeps its slot and only its code and start (the first
        // five bytes) are overwritten; size_ is unchanged.
        if (may_exist && k == k0) {
            std::memcpy(p, cur, 5);
            return;
        }
        const uint32_t dd = distance(s, k);
        // The stored entry sits nearer its home than the carried one, so they swap. The carried
        // entry takes this slot, and the displaced one continues with its own distance dd.
        if (dd < d) {
            // From here on the entry carried along is one already stored,
            // and keys are unique.
            may_exist = false;
            uint8_t tmp[SS];
            std::memcpy(tmp, p, SS);
            std::memcpy(p, cur, SS);
            std::memcpy(cur, tmp, SS);
            d = dd;
        }
        if (++s == cap_) s = 0;
    }
}

// Rebuilds the table from n interleaved (key, value) pairs whose keys must be distinct, since no
// duplicate check is made. Previous contents and side map are dropped. Any key above 32 bits
// switches the whole table to 8-byte keys.
void Bucket::assign_unique(const uint64_t* kv, size_t n) {
    *this = Bucket();
    if (n == 0) return;
    // Seven pairs give 7 + 1 + 1 = 9 slots.
    const uint64_t cap = capacity_for(n);
    if (cap > UINT32_MAX) throw Error(ErrorKind::InvalidInput, "too many entries for one bucket");
    bool wide = false;
    for (size_t i = 0; i < n; ++i) wide |= kv[2 * i] > UINT32_MAX;
    cap_ = static_cast<uint32_t>(cap);
    wide_ = wide;
    const size_t bytes = size_t{cap_} * slot_size();
    data_.reset(new uint8_t[bytes]);
    base_ = data_.get();
    // Filling every byte with COUNT_EMPTY marks each slot's code byte empty; the other bytes are
    // written before they are read.
    std::memset(base_, COUNT_EMPTY, bytes);
    if (wide)
        place_by_home<uint64_t>(kv, n);
    else
        place_by_home<uint32_t>(kv, n);
}

template <typename K>
void Bucket::place_by_home(const uint64_t* kv, size_t n) {
    constexpr size_t SS = sizeof(K) + 5;
    // Entries ordered by home slot (a counting sort).
    std::vector<uint32_t> home_of(n), order(n), first(size_t{cap_} + 1, 0);
    // first[h + 1] counts entries with home h. After the prefix sums, first[h] is where h's
    // entries begin in order, and the scatter advances it: homes {2, 0, 2} give order {1, 0, 2}.
    for (size_t i = 0; i < n; ++i) {
        home_of[i] = home(kv[2 * i]);
        ++first[home_of[i] + 1];
    }
    for (uint32_t s = 0; s < cap_; ++s) first[s + 1] += first[s];
    for (size_t i = 0; i < n; ++i) order[first[home_of[i]]++] = static_cast<uint32_t>(i);
    // Each entry takes the first free slot from its home on. Entries pushed
    // past the last slot are inserted the usual way instead: they wrap round
    // to the front, among entries already there (only the last few can).
    uint64_t next = 0;
    for (const uint32_t i : order) {
        const uint64_t key = kv[2 * i], value = kv[2 * i + 1];
        const uint32_t count = static_cast<uint32_t>(value), start = static_cast<uint32_t>(value >> 32);
        const uint8_t code = count_code(count);
        // next is one past the last slot filled. With cap_ = 5 and homes 2, 2, 3, the entries land
        // in slots 2, 3 and 4.
        const uint64_t s = std::max<uint64_t>(next, home_of[i]);
        if (s < cap_) {
            const K k = static_cast<K>(key);
            uint8_t* p = base_ + s * SS;
            p[0] = code;
            std::memcpy(p + 1, &start, 4);
            std::memcpy(p + 5, &k, sizeof(K));
            ++size_;
            next = s + 1;
        } else {
            // An entry pushed past the end wraps to slot 0 through the general insertion, which
            // may displace entries already placed at the front.
            insert_in<K>(key, start, code);
        }
        // Only large counts need the side map. The table started empty, so there is nothing stale
        // to erase.
        if (code == COUNT_SIDE) note_count(key, count, code);
    }
}

// Adds delta to every occupied slot's start, wrapping modulo 2^32, so a backward shift is passed
// as its two's complement.
void Bucket::shift_starts(uint32_t delta) {
    if (delta == 0) return;
    for (uint32_t s = 0; s < cap_; ++s) {
        if (count_at(s) == COUNT_EMPTY) continue;
        const uint32_t start = start_at(s) + delta;
        std::memcpy(slot(s) + 1, &start, 4);
    }
}

// Reinserts every entry into a fresh table of new_cap slots with the given key width. Keys and
// codes are unchanged, so the side map moves over as it is. new_cap must exceed size_.
void Bucket::rehash(uint32_t new_cap, bool wide) {
    Bucket next;
    next.cap_ = new_cap;
    next.wide_ = wide;
    const size_t bytes = size_t{new_cap} * next.slot_size();
    next.data_.reset(new uint8_t[bytes]);
    next.base_ = next.data_.get();
    for (uint32_t s = 0; s < new_cap; ++s) next.slot(s)[0] = COUNT_EMPTY;
    for (uint32_t s = 0; s < cap_; ++s) {
        const uint8_t c = count_at(s);
        if (c == COUNT_EMPTY) continue;
        if (wide)
            next.insert_in<uint64_t>(key_at(s), start_at(s), c);
        else
            next.insert_in<uint32_t>(key_at(s), start_at(s), c);
    }
    next.side_ = std::move(side_);
    *this = std::move(next);
}

// Only grows the table, to the capacity for n entries at the 7/8 load bound.
void Bucket::reserve(size_t n) {
    const uint64_t cap = capacity_for(n);
    if (cap <= cap_) return;
    if (cap > UINT32_MAX) throw Error(ErrorKind::InvalidInput, "too many entries for one bucket");
    rehash(static_cast<uint32_t>(cap), wide_);
}

void Bucket::insert(uint64_t key, uint64_t value) {
    const uint32_t count = static_cast<uint32_t>(value);
    const uint32_t start = static_cast<uint32_t>(value >> 32);
    const uint8_t code = count_code(count);
    // Room for one more even when the key turns out present: growing early
    // only moves entries, and saves a second probe.
    if (capacity_for(size_t{size_} + 1) > cap_) reserve(std::max<size_t>(size_t{size_} * 2, 4));
    // A key above 32 bits cannot fit a narrow slot, so the table is first widened at the same
    // capacity.
    if (!wide_ && key > UINT32_MAX) rehash(cap_, true);
    if (wide_)
        insert_in<uint64_t>(key, start, code, true);
    else
        insert_in<uint32_t>(key, start, code, true);
    // Also erases a stale side entry when a replaced key's count now fits in its byte.
    note_count(key, count, code);
}

// Counts that do not fit the slot's byte live in the side table.
void Bucket::note_count(uint64_t key, uint32_t count, uint8_t code) {
    if (code == COUNT_SIDE) {
        if (!side_) side_.reset(new std::unordered_map<uint64_t, uint32_t, KeyMix>());
        (*side_)[key] = count;
    } else if (side_) {
        // Without this, a key whose count shrank would keep an outdated side entry.
        side_->erase(key);
    }
}

// Collects every (key, value) pair and orders them by key.
std::vector<std::pair<uint64_t, uint64_t>> Bucket::sorted_entries() const {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    out.reserve(size_);
    for_each([&](uint64_t k, uint64_t v) { out.emplace_back(k, v); });
    sort_by_first(out, 0);  // keys are unique
    return out;
}

size_t Bucket::memory_bytes() const {
    size_t bytes = data_ ? size_t{cap_} * slot_size() : 0;
    // The side map's cost is an estimate: 32 bytes per node plus a pointer per hash bucket. A view
    // reports zero for slots it does not own.
    if (side_) bytes += side_->size() * 32 + side_->bucket_count() * 8;
    return bytes;
}

// Builds the index from per-worker record lists, each either empty or holding one list per bucket.
// first gives each target's first global coordinate followed by the total length. Records are
// counted per bucket, sorted and grouped by key on the thread pool, keys with more than max_occ
// occurrences are dropped, and the survivors' positions go to the occurrence store.
BucketHashLookup BucketHashLookup::build(uint32_t bucket_bits, BuildLists& lists, std::vector<uint64_t> first,
                                         uint64_t max_occ) {
    const size_t nb = size_t{1} << bucket_bits;
    // A worker with no lists is an empty outer vector and counts zero records.
    const auto list_size = [](const auto& mine, size_t i) { return mine.empty() ? size_t{0} : mine[i].size(); };
    // Each bucket's records are sorted straight into their place among all
    // records, as if none were left out; gaps are closed afterwards.
    std::vector<uint64_t> base(nb + 1, 0);
    // base[i] is where bucket i's records would start if none were dropped; base[nb] is the total
    // record count.
    for (size_t i = 0; i < nb; ++i) {
        uint64_t n = 0;
        for (const auto& mine : lists.packed) n += list_size(mine, i);
        for (const auto& mine : lists.full) n += list_size(mine, i);
        base[i + 1] = base[i] + n;
    }
    BucketHashLookup out;
    out.bucket_bits = bucket_bits;
    out.buckets.resize(nb);
    // kept[i] is how many records bucket i keeps after frequent keys are dropped.
    std::vector<uint64_t> kept(nb, 0);
    // Packed records only: they go straight into the store's arrays, the
    // coordinate and the strand (a byte each until the end). Otherwise the
    // packed ones are unpacked bucket by bucket and join the full ones.
    bool packed_only = fits_compact(first) || first.size() < 2;
    for (const auto& mine : lists.full)
        for (const HashRecordList& l : mine) packed_only &= l.empty();
    // A packed record's first word holds the key above cshift bits, then the global coordinate in
    // coord_bits, then the strand in bit 0.
    const uint32_t cshift = lists.coord_bits + 1;
    const uint64_t cmask = (uint64_t{1} << cshift) - 1;
    std::vector<uint32_t, NoInit<uint32_t>> coord;
    std::vector<uint8_t, NoInit<uint8_t>> strand, coord_hi;
    if (packed_only) {
        coord.resize(base[nb]);
        strand.resize(base[nb]);
        // The high byte per record is needed only when coordinates reach past 32 bits.
        if (first.back() > UINT32_MAX) coord_hi.resize(base[nb]);
    } else {
        out.positions.resize(base[nb]);
    }

    // Threads take runs of neighbouring buckets (GRAIN): neighbouring Bucket
    // objects share cache lines. Each keeps its scratch for all it takes.
    constexpr size_t GRAIN = 16;
    auto& pool = ThreadPool::global();
    std::atomic<size_t> next{0};
    // One task per thread; each task pulls runs of buckets from next until all are taken.
    pool.parallel_for(pool.num_threads(), [&](size_t) {
        HashRecordList a, b, unpacked;
        PackedRecordList pa, pb;
        std::vector<uint64_t, NoInit<uint64_t>> keys, recs;
        std::vector<uint64_t> kv;
        std::vector<std::span<const HashRecord>> in;
        std::vector<std::span<const PackedRecord>> pin;
        // Each fetch_add claims GRAIN consecutive buckets. Each bucket is handled by one thread
        // and writes only its own range [base[i], base[i + 1]), so no locking is needed.
        for (size_t from; (from = next.fetch_add(GRAIN)) < nb;) {
            for (size_t i = from; i < std::min(nb, from + GRAIN); ++i) {
                const size_t n = base[i + 1] - base[i];
                keys.resize(n);
                uint64_t* rec;
                if (packed_only) {
                    recs.resize(n);
                    rec = recs.data();
                    pin.clear();
                    for (const auto& mine : lists.packed)
                        if (!mine.empty()) pin.emplace_back(mine[i]);
                    radix_by_first(pin, cshift, pa, pb, [&](size_t j, const PackedRecord& r) {
                        // The packed key omits the bucket index and is sorted on as it is; rec
                        // keeps coordinate << 1 | strand.
                        keys[j] = r.first >> cshift;
                        rec[j] = r.first & cmask;
                    });
                } else {
                    rec = out.positions.data() + base[i];
                    unpacked.clear();
                    for (const auto& mine : lists.packed) {
                        if (mine.empty()) continue;
                        for (const PackedRecord& r : mine[i]) {
                            const uint64_t g = (r.first & cmask) >> 1;
                            // Turns a global coordinate into (target, offset): with first = {0,
                            // 100, 250} and g = 120, upper_bound stops at 250, so rid = 1 and the
                            // offset is 20. The full hash gets the bucket index back in its low
                            // bucket_bits.
                            const size_t rid = std::upper_bound(first.begin(), first.end(), g) - first.begin() - 1;
                            unpacked.push_back({(r.first >> cshift) << bucket_bits | i,
                                                uint64_t{rid} << 32 | (g - first[rid]) << 1 | (r.first & 1)});
                        }
                    }
                    in.clear();
                    for (const auto& mine : lists.full)
                        if (!mine.empty()) in.emplace_back(mine[i]);
                    in.emplace_back(unpacked);
                    radix_by_first(in, bucket_bits, a, b, [&](size_t j, const HashRecord& r) {
                        // Full records keep the bucket index in the hash's low bits, so the key is
                        // the hash shifted past them.
                        keys[j] = r.first >> bucket_bits;
                        rec[j] = r.second;
                    });
                }
                // Each bucket's input lists are freed as soon as they are sorted, which lowers
                // peak memory.
                for (auto& mine : lists.packed)
                    if (!mine.empty()) PackedRecordList().swap(mine[i]);
                for (auto& mine : lists.full)
                    if (!mine.empty()) HashRecordList().swap(mine[i]);
                // A stable sort keeps each worker's records of a hash in the
                // order it met them; runs that come out of order are sorted.
                // Kept runs move to the front of the bucket's records.
                kv.clear();
                uint64_t w = 0;
                // With max_occ = 2 and keys {5, 5, 5, 7}, the run of 5 is dropped and the single 7
                // is kept with count 1 and start base[i]. w counts the records kept so far.
                for (size_t s = 0; s < n;) {
                    size_t e = s + 1;
                    bool ordered = true;
                    for (; e < n && keys[e] == keys[s]; ++e) ordered &= rec[e - 1] <= rec[e];
                    if (e - s <= max_occ) {
                        if (!ordered) std::sort(rec + s, rec + e);
                        if (w != s) std::memmove(rec + w, rec + s, (e - s) * sizeof(uint64_t));
                        kv.push_back(keys[s]);
                        // The start as if nothing were left out (its high
                        // bits are lost only past 2^32 records in all).
                        kv.push_back((e - s) | ((base[i] + w) << 32));
                        w += e - s;
                    }
                    s = e;
                }
                if (packed_only) {
                    for (size_t j = 0; j < w; ++j) {
                        // rec holds coordinate << 1 | strand. The coordinate's low 32 bits go to
                        // coord, and bits 32-39 go to coord_hi.
                        coord[base[i] + j] = static_cast<uint32_t>(rec[j] >> 1);
                        if (!coord_hi.empty()) coord_hi[base[i] + j] = static_cast<uint8_t>(rec[j] >> 33);
                        strand[base[i] + j] = static_cast<uint8_t>(rec[j] & 1);
                    }
                }
                kept[i] = w;
                // kv holds one (key, value) pair per kept run, value being count | start << 32.
                out.buckets[i].assign_unique(kv.data(), kv.size() / 2);  // runs are unique
            }
        }
    });

    uint64_t total = 0;
    for (const uint64_t k : kept) total += k;
    // Starts and counts are 32-bit fields of a bucket value.
    if (total > UINT32_MAX)
        throw Error(ErrorKind::InvalidInput, "too many minimizers for one index: " + std::to_string(total) +
                                                 " occurrences, at most 4294967295 fit");
    if (total != base[nb]) {
        // Runs were left out: close the gaps, and move each bucket's starts
        // by as much as its records moved (modulo 2^32, which the final
        // starts fit).
        const auto close_gaps = [&](auto& v) {
            uint64_t at = 0;
            for (size_t i = 0; i < nb; ++i) {
                // Gaps close in bucket order. at never exceeds base[i], so every move goes toward
                // the front, and memmove handles the overlap.
                if (at != base[i]) std::memmove(v.data() + at, v.data() + base[i], kept[i] * sizeof(v[0]));
                at += kept[i];
            }
            v.resize(total);
        };
        if (packed_only) {
            close_gaps(coord);
            close_gaps(strand);
            if (!coord_hi.empty()) close_gaps(coord_hi);
        } else {
            close_gaps(out.positions);
        }
        std::vector<uint32_t> delta(nb);
        uint64_t at = 0;
        for (size_t i = 0; i < nb; ++i) {
            // delta wraps: if a bucket's records moved 4 places toward the front, delta is 2^32 -
            // 4, and shift_starts' 32-bit addition then lowers each start by 4.
            delta[i] = static_cast<uint32_t>(at - base[i]);
            at += kept[i];
        }
        pool.parallel_for(
            nb, [&](size_t i) { out.buckets[i].shift_starts(delta[i]); }, GRAIN);
    }
    if (packed_only) {
        // The compact store takes the coordinate arrays and packs the strand bytes into bits.
        out.store.assign_compact(coord, coord_hi, strand, std::move(first));
    } else {
        // assign returns the index of a record lying outside its target, if there is one; here
        // that ends the program.
        fatal_check(!out.store.assign(out.positions, std::move(first)),
                    "assertion failed: built occurrences lie inside their targets");
    }
    return out;
}

// Moves buckets [lo, hi) from part into this lookup. Their starts are shifted by this store's
// current size, because part's records are appended after it. This lookup's buckets must already
// extend past hi.
void BucketHashLookup::append_range(BucketHashLookup&& part, size_t lo, size_t hi) {
    const uint64_t before = store.size();
    // Starts are 32-bit, so the joined store must stay within 2^32 - 1 records.
    if (before + part.store.size() > UINT32_MAX)
        throw Error(ErrorKind::InvalidInput, "too many minimizers for one index: " +
                                                 std::to_string(before + part.store.size()) +
                                                 " occurrences, at most 4294967295 fit");
    ThreadPool::global().parallel_for(hi - lo, [&](size_t j) {
        buckets[lo + j] = std::move(part.buckets[lo + j]);
        buckets[lo + j].shift_starts(static_cast<uint32_t>(before));
    }, 16);
    store.append(std::move(part.store));
}

// Rebuilds a lookup from buckets of another layout, in which bit 0 of each entry key is a flag and
// the hash key sits above it. Flagged entries hold their one position record in the value. The
// others hold a count (low half) and a start (high half) into the bucket's own position list.
// Records are copied into one positions vector in entry order, and each foreign bucket is emptied
// once it has been read.
BucketHashLookup BucketHashLookup::from_foreign_buckets(uint32_t bucket_bits,
                                                        std::vector<ForeignBucket>& buckets) {
    BucketHashLookup out;
    out.bucket_bits = bucket_bits;
    out.buckets.resize(buckets.size());
    uint64_t total = 0;
    for (const auto& fb : buckets) total += fb.positions.size();
    // Only referenced records are kept, so this is an upper bound.
    out.positions.reserve(std::min<uint64_t>(total, uint64_t{1} << 24));
    for (size_t i = 0; i < buckets.size(); ++i) {
        ForeignBucket& fb = buckets[i];
        Bucket& bucket = out.buckets[i];
        bucket.reserve(fb.entries.size());
        // A sound file references every record of the list at most once;
        // holding overlapping ranges to that bound keeps the output no
        // larger than the input.
        uint64_t referenced = 0;
        const uint64_t np = fb.positions.size();
        for (const auto& [key, value] : fb.entries) {
            const uint64_t j = out.positions.size();
            // Odd key: a single occurrence stored inline. Count 1 and start j point at the record
            // just appended.
            if (key & 1) {
                out.positions.push_back(value);
                bucket.insert(key >> 1, 1 | (j << 32));
            } else {
                const uint64_t n = static_cast<uint32_t>(value), s = value >> 32;
                referenced += n;
                // s and n are each below 2^32, so s + n cannot overflow. The running total rejects
                // entries that together claim more records than the list holds, such as two
                // entries of 6 over a list of 10.
                if (s + n > np || referenced > np)
                    throw Error(ErrorKind::Io,
                                "Invalid foreign index file: bucket " + std::to_string(i) +
                                    " has an entry whose occurrences lie outside its position list");
                out.positions.insert(out.positions.end(), fb.positions.begin() + s,
                                     fb.positions.begin() + s + n);
                bucket.insert(key >> 1, n | (j << 32));
            }
            // j must fit the 32-bit start of a later entry, so the total is checked after each
            // entry.
            if (out.positions.size() > UINT32_MAX)
                throw Error(ErrorKind::Io, "Invalid foreign index file: too many occurrences");
        }
        // Frees each foreign bucket as soon as it has been consumed.
        std::vector<uint64_t>().swap(fb.positions);
        std::vector<std::pair<uint64_t, uint64_t>>().swap(fb.entries);
    }
    // Shrinks only when more than an eighth of the capacity is unused: 800 records in a capacity
    // of 1000 are shrunk (1000 > 900), while 850 in 950 are not.
    if (out.positions.capacity() > out.positions.size() + out.positions.size() / 8)
        out.positions.shrink_to_fit();
    return out;
}

// Passes fn each key's occurrence count, the low half of its value, bucket by bucket.
void BucketHashLookup::occurrence_counts(const std::function<void(uint32_t)>& fn) const {
    for (const Bucket& b : buckets) b.for_each([&](uint64_t, uint64_t v) { fn(static_cast<uint32_t>(v)); });
}

namespace {

// Checks records [lo, hi) (rec[0] is record lo) against the targets and,
// given `pos`, stores them as global coordinates (low 32 bits in pos, the
// next 8 in hi when given) and strand bits; lo is a multiple of 64, so that
// no two calls share a strand word. Returns the first record outside the
// targets, or SIZE_MAX.
size_t compact_records(const uint64_t* rec, size_t lo, size_t hi, const std::vector<uint64_t>& first,
                       uint32_t* pos, uint8_t* pos_hi, uint64_t* strand) {
    // With no targets, every record counts as outside.
    const uint64_t targets = first.empty() ? 0 : first.size() - 1;
    for (size_t i = lo; i < hi; ++i) {
        // A full record is target << 32 | offset << 1 | strand. The offset must fall inside that
        // target's length, first[rid + 1] - first[rid].
        const uint64_t r = rec[i - lo], rid = r >> 32, at = static_cast<uint32_t>(r) >> 1;
        if (rid >= targets || at >= first[rid + 1] - first[rid]) return i;
        if (!pos) continue;
        const uint64_t g = first[rid] + at;
        pos[i] = static_cast<uint32_t>(g);
        if (pos_hi) pos_hi[i] = static_cast<uint8_t>(g >> 32);
        // Record 70 sets bit 6 of word 1. The words must start zeroed, and blocks that begin at
        // multiples of 64 never share a word.
        strand[i >> 6] |= (r & 1) << (i & 63);
    }
    return SIZE_MAX;
}

// Records in blocks of whole strand words, a block per task.
constexpr size_t RECORD_BLOCK = 64 * 4096;

// compact_records over [lo, lo + count) on all threads, rec[0] being record
// lo; the first record outside the targets, or SIZE_MAX.
size_t compact_on_threads(const uint64_t* rec, size_t lo, size_t count, const std::vector<uint64_t>& first,
                          uint32_t* pos, uint8_t* pos_hi, uint64_t* strand) {
    // Blocks of RECORD_BLOCK = 262144 records, 4096 strand words each. A count of 0 gives no
    // blocks and returns SIZE_MAX.
    const size_t blocks = (count + RECORD_BLOCK - 1) / RECORD_BLOCK;
    std::vector<size_t> outside(blocks, SIZE_MAX);
    ThreadPool::global().parallel_for(blocks, [&](size_t blk) {
        const size_t b = blk * RECORD_BLOCK;
        outside[blk] =
            compact_records(rec + b, lo + b, lo + std::min(count, b + RECORD_BLOCK), first, pos, pos_hi, strand);
    });
    // Each block reports its own first failure, so scanning the blocks in order yields the lowest
    // failing index overall.
    for (const size_t i : outside)
        if (i != SIZE_MAX) return i;
    return SIZE_MAX;
}


}  // namespace

// Vectors are moved and raw pointers copied. An owned store then points at its own vectors, while
// a view keeps the external pointers. The source is left as an empty owned store with null
// pointers.
OccurrenceStore& OccurrenceStore::operator=(OccurrenceStore&& o) noexcept {
    if (this == &o) return *this;
    compact_ = o.compact_;
    view_ = o.view_;
    size_ = o.size_;
    last_ = o.last_;
    wide_ = std::move(o.wide_);
    pos_ = std::move(o.pos_);
    hi_ = std::move(o.hi_);
    strand_ = std::move(o.strand_);
    first_ = std::move(o.first_);
    coarse_ = std::move(o.coarse_);
    wide_p_ = o.wide_p_, pos_p_ = o.pos_p_, hi_p_ = o.hi_p_, strand_p_ = o.strand_p_;
    if (!view_) point_at_own();
    o.compact_ = o.view_ = false;
    o.size_ = 0;
    o.last_ = 0;
    o.wide_p_ = nullptr, o.pos_p_ = nullptr, o.hi_p_ = nullptr, o.strand_p_ = nullptr;
    return *this;
}

// The copied vectors have their own memory, so an owned copy must repoint, or it would keep
// reading the source's arrays. A view copy shares the external memory.
OccurrenceStore& OccurrenceStore::operator=(const OccurrenceStore& o) {
    if (this == &o) return *this;
    compact_ = o.compact_;
    view_ = o.view_;
    size_ = o.size_;
    last_ = o.last_;
    wide_ = o.wide_;
    pos_ = o.pos_;
    hi_ = o.hi_;
    strand_ = o.strand_;
    first_ = o.first_;
    coarse_ = o.coarse_;
    wide_p_ = o.wide_p_, pos_p_ = o.pos_p_, hi_p_ = o.hi_p_, strand_p_ = o.strand_p_;
    if (!view_) point_at_own();
    return *this;
}

void OccurrenceStore::point_at_own() {
    wide_p_ = wide_.data();
    pos_p_ = pos_.data();
    // A null hi_p_ marks coordinates that all fit in 32 bits.
    hi_p_ = hi_.empty() ? nullptr : hi_.data();
    strand_p_ = strand_.data();
}

// Converts n full records, fetched a chunk at a time through next(lo, count), into compact arrays
// built in locals. On the first record outside its target it returns that index and record, and
// the store is left as it was. first must be nonempty, and chunk must be a multiple of 64 unless
// one chunk covers everything.
std::optional<std::pair<size_t, uint64_t>> OccurrenceStore::fill_compact(
    size_t n, size_t chunk, std::vector<uint64_t> first, const std::function<const uint64_t*(size_t, size_t)>& next) {
    std::vector<uint32_t, NoInit<uint32_t>> pos(n);
    std::vector<uint8_t, NoInit<uint8_t>> pos_hi(first.back() > UINT32_MAX ? n : 0);
    std::vector<uint64_t> strand((n + 63) / 64, 0);
    for (size_t lo = 0; lo < n; lo += chunk) {
        const size_t count = std::min(n - lo, chunk);
        const uint64_t* rec = next(lo, count);
        if (const size_t i = compact_on_threads(rec, lo, count, first, pos.data(),
                                                pos_hi.empty() ? nullptr : pos_hi.data(), strand.data());
            i != SIZE_MAX)
            return std::pair{i, rec[i - lo]};
    }
    // The store is changed only after every chunk has passed.
    size_ = n;
    compact_ = true;
    view_ = false;
    pos_ = std::move(pos);
    hi_ = std::move(pos_hi);
    strand_ = std::move(strand);
    // Releases any wide records left from an earlier assignment.
    RecordList().swap(wide_);
    finish_compact(std::move(first));
    return std::nullopt;
}

// Keeps records compactly when fits_compact allows and as full records otherwise, and returns the
// index of the first record outside its target, if any. On success, records is emptied: the
// compact path frees it and the wide path moves it in.
std::optional<size_t> OccurrenceStore::assign(RecordList& records, std::vector<uint64_t> first) {
    const size_t n = records.size();
    if (fits_compact(first)) {
        // One chunk covers all the records, which are already in memory.
        const auto bad = fill_compact(n, std::max<size_t>(n, 1), std::move(first),
                                      [&](size_t lo, size_t) { return records.data() + lo; });
        if (bad) return bad->first;
        RecordList().swap(records);
        return std::nullopt;
    }
    // Null outputs make compact_on_threads only check the records.
    if (const size_t i = compact_on_threads(records.data(), 0, n, first, nullptr, nullptr, nullptr); i != SIZE_MAX)
        return i;
    *this = OccurrenceStore();
    size_ = n;
    wide_ = std::move(records);
    point_at_own();
    return std::nullopt;
}

std::optional<std::pair<size_t, uint64_t>> OccurrenceStore::assign_streamed(
    size_t n, std::vector<uint64_t> first, const std::function<void(uint64_t*, size_t)>& read) {
    // read(buffer, count) must deliver the records in order. The non-compact path reads them all
    // at once.
    if (!fits_compact(first)) {
        RecordList records(n);
        if (n > 0) read(records.data(), n);
        if (const std::optional<size_t> j = assign(records, std::move(first))) return std::pair{*j, records[*j]};
        return std::nullopt;
    }
    // A few blocks per read: a buffer that stays in the cache, converted on
    // all threads.
    RecordList buf(std::min(n, 4 * RECORD_BLOCK));
    // lo is ignored: the same buffer is refilled for each chunk of at most 4 * RECORD_BLOCK
    // records, so every chunk after the first starts at a multiple of 64.
    return fill_compact(n, std::max<size_t>(buf.size(), 1), std::move(first), [&](size_t, size_t count) {
        read(buf.data(), count);
        return buf.data();
    });
}

// Takes the arrays build filled (32-bit coordinate, optional high byte, one strand byte per
// record) and packs the strand bytes into 64-bit words, with bit j of word w for record 64w + j;
// strand bytes [1, 0, 1] give word 0b101.
void OccurrenceStore::assign_compact(std::vector<uint32_t, NoInit<uint32_t>>& coord,
                                     std::vector<uint8_t, NoInit<uint8_t>>& coord_hi,
                                     std::vector<uint8_t, NoInit<uint8_t>>& strand, std::vector<uint64_t> first) {
    *this = OccurrenceStore();
    // With no targets the store stays empty and coord is left untouched.
    if (first.size() < 2) return;  // no targets, so no records
    const size_t n = coord.size();
    std::vector<uint64_t> bits((n + 63) / 64, 0);
    constexpr size_t WORDS = 4096;  // per block
    ThreadPool::global().parallel_for((bits.size() + WORDS - 1) / WORDS, [&](size_t blk) {
        const size_t end = std::min(bits.size(), (blk + 1) * WORDS);
        for (size_t wd = blk * WORDS; wd < end; ++wd) {
            uint64_t x = 0;
            const size_t lo = wd * 64, m = std::min<size_t>(64, n - lo);
            for (size_t j = 0; j < m; ++j) x |= uint64_t{strand[lo + j]} << j;
            bits[wd] = x;
        }
    });
    std::vector<uint8_t, NoInit<uint8_t>>().swap(strand);
    size_ = n;
    compact_ = true;
    pos_ = std::move(coord);
    hi_ = std::move(coord_hi);
    strand_ = std::move(bits);
    finish_compact(std::move(first));
}

// Reads external arrays without owning them. view_ is set before finish_compact so that it does
// not repoint at the empty vectors, and the external pointers are set afterwards.
void OccurrenceStore::assign_view(size_t n, const uint32_t* pos, const uint8_t* hi, const uint64_t* strand,
                                  std::vector<uint64_t> first) {
    *this = OccurrenceStore();
    size_ = n;
    compact_ = true;
    view_ = true;
    finish_compact(std::move(first));
    pos_p_ = pos;
    hi_p_ = hi;
    strand_p_ = strand;
}

// Appends other's records after this store's; if either side is empty, the result is simply the
// other's contents. This store keeps its own first_ and coarse_, and other's are dropped.
void OccurrenceStore::append(OccurrenceStore&& other) {
    if (other.size_ == 0) return;
    if (size_ == 0) {
        *this = std::move(other);
        return;
    }
    fatal_check(!view_ && !other.view_ && compact_ == other.compact_,
                "assertion failed: appended occurrence stores are owned and alike");
    if (!compact_) {
        wide_.insert(wide_.end(), other.wide_.begin(), other.wide_.end());
    } else {
        pos_.insert(pos_.end(), other.pos_.begin(), other.pos_.end());
        hi_.insert(hi_.end(), other.hi_.begin(), other.hi_.end());
        strand_.resize((size_ + other.size_ + 63) / 64, 0);
        // Strand bits move one at a time because this store's size need not be a multiple of 64:
        // with size_ = 70, other's record 0 lands in word 1, bit 6.
        for (size_t i = 0; i < other.size_; ++i) {
            const size_t j = size_ + i;
            strand_[j >> 6] |= ((other.strand_[i >> 6] >> (i & 63)) & 1) << (j & 63);
        }
    }
    size_ += other.size_;
    other = OccurrenceStore();
    // Appending may reallocate, so the raw pointers are derived again.
    point_at_own();
}

void OccurrenceStore::reserve(size_t n) {
    // A view cannot grow. Reserving may reallocate, hence the repointing below.
    if (view_) return;
    if (compact_) {
        pos_.reserve(n);
        if (!hi_.empty()) hi_.reserve(n);
        strand_.reserve((n + 63) / 64);
    } else {
        wide_.reserve(n);
    }
    point_at_own();
}

// Records the last global coordinate (total - 1, or 0 when the total is 0) and builds coarse_. For
// each block of 2^SHIFT coordinates, coarse_ holds the target containing the block's first
// coordinate, capped at the last target. With first = {0, 100, 250} and 64-coordinate blocks,
// blocks starting at 0, 64, 128 and 192 map to targets 0, 0, 1 and 1. first must hold at least two
// entries.
void OccurrenceStore::finish_compact(std::vector<uint64_t> first) {
    const uint64_t total = first.back();
    last_ = total == 0 ? 0 : total - 1;
    first_ = std::move(first);
    coarse_.assign(static_cast<size_t>((total >> SHIFT) + 1), 0);
    uint32_t rid = 0;
    const uint32_t last = static_cast<uint32_t>(first_.size() - 2);
    for (size_t b = 0; b < coarse_.size(); ++b) {
        const uint64_t g = uint64_t{b} << SHIFT;
        while (rid < last && first_[rid + 1] <= g) ++rid;
        coarse_[b] = rid;
    }
    if (!view_) point_at_own();
}

size_t OccurrenceStore::memory_bytes() const {
    // Counts capacities, so reserved but unused space is included, and a view's external arrays
    // are not.
    return wide_.capacity() * 8 + pos_.capacity() * 4 + hi_.capacity() + strand_.capacity() * 8 +
           first_.capacity() * 8 + coarse_.capacity() * 4;
}

size_t BucketHashLookup::memory_bytes() const {
    size_t bytes = buckets.capacity() * sizeof(Bucket) + positions.capacity() * sizeof(uint64_t) +
                   store.memory_bytes();
    // Adds each bucket's own slots and side map to the vectors' capacities.
    for (const Bucket& b : buckets) bytes += b.memory_bytes();
    return bytes;
}

}  // namespace tessiq
