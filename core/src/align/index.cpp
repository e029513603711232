#include "align/index.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>

#include "align/sketch.h"
#include "util/no_init.h"
#include "util/thread_pool.h"
#include "util/utf8.h"

namespace tessiq {

namespace {

constexpr uint8_t OWN_MAGIC[4] = {'T', 'M', 'M', 'I'};
constexpr uint8_t FOREIGN_MAGIC[4] = {'M', 'M', 'I', 2};
// Larger tables are no use (hashes have at most 56 bits) and cannot be in a
// file of sane size; the bound keeps 1 << b defined.
constexpr uint32_t MAX_BUCKET_BITS = 31;

const std::string OWN_ERR = "Invalid index file: ";
const std::string FOREIGN_ERR = "Invalid foreign index file: ";

// ---- packing ---------------------------------------------------------------

// Packs one target's bases. Targets are packed on several threads at once:
// the words a target shares with its neighbours at its two ends are OR-ed
// in atomically, the words between are its own.
void pack_target(std::vector<uint32_t>& packed, uint64_t offset, std::string_view seq) {
    const auto* s = reinterpret_cast<const uint8_t*>(seq.data());
    const uint64_t n = seq.size();
    uint64_t i = 0;
    auto shared_word = [&](uint64_t end) {  // bases i .. end-1, all in one word
        const uint64_t word = (offset + i) / 8;
        uint32_t bits = 0;
        for (; i < end; ++i) bits |= NT4_TABLE[s[i]] << (4 * ((offset + i) % 8));
        std::atomic_ref<uint32_t>(packed[word]).fetch_or(bits, std::memory_order_relaxed);
    };
    const uint64_t head = std::min<uint64_t>(n, (8 - offset % 8) % 8);
    if (head > 0) shared_word(head);
    for (; i + 8 <= n; i += 8) {
        uint32_t word = 0;
        for (unsigned j = 0; j < 8; ++j) word |= NT4_TABLE[s[i + j]] << (4 * j);
        packed[(offset + i) / 8] = word;
    }
    if (i < n) shared_word(n);
}

// The eight nibbles of a word, one per byte, lowest nibble first.
inline uint64_t spread_nibbles(uint32_t word) {
    uint64_t y = word;
    y = (y | (y << 16)) & 0x0000FFFF0000FFFFULL;
    y = (y | (y << 8)) & 0x00FF00FF00FF00FFULL;
    y = (y | (y << 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return y;
}

// Nonzero where a nibble holds a code above 4.
inline uint32_t bad_nibbles(uint32_t x) {
    return (x & 0x88888888u) |
           (x & 0x44444444u & ((((x & 0x22222222u) >> 1) | (x & 0x11111111u)) << 2));
}

// ---- encoding ----------------------------------------------------------------

void put_text(ByteOutput& out, const std::string& s) {
    out.put<uint64_t>(s.size());
    out.write(s.data(), s.size());
}

// Lays out items 0..n-1 as 64-bit words on all threads, `group` items at a
// time, and writes them in item order: the same bytes as a plain loop.
template <typename F>
void write_parallel(ByteOutput& out, size_t n, size_t group, F&& fill) {
    std::vector<std::vector<uint64_t>> words(std::min(n, group));
    for (size_t g = 0; g < n; g += group) {
        const size_t m = std::min(group, n - g);
        ThreadPool::global().parallel_for(m, [&](size_t j) {
            words[j].clear();
            fill(g + j, words[j]);
        });
        for (size_t j = 0; j < m; ++j) out.write(words[j].data(), words[j].size() * sizeof(uint64_t));
    }
}

void encode(const Index& idx, ByteOutput& out) {
    out.write(OWN_MAGIC, 4);
    out.put<uint64_t>(idx.kmer_size);
    out.put<uint64_t>(idx.window_size);
    out.put<uint8_t>(idx.homopolymer_compressed ? 1 : 0);
    out.put<uint64_t>(idx.index);
    out.put<uint64_t>(idx.seqs.size());
    for (const TargetSequence& t : idx.seqs) {
        put_text(out, t.name);
        out.put<uint64_t>(t.len);
        out.put<uint64_t>(t.offset);
        out.put<uint8_t>(t.is_alt ? 1 : 0);
    }
    const BucketHashLookup& bh = idx.lookup();
    out.put<uint32_t>(0);  // the BucketHash variant
    out.put<uint32_t>(bh.bucket_bits);
    out.put<uint64_t>(bh.buckets.size());
    // Entries are sorted by key, so a file does not depend on the process's
    // slot mix.
    write_parallel(out, bh.buckets.size(), 64, [&](size_t i, std::vector<uint64_t>& words) {
        const Bucket& b = bh.buckets[i];
        words.reserve(1 + 2 * b.size());
        words.push_back(b.size());
        for (const auto& [k, v] : b.sorted_entries()) {
            words.push_back(k);
            words.push_back(v);
        }
    });
    const size_t records = bh.store.size();
    out.put<uint64_t>(records);
    constexpr size_t BLOCK = size_t{1} << 16;
    write_parallel(out, (records + BLOCK - 1) / BLOCK, 16, [&](size_t blk, std::vector<uint64_t>& words) {
        const size_t end = std::min(records, (blk + 1) * BLOCK);
        words.reserve(end - blk * BLOCK);
        for (size_t i = blk * BLOCK; i < end; ++i) words.push_back(bh.store[i]);
    });
    out.put<uint64_t>(idx.packed_seqs.size());
    out.write(idx.packed_seqs.data(), idx.packed_seqs.size() * sizeof(uint32_t));
}

// ---- validation ----------------------------------------------------------------

// Checks everything lookups and region reads later take on trust, so that a
// corrupt file fails here with a message instead of misbehaving later. In
// this order: the targets (returns their total length), the occurrence
// ranges the buckets name (np records stored), the records as they move
// into their store, the packed bases.
uint64_t check_targets(const Index& idx, const std::string& err) {
    uint64_t total = 0;
    for (size_t i = 0; i < idx.seqs.size(); ++i) {
        const TargetSequence& t = idx.seqs[i];
        if (t.offset != total)
            throw Error(ErrorKind::Io, err + "target " + std::to_string(i) + " has offset " +
                                           std::to_string(t.offset) + ", expected " +
                                           std::to_string(total) + " (targets must be contiguous)");
        if (t.len > std::numeric_limits<uint64_t>::max() - total)
            throw Error(ErrorKind::Io, err + "total target length overflows");
        total += t.len;
    }
    if (idx.seqs.size() > (uint64_t{1} << 32))
        throw Error(ErrorKind::Io, err + "too many targets");
    return total;
}

void check_bucket_ranges(const BucketHashLookup& bh, uint64_t np, const std::string& err) {
    if (bh.bucket_bits > MAX_BUCKET_BITS || bh.buckets.size() != (uint64_t{1} << bh.bucket_bits))
        throw Error(ErrorKind::Io, err + "bucket count " + std::to_string(bh.buckets.size()) +
                                       " does not match bucket bits " + std::to_string(bh.bucket_bits));
    ThreadPool::global().parallel_for(bh.buckets.size(), [&](size_t i) {
        bh.buckets[i].for_each([&](uint64_t key, uint64_t value) {
            const uint64_t n = static_cast<uint32_t>(value), s = value >> 32;
            if (s + n > np)
                throw Error(ErrorKind::Io, err + "bucket " + std::to_string(i) + " key " +
                                               std::to_string(key) + " names occurrences " +
                                               std::to_string(s) + ".." + std::to_string(s + n) +
                                               " beyond the " + std::to_string(np) + " stored");
        });
    }, 256);
}

void check_packed(const Index& idx, uint64_t total, const std::string& err) {
    const uint64_t words = total / 8 + (total % 8 != 0);
    if (idx.packed_seqs.empty()) return;
    if (idx.packed_seqs.size() != words)
        throw Error(ErrorKind::Io, err + std::to_string(idx.packed_seqs.size()) + " packed words for " +
                                       std::to_string(total) + " bases, expected " + std::to_string(words) +
                                       " or 0");
    uint32_t bad = 0;
    for (uint64_t w = 0; w + 1 < words; ++w) bad |= bad_nibbles(idx.packed_seqs[w]);
    const unsigned tail = total % 8 == 0 ? 8 : total % 8;
    const uint32_t tail_mask = tail == 8 ? 0xFFFFFFFFu : ((1u << (4 * tail)) - 1);
    bad |= bad_nibbles(idx.packed_seqs[words - 1]) & tail_mask;
    if (bad) throw Error(ErrorKind::Io, err + "packed bases hold codes above 4");
}

// All checks, once everything is read; moves the occurrence records into
// their store.
void check_and_store(Index& idx, const std::string& err) {
    const uint64_t total = check_targets(idx, err);
    check_bucket_ranges(idx.lookup(), idx.lookup().positions.size(), err);
    idx.finish_positions(err);
    check_packed(idx, total, err);
}

// ---- own format decoding -------------------------------------------------------

bool read_bool(ByteInput& in, const char* what) {
    const uint8_t b = read_le<uint8_t>(in, OWN_ERR, what);
    if (b > 1)
        throw Error(ErrorKind::Io, OWN_ERR + "invalid boolean value " + std::to_string(b) +
                                       " for " + what + ", expected 0 or 1");
    return b == 1;
}

Index decode_own(ByteInput& in) {
    Index idx;
    idx.kmer_size = read_le<uint64_t>(in, OWN_ERR, "kmer_size");
    idx.window_size = read_le<uint64_t>(in, OWN_ERR, "window_size");
    idx.homopolymer_compressed = read_bool(in, "homopolymer_compressed");
    idx.index = read_le<uint64_t>(in, OWN_ERR, "index");
    const uint64_t n_seqs = read_le<uint64_t>(in, OWN_ERR, "the target count");
    // Every target takes at least 25 bytes, which bounds the reservation.
    idx.seqs.reserve(static_cast<size_t>(std::min<uint64_t>(n_seqs, in.remaining() / 25)));
    std::string name;
    for (uint64_t i = 0; i < n_seqs; ++i) {
        TargetSequence t;
        const uint64_t name_len = read_le<uint64_t>(in, OWN_ERR, "a target name");
        std::vector<char> bytes;
        read_array(in, name_len, bytes, OWN_ERR, "a target name");
        t.name.assign(bytes.begin(), bytes.end());
        if (!is_valid_utf8(t.name))
            throw Error(ErrorKind::Io, OWN_ERR + "name of target " + std::to_string(i) +
                                           " is not valid UTF-8");
        t.len = read_le<uint64_t>(in, OWN_ERR, "a target length");
        t.offset = read_le<uint64_t>(in, OWN_ERR, "a target offset");
        t.is_alt = read_bool(in, "is_alt");
        idx.seqs.push_back(std::move(t));
    }
    const uint32_t variant = read_le<uint32_t>(in, OWN_ERR, "the lookup variant");
    if (variant != 0)
        throw Error(ErrorKind::Io, OWN_ERR + "invalid value: integer `" + std::to_string(variant) +
                                       "`, expected variant index 0 <= i < 1");
    BucketHashLookup bh;
    bh.bucket_bits = read_le<uint32_t>(in, OWN_ERR, "bucket_bits");
    const uint64_t n_buckets = read_le<uint64_t>(in, OWN_ERR, "the bucket count");
    // Checked before anything is sized by the count.
    if (bh.bucket_bits > MAX_BUCKET_BITS || n_buckets != (uint64_t{1} << bh.bucket_bits))
        throw Error(ErrorKind::Io, OWN_ERR + "bucket count " + std::to_string(n_buckets) +
                                       " does not match bucket bits " + std::to_string(bh.bucket_bits));
    if (n_buckets > in.remaining() / 8)
        throw Error(ErrorKind::Io, OWN_ERR + "unexpected end of input while reading the buckets");
    bh.buckets.resize(static_cast<size_t>(n_buckets));
    // Buckets are independent: their entries are read a chunk at a time and
    // each chunk's buckets are filled in parallel.
    constexpr size_t CHUNK_WORDS = size_t{1} << 22;
    // A chunk's entries are read straight into `words` (left unzeroed:
    // every word is read before it is used), sized once for the chunk.
    std::vector<uint64_t, NoInit<uint64_t>> words;
    std::vector<uint64_t> one;
    const uint64_t left_at_start = in.remaining();
    if (left_at_start != UINT64_MAX)
        words.reserve(std::min<uint64_t>(left_at_start / 8, CHUNK_WORDS + (CHUNK_WORDS >> 2)));
    std::vector<size_t> starts;  // where each bucket of the chunk begins in `words`
    size_t first = 0;
    auto fill = [&](size_t end) {
        starts.push_back(words.size());
        ThreadPool::global().parallel_for(end - first, [&](size_t i) {
            Bucket& b = bh.buckets[first + i];
            const uint64_t* w = words.data() + starts[i];
            const size_t entries = (starts[i + 1] - starts[i]) / 2;
            // Saved buckets list their keys in increasing order, hence
            // distinct; anything else is inserted entry by entry, a repeated
            // key's last value winning.
            bool increasing = true;
            for (size_t e = 1; e < entries && increasing; ++e) increasing = w[2 * e - 2] < w[2 * e];
            if (increasing) {
                b.assign_unique(w, entries);
                return;
            }
            b.reserve(entries);
            for (size_t e = 0; e < entries; ++e) b.insert(w[2 * e], w[2 * e + 1]);
        }, 16);
        words.clear(), starts.clear();
        first = end;
    };
    for (size_t i = 0; i < bh.buckets.size(); ++i) {
        const uint64_t entries = read_le<uint64_t>(in, OWN_ERR, "a bucket size");
        if (entries > UINT32_MAX / 2)
            throw Error(ErrorKind::Io, OWN_ERR + "bucket of " + std::to_string(entries) + " entries");
        starts.push_back(words.size());
        const uint64_t left = in.remaining();
        if (left == UINT64_MAX) {
            read_array(in, entries * 2, one, OWN_ERR, "bucket entries");
            words.insert(words.end(), one.begin(), one.end());
        } else {
            if (entries * 2 > left / 8)
                throw Error(ErrorKind::Io, OWN_ERR + "unexpected end of input while reading bucket entries");
            const size_t at = words.size();
            words.resize(at + entries * 2);
            if (entries != 0 && !in.read_exact(words.data() + at, entries * 16))
                throw Error(ErrorKind::Io, OWN_ERR + "unexpected end of input while reading bucket entries");
        }
        if (words.size() >= CHUNK_WORDS) fill(i + 1);
    }
    fill(bh.buckets.size());
    const uint64_t n_pos = read_le<uint64_t>(in, OWN_ERR, "the position count");
    idx.backend = std::move(bh);
    const uint64_t total = check_targets(idx, OWN_ERR);
    check_bucket_ranges(idx.lookup(), n_pos, OWN_ERR);
    const uint64_t left = in.remaining();
    if (left == UINT64_MAX || n_pos > left / 8) {
        // Input of unknown size, or too short for the count: read as a list,
        // which grows only as records arrive and reports a short input.
        read_array(in, n_pos, std::get<BucketHashLookup>(idx.backend).positions, OWN_ERR, "positions");
        idx.finish_positions(OWN_ERR);
    } else {
        // The records are all there: they go into their store a block at a
        // time as they are read, so that the list of 8-byte records never
        // sits in memory whole.
        idx.stream_positions(n_pos, [&](uint64_t* out, size_t count) {
            if (!in.read_exact(out, count * sizeof(uint64_t)))
                throw Error(ErrorKind::Io, OWN_ERR + "unexpected end of input while reading positions");
        }, OWN_ERR);
    }
    const uint64_t n_words = read_le<uint64_t>(in, OWN_ERR, "the packed word count");
    read_array(in, n_words, idx.packed_seqs, OWN_ERR, "packed bases");
    check_packed(idx, total, OWN_ERR);
    return idx;
}

// ---- foreign format decoding -------------------------------------------------------

Index decode_foreign(ByteInput& in) {
    const auto start = std::chrono::steady_clock::now();
    const uint32_t w = read_le<uint32_t>(in, FOREIGN_ERR, "the header");
    const uint32_t k = read_le<uint32_t>(in, FOREIGN_ERR, "the header");
    const uint32_t b = read_le<uint32_t>(in, FOREIGN_ERR, "the header");
    const uint32_t n_seq = read_le<uint32_t>(in, FOREIGN_ERR, "the header");
    const uint32_t flags = read_le<uint32_t>(in, FOREIGN_ERR, "the header");
    if (b > MAX_BUCKET_BITS)
        throw Error(ErrorKind::Io, FOREIGN_ERR + "bucket bits " + std::to_string(b) + " out of range");

    Index idx;
    idx.kmer_size = k;
    idx.window_size = w;
    idx.homopolymer_compressed = flags & 1;
    idx.index = 0;
    // Every target takes at least 5 bytes.
    idx.seqs.reserve(static_cast<size_t>(std::min<uint64_t>(n_seq, in.remaining() / 5)));
    uint64_t total = 0;
    for (uint32_t i = 0; i < n_seq; ++i) {
        TargetSequence t;
        const uint8_t len = read_le<uint8_t>(in, FOREIGN_ERR, "a target name");
        std::string raw(len, '\0');
        if (len && !in.read_exact(raw.data(), len))
            throw Error(ErrorKind::Io, FOREIGN_ERR + "unexpected end of input while reading a target name");
        t.name = utf8_lossy(raw);
        t.len = read_le<uint32_t>(in, FOREIGN_ERR, "a target length");
        t.offset = total;
        total += t.len;
        idx.seqs.push_back(std::move(t));
    }

    const uint64_t n_buckets = uint64_t{1} << b;
    // Every bucket takes at least 8 bytes.
    if (n_buckets > in.remaining() / 8)
        throw Error(ErrorKind::Io, FOREIGN_ERR + "unexpected end of input while reading the buckets");
    std::vector<BucketHashLookup::ForeignBucket> buckets(static_cast<size_t>(n_buckets));
    std::vector<uint64_t> words;
    for (auto& fb : buckets) {
        const uint32_t np = read_le<uint32_t>(in, FOREIGN_ERR, "a bucket");
        read_array(in, np, fb.positions, FOREIGN_ERR, "bucket positions");
        const uint32_t ne = read_le<uint32_t>(in, FOREIGN_ERR, "a bucket");
        read_array(in, uint64_t{ne} * 2, words, FOREIGN_ERR, "bucket entries");
        fb.entries.resize(ne);
        for (uint32_t e = 0; e < ne; ++e) fb.entries[e] = {words[2 * e], words[2 * e + 1]};
    }
    idx.backend = BucketHashLookup::from_foreign_buckets(b, buckets);

    if (!(flags & 2) && total > 0) {
        const uint64_t n_words = total / 8 + (total % 8 != 0);
        read_array(in, n_words, idx.packed_seqs, FOREIGN_ERR, "packed bases");
    }
    check_and_store(idx, FOREIGN_ERR);

    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "[*] Index loaded: %u seqs, %lluM bases in %.1fs\n", n_seq,
                 static_cast<unsigned long long>(total / 1000000), secs);
    return idx;
}

// Reads the magic and the index after it. Returns false when the input
// holds fewer than four bytes.
bool decode_any(ByteInput& in, Index& out) {
    uint8_t magic[4];
    const size_t got = in.read_some(magic, 4);
    if (got < 4) return false;
    if (std::memcmp(magic, FOREIGN_MAGIC, 4) == 0) {
        out = decode_foreign(in);
    } else if (std::memcmp(magic, OWN_MAGIC, 4) == 0) {
        out = decode_own(in);
    } else {
        // Older files start directly with the record.
        in.unread(4);
        out = decode_own(in);
    }
    return true;
}

}  // namespace

void unpack_nt4_into(const std::vector<uint32_t>& packed, uint64_t start, uint8_t* out,
                     uint64_t count) {
    uint64_t i = 0;
    for (; i < count && (start + i) % 8 != 0; ++i) {
        const uint64_t p = start + i;
        out[i] = (packed[p / 8] >> (4 * (p % 8))) & 15;
    }
    // 32 bases at a time: the low and high nibbles of 16 bytes, interleaved
    // (the lowest nibble of a little-endian word comes first).
    const auto* bytes_in = reinterpret_cast<const uint8_t*>(packed.data());
    const __m128i low4 = _mm_set1_epi8(15);
    for (; i + 32 <= count; i += 32) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes_in + (start + i) / 2));
        const __m128i lo = _mm_and_si128(v, low4), hi = _mm_and_si128(_mm_srli_epi16(v, 4), low4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(lo, hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16), _mm_unpackhi_epi8(lo, hi));
    }
    for (; i + 8 <= count; i += 8) {
        const uint64_t bytes = spread_nibbles(packed[(start + i) / 8]);
        std::memcpy(out + i, &bytes, 8);
    }
    for (; i < count; ++i) {
        const uint64_t p = start + i;
        out[i] = (packed[p / 8] >> (4 * (p % 8))) & 15;
    }
}

namespace {

// A target a build worker has taken: its id, first global coordinate and
// bases.
struct Taken {
    uint32_t rid = 0;
    uint64_t offset = 0;
    TargetInput in;
};

Index empty_index(uint64_t w, uint64_t k, bool is_hpc) {
    Index idx;
    idx.kmer_size = k;
    idx.window_size = w;
    idx.homopolymer_compressed = is_hpc;
    idx.index = 0;
    return idx;
}

// What the workers of a build do. Each takes targets in turn (take(t) under
// a lock; false at the end), packs them (pack(t, bases), outside the lock)
// and sketches them into per-bucket lists of its own, sized at first for
// `expected_bases` bases in all. Then fills the seed table and moves the
// records into their store: idx.seqs must be complete by then. Targets that
// end past `packed_limit` (or past what packed records hold) get full
// records.
template <typename Take, typename Pack>
void sketch_and_fill(Index& idx, Take&& take, Pack&& pack, uint64_t expected_bases, uint64_t max_occ,
                     uint64_t packed_limit) {
    const uint64_t w = idx.window_size, k = idx.kmer_size;
    const bool is_hpc = idx.homopolymer_compressed;
    const uint32_t b = std::min<uint32_t>(2 * static_cast<uint32_t>(k), 10);
    const uint64_t mask = (uint64_t{1} << b) - 1;
    const size_t nb = size_t{1} << b;
    auto& pool = ThreadPool::global();
    const size_t threads = pool.num_threads();

    // Hashes have 2k bits, b of them name the bucket; the rest sit above the
    // coordinate and the strand in a packed record.
    BuildLists lists;
    lists.coord_bits = std::min<uint32_t>(32, 63 - (2 * static_cast<uint32_t>(k) - b));
    const uint32_t cshift = lists.coord_bits + 1;
    // When the targets are not expected to fit, all take full records:
    // unpacking costs more than the packed records save.
    const uint64_t fits = (uint64_t{1} << lists.coord_bits) - 1;
    packed_limit = expected_bases > fits ? 0 : std::min(packed_limit, fits);
    lists.packed.resize(threads);
    lists.full.resize(threads);
    // About 2 / (w + 1) minimizers per base, spread evenly over the buckets;
    // reserving that (address space, not memory) spares the lists most moves.
    const uint64_t per_list = expected_bases * 2 / (w + 1) / nb / threads;
    const bool expect_packed = expected_bases <= packed_limit;
    std::mutex lock;
    bool failed = false;  // a take threw: the others stop taking
    pool.parallel_for(threads, [&](size_t part) {
        std::vector<PackedRecordList>& packed = lists.packed[part];
        std::vector<HashRecordList>& full = lists.full[part];
        if (expect_packed) {
            packed.resize(nb);
            for (PackedRecordList& l : packed) l.reserve(per_list + per_list / 4 + 16);
        } else {
            full.resize(nb);
            for (HashRecordList& l : full) l.reserve(per_list + per_list / 4 + 16);
        }
        std::vector<Minimizer> sketch;
        for (Taken t;;) {
            {
                std::lock_guard<std::mutex> hold(lock);
                if (failed) return;
                try {
                    if (!take(t)) return;
                } catch (...) {
                    failed = true;
                    throw;
                }
            }
            if (is_hpc) {
                // Homopolymer runs are found on raw bytes: make them case-blind.
                if (t.in.seq.empty()) t.in.seq.assign(t.in.borrowed);
                for (char& c : t.in.seq)
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            }
            const std::string_view s = t.in.bytes();
            pack(t, s);
            sketch.clear();
            sketch_sequence_impl(reinterpret_cast<const uint8_t*>(s.data()), s.size(), w, k, t.rid, is_hpc, sketch);
            if (t.offset + s.size() <= packed_limit) {
                if (packed.empty()) packed.resize(nb);
                // The low 32 bits of a sketch record are position << 1 | strand.
                const uint64_t at = t.offset << 1;
                for (const Minimizer& m : sketch) {
                    const uint64_t h = m.x >> 8;
                    packed[h & mask].push_back({(h >> b) << cshift | (at + static_cast<uint32_t>(m.y))});
                }
            } else {
                if (full.empty()) full.resize(nb);
                for (const Minimizer& m : sketch) full[(m.x >> 8) & mask].push_back({m.x >> 8, m.y});
            }
            t.in = TargetInput();
        }
    });
    idx.backend = BucketHashLookup::build(b, lists, idx.target_starts(), max_occ);
}

// The words of `seq` packed as it lies from global coordinate `offset` on;
// the first (offset % 8) nibbles, which belong to the target before, stay 0
// so that the words can be OR-ed into place.
std::vector<uint32_t> pack_words(uint64_t offset, std::string_view seq) {
    const unsigned phase = offset % 8;
    std::vector<uint32_t> words((phase + seq.size() + 7) / 8, 0);
    pack_target(words, phase, seq);
    return words;
}

}  // namespace

Index Index::build(std::vector<TargetInput> inputs, uint64_t w, uint64_t k, bool is_hpc,
                   uint64_t max_occ, uint64_t packed_limit) {
    Index idx = empty_index(w, k, is_hpc);
    if (inputs.size() > (uint64_t{1} << 32))
        throw Error(ErrorKind::InvalidInput, "too many targets: ids must fit in 32 bits");
    uint64_t total = 0;
    idx.seqs.reserve(inputs.size());
    for (TargetInput& in : inputs) {
        const uint64_t len = in.bytes().size();
        check_sequence_length(len);
        idx.seqs.push_back({std::move(in.name), len, total, false});
        total += len;
    }
    idx.packed_seqs.assign(static_cast<size_t>(total / 8 + (total % 8 != 0)), 0);
    // Longest first, so that no worker is left with a long target at the end.
    std::vector<uint32_t> order(inputs.size());
    for (size_t r = 0; r < order.size(); ++r) order[r] = static_cast<uint32_t>(r);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t x, uint32_t y) { return idx.seqs[x].len > idx.seqs[y].len; });
    size_t next = 0;
    sketch_and_fill(
        idx,
        [&](Taken& t) {
            if (next == order.size()) return false;
            t.rid = order[next++];
            t.offset = idx.seqs[t.rid].offset;
            t.in = std::move(inputs[t.rid]);
            return true;
        },
        [&](const Taken& t, std::string_view bases) { pack_target(idx.packed_seqs, t.offset, bases); },
        total, max_occ, packed_limit);
    return idx;
}

Index Index::build(const TargetSource& next, uint64_t w, uint64_t k, bool is_hpc, uint64_t max_occ,
                   uint64_t expected_bases) {
    Index idx = empty_index(w, k, is_hpc);
    uint64_t total = 0;
    // The total is known only at the end: targets are packed on their own
    // and put in place afterwards.
    std::vector<std::pair<uint64_t, std::vector<uint32_t>>> packed;
    std::mutex packed_lock;
    sketch_and_fill(
        idx,
        [&](Taken& t) {
            if (!next(t.in)) return false;
            if (idx.seqs.size() == (uint64_t{1} << 32))
                throw Error(ErrorKind::InvalidInput, "too many targets: ids must fit in 32 bits");
            const uint64_t len = t.in.bytes().size();
            check_sequence_length(len);
            t.rid = static_cast<uint32_t>(idx.seqs.size());
            t.offset = total;
            idx.seqs.push_back({std::move(t.in.name), len, total, false});
            total += len;
            return true;
        },
        [&](const Taken& t, std::string_view bases) {
            std::vector<uint32_t> words = pack_words(t.offset, bases);
            std::lock_guard<std::mutex> hold(packed_lock);
            packed.emplace_back(t.offset, std::move(words));
        },
        expected_bases, max_occ, UINT64_MAX);
    idx.packed_seqs.assign(static_cast<size_t>(total / 8 + (total % 8 != 0)), 0);
    for (const auto& [offset, words] : packed)
        for (size_t i = 0; i < words.size(); ++i) idx.packed_seqs[offset / 8 + i] |= words[i];
    return idx;
}

std::vector<uint64_t> Index::target_starts() const {
    std::vector<uint64_t> first;
    first.reserve(seqs.size() + 1);
    for (const TargetSequence& t : seqs) first.push_back(t.offset);
    first.push_back(total_length());
    return first;
}

namespace {

[[noreturn]] void record_outside(const std::string& err, size_t j, uint64_t rec) {
    throw Error(ErrorKind::Io, err + "occurrence " + std::to_string(j) + " (target " + std::to_string(rec >> 32) +
                                   ", position " + std::to_string(static_cast<uint32_t>(rec) >> 1) +
                                   ") lies outside the targets");
}

}  // namespace

void Index::finish_positions(const std::string& err) {
    BucketHashLookup& bh = std::get<BucketHashLookup>(backend);
    if (const std::optional<size_t> j = bh.store.assign(bh.positions, target_starts()))
        record_outside(err, *j, bh.positions[*j]);
}

void Index::stream_positions(size_t n, const std::function<void(uint64_t*, size_t)>& read,
                             const std::string& err) {
    BucketHashLookup& bh = std::get<BucketHashLookup>(backend);
    if (const auto bad = bh.store.assign_streamed(n, target_starts(), read))
        record_outside(err, bad->first, bad->second);
}

uint64_t Index::cal_mid_occ(int32_t min_mid_occ, int32_t max_mid_occ, float frac) const {
    if (frac <= 0) return std::numeric_limits<uint64_t>::max();
    const uint64_t lower = min_mid_occ >= 2 ? static_cast<uint64_t>(min_mid_occ) : 1;
    // Only the i-th smallest count matters, and nearly every count is small:
    // a histogram of those per group of buckets (on all threads), the few
    // large ones kept apart for a selection.
    const std::vector<Bucket>& buckets = lookup().buckets;
    constexpr size_t SMALL = 256;
    const size_t groups = std::min<size_t>(buckets.size(), 64);
    std::vector<std::vector<uint64_t>> hists(groups, std::vector<uint64_t>(SMALL, 0));
    std::vector<std::vector<uint32_t>> larges(groups);
    ThreadPool::global().parallel_for(groups, [&](size_t g) {
        for (size_t b = g * buckets.size() / groups; b < (g + 1) * buckets.size() / groups; ++b)
            buckets[b].count_histogram(hists[g], larges[g]);
    });
    std::vector<uint64_t> hist(SMALL, 0);
    std::vector<uint32_t> large;
    for (size_t g = 0; g < groups; ++g) {
        for (size_t c = 0; c < SMALL; ++c) hist[c] += hists[g][c];
        large.insert(large.end(), larges[g].begin(), larges[g].end());
    }
    uint64_t n_small = 0;
    for (const uint64_t h : hist) n_small += h;
    const uint64_t n = n_small + large.size();
    if (n == 0) return lower;
    // The fraction keeps its float value: (1 - 0.2f) * 5 lies just below 4.
    const double x = (1.0 - static_cast<double>(frac)) * static_cast<double>(n);
    uint64_t i = !(x > 0) ? 0 : x >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(x);
    i = std::min(i, n - 1);
    uint64_t ith = 0;
    if (i < n_small) {
        for (uint64_t below = 0; below + hist[ith] <= i; ++ith) below += hist[ith];
    } else {
        const auto at = large.begin() + static_cast<ptrdiff_t>(i - n_small);
        std::nth_element(large.begin(), at, large.end());
        ith = *at;
    }
    uint64_t t = std::max<uint64_t>(ith + 1, lower);
    if (max_mid_occ > min_mid_occ && static_cast<int64_t>(t) > max_mid_occ)
        t = max_mid_occ >= 1 ? static_cast<uint64_t>(max_mid_occ) : lower;
    return t;
}

std::optional<uint32_t> Index::find_target(std::string_view name) const {
    for (size_t i = 0; i < seqs.size(); ++i)
        if (seqs[i].name == name) return static_cast<uint32_t>(i);
    return std::nullopt;
}

std::vector<uint8_t> Index::get_region_nt4(uint32_t rid, uint64_t st, uint64_t en) const {
    if (rid >= seqs.size())
        throw Error(ErrorKind::InvalidInput, "target id " + std::to_string(rid) + " out of range");
    const TargetSequence& t = seqs[rid];
    if (st > en || en > t.len)
        throw Error(ErrorKind::InvalidInput, "region " + std::to_string(st) + ".." +
                                                 std::to_string(en) + " lies outside target '" +
                                                 t.name + "' of length " + std::to_string(t.len));
    if (!has_sequences())
        throw Error(ErrorKind::InvalidInput,
                    "Sequences were stripped from the index: target bases are not available");
    std::vector<uint8_t> out(static_cast<size_t>(en - st));
    unpack_nt4_into(packed_seqs, t.offset + st, out.data(), en - st);
    return out;
}

void Index::save(const std::string& path) const {
    FileWriter out(path, "Failed to create index '" + path + "': ",
                   "Failed to write index '" + path + "': ");
    encode(*this, out);
    out.finish();
}

Index Index::load(const std::string& path) {
    FileReader in(path, "Failed to open index '" + path + "': ",
                  "Failed to read index '" + path + "': ");
    Index idx;
    if (!decode_any(in, idx)) throw Error(ErrorKind::Io, "Empty index file");
    return idx;
}

void Index::save_part(std::vector<uint8_t>& buffer) const {
    VectorWriter out(buffer);
    encode(*this, out);
}

std::optional<Index> Index::load_part(MemoryReader& reader) {
    Index idx;
    if (!decode_any(reader, idx)) return std::nullopt;
    return idx;
}

size_t Index::memory_bytes() const {
    size_t bytes = sizeof(Index) + seqs.capacity() * sizeof(TargetSequence) +
                   packed_seqs.capacity() * sizeof(uint32_t) + lookup().memory_bytes();
    for (const TargetSequence& t : seqs)
        if (t.name.capacity() > 15) bytes += t.name.capacity() + 1;
    return bytes;
}

}  // namespace tessiq
