#include "io/partition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>

#include "util/utf8.h"

namespace tessiq::io {

namespace {

constexpr size_t WINDOW = 32768;          // deflate's largest back-reference
constexpr size_t CHUNK = size_t{1} << 18;  // compressed reads and inflated blocks
constexpr uint64_t NO_RECORD = UINT64_MAX;

std::string system_text(int err) { return std::strerror(err); }

class File {
public:
    explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw FastxError::open_failed(utf8_lossy(path), system_text(errno));
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
            const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
            ::close(fd_);
            throw FastxError::open_failed(utf8_lossy(path), system_text(err));
        }
        size_ = static_cast<uint64_t>(st.st_size);
    }
    ~File() { ::close(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Up to `n` bytes at `offset`; fewer only at the end of the file.
    size_t pread_some(void* dst, size_t n, uint64_t offset) const {
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd_, static_cast<char*>(dst) + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0) {
                if (errno == EINTR) continue;
                throw FastxError::io(system_text(errno));
            }
            if (r == 0) break;
            got += static_cast<size_t>(r);
        }
        return got;
    }
    uint64_t size() const { return size_; }

private:
    int fd_;
    uint64_t size_ = 0;
};

// The file from `offset` on. Ranges are read with pread so that several
// readers of one file never share a file position.
class PlainSource final : public ByteSource {
public:
    PlainSource(const File& file, uint64_t offset) : file_(file), offset_(offset) {}
    size_t read(uint8_t* dst, size_t cap) override {
        const size_t n = file_.pread_some(dst, cap, offset_);
        offset_ += n;
        return n;
    }

private:
    const File& file_;
    uint64_t offset_;
};

// Inflates a gzip file from a checkpoint (every member after it too, with
// the zero padding between members skipped, as the sequential reader does),
// drops the first `skip` bytes of output, and, with a `spacing`, records a
// checkpoint at a deflate block boundary or member start whenever `spacing`
// bytes of output have passed since the last one.
class GzipRangeSource final : public ByteSource {
public:
    GzipRangeSource(const File& file, const GzipCheckpoint& from, uint64_t skip, uint64_t spacing)
        : file_(file), in_(CHUNK), out_(WINDOW + CHUNK), skip_(skip), spacing_(spacing) {
        std::memset(&zs_, 0, sizeof zs_);
        // Raw deflate when resuming inside a member; gzip framing otherwise.
        if (inflateInit2(&zs_, from.member_start ? 16 + MAX_WBITS : -MAX_WBITS) != Z_OK)
            throw FastxError::io("cannot initialise the gzip decoder");
        raw_ = !from.member_start;
        file_pos_ = from.in_offset;
        out_base_ = from.out_offset;
        if (raw_) {
            if (from.bits > 0) {
                uint8_t byte;
                if (from.in_offset == 0 || file_.pread_some(&byte, 1, from.in_offset - 1) != 1)
                    throw FastxError::io("unexpected end of gzip data (truncated file?)");
                inflatePrime(&zs_, from.bits, byte >> (8 - from.bits));
            }
            if (!from.window.empty())
                inflateSetDictionary(&zs_, reinterpret_cast<const Bytef*>(from.window.data()),
                                     static_cast<uInt>(from.window.size()));
        }
        if (spacing_ > 0) checkpoints.push_back(from);
        last_point_ = from.out_offset;
    }
    ~GzipRangeSource() override { inflateEnd(&zs_); }

    size_t read(uint8_t* dst, size_t cap) override {
        for (;;) {
            if (lo_ < hi_) {
                const size_t n = std::min(cap, hi_ - lo_);
                std::memcpy(dst, out_.data() + lo_, n);
                lo_ += n;
                return n;
            }
            if (!inflate_more()) return 0;
        }
    }

    // Recorded checkpoints, oldest first; the caller drops those it no
    // longer needs.
    std::deque<GzipCheckpoint> checkpoints;

private:
    uint64_t consumed() const { return file_pos_ - avail_; }

    bool refill() {
        if (input_ended_) return false;
        next_ = in_.data();
        avail_ = file_.pread_some(in_.data(), in_.size(), file_pos_);
        file_pos_ += avail_;
        if (avail_ == 0) input_ended_ = true;
        return avail_ > 0;
    }

    bool take_byte() {
        if (avail_ == 0 && !refill()) return false;
        ++next_;
        --avail_;
        return true;
    }

    // After a member: zero padding is skipped; the end of the file ends the
    // stream; anything else starts another member.
    bool start_next_member() {
        if (raw_) {
            // Raw inflating leaves the member's trailer (CRC and size).
            for (int i = 0; i < 8; ++i)
                if (!take_byte()) throw FastxError::io("unexpected end of gzip data (truncated file?)");
        }
        for (;;) {
            if (avail_ == 0 && !refill()) return false;
            while (avail_ > 0 && *next_ == 0) ++next_, --avail_;
            if (avail_ > 0) break;
        }
        if (raw_) {
            inflateReset2(&zs_, 16 + MAX_WBITS);
            raw_ = false;
        } else {
            inflateReset(&zs_);
        }
        member_done_ = false;
        const uint64_t here = out_base_ + hi_;
        if (spacing_ > 0 && here - last_point_ >= spacing_) {
            GzipCheckpoint cp;
            cp.in_offset = consumed();
            cp.out_offset = here;
            checkpoints.push_back(std::move(cp));
            last_point_ = here;
        }
        return true;
    }

    // Inflates at least one byte into out_[hi_..) (after the skipped ones);
    // false at the end of the data.
    bool inflate_more() {
        for (;;) {
            if (done_) return false;
            if (hi_ == out_.size()) {
                // Keep the last WINDOW bytes: checkpoints copy them.
                const size_t keep = std::min(hi_, WINDOW);
                std::memmove(out_.data(), out_.data() + hi_ - keep, keep);
                out_base_ += hi_ - keep;
                lo_ = hi_ = keep;
            }
            if (member_done_ && !start_next_member()) {
                done_ = true;
                return false;
            }
            if (avail_ == 0) refill();
            const size_t before = hi_;
            zs_.next_in = const_cast<Bytef*>(next_);
            zs_.avail_in = static_cast<uInt>(avail_);
            zs_.next_out = out_.data() + hi_;
            zs_.avail_out = static_cast<uInt>(out_.size() - hi_);
            const int rc = inflate(&zs_, spacing_ > 0 ? Z_BLOCK : Z_NO_FLUSH);
            next_ = zs_.next_in;
            avail_ = zs_.avail_in;
            hi_ = out_.size() - zs_.avail_out;
            if (rc == Z_STREAM_END) {
                member_done_ = true;
            } else if (rc == Z_MEM_ERROR) {
                throw FastxError::io("out of memory while decompressing gzip data");
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                throw FastxError::io(std::string("corrupt gzip data: ") + (zs_.msg ? zs_.msg : "invalid stream"));
            } else if (input_ended_ && avail_ == 0 && hi_ == before) {
                throw FastxError::io("unexpected end of gzip data (truncated file?)");
            }
            // A block boundary that is not the end of the member.
            if (spacing_ > 0 && !member_done_ && (zs_.data_type & 128) && !(zs_.data_type & 64)) {
                const uint64_t here = out_base_ + hi_;
                if (here - last_point_ >= spacing_) {
                    GzipCheckpoint cp;
                    cp.in_offset = consumed();
                    cp.bits = static_cast<uint8_t>(zs_.data_type & 7);
                    cp.out_offset = here;
                    cp.member_start = false;
                    const size_t w = std::min(hi_, WINDOW);
                    cp.window.assign(reinterpret_cast<const char*>(out_.data() + hi_ - w), w);
                    checkpoints.push_back(std::move(cp));
                    last_point_ = here;
                }
            }
            if (skip_ > 0) {
                const size_t drop = static_cast<size_t>(std::min<uint64_t>(skip_, hi_ - lo_));
                lo_ += drop;
                skip_ -= drop;
            }
            if (lo_ < hi_) return true;
        }
    }

    const File& file_;
    z_stream zs_;
    std::vector<uint8_t> in_;
    const uint8_t* next_ = nullptr;
    size_t avail_ = 0;
    uint64_t file_pos_ = 0;  // file offset of the byte after in_'s data
    std::vector<uint8_t> out_;
    size_t lo_ = 0, hi_ = 0;  // out_[lo_, hi_) not yet delivered
    uint64_t out_base_ = 0;   // uncompressed offset of out_[0]
    uint64_t skip_;
    uint64_t spacing_;
    uint64_t last_point_ = 0;
    bool raw_ = false;
    bool member_done_ = false;
    bool input_ended_ = false;
    bool done_ = false;
};

bool is_gzip(const File& file) {
    uint8_t magic[2];
    return file.pread_some(magic, 2, 0) == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
}

// The first offset at or after `start` (> 0) where the sequential reader
// starts a record: a line beginning with '>' (FASTA), or a line beginning
// with '@' whose next line but one begins with '+' (FASTQ: a quality line
// may begin with '@', but then the line after the next one is a sequence).
// NO_RECORD when no record starts there.
uint64_t sync_plain(const File& file, uint64_t start, bool fastq) {
    std::string buf;
    uint64_t buf_off = start - 1;  // file offset of buf[0]: the byte before start tells a line start
    bool eof = false;
    size_t step = 4096;  // a record usually starts within the first few lines
    const auto more = [&]() {
        if (eof) return false;
        const size_t old = buf.size();
        buf.resize(old + step);
        const size_t n = file.pread_some(buf.data() + old, step, buf_off + old);
        step = std::min(step * 2, CHUNK);
        buf.resize(old + n);
        if (n == 0) eof = true;
        return n > 0;
    };
    // Index of the next '\n' at or after i; fills the buffer as needed.
    const auto newline = [&](size_t i) -> size_t {
        for (;;) {
            if (i < buf.size()) {
                const void* nl = std::memchr(buf.data() + i, '\n', buf.size() - i);
                if (nl) return static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
                i = buf.size();
            }
            if (!more()) return std::string::npos;
        }
    };
    const auto byte_at = [&](size_t i) -> int {
        while (i >= buf.size())
            if (!more()) return -1;
        return static_cast<unsigned char>(buf[i]);
    };
    size_t i = 0;
    for (;;) {
        const size_t nl = newline(i);
        if (nl == std::string::npos) return NO_RECORD;
        const size_t q = nl + 1;
        const int c = byte_at(q);
        if (c < 0) return NO_RECORD;
        if (!fastq && c == '>') return buf_off + q;
        if (fastq && c == '@') {
            const size_t l1 = newline(q);
            const size_t l2 = l1 == std::string::npos ? l1 : newline(l1 + 1);
            // Without a third line no record can start here (nor at the next line).
            if (l2 == std::string::npos) return NO_RECORD;
            const int plus = byte_at(l2 + 1);
            if (plus < 0) return NO_RECORD;
            if (plus == '+') return buf_off + q;
        }
        i = q;
        // Forget what lies behind the search; long reads keep it bounded.
        if (i > (size_t{1} << 20)) {
            buf.erase(0, i);
            buf_off += i;
            i = 0;
        }
    }
}

// A reader of `source` with the strictness and name of the file's readers.
std::unique_ptr<Reader> range_reader(std::unique_ptr<ByteSource> source, const std::string& path, bool strict,
                                     size_t capacity = size_t{1} << 20) {
    auto reader = std::make_unique<Reader>(std::move(source), capacity);
    reader->set_strict(strict);
    reader->set_source_name(utf8_lossy(path));
    return reader;
}

// A range numbers records from its own start, but a fault must name the
// record as the sequential reader does: the file is read strictly from its
// start to the first fault (the same one, or an earlier one that another
// range also finds), which is thrown; `fault` when no earlier read finds one.
[[noreturn]] void refault(const File& file, const std::string& path, bool gzip, const FastxError& fault) {
    std::unique_ptr<ByteSource> source;
    if (gzip)
        source = std::make_unique<GzipRangeSource>(file, GzipCheckpoint{}, 0, 0);
    else
        source = std::make_unique<PlainSource>(file, 0);
    const std::unique_ptr<Reader> reader = range_reader(std::move(source), path, true);
    RecordView rec;
    while (reader->read_next_view(rec)) {
    }
    throw fault;
}

// Reads records from `reader`, whose first byte is at file offset `base`,
// until a record starts at or after `end`.
void collect(Reader& reader, uint64_t base, uint64_t end, ReadBatch& out) {
    RecordView rec;
    for (;;) {
        try {
            if (!reader.read_next_view(rec)) return;
        } catch (const FastxError& e) {
            if (e.variant() == FastxError::Variant::UnknownFormat && e.input_empty()) return;
            throw;
        }
        if (base + reader.record_offset() >= end) return;
        out.add(rec.name, rec.sequence, rec.quality ? *rec.quality : std::string_view());
    }
}

}  // namespace

std::vector<ReadRange> plan_ranges(const std::string& path, uint64_t max_bytes, bool strict) {
    max_bytes = std::max<uint64_t>(max_bytes, 1);
    File file(path);
    const uint64_t size = file.size();
    std::vector<ReadRange> ranges;
    if (size == 0) return ranges;
    if (!is_gzip(file)) {
        for (uint64_t start = 0; start < size; start += max_bytes) {
            ReadRange r;
            r.start = start;
            r.end = start + max_bytes >= size ? UINT64_MAX : start + max_bytes;
            ranges.push_back(r);
            if (r.end == UINT64_MAX) break;
        }
        return ranges;
    }
    // Checkpoints every 1/32 of a range: a range's reader inflates at most
    // that much before its first record.
    const uint64_t spacing = std::max<uint64_t>(max_bytes / 32, 1 << 20);
    auto owned = std::make_unique<GzipRangeSource>(file, GzipCheckpoint{}, 0, spacing);
    GzipRangeSource& source = *owned;
    const std::unique_ptr<Reader> whole = range_reader(std::move(owned), path, strict);
    Reader& reader = *whole;
    RecordView rec;
    for (;;) {
        try {
            if (!reader.read_next_view(rec)) break;
        } catch (const FastxError& e) {
            if (e.variant() == FastxError::Variant::UnknownFormat && e.input_empty()) break;
            throw;
        }
        const uint64_t at = reader.record_offset();
        if (ranges.empty() || at - ranges.back().start >= max_bytes) {
            if (!ranges.empty()) ranges.back().end = at;
            // The latest checkpoint at or before the record; older ones are
            // no longer needed.
            auto& cps = source.checkpoints;
            while (cps.size() > 1 && cps[1].out_offset <= at) cps.pop_front();
            ReadRange r;
            r.start = at;
            r.gzip = true;
            r.checkpoint = cps.front();
            ranges.push_back(std::move(r));
        }
        ranges.back().reads += 1;
        ranges.back().bases += rec.sequence.size();
    }
    return ranges;
}

namespace {

// The text of a gzip range from its start (a record start), inflated from
// its checkpoint.
std::unique_ptr<ByteSource> gzip_from_start(const File& file, const ReadRange& range) {
    if (range.start < range.checkpoint.out_offset) throw FastxError::io("gzip range starts before its checkpoint");
    return std::make_unique<GzipRangeSource>(file, range.checkpoint, range.start - range.checkpoint.out_offset, 0);
}

void read_range_of(const File& file, const std::string& path, const ReadRange& range, ReadBatch& out, bool strict) {
    if (range.end != UINT64_MAX && range.end > range.start) {
        const uint64_t span = range.end - range.start;
        if (span < (uint64_t{1} << 34)) out.data.reserve(static_cast<size_t>(span));
    }
    if (range.gzip) {
        const std::unique_ptr<Reader> reader = range_reader(gzip_from_start(file, range), path, strict);
        collect(*reader, range.start, range.end, out);
        return;
    }
    uint64_t base = 0;
    if (range.start > 0) {
        uint8_t first;
        if (file.pread_some(&first, 1, 0) == 0) return;
        if (first != '>' && first != '@') throw FastxError::unknown_format(false);
        base = sync_plain(file, range.start, first == '@');
        if (base == NO_RECORD || base >= range.end) return;
    }
    // A small range needs no large first read (the buffer grows for long records).
    const uint64_t span = range.end - base;
    const std::unique_ptr<Reader> reader = range_reader(std::make_unique<PlainSource>(file, base), path, strict,
                                                        static_cast<size_t>(std::clamp<uint64_t>(span, 4096, 1 << 17)));
    collect(*reader, base, range.end, out);
}

}  // namespace

void read_range(const std::string& path, const ReadRange& range, ReadBatch& out, bool strict) {
    out.clear();
    File file(path);
    try {
        read_range_of(file, path, range, out, strict);
    } catch (const FastxError& e) {
        if (!strict || e.variant() != FastxError::Variant::Malformed || range.start == 0) throw;
        refault(file, path, range.gzip, e);
    }
}

// ---- runs of pairs --------------------------------------------------------------------------

namespace {

// A source that owns the file it reads (the readers of a run outlive the
// call that opens them).
class OwningSource final : public ByteSource {
public:
    OwningSource(std::unique_ptr<File> file, const ReadRange& range) : file_(std::move(file)) {
        // A run starts at a record start (or at 0): no search for one.
        if (range.gzip)
            inner_ = gzip_from_start(*file_, range);
        else
            inner_ = std::make_unique<PlainSource>(*file_, range.start);
    }
    size_t read(uint8_t* dst, size_t cap) override { return inner_->read(dst, cap); }

private:
    std::unique_ptr<File> file_;  // declared first: outlives inner_
    std::unique_ptr<ByteSource> inner_;
};

// One file of the planning pass: its reader from the start, and for gzip
// the source whose checkpoints the runs take.
struct PlannedFile {
    PlannedFile(const std::string& path, uint64_t spacing, bool strict) : file(std::make_unique<File>(path)) {
        gzip = is_gzip(*file);
        if (gzip) {
            auto source = std::make_unique<GzipRangeSource>(*file, GzipCheckpoint{}, 0, spacing);
            checkpoints = &source->checkpoints;
            reader = range_reader(std::move(source), path, strict);
        } else {
            reader = range_reader(std::make_unique<PlainSource>(*file, 0), path, strict);
        }
    }
    // Forgets the checkpoints that no run starting at or after `at` needs.
    void forget_before(uint64_t at) {
        if (!checkpoints) return;
        while (checkpoints->size() > 1 && (*checkpoints)[1].out_offset <= at) checkpoints->pop_front();
    }
    // The start of a run at `at` (the first run at 0, where the sequential
    // reader starts too).
    void start(ReadRange& r, uint64_t at, bool first) const {
        r.start = first ? 0 : at;
        r.gzip = gzip;
        if (gzip && !first) r.checkpoint = checkpoints->front();
    }
    std::unique_ptr<File> file;
    bool gzip = false;
    std::deque<GzipCheckpoint>* checkpoints = nullptr;
    std::unique_ptr<Reader> reader;
};

}  // namespace

std::vector<PairRange> plan_pair_ranges(const std::string& path1, const std::string& path2, uint64_t max_bytes,
                                        uint64_t batch_bases, size_t batch_pairs, bool strict) {
    max_bytes = std::max<uint64_t>(max_bytes, 1);
    const bool two = !path2.empty();
    const uint64_t spacing = std::max<uint64_t>(max_bytes / 32, 1 << 20);
    PlannedFile f1(path1, spacing, strict);
    std::optional<PlannedFile> f2;
    if (two) f2.emplace(path2, spacing, strict);
    // Batched exactly as the sequential run batches: the same class, the
    // same sizes, from the start of the files.
    PairedReadBatcher batcher(std::move(f1.reader), two ? std::move(f2->reader) : nullptr, path1, path2);
    std::vector<PairRange> runs;
    ReadBatch batch;
    uint64_t pairs = 0;
    while (batcher.next(batch, batch_bases, batch_pairs)) {
        const std::array<uint64_t, 2> at = batcher.batch_starts();
        f1.forget_before(at[0]);
        if (two) f2->forget_before(at[1]);
        const bool first = runs.empty();
        if (first || (at[0] - runs.back().first.start) + (two ? at[1] - runs.back().second.start : 0) >= max_bytes) {
            if (!first) {
                runs.back().first.end = at[0];
                if (two) runs.back().second.end = at[1];
            }
            PairRange run;
            run.pairs_before = pairs;
            f1.start(run.first, at[0], first);
            if (two) f2->start(run.second, at[1], first);
            runs.push_back(std::move(run));
        }
        PairRange& run = runs.back();
        run.batches += 1;
        run.pairs += batch.size() / 2;
        pairs += batch.size() / 2;
        for (size_t i = 0; i < batch.size(); ++i) {
            ReadRange& r = two && i % 2 ? run.second : run.first;
            r.reads += 1;
            r.bases += batch.entries[i].seq_len;
        }
    }
    return runs;
}

PairedReadBatcher pair_range_batcher(const std::string& path1, const std::string& path2, const PairRange& range,
                                     bool strict) {
    const auto reader = [strict](const std::string& path, const ReadRange& r) {
        return range_reader(std::make_unique<OwningSource>(std::make_unique<File>(path), r), path, strict);
    };
    std::unique_ptr<Reader> first = reader(path1, range.first);
    std::unique_ptr<Reader> second = path2.empty() ? nullptr : reader(path2, range.second);
    return PairedReadBatcher(std::move(first), std::move(second), path1, path2, range.pairs_before);
}

}  // namespace tessiq::io
