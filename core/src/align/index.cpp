// Building the index (packing the bases, sketching the targets on the
// worker pool into buckets) and what mapping asks of it.
#include "align/index.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "align/sketch.h"
#include "util/thread_pool.h"

namespace tessiq {

namespace {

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

}  // namespace

void unpack_nt4_into(std::span<const uint32_t> packed, uint64_t start, uint8_t* out, uint64_t count) {
    // Codes above 4 (from a damaged mapped file not checked in full) read as
    // 4, so that no table indexed by a code is read past its end.
    const auto code = [&](uint64_t p) {
        return static_cast<uint8_t>(std::min<uint32_t>((packed[p / 8] >> (4 * (p % 8))) & 15, 4));
    };
    uint64_t i = 0;
    for (; i < count && (start + i) % 8 != 0; ++i) out[i] = code(start + i);
    // 32 bases at a time: the low and high nibbles of 16 bytes, interleaved
    // (the lowest nibble of a little-endian word comes first).
    const auto* bytes_in = reinterpret_cast<const uint8_t*>(packed.data());
    const __m128i low4 = _mm_set1_epi8(15), four = _mm_set1_epi8(4);
    for (; i + 32 <= count; i += 32) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes_in + (start + i) / 2));
        const __m128i lo = _mm_min_epu8(_mm_and_si128(v, low4), four);
        const __m128i hi = _mm_min_epu8(_mm_and_si128(_mm_srli_epi16(v, 4), low4), four);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(lo, hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16), _mm_unpackhi_epi8(lo, hi));
    }
    for (; i + 8 <= count; i += 8) {
        const __m128i v = _mm_min_epu8(
            _mm_cvtsi64_si128(static_cast<long long>(spread_nibbles(packed[(start + i) / 8]))), four);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), v);
    }
    for (; i < count; ++i) out[i] = code(start + i);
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
//
// With `parts` > 1 the buckets are filled a range at a time, so that only
// that range's records are held at once: the first range as the targets are
// read, the others from the packed bases (complete once assemble_bases()
// returns), sketched again. Each range's table and records join the ones
// before: the same index as in one part.
template <typename Take, typename Pack, typename Assemble>
void sketch_and_fill(Index& idx, Take&& take, Pack&& pack, Assemble&& assemble_bases, uint64_t expected_bases,
                     uint64_t max_occ, uint64_t packed_limit, size_t parts) {
    const uint64_t w = idx.window_size, k = idx.kmer_size;
    const bool is_hpc = idx.homopolymer_compressed;
    const uint32_t b = std::min<uint32_t>(2 * static_cast<uint32_t>(k), 10);
    const uint64_t mask = (uint64_t{1} << b) - 1;
    const size_t nb = size_t{1} << b;
    parts = std::clamp<size_t>(parts, 1, nb);
    auto& pool = ThreadPool::global();
    const size_t threads = pool.num_threads();

    // Hashes have 2k bits, b of them name the bucket; the rest sit above the
    // coordinate and the strand in a packed record: up to 40 bits, what the
    // compact store keeps, so that past 2^32 bases a record stays 8 bytes
    // where the key leaves room (k <= 19 with 1024 buckets).
    const uint32_t coord_bits = std::min<uint32_t>(40, 63 - (2 * static_cast<uint32_t>(k) - b));
    const uint32_t cshift = coord_bits + 1;
    // When the targets are not expected to fit, all take full records:
    // unpacking costs more than the packed records save.
    const uint64_t fits = (uint64_t{1} << coord_bits) - 1;
    packed_limit = expected_bases > fits ? 0 : std::min(packed_limit, fits);
    // About 2 / (w + 1) minimizers per base, spread evenly over the buckets;
    // reserving that (address space, not memory) spares the lists most moves.
    const uint64_t per_list = expected_bases * 2 / (w + 1) / nb / threads;
    const bool expect_packed = expected_bases <= packed_limit;

    BucketHashLookup table;
    for (size_t part = 0; part < parts; ++part) {
        const size_t lo = nb * part / parts, hi = nb * (part + 1) / parts;
        BuildLists lists;
        lists.coord_bits = coord_bits;
        lists.packed.resize(threads);
        lists.full.resize(threads);
        // The sketch of one target into a worker's lists, this range's buckets only.
        const auto add = [&](size_t worker, std::vector<Minimizer>& sketch, uint32_t rid, uint64_t offset,
                             std::string_view s) {
            std::vector<PackedRecordList>& packed = lists.packed[worker];
            std::vector<HashRecordList>& full = lists.full[worker];
            sketch.clear();
            sketch_sequence_impl(reinterpret_cast<const uint8_t*>(s.data()), s.size(), w, k, rid, is_hpc, sketch);
            if (offset + s.size() <= packed_limit) {
                if (packed.empty()) packed.resize(nb);
                // The low 32 bits of a sketch record are position << 1 | strand.
                const uint64_t at = offset << 1;
                for (const Minimizer& m : sketch) {
                    const uint64_t h = m.x >> 8, bk = h & mask;
                    if (bk >= lo && bk < hi)
                        packed[bk].push_back({(h >> b) << cshift | (at + static_cast<uint32_t>(m.y))});
                }
            } else {
                if (full.empty()) full.resize(nb);
                for (const Minimizer& m : sketch) {
                    const uint64_t bk = (m.x >> 8) & mask;
                    if (bk >= lo && bk < hi) full[bk].push_back({m.x >> 8, m.y});
                }
            }
        };
        const auto reserve = [&](size_t worker) {
            if (expect_packed) {
                lists.packed[worker].resize(nb);
                for (size_t i = lo; i < hi; ++i) lists.packed[worker][i].reserve(per_list + per_list / 4 + 16);
            } else {
                lists.full[worker].resize(nb);
                for (size_t i = lo; i < hi; ++i) lists.full[worker][i].reserve(per_list + per_list / 4 + 16);
            }
        };
        if (part == 0) {
            std::mutex lock;
            bool failed = false;  // a take threw: the others stop taking
            pool.parallel_for(threads, [&](size_t worker) {
                reserve(worker);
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
                    add(worker, sketch, t.rid, t.offset, s);
                    t.in = TargetInput();
                }
            });
            if (parts > 1) assemble_bases();
        } else {
            // The packed bases read as text: codes 0..4 sketch as the bytes
            // they were packed from do (anything but ACGT is ambiguous).
            std::atomic<size_t> next{0};
            pool.parallel_for(threads, [&](size_t worker) {
                reserve(worker);
                std::vector<Minimizer> sketch;
                std::string text;
                for (size_t rid; (rid = next.fetch_add(1)) < idx.seqs.size();) {
                    const TargetSequence& t = idx.seqs[rid];
                    text.resize(static_cast<size_t>(t.len));
                    auto* codes = reinterpret_cast<uint8_t*>(text.data());
                    unpack_nt4_into(idx.packed_seqs, t.offset, codes, t.len);
                    for (char& c : text) c = "ACGTN"[static_cast<uint8_t>(c)];
                    add(worker, sketch, static_cast<uint32_t>(rid), t.offset, text);
                }
            });
        }
        BucketHashLookup built = BucketHashLookup::build(b, lists, idx.target_starts(), max_occ);
        if (part == 0) {
            table = std::move(built);
            // The other ranges hold about as many records each.
            if (parts > 1) table.store.reserve(table.store.size() * nb / hi * 9 / 8 + 1024);
        } else {
            table.append_range(std::move(built), lo, hi);
        }
    }
    idx.backend = std::move(table);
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

size_t build_parts(uint64_t bases, uint64_t w, uint64_t memory_limit) {
    if (memory_limit == 0) return 1;
    // Bytes at the peak, measured on builds of 3 to 4.5 Gb: the packed bases
    // (half a byte per base) and the workers' records of the range being
    // filled (8 bytes per occurrence, a quarter more for the lists' slack),
    // while the occurrences of the ranges before sit in the store (5 bytes
    // each, 6 past 2^32 bases). The seed table's slots come on top (about
    // 10 bytes per distinct minimizer). Each part sketches the reference
    // again, so few are taken: at most 16, past which the store alone sets
    // the peak.
    constexpr size_t MAX_PARTS = 16;
    const double occ = 2.0 / (static_cast<double>(w) + 1) * static_cast<double>(bases);
    const double store = (bases > UINT32_MAX ? 6 : 5) * occ;
    const double room = static_cast<double>(memory_limit) - 0.5 * static_cast<double>(bases) - store;
    if (room <= 5 * occ / MAX_PARTS) return MAX_PARTS;
    return std::max<size_t>(1, static_cast<size_t>(std::ceil(5 * occ / room)));
}

Index Index::build(std::vector<TargetInput> inputs, uint64_t w, uint64_t k, bool is_hpc,
                   uint64_t max_occ, uint64_t packed_limit, size_t parts) {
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
        [&](const Taken& t, std::string_view bases) { pack_target(idx.packed_seqs, t.offset, bases); }, [] {},
        total, max_occ, packed_limit, parts);
    return idx;
}

Index Index::build(const TargetSource& next, uint64_t w, uint64_t k, bool is_hpc, uint64_t max_occ,
                   uint64_t expected_bases, uint64_t memory_limit) {
    Index idx = empty_index(w, k, is_hpc);
    uint64_t total = 0;
    // The total is known only at the end: targets are packed on their own
    // and put in place afterwards.
    std::vector<std::pair<uint64_t, std::vector<uint32_t>>> packed;
    std::mutex packed_lock;
    // The targets' words in place, each freed once copied.
    const auto assemble = [&] {
        if (!idx.packed_seqs.empty() || total == 0) return;
        idx.packed_seqs.assign(static_cast<size_t>(total / 8 + (total % 8 != 0)), 0);
        for (auto& [offset, words] : packed) {
            for (size_t i = 0; i < words.size(); ++i) idx.packed_seqs[offset / 8 + i] |= words[i];
            std::vector<uint32_t>().swap(words);
        }
        packed.clear();
    };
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
        [&] { assemble(); }, expected_bases, max_occ, UINT64_MAX, build_parts(expected_bases, w, memory_limit));
    assemble();
    return idx;
}

std::vector<uint64_t> Index::target_starts() const {
    std::vector<uint64_t> first;
    first.reserve(seqs.size() + 1);
    for (const TargetSequence& t : seqs) first.push_back(t.offset);
    first.push_back(total_length());
    return first;
}

uint64_t Index::cal_mid_occ(int32_t min_mid_occ, int32_t max_mid_occ, float frac) const {
    if (frac <= 0) return std::numeric_limits<uint64_t>::max();
    const uint64_t lower = min_mid_occ >= 2 ? static_cast<uint64_t>(min_mid_occ) : 1;
    // Only the i-th smallest count matters, and nearly every count is small:
    // a histogram of those per group of buckets (on all threads), the few
    // large ones kept apart for a selection.
    const std::vector<Bucket>& buckets = lookup().buckets;
    constexpr size_t SMALL = 256;
    std::vector<uint64_t> hist(SMALL, 0);
    std::vector<uint32_t> large;
    if (count_hist.size() == SMALL) {
        // A mapped file's histogram; its large counts are those of the side
        // tables (which also hold counts 0 and 255, already in the histogram).
        hist = count_hist;
        for (const Bucket& bk : buckets)
            for (const auto& [key, c] : bk.side_entries())
                if (c >= SMALL) large.push_back(static_cast<uint32_t>(c));
    } else {
        const size_t groups = std::min<size_t>(buckets.size(), 64);
        std::vector<std::vector<uint64_t>> hists(groups, std::vector<uint64_t>(SMALL, 0));
        std::vector<std::vector<uint32_t>> larges(groups);
        ThreadPool::global().parallel_for(groups, [&](size_t g) {
            for (size_t b = g * buckets.size() / groups; b < (g + 1) * buckets.size() / groups; ++b)
                buckets[b].count_histogram(hists[g], larges[g]);
        });
        for (size_t g = 0; g < groups; ++g) {
            for (size_t c = 0; c < SMALL; ++c) hist[c] += hists[g][c];
            large.insert(large.end(), larges[g].begin(), larges[g].end());
        }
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
    unpack_nt4_into(bases(), t.offset + st, out.data(), en - st);
    return out;
}

size_t Index::memory_bytes() const {
    size_t bytes = sizeof(Index) + seqs.capacity() * sizeof(TargetSequence) +
                   packed_seqs.capacity() * sizeof(uint32_t) + count_hist.capacity() * sizeof(uint64_t) +
                   lookup().memory_bytes();
    for (const TargetSequence& t : seqs)
        if (t.name.capacity() > 15) bytes += t.name.capacity() + 1;
    return bytes;
}

}  // namespace tessiq
