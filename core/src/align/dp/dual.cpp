// Dual-affine (two-piece gap cost) kernel: the scalar reference, the vector
// wrappers, the SSE2 baseline and the dispatcher with its compare mode.
#include <emmintrin.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "align/dp/common.h"
#include "align/dp/vector_common.h"
#include "config/env_flags.h"

namespace tessiq {

namespace dp_sse2 {
#include "align/dp/lanes.h"
#include "align/dp/exact_max.h"
#include "align/dp/family_body.h"
#include "align/dp/dual_impl.h"
void dual_kernel(const VectorArgs& a, DpScores& o) { dual_body(a, o); }
void dual_recompute(const VectorArgs& a, int64_t r0, int64_t r, int64_t t) { recompute_rows<DualFamily>(a, r0, r, t); }
}  // namespace dp_sse2

int64_t dp_exact_row_pos(const std::vector<int32_t>& row, int64_t st, int64_t en, bool narrow) {
    const int32_t M = *std::max_element(row.begin() + st, row.begin() + en + 1);
    if (!narrow) return dp_sse2::four_lane_pos(row.data(), st, en, M);
    const std::vector<int16_t> h(row.begin(), row.end());
    return dp_sse2::four_lane_pos(h.data(), st, en, static_cast<int16_t>(M));
}

void extend_dual_affine_scalar(TESSIQ_DUAL_ARGS) {
    if (tlen <= 0 || qlen <= 0 || m < 2) return;
    dp_check_matrix(m, mat_len);
    result.max = 0;
    result.max_q = result.max_t = -1;
    result.mqe = result.mte = result.score = DP_NEG_INF;
    const int64_t W = w < 0 ? std::max(qlen, tlen) : w;
    const int32_t qe = q + e, qe2 = q2 + e2;
    const int8_t amb = ambiguous_score(m, mat, static_cast<int8_t>(-e2));
    const int8_t edge = dual_band_edge(q, q2, mat[0]);
    const bool score_only = flags & SCORE_ONLY, right = flags & RIGHT_ALIGN;
    const bool generic = flags & GENERIC_SCORE, approx_max = flags & APPROX_MAX;
    const bool approx_drop = flags & APPROX_DROP;
    const size_t n = size_t(tlen) + 16;
    std::vector<int8_t> u(n, int8_t(-qe)), v(n, int8_t(-qe)), x(n, int8_t(-qe)), y(n, int8_t(-qe));
    std::vector<int8_t> x2(n, int8_t(-qe2)), y2(n, int8_t(-qe2));
    std::vector<int32_t> H(approx_max ? 0 : n, 0);
    std::vector<uint8_t> qr(query, query + qlen);
    std::reverse(qr.begin(), qr.end());
    const int64_t n_rows = int64_t(qlen) + tlen - 1;
    const int64_t band = std::min<int64_t>({W + 1, qlen, tlen});
    const size_t n_col = size_t(16 * ((band + 15) / 16) + 16);
    std::vector<uint8_t> dir;
    std::vector<int32_t> row_start, row_end;
    if (!score_only) {
        dir.assign(size_t(n_rows) * n_col, 0);
        row_start.assign(n_rows, 0);
        row_end.assign(n_rows, 0);
    }
    auto lead = [&](int64_t r) { return dp_sse2::border_step(r, q, e, q2, e2); };
    auto subst = [&](int a, int b) -> int8_t {
        if (generic) return mat[std::min(a, m - 1) * m + std::min(b, m - 1)];
        if (a == m - 1 || b == m - 1) return amb;
        return a == b ? mat[0] : mat[1];
    };
    DpScores o = scores_of(result);
    int64_t last_st = -1, last_en = -1, t0 = 0, H0 = 0;
    for (int64_t r = 0; r < n_rows; ++r) {
        const int64_t st = std::max({int64_t(0), r - qlen + 1, (r - W + 1) >> 1});
        const int64_t en = std::min({int64_t(tlen) - 1, r, (r + W) >> 1});
        if (st > en) {
            o.z_dropped = 1;
            break;
        }
        int8_t xc, vc, x2c;
        if (st == 0) {
            xc = int8_t(-qe);
            x2c = int8_t(-qe2);
            vc = lead(r);
        } else if (st - 1 >= last_st && st - 1 <= last_en) {
            xc = x[st - 1];
            vc = v[st - 1];
            x2c = x2[st - 1];
        } else {  // the cell above the first cell lies outside the band
            xc = x2c = 0;
            vc = edge;
        }
        if (en >= r) {
            y[r] = int8_t(-qe);
            y2[r] = int8_t(-qe2);
            u[r] = lead(r);
        } else if (en > last_en) {  // the cell left of the last cell lies outside
            y[en] = y2[en] = 0;
            u[en] = edge;
        }
        uint8_t* drow = score_only ? nullptr : &dir[size_t(r) * n_col];
        if (drow) {
            row_start[r] = int32_t(st);
            row_end[r] = int32_t(en);
        }
        for (int64_t t = st; t <= en; ++t) {
            const int8_t s = subst(target[t], qr[qlen - 1 - r + t]);
            const int8_t a = int8_t(xc + vc), b = int8_t(y[t] + u[t]);
            const int8_t a2 = int8_t(x2c + vc), b2 = int8_t(y2[t] + u[t]);
            const int8_t z0 = std::max({s, a, b});
            int8_t z = std::max({z0, a2, b2});
            uint8_t d;
            if (!right)
                d = b2 > std::max(z0, a2) ? 4 : a2 > z0 ? 3 : b > std::max(s, a) ? 2 : a > s ? 1 : 0;
            else
                d = b2 >= std::max({s, a, b, a2}) ? 4 : a2 >= z0 ? 3 : b >= std::max(s, a) ? 2
                    : a >= s ? 1 : 0;
            z = std::min(z, mat[0]);
            const int8_t u_old = u[t], x_old = x[t], v_old = v[t], x2_old = x2[t];
            u[t] = int8_t(z - vc);
            v[t] = int8_t(z - u_old);
            const int8_t zq = int8_t(z - q), zq2 = int8_t(z - q2);
            const int8_t ta = int8_t(a - zq), tb = int8_t(b - zq);
            const int8_t ta2 = int8_t(a2 - zq2), tb2 = int8_t(b2 - zq2);
            x[t] = ta >= 1 ? int8_t(ta - qe) : int8_t(-qe);
            y[t] = tb >= 1 ? int8_t(tb - qe) : int8_t(-qe);
            x2[t] = ta2 >= 1 ? int8_t(ta2 - qe2) : int8_t(-qe2);
            y2[t] = tb2 >= 1 ? int8_t(tb2 - qe2) : int8_t(-qe2);
            const int lim = right ? 0 : 1;
            if (ta >= lim) d |= 0x08;
            if (tb >= lim) d |= 0x10;
            if (ta2 >= lim) d |= 0x20;
            if (tb2 >= lim) d |= 0x40;
            xc = x_old;
            vc = v_old;
            x2c = x2_old;
            if (drow) drow[t - st] = d;
        }
        if (approx_max) {
            if (dp_sse2::path_scores(u.data(), v.data(), qe, r, st, en, qlen, tlen, approx_drop, zdrop, e2, t0,
                            H0, o))
                break;
        } else if (dp_sse2::exact_scores(H.data(), u.data(), v.data(), qe, r, st, en, last_st, qlen,
                                               tlen, zdrop, e2, o)) {
            break;
        }
        last_st = st;
        last_en = en;
    }
    if (approx_max && o.score == DP_NEG_INF) o.score = o.max;
    store_scores(result, o);
    if (!score_only)
        dp_traceback(result, qlen, tlen, end_bonus, flags, n_col, dir.data(), row_start.data(),
                     row_end.data(), false, 0);
}

namespace {

void run_dual_vector(SimdLevel level, TESSIQ_DUAL_ARGS) {
    if (tlen <= 0 || qlen <= 0 || m < 2) return;
    dp_check_matrix(m, mat_len);
    if (q2 + e2 < q + e) {
        std::swap(q, q2);
        std::swap(e, e2);
    }
    result.max = 0;
    result.max_q = result.max_t = -1;
    result.mqe = result.mte = result.score = DP_NEG_INF;
    const int64_t W = w < 0 ? std::max(qlen, tlen) : w;
    VectorArgs a{};
    a.w = W;
    a.q = q;
    a.e = e;
    a.q2 = q2;
    a.e2 = e2;
    a.match = mat[0];
    a.mismatch = mat[1];
    a.amb = ambiguous_score(m, mat, static_cast<int8_t>(-e2));
    a.band_edge = dual_band_edge(q, q2, mat[0]);
    const bool need_h = !(flags & APPROX_MAX);
    const int64_t band_cells = std::min<int64_t>({W + 1, qlen, tlen});
    VectorScratch scratch(a, query, qlen, target, tlen, m, mat, zdrop, flags, band_cells, 64, need_h,
                          size_t(lane_bytes(level)), checkpoint_shift(flags, qlen, tlen, band_cells));
    DpScores o = scores_of(result);
    vector_kernel(level, DpFamily::Dual)(a, o);
    store_scores(result, o);
    vector_traceback(result, a, level, DpFamily::Dual, end_bonus, false, 0);
}

void write_line(const char* text) {
    size_t len = std::strlen(text);
    while (len > 0) {
        const ssize_t n = ::write(2, text, len);
        if (n <= 0) return;
        text += n;
        len -= size_t(n);
    }
}

std::string report_line(const char* who, const DpResult& r) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "  %s score=%6d max=%6d max_q=%4d max_t=%4d mqe=%6d mqe_t=%4d mte=%6d mte_q=%4d "
                  "re=%d zd=%d\n",
                  who, r.score, r.max, r.max_q, r.max_t, r.mqe, r.mqe_t, r.mte, r.mte_q,
                  r.reached_end, r.z_dropped);
    return line;
}

// Runs the SSE2 baseline beside the scalar reference and reports, on
// standard error, any field where they differ. The caller gets the scalar
// result.
void compare_dual(TESSIQ_DUAL_ARGS) {
    DpResult simd;
    extend_dual_affine2_impl(query, qlen, target, tlen, m, mat, mat_len, q, e, q2, e2, w, zdrop,
                             end_bonus, flags, simd);
    extend_dual_affine_scalar(query, qlen, target, tlen, m, mat, mat_len, q, e, q2, e2, w, zdrop,
                              end_bonus, flags, result);
    for (const std::string& line :
         dp_mismatch_report(qlen, tlen, w, zdrop, end_bonus, flags, simd, result))
        write_line(line.c_str());
}

}  // namespace

std::vector<std::string> dp_mismatch_report(int32_t qlen, int32_t tlen, int32_t w, int32_t zdrop,
                                            int32_t end_bonus, int32_t flags, const DpResult& simd,
                                            const DpResult& s) {
    if (s.score == simd.score && s.mqe == simd.mqe && s.max == simd.max &&
        s.reached_end == simd.reached_end && s.max_q == simd.max_q && s.max_t == simd.max_t &&
        s.mqe_t == simd.mqe_t && s.mte == simd.mte && s.mte_q == simd.mte_q &&
        s.z_dropped == simd.z_dropped)
        return {};
    std::vector<std::string> lines;
    char line[256];
    std::snprintf(line, sizeof line, "DP MISMATCH qlen=%d tlen=%d bandwidth=%d z_drop=%d eb=%d flags=0x%x\n",
                  qlen, tlen, w, zdrop, end_bonus, unsigned(flags));
    lines.push_back(line);
    lines.push_back(report_line("SIMD:  ", simd));
    lines.push_back(report_line("Scalar:", s));
    if (s.cigar != simd.cigar) {
        std::snprintf(line, sizeof line, "  CIGAR differs: scalar_ops=%zu simd_ops=%zu\n",
                      s.cigar.size(), simd.cigar.size());
        lines.push_back(line);
    }
    return lines;
}

void extend_dual_affine2_impl(TESSIQ_DUAL_ARGS) {
    run_dual_vector(SimdLevel::Sse2, query, qlen, target, tlen, m, mat, mat_len, q, e, q2, e2, w,
                    zdrop, end_bonus, flags, result);
}
void extend_dual_affine41_impl(TESSIQ_DUAL_ARGS) {
    run_dual_vector(SimdLevel::Sse41, query, qlen, target, tlen, m, mat, mat_len, q, e, q2, e2, w,
                    zdrop, end_bonus, flags, result);
}
void extend_dual_affine_avx2_fn(TESSIQ_DUAL_ARGS) {
    run_dual_vector(SimdLevel::Avx2, query, qlen, target, tlen, m, mat, mat_len, q, e, q2, e2, w,
                    zdrop, end_bonus, flags, result);
}
void extend_dual_affine_avx512_fn(TESSIQ_DUAL_ARGS) {
    run_dual_vector(SimdLevel::Avx512, query, qlen, target, tlen, m, mat, mat_len, q, e, q2, e2, w,
                    zdrop, end_bonus, flags, result);
}

namespace {

// An upper bound on the score of every global path over qlen x tlen cells
// that reaches a diagonal (target minus query position) of w or more, or of
// -w or less. Reaching +w takes at least w deleted bases and, to come back
// to the end's diagonal d, at least w - d inserted ones; the gap costs are
// subadditive (no cost is negative), so gaps of those totals cost at least
// one gap of each total; every pair left scores at most `best_pair` (>= 0).
int64_t outside_band_bound(int64_t qlen, int64_t tlen, int64_t w, int64_t best_pair, int32_t q, int32_t e,
                           int32_t q2, int32_t e2) {
    // a gap of each length charged by the cheaper pair, as on the border
    auto gap_cost = [&](int64_t len) { return dp_sse2::border_cost(len, q, e, q2, e2); };
    const int64_t d = tlen - qlen;
    int64_t bound = INT64_MIN;
    if (w <= tlen)
        bound = (tlen - w) * best_pair - gap_cost(w) - gap_cost(w - d);
    if (w <= qlen)
        bound = std::max(bound, (qlen - w) * best_pair - gap_cost(w) - gap_cost(w + d));
    return bound;
}

// Cells beyond the end's diagonal that the thread's last global run needed
// (the first band of the next one tries as many): gaps of neighbouring
// pieces look alike. It changes only how fast a result is found.
thread_local int64_t GLOBAL_BAND_MARGIN = 24;

}  // namespace

bool extend_dual_indel(TESSIQ_DUAL_ARGS) {
    (void)zdrop, (void)end_bonus;  // no z-drop without APPROX_DROP; no end bonus in a global run
    if (flags != APPROX_MAX || m != 5 || qlen < 2 || tlen < 2 || qlen > SHAPE_SHORTCUT_MAX_LEN ||
        tlen > SHAPE_SHORTCUT_MAX_LEN || q < 0 || e < 0 || q2 < 0 || e2 < 0 || (q == q2 && e == e2))
        return false;
    dp_check_matrix(m, mat_len);
    if (q2 + e2 < q + e) {  // the pairs in the kernel's order, which picks its ambiguous score
        std::swap(q, q2);
        std::swap(e, e2);
    }
    const int32_t amb = ambiguous_score(m, mat, static_cast<int8_t>(-e2));
    // Far from the 8-bit range of the kernel's cells, where its scores are
    // exact whatever the lengths.
    if (q2 + e2 > 64 || std::max({std::abs(int32_t{mat[0]}), std::abs(int32_t{mat[1]}), std::abs(amb)}) > 32)
        return false;
    const bool deletion = tlen > qlen;
    const int32_t n = deletion ? qlen : tlen;  // aligned pairs
    const int64_t gap = deletion ? tlen - qlen : qlen - tlen;
    if (w >= 0 && w <= gap) return false;  // the band must hold the path's diagonals
    // Every other alignment has two gaps or more, of max(gap, 2) bases in
    // all, each costing at least the cheaper opening plus the cheaper
    // extension per base; its pairs score at most n times the best
    // substitution. An alignment of this shape strictly above that bound is
    // the kernel's unique path family, and the first best split its
    // traceback.
    const int64_t other_min =
        2 * int64_t{std::min(q, q2)} + int64_t{std::min(e, e2)} * std::max<int64_t>(gap, 2);
    const int64_t gap_cost = gap == 0 ? 0 : std::min(q + int64_t{e} * gap, q2 + int64_t{e2} * gap);
    // Pair k of the head is (query k, target k); pair k of the tail is
    // (query k, target k + gap) for a deletion, (query k + gap, target k)
    // for an insertion. With no gap both are the one diagonal.
    int64_t sum, i_best;
    if (!first_split_within(query, target, deletion ? query : query + gap, deletion ? target + gap : target, n,
                            mat[0], mat[1], amb, other_min - gap_cost, sum, i_best))
        return false;
    if (gap > 0 && (i_best == 0 || i_best == n)) return false;  // a gap at a border: the kernel decides
    const int64_t best = sum - gap_cost;
    // the record as the kernel leaves it (its path mode tracks no maximum)
    result.max = 0;
    result.max_q = result.max_t = -1;
    result.mqe = result.mte = DP_NEG_INF;
    result.score = int32_t(best);
    if (gap == 0) {
        result.cigar.assign({uint32_t(n) << 4 | CIGAR_M});
    } else {
        const uint32_t op = deletion ? CIGAR_D : CIGAR_I;
        result.cigar.assign({uint32_t(i_best) << 4 | CIGAR_M, uint32_t(gap) << 4 | op,
                             uint32_t(n - i_best) << 4 | CIGAR_M});
    }
    return true;
}

void extend_dual_affine_global(TESSIQ_DUAL_ARGS) {
    if (extend_dual_indel(query, qlen, target, tlen, m, mat, mat_len, q, e, q2, e2, w, zdrop, end_bonus, flags,
                          result))
        return;
    const int64_t full = w < 0 ? std::max(qlen, tlen) : w;
    const int64_t d = std::abs(int64_t{tlen} - qlen);
    // A band of w holds up to w + 1 cells per anti-diagonal: widened to what
    // its vector steps cover anyway, it proves more pieces at no cost.
    const SimdLevel level = select_dp_level();
    int64_t first = d + GLOBAL_BAND_MARGIN;
    if (level != SimdLevel::Scalar) first = covered_cells(lane_bytes(level), first + 1) - 1;
    if ((flags & ~GENERIC_SCORE) != APPROX_MAX || (q == q2 && e == e2) || q < 0 || e < 0 || q2 < 0 || e2 < 0 ||
        qlen <= 0 || tlen <= 0 || m < 2 || first >= full)
        return extend_dual_affine(query, qlen, target, tlen, m, mat, mat_len, q, e, q2, e2, w, zdrop, end_bonus,
                                  flags, result);
    dp_check_matrix(m, mat_len);
    // At least 0: with fewer pairs than the most, a path could score more.
    int64_t best_pair = std::max<int64_t>(0, ambiguous_score(m, mat, static_cast<int8_t>(-e2)));
    for (int k = 0; k < m * m; ++k) best_pair = std::max<int64_t>(best_pair, mat[k]);
    // A band holds every best path once the score found in it beats every
    // path that leaves it: the full band then has the same best score, and
    // along the path its traceback takes every cell holds the same value and
    // every other choice at most its full-band value, so the same CIGAR.
    auto holds = [&](int64_t band, int64_t score) {
        return score > outside_band_bound(qlen, tlen, band, best_pair, q, e, q2, e2);
    };
    extend_dual_affine(query, qlen, target, tlen, m, mat, mat_len, q, e, q2, e2, int32_t(first), zdrop,
                       end_bonus, flags, result);
    if (result.z_dropped) {  // the band lost the end: no bound to go by
        result = DpResult{};
        return extend_dual_affine(query, qlen, target, tlen, m, mat, mat_len, q, e, q2, e2, w, zdrop, end_bonus,
                                  flags, result);
    }
    // The best path scores at least what the narrow band found: the
    // narrowest band that this score proves.
    int64_t band = d + 1;
    while (band < full && !holds(band, result.score)) ++band;
    // A little more than this run needed: a second run costs more than the
    // few cells it adds (a few runs of each kind of read, tried).
    GLOBAL_BAND_MARGIN = std::clamp<int64_t>(band - d + 12, 8, 1 << 20);
    if (band <= first) return;
    result = DpResult{};
    extend_dual_affine(query, qlen, target, tlen, m, mat, mat_len, q, e, q2, e2, int32_t(std::min(band, full)),
                       zdrop, end_bonus, flags, result);
}

void extend_dual_affine(TESSIQ_DUAL_ARGS) {
    if (q == q2 && e == e2)
        return extend_single_affine(query, qlen, target, tlen, m, mat, mat_len, q, e, w, zdrop,
                                    end_bonus, flags, result);
    if (q2 + e2 < q + e) {
        std::swap(q, q2);
        std::swap(e, e2);
    }
    const SimdLevel level = select_dp_level();
    if (level == SimdLevel::Scalar) {
        if (COMPARE_SCALAR.on())
            return compare_dual(query, qlen, target, tlen, m, mat, mat_len, q, e, q2, e2, w, zdrop,
                                end_bonus, flags, result);
        return extend_dual_affine_scalar(query, qlen, target, tlen, m, mat, mat_len, q, e, q2, e2,
                                         w, zdrop, end_bonus, flags, result);
    }
    run_dual_vector(level, query, qlen, target, tlen, m, mat, mat_len, q, e, q2, e2, w, zdrop,
                    end_bonus, flags, result);
}

}  // namespace tessiq
