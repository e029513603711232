// The DP kernel calls of base-level alignment: the kernels set up once per
// mapping (score matrix, gap costs, splice switches, junction annotation,
// the query's kernel memo) and the shortcuts that answer a call without
// the kernel where its result is provably known.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "align/dp/common.h"
#include "align/format.h"
#include "align/junc.h"
#include "align/kernel_memo.h"
#include "align/stage_clock.h"
#include "align/stats.h"
#include "config/options.h"

namespace tessiq {

using ScoreMatrix = std::array<int8_t, 25>;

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

// Does the piece's alignment drop by more than zdrop (1), or does the worst
// stretch look like an inversion (2)? 0 otherwise.
TESSIQ_API int test_zdrop(Codes query, Codes target, const std::vector<uint32_t>& cigar,
                          const int8_t* matrix, const MapOptions& opt);

// Kernel gap costs and scores travel as signed bytes.
inline int8_t to_i8(int64_t v) { return static_cast<int8_t>(std::clamp<int64_t>(v, -128, 127)); }

inline int32_t to_i32(int64_t v) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// (int)(1.5 * width + 1) in double precision, truncated and saturated.
inline int32_t band_of(int32_t width) {
    const double v = 1.5 * static_cast<double>(width) + 1.0;
    if (v != v) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int32_t>(v);
}

// (num / e) when num > 0: how much further a gap can reach for that score.
inline int64_t extra_reach(int64_t num, int64_t e) { return num > 0 && e > 0 ? num / e : 0; }


// Everything the DP calls of one mapping share.
struct Kernels {
    const MapOptions& opt;
    const ExtensionBounds& b;
    ScoreMatrix mat;
    int8_t q, e, q2, e2, noncan;
    bool splice;
    int32_t extra_flags = 0;  // GENERIC_SCORE and the splice flags
    // With positive matches and no negative gap cost, an all-match diagonal
    // beats every other path.
    bool exact_diagonal_optimal = false;
    // The same for an extension in spliced mode, where it also needs every
    // intron to cost something (no annotation bonus; site scores are never
    // positive) and the kernel to accept the scores.
    bool splice_diagonal_optimal = false;

    Kernels(const MapOptions& o, const ExtensionBounds& bounds) : opt(o), b(bounds) {
        const ScoringParams& s = o.scoring;
        mat = build_score_matrix(s);
        q = to_i8(s.gap_open), e = to_i8(s.gap_extend);
        q2 = to_i8(s.gap_open2), e2 = to_i8(s.gap_extend2);
        noncan = to_i8(s.noncanon_penalty);
        splice = o.filtering.is_splice;
        const bool matches_pay = matches_score_alike(mat.data());
        exact_diagonal_optimal = !splice && matches_pay && q >= 0 && e >= 0 && q2 >= 0 && e2 >= 0;
        splice_diagonal_optimal = splice && matches_pay && !b.junctions && q >= 0 && e >= 0 && q + e > 0 &&
                                  splice_scores_accepted(5, mat.data(), q, e, q2);
        if (s.transition != 0 && s.transition != s.mismatch_penalty) extra_flags |= GENERIC_SCORE;
        if (splice) {
            const bool fwd = b.flags & FLAG_SPLICE_FORWARD, rev = b.flags & FLAG_SPLICE_REVERSE;
            if (fwd && rev)
                extra_flags |= SPLICE_FORWARD | SPLICE_REVERSE;
            else if (fwd)
                extra_flags |= b.strand ? SPLICE_REVERSE : SPLICE_FORWARD;
            else if (rev)
                extra_flags |= b.strand ? SPLICE_FORWARD : SPLICE_REVERSE;
            if (b.flags & FLAG_SPLICE_FLANK) extra_flags |= SPLICE_FLANK;
            if (!(b.flags & FLAG_NO_SPLICE_FIXED)) extra_flags |= SPLICE_FIXED_PENALTIES;
            if (b.junctions && !b.junctions->is_bed()) extra_flags |= SPLICE_SCORED_SITES;
        }
    }

    // Junction annotation of window bases [start, start + len), reversed
    // for a leftward extension. Empty without junctions or outside spliced mode.
    std::vector<uint8_t> junctions(int64_t start, int64_t len, bool reversed) const {
        std::vector<uint8_t> out;
        if (!splice || !b.junctions || len <= 0) return out;
        out.assign(static_cast<size_t>(len), 0);
        get_junc(*b.junctions, b.target_id, start + b.window_offset, start + len + b.window_offset,
                 (extra_flags & SPLICE_REVERSE) != 0, out.data());
        if (reversed) std::reverse(out.begin(), out.end());
        return out;
    }

    void run(const uint8_t* qp, int64_t ql, const uint8_t* tp, int64_t tl, int32_t band,
             int32_t zdrop, int32_t end_bonus, int32_t flags, const std::vector<uint8_t>& junc,
             DpResult& r) const {
        const int32_t qn = static_cast<int32_t>(ql), tn = static_cast<int32_t>(tl);
        flags |= extra_flags;
        KernelMemo* memo = b.memo && b.memo->enabled() ? b.memo : nullptr;
        const int64_t numbers[] = {flags, band, zdrop, end_bonus};
        const KernelInput in{numbers, {qp, static_cast<size_t>(qn)}, {tp, static_cast<size_t>(tn)}, junc};
        if (memo) {
            if (const DpResult* hit = memo->find(in)) {
                r = *hit;
                if (STAGE_TIMING.load(std::memory_order_relaxed))
                    PC_KERNEL_MEMO_HITS.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
        if (splice)
            extend_splice(qp, qn, tp, tn, 5, mat.data(), mat.size(), q, e, q2, noncan, zdrop,
                          end_bonus, opt.scoring.junc_bonus, opt.scoring.junc_pen, flags,
                          junc.empty() ? nullptr : junc.data(), junc.size(), r);
        else if (q != q2 || e != e2)
            extend_dual_affine_global(qp, qn, tp, tn, 5, mat.data(), mat.size(), q, e, q2, e2, band, zdrop,
                                      end_bonus, flags, r);
        else
            extend_single_affine(qp, qn, tp, tn, 5, mat.data(), mat.size(), q, e, band, zdrop,
                                 end_bonus, flags, r);
        if (memo) memo->add(in, r);
    }

    // The global run of the spliced short-read gap below, answered without
    // the kernel when its result is provably one split (extend_splice_split).
    bool run_split(const uint8_t* qp, int64_t ql, const uint8_t* tp, int64_t tl, int32_t zdrop,
                   const std::vector<uint8_t>& junc, DpResult& r) const {
        if (!splice) return false;
        return extend_splice_split(qp, static_cast<int32_t>(ql), tp, static_cast<int32_t>(tl), 5, mat.data(),
                                   mat.size(), q, e, q2, noncan, zdrop, -1, opt.scoring.junc_bonus,
                                   opt.scoring.junc_pen, APPROX_MAX | extra_flags,
                                   junc.empty() ? nullptr : junc.data(), junc.size(), r);
    }

    // The global run of a spliced gap between anchors, answered without the
    // kernel when its result is provably one indel (extend_splice_indel).
    bool run_indel(const uint8_t* qp, int64_t ql, const uint8_t* tp, int64_t tl, int32_t zdrop,
                   const std::vector<uint8_t>& junc, DpResult& r) const {
        if (!splice) return false;
        return extend_splice_indel(qp, static_cast<int32_t>(ql), tp, static_cast<int32_t>(tl), 5, mat.data(),
                                   mat.size(), q, e, q2, noncan, zdrop, -1, opt.scoring.junc_bonus,
                                   opt.scoring.junc_pen, APPROX_MAX | extra_flags,
                                   junc.empty() ? nullptr : junc.data(), junc.size(), r);
    }

    // Whether an extension of ql query bases over tl >= ql target bases,
    // whose query piece matches the target base for base, may skip the kernel
    // (see diagonal_extension): the diagonal must be optimal and the kernel's
    // z-drop test must stay quiet along it. That test only looks at a row's
    // best cell when it lies past the maximum on both axes, so on the
    // diagonal at the cell one deletion away, and past the diagonal's end at
    // the last query row's cell k bases on: it fires when a gap of k costs
    // more than the z-drop plus k times the kernel's allowance (the single-
    // affine kernel has no such test in an extension; the dual-affine one
    // allows e2 per base, the splice-aware one nothing, and there an intron
    // could only make the gap cheaper).
    bool diagonal_extension_ok(int32_t zdrop, int64_t ql, int64_t tl) const {
        if (!(splice ? splice_diagonal_optimal : exact_diagonal_optimal)) return false;
        if (zdrop < 0 || (!splice && q == q2 && e == e2)) return true;
        auto drop = [&](int64_t k) -> int64_t {
            if (splice) return q + e * k;
            return std::min<int64_t>(q + e * k, q2 + e2 * k) - e2 * k;
        };
        // the drop is monotone in k: its ends bound it
        return std::max(drop(1), drop(std::max<int64_t>(tl - ql, 1))) <= zdrop;
    }

    bool too_big(int64_t ql, int64_t tl) const {
        return opt.alignment.max_sw_mat > 0 && ql * tl > opt.alignment.max_sw_mat;
    }
};

// An all-match diagonal of len bases: its score under the scoring (ambiguous
// pairs at -ambig_penalty).
int64_t diagonal_score(const uint8_t* qp, const uint8_t* tp, int64_t len, const ScoringParams& s);
// Equal lengths, the same bases, none ambiguous.
bool identical_bases(const uint8_t* qp, const uint8_t* tp, int64_t ql, int64_t tl);
// An extension whose whole query piece matches the target on the diagonal,
// filled into `r` as the kernel would; false when it does not match.
bool diagonal_extension(const uint8_t* q, const uint8_t* t, int64_t len, int32_t a, int32_t end_bonus,
                        DpResult& r);
// A spliced short-read gap answered as prefix match, intron, suffix match;
// false when the result does not have that shape.
bool spliced_short_gap(const Kernels& K, const uint8_t* qp, int64_t ql, const uint8_t* tp, int64_t tl,
                       int64_t t_start, int32_t zdrop, DpResult& r);

}  // namespace tessiq
