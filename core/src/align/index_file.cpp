// The index file formats: the own format (written and read) and the
// foreign format (read), with the checks that keep a damaged file from
// being read out of bounds.
#include "align/index.h"
#include "align/index_mapped.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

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
    const std::span<const uint32_t> bases = idx.bases();  // owned or mapped
    out.put<uint64_t>(bases.size());
    out.write(bases.data(), bases.size() * sizeof(uint32_t));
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
bool decode_any(ByteInput& in, Index& out, bool verify = false) {
    uint8_t magic[4];
    const size_t got = in.read_some(magic, 4);
    if (got < 4) return false;
    if (std::memcmp(magic, MAPPED_MAGIC, 4) == 0) {
        out = decode_mapped(in, verify);
    } else if (std::memcmp(magic, FOREIGN_MAGIC, 4) == 0) {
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

void Index::save(const std::string& path) const {
    FileWriter out(path, "Failed to create index '" + path + "': ",
                   "Failed to write index '" + path + "': ");
    encode(*this, out);
    out.finish();
}

Index Index::load(const std::string& path, const LoadOptions& opts) {
    if (std::optional<Index> mapped = map_index_file(path, opts)) return std::move(*mapped);
    FileReader in(path, "Failed to open index '" + path + "': ",
                  "Failed to read index '" + path + "': ");
    Index idx;
    if (!decode_any(in, idx, opts.verify)) throw Error(ErrorKind::Io, "Empty index file");
    // A mapped-format file is one record: bytes after it mean the file is
    // not what its header describes.
    if (idx.file && in.remaining() != 0 && in.remaining() != UINT64_MAX)
        throw Error(ErrorKind::Io, "Invalid index file: the file holds more bytes than its header gives "
                                   "(truncated or extended)");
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

}  // namespace tessiq
