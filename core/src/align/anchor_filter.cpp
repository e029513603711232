/*
 * Judges which anchors of a chain to trust before base-level alignment. longest_diagonal_run and
 * fix_bad_ends return an index range (start, count) of anchors to use. filter_bad_seeds and
 * filter_bad_seeds_alt mark anchors in place through the SEED_IGNORE and SEED_LONG_JOIN bits of
 * the y word. fix_bad_ends stops trimming at a SEED_LONG_JOIN anchor, so it sees only marks set
 * before it runs. compute_seed_extension_score scores a local alignment around one anchor.
 */
#include "align/anchor_filter.h"

#include <algorithm>
#include <cstdlib>

#include "align/dp/lw.h"

namespace tessiq {

// Requires n ≥ 1 since a[0] is read. A run continues while query and target steps are equal and
// adds each span capped by the step. With span 15 at query 10,20,40 and target 110,120,145, the
// third step breaks the run, so {0,2} with score 25 is returned.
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
        // Strict > keeps the earliest run on ties.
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
}  // namespace

// For each long-gap anchor, looks ahead at up to 10 later ones within max_ext_len bases. diff =
// n_ins + n_del - |n_ins - n_del| is twice the smaller of the summed insertions and deletions: a
// 50 insertion then a 45 deletion give 90 > 40. The best window over 40 is marked ignored up to
// its last gap anchor.
void filter_bad_seeds(std::span<Minimizer> a, int64_t max_ext_len, std::vector<size_t>& K) {
    constexpr int64_t MIN_GAP = 10, DIFF_THRES = 40;
    constexpr size_t MAX_EXT_CNT = 10;
    long_gaps(a, MIN_GAP, K);
    if (K.size() < 2) return;
    const size_t n = K.size();
    int64_t max = 0, max_st = -1, max_en = -1;
    for (size_t k = 0;; ++k) {
        // Once k reaches the best window's last gap (or the list ends) that window is applied and
        // the search restarts, so marked windows never overlap.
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
    // A group starts at a long-gap anchor and absorbs later ones while they stay within max_ext
    // and the bases between consecutive gaps (m) do not exceed the two gaps together.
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
        // A group of two or more gaps marks every anchor from its first gap anchor up to its last
        // as ignored, and the last as the long join.
        if (l > k + 1) {
            const size_t end = K[l - 1];
            for (size_t j = K[k]; j < end; ++j) a[j].y |= SEED_IGNORE;
            a[end].y |= SEED_LONG_JOIN;
        }
        k = l;
    }
}

std::pair<size_t, size_t> fix_bad_ends(const Minimizer* a, size_t n, int32_t bw, int64_t min_match) {
    // Chains of two or fewer anchors are returned whole.
    if (n <= 2) return {0, n};
    int64_t mlen = span_of(a[0].y);
    for (size_t i = 1; i < n; ++i) {
        const int64_t dq = pos32(a[i].y) - pos32(a[i - 1].y), dr = pos32(a[i].x) - pos32(a[i - 1].x);
        mlen += std::min({span_of(a[i].y), dq, dr});
    }
    // limit is the matched length to scan from each end: the larger of bw and min_match, but at
    // most half the chain's estimated matches.
    const int64_t limit = std::min(std::max<int64_t>(bw, min_match), mlen / 2);
    const int64_t bw2 = 2 * static_cast<int64_t>(bw);
    size_t first = 0;
    int64_t l = span_of(a[0].y), m = l;
    for (size_t i = 1; i + 1 < n; ++i) {
        if (a[i].y & SEED_LONG_JOIN) break;
        const int64_t dr = pos32(a[i].x) - pos32(a[i - 1].x), dq = pos32(a[i].y) - pos32(a[i - 1].y);
        const int64_t mn = std::min(dr, dq);
        // A step whose indel exceeds half the length walked so far moves the start past it; the
        // walk stops at 2*bw of length, at limit matched bases, or at a long-join anchor.
        if (std::abs(dr - dq) > l / 2) first = i;
        if (l + mn >= bw2) break;
        m += std::min(span_of(a[i].y), mn);
        if (m >= limit) break;
        l += mn;
    }
    size_t count = n - first;
    l = m = span_of(a[n - 1].y);
    // The backward walk stops above first + 1, so a trimmed range keeps at least two anchors.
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

// Cuts anchor_ext_len bases beyond each side of the anchor on query and target, clamped to the
// sequence ends, and returns the 16-bit local aligner's best score; an empty window scores 0.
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

}  // namespace tessiq
