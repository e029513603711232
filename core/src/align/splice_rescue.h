// Spliced short reads: an end that the anchors and the extension left
// unaligned often lies across an intron whose far side is too short to hold
// a seed or to pay for the intron in the DP. Such an end is looked for
// beyond a canonical splice site and, when exactly one place fits, joined
// with an intron.
#pragma once

#include <cstdint>
#include <vector>

#include "config/env_flags.h"
#include "align/format.h"
#include "config/options.h"

namespace tessiq {

struct Index;
struct JunctionDb;

// An alignment in absolute target coordinates: query [qs, qe) of the
// strand's query codes against target [ts, te) of target `tid`.
struct SplicedEnds {
    std::vector<CigarOp> cigar;
    int64_t qs = 0, qe = 0, ts = 0, te = 0;
    int64_t score = 0;
};

// Extends either end across an intron where that fits uniquely: an
// annotated intron (BED junctions) for an end of any length, else a
// canonical splice site found nearby for an end of 5 bases or more.
// Returns true when the alignment changed.
TESSIQ_API bool rescue_spliced_ends(SplicedEnds& aln, Codes query, const Index& index, uint32_t tid,
                                    const MapOptions& opt, const JunctionDb* junctions);

// The places p in [first, last] where an end of `len` base codes may fit
// text[p..p+len) with at most `limit` mismatches, in increasing order:
// those where one of limit + 1 pieces of it equals the text (the rescue
// then checks each whole). text[first..last + len) must exist. `level`:
// how wide the search runs (the rescue runs as wide as the DP kernels).
TESSIQ_API std::vector<int64_t> end_placements(const uint8_t* text, int64_t first, int64_t last,
                                               const uint8_t* pat, int64_t len, int64_t limit, SimdLevel level);

}  // namespace tessiq
