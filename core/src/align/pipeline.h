// The per-query pipeline: every chain-level mapping aligned at base level
// (with continuation pieces, the strand choice and inversions), then the
// results filtered, re-ranked, given primaries and secondaries again, their
// mapping qualities, and the cs/MD/ds texts of those kept.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "align/align_one.h"
#include "align/map.h"

namespace tessiq {

struct ProcessedQuery {
    std::vector<AlnResult> results;      // final order
    std::vector<int32_t> mapq;           // one per result
    std::vector<uint8_t> first_primary;  // 1 for the first result that is not secondary
    std::vector<uint64_t> parents;       // position of each result's primary, NO_PARENT for none
    // Statistics of the chain-level step and of the alignment loop.
    uint64_t n_minimizers = 0, n_anchors = 0, n_chain_anchors = 0, rep_len = 0;
    Duration sketch_time, seed_time, chain_time, rest_time, align_time;
};

// Aligns and ranks one query's mappings. `window` is scratch reused across
// queries. The mappings are ranked in place (stably, so that ranking them
// again changes nothing) and otherwise left as they were: a caller may keep
// them to align the query again.
TESSIQ_API ProcessedQuery process_query_core(const MapOptions& opt, const Index& index,
                                             std::string_view seq, std::vector<uint8_t>& window,
                                             const JunctionDb* junctions, const SwitchRecord& sw,
                                             QueryMappings& mappings);

// Removes results with too few anchors or matches, a low dp_max, or too
// much of the query unaligned at both ends; keeps the order of the rest.
TESSIQ_API void filter_alignment_results(std::vector<AlnResult>& results,
                                         std::vector<DpRecalcInfo>& recalc, const MapOptions& opt,
                                         uint64_t qlen);

// Near-ties between long alignments: rescores every dp_max with the best
// alignment's identity, so that the better-matching copy wins.
TESSIQ_API void update_dp_max(std::vector<int32_t>& dp_max, const std::vector<DpRecalcInfo>& recalc,
                              const std::vector<uint64_t>& query_starts,
                              const std::vector<uint64_t>& query_ends, uint64_t qlen,
                              int32_t match_score, int32_t mismatch_penalty);

// Alignment-level parents, sub-scores and the choice of secondaries, for
// results in rank order. Returns each surviving result's parent position.
TESSIQ_API std::vector<uint64_t> assign_parents_and_select(std::vector<AlnResult>& results,
                                                           const MapOptions& opt, uint64_t k);

}  // namespace tessiq
