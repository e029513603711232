#include "align/kernel_call.h"

#include <cstdlib>
#include <cstring>

#include "align/dp/lw.h"

namespace tessiq {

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
            const std::vector<uint8_t> rc = reverse_complement(query.subspan(size_t(q_off), size_t(ql)));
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

}  // namespace tessiq
