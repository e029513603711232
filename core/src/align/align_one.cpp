/*
 * Turns one chain-level mapping into a base-level alignment. align_single_mapping sizes a target
 * window around the anchors and unpacks those bases into caller scratch. It rebases the anchors to
 * the window and runs the anchor-guided aligner, then maps coordinates back, may rescue spliced
 * ends, splits off a continuation mapping after a z-drop break, and fills statistics from the
 * operations. align_with_strand_choice calls it once per transcript strand and keeps the better
 * run, make_texts builds cs/MD/ds strings later for kept results, and inversion_step, run after
 * each append, aligns the reverse-complemented gap between the last two pieces. The mutable
 * QueryContext fields (rescue memos, anchor scratch, kernel memo) are written during these calls.
 */
#include "align/align_one.h"

#include <algorithm>
#include <cstdlib>

#include "align/chain.h"
#include "align/dp/lw.h"
#include "align/index.h"
#include "align/junc.h"
#include "align/splice_rescue.h"

namespace tessiq {
namespace {


// Clamps a signed coordinate or count to zero before it turns unsigned, so a negative window edge
// or estimate never wraps to a huge value.
uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// Bases matched and bases spanned, estimated from the anchors alone.
std::pair<uint64_t, uint64_t> anchor_estimates(const std::vector<Minimizer>& a) {
    if (a.empty()) return {0, 0};
    // Each later anchor adds its span to the matches, capped by both steps so overlapping seeds
    // are not counted twice, and adds the larger step to the block. Example: span 15 at
    // (q,t)=(20,100) then (30,112) gives mlen=15+min(15,10,12)=25 and blen=15+12=27.
    int64_t mlen = span_of(a[0].y), blen = mlen;
    for (size_t i = 1; i < a.size(); ++i) {
        const int64_t dq = pos32(a[i].y) - pos32(a[i - 1].y), dr = pos32(a[i].x) - pos32(a[i - 1].x);
        mlen += std::min({span_of(a[i].y), dq, dr});
        blen += std::max(dq, dr);
    }
    // Steps that go backwards can drive the sums negative; both are clamped to 0.
    return {non_negative(mlen), non_negative(blen)};
}

// The fields a result takes from its mapping.
void copy_mapping_fields(const Mapping& m, AlnResult& r) {
    r.target_id = m.target_id;
    r.strand = m.strand;
    r.hash = m.hash;
    r.chain_score = m.chain_score;
    r.chain_sub_score = m.sub_score;
    r.chain_n_sub = m.n_sub;
    r.chain_divergence = m.divergence;
    // is_primary is the complement of the mapping's secondary flag here; inversion_step sets it
    // directly on the results it builds.
    r.is_secondary = m.is_secondary != 0;
    r.is_primary = !r.is_secondary;
}

// Statistics and ranking score of an alignment whose operations start at
// query[qs] and target[ts]; the operations move into the result.
void fill_from_ops(AlnResult& r, DpRecalcInfo& recalc, std::vector<CigarOp>&& ops, Codes query,
                   Codes target, size_t qs, size_t ts, const QueryContext& qc, uint64_t flags,
                   const ScoreMatrix& mat) {
    // Offsets are clamped to the sequence length, so an offset past the end gives an empty span
    // instead of an out-of-range view.
    const Codes q = query.subspan(std::min(qs, query.size()));
    const Codes t = target.subspan(std::min(ts, target.size()));
    // Log gap scoring is off for both short-read modes and on for every other mode.
    const bool log_gaps = !(flags & (FLAG_SHORT_READ | FLAG_SPLICED_SHORT_READ));
    // dp_max and dp_max0 start equal; align_with_strand_choice later changes only dp_max.
    r.dp_max = r.dp_max0 = compute_alignment_score_max(ops, mat.data(), qc.opt.scoring.gap_open,
                                                       qc.opt.scoring.gap_extend, q, t, log_gaps);
    // Recalculation info and statistics are read from ops before the operations are moved into the
    // result on the last line.
    recalc = DpRecalcInfo::from_ops(ops);
    const CigarStats st = CigarStats::from_cigar(ops, q, t);
    r.matches = st.matches;
    r.block_len = st.block_len;
    r.n_ambiguous = st.n_ambiguous;
    r.divergence = st.divergence;
    r.edit_distance = st.edit_distance;
    r.is_spliced = st.has_intron;
    r.cigar = std::move(ops);
}

// The anchors the target window is sized for: as the aligner chooses them,
// except that spliced mode and a fully trimmed chain keep them all.
std::pair<size_t, size_t> window_anchor_range(const std::vector<Minimizer>& a, const MapOptions& opt,
                                              uint64_t flags, bool sr_exact) {
    const size_t n = a.size();
    // Exact short-read mode sizes the window on the single longest run of same-diagonal anchors.
    if (sr_exact) return longest_diagonal_run(a.data(), n);
    if ((flags & FLAG_ALL_ANCHORS) || opt.filtering.is_splice) return {0, n};
    // fix_bad_ends trims unreliable anchors from both ends, with twice the minimum chain score as
    // its matched-length target.
    auto [first, count] =
        fix_bad_ends(a.data(), n, opt.chaining.bandwidth, 2 * int64_t{opt.chaining.min_chain_score});
    // A range with no anchors falls back to the whole chain, so the caller's A[as1 + cnt1 - 1]
    // stays in range.
    if (count == 0) return {0, n};
    return {first, count};
}

// The rescue of spliced ends, remembered per query: the strand choice
// aligns each mapping twice, mostly to the same alignment.
bool rescue_once(SplicedEnds& se, Codes query, const Index& index, const Mapping& m, const MapOptions& opt,
                 const QueryContext& qc) {
    // A memo matches on target, strand, both intervals and the exact incoming operations; a match
    // replays the stored outcome without calling the rescue again.
    for (const RescueMemo& r : qc.rescues)
        if (r.target_id == m.target_id && r.strand == m.strand && r.qs == se.qs && r.qe == se.qe && r.ts == se.ts &&
            r.te == se.te && r.cigar_in == se.cigar) {
            // A remembered failure leaves se untouched.
            if (!r.changed) return false;
            se.cigar = r.cigar_out;
            se.qs = r.out_qs, se.qe = r.out_qe, se.ts = r.out_ts, se.te = r.out_te;
            // The score is not part of the key, so the stored change is added to the current score
            // instead of replacing it.
            se.score += r.score_delta;
            return true;
        }
    RescueMemo memo;
    memo.target_id = m.target_id, memo.strand = m.strand, memo.cigar_in = se.cigar;
    memo.qs = se.qs, memo.qe = se.qe, memo.ts = se.ts, memo.te = se.te;
    // Kept because rescue_spliced_ends updates se.score in place; the memo stores only the
    // difference.
    const int64_t score_before = se.score;
    memo.changed = rescue_spliced_ends(se, query, index, static_cast<uint32_t>(m.target_id), opt, qc.junctions);
    if (memo.changed) {
        memo.cigar_out = se.cigar;
        memo.out_qs = se.qs, memo.out_qe = se.qe, memo.out_ts = se.ts, memo.out_te = se.te;
        memo.score_delta = se.score - score_before;
    }
    // Failed attempts are remembered too, so a second strand pass skips them as well.
    qc.rescues.push_back(std::move(memo));
    return memo.changed;
}

}  // namespace

// Returns the result with its recalculation info. When the aligner broke at a z-drop with anchors
// left over, it also returns a continuation mapping that carries those anchors.
SingleAlignment align_single_mapping(const Mapping& m, const QueryContext& qc,
                                     std::vector<uint8_t>& window, uint64_t flags) {
    SingleAlignment out;
    AlnResult& r = out.result;
    const MapOptions& opt = qc.opt;
    const Index& index = qc.index;
    const int64_t qlen = static_cast<int64_t>(qc.fwd.size());
    // Anchor estimates are computed up front but used only by the path without operations below.
    const auto [mlen, blen] = anchor_estimates(m.anchors);
    copy_mapping_fields(m, r);
    r.anchor_count = non_negative(m.anchor_count);
    r.piece_score = m.score;

    // With no operations requested, or no anchors, the result takes the mapping's own coordinates
    // and score and the anchor estimates for matches and block length; no bases are read.
    if (!qc.sw.do_cigar || m.anchors.empty()) {
        r.matches = mlen;
        r.block_len = blen;
        r.query_start = m.query_start, r.query_end = m.query_end;
        r.target_start = non_negative(m.target_start), r.target_end = non_negative(m.target_end);
        r.score = r.dp_max = r.dp_max0 = m.score;
        return out;
    }
    // Base-level alignment needs target bases, so an index built without them raises an
    // InvalidInput error.
    if (!index.has_sequences())
        throw Error(ErrorKind::InvalidInput,
                    "the index holds no target bases: base-level alignment needs them");

    // Target window.
    const ScoringParams& sc = opt.scoring;
    const int64_t a = sc.match_score, q = sc.gap_open, e = sc.gap_extend;
    const int64_t max_gap = opt.chaining.max_gap;
    const bool sr = flags & FLAG_SHORT_READ;
    // sr_exact only picks the longest-diagonal anchor range; a homopolymer-compressed index takes
    // the window from the mapping ends anyway.
    const bool sr_exact = sr && !index.homopolymer_compressed;
    const int64_t T = static_cast<int64_t>(index.seqs[m.target_id].len);
    const std::vector<Minimizer>& A = m.anchors;
    // f and l, the first and last anchors of the chosen range, are the only anchors that shape the
    // short-read and generic windows.
    const auto [as1, cnt1] = window_anchor_range(A, opt, flags, sr_exact);
    const Minimizer& f = A[as1];
    const Minimizer& l = A[as1 + cnt1 - 1];
    const int64_t half_k = static_cast<int64_t>(index.kmer_size / 2);
    int64_t ws, we;
    // Compressed coordinates: the mapping's own ends are padded by twice max_gap on each side.
    if (index.homopolymer_compressed) {
        ws = m.target_start - 2 * max_gap;
        we = m.target_end + 2 * max_gap;
    } else if (sr) {
        // fq is the query length before the first anchor starts. The window reaches that far left
        // of the anchor's target start, plus the extra_reach that the head's best score (fq*a +
        // end_bonus - q) allows at extension cost e. The right edge mirrors this with rest, the
        // query bases after the last anchor.
        const int64_t fq = pos32(f.y) - span_of(f.y) + 1;
        ws = (pos32(f.x) - span_of(f.y) + 1) - (fq + extra_reach(fq * a + opt.alignment.end_bonus - q, e));
        const int64_t rest = qlen - (pos32(l.y) + 1);
        we = (pos32(l.x) + 1) + rest + extra_reach(rest * a + opt.alignment.end_bonus - q, e);
    } else {
        // Anchor positions are last bases; moving them back half a k-mer approximates the seed
        // centres.
        const int64_t rs = pos32(f.x) - half_k, qs = pos32(f.y) - half_k;
        const int64_t re = pos32(l.x) - half_k, qe = pos32(l.y) - half_k;
        // Extends left only when query and target both have bases before the first anchor. The
        // reach t is the smallest of max_gap, the head length plus its extra reach, and rs. rs - t
        // is kept at or above bound_target_start, then kept at or below both the mapping start and
        // rs.
        if (qs > 0 && rs > 0) {
            const int64_t ll = std::min(max_gap, qs);
            const int64_t t = std::min({max_gap, ll + extra_reach(ll * a - q, e), rs});
            ws = std::min({std::max<int64_t>(rs - t, m.bound_target_start), m.target_start, rs});
        } else {
            ws = m.target_start;
        }
        // The right edge mirrors the left: capped at bound_target_end, but never short of the
        // mapping end.
        if (qe < qlen && re < T) {
            const int64_t ll = std::min(max_gap, qlen - qe);
            const int64_t t = std::min({max_gap, ll + extra_reach(ll * a - q, e), T - re});
            we = std::max(std::min<int64_t>(re + t, m.bound_target_end), m.target_end);
        } else {
            we = m.target_end;
        }
    }
    // With a self-match seed, each side extends at most by the offset between that end's query and
    // target coordinates; target_start 500 and query_start 300 allow ws down to 300.
    if (f.y & SEED_SELF) {
        const int64_t qs_ = static_cast<int64_t>(m.query_start), qe_ = static_cast<int64_t>(m.query_end);
        ws = std::max(ws, m.target_start - std::abs(qs_ - m.target_start));
        we = std::min(we, m.target_end + std::abs(qe_ - m.target_end));
    }
    // Clamped to the target, then we ≥ ws so wlen cannot underflow.
    ws = std::max<int64_t>(ws, 0), we = std::min(we, T);
    we = std::max(we, ws);
    const size_t wlen = static_cast<size_t>(we - ws);
    // The scratch buffer only grows; bytes past wlen are stale and lie outside the Codes view.
    if (window.size() < wlen) window.resize(wlen);
    const TargetSequence& ts = index.seqs[m.target_id];
    unpack_nt4_into(index.bases(), ts.offset + static_cast<uint64_t>(ws), window.data(), wlen);
    const Codes win(window.data(), wlen);
    // Reverse-strand mappings align the reverse-complemented query, so query coordinates stay on
    // that strand until they are mapped back below.
    const Codes query = m.strand ? qc.rev : qc.fwd;

    // Align, with target positions relative to the window.
    std::vector<Minimizer>& rel = qc.window_anchors;
    // Anchors are copied into per-query scratch; only the low 32 bits of x are rebased, keeping
    // the strand/id key in the high bits.
    rel.assign(A.begin(), A.end());
    for (Minimizer& x : rel)
        x.x = (x.x & ~uint64_t{0xffffffff}) | static_cast<uint32_t>(pos32(x.x) - ws);
    ExtensionBounds b;
    // The target bounds are window-relative as well: the lower one is clamped at 0 and the upper
    // one at the window length.
    b.target_lo = static_cast<int32_t>(std::max<int64_t>(m.bound_target_start - ws, 0));
    b.query_lo = m.bound_query_start;
    b.target_hi = static_cast<int32_t>(std::min<int64_t>(m.bound_target_end - ws, we - ws));
    b.query_hi = m.bound_query_end;
    b.target_id = static_cast<uint32_t>(m.target_id);
    b.flags = flags;
    b.kmer_size = static_cast<int32_t>(index.kmer_size);
    b.junctions = qc.junctions;
    b.window_offset = ws;
    b.strand = m.strand;
    b.from_inversion = m.from_inversion != 0;
    b.is_hpc = index.homopolymer_compressed;
    // The kernel memo lives in the query context, so every mapping of one query shares it.
    b.memo = &qc.kernel_memo;
    AlignResult ar = align_anchors(rel, query, win, opt, b);

    // Spliced short reads: ends cut off at an intron are looked for beyond
    // it; an alignment that grows past the window gets bases of its own.
    Codes text_target = win;
    size_t text_ts = static_cast<size_t>(ar.target_start);
    std::vector<uint8_t> rescued_target;
    // Rescue runs only for spliced short reads in splice mode, on an alignment that has operations
    // and did not break at a z-drop.
    if ((flags & FLAG_SPLICED_SHORT_READ) && opt.filtering.is_splice && !ar.has_remainder && !ar.cigar.empty()) {
        // SplicedEnds works in absolute target coordinates, so ws is added to the window-relative
        // ends.
        SplicedEnds se{std::move(ar.cigar),
                       static_cast<int64_t>(ar.query_start),
                       static_cast<int64_t>(ar.query_end),
                       static_cast<int64_t>(ar.target_start) + ws,
                       static_cast<int64_t>(ar.target_end) + ws,
                       ar.score};
        const bool rescued = rescue_once(se, query, index, m, opt, qc);
        ar.cigar = std::move(se.cigar);  // unchanged when nothing was rescued
        if (rescued) {
            ar.query_start = static_cast<uint64_t>(se.qs), ar.query_end = static_cast<uint64_t>(se.qe);
            // Converted back to window-relative so the shared code below can add ws to every case.
            ar.target_start = static_cast<uint64_t>(se.ts - ws), ar.target_end = static_cast<uint64_t>(se.te - ws);
            // The 64-bit rescued score is clamped into int32 range.
            ar.score = static_cast<int32_t>(std::clamp<int64_t>(se.score, INT32_MIN, INT32_MAX));
            // Statistics must read the rescued span, so its bases are fetched on their own;
            // text_ts is then 0 relative to that buffer.
            rescued_target = index.get_region_nt4(static_cast<uint32_t>(m.target_id), static_cast<uint64_t>(se.ts),
                                                  static_cast<uint64_t>(se.te));
            text_target = Codes(rescued_target);
            text_ts = 0;
        }
    }

    // qs and qe stay on the aligned strand because they index `query` in fill_from_ops.
    const uint64_t qs = ar.query_start, qe = ar.query_end;
    r.target_start = ar.target_start + static_cast<uint64_t>(ws);
    r.target_end = ar.target_end + static_cast<uint64_t>(ws);
    // Reverse strand flips to forward coordinates: with qlen 100, an aligned 10..40 becomes
    // 60..90.
    if (m.strand) {
        r.query_start = non_negative(qlen - static_cast<int64_t>(qe));
        r.query_end = non_negative(qlen - static_cast<int64_t>(qs));
    } else {
        r.query_start = qs, r.query_end = qe;
    }

    // A z-drop split hands the anchors after the break on.
    if (ar.has_remainder && ar.remainder && !ar.remainder->empty()) {
        std::vector<Minimizer>& rem = *ar.remainder;
        // Remainder anchors come back window-relative and are rebased to absolute target
        // positions.
        for (Minimizer& x : rem)
            x.x = (x.x & ~uint64_t{0xffffffff}) | static_cast<uint32_t>(pos32(x.x) + ws);
        const size_t mcnt = rem.size(), ncnt = A.size();
        // The continuation gets a rounded share of the chain score in proportion to its anchors.
        // With 30 of 100 anchors and score 200 it gets 60; this result keeps 70 anchors and a
        // piece_score of 140.
        const int32_t share = saturating_f2i(static_cast<float>(mcnt) / static_cast<float>(ncnt) *
                                                 static_cast<float>(m.score) + 0.499f);
        Mapping c;
        c.target_id = m.target_id;
        c.anchor_offset = m.anchor_offset;
        c.parent = m.parent;
        c.chain_score = m.chain_score;
        c.hash = m.hash;
        c.n_sub = m.n_sub;
        c.sub_score = m.sub_score;
        c.divergence = m.divergence;
        c.strand = m.strand;
        c.is_secondary = m.is_secondary;
        c.is_inversion_candidate = m.is_inversion_candidate;
        c.is_alt = m.is_alt;
        c.score = share;
        c.anchor_count = static_cast<int32_t>(mcnt);
        const Minimizer& cf = rem.front();
        const Minimizer& cl = rem.back();
        // Starts are the first anchor's last base minus its span plus one; ends are the last
        // anchor's last base plus one.
        c.target_start = pos32(cf.x) - span_of(cf.y) + 1;
        c.target_end = pos32(cl.x) + 1;
        const int64_t cqs = pos32(cf.y) - span_of(cf.y) + 1, cqe = pos32(cl.y) + 1;
        if (m.strand) {
            c.query_start = non_negative(qlen - cqe);
            c.query_end = non_negative(qlen - cqs);
        } else {
            c.query_start = non_negative(cqs);
            c.query_end = non_negative(cqe);
        }
        // The continuation's slice of the query's squeezed anchors moves by the aligner's
        // anchor_start, and its bounds are recomputed from that slice.
        c.squeezed_offset = m.squeezed_offset + ar.anchor_start;
        const Bounds bd = compute_bounds_from_squeezed(qc.squeezed, c.squeezed_offset, mcnt, T, qlen,
                                                       opt.chaining.min_cnt);
        c.bound_target_start = bd.target_start;
        c.bound_query_start = bd.query_start;
        c.bound_target_end = bd.target_end;
        c.bound_query_end = bd.query_end;
        c.from_inversion = ar.remainder_is_inversion;
        c.anchors = std::move(rem);
        r.anchor_count = ncnt - mcnt;
        r.piece_score = m.score - share;
        out.continuation = std::move(c);
    }

    const ScoreMatrix mat = build_score_matrix(sc);
    StageClock clock(PC_TEXT_NS);
    fill_from_ops(r, out.recalc, std::move(ar.cigar), query, text_target, static_cast<size_t>(qs), text_ts, qc,
                  flags, mat);
    // fill_from_ops never sets score, so the aligner's score, or the rescued one, is the one
    // reported.
    r.score = ar.score;
    return out;
}

// The two passes differ only in the splice-strand bit: base clears both bits from the options and
// each pass sets one.
SingleAlignment align_with_strand_choice(const Mapping& m, const QueryContext& qc,
                                         std::vector<uint8_t>& window) {
    const uint64_t base = qc.opt.flags & ~(FLAG_SPLICE_FORWARD | FLAG_SPLICE_REVERSE);
    SingleAlignment F = align_single_mapping(m, qc, window, base | FLAG_SPLICE_FORWARD);
    const uint64_t qlen = qc.fwd.size();
    // A spliced short read whose mapping is gapless, and whose forward alignment covers the whole
    // query with equal query and target spans, has no intron to orient. The reverse pass is
    // skipped and trans_strand is 0.
    const bool ungapped_mapping = m.query_end - m.query_start ==
                                  static_cast<uint64_t>(m.target_end - m.target_start);
    const AlnResult& fr = F.result;
    if ((qc.opt.flags & FLAG_SPLICED_SHORT_READ) && ungapped_mapping && fr.query_start == 0 &&
        fr.query_end == qlen && fr.target_end - fr.target_start == fr.query_end - fr.query_start) {
        F.result.trans_strand = 0;
        return F;
    }
    SingleAlignment R = align_single_mapping(m, qc, window, base | FLAG_SPLICE_REVERSE);
    // bonus is 1.5 times match plus mismatch. With match 2 and mismatch 4, ab=6 and bonus=9: a
    // spliced winner gains 9 in dp_max and a spliced tie loses 6.
    const int32_t ab = qc.opt.scoring.match_score + qc.opt.scoring.mismatch_penalty;
    const int32_t bonus = ab + (ab >> 1);
    SingleAlignment* pick;
    if (F.result.score > R.result.score) {
        pick = &F;
        pick->result.trans_strand = 1;
        if (pick->result.is_spliced) pick->result.dp_max += bonus;
    } else if (R.result.score > F.result.score) {
        pick = &R;
        pick->result.trans_strand = 2;
        if (pick->result.is_spliced) pick->result.dp_max += bonus;
    } else {
        // A tie: the parity of score + qlen decides, so neither strand is
        // favoured across reads.
        pick = ((static_cast<uint64_t>(static_cast<int64_t>(F.result.score)) + qlen) % 2 == 0) ? &F : &R;
        pick->result.trans_strand = 3;
        if (pick->result.is_spliced) pick->result.dp_max -= ab;
    }
    // Moving out of the chosen local avoids copying its operations and continuation.
    return std::move(*pick);
}

void make_texts(AlnResult& r, const QueryContext& qc, std::vector<uint8_t>& target) {
    const SwitchRecord& sw = qc.sw;
    // Nothing is built for results without operations or when no text switch is set.
    if (r.cigar.empty() || !(sw.do_cs || sw.do_md || sw.do_ds)) return;
    StageClock clock(PC_TEXT_NS);
    // The query as aligned (the reverse complement on the reverse strand) and
    // the target bases the operations cover.
    const uint64_t qlen = qc.fwd.size();
    const Codes query = r.strand ? qc.rev : qc.fwd;
    // qs is the start on the aligned strand. On reverse it is qlen minus the forward query_end,
    // which is clamped so an oversized end gives 0.
    const uint64_t qs = r.strand ? qlen - std::min(r.query_end, qlen) : r.query_start;
    uint64_t span = 0;
    // Counts the operations that consume target bases: 50M 2D 30M spans 82.
    for (const CigarOp& op : r.cigar)
        if (op.op == '=' || op.op == 'M' || op.op == 'X' || op.op == 'D' || op.op == 'N') span += op.len;
    const TargetSequence& t = qc.index.seqs[r.target_id];
    // Both ends are clamped to the sequence length so te - ts cannot go negative.
    const uint64_t ts = std::min(r.target_start, t.len), te = std::min(t.len, ts + span);
    if (target.size() < te - ts) target.resize(te - ts);
    unpack_nt4_into(qc.index.bases(), t.offset + ts, target.data(), te - ts);
    const Codes bases(target.data(), te - ts);
    // Offset 0 because the bases buffer already starts at target_start.
    if (sw.do_cs) r.cs = fmt_cs(r.cigar, query, bases, qs, 0, sw.cs_long);
    if (sw.do_ds) r.ds = fmt_ds(r.cigar, query, bases, qs, 0);
    if (sw.do_md) r.md = fmt_md(r.cigar, bases, 0);
}

// Appends an inversion only when the newest result is an inversion-origin continuation of the
// previous one. Both must be primary, or in all-chains mode the earlier one must itself be a
// continuation. They also need the same target and strand.
void inversion_step(std::vector<AlnResult>& results, std::vector<DpRecalcInfo>& recalc,
                    const QueryContext& qc) {
    const MapOptions& opt = qc.opt;
    if (results.size() < 2 || !qc.sw.do_cigar) return;
    const AlnResult& last = results.back();
    const AlnResult& prev = results[results.size() - 2];
    if (!last.from_inversion || !(last.split_flags & SPLIT_IS_CONTINUATION)) return;
    if (!(prev.split_flags & SPLIT_HAS_NEXT)) return;
    if (opt.flags & FLAG_ALL_CHAINS) {
        if (!(prev.split_flags & SPLIT_IS_CONTINUATION)) return;
    } else if (!prev.is_primary || !last.is_primary) {
        return;
    }
    if (prev.target_id != last.target_id || prev.strand != last.strand) return;
    // gq and gt are the unaligned gaps between the two pieces, on the forward query in
    // strand-dependent order and on the target.
    const int64_t gq = last.strand ? static_cast<int64_t>(prev.query_start) - static_cast<int64_t>(last.query_end)
                                   : static_cast<int64_t>(last.query_start) - static_cast<int64_t>(prev.query_end);
    const int64_t gt = static_cast<int64_t>(last.target_start) - static_cast<int64_t>(prev.target_end);
    const int64_t lo = opt.chaining.min_chain_score, hi = opt.chaining.max_gap;
    // Both gaps must be positive and lie within [min_chain_score, max_gap]; with 40 and 5000 a
    // 300-base gap passes.
    if (gq < 0 || gt < 0 || gq < lo || gq > hi || gt < lo || gt > hi || gq == 0 || gt == 0) return;

    // The gap on the other strand of the query, against the target gap.
    const int64_t qlen = static_cast<int64_t>(qc.fwd.size());
    std::vector<uint8_t> tp = qc.index.get_region_nt4(static_cast<uint32_t>(prev.target_id),
                                                      prev.target_end, last.target_start);
    // The query gap is read from the opposite strand: a forward pair reads the reverse complement
    // at qlen - last.query_start, a reverse pair reads the forward query at last.query_end.
    const int64_t qfrom = last.strand ? static_cast<int64_t>(last.query_end)
                                      : qlen - static_cast<int64_t>(last.query_start);
    const Codes src = last.strand ? qc.fwd : qc.rev;
    // A gap that runs past the query sequence abandons the step.
    if (qfrom < 0 || qfrom + gq > static_cast<int64_t>(src.size())) return;
    std::vector<uint8_t> qp(src.begin() + qfrom, src.begin() + qfrom + gq);

    // Where does the best local alignment start? Run backwards to find out.
    const ScoreMatrix mat = build_score_matrix(opt.scoring);
    // Aligning both reversed sequences makes the local hit's end the start in original
    // orientation: with gq 300 and hit.query_end 250, qs0 = 49.
    std::vector<uint8_t> qr(qp.rbegin(), qp.rend()), tr(tp.rbegin(), tp.rend());
    LightweightProfile prof = lightweight_profile_init(qr.data(), static_cast<int32_t>(gq), 5, mat.data());
    const LightweightHit hit =
        lightweight_align_i16(prof, tr.data(), static_cast<int32_t>(gt),
                              static_cast<int16_t>(std::clamp(opt.scoring.gap_open, 0, 32767)),
                              static_cast<int16_t>(std::clamp(opt.scoring.gap_extend, 0, 32767)));
    // A hit scoring below min_dp_max, or without a position, abandons the inversion.
    if (hit.score < opt.alignment.min_dp_max || hit.query_end < 0 || hit.target_end < 0) return;
    const int64_t qs0 = gq - 1 - hit.query_end, ts0 = gt - 1 - hit.target_end;

    const ScoringParams& sc = opt.scoring;
    // Extension-only DP from that start; the generic-score flag is set when transitions score
    // differently from other mismatches.
    int32_t flags = EXTEND_ONLY;
    if (sc.transition != 0 && sc.transition != sc.mismatch_penalty) flags |= GENERIC_SCORE;
    // The band is 1.5 times the chaining bandwidth, saturated at INT32_MAX; i8 saturates penalties
    // into the kernels' int8 range.
    const double bwd = 1.5 * static_cast<double>(opt.chaining.bandwidth);
    const int32_t band = bwd >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(bwd);
    const auto i8 = [](int32_t v) { return static_cast<int8_t>(std::clamp(v, -128, 127)); };
    DpResult d;
    const int32_t ql = static_cast<int32_t>(gq - qs0), tl = static_cast<int32_t>(gt - ts0);
    // The single-affine kernel runs when both gap-cost pairs are equal; otherwise the dual-affine
    // kernel runs.
    if (sc.gap_open == sc.gap_open2 && sc.gap_extend == sc.gap_extend2)
        extend_single_affine(qp.data() + qs0, ql, tp.data() + ts0, tl, 5, mat.data(), mat.size(),
                             i8(sc.gap_open), i8(sc.gap_extend), band, opt.alignment.zdrop, -1, flags, d);
    else
        extend_dual_affine(qp.data() + qs0, ql, tp.data() + ts0, tl, 5, mat.data(), mat.size(),
                           i8(sc.gap_open), i8(sc.gap_extend), i8(sc.gap_open2), i8(sc.gap_extend2), band,
                           opt.alignment.zdrop, -1, flags, d);
    if (d.cigar.empty()) return;
    // A traceback from the query end covers the whole query piece.
    const int64_t end_q = d.reached_end ? ql - 1 : d.max_q;
    const int64_t end_t = d.reached_end ? d.mqe_t : d.max_t;
    const int64_t best = d.reached_end ? d.mqe : d.max;

    const Codes qcodes(qp.data(), qp.size()), tcodes(tp.data(), tp.size());
    // fix_cigar may move the alignment's start; dq and dt are the shifts added to both start
    // offsets.
    const auto [dq, dt] = fix_cigar(d.cigar, qcodes, tcodes, qs0, ts0);
    const int64_t qs1 = qs0 + dq, ts1 = ts0 + dt;
    std::vector<CigarOp> ops;
    // Converts to =/X and merges adjacent equal operations, dropping zero-length ones.
    for (const CigarOp& op : convert_cigar_to_eqx(d.cigar, qcodes, tcodes, static_cast<size_t>(qs1),
                                                  static_cast<size_t>(ts1))) {
        if (!ops.empty() && ops.back().op == op.op)
            ops.back().len += op.len;
        else if (op.len > 0)
            ops.push_back(op);
    }

    AlnResult inv;
    const int64_t lq = static_cast<int64_t>(last.query_start), lqe = static_cast<int64_t>(last.query_end);
    // On a forward pair the inverted piece lies just before last.query_start, so its forward
    // coordinates count back from there; a reverse pair counts forward from last.query_end.
    if (!last.strand) {
        inv.query_start = non_negative(lq - qs0 - end_q - 1);
        inv.query_end = non_negative(lq - qs1);
    } else {
        inv.query_start = non_negative(lqe + qs1);
        inv.query_end = non_negative(lqe + qs0 + end_q + 1);
    }
    inv.target_start = prev.target_end + static_cast<uint64_t>(ts1);
    inv.target_end = prev.target_end + static_cast<uint64_t>(ts0 + end_t + 1);
    const int64_t shift = dq + dt;
    // When fix_cigar shifted the start, gap_open plus shift times gap_extend is added to the DP
    // score: shift 3, open 4, extend 2 adds 10.
    inv.score = static_cast<int32_t>(best + (shift > 0 ? sc.gap_open + shift * sc.gap_extend : 0));
    // The recalculation info from fill_from_ops is discarded; it is rebuilt below from the
    // operations as reported.
    DpRecalcInfo unused;
    fill_from_ops(inv, unused, std::move(ops), qcodes, tcodes, static_cast<size_t>(qs1), static_cast<size_t>(ts1),
                  qc, opt.flags, mat);
    inv.target_id = prev.target_id;
    // The inversion lies on the strand opposite the two pieces around it.
    inv.strand = last.strand ? 0 : 1;
    inv.is_inversion = true;
    inv.is_primary = true;
    inv.chain_divergence = -1.0f;
    // The inversion's figures come from its operations as the record reports
    // them: without =/X a mismatch counts among the matches here.
    std::vector<CigarOp> reported;
    if (!qc.sw.eqx_cigar) {
        reported = inv.cigar;
        fold_to_m(reported);
    }
    DpRecalcInfo info = DpRecalcInfo::from_ops(qc.sw.eqx_cigar ? inv.cigar : reported);
    // Match, aligned and ambiguous counts come from the =/X statistics whichever operations are
    // reported.
    info.match_len = static_cast<uint32_t>(inv.matches);
    info.aligned_len = static_cast<uint32_t>(inv.block_len);
    info.n_ambiguous = static_cast<uint32_t>(inv.n_ambiguous);
    // results and recalc are parallel arrays and each gets exactly one new entry.
    results.push_back(std::move(inv));
    recalc.push_back(info);
}

}  // namespace tessiq
