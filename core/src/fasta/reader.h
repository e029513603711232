// FASTA/FASTQ reading: files (plain or gzip, every member of a multi-member
// stream), standard input for the path "-", and FASTA text already in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "fasta/source.h"
#include "util/error.h"
#include "util/utf8.h"

namespace tessiq {

// One sequence record. `description` is absent when the header has no
// whitespace; `quality` is absent for FASTA.
struct TESSIQ_API Record {
    std::string name;
    std::optional<std::string> description;
    std::string sequence;
    std::optional<std::string> quality;
};

// A record whose fields point into the reader's own buffers.
struct TESSIQ_API RecordView {
    std::string_view name;
    std::optional<std::string_view> description;
    std::string_view sequence;
    std::optional<std::string_view> quality;
};

using NamedSequence = std::pair<std::string, std::string>;

// The first '\n' in [p, p + n), or null. Read lines are mostly a few hundred
// bytes: scanned inline, they cost less than a call that must set up for any
// length.
inline const char* find_newline(const char* p, size_t n) {
#ifdef __SSE2__
    const __m128i nl = _mm_set1_epi8('\n');
    size_t i = 0;
    for (; i + 16 <= n && i < 512; i += 16) {
        const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), nl));
        if (m != 0) return p + i + __builtin_ctz(static_cast<unsigned>(m));
    }
    return static_cast<const char*>(std::memchr(p + i, '\n', n - i));
#else
    return static_cast<const char*>(std::memchr(p, '\n', n));
#endif
}

// A buffer over a ByteSource with the few operations line parsing needs. The
// hot paths are inline: they run once or more per line.
class TESSIQ_API BufferedInput {
public:
    BufferedInput(std::unique_ptr<ByteSource> source, size_t capacity);

    // The buffered, unconsumed bytes (the reader edits them in place).
    char* data() { return reinterpret_cast<char*>(buf_.data()) + pos_; }
    size_t size() const { return end_ - pos_; }
    void consume(size_t n) { pos_ += n; }
    // Reads more input after the buffered bytes, moving them to the front of
    // the buffer (which grows when they fill it); false at the end of input.
    bool read_more();

    // Next byte without consuming it, or -1 at the end of input.
    int peek() {
        if (pos_ == end_ && !read_more()) return -1;
        return buf_[pos_];
    }
    // Appends the bytes up to and including the next '\n' (or to the end of
    // input) to `out`; returns how many were appended, 0 at the end.
    size_t read_line(std::string& out) {
        size_t total = 0;
        while (pos_ < end_ || read_more()) {
            const char* start = data();
            const char* nl = find_newline(start, size());
            const size_t take = nl ? static_cast<size_t>(nl - start) + 1 : size();
            out.append(start, take);
            pos_ += take;
            total += take;
            if (nl) break;
        }
        return total;
    }
    // Stream offset of the next unconsumed byte (bytes taken from the source
    // before it).
    uint64_t offset() const { return base_ + pos_; }
    // Consumes the next line without keeping it; false at the end of input.
    bool skip_line() {
        bool any = false;
        while (pos_ < end_ || read_more()) {
            any = true;
            const char* nl = find_newline(data(), size());
            if (nl) {
                pos_ += static_cast<size_t>(nl - data()) + 1;
                break;
            }
            pos_ = end_;
        }
        return any;
    }

private:
    std::unique_ptr<ByteSource> source_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    size_t end_ = 0;
    uint64_t base_ = 0;  // stream offset of buf_[0]
    bool eof_ = false;
};

enum class FastxFormat { Undecided, Fasta, Fastq };

class TESSIQ_API Reader {
public:
    // `buffer_capacity` is the initial input buffer; it grows to fit a
    // longer record (small values let tests cross buffer boundaries).
    // Input is read in large blocks: parsing is memchr/memcpy bound, and small
    // reads would make system calls the main cost on long reads.
    explicit Reader(std::unique_ptr<ByteSource> source, size_t buffer_capacity = 1 << 20);

    // Fills `out` with the next record and returns true, or returns false at
    // the end of input. Throws FastxError. A FASTQ record cut short by the
    // end of input is dropped and reads as the end (unless strict).
    bool read_next(Record& out);
    // The same without copying: the views stay valid until the next call.
    bool read_next_view(RecordView& out);

    // Reads records until their total sequence length exceeds `batch_size`
    // or the input ends; the flag is true only when the input ended.
    std::pair<std::vector<NamedSequence>, bool> read_batch(uint64_t batch_size);
    // The same batch handed to `sink` record by record (the record is reused
    // afterwards); returns the end-of-input flag. Spares callers that convert
    // the records anyway one allocation per string.
    bool read_batch(uint64_t batch_size, const std::function<void(const RecordView&)>& sink);

    FastxFormat format() const { return format_; }
    // Offset in the input (bytes from its first byte) of the header line of
    // the record last returned: where that record starts.
    uint64_t record_offset() const { return record_offset_; }

    // Strict reading, for callers that must not lose or alter a read without
    // a word (off by default, where the rules above hold). A FASTQ record is
    // then whole only when its third line starts with '+' and its quality is
    // exactly as long as its sequence, and only blank lines may stand
    // between records; a FASTA sequence line may not start with '@' (FASTQ
    // text after FASTA). Anything else throws FastxError (Malformed) with
    // one line naming the input, the record's number (1-based) and its name:
    // a record cut short by the end of input, a missing '+' line, a quality
    // of another length, a FASTA record or other text inside FASTQ. Every
    // later call throws the same error: nothing after a fault passes for
    // the rest of the input or its end.
    void set_strict(bool strict) { strict_ = strict; }
    bool strict() const { return strict_; }
    // The name strict errors give the input ("" for none); `open` sets the
    // path, or "standard input".
    void set_source_name(std::string name) { source_name_ = std::move(name); }
    // Records returned so far.
    uint64_t records_read() const { return records_; }

private:
    bool read_fasta_record(RecordView& out);
    bool read_fastq_record(RecordView& out);
    void parse_header(std::string_view header, RecordView& out);
    [[noreturn]] void malformed(std::string_view what, std::string_view name);
    [[noreturn]] void unexpected_line(std::string_view line);
    [[noreturn]] void fail(std::string text);

    BufferedInput input_;
    std::string line_;         // FASTA header line
    std::string header_text_;  // a header decoded from invalid UTF-8
    std::string sequence_;     // FASTA sequence joined from its lines
    FastxFormat format_ = FastxFormat::Undecided;
    uint64_t record_offset_ = 0;
    uint64_t records_ = 0;
    bool strict_ = false;
    std::string source_name_;
    std::string last_name_;  // strict: the name of the record last returned
    std::string junk_;       // strict: a line that is no record's
    std::optional<FastxError> fault_;  // strict: thrown again by every later call
};

// Opens `path` ("-" is standard input), reading strictly when `strict` (see
// Reader::set_strict). gzip data is recognised by its magic bytes, with a
// "[WARN] " line on standard error when the ".gz" extension and the contents
// disagree. Throws FastxError (Io).
TESSIQ_API std::unique_ptr<Reader> open(const std::string& path, bool strict = false);

// FASTA records in `data`: names up to the first space or tab, sequences
// upper-cased, nameless records dropped. Never fails.
TESSIQ_API std::vector<NamedSequence> parse_fasta_bytes(std::string_view data);

// The records of a FASTA file one at a time, as parse_fasta_bytes finds
// them in the whole text; gzip data is inflated first (on other threads).
// Only the record being read is held in memory. Throws Error (Io) with the
// system text, or FastxError (Io) for damaged gzip data.
class TESSIQ_API FastaFile {
public:
    explicit FastaFile(const std::string& path);
    FastaFile(const FastaFile&) = delete;
    FastaFile& operator=(const FastaFile&) = delete;

    // The next record; false at the end of the file.
    bool next(NamedSequence& out);
    // About how many bases the file holds (a guess for gzip data; 0 when
    // it is not a regular file), for sizing what they will fill.
    uint64_t size_hint() const { return size_hint_; }

private:
    void fill();
    size_t read_some(char* dst, size_t cap);

    uint64_t size_hint_ = 0;
    bool gzip_ = false;
    std::unique_ptr<ByteSource> source_;
    std::string buf_;
    size_t used_ = 0;
    bool done_ = false;
    std::vector<NamedSequence> records_;
    size_t ready_ = 0;
};

// Bytes FastaFile reads at a time (default 4 MiB); tests set small chunks so
// that records straddle them.
TESSIQ_API void set_fasta_file_chunk(size_t bytes);

// The whole file, parsed as by parse_fasta_bytes (gzip data is inflated).
// Throws as FastaFile does.
TESSIQ_API std::vector<NamedSequence> read_fasta(const std::string& path);

// Length of `line` without a trailing "\r\n" or "\n" (a lone "\r" stays).
TESSIQ_API size_t trim_newline(std::string_view line);


// Splits a decoded header at its first Unicode whitespace character.
TESSIQ_API void split_header(std::string_view header, std::string& name,
                             std::optional<std::string>& description);

}  // namespace tessiq
