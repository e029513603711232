#include "align/extend.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "align/chain.h"
#include "align/dp/lw.h"
#include "align/junc.h"
#include "align/kernel_memo.h"
#include "align/stats.h"

namespace tessiq {

std::atomic<bool> STAGE_TIMING{false};
std::atomic<uint64_t> PC_LEFT_EXT_NS{0}, PC_GAP_FILL_NS{0}, PC_RIGHT_EXT_NS{0}, PC_TEXT_NS{0};

namespace {
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

StageClock::StageClock(std::atomic<uint64_t>& counter)
    : counter_(STAGE_TIMING.load(std::memory_order_relaxed) ? &counter : nullptr) {
    if (counter_) start_ = now_ns();
}

StageClock::~StageClock() {
    if (counter_) counter_->fetch_add(static_cast<uint64_t>(now_ns() - start_), std::memory_order_relaxed);
}

namespace {

int64_t pos32(uint64_t w) { return static_cast<int32_t>(static_cast<uint32_t>(w)); }
int64_t span_of(uint64_t y) { return static_cast<int64_t>((y >> 32) & 0xff); }

// Kernel gap costs and scores travel as signed bytes.
int8_t to_i8(int64_t v) { return static_cast<int8_t>(std::clamp<int64_t>(v, -128, 127)); }

int32_t to_i32(int64_t v) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// (int)(1.5 * width + 1) in double precision, truncated and saturated.
int32_t band_of(int32_t width) {
    const double v = 1.5 * static_cast<double>(width) + 1.0;
    if (v != v) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int32_t>(v);
}

// (num / e) when num > 0: how much further a gap can reach for that score.
int64_t extra_reach(int64_t num, int64_t e) { return num > 0 && e > 0 ? num / e : 0; }

// A blank record that keeps its CIGAR buffer: the DP calls of one mapping
// share one record instead of allocating a CIGAR each.
void renew(DpResult& r) {
    std::vector<uint32_t> ops = std::move(r.cigar);
    ops.clear();
    r = DpResult{};
    r.cigar = std::move(ops);
}

// The thread's packed CIGAR and DP record for align_anchors, kept from
// mapping to mapping for their buffers. Reached through a call the compiler
// cannot see into, so that helpers are not specialised on the thread-local
// address (each use would look it up again).
struct AnchorScratch {
    std::vector<uint32_t> cigar;
    DpResult record;
};
[[gnu::noinline]] AnchorScratch& anchor_scratch() {
    thread_local AnchorScratch s;
    return s;
}

void push_op(std::vector<uint32_t>& cigar, uint32_t word) {
    if ((word >> 4) == 0) return;
    if (!cigar.empty() && (cigar.back() & 0xf) == (word & 0xf))
        cigar.back() += word & ~uint32_t{0xf};
    else
        cigar.push_back(word);
}

void append_ops(std::vector<uint32_t>& cigar, const std::vector<uint32_t>& piece) {
    for (uint32_t w : piece) push_op(cigar, w);
}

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

// ---- anchor range ----------------------------------------------------------

}  // namespace

std::pair<size_t, size_t> longest_diagonal_run(const Minimizer* a, size_t n) {
    size_t best_start = 0, best_len = 1, start = 0;
    int64_t best = span_of(a[0].y), run = best;
    for (size_t i = 1; i < n; ++i) {
        const int64_t dr = pos32(a[i].x) - pos32(a[i - 1].x);
        const int64_t dq = pos32(a[i].y) - pos32(a[i - 1].y);
        if (dr == dq) {
            run += std::min(span_of(a[i].y), dq);
        } else {
            start = i;
            run = span_of(a[i].y);
        }
        if (run > best) best = run, best_start = start, best_len = i + 1 - start;
    }
    return {best_start, best_len};
}

namespace {

// Gap of anchor i: query step minus target step from its predecessor.
int64_t anchor_gap(std::span<const Minimizer> a, size_t i) {
    return (pos32(a[i].y) - pos32(a[i - 1].y)) - (pos32(a[i].x) - pos32(a[i - 1].x));
}

// The anchors whose gap exceeds min_gap either way, into K (emptied first).
void long_gaps(std::span<const Minimizer> a, int64_t min_gap, std::vector<size_t>& K) {
    K.clear();
    for (size_t i = 1; i < a.size(); ++i) {
        const int64_t g = anchor_gap(a, i);
        if (g < -min_gap || g > min_gap) K.push_back(i);
    }
}

// Anchors inside a stretch where insertions and deletions nearly cancel are
// unreliable: aligning through them would fabricate a pair of large gaps.
void filter_bad_seeds(std::span<Minimizer> a, int64_t max_ext_len, std::vector<size_t>& K) {
    constexpr int64_t MIN_GAP = 10, DIFF_THRES = 40;
    constexpr size_t MAX_EXT_CNT = 10;
    long_gaps(a, MIN_GAP, K);
    if (K.size() < 2) return;
    const size_t n = K.size();
    int64_t max = 0, max_st = -1, max_en = -1;
    for (size_t k = 0;; ++k) {
        if (k == n || static_cast<int64_t>(k) >= max_en) {
            if (max_en > 0)
                for (size_t i = K[max_st]; i < K[max_en]; ++i) a[i].y |= SEED_IGNORE;
            max = 0, max_st = max_en = -1;
            if (k == n) break;
        }
        const size_t i = K[k];
        int64_t n_ins = 0, n_del = 0;
        const int64_t g = anchor_gap(a, i);
        (g > 0 ? n_ins : n_del) += std::abs(g);
        const int64_t qs = pos32(a[i - 1].y), rs = pos32(a[i - 1].x);
        int64_t max_diff = 0, max_diff_l = -1;
        for (size_t l = k + 1; l < n && l <= k + MAX_EXT_CNT; ++l) {
            const size_t j = K[l];
            if (pos32(a[j].y) - qs > max_ext_len || pos32(a[j].x) - rs > max_ext_len) break;
            const int64_t gl = anchor_gap(a, j);
            (gl > 0 ? n_ins : n_del) += std::abs(gl);
            const int64_t diff = n_ins + n_del - std::abs(n_ins - n_del);
            if (max_diff < diff) max_diff = diff, max_diff_l = static_cast<int64_t>(l);
        }
        if (max_diff > DIFF_THRES && max_diff > max)
            max = max_diff, max_st = static_cast<int64_t>(k), max_en = max_diff_l;
    }
}

// A chain of large gaps whose neighbours sit closer than the gaps are long
// is one long join: its inner anchors are ignored and the join is aligned
// with a band as wide as the gap.
void filter_bad_seeds_alt(std::span<Minimizer> a, int64_t max_ext, std::vector<size_t>& K) {
    constexpr int64_t MIN_GAP = 30;
    long_gaps(a, MIN_GAP, K);
    if (K.size() < 2) return;
    const size_t n = K.size();
    for (size_t k = 0; k < n;) {
        const size_t i = K[k];
        int64_t gap1 = std::abs(anchor_gap(a, i));
        int64_t re1 = pos32(a[i].x), qe1 = pos32(a[i].y);
        size_t l = k + 1;
        for (; l < n; ++l) {
            const size_t j = K[l];
            if (pos32(a[j].y) - qe1 > max_ext || pos32(a[j].x) - re1 > max_ext) break;
            const int64_t gap2 = std::abs(anchor_gap(a, j));
            const int64_t span_pre = span_of(a[j - 1].y);
            const int64_t rs2 = pos32(a[j - 1].x) + span_pre, qs2 = pos32(a[j - 1].y) + span_pre;
            const int64_t m = std::min(rs2 - re1, qs2 - qe1);
            if (m > gap1 + gap2) break;
            re1 = pos32(a[j].x), qe1 = pos32(a[j].y);
            gap1 = gap2;
        }
        if (l > k + 1) {
            const size_t end = K[l - 1];
            for (size_t j = K[k]; j < end; ++j) a[j].y |= SEED_IGNORE;
            a[end].y |= SEED_LONG_JOIN;
        }
        k = l;
    }
}

// ---- reference points ------------------------------------------------------

// Start of the homopolymer run holding `p`; the target scan may reach 0,
// the query scan stops at 1.
int64_t run_start(Codes s, int64_t p, int64_t floor) {
    if (p < 0 || p >= static_cast<int64_t>(s.size())) return p;
    const uint8_t c = s[p];
    int64_t i = p - 1;
    while (i >= floor && s[i] == c) --i;
    return i + 1;
}

struct Point {
    int64_t t, q;
};

// ---- the pieces ------------------------------------------------------------

int64_t diagonal_score(const uint8_t* qp, const uint8_t* tp, int64_t len, const ScoringParams& s) {
    // Counted without branches, which the compiler turns into vector code:
    // a base is ambiguous when either code is above 3, that is when their
    // bitwise or is.
    int64_t n_amb = 0, n_eq = 0;
    for (int64_t k = 0; k < len; ++k) {
        const bool amb = (qp[k] | tp[k]) > 3;
        n_amb += amb;
        n_eq += !amb && qp[k] == tp[k];
    }
    return n_eq * s.match_score - (len - n_amb - n_eq) * int64_t{s.mismatch_penalty} - n_amb * int64_t{s.ambig_penalty};
}

bool identical_bases(const uint8_t* qp, const uint8_t* tp, int64_t ql, int64_t tl) {
    if (ql != tl || std::memcmp(qp, tp, static_cast<size_t>(ql)) != 0) return false;
    for (int64_t k = 0; k < ql; ++k)
        if (qp[k] > 3) return false;
    return true;
}

// An extension whose whole query piece matches the target on the diagonal:
// with positive matches that diagonal holds the one best cell of the
// matrix and the one best cell of its last row, so the kernel would report
// exactly this. Fills `r` as the kernel would and returns true.
bool diagonal_extension(const uint8_t* q, const uint8_t* t, int64_t len, int32_t a, int32_t end_bonus,
                        DpResult& r) {
    if (len <= 0 || !identical_bases(q, t, len, len)) return false;
    const int32_t best = to_i32(len * a);
    r.cigar.assign(1, static_cast<uint32_t>(len) << 4 | CIGAR_M);
    r.max = r.mqe = best;
    r.max_q = r.max_t = r.mqe_t = static_cast<int32_t>(len - 1);
    r.reached_end = end_bonus > 0 ? 1 : 0;
    return true;
}

// A short-read gap that is a prefix match, one intron and a suffix match:
// the intron's middle is cut out of the target before the DP and added back
// to the intron afterwards. False when the result does not have that shape.
bool spliced_short_gap(const Kernels& K, const uint8_t* qp, int64_t ql, const uint8_t* tp,
                       int64_t tl, int64_t t_start, int32_t zdrop, DpResult& r) {
    const int64_t fill = 2 * std::max<int64_t>(K.opt.scoring.gap_open2, 0);
    if (ql > 100 || tl < 2 * ql + fill) return false;
    int64_t P = 0, S = 0;
    for (int64_t i = 0; i < ql; ++i) {
        P += qp[i] < 4 && qp[i] == tp[i];
        S += qp[ql - 1 - i] < 4 && qp[ql - 1 - i] == tp[tl - 1 - i];
    }
    if (ql - P - S > 9) return false;
    std::vector<uint8_t> t2;
    t2.reserve(static_cast<size_t>(2 * ql + fill));
    t2.insert(t2.end(), tp, tp + ql);
    t2.insert(t2.end(), static_cast<size_t>(fill), uint8_t{4});
    t2.insert(t2.end(), tp + tl - ql, tp + tl);
    std::vector<uint8_t> junc;
    if (K.splice && K.b.junctions) {
        std::vector<uint8_t> head = K.junctions(t_start, ql, false);
        std::vector<uint8_t> tail = K.junctions(t_start + tl - ql, ql, false);
        junc = std::move(head);
        junc.insert(junc.end(), static_cast<size_t>(fill), K.b.junctions->is_bed() ? 0 : 255);
        junc.insert(junc.end(), tail.begin(), tail.end());
    }
    DpResult s;
    const int64_t t2_len = static_cast<int64_t>(t2.size());
    if (!K.run_split(qp, ql, t2.data(), t2_len, zdrop, junc, s))
        K.run(qp, ql, t2.data(), t2_len, 0, zdrop, -1, APPROX_MAX, junc, s);
    if (s.z_dropped || s.cigar.empty()) return false;
    if ((s.cigar.front() & 0xf) != CIGAR_M || (s.cigar.back() & 0xf) != CIGAR_M) return false;
    size_t introns = 0, intron_at = 0;
    for (size_t k = 0; k < s.cigar.size(); ++k) {
        const uint32_t op = s.cigar[k] & 0xf;
        if (op == CIGAR_I) return false;
        if (op == CIGAR_N) ++introns, intron_at = k;
    }
    if (introns != 1) return false;
    s.cigar[intron_at] += static_cast<uint32_t>(tl - static_cast<int64_t>(t2.size())) << 4;
    r = std::move(s);
    return true;
}

}  // namespace

ScoreMatrix build_score_matrix(const ScoringParams& s) {
    ScoreMatrix m{};
    const int8_t a = to_i8(s.match_score), b = to_i8(-static_cast<int64_t>(s.mismatch_penalty));
    const int8_t ts = s.transition > 0 ? to_i8(-static_cast<int64_t>(s.transition)) : b;
    const int8_t amb = to_i8(-static_cast<int64_t>(s.ambig_penalty));
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const bool transition = (i ^ j) == 2;  // A<->G, C<->T
            m[i * 5 + j] = i == j ? a : (transition ? ts : b);
        }
    for (int k = 0; k < 5; ++k) m[4 * 5 + k] = m[k * 5 + 4] = amb;
    return m;
}

std::pair<size_t, size_t> fix_bad_ends(const Minimizer* a, size_t n, int32_t bw, int64_t min_match) {
    if (n <= 2) return {0, n};
    int64_t mlen = span_of(a[0].y);
    for (size_t i = 1; i < n; ++i) {
        const int64_t dq = pos32(a[i].y) - pos32(a[i - 1].y), dr = pos32(a[i].x) - pos32(a[i - 1].x);
        mlen += std::min({span_of(a[i].y), dq, dr});
    }
    const int64_t limit = std::min(std::max<int64_t>(bw, min_match), mlen / 2);
    const int64_t bw2 = 2 * static_cast<int64_t>(bw);
    size_t first = 0;
    int64_t l = span_of(a[0].y), m = l;
    for (size_t i = 1; i + 1 < n; ++i) {
        if (a[i].y & SEED_LONG_JOIN) break;
        const int64_t dr = pos32(a[i].x) - pos32(a[i - 1].x), dq = pos32(a[i].y) - pos32(a[i - 1].y);
        const int64_t mn = std::min(dr, dq);
        if (std::abs(dr - dq) > l / 2) first = i;
        if (l + mn >= bw2) break;
        m += std::min(span_of(a[i].y), mn);
        if (m >= limit) break;
        l += mn;
    }
    size_t count = n - first;
    l = m = span_of(a[n - 1].y);
    for (size_t i = n - 1; i > first + 1; --i) {
        if (a[i].y & SEED_LONG_JOIN) break;
        const int64_t dr = pos32(a[i].x) - pos32(a[i - 1].x), dq = pos32(a[i].y) - pos32(a[i - 1].y);
        const int64_t mn = std::min(dr, dq);
        if (std::abs(dr - dq) > l / 2) count = i - first;
        if (l + mn >= bw2) break;
        m += std::min(span_of(a[i].y), mn);
        if (m >= limit) break;
        l += mn;
    }
    return {first, count};
}

int32_t compute_seed_extension_score(Codes query, Codes target, const Minimizer& anchor,
                                     int32_t anchor_ext_len, const int8_t* matrix, int32_t gap_open,
                                     int32_t gap_extend) {
    const int64_t x = pos32(anchor.x), y = pos32(anchor.y), s = span_of(anchor.y), L = anchor_ext_len;
    const int64_t qlen = static_cast<int64_t>(query.size()), tlen = static_cast<int64_t>(target.size());
    const int64_t q0 = std::max<int64_t>(0, y + 1 - L - s), q1 = std::min(y + L + 1, qlen);
    const int64_t t0 = std::max<int64_t>(0, x - s - L + 1), t1 = std::min(x + L + 1, tlen);
    if (q1 <= q0 || t1 <= t0) return 0;
    LightweightProfile prof =
        lightweight_profile_init(query.data() + q0, static_cast<int32_t>(q1 - q0), 5, matrix);
    return lightweight_align_i16(prof, target.data() + t0, static_cast<int32_t>(t1 - t0),
                                 static_cast<int16_t>(std::clamp(gap_open, 0, 32767)),
                                 static_cast<int16_t>(std::clamp(gap_extend, 0, 32767)))
        .score;
}

int test_zdrop(Codes query, Codes target, const std::vector<uint32_t>& cigar, const int8_t* matrix,
               const MapOptions& opt) {
    const int64_t q = opt.scoring.gap_open, e = opt.scoring.gap_extend;
    int64_t score = 0, max = std::numeric_limits<int32_t>::min(), max_i = -1, max_j = -1;
    int64_t i = 0, j = 0, max_drop = 0;
    int64_t win[2][2] = {{-1, -1}, {-1, -1}};  // (target, query) at the window's two ends
    auto check = [&](int64_t ti, int64_t qi) {
        if (score < max) {
            const int64_t drop = max - score - e * std::abs((ti - max_i) - (qi - max_j));
            if (drop > max_drop) {
                max_drop = drop;
                win[0][0] = max_i, win[0][1] = max_j, win[1][0] = ti, win[1][1] = qi;
            }
        } else {
            max = score, max_i = ti, max_j = qi;
        }
    };
    const int64_t qn = static_cast<int64_t>(query.size()), tn = static_cast<int64_t>(target.size());
    for (uint32_t w : cigar) {
        const uint32_t op = w & 0xf;
        const int64_t len = w >> 4;
        if (op == CIGAR_M || op == 7 || op == 8) {
            for (int64_t l = 0; l < len; ++l) {
                const int tb = i + l < tn ? std::min<int>(target[i + l], 4) : 4;
                const int qb = j + l < qn ? std::min<int>(query[j + l], 4) : 4;
                score += matrix[tb * 5 + qb];
                check(i + l, j + l);
            }
            i += len, j += len;
        } else if (op == CIGAR_I || op == CIGAR_D || op == CIGAR_N) {
            score -= q + e * len;
            (op == CIGAR_I ? j : i) += len;
            check(i, j);
        }
    }
    const int64_t win_q = win[1][1] - win[0][1], win_t = win[1][0] - win[0][0];
    const bool plain = opt.flags & (FLAG_SPLICE | FLAG_SHORT_READ | FLAG_FORWARD_ONLY | FLAG_REVERSE_ONLY);
    if (!plain && win_t < opt.chaining.max_gap && win_q < opt.chaining.max_gap &&
        max_drop > opt.alignment.zdrop_inv) {
        // The window's query bases, reverse-complemented, against its target.
        const int64_t q_off = win[0][1] + 1, t_off = win[0][0] + 1;
        const int64_t ql = std::min(win_q, qn - q_off), tl = std::min(win_t, tn - t_off);
        if (ql > 0 && tl > 0) {
            std::vector<uint8_t> rc(static_cast<size_t>(ql));
            for (int64_t k = 0; k < ql; ++k) {
                const uint8_t c = query[q_off + k];
                rc[ql - 1 - k] = c >= 4 ? 4 : static_cast<uint8_t>(3 - c);
            }
            LightweightProfile prof =
                lightweight_profile_init(rc.data(), static_cast<int32_t>(ql), 5, matrix);
            const int64_t s =
                lightweight_align_i16(prof, target.data() + t_off, static_cast<int32_t>(tl),
                                      static_cast<int16_t>(std::clamp<int64_t>(q, 0, 32767)),
                                      static_cast<int16_t>(std::clamp<int64_t>(e, 0, 32767)))
                    .score;
            if (s >= static_cast<int64_t>(opt.chaining.min_chain_score) * opt.scoring.match_score &&
                s >= opt.alignment.min_dp_max)
                return 2;
        }
    }
    return max_drop > opt.alignment.zdrop ? 1 : 0;
}

std::pair<int32_t, int32_t> fix_cigar(std::vector<uint32_t>& cigar, Codes query, Codes target,
                                      int64_t query_start, int64_t target_start) {
    int32_t qshift = 0, tshift = 0;
    if (cigar.empty()) return {0, 0};
    bool shrink = false;
    int64_t qo = 0, to = 0;
    const size_t n = cigar.size();
    auto op_of = [&](size_t k) { return cigar[k] & 0xf; };
    auto len_of = [&](size_t k) { return static_cast<int64_t>(cigar[k] >> 4); };
    // (1) Left-align indels between two match runs.
    for (size_t k = 0; k < n; ++k) {
        const uint32_t op = op_of(k);
        const int64_t len = len_of(k);
        if (len == 0) shrink = true;
        if (op == CIGAR_M) {
            qo += len, to += len;
        } else if (op == CIGAR_I || op == CIGAR_D) {
            if (k > 0 && k + 1 < n && op_of(k - 1) == CIGAR_M && op_of(k + 1) == CIGAR_M) {
                const int64_t prev = len_of(k - 1);
                int64_t l = 0;
                if (op == CIGAR_I) {
                    const int64_t base = query_start + qo;
                    for (; l < prev; ++l)
                        if (query[base - 1 - l] != query[base + len - 1 - l]) break;
                } else {
                    const int64_t base = target_start + to;
                    for (; l < prev; ++l)
                        if (target[base - 1 - l] != target[base + len - 1 - l]) break;
                }
                if (l > 0) {
                    cigar[k - 1] -= static_cast<uint32_t>(l) << 4;
                    cigar[k + 1] += static_cast<uint32_t>(l) << 4;
                    qo -= l, to -= l;
                }
                if (l == prev) shrink = true;
            }
            (op == CIGAR_I ? qo : to) += len;
        } else if (op == CIGAR_N) {
            to += len;
        }
    }
    // (2) Runs like 5I6D7I become one insertion and one deletion.
    for (size_t k = 0; k + 2 < n; ++k) {
        const uint32_t o0 = op_of(k), o1 = op_of(k + 1);
        if (!((o0 == CIGAR_I && o1 == CIGAR_D) || (o0 == CIGAR_D && o1 == CIGAR_I))) continue;
        int64_t ins = 0, del = 0;
        size_t l = k;
        for (; l < n; ++l) {
            const uint32_t op = op_of(l);
            if (op == CIGAR_I) ins += len_of(l);
            else if (op == CIGAR_D) del += len_of(l);
            else if (len_of(l) != 0) break;
        }
        if (ins > 0 && del > 0 && l - k > 2) {
            cigar[k] = static_cast<uint32_t>(ins) << 4 | CIGAR_I;
            cigar[k + 1] = static_cast<uint32_t>(del) << 4 | CIGAR_D;
            for (size_t j = k + 2; j < l; ++j) cigar[j] &= 0xf;
            shrink = true;
        }
        k = l - 1;  // the loop's increment moves past the run
    }
    // (3) Drop empty operations and merge equal neighbours.
    if (shrink) {
        std::vector<uint32_t> out;
        out.reserve(n);
        for (uint32_t w : cigar) push_op(out, w);
        cigar.swap(out);
    }
    // (4) An alignment does not start with a gap: move its start past it.
    size_t lead = 0;
    while (lead < cigar.size() && (op_of(lead) == CIGAR_I || op_of(lead) == CIGAR_D)) {
        (op_of(lead) == CIGAR_I ? qshift : tshift) += static_cast<int32_t>(len_of(lead));
        ++lead;
    }
    cigar.erase(cigar.begin(), cigar.begin() + static_cast<ptrdiff_t>(lead));
    return {qshift, tshift};
}

AlignResult align_anchors(std::span<Minimizer> in, Codes query, Codes window, const MapOptions& opt,
                          const ExtensionBounds& b) {
    AlignResult res;
    const size_t n = in.size();
    if (n == 0) return res;
    const int64_t qlen = static_cast<int64_t>(query.size()), tlen = static_cast<int64_t>(window.size());
    const ScoringParams& sc = opt.scoring;
    const AlignmentParams& al = opt.alignment;
    const int64_t a = sc.match_score, q = sc.gap_open, e = sc.gap_extend;
    const int64_t max_gap = opt.chaining.max_gap;
    const bool sr = b.flags & FLAG_SHORT_READ;
    const bool sr_exact = sr && !b.is_hpc;
    const Kernels K(opt, b);
    const bool spliced_sr = K.splice && (b.flags & FLAG_SPLICED_SHORT_READ);
    const int32_t bw = band_of(opt.chaining.bandwidth);
    const int32_t bw_long = std::max(bw, band_of(opt.chaining.bandwidth_long));

    // 1. Which anchors to align through.
    size_t as1 = 0, cnt1 = n;
    if (sr_exact) {
        std::tie(as1, cnt1) = longest_diagonal_run(in.data(), n);
    } else if (b.flags & FLAG_ALL_ANCHORS) {
        // all of them
    } else if (K.splice) {
        if (n >= 3) {
            // Drop an end anchor whose own surroundings score less than the
            // (logarithmic) cost of the gap that links it to the rest.
            auto weak = [&](const Minimizer& end, int64_t gap) {
                const double g = std::log(static_cast<double>(gap)) + al.anchor_ext_shift;
                if (!(g > static_cast<double>(span_of(end.y)))) return false;
                const int32_t s = compute_seed_extension_score(query, window, end, al.anchor_ext_len,
                                                               K.mat.data(), sc.gap_open, sc.gap_extend);
                return g > static_cast<double>(s) / static_cast<double>(a);
            };
            if (weak(in[0], pos32(in[1].x) - pos32(in[0].x))) as1 = 1, cnt1 = n - 1;
            if (weak(in[n - 1], pos32(in[n - 1].x) - pos32(in[n - 2].x))) --cnt1;
        }
    } else {
        std::tie(as1, cnt1) =
            fix_bad_ends(in.data(), n, opt.chaining.bandwidth, 2 * int64_t{opt.chaining.min_chain_score});
        if (cnt1 == 0) return res;
    }
    // The filters mark the caller's anchors, which keep the marks.
    const std::span<Minimizer> A = in.subspan(as1, cnt1);
    if (!sr_exact && cnt1 >= 2) {
        std::vector<size_t> gaps;
        filter_bad_seeds(A, max_gap / 2, gaps);
        filter_bad_seeds_alt(A, max_gap / 2, gaps);
    }
    res.anchor_start = as1;

    // 2. Reference points: where each anchor pins the alignment.
    const int64_t half_k = b.kmer_size / 2;
    auto hpc_point = [&](const Minimizer& m) {
        return Point{run_start(window, pos32(m.x), 0), run_start(query, pos32(m.y), 1)};
    };
    auto start_point = [&](const Minimizer& m) {
        if (b.is_hpc) return hpc_point(m);
        if (sr_exact) return Point{pos32(m.x) - span_of(m.y) + 1, pos32(m.y) - span_of(m.y) + 1};
        return Point{pos32(m.x) - half_k, pos32(m.y) - half_k};
    };
    auto end_point = [&](const Minimizer& m) {
        if (b.is_hpc) return hpc_point(m);
        if (sr_exact) return Point{pos32(m.x) + 1, pos32(m.y) + 1};
        return Point{pos32(m.x) - half_k, pos32(m.y) - half_k};
    };
    const Minimizer& first = A.front();
    const Minimizer& last = A.back();
    const int64_t first_qs = pos32(first.y) - span_of(first.y) + 1;
    const int64_t first_ts = pos32(first.x) - span_of(first.y) + 1;
    auto self_dist = [&](const Minimizer& m) {
        return std::abs(pos32(m.y) - b.window_offset - pos32(m.x));
    };

    auto [rs, qs] = start_point(first);

    // 3. How far left the alignment may extend.
    int64_t qs0, rs0;
    if (sr) {
        qs0 = 0;
        rs0 = std::max<int64_t>(0, rs - qs - extra_reach(al.end_bonus + qs * a - q, e));
    } else if (rs > 0 && qs > 0) {
        const int64_t l = std::min(max_gap, qs);
        const bool no_bounds = b.target_lo < 1 && b.query_lo < 1;
        qs0 = std::min(std::max<int64_t>(no_bounds ? 0 : b.query_lo, qs - l), first_qs);
        const int64_t t = std::min(max_gap, l + extra_reach(l * a - q, e));
        rs0 = std::min(rs, std::min(std::max<int64_t>(no_bounds ? 0 : b.target_lo, rs - std::min(rs, t)),
                                    first_ts));
        qs0 = std::max<int64_t>(qs0, 0), rs0 = std::max<int64_t>(rs0, 0);
    } else {
        qs0 = qs, rs0 = rs;
    }
    if (first.y & SEED_SELF) {
        const int64_t d = self_dist(first);
        qs0 = std::max(qs0, first_qs - d), rs0 = std::max(rs0, first_ts - d);
    }

    // 4. Left extension, on reversed copies so the kernel extends rightwards.
    AnchorScratch& scratch = anchor_scratch();
    std::vector<uint32_t>& cigar = scratch.cigar;
    DpResult& r = scratch.record;  // renewed before each DP call
    cigar.clear();
    cigar.reserve(2 * cnt1 + 8);
    int64_t score = 0;
    int64_t start_q = qs, start_t = rs;  // where the alignment begins
    if (qs > 0 && rs > 0 && qs0 < qs && rs0 < rs && qs <= qlen && rs <= tlen) {
        StageClock clock(PC_LEFT_EXT_NS);
        const int64_t ql = qs - qs0, tl = rs - rs0;
        renew(r);
        if (K.too_big(ql, tl)) {
            r.max_q = r.max_t = -1;
        } else {
            const int32_t zdrop = b.from_inversion ? al.zdrop_inv : al.zdrop;
            if (!(tl >= ql && K.diagonal_extension_ok(zdrop, ql, tl) &&
                  diagonal_extension(query.data() + qs0, window.data() + (rs - ql), ql, sc.match_score,
                                     al.end_bonus, r))) {
                std::vector<uint8_t> qp(query.begin() + qs0, query.begin() + qs);
                std::vector<uint8_t> tp(window.begin() + rs0, window.begin() + rs);
                std::reverse(qp.begin(), qp.end());
                std::reverse(tp.begin(), tp.end());
                K.run(qp.data(), ql, tp.data(), tl, bw, zdrop, al.end_bonus, RIGHT_ALIGN | EXTEND_ONLY | REVERSE_CIGAR,
                      K.junctions(rs0, tl, true), r);
            }
        }
        if (!r.cigar.empty()) {
            append_ops(cigar, r.cigar);
            score = r.max;
        }
        if (r.reached_end)
            start_q = qs0, start_t = rs - r.mqe_t - 1;
        else
            start_q = qs - r.max_q - 1, start_t = rs - r.max_t - 1;
    }

    // 5. Fill the gaps between anchors.
    bool dropped = false;
    {
        StageClock gap_clock(PC_GAP_FILL_NS);
        for (size_t i = sr_exact ? cnt1 - 1 : 1; i < cnt1; ++i) {
            const bool is_last = i + 1 == cnt1;
            if (!is_last && (A[i].y & (SEED_IGNORE | SEED_TANDEM))) continue;
            auto [re, qe] = end_point(A[i]);
            int64_t band;
            if (A[i].y & SEED_LONG_JOIN) {
                band = std::max(qe - qs, re - rs);
            } else if (is_last) {
                band = bw_long;
            } else if (qe - qs < al.min_dp_len || re - rs < al.min_dp_len) {
                continue;  // too short to be worth a DP of its own: join it to the next gap
            } else {
                band = bw_long;
            }
            qs = std::max<int64_t>(qs, 0), rs = std::max<int64_t>(rs, 0);
            qe = std::min(qe, qlen), re = std::min(re, tlen);
            if (cigar.empty()) start_q = qs, start_t = rs;
            if (qe <= qs || re <= rs) continue;
            const int64_t ql = qe - qs, tl = re - rs;
            const uint8_t* qp = query.data() + qs;
            const uint8_t* tp = window.data() + rs;
            renew(r);
            int zdrop_code = 0;
            int64_t diag = 0;
            const bool equal_len = ql == tl && (sr || spliced_sr);
            if (equal_len) diag = diagonal_score(qp, tp, ql, sc);
            if (K.too_big(ql, tl)) {
                r.z_dropped = 1;
                r.max_q = r.max_t = -1;
            } else if (equal_len && diag > (ql - 2) * a - 2 * (q + e)) {
                r.cigar.push_back(static_cast<uint32_t>(ql) << 4 | CIGAR_M);
                r.score = to_i32(diag);
            } else if (K.exact_diagonal_optimal && identical_bases(qp, tp, ql, tl)) {
                // Base for base the same: the diagonal scores every pair as a
                // match, so it is the one optimal global alignment; the DP
                // would find exactly this.
                r.cigar.push_back(static_cast<uint32_t>(ql) << 4 | CIGAR_M);
                r.score = to_i32(ql * a);
            } else if (!(spliced_sr && spliced_short_gap(K, qp, ql, tp, tl, rs, al.zdrop, r))) {
                const std::vector<uint8_t> junc = K.junctions(rs, tl, false);
                if (!K.run_indel(qp, ql, tp, tl, al.zdrop, junc, r))
                    K.run(qp, ql, tp, tl, to_i32(band), al.zdrop, -1, APPROX_MAX, junc, r);
                if (!r.cigar.empty()) {
                    zdrop_code = test_zdrop(Codes(qp, static_cast<size_t>(ql)), Codes(tp, static_cast<size_t>(tl)),
                                            r.cigar, K.mat.data(), opt);
                    if (zdrop_code != 0) {
                        renew(r);
                        K.run(qp, ql, tp, tl, to_i32(band), zdrop_code == 2 ? al.zdrop_inv : al.zdrop, -1, 0,
                              junc, r);
                    }
                }
            }
            append_ops(cigar, r.cigar);
            if (r.z_dropped) {
                score += r.max;
                qs = qs + r.max_q + 1, rs = rs + r.max_t + 1;
                dropped = true;
                // Anchors past the break continue as a mapping of their own.
                int64_t j = static_cast<int64_t>(i) - 1;
                while (j >= 0 && pos32(A[j].x) > rs - 1) --j;
                if (j < 0) j = 0;  // the first anchor always stays: a remainder must be smaller
                const size_t from = as1 + static_cast<size_t>(j) + 1;
                // A remainder needs an anchor even when min_cnt is 0 or negative.
                if (static_cast<int64_t>(cnt1) - (j + 1) >= opt.chaining.min_cnt && from < in.size()) {
                    res.remainder.emplace(in.begin() + static_cast<ptrdiff_t>(from), in.end());
                    res.has_remainder = 1;
                    res.anchor_start = from;
                    res.remainder_is_inversion = zdrop_code == 2;
                }
                break;
            }
            score += r.score == DP_NEG_INF ? r.max : r.score;
            qs = qe, rs = re;
        }
    }

    // 6-7. Right extension from wherever the aligned part ends.
    if (!dropped && cigar.empty()) {
        qs = std::max<int64_t>(qs, 0), rs = std::max<int64_t>(rs, 0);
        start_q = qs, start_t = rs;
    }
    if (!dropped && rs < tlen && qs < qlen && rs >= 0 && qs >= 0) {
        int64_t qe1, re1;
        if (sr) {
            qe1 = qlen;
            re1 = std::min(tlen, rs + (qlen - qs) + extra_reach(al.end_bonus + (qlen - qs) * a - q, e));
        } else {
            const int64_t l = std::min(max_gap, qlen - qs);
            const int64_t extra = extra_reach(l * a - q, e);
            const bool no_bounds = b.query_hi >= qlen && b.target_hi >= tlen;
            qe1 = std::min(qlen, std::max(pos32(last.y) + 1,
                                          std::min(qs + l, no_bounds ? qlen : int64_t{b.query_hi})));
            re1 = std::min(tlen, std::max(pos32(last.x) + 1,
                                          std::min(rs + std::min(tlen - rs, std::min(max_gap, l + extra)),
                                                   no_bounds ? tlen : int64_t{b.target_hi})));
        }
        if (first.y & SEED_SELF) {
            const int64_t d = self_dist(last);
            qe1 = std::min(qe1, pos32(last.y) + d + 1), re1 = std::min(re1, pos32(last.x) + d + 1);
        }
        if (qs < qe1 && rs < re1) {
            StageClock clock(PC_RIGHT_EXT_NS);
            const int64_t ql = qe1 - qs, tl = re1 - rs;
            renew(r);
            if (K.too_big(ql, tl))
                r.max_q = r.max_t = -1;
            else if (!(tl >= ql && K.diagonal_extension_ok(al.zdrop, ql, tl) &&
                       diagonal_extension(query.data() + qs, window.data() + rs, ql, sc.match_score, al.end_bonus,
                                          r)))
                K.run(query.data() + qs, ql, window.data() + rs, tl, bw, al.zdrop, al.end_bonus,
                      EXTEND_ONLY, K.junctions(rs, tl, false), r);
            append_ops(cigar, r.cigar);
            if (!r.cigar.empty()) score += r.max;
            if (r.reached_end)
                rs = rs + r.mqe_t + 1, qs = qe1;
            else
                qs = qs + r.max_q + 1, rs = rs + r.max_t + 1;
        }
    }

    // 8. Tidy the CIGAR and split matches into =/X.
    if (!cigar.empty()) {
        const auto [dq, dt] = fix_cigar(cigar, query, window, start_q, start_t);
        start_q += dq, start_t += dt;
    }
    std::vector<CigarOp> ops = convert_cigar_to_eqx(cigar, query, window, static_cast<size_t>(std::max<int64_t>(start_q, 0)),
                                                    static_cast<size_t>(std::max<int64_t>(start_t, 0)));
    size_t kept = 0;  // equal neighbours merged and empty operations dropped, in place
    for (const CigarOp& op : ops) {
        if (kept > 0 && ops[kept - 1].op == op.op)
            ops[kept - 1].len += op.len;
        else if (op.len > 0)
            ops[kept++] = op;
    }
    ops.resize(kept);
    res.cigar = std::move(ops);
    res.query_start = static_cast<uint64_t>(std::max<int64_t>(start_q, 0));
    res.target_start = static_cast<uint64_t>(std::max<int64_t>(start_t, 0));
    res.query_end = static_cast<uint64_t>(std::max<int64_t>(qs, 0));
    res.target_end = static_cast<uint64_t>(std::max<int64_t>(rs, 0));
    res.score = to_i32(score);
    return res;
}

}  // namespace tessiq
