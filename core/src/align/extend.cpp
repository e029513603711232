#include "align/extend.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tessiq {

namespace {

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

}  // namespace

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
