/*
 * Turns one query's chain-level mappings into final alignment results. It ranks the mappings,
 * encodes the query on both strands, and aligns each mapping, following continuation pieces and
 * running the inversion step after each push. When CIGARs are computed, it then filters the
 * results, recalibrates near-tie dp scores for long queries, re-ranks by dp score and assigns
 * parents and secondaries. Results and their DpRecalcInfo records are kept as parallel vectors:
 * every filter or reordering applies to both. qm.mappings is sorted in place, and the QueryContext
 * built here borrows the encoded query and qm.squeezed_anchors until the texts are made.
 */
#include "align/pipeline.h"

#include <algorithm>
#include <chrono>

#include "align/chain.h"
#include "align/extend.h"
#include "align/filter.h"
#include "align/index.h"
#include "align/mapq.h"

namespace tessiq {
namespace {

// The query's codes followed by their reverse complement, in one buffer.
std::vector<uint8_t> codes_both_strands(std::string_view seq) {
    const size_t n = seq.size();
    std::vector<uint8_t> out(2 * n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = static_cast<uint8_t>(NT4_TABLE[static_cast<unsigned char>(seq[i])]);
        out[i] = c;
        // The second half is the reverse complement. Codes 0..3 complement as 3-c, and any code
        // from 4 up becomes 4.
        out[2 * n - 1 - i] = c < 4 ? static_cast<uint8_t>(3 - c) : 4;
    }
    return out;
}

// Sorts (key, position) records ascending by key, equal keys by position,
// so the order never depends on the sort's stability.
void sort_keyed(std::vector<Minimizer>& v) {
    std::sort(v.begin(), v.end(),
              [](const Minimizer& a, const Minimizer& b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
}

// Moves the elements out in the given order. Indices must be in range, and a repeated index would
// copy in a moved-from element.
template <typename T>
void permute(std::vector<T>& v, const std::vector<size_t>& order) {
    std::vector<T> out;
    out.reserve(order.size());
    for (size_t i : order) out.push_back(std::move(v[i]));
    v.swap(out);
}

// In all-chains mode, each non-secondary result is its own parent and each secondary has
// NO_PARENT.
std::vector<uint64_t> all_chains_parents(const std::vector<AlnResult>& res) {
    std::vector<uint64_t> p(res.size());
    for (size_t i = 0; i < res.size(); ++i) p[i] = res[i].is_secondary ? NO_PARENT : i;
    return p;
}

}  // namespace

// Compacts in place and keeps the order, moving recalc entries in step where they exist. A result
// is dropped if the query is clipped by more than L at both ends. For example, qlen 1000 and ratio
// 0.1 give L 100, so a result over 150..820 (tail 180) is dropped.
void filter_alignment_results(std::vector<AlnResult>& results, std::vector<DpRecalcInfo>& recalc,
                              const MapOptions& opt, uint64_t qlen) {
    const float L = static_cast<float>(qlen) * opt.alignment.max_clip_ratio;
    size_t k = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        const AlnResult& r = results[i];
        const float tail = r.query_end < qlen ? static_cast<float>(qlen - r.query_end) : 0.0f;
        // Inversions are exempt from the minimum anchor count but not from the other conditions.
        const bool keep =
            (r.is_inversion || static_cast<int64_t>(r.anchor_count) >= opt.chaining.min_cnt) &&
            static_cast<int64_t>(r.matches) >= opt.chaining.min_chain_score &&
            r.dp_max >= opt.alignment.min_dp_max &&
            !(static_cast<float>(r.query_start) > L && tail > L);
        if (!keep) continue;
        if (k != i) {
            results[k] = std::move(results[i]);
            if (i < recalc.size()) recalc[k] = recalc[i];
        }
        ++k;
    }
    results.resize(k);
    if (recalc.size() > k) recalc.resize(k);
}

// Only acts with at least two scores, when the best result covers at least 90% of the query and
// the runner-up scores at least 90% of the best. In that case every dp_max is recomputed with a
// mismatch weight s taken from the best result's identity: s = 0.5/max(1-identity, 0.02). For
// example, identity 0.95 gives s 10, and identity 0.99 reaches the 0.02 floor and gives 25. recalc
// must have an entry for every score.
void update_dp_max(std::vector<int32_t>& dp_max, const std::vector<DpRecalcInfo>& recalc,
                   const std::vector<uint64_t>& query_starts, const std::vector<uint64_t>& query_ends,
                   uint64_t qlen, int32_t match_score, int32_t mismatch_penalty) {
    const size_t n = dp_max.size();
    if (n < 2) return;
    size_t bi = 0;
    for (size_t i = 1; i < n; ++i)
        if (dp_max[i] > dp_max[bi]) bi = i;
    const int32_t best = dp_max[bi];
    int32_t second = INT32_MIN;
    for (size_t i = 0; i < n; ++i)
        if (i != bi) second = std::max(second, dp_max[i]);
    // A negative best or runner-up leaves every score untouched.
    if (best < 0 || second < 0) return;
    const double f09 = static_cast<double>(0.9f);
    const int64_t covered = query_ends[bi] > query_starts[bi] ? static_cast<int64_t>(query_ends[bi] - query_starts[bi]) : 0;
    if (static_cast<double>(qlen) * f09 > static_cast<double>(covered)) return;
    if (f09 * best > static_cast<double>(second)) return;
    const DpRecalcInfo& ri = recalc[bi];
    const int64_t r = int64_t{ri.n_ambiguous} + ri.aligned_len - ri.indel_len + ri.indel_count;
    const double t = r > 0 ? static_cast<double>(ri.match_len) / static_cast<double>(r) : 0.0;
    const double d = std::max(0.02, 1.0 - t);
    double s = 0.5 / d;
    // When the mismatch penalty exceeds s match scores, s becomes match/penalty instead.
    if (mismatch_penalty > s * match_score) s = static_cast<double>(match_score) / mismatch_penalty;
    for (size_t j = 0; j < n; ++j) {
        const DpRecalcInfo& rj = recalc[j];
        const int64_t mismatches = int64_t{rj.n_ambiguous} + rj.aligned_len - rj.match_len - rj.indel_len;
        const double v = (static_cast<double>(rj.match_len) - static_cast<double>(mismatches) * s -
                          (static_cast<double>(rj.indel_count) * s + rj.indel_log_sum)) *
                             match_score +
                         0.499;
        // A negative or NaN value gives 0, and a value above INT32_MAX saturates there.
        if (!(v >= 0))
            dp_max[j] = 0;
        else
            dp_max[j] = v >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(v);
    }
}

// Expects res in rank order. ParentState groups the results by query overlap. The steps below then
// set sub-scores and competitor counts, keep every primary and some secondaries, and compact res.
// The returned parents index into the compacted res.
std::vector<uint64_t> assign_parents_and_select(std::vector<AlnResult>& res, const MapOptions& opt,
                                                uint64_t k) {
    const size_t n = res.size();
    if (n == 1) {  // its own parent, kept as the primary (what the steps below give)
        AlnResult& r = res[0];
        r.dp_sub_score = 0, r.sub_score = r.chain_sub_score.value_or(0), r.n_sub = r.chain_n_sub;
        r.is_secondary = false;
        return {0};
    }
    const FilteringParams& fp = opt.filtering;
    std::vector<FilterableItem> items(n);
    for (size_t i = 0; i < n; ++i) items[i] = {res[i].query_start, res[i].query_end};
    ParentState ps(n, fp.mask_len, (opt.flags & FLAG_HARD_MASK_LEVEL) != 0, fp.mask_level);
    ps.assign_parents(items);
    const std::vector<uint64_t>& par = ps.parents;

    // Sub-scores: the best competitor of every primary.
    std::vector<int32_t> sub(n), dsub(n, 0), cnt(n, 0);
    for (size_t i = 0; i < n; ++i) sub[i] = res[i].chain_sub_score.value_or(0);
    // Only the first result starts from its chain's competitor count; all other counts start at 0.
    if (n > 0) cnt[0] = res[0].chain_n_sub;
    const int32_t tie_margin = opt.scoring.mismatch_penalty + 2 * opt.scoring.match_score;
    for (size_t i = 0; i < n; ++i) {
        const size_t p = par[i];
        if (p == i) continue;
        const AlnResult &ri = res[i], &rp = res[p];
        // An alt competitor of a non-alt primary has its score adjusted by alt_drop before it
        // counts.
        const bool discount = !rp.is_alt && ri.is_alt;
        sub[p] = std::max(sub[p], alt_adjusted_score(ri.piece_score, discount, fp.alt_drop));
        const uint64_t lo = std::max(ri.query_start, rp.query_start), hi = std::min(ri.query_end, rp.query_end);
        const uint64_t ov = hi > lo ? hi - lo : 0;
        const uint64_t shorter = std::min(ri.query_end - ri.query_start, rp.query_end - rp.query_start);
        // A competitor with the same target interval that spans the shorter query range adds only
        // to the count, never to the dp sub-score.
        if (ri.target_id == rp.target_id && ri.target_start == rp.target_start &&
            ri.target_end == rp.target_end && ov == shorter) {
            cnt[p] += ri.anchor_count >= rp.anchor_count;
            continue;
        }
        dsub[p] = std::max(dsub[p], alt_adjusted_score(ri.dp_max, discount, fp.alt_drop));
        // The boolean adds 1 when the competitor has at least as many anchors or its dp score is
        // within tie_margin of the primary's.
        cnt[p] += ri.anchor_count >= rp.anchor_count ||
                  static_cast<int64_t>(rp.dp_max) - ri.dp_max <= tie_margin;
    }
    for (size_t i = 0; i < n; ++i) res[i].dp_sub_score = dsub[i], res[i].sub_score = sub[i], res[i].n_sub = cnt[i];

    // Which secondaries to keep.
    std::vector<uint8_t> keep(n, 0), secondary(n, 0);
    int64_t n_kept_sec = 0;
    const int64_t min_diff = 2 * static_cast<int64_t>(k);
    for (size_t i = 0; i < n; ++i) {
        const size_t p = par[i];
        const AlnResult &ri = res[i], &rp = res[p];
        if (p == i) {
            keep[i] = 1;
        } else if (ri.is_inversion) {
            keep[i] = 1, secondary[i] = 1;
        } else {
            // A secondary is weak only if it is both below pri_ratio of its primary and more than
            // 2k below it. For example, with ratio 0.8 and k 15, a primary of 200 drops a 150
            // (below 160 and below 170) but keeps a 175.
            const bool weak = static_cast<float>(ri.piece_score) < fp.pri_ratio * static_cast<float>(rp.piece_score) &&
                              ri.piece_score + min_diff < rp.piece_score;
            const bool copy = ri.query_start == rp.query_start && ri.query_end == rp.query_end &&
                              ri.target_id == rp.target_id && ri.target_start == rp.target_start &&
                              ri.target_end == rp.target_end;
            // best_n caps kept secondaries across all primaries together. Inversions are kept
            // outside that cap.
            if (weak || n_kept_sec >= fp.best_n || copy) continue;
            keep[i] = 1, secondary[i] = 1;
            ++n_kept_sec;
        }
    }

    // Compaction.
    std::vector<uint64_t> new_pos(n, NO_PARENT);
    std::vector<AlnResult> out;
    for (size_t i = 0; i < n; ++i) {
        if (!keep[i]) continue;
        new_pos[i] = out.size();
        res[i].is_secondary = secondary[i] != 0;
        out.push_back(std::move(res[i]));
    }
    std::vector<uint64_t> parents;
    for (size_t i = 0; i < n; ++i)
        if (keep[i]) parents.push_back(new_pos[par[i]] != NO_PARENT ? new_pos[par[i]] : new_pos[i]);
    res.swap(out);
    return parents;
}

ProcessedQuery process_query_core(const MapOptions& opt, const Index& index, std::string_view seq,
                                  std::vector<uint8_t>& window, const JunctionDb* junctions,
                                  const SwitchRecord& sw, QueryMappings& qm) {
    ProcessedQuery pq;
    pq.n_minimizers = qm.n_minimizers, pq.n_anchors = qm.n_anchors;
    pq.n_chain_anchors = qm.n_chain_anchors, pq.rep_len = qm.rep_len;
    pq.sketch_time = qm.sketch_time, pq.seed_time = qm.seed_time;
    pq.chain_time = qm.chain_time, pq.rest_time = qm.rest_time;
    const uint64_t qlen = seq.size();
    std::vector<Mapping>& maps = qm.mappings;

    // 1-3. Rank, queue, encode.
    for (Mapping& m : maps) m.is_alt = index.seqs[m.target_id].is_alt;
    sort_mappings(maps, opt.filtering.alt_drop);
    const auto t0 = stage_start();
    const std::vector<uint8_t> codes = codes_both_strands(seq);
    // Both views point into codes, which must outlive qc.
    const Codes fwd(codes.data(), qlen), rev(codes.data() + qlen, qlen);
    const QueryContext qc{opt, index, fwd, rev, junctions, sw, qm.squeezed_anchors};
    // Mappings on near-identical targets repeat one another's gap fills.
    qc.kernel_memo.enable(maps.size() >= 2 && KERNEL_MEMO.load(std::memory_order_relaxed));

    // 4. Align every mapping; a continuation piece is aligned right after
    // the piece it continues.
    std::vector<AlnResult>& res = pq.results;
    std::vector<DpRecalcInfo> rec;
    res.reserve(maps.size());
    rec.reserve(maps.size());
    // Both transcript strands are tried only when all three splice flags are set.
    const bool both_strands = (opt.flags & (FLAG_SPLICE | FLAG_SPLICE_FORWARD | FLAG_SPLICE_REVERSE)) ==
                              (FLAG_SPLICE | FLAG_SPLICE_FORWARD | FLAG_SPLICE_REVERSE);
    for (const Mapping& ranked : maps) {
        const Mapping* m = &ranked;
        std::optional<Mapping> piece;  // the continuation being aligned
        uint8_t depth = 0;
        for (;;) {
            SingleAlignment sa;
            if (both_strands) {
                sa = align_with_strand_choice(*m, qc, window);
            } else {
                sa = align_single_mapping(*m, qc, window, opt.flags);
                // trans_strand is 1 for forward splicing, 2 for reverse, and 0 when not spliced.
                sa.result.trans_strand =
                    (opt.flags & FLAG_SPLICE) ? ((opt.flags & FLAG_SPLICE_FORWARD) ? 1 : 2) : 0;
            }
            if (depth != 0) {
                sa.result.split_flags |= SPLIT_IS_CONTINUATION;
                sa.result.from_inversion = m->from_inversion != 0;
            }
            sa.result.split_depth = depth;
            if (sa.continuation) sa.result.split_flags |= SPLIT_HAS_NEXT;
            res.push_back(std::move(sa.result));
            rec.push_back(sa.recalc);
            // The inversion step runs after every push, so it sees the results and recalc records
            // produced so far, including the piece just added.
            if (!(opt.flags & FLAG_NO_INVERSION)) inversion_step(res, rec, qc);
            if (!sa.continuation) break;
            piece = std::move(sa.continuation);
            m = &*piece;
            // The depth saturates at 255 instead of wrapping to 0, which would make a piece look
            // like a first piece.
            depth = depth == 255 ? 255 : depth + 1;
        }
    }
    pq.align_time = stage_time(t0);

    // 6-8. Filter, recalibrate near-ties, rank and select.
    if (sw.do_cigar) filter_alignment_results(res, rec, opt, qlen);
    const bool all_chains = opt.flags & FLAG_ALL_CHAINS;
    if (all_chains) {
        // In all-chains mode, depth-1 pieces become primary and every other result is secondary
        // unless it is an inversion.
        for (AlnResult& r : res) r.is_secondary = r.split_depth == 1 ? false : !r.is_inversion;
        pq.parents = all_chains_parents(res);
    } else if (!sw.do_cigar) {
        // Without CIGARs, every secondary points at the first non-secondary result, or at 0 if
        // there is none.
        size_t first_primary = 0;
        while (first_primary < res.size() && res[first_primary].is_secondary) ++first_primary;
        if (first_primary == res.size()) first_primary = 0;
        pq.parents.resize(res.size());
        for (size_t i = 0; i < res.size(); ++i) {
            pq.parents[i] = res[i].is_secondary ? first_primary : i;
            res[i].sub_score = res[i].chain_sub_score.value_or(0);
            res[i].n_sub = res[i].chain_n_sub;
        }
    }
    if (sw.do_cigar && !res.empty()) {
        // Recalibration applies only to queries of at least 500 bases outside the short-read and
        // all-chains modes, and never when the switch asks to keep dp_max.
        if (!sw.keep_dp_max && !(opt.flags & (FLAG_SHORT_READ | FLAG_ALL_CHAINS | FLAG_SPLICED_SHORT_READ)) &&
            qlen >= 500) {
            std::vector<int32_t> dp(res.size());
            std::vector<uint64_t> qs(res.size()), qe(res.size());
            for (size_t i = 0; i < res.size(); ++i)
                dp[i] = res[i].dp_max, qs[i] = res[i].query_start, qe[i] = res[i].query_end;
            update_dp_max(dp, rec, qs, qe, qlen, opt.scoring.match_score, opt.scoring.mismatch_penalty);
            for (size_t i = 0; i < res.size(); ++i) res[i].dp_max = dp[i];
        }
        // Filtered again because the recalibrated dp_max may now fall below min_dp_max.
        filter_alignment_results(res, rec, opt, qlen);
        for (AlnResult& r : res) r.is_alt = index.seqs[r.target_id].is_alt;
        // Best dp_max first; the sign bit is flipped so that a negative
        // dp_max ranks below every non-negative one.
        if (res.size() > 1) {
            std::vector<Minimizer> keyed(res.size());
            for (size_t i = 0; i < res.size(); ++i) {
                const int32_t d = alt_adjusted_score(res[i].dp_max, res[i].is_alt, opt.filtering.alt_drop);
                // For example, -1 maps to 0x7fffffff and 0 to 0x80000000. The chain hash in the
                // low bits breaks ties, and the index in y breaks the rest. Reading the ascending
                // order backward gives a descending order.
                const uint32_t ordered = static_cast<uint32_t>(d) ^ 0x80000000u;
                keyed[i] = {uint64_t{ordered} << 32 | res[i].hash, i};
            }
            sort_keyed(keyed);
            std::vector<size_t> order(keyed.size());
            for (size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[keyed.size() - 1 - i].y;
            permute(res, order);
            permute(rec, order);
        }
        if (all_chains)
            pq.parents = all_chains_parents(res);
        else
            pq.parents = assign_parents_and_select(res, opt, index.kmer_size);
    }

    // 9. First primary, then qualities.
    pq.first_primary.assign(res.size(), 0);
    // Only the first non-secondary result in the final order is flagged.
    for (size_t i = 0; i < res.size(); ++i)
        if (!res[i].is_secondary) {
            pq.first_primary[i] = 1;
            break;
        }
    // Qualities are computed on the final, compacted order, with the parents computed for it.
    pq.mapq = compute_mapping_qualities(res, pq.parents, opt, static_cast<float>(pq.rep_len));

    // 10. Texts, for the results kept only (the CIGAR stays operations).
    for (AlnResult& r : res) make_texts(r, qc, window);
    return pq;
}

}  // namespace tessiq
