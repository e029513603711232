// Which anchors guide base-level alignment: the diagonal run of a short
// read, chain ends on another diagonal, stretches of gaps that cancel out
// and runs of long gaps that are one long join, and the local score of an
// anchor's surroundings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "align/anchor.h"
#include "align/format.h"
#include "util/error.h"

namespace tessiq {

// Short reads: the run of anchors on one diagonal that covers most bases,
// as (first position, count); n > 0.
TESSIQ_API std::pair<size_t, size_t> longest_diagonal_run(const Minimizer* a, size_t n);

// Trims anchors at either end that sit on a different diagonal from the
// rest: returns (first kept position, kept count).
// min_match is 64-bit: callers pass twice a 32-bit option.
TESSIQ_API std::pair<size_t, size_t> fix_bad_ends(const Minimizer* a, size_t n, int32_t bw,
                                                  int64_t min_match);

// Marks SEED_IGNORE on anchors inside a stretch where insertions and
// deletions nearly cancel (K: scratch for the gap positions).
void filter_bad_seeds(std::span<Minimizer> a, int64_t max_ext_len, std::vector<size_t>& K);
// Marks a run of long gaps closer together than they are long as one long
// join: SEED_IGNORE inside, SEED_LONG_JOIN on its last anchor.
void filter_bad_seeds_alt(std::span<Minimizer> a, int64_t max_ext, std::vector<size_t>& K);

// Local score of the anchor's surroundings (anchor_ext_len bases on both
// sides) on the query against the target.
TESSIQ_API int32_t compute_seed_extension_score(Codes query, Codes target, const Minimizer& anchor,
                                                int32_t anchor_ext_len, const int8_t* matrix,
                                                int32_t gap_open, int32_t gap_extend);

}  // namespace tessiq
