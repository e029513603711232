// Base-level alignment of one chain-level mapping: the target window, the
// anchor-guided DP, continuation pieces after a z-drop and statistics; the
// cs, MD and ds texts of the results that are kept; plus the two loop steps that make results of the same kind: the
// transcript-strand choice of spliced mode and the inversion between two
// pieces of one mapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "align/extend.h"
#include "align/kernel_memo.h"
#include "align/map.h"
#include "align/stats.h"
#include "config/switches.h"

namespace tessiq {

struct JunctionDb;

// One base-level alignment (or, without do_cigar, one chain-level mapping
// taken as it is).
struct AlnResult {
    // The alignment's operations with =/X kept apart (empty without
    // base-level alignment); cs, ds and md are made for kept results only
    // (make_texts), empty when not asked for.
    std::vector<CigarOp> cigar;
    std::string cs, ds, md;
    std::optional<int32_t> chain_sub_score;
    uint64_t target_id = 0;
    uint64_t anchor_count = 0;
    uint64_t matches = 0;
    uint64_t block_len = 0;
    uint64_t query_start = 0, query_end = 0;  // forward-strand query coordinates
    uint64_t target_start = 0, target_end = 0;
    uint64_t n_ambiguous = 0;
    double divergence = 0;
    int32_t piece_score = 0;
    int32_t chain_score = 0;
    uint32_t hash = 0;
    int32_t score = 0;
    uint32_t edit_distance = 0;
    int32_t dp_max = 0;
    int32_t dp_max0 = 0;
    int32_t chain_n_sub = 0;
    int32_t dp_sub_score = 0;
    int32_t sub_score = 0;
    int32_t n_sub = 0;
    float chain_divergence = 0;
    uint8_t strand = 0;
    bool is_secondary = false;
    bool is_spliced = false;
    bool from_inversion = false;
    bool is_inversion = false;
    bool is_alt = false;
    bool is_primary = false;
    uint8_t split_flags = 0;  // bit 0: a continuation follows; bit 1: this is a continuation
    uint8_t split_depth = 0;
    uint8_t trans_strand = 0;  // 0 none, 1 forward, 2 reverse, 3 ambiguous
};

inline constexpr uint8_t SPLIT_HAS_NEXT = 1, SPLIT_IS_CONTINUATION = 2;

struct SingleAlignment {
    AlnResult result;
    DpRecalcInfo recalc;
    std::optional<Mapping> continuation;
};

// What every alignment of one query shares.
// An alignment handed to the rescue of spliced ends, and what came of it:
// both transcript strands of the strand choice usually bring the same one.
struct RescueMemo {
    uint64_t target_id = 0;
    uint8_t strand = 0;
    std::vector<CigarOp> cigar_in;
    int64_t qs = 0, qe = 0, ts = 0, te = 0;
    bool changed = false;
    std::vector<CigarOp> cigar_out;
    int64_t out_qs = 0, out_qe = 0, out_ts = 0, out_te = 0, score_delta = 0;
};

struct QueryContext {
    const MapOptions& opt;
    const Index& index;
    Codes fwd;  // query codes
    Codes rev;  // their reverse complement
    const JunctionDb* junctions;
    const SwitchRecord& sw;
    const std::vector<Minimizer>& squeezed;  // the query's squeezed anchors
    mutable std::vector<RescueMemo> rescues = {};  // per query, so per thread
    mutable std::vector<Minimizer> window_anchors = {};  // scratch: a mapping's anchors, window-relative
    mutable KernelMemo kernel_memo = {};  // per query; on when it has mappings to share gaps
};

// Aligns `m` with the mode word `flags`. `window` is scratch, reused
// between calls and grown as needed.
TESSIQ_API SingleAlignment align_single_mapping(const Mapping& m, const QueryContext& qc,
                                                std::vector<uint8_t>& window, uint64_t flags);

// Spliced mode with both transcript strands requested: aligns for each
// strand, keeps the better one and adjusts its dp_max.
TESSIQ_API SingleAlignment align_with_strand_choice(const Mapping& m, const QueryContext& qc,
                                                    std::vector<uint8_t>& window);

// The cs, MD and ds texts that the switches ask for, of a result aligned
// for this query (its operations, query and target bases): made only for
// the results that filtering keeps. `target` is scratch for target bases.
TESSIQ_API void make_texts(AlnResult& r, const QueryContext& qc, std::vector<uint8_t>& target);

// After a result is appended: when it continues a mapping that broke at an
// inversion, aligns the inverted segment between it and the piece before it
// and appends that alignment.
TESSIQ_API void inversion_step(std::vector<AlnResult>& results, std::vector<DpRecalcInfo>& recalc,
                               const QueryContext& qc);

}  // namespace tessiq
