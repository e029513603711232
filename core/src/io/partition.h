// Read files cut into ranges that separate processes read on their own, for
// mapping one file on many machines. A record belongs to the range its header
// line starts in, so ranges never share or drop a record.
//
// Plain files are cut at fixed byte offsets without reading them: the reader
// of a range finds its first record itself (the first line at or after the
// cut that starts a record). gzip files cannot be entered at a byte offset,
// so one streaming pass inflates the file, cuts it at record starts and keeps,
// for every range, a point where inflating may resume (the compressed bit
// position and the 32 KiB of output before it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/reads.h"

namespace tessiq::io {

// Where inflating may resume inside a gzip file.
struct GzipCheckpoint {
    uint64_t in_offset = 0;   // compressed byte to read next
    uint8_t bits = 0;         // bits of the byte before in_offset not yet used (0: none)
    uint64_t out_offset = 0;  // uncompressed offset at that point
    bool member_start = true; // a gzip header starts at in_offset (no window needed)
    std::string window;       // the output just before out_offset, up to 32 KiB
};

struct ReadRange {
    // Records whose header line starts in [start, end), in offsets of the
    // uncompressed text; the last range ends at UINT64_MAX.
    uint64_t start = 0;
    uint64_t end = UINT64_MAX;
    bool gzip = false;
    GzipCheckpoint checkpoint;  // gzip only; start is then a record start
    // Counted by the gzip pass; unknown (0) for plain files.
    uint64_t reads = 0;
    uint64_t bases = 0;
};

// The ranges of one file, each about `max_bytes` of uncompressed text (a
// longer record still falls whole into one range). Empty files have no
// range. Throws FastxError for unreadable files and malformed gzip data or
// records; with `strict`, gzip files are read strictly (Reader::set_strict).
TESSIQ_API std::vector<ReadRange> plan_ranges(const std::string& path, uint64_t max_bytes, bool strict = false);

// Fills `out` with the records of one range, in file order. Throws
// FastxError as the sequential reader does; with `strict`, as the strict
// sequential reader does, for the file's first fault when a range finds one
// (the record numbered as in the whole file).
TESSIQ_API void read_range(const std::string& path, const ReadRange& range, ReadBatch& out, bool strict = false);

// A run of whole batches of pairs (PairedReadBatcher's batches of the
// given size, counted from the start of the files), so that each batch can
// be mapped on its own as the sequential run maps it.
struct PairRange {
    // Where the run starts in each file: `start` is the first record's
    // offset (0 for the first run), `end` the next run's start; `reads`
    // and `bases` count the run's reads in that file. `second` is unused
    // (all zero) for one interleaved file.
    ReadRange first, second;
    uint64_t batches = 0;       // batches in the run
    uint64_t pairs = 0;         // pairs in the run
    uint64_t pairs_before = 0;  // pairs in the runs before
};

// The runs of pairs of two files (mate 1s, mate 2s) or of one interleaved
// file (`path2` empty), each about `max_bytes` of text of both files
// together (a batch is never split). The files are read once, as
// PairedReadBatcher reads them with `batch_bases` and `batch_pairs`, so a
// fault or a pairing error throws here what the sequential run throws. A
// gzip file keeps a checkpoint for every run, as plan_ranges does.
TESSIQ_API std::vector<PairRange> plan_pair_ranges(const std::string& path1, const std::string& path2,
                                                   uint64_t max_bytes, uint64_t batch_bases, size_t batch_pairs,
                                                   bool strict = false);

// A batcher that gives the batches of one run (read with the sizes it was
// planned with): it reads on from the run's start to the end of the files,
// so the caller takes `range.batches` batches.
TESSIQ_API PairedReadBatcher pair_range_batcher(const std::string& path1, const std::string& path2,
                                                const PairRange& range, bool strict = false);

}  // namespace tessiq::io
