// Reads in bounded batches with their own storage: names, bases and
// qualities of a batch back to back in one buffer, so a batch costs a few
// allocations whatever its number of reads, and memory stays flat however
// long the input is.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fasta/reader.h"
#include "io/query.h"

namespace tessiq::io {

struct ReadBatch {
    struct Entry {
        uint64_t name_off, seq_off, qual_off, tags_off;
        uint32_t name_len, tags_len;
        uint64_t seq_len, qual_len;
    };
    std::string data;
    std::vector<Entry> entries;
    uint64_t bases = 0;

    size_t size() const { return entries.size(); }
    Query query(size_t i) const {
        const Entry& e = entries[i];
        const char* d = data.data();
        return {{d + e.name_off, e.name_len}, {d + e.seq_off, e.seq_len}, {d + e.qual_off, e.qual_len},
                {d + e.tags_off, e.tags_len}};
    }
    void clear() {
        data.clear();
        entries.clear();
        bases = 0;
    }
    void add(std::string_view name, std::string_view seq, std::string_view qual, std::string_view tags = {});
};

class BamReads;

// Batches from one FASTA/FASTQ file (plain or gzip; "-" is standard input),
// or from an unaligned BAM or CRAM file (with htslib).
class TESSIQ_API ReadBatcher {
public:
    // Throws FastxError when the file cannot be opened. With `strict`, the
    // file is read strictly (Reader::set_strict): a cut or malformed record
    // throws instead of being dropped or passed on. From BAM, each read
    // keeps its RG tag (unless `keep_rg` is false) and the tags named in
    // `copy_tags`, which its records then carry.
    explicit ReadBatcher(const std::string& path, bool strict = false, std::vector<std::string> copy_tags = {},
                         bool keep_rg = true);
    ~ReadBatcher();
    ReadBatcher(ReadBatcher&&) noexcept;
    ReadBatcher& operator=(ReadBatcher&&) noexcept;
    // Batches from a reader already open (a range of a file).
    explicit ReadBatcher(std::unique_ptr<Reader> reader);
    // Fills `out` with the next reads, stopping once `max_bases` bases or
    // `max_reads` reads are in it (a longer read still comes whole); false
    // when the input has ended and `out` is empty. An empty file has no
    // reads. Throws FastxError for unreadable or malformed input.
    bool next(ReadBatch& out, uint64_t max_bases, size_t max_reads);
    // Where the first read of the batch that `next` last filled starts in
    // the reader's text (0 before any read).
    uint64_t batch_start() const { return batch_start_; }

private:
    std::unique_ptr<Reader> reader_;
    std::unique_ptr<BamReads> bam_;
    bool done_ = false;
    uint64_t batch_start_ = 0;
};

// The name a mate is paired by: without a trailing "/1" or "/2".
TESSIQ_API std::string_view pair_name(std::string_view name);

// Pairs from two files (mate 1s, mate 2s) or one interleaved file (mate 1
// then mate 2 of each pair; `path2` empty), as interleaved batches: mate 1
// and mate 2 of pair i at 2i and 2i + 1, both named by pair_name. Throws
// Error(InvalidInput) when the mates' names differ, when one file ends
// before the other, or when an interleaved file ends with a lone read.
class TESSIQ_API PairedReadBatcher {
public:
    // Reads from unaligned BAM keep tags as ReadBatcher's do.
    PairedReadBatcher(const std::string& path1, const std::string& path2, bool strict = false,
                      const std::vector<std::string>& copy_tags = {}, bool keep_rg = true);
    // Over readers already open, for a run of pairs that starts inside the
    // files: `second` null for one interleaved file; the paths name the
    // files in errors, which number pairs after `pairs_before`.
    PairedReadBatcher(std::unique_ptr<Reader> first, std::unique_ptr<Reader> second, const std::string& path1,
                      const std::string& path2, uint64_t pairs_before = 0);
    // The next pairs (stopping as ReadBatcher::next does, at max_bases or
    // max_pairs pairs); false at the end. The cut depends only on the reads
    // from where the batch starts, so batching again from a batch's start
    // gives the same batches.
    bool next(ReadBatch& out, uint64_t max_bases, size_t max_pairs);
    // Where the batch that `next` last filled starts in each file's text
    // (the second is 0 for one interleaved file).
    std::array<uint64_t, 2> batch_starts() const { return starts_; }

private:
    void add_pair(ReadBatch& out, const Query& a, const Query& b);
    std::string path1_, path2_;
    ReadBatcher first_;
    std::optional<ReadBatcher> second_;
    ReadBatch b1_, b2_;
    uint64_t pairs_ = 0;
    std::array<uint64_t, 2> starts_{};
};

}  // namespace tessiq::io
