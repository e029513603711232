/*
 * Computes one 0..60 mapping quality per alignment result. A first pass sums the piece scores of
 * results that are their own parent, giving the non-repetitive share uniq, and counts spliced
 * results that are not. A second pass scores each such non-inversion result from its dp scores,
 * identity, chain support and competitors, using one of three formulas depending on whether it has
 * a CIGAR and a positive dp sub-score. A last pass, for more than two results, gives each
 * inversion the lower quality of its two neighbours in target order. Every other result keeps 0.
 */
#include "align/mapq.h"

#include <algorithm>
#include <cmath>

#include "align/chain.h"

namespace tessiq {

std::vector<int32_t> compute_mapping_qualities(const std::vector<AlnResult>& results,
                                               const std::vector<uint64_t>& parents,
                                               const MapOptions& opt, float rep_len) {
    const size_t n = results.size();
    std::vector<int32_t> mapq(n, 0);
    const bool sr = opt.flags & (FLAG_SHORT_READ | FLAG_SPLICED_SHORT_READ);
    const bool spliced = opt.flags & FLAG_SPLICE;
    // Where parents is shorter than results, the extra results count as not being their own parent
    // and keep quality 0.
    auto own_parent = [&](size_t i) { return i < parents.size() && parents[i] == i; };

    int64_t primary_sum = 0;
    size_t n_spliced_sec = 0;
    for (size_t i = 0; i < n; ++i) {
        if (own_parent(i))
            primary_sum += results[i].piece_score;
        else if (results[i].is_spliced)
            ++n_spliced_sec;
    }
    // The share of the query that is not repetitive.
    const float uniq = primary_sum > 0
                           ? static_cast<float>(primary_sum) / (rep_len + static_cast<float>(primary_sum))
                           : 1.0f;
    // Scores are divided by the match score E, so log(F/E) grows with the best dp score in units
    // of matches.
    const float E = static_cast<float>(opt.scoring.match_score);

    for (size_t i = 0; i < n; ++i) {
        const AlnResult& r = results[i];
        if (r.is_inversion || !own_parent(i)) continue;
        const float id = r.block_len > 0 ? static_cast<float>(r.matches) / static_cast<float>(r.block_len) : 1.0f;
        // Piece score and anchor count are each scaled to at most 1, and the smaller one is the
        // support G. For example, piece score 50 with uniq 0.8 gives fs 0.4, and 5 anchors give fa
        // 0.5, so G is 0.4.
        float fs = r.piece_score >= 101 ? 1.0f : static_cast<float>(r.piece_score) * 0.01f;
        fs *= uniq;
        const float fa = r.anchor_count >= 11 ? 1.0f : static_cast<float>(r.anchor_count) * 0.1f;
        const float G = std::min(fs, fa);
        const float F = static_cast<float>(r.dp_max), W = static_cast<float>(r.dp_sub_score);
        const float D = static_cast<float>(r.chain_score);
        // The chain sub-score is floored at the minimum chain score, which also keeps S positive
        // when that minimum is positive.
        const float S = static_cast<float>(std::max(r.sub_score, opt.chaining.min_chain_score));
        int32_t q;
        if (!r.cigar.empty() && r.dp_sub_score > 0 && r.dp_max > 0) {
            // The competitor ratio K is squared, so a competitor close to the best pulls the
            // quality toward 0. Spliced short-read mode uses the plain dp ratio W/F.
            const float K = (sr && spliced) ? W / F : S * W / F / D;
            q = saturating_f2i(std::log(F / E) * ((1.0f - K * K) * (id * G * 40.0f)));
            // Outside short-read modes, the quality is also capped by a term that grows with the
            // dp gap F-W and with identity squared.
            if (!sr) q = std::min(q, saturating_f2i((F - W) * (id * 6.02f * id) / E + 0.499f));
            // A spliced short read with no spliced competitor anywhere in the query gets 10 extra.
            if (sr && spliced && r.is_spliced && n_spliced_sec == 0) q += 10;
        } else if (!r.cigar.empty()) {
            q = saturating_f2i(std::log(F / E) * (id * G * 40.0f * (1.0f - S / D)));
        } else {
            // Without a CIGAR the quality is computed from the piece score and clamped straight to
            // 0..60, so it skips the 1-or-0 fallback below.
            const int32_t penalty = saturating_f2i(std::log(static_cast<float>(r.n_sub + 1)) * 4.343f + 0.499f);
            q = saturating_f2i(std::log(static_cast<float>(r.piece_score)) * (G * 40.0f * (1.0f - S / D)));
            const int64_t v = static_cast<int64_t>(q) - penalty;
            mapq[i] = static_cast<int32_t>(std::clamp<int64_t>(v, 0, 60));
            continue;
        }
        const int32_t penalty = saturating_f2i(std::log(static_cast<float>(r.n_sub + 1)) * 4.343f + 0.499f);
        const int64_t v = static_cast<int64_t>(q) - penalty;
        // A non-positive value still becomes 1 when the best dp score beats the dp competitor, so
        // a strictly better alignment never gets 0.
        if (v >= 60)
            mapq[i] = 60;
        else if (v > 0)
            mapq[i] = static_cast<int32_t>(v);
        else
            mapq[i] = r.dp_max > r.dp_sub_score ? 1 : 0;
    }

    // An inversion between two alignments is as reliable as the weaker one.
    if (n > 2) {
        // Each result is keyed by target_id<<32 plus target_start, with its index in y.
        // Secondaries are left out unless all chains are reported. The first and last results in
        // this order keep their own qualities.
        std::vector<Minimizer> keyed;
        for (size_t i = 0; i < n; ++i)
            if ((opt.flags & FLAG_ALL_CHAINS) || !results[i].is_secondary)
                keyed.push_back({(results[i].target_id << 32) + results[i].target_start, i});
        std::sort(keyed.begin(), keyed.end(), [](const Minimizer& a, const Minimizer& b) {
            return a.x != b.x ? a.x < b.x : a.y < b.y;
        });
        for (size_t k = 1; k + 1 < keyed.size(); ++k) {
            const size_t i = keyed[k].y;
            if (results[i].is_inversion)
                mapq[i] = std::min(mapq[keyed[k - 1].y], mapq[keyed[k + 1].y]);
        }
    }
    return mapq;
}

}  // namespace tessiq
