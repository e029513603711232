// Anchor-guided alignment of one chain: extend left of the first anchor,
// fill the gaps between anchors with banded DP, extend right of the last,
// and hand back the anchors after a z-drop break as a remainder.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "align/dp/common.h"
#include "align/format.h"
#include "align/sketch.h"
#include "config/options.h"

namespace tessiq {

struct JunctionDb;
class KernelMemo;

// Marker bits of an anchor's y word.
inline constexpr uint64_t SEED_LONG_JOIN = uint64_t{1} << 40;
inline constexpr uint64_t SEED_IGNORE = uint64_t{1} << 41;
inline constexpr uint64_t SEED_TANDEM = uint64_t{1} << 42;
inline constexpr uint64_t SEED_SELF = uint64_t{1} << 43;

using ScoreMatrix = std::array<int8_t, 25>;

// Stage timing for benchmarks: off unless STAGE_TIMING is set; then the
// nanoseconds spent per stage accumulate here.
extern TESSIQ_API std::atomic<bool> STAGE_TIMING;
extern TESSIQ_API std::atomic<uint64_t> PC_LEFT_EXT_NS, PC_GAP_FILL_NS, PC_RIGHT_EXT_NS, PC_TEXT_NS;

// Adds the time from construction to destruction to `counter` when timing is on.
class StageClock {
public:
    explicit StageClock(std::atomic<uint64_t>& counter);
    ~StageClock();
    StageClock(const StageClock&) = delete;
    StageClock& operator=(const StageClock&) = delete;

private:
    std::atomic<uint64_t>* counter_;
    int64_t start_ = 0;
};

// 5 x 5, target row, query column: match on the diagonal, transitions at
// -transition when it is set, other pairs -mismatch, row and column N at
// -ambig_penalty.
TESSIQ_API ScoreMatrix build_score_matrix(const ScoringParams& s);

// Where alignment of one mapping may reach (target values relative to the
// window) and what else it needs to know about the mapping.
struct ExtensionBounds {
    int32_t target_lo = 0;
    int32_t query_lo = 0;
    int32_t target_hi = 0;
    int32_t query_hi = 0;
    uint32_t target_id = 0;
    uint64_t flags = 0;  // the mode word to use (the strand choice narrows it)
    int32_t kmer_size = 15;
    const JunctionDb* junctions = nullptr;
    int64_t window_offset = 0;  // target position of window[0]
    uint8_t strand = 0;
    bool from_inversion = false;
    bool is_hpc = false;
    KernelMemo* memo = nullptr;  // the query's kernel results, when reuse may pay
};

struct AlignResult {
    uint64_t has_remainder = 0;
    uint64_t anchor_start = 0;
    std::vector<CigarOp> cigar;  // =/X form, equal neighbours merged
    std::optional<std::vector<Minimizer>> remainder;
    uint64_t query_start = 0, query_end = 0;
    uint64_t target_start = 0, target_end = 0;  // relative to the window
    int32_t score = 0;
    uint8_t remainder_is_inversion = 0;
};

// Aligns the mapping whose anchors (target positions relative to the window)
// are given. `window` holds the target bases of the whole window. The seed
// filters mark bits 40 and 41 on `anchors`.
TESSIQ_API AlignResult align_anchors(std::span<Minimizer> anchors, Codes query, Codes window,
                                     const MapOptions& opt, const ExtensionBounds& bounds);

// Short reads: the run of anchors on one diagonal that covers most bases,
// as (first position, count); n > 0.
TESSIQ_API std::pair<size_t, size_t> longest_diagonal_run(const Minimizer* a, size_t n);

// Trims anchors at either end that sit on a different diagonal from the
// rest: returns (first kept position, kept count).
// min_match is 64-bit: callers pass twice a 32-bit option.
TESSIQ_API std::pair<size_t, size_t> fix_bad_ends(const Minimizer* a, size_t n, int32_t bw,
                                                  int64_t min_match);

// Local score of the anchor's surroundings (anchor_ext_len bases on both
// sides) on the query against the target.
TESSIQ_API int32_t compute_seed_extension_score(Codes query, Codes target, const Minimizer& anchor,
                                                int32_t anchor_ext_len, const int8_t* matrix,
                                                int32_t gap_open, int32_t gap_extend);

// Does the piece's alignment drop by more than zdrop (1), or does the worst
// stretch look like an inversion (2)? 0 otherwise.
TESSIQ_API int test_zdrop(Codes query, Codes target, const std::vector<uint32_t>& cigar,
                          const int8_t* matrix, const MapOptions& opt);

// Left-aligns indels, merges runs of adjacent I/D into one I and one D, and
// removes leading gaps. Returns the (query, target) shift of the start.
TESSIQ_API std::pair<int32_t, int32_t> fix_cigar(std::vector<uint32_t>& cigar, Codes query,
                                                 Codes target, int64_t query_start,
                                                 int64_t target_start);

}  // namespace tessiq
