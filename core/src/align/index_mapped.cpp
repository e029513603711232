// The mapped index format: the arrays the mapper reads, written as they lie
// in memory so that a file is used in place (one copy in the page cache for
// every process that maps it) instead of being read into each process.
//
// Layout (little-endian):
//   0    magic "TQIM", version (u32)
//   8    14 words: file size, k, w, homopolymer compression, index, target
//        count, total bases, bucket bits, mix seed, occurrence count, whether
//        bases are kept, array count, two reserved
//   120  checksum of bytes 0..120 and of the array table
//   128  the array table: per array an 8-byte tag, offset, size in bytes,
//        checksum
//   then the arrays, each at a multiple of 64 bytes.
//
// Opening checks the header, the table, every array's size against the
// header and the checksums and content of the small arrays (targets, bucket
// table, counts): that keeps opening at a fraction of a second for any
// reference. The large arrays (slots, occurrences, bases) are checked in
// full only on request; until then whatever they hold is read within
// bounds (lookups clamp ranges, coordinates and base codes), so a damaged
// one gives wrong hits, never a read out of bounds.
#include "align/index_mapped.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "util/checksum.h"
#include "util/thread_pool.h"
#include "util/utf8.h"

namespace tessiq {

// The file's bytes, mapped in place or copied into private memory.
struct MappedIndexFile {
    // The start and length of the bytes; the destructor unmaps them, whether they are the file
    // mapped in place or the anonymous copy made by private_buffer.
    const uint8_t* data = nullptr;
    size_t size = 0;
    // Set only by map_index_file; a copy from decode_mapped leaves it false.
    bool in_place = false;
    struct Array {
        // One table entry as read at open: the byte offset from the start of the file, the length
        // in bytes, and the checksum that array_checksum must reproduce.
        uint64_t offset = 0, bytes = 0, checksum = 0;
    };
    // Filled by open_image in ArrayId order, which verify relies on when it indexes by id.
    std::vector<Array> arrays;

    MappedIndexFile() = default;
    // Copying is deleted because two copies would unmap the same memory twice; owners share one
    // instance through shared_ptr.
    MappedIndexFile(const MappedIndexFile&) = delete;
    MappedIndexFile& operator=(const MappedIndexFile&) = delete;
    ~MappedIndexFile() {
        if (data) ::munmap(const_cast<uint8_t*>(data), size);
    }
};

namespace {

// Stored in bytes 4..8; open_image rejects any other value before it reads the header words.
constexpr uint32_t VERSION = 1;
// Magic (4), version (4), 14 words (112) and the header checksum (8) fill exactly these 128 bytes.
constexpr size_t HEADER_BYTES = 128;
constexpr size_t HEADER_WORDS = 14;
// An 8-byte tag followed by three words: offset, size and checksum.
constexpr size_t ENTRY_BYTES = 32;
constexpr uint64_t ALIGN = 64;
// Keeps the bucket table at most 2^31 entries, so the shift that computes its expected size, 32 <<
// bits, cannot overflow.
constexpr uint32_t MAX_BUCKET_BITS = 31;
// A coordinate is a 32-bit low part plus one high byte per occurrence, which reaches 2^40;
// save_mapped and open_image both enforce this bound on the total length.
constexpr uint64_t MAX_TOTAL = uint64_t{1} << 40;

// This is also the write order and the table order, and open_image requires offsets to increase in
// it.
enum ArrayId { NAMES, TARGETS, BUCKETS, COUNTS, SIDE, SLOTS, COORDS, COORDS_HI, STRANDS, BASES, N_ARRAYS };
constexpr const char* TAGS[N_ARRAYS] = {"names",  "targets", "buckets",  "counts",  "side",
                                        "slots",  "coords",  "coordshi", "strands", "bases"};
// Checked whenever the file is opened.
constexpr int SMALL_ARRAYS = SIDE + 1;
// 128 + 10 * 32 = 448 bytes, which is already a multiple of 64, so the first array, names, starts
// at 448.
constexpr size_t TABLE_END = HEADER_BYTES + N_ARRAYS * ENTRY_BYTES;

const std::string ERR = "Invalid index file: ";

// Indexes into the 14 header words; the two words after N_ARRAYS_W are written as zero and never
// read.
enum Word { FILE_SIZE, K, W, HPC, INDEX, N_TARGETS, TOTAL, BUCKET_BITS, SEED, N_RECORDS, HAS_BASES, N_ARRAYS_W };

// The name end is cumulative: names are stored back to back with no separators, so target i's name
// runs from the previous target's end to its own.
constexpr size_t TARGET_WORDS = 3;  // name end, length, is_alt
constexpr size_t BUCKET_WORDS = 4;  // slot offset, cap | size << 32, side offset, side count | wide << 32
constexpr size_t COUNT_WORDS = 256;

// Every failure while opening surfaces as an Io error with the ERR prefix.
[[noreturn]] void fail(const std::string& what) { throw Error(ErrorKind::Io, ERR + what); }

// memcpy allows unaligned positions; the value comes back in host byte order.
uint64_t word_at(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Bases are packed eight to a 32-bit word (4 bits each, as verify reads them), rounding up: 17
// bases take 2 + 1 = 3 words.
uint64_t packed_words(uint64_t total) { return total / 8 + (total % 8 != 0); }

// The checksum of an array in memory, its blocks hashed on all threads.
uint64_t array_checksum(const uint8_t* p, uint64_t n) {
    // The block count rounds up; for n = 0 there are no blocks, and combine_blocks gets an empty
    // list with length 0.
    const size_t blocks = static_cast<size_t>((n + CHECKSUM_BLOCK - 1) / CHECKSUM_BLOCK);
    std::vector<uint64_t> digests(blocks);
    ThreadPool::global().parallel_for(blocks, [&](size_t j) {
        const uint64_t at = uint64_t{j} * CHECKSUM_BLOCK;
        // The last block may be short, so each block hashes min(CHECKSUM_BLOCK, n - at) bytes.
        digests[j] = hash_bytes(p + at, static_cast<size_t>(std::min<uint64_t>(CHECKSUM_BLOCK, n - at)), j);
    }, 4);
    return combine_blocks(digests, n);
}

// ---- writing ---------------------------------------------------------------

class ArrayWriter {
public:
    explicit ArrayWriter(const std::string& path)
        : path_(path), werr_("Failed to write index '" + path + "': ") {
        // O_TRUNC replaces an existing file; until finish runs, the first 448 bytes stay zero, so
        // a file left behind by a failed write never passes the magic check.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) throw Error(ErrorKind::Io, "Failed to create index '" + path + "': " + std::strerror(errno));
        buf_.reserve(BUF);
        // The header and table are written last, once the checksums are known.
        pad_to(TABLE_END);
    }
    ~ArrayWriter() {
        if (fd_ >= 0) ::close(fd_);
    }
    ArrayWriter(const ArrayWriter&) = delete;
    ArrayWriter& operator=(const ArrayWriter&) = delete;

    // Pads to the next multiple of 64 (for example, position 450 becomes 512), because open_image
    // rejects unaligned offsets; it then restarts the running checksum for the new array.
    void begin() {
        pad_to((pos_ + ALIGN - 1) / ALIGN * ALIGN);
        start_ = pos_;
        sum_ = ChecksumStream();
    }
    // Zero-length puts are skipped, so an empty array ends with 0 bytes at its aligned offset.
    void put(const void* src, size_t n) {
        if (n == 0) return;
        sum_.feed(src, n);
        write(src, n);
    }
    template <typename T>
    void put_words(const std::vector<T>& v) {
        put(v.data(), v.size() * sizeof(T));
    }
    // open_image compares this streamed checksum with array_checksum over the same bytes of the
    // file.
    MappedIndexFile::Array end() { return {start_, pos_ - start_, sum_.finish()}; }

    // Flushes the buffered arrays first, then writes the header and table over the zero
    // placeholder at offset 0; pwrite does not move the file position. The result of close is
    // checked too, so an error reported only at close still fails the save.
    void finish(const uint8_t* head, size_t n) {
        flush();
        for (size_t done = 0; done < n;) {
            const ssize_t r = ::pwrite(fd_, head + done, n - done, static_cast<off_t>(done));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw Error(ErrorKind::Io, werr_ + std::strerror(errno));
            done += static_cast<size_t>(r);
        }
        // fd_ is set to -1 before close, so the destructor never closes the descriptor a second
        // time, even when close fails and throws.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) throw Error(ErrorKind::Io, werr_ + std::strerror(errno));
    }
    // Counts every byte, padding included, so after the last array it equals the file size stored
    // in the header.
    uint64_t position() const { return pos_; }

private:
    static constexpr size_t BUF = size_t{1} << 20;
    // pos_ advances as bytes are accepted, not when they reach the file. The buffer is flushed
    // before it would exceed BUF, and a chunk of BUF bytes or more is written directly after that
    // flush, so the order of bytes is kept.
    void write(const void* src, size_t n) {
        const auto* p = static_cast<const uint8_t*>(src);
        pos_ += n;
        if (buf_.size() + n > BUF) flush();
        if (n >= BUF) {
            write_all(p, n);
            return;
        }
        buf_.insert(buf_.end(), p, p + n);
    }
    void pad_to(uint64_t at) {
        // Padding is written in chunks of at most 512 zero bytes.
        static const uint8_t zeros[ALIGN * 8] = {};
        while (pos_ < at) write(zeros, static_cast<size_t>(std::min<uint64_t>(sizeof zeros, at - pos_)));
    }
    void flush() {
        write_all(buf_.data(), buf_.size());
        buf_.clear();
    }
    // Loops on short writes and retries writes interrupted by a signal.
    void write_all(const uint8_t* p, size_t n) {
        while (n > 0) {
            const ssize_t r = ::write(fd_, p, n);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw Error(ErrorKind::Io, werr_ + std::strerror(errno));
            p += r;
            n -= static_cast<size_t>(r);
        }
    }

    std::string path_, werr_;
    int fd_ = -1;
    std::vector<uint8_t> buf_;
    uint64_t pos_ = 0, start_ = 0;
    ChecksumStream sum_;
};

// ---- reading ---------------------------------------------------------------

bool network_file_system(int fd) {
    // If fstatfs fails the answer is false, so the file is mapped in place.
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return false;
    const auto type = static_cast<uint64_t>(fs.f_type);
    // A mapping of a file another host may change or lose can fault at any
    // read: such files are copied.
    return type == NFS_SUPER_MAGIC || type == SMB_SUPER_MAGIC || type == 0xFF534D42u /* CIFS */ ||
           type == 0xFE534D42u /* SMB2 */;
}

// Anonymous memory for a copy; pages are committed only as they are filled.
std::shared_ptr<MappedIndexFile> private_buffer(uint64_t size) {
    auto f = std::make_shared<MappedIndexFile>();
    // Writable, so that decode_mapped can fill the buffer; it then drops write access with
    // mprotect.
    void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) fail("cannot allocate " + std::to_string(size) + " bytes: " + std::strerror(errno));
    f->data = static_cast<const uint8_t*>(p);
    f->size = static_cast<size_t>(size);
    return f;
}

// Everything opening checks, then the index over the file's memory.
Index open_image(const std::shared_ptr<MappedIndexFile>& file, bool verify) {
    const uint8_t* d = file->data;
    const uint64_t size = file->size;
    // A size of at least 128 guarantees that the header words and the checksum at byte 120 can be
    // read.
    if (size < HEADER_BYTES || std::memcmp(d, MAPPED_MAGIC, 4) != 0) fail("mapped index header is cut short");
    uint32_t version;
    std::memcpy(&version, d + 4, 4);
    if (version != VERSION)
        fail("mapped index format version " + std::to_string(version) + " is not supported (this build reads " +
             std::to_string(VERSION) + ")");
    uint64_t h[HEADER_WORDS];
    for (size_t i = 0; i < HEADER_WORDS; ++i) h[i] = word_at(d + 8 + 8 * i);
    // An exact match catches both a truncated file and one with bytes appended.
    if (h[FILE_SIZE] != size)
        fail("the file holds " + std::to_string(size) + " bytes where its header gives " +
             std::to_string(h[FILE_SIZE]) + " (truncated or extended)");
    // size < TABLE_END is checked here so that the checksum below never reads past a file too
    // short to hold the table.
    if (h[N_ARRAYS_W] != N_ARRAYS || size < TABLE_END)
        fail("mapped index has " + std::to_string(h[N_ARRAYS_W]) + " arrays, expected " + std::to_string(N_ARRAYS));
    {
        ChecksumStream cs;
        // Hashes bytes 0..120 and then the table, leaving out the stored checksum word itself;
        // save_mapped hashes the same bytes in the same order.
        cs.feed(d, 120);
        cs.feed(d + HEADER_BYTES, N_ARRAYS * ENTRY_BYTES);
        if (cs.finish() != word_at(d + 120)) fail("checksum mismatch in the header or array table");
    }
    const uint64_t n_targets = h[N_TARGETS], total = h[TOTAL], bits = h[BUCKET_BITS], n = h[N_RECORDS];
    // These bounds keep later arithmetic in range: bits ≤ 31 for the shifts, n_targets ≤ 2^32 for
    // n_targets * 24, and total < 2^40 for target offsets.
    if (bits > MAX_BUCKET_BITS) fail("bucket bits " + std::to_string(bits) + " out of range");
    if (n_targets > (uint64_t{1} << 32)) fail("too many targets");
    if (total >= MAX_TOTAL) fail("total target length " + std::to_string(total) + " out of range");
    // Occurrences need bases to lie in.
    if (n > 0 && total == 0) fail(std::to_string(n) + " occurrences in targets without bases");
    if (h[HPC] > 1 || h[HAS_BASES] > 1) fail("invalid flag in the header");
    // The expected byte size of each array, with UINT64_MAX for names, side and slots, whose sizes
    // depend on content. Example: 1000 targets give 24000 bytes; bits = 10 gives 32768; 100
    // occurrences give coords 400, coordshi 100 only when total exceeds 2^32 - 1, and strands (100
    // + 63) / 64 * 8 = 16.
    const uint64_t expect[N_ARRAYS] = {
        UINT64_MAX, n_targets * TARGET_WORDS * 8, (uint64_t{BUCKET_WORDS} * 8) << bits, COUNT_WORDS * 8,
        UINT64_MAX, UINT64_MAX, n * 4, total > UINT32_MAX ? n : 0, (n + 63) / 64 * 8,
        h[HAS_BASES] ? packed_words(total) * 4 : 0};
    file->arrays.resize(N_ARRAYS);
    uint64_t end = TABLE_END;
    // Each offset must be 64-aligned, no earlier than the end of the previous array (so arrays
    // follow the table in id order without overlap), and inside the file; comparing bytes with
    // size - offset avoids overflowing offset + bytes.
    for (int a = 0; a < N_ARRAYS; ++a) {
        const uint8_t* e = d + HEADER_BYTES + a * ENTRY_BYTES;
        // The ninth zero byte terminates the tag for messages even when all 8 bytes are used, as
        // in "coordshi".
        char tag[9] = {};
        std::memcpy(tag, e, 8);
        if (std::strncmp(tag, TAGS[a], 8) != 0) fail("array " + std::to_string(a) + " is not '" + TAGS[a] + "'");
        MappedIndexFile::Array& arr = file->arrays[a];
        arr = {word_at(e + 8), word_at(e + 16), word_at(e + 24)};
        if (arr.offset % ALIGN != 0 || arr.offset < end || arr.offset > size || arr.bytes > size - arr.offset)
            fail("array '" + std::string(TAGS[a]) + "' at " + std::to_string(arr.offset) + " (" +
                 std::to_string(arr.bytes) + " bytes) lies outside the file");
        // Side holds key/count pairs of 16 bytes each, so its size must be a whole number of
        // pairs.
        if ((expect[a] != UINT64_MAX && arr.bytes != expect[a]) || (a == SIDE && arr.bytes % 16 != 0))
            fail("array '" + std::string(TAGS[a]) + "' holds " + std::to_string(arr.bytes) + " bytes, expected " +
                 (expect[a] == UINT64_MAX ? std::string("whole pairs") : std::to_string(expect[a])));
        end = arr.offset + arr.bytes;
        // Only NAMES through SIDE are hashed here; the rest wait for verify.
        if (a < SMALL_ARRAYS && array_checksum(d + arr.offset, arr.bytes) != arr.checksum)
            fail("checksum mismatch in array '" + std::string(TAGS[a]) + "'");
    }
    const auto at = [&](int a) { return d + file->arrays[a].offset; };

    Index idx;
    idx.kmer_size = h[K];
    idx.window_size = h[W];
    idx.homopolymer_compressed = h[HPC] == 1;
    idx.index = h[INDEX];
    idx.seqs.resize(static_cast<size_t>(n_targets));
    const char* names = reinterpret_cast<const char*>(at(NAMES));
    uint64_t name_at = 0, sum = 0;
    // Target offsets are the running sum of lengths, so each target starts where the previous one
    // ends; names "chr1chr2" give name ends 4 and 8.
    for (uint64_t i = 0; i < n_targets; ++i) {
        const uint8_t* t = at(TARGETS) + i * TARGET_WORDS * 8;
        const uint64_t name_end = word_at(t), len = word_at(t + 8), alt = word_at(t + 16);
        // A name end may neither go backwards nor pass the names array, and len ≤ MAX_TOTAL - sum
        // keeps the running sum from overflowing.
        if (name_end < name_at || name_end > file->arrays[NAMES].bytes || alt > 1 || len > MAX_TOTAL - sum)
            fail("target " + std::to_string(i) + " is damaged");
        TargetSequence& ts = idx.seqs[static_cast<size_t>(i)];
        ts.name.assign(names + name_at, static_cast<size_t>(name_end - name_at));
        if (!is_valid_utf8(ts.name)) fail("name of target " + std::to_string(i) + " is not valid UTF-8");
        ts.len = len;
        ts.offset = sum;
        ts.is_alt = alt == 1;
        sum += len;
        name_at = name_end;
    }
    // The lengths must add up to the header's total, which the size checks above were based on.
    if (sum != total) fail("targets hold " + std::to_string(sum) + " bases, the header gives " + std::to_string(total));

    BucketHashLookup bh;
    bh.bucket_bits = static_cast<uint32_t>(bits);
    // 1 << bits entries, matching the bucket array size already checked against expect.
    bh.buckets.resize(size_t{1} << bits);
    const uint64_t slot_bytes = file->arrays[SLOTS].bytes, side_pairs = file->arrays[SIDE].bytes / 16;
    const auto* side = reinterpret_cast<const uint64_t*>(at(SIDE));
    for (size_t i = 0; i < bh.buckets.size(); ++i) {
        const uint8_t* b = at(BUCKETS) + i * BUCKET_WORDS * 8;
        // Unpacks capacity (low 32 bits) and used count (high 32 bits), then the side count (low)
        // and the wide flag (high).
        const uint64_t off = word_at(b), cs = word_at(b + 8), side_off = word_at(b + 16), sw = word_at(b + 24);
        const uint32_t cap = static_cast<uint32_t>(cs), used = static_cast<uint32_t>(cs >> 32);
        const uint32_t side_n = static_cast<uint32_t>(sw);
        const uint64_t wide = sw >> 32;
        // The bucket's slot range and side range must lie inside their arrays; the subtraction
        // form avoids overflow when the offsets are huge.
        const uint64_t bytes = uint64_t{cap} * Bucket::slot_size(wide == 1);
        if (wide > 1 || used > cap || off > slot_bytes || bytes > slot_bytes - off || side_off > side_pairs ||
            side_n > side_pairs - side_off)
            fail("bucket " + std::to_string(i) + " is damaged");
        const uint64_t* sv = side + 2 * side_off;
        // Side keys sit at even positions and must strictly increase within a bucket: keys 5, 9
        // pass; 9, 9 fail.
        for (uint32_t j = 1; j < side_n; ++j)
            if (sv[2 * j - 2] >= sv[2 * j]) fail("bucket " + std::to_string(i) + " has unsorted large counts");
        // Each bucket gets pointers into the slots and side arrays, plus the one seed from the
        // header.
        bh.buckets[i] = Bucket::view(at(SLOTS) + off, cap, used, wide == 1, h[SEED], sv, side_n);
    }
    // With no occurrences the store is left empty; coords_hi is passed only when total exceeds 32
    // bits, the same condition save_mapped uses to write it.
    if (n > 0)
        bh.store.assign_view(static_cast<size_t>(n), reinterpret_cast<const uint32_t*>(at(COORDS)),
                             total > UINT32_MAX ? at(COORDS_HI) : nullptr,
                             reinterpret_cast<const uint64_t*>(at(STRANDS)), idx.target_starts());
    idx.backend = std::move(bh);
    // Without the bases flag, mapped_bases stays empty.
    if (h[HAS_BASES])
        idx.mapped_bases = {reinterpret_cast<const uint32_t*>(at(BASES)), static_cast<size_t>(packed_words(total))};
    const auto* counts = reinterpret_cast<const uint64_t*>(at(COUNTS));
    // The 256-word histogram is copied into the index.
    idx.count_hist.assign(counts, counts + COUNT_WORDS);
    // The index holds the shared_ptr, so the memory stays mapped for as long as the index or any
    // of its copies exists.
    idx.file = file;
    // verify runs last because it reads through lookup() and bases(), which are only set up here.
    if (verify) idx.verify();
    return idx;
}

}  // namespace

void Index::save_mapped(const std::string& path) const {
    const BucketHashLookup& bh = lookup();
    const uint64_t total = total_length();
    // The same bound open_image enforces on the header's total.
    if (total >= MAX_TOTAL)
        throw Error(ErrorKind::InvalidInput, "the mapped index format holds fewer than 2^40 bases");
    const OccurrenceStore& store = bh.store;
    const uint64_t n = store.size();
    // Occurrences must be compact before they can be written as contiguous arrays.
    fatal_check(n == 0 || store.compact(), "assertion failed: occurrences of a saved index are compact");
    // All buckets must share one seed, which goes into the header; with no buckets, the process
    // seed is used.
    const uint64_t seed = bh.buckets.empty() ? Bucket::process_seed() : bh.buckets[0].seed();
    for (const Bucket& b : bh.buckets) fatal_check(b.seed() == seed, "assertion failed: buckets share one seed");

    ArrayWriter out(path);
    MappedIndexFile::Array arrays[N_ARRAYS];
    out.begin();
    // Names are written back to back; the targets array below records their cumulative ends.
    for (const TargetSequence& t : seqs) out.put(t.name.data(), t.name.size());
    arrays[NAMES] = out.end();
    out.begin();
    uint64_t name_end = 0;
    for (const TargetSequence& t : seqs) {
        name_end += t.name.size();
        const uint64_t w[TARGET_WORDS] = {name_end, t.len, t.is_alt ? 1u : 0u};
        out.put(w, sizeof w);
    }
    arrays[TARGETS] = out.end();
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> sides(bh.buckets.size());
    // Side entries are gathered in parallel, one vector per bucket, and then written in bucket
    // order, so the running side_off values match the side array.
    ThreadPool::global().parallel_for(bh.buckets.size(), [&](size_t i) { sides[i] = bh.buckets[i].side_entries(); });
    out.begin();
    uint64_t slot_off = 0, side_off = 0;
    for (size_t i = 0; i < bh.buckets.size(); ++i) {
        const Bucket& b = bh.buckets[i];
        // slot_off and side_off grow in the same bucket order used to write the slots and side
        // arrays, so each bucket points at its own data; with narrow slot size s, capacities 4 and
        // 8 give offsets 0 and 4s.
        const uint64_t w[BUCKET_WORDS] = {slot_off, b.capacity() | (uint64_t{static_cast<uint32_t>(b.size())} << 32),
                                          side_off, sides[i].size() | (uint64_t{b.wide()} << 32)};
        out.put(w, sizeof w);
        slot_off += uint64_t{b.capacity()} * Bucket::slot_size(b.wide());
        side_off += sides[i].size();
    }
    arrays[BUCKETS] = out.end();
    {
        std::vector<uint64_t> hist(COUNT_WORDS, 0);
        std::vector<uint32_t> large;
        for (const Bucket& b : bh.buckets) b.count_histogram(hist, large);
        out.begin();
        out.put_words(hist);
        arrays[COUNTS] = out.end();
    }
    out.begin();
    for (const auto& s : sides)
        for (const auto& [key, count] : s) {
            const uint64_t w[2] = {key, count};
            out.put(w, sizeof w);
        }
    arrays[SIDE] = out.end();
    out.begin();
    // Slots are written bucket after bucket, each taking capacity * slot_size bytes, matching
    // slot_off.
    for (const Bucket& b : bh.buckets) out.put(b.slot_bytes(), size_t{b.capacity()} * Bucket::slot_size(b.wide()));
    arrays[SLOTS] = out.end();
    out.begin();
    if (n) out.put(store.coords(), static_cast<size_t>(n) * 4);
    arrays[COORDS] = out.end();
    out.begin();
    if (n && total > UINT32_MAX) out.put(store.coords_hi(), static_cast<size_t>(n));
    arrays[COORDS_HI] = out.end();
    out.begin();
    // One strand bit per occurrence, in 64-bit words: 100 occurrences take 2 words, 16 bytes.
    if (n) out.put(store.strands(), static_cast<size_t>((n + 63) / 64) * 8);
    arrays[STRANDS] = out.end();
    out.begin();
    // With no bases, put writes nothing, the array has 0 bytes, and the header flag is 0.
    const std::span<const uint32_t> b = bases();
    out.put(b.data(), b.size() * 4);
    arrays[BASES] = out.end();

    uint8_t head[TABLE_END] = {};
    std::memcpy(head, MAPPED_MAGIC, 4);
    std::memcpy(head + 4, &VERSION, 4);
    // out.position() is the file size, since every array is already written.
    const uint64_t h[HEADER_WORDS] = {out.position(), kmer_size, window_size, homopolymer_compressed ? 1u : 0u,
                                      index, seqs.size(), total, bh.bucket_bits, seed, n, b.empty() ? 0u : 1u,
                                      N_ARRAYS, 0, 0};
    std::memcpy(head + 8, h, sizeof h);
    for (int a = 0; a < N_ARRAYS; ++a) {
        uint8_t* e = head + HEADER_BYTES + a * ENTRY_BYTES;
        // strncpy zero-pads shorter tags to 8 bytes; an 8-character tag fills the field with no
        // terminator, which the reader does not need.
        std::strncpy(reinterpret_cast<char*>(e), TAGS[a], 8);
        const uint64_t w[3] = {arrays[a].offset, arrays[a].bytes, arrays[a].checksum};
        std::memcpy(e + 8, w, sizeof w);
    }
    ChecksumStream cs;
    cs.feed(head, 120);
    cs.feed(head + HEADER_BYTES, N_ARRAYS * ENTRY_BYTES);
    const uint64_t sum = cs.finish();
    std::memcpy(head + 120, &sum, 8);
    // Only now does the header replace the zero bytes written by the constructor.
    out.finish(head, sizeof head);
}

void Index::verify() const {
    // An index built in memory has no file and nothing to check.
    if (!file) return;
    const uint8_t* d = file->data;
    // The large arrays that open_image skipped.
    for (int a = SMALL_ARRAYS; a < N_ARRAYS; ++a) {
        const MappedIndexFile::Array& arr = file->arrays[a];
        if (array_checksum(d + arr.offset, arr.bytes) != arr.checksum)
            fail("checksum mismatch in array '" + std::string(TAGS[a]) + "'");
    }
    // Content a file with matching checksums may still get wrong.
    const BucketHashLookup& bh = lookup();
    const uint64_t n = bh.store.size(), total = total_length();
    // Shared by all workers; any worker may set it.
    std::atomic<bool> bad{false};
    ThreadPool::global().parallel_for(bh.buckets.size(), [&](size_t i) {
        // The high and low halves of each slot value are summed and must not pass n: with n = 100,
        // halves 90 and 20 give 110, which fails.
        bh.buckets[i].for_each([&](uint64_t, uint64_t v) {
            if ((v >> 32) + static_cast<uint32_t>(v) > n) bad = true;
        });
    }, 16);
    if (bad) fail("a bucket names occurrences beyond the " + std::to_string(n) + " stored");
    const uint32_t* lo = bh.store.coords();
    const uint8_t* hi = bh.store.coords_hi();
    constexpr size_t BLOCK = size_t{1} << 20;
    // Scans in blocks of 2^20 occurrences; each coordinate, joined from its low 32 bits and the
    // high byte when present, must be below total.
    ThreadPool::global().parallel_for((n + BLOCK - 1) / BLOCK, [&](size_t blk) {
        const size_t end = std::min<size_t>(n, (blk + 1) * BLOCK);
        for (size_t i = blk * BLOCK; i < end; ++i)
            if ((lo[i] | (hi ? uint64_t{hi[i]} << 32 : 0)) >= total) bad = true;
    });
    if (bad) fail("an occurrence lies outside the targets");
    const std::span<const uint32_t> b = bases();
    // Each word holds eight 4-bit codes; the last word checks only as many as bases remain (for
    // total = 17, word 2 checks one code), and any code above 4 fails.
    for (size_t w = 0; w < b.size(); ++w) {
        const uint64_t first = uint64_t{w} * 8;
        const unsigned used = static_cast<unsigned>(std::min<uint64_t>(8, total - first));
        for (unsigned j = 0; j < used; ++j)
            if (((b[w] >> (4 * j)) & 15) > 4) fail("packed bases hold codes above 4");
    }
}

std::optional<Index> map_index_file(const std::string& path, const LoadOptions& opts) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // nullopt hands the path to the copying loader, which reports the open error.
    if (fd < 0) return std::nullopt;  // the copying loader reports it
    // Closes the descriptor on every return; a mapping stays valid after its descriptor is closed.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    uint8_t magic[4];
    // A special file, a file shorter than the header, or one without the magic is not an error
    // here: it goes to the copying loader.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(HEADER_BYTES) ||
        ::pread(fd, magic, 4, 0) != 4 || std::memcmp(magic, MAPPED_MAGIC, 4) != 0)
        return std::nullopt;
    // When mapping is disabled or the file is on a network file system, the copying path is used
    // instead.
    if (!opts.map || network_file_system(fd)) return std::nullopt;
    const size_t size = static_cast<size_t>(st.st_size);
    // A shared read-only mapping lets every process that maps the file use the same page-cache
    // pages.
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        throw Error(ErrorKind::Io, "Failed to map index '" + path + "': " + std::strerror(errno));
    auto file = std::make_shared<MappedIndexFile>();
    file->data = static_cast<const uint8_t*>(p);
    file->size = size;
    file->in_place = true;
    // If any check fails, the exception drops the last shared_ptr and the destructor unmaps the
    // file.
    return open_image(file, opts.verify);
}

Index decode_mapped(ByteInput& in, bool verify) {
    uint8_t head[HEADER_BYTES];
    // Input is read from byte 4 onward, so the magic is written back in to make the buffer match
    // the file bytes that the header checksum covers.
    std::memcpy(head, MAPPED_MAGIC, 4);
    if (!in.read_exact(head + 4, HEADER_BYTES - 4)) fail("mapped index header is cut short");
    const uint64_t size = word_at(head + 8);
    const uint64_t left = in.remaining();
    // The size must cover the header and fit in what remains; UINT64_MAX from remaining() means
    // the length is unknown, and short input is then caught by read_exact.
    if (size < HEADER_BYTES || (left != UINT64_MAX && size - HEADER_BYTES > left))
        fail("the header gives " + std::to_string(size) + " bytes, more than the file holds (truncated?)");
    std::shared_ptr<MappedIndexFile> file = private_buffer(size);
    auto* dst = const_cast<uint8_t*>(file->data);
    std::memcpy(dst, head, HEADER_BYTES);
    if (!in.read_exact(dst + HEADER_BYTES, static_cast<size_t>(size - HEADER_BYTES)))
        fail("unexpected end of input while reading the mapped index");
    ::mprotect(dst, static_cast<size_t>(size), PROT_READ);
    return open_image(file, verify);
}

}  // namespace tessiq
