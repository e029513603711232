// Inflating one large gzip member on several threads.
//
// Deflate data cannot be split: a block refers back up to 32 KB into output
// that only the blocks before it produce. The file is cut into pieces of
// compressed input; each piece after the first starts at a byte-aligned
// block header found by scanning, and is inflated before its history is
// known, against stand-in history bytes that name their own position. Where
// the output came from the stand-ins is known exactly, and those bytes are
// filled in once the piece before has been inflated. A piece is used only
// once the inflater of the piece before it has stopped exactly at its start
// between two blocks, so the result is the same as inflating the member
// from the front; wherever a guess does not hold, the rest is inflated the
// plain way.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "fasta/source.h"

namespace tessiq {

// A source that inflates the gzip stream `prefix` + `compressed` with
// several threads, or nothing when the stream is too short to gain from it
// (then `prefix` and `compressed` are handed back unchanged) or this build
// lacks the inflater it needs.
std::unique_ptr<ByteSource> make_parallel_gzip_source(std::unique_ptr<ByteSource>& compressed,
                                                      std::string& prefix);

// Compressed bytes per piece (default 4 MiB); tests set small pieces so
// that small files are cut many times. Affects sources made afterwards.
TESSIQ_API void set_parallel_inflate_piece(size_t bytes);
// Whether gzip files may be inflated on several threads (default on).
TESSIQ_API void set_parallel_inflate(bool on);

// What the parallel inflaters made since the last reset did, for tests:
// pieces inflated ahead and used, pieces whose start proved not to be a
// block boundary (their input went to the piece before), and times the rest
// of a member was inflated the plain way; and runs of BGZF members inflated
// at once.
struct ParallelInflateStats {
    size_t pieces_used = 0;
    size_t starts_rejected = 0;
    size_t fallbacks = 0;
    size_t bgzf_jobs = 0;
};
TESSIQ_API ParallelInflateStats parallel_inflate_stats(bool reset);

}  // namespace tessiq
