/*
 * Maps one query to ranked chain-level mappings. It sketches the query into minimizers, collects
 * seed anchors from the index, chains them, and may re-chain with a wider band or re-seed with a
 * higher occurrence limit. The chains are then turned into Mapping records, which are filtered,
 * sorted, selected and given divergence estimates and alignment bounds. One MapContext carries
 * reusable buffers through every stage, and ctx.mini_pos, filled while seeds are collected, is
 * read later by estimate_divergence. squeeze runs last because it records each surviving mapping's
 * offset into the shared squeezed_anchors array.
 */
#include "align/map.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "align/chain_rmq.h"
#include "align/extend.h"
#include "align/filter.h"
#include "align/sort.h"

namespace tessiq {

// The _NS counters are handed to StageClock objects that scope the later stages of map_query. The
// two RESCUE counters are plain tallies, bumped with relaxed adds because no other memory depends
// on their order.
std::atomic<uint64_t> PC_BUILD_REGS_NS{0}, PC_DIVEST_NS{0}, PC_PARENT_NS{0}, PC_RESCUE_NS{0},
    PC_SQUEEZED_NS{0}, PC_RESCUE_COUNT{0}, PC_RESCUE_ANCHORS{0};

// Reserves starting capacity only; the vectors still grow when a query needs more. Because one
// context is reused across queries, the grown capacity is kept.
MapContext::MapContext() {
    anchors.reserve(4096);
    minimizers.reserve(4096);
    mini_pos.reserve(1024);
    chaining.p.reserve(4096), chaining.f.reserve(4096), chaining.v.reserve(4096);
    chaining.t.reserve(4096), chaining.order.reserve(1024);
}

namespace {

// 32-bit integer bit mix, so that each input bit affects the whole result. tie_break_seed uses it
// to fold the query length and the seed option into the name hash.
uint32_t wang32(uint32_t v) {
    v = v + ~(v << 15);
    v = v ^ (v >> 10);
    v = v * 9;
    v = v ^ (v >> 6);
    v = v + ~(v << 11);
    v = v ^ (v >> 16);
    return v;
}

// 64-bit integer bit mix, applied by chain_hash to an anchor's two words and to their combination
// with the query seed.
uint64_t hash64(uint64_t k) {
    k = ~k + (k << 21);
    k = k ^ (k >> 24);
    k = k * 265;
    k = k ^ (k >> 14);
    k = k * 21;
    k = k ^ (k >> 28);
    k = k * 2147483649ULL;
    return k;
}

}  // namespace

// Base-31 polynomial hash of the name bytes. For "AB" this is 65*31+66 = 2081. The hash stays 0
// for an empty name or when FLAG_NO_NAME_HASH is set. It is XORed with the mixed length plus the
// mixed option and then mixed again, so the same name, length and option always give the same
// seed.
uint32_t tie_break_seed(std::string_view name, uint64_t qlen, int32_t seed_option, uint64_t flags) {
    uint32_t h = 0;
    if (!name.empty() && !(flags & FLAG_NO_NAME_HASH)) {
        h = static_cast<uint8_t>(name[0]);
        for (size_t i = 1; i < name.size(); ++i) h = h * 31 + static_cast<uint8_t>(name[i]);
    }
    // Only the low 32 bits of qlen take part, so lengths that differ by a multiple of 2^32
    // contribute the same value.
    h ^= wang32(static_cast<uint32_t>(qlen)) + wang32(static_cast<uint32_t>(seed_option));
    return wang32(h);
}

// Mixes the first anchor's x and y with the query seed, then XORs the anchor count into the low
// bits. Two chains that start at the same anchor can therefore differ only through their counts.
uint32_t chain_hash(const Minimizer& first, int32_t anchor_count, uint32_t seed) {
    const uint64_t h = hash64((hash64(first.x) + hash64(first.y)) ^ uint64_t{seed});
    return static_cast<uint32_t>(anchor_count) ^ static_cast<uint32_t>(h);
}

// The default bounds span the whole target and the whole query. Each scan walks away from the
// mapping through neighbouring squeezed entries with the same x>>32 and stops at the first entry
// with a different value. Those neighbours may belong to other mappings. When the (min_cnt+1)-th
// anchor lies strictly before or after the mapping on both axes, that end is moved to the larger
// of the two gaps. Example: min_cnt 3 and a fourth such anchor at dr 120, dq 90 give d 120, so
// target_start = max(rs-120, 0) and query_start = qs-120, which may go negative.
Bounds compute_bounds_from_squeezed(const std::vector<Minimizer>& sq, uint64_t o, uint64_t cnt,
                                    int64_t target_len, int64_t qlen, int32_t min_cnt) {
    Bounds b{0, 0, static_cast<int32_t>(target_len), static_cast<int32_t>(qlen)};
    // With no anchors, the bounds are the full target and the full query.
    if (cnt == 0) return b;
    const Minimizer& first = sq[o];
    const Minimizer& last = sq[o + cnt - 1];
    // x>>32 holds the target id in its low 31 bits and the strand in its top bit, so the scans
    // stay on one target and one strand.
    const uint64_t key = first.x >> 32;
    // Start coordinates of the first anchor: its end position minus its span, plus one.
    const int32_t rs = anchor_tpos(first) - anchor_span(first) + 1;
    const int32_t qs = anchor_qpos(first) - anchor_span(first) + 1;
    int32_t n = 0;
    for (int64_t j = static_cast<int64_t>(o) - 1; j >= 0 && (sq[j].x >> 32) == key; --j) {
        const int32_t dr = rs - (anchor_tpos(sq[j]) - anchor_span(sq[j]) + 1);
        const int32_t dq = qs - (anchor_qpos(sq[j]) - anchor_span(sq[j]) + 1);
        // Short-circuit evaluation means n only counts anchors that lie before the mapping on both
        // axes.
        if (dr > 0 && dq > 0 && ++n > min_cnt) {
            const int32_t d = std::max(dr, dq);
            b.target_start = std::max(rs - d, 0);
            b.query_start = qs - d;
            break;
        }
    }
    n = 0;
    // The forward scan measures gaps between anchor end positions and the last anchor of the
    // mapping.
    for (uint64_t j = o + cnt; j < sq.size() && (sq[j].x >> 32) == key; ++j) {
        const int32_t dr = anchor_tpos(sq[j]) - anchor_tpos(last);
        const int32_t dq = anchor_qpos(sq[j]) - anchor_qpos(last);
        if (dr > 0 && dq > 0 && ++n > min_cnt) {
            const int32_t d = std::max(dr, dq);
            // The end bounds are not capped here and may pass target_len or qlen; only squeeze
            // with clamp set caps them.
            b.target_end = anchor_tpos(last) + 1 + d;
            b.query_end = anchor_qpos(last) + 1 + d;
            break;
        }
    }
    return b;
}

// Requires P to be ascending by its low 32 bits, the query position, because the first anchor is
// found by binary search. The anchors are then matched greedily against the following P entries.
// hits is the number matched, and n is the P range from the first hit to the last, plus one for
// each end where the unaligned part of both query and target exceeds the mean seed span.
// Divergence is 1-(hits/n)^(1/avg). For hits 90, n 100 and avg 15 this gives about 0.007. A
// mapping whose first anchor is not in P keeps its divergence unchanged.
void estimate_divergence(std::vector<Mapping>& mappings, uint64_t qlen,
                         const std::vector<uint64_t>& P, const Index& index) {
    const size_t m = P.size();
    if (m == 0) return;
    uint64_t span_sum = 0;
    for (uint64_t e : P) span_sum += e >> 32;
    // avg is the mean seed span over every matched seed of the query, not only the seeds of one
    // mapping.
    const float avg = static_cast<float>(span_sum) / static_cast<float>(m);
    const int32_t q = static_cast<int32_t>(qlen);
    auto query_pos = [&](const Minimizer& a) {
        int32_t p = anchor_qpos(a);
        // A reverse-strand anchor ending at pos covers pos-span+1..pos. Mirrored onto the forward
        // query, that ends at q-1-(pos-span+1), which is this expression.
        if (a.x >> 63) p = q + anchor_span(a) - anchor_qpos(a) - 2;
        return p;
    };
    for (Mapping& r : mappings) {
        if (r.anchor_count == 0 || r.anchors.empty()) continue;
        const size_t cnt = r.anchors.size();
        const bool rev = r.strand == 1;
        auto anchor_at = [&](size_t k) -> const Minimizer& {  // k-th anchor in query order
            return rev ? r.anchors[cnt - 1 - k] : r.anchors[k];
        };
        const int32_t p = query_pos(anchor_at(0));
        // Binary search on the low 32 bits of P for the first anchor's forward position; found
        // stays -1 on a miss.
        int32_t lo = 0, hi = static_cast<int32_t>(m) - 1, found = -1;
        while (lo <= hi) {
            const int32_t mid = (lo + hi) / 2;
            const int32_t v = static_cast<int32_t>(P[mid]);
            if (v == p) {
                found = mid;
                break;
            }
            if (v < p)
                lo = mid + 1;
            else
                hi = mid - 1;
        }
        if (found < 0) continue;
        int64_t hits = 1, last = found;
        size_t k = 1;
        // Each P entry is compared only against the next unmatched anchor, and the scan stops once
        // every anchor has matched.
        for (size_t j = static_cast<size_t>(found) + 1; j < m && k < cnt; ++j) {
            if (query_pos(anchor_at(k)) == static_cast<int32_t>(P[j])) {
                ++hits;
                last = static_cast<int64_t>(j);
                ++k;
            }
        }
        int64_t n = last - found + 1;
        const int64_t tlen = static_cast<int64_t>(index.seqs[r.target_id].len);
        // One extra expected seed is added for each end that leaves more than a mean span
        // unaligned on both sequences.
        if (static_cast<float>(r.query_start) > avg && static_cast<float>(r.target_start) > avg) ++n;
        if (static_cast<float>(static_cast<int64_t>(qlen) - static_cast<int64_t>(r.query_end)) > avg &&
            static_cast<float>(tlen - r.target_end) > avg)
            ++n;
        // If every expected seed was hit, the divergence is exactly 0, which also avoids the pow
        // call.
        if (hits >= n)
            r.divergence = 0.0f;
        else
            r.divergence = static_cast<float>(
                1.0 - std::pow(static_cast<double>(hits) / static_cast<double>(n), 1.0 / avg));
    }
}

namespace {

// Appends every mapping's anchors to the squeezed array (in chain-output
// order) and computes the alignment bounds from it.
void squeeze(QueryMappings& out, uint64_t qlen, const Index& index, int32_t min_cnt, bool clamp) {
    // Mappings have been re-ranked by now, so they are ordered by anchor_offset to make
    // squeezed_anchors follow chain-output order. Neighbouring chains on one target then sit next
    // to each other for the bound scans.
    std::vector<size_t> order(out.mappings.size());
    size_t total = 0;
    for (size_t i = 0; i < order.size(); ++i) order[i] = i, total += out.mappings[i].anchors.size();
    stable_sort_few(order.begin(), order.end(), [&](size_t a, size_t b) {
        return out.mappings[a].anchor_offset < out.mappings[b].anchor_offset;
    });
    out.squeezed_anchors.reserve(out.squeezed_anchors.size() + total);
    for (size_t i : order) {
        Mapping& m = out.mappings[i];
        // The offset is taken before the insert, so it points at this mapping's first copied
        // anchor.
        m.squeezed_offset = out.squeezed_anchors.size();
        out.squeezed_anchors.insert(out.squeezed_anchors.end(), m.anchors.begin(), m.anchors.end());
    }
    // Bounds are computed only after every mapping's anchors are in place, because each scan reads
    // the neighbouring entries of other mappings.
    for (Mapping& m : out.mappings) {
        if (m.anchors.empty()) continue;
        const int64_t tlen = static_cast<int64_t>(index.seqs[m.target_id].len);
        Bounds b = compute_bounds_from_squeezed(out.squeezed_anchors, m.squeezed_offset,
                                                m.anchors.size(), tlen, static_cast<int64_t>(qlen),
                                                min_cnt);
        // Only the all-chains path caps the bounds. In the other path, query_start can stay
        // negative and the ends can exceed the sequence lengths.
        if (clamp) {
            b.query_start = std::max(b.query_start, 0);
            b.target_end = static_cast<int32_t>(std::min<int64_t>(b.target_end, tlen));
            b.query_end = static_cast<int32_t>(std::min<int64_t>(b.query_end, static_cast<int64_t>(qlen)));
        }
        m.bound_target_start = b.target_start;
        m.bound_query_start = b.query_start;
        m.bound_target_end = b.target_end;
        m.bound_query_end = b.query_end;
    }
}

// The order of the checks decides the chainer. FLAG_RMQ wins over everything else. The partitioned
// chainer is used only from 5000 anchors upward. Otherwise the dynamic chainer runs with the two
// gap limits.
ChainResult run_chaining(const MapOptions& o, const Minimizer* a, size_t n, int32_t gt, int32_t gq,
                         ChainingBuffers& buffers) {
    if (o.flags & FLAG_RMQ) return chain_anchors_rmq(o.chaining, a, n, buffers);
    if ((o.flags & FLAG_PARTITIONED_CHAIN) && n >= 5000)
        return chain_anchors_partitioned(o.chaining, gt, gq, a, n);
    return chain_anchors(o.chaining, o.filtering.is_splice, 1, gt, gq, a, n, buffers);
}

// Picks the heap-based or the occurrence-based seed collector. Both fill ctx.anchors and
// ctx.mini_pos, and the returned value becomes rep_len. max_occ is a parameter so that the rescue
// can retry with the higher limit.
uint64_t collect_seeds(const MapOptions& o, const Index& index, std::string_view name, uint64_t qlen,
                       MapContext& ctx, uint64_t max_occ) {
    const std::optional<std::string_view> qname(name);
    if (o.flags & FLAG_HEAP_SEEDS)
        return collect_seed_hits_heap(o, index, qlen, ctx.minimizers, ctx.anchors, ctx.mini_pos,
                                      max_occ, qname, ctx.seeds);
    return collect_seed_hits_with_occ(o, index, qlen, ctx.minimizers, ctx.anchors, ctx.mini_pos,
                                      max_occ, qname, ctx.seeds);
}

}  // namespace

// Stages must run in order, because each one reads buffers in ctx that the previous stage filled.
QueryMappings map_query(const MapOptions& o, const Index& index, std::string_view name,
                        std::string_view seq, MapContext& ctx) {
    QueryMappings out;
    const uint64_t qlen = seq.size();
    const int32_t qlen32 = static_cast<int32_t>(qlen);
    const uint32_t seed = tie_break_seed(name, qlen, o.filtering.seed, o.flags);
    const ChainingParams& cp = o.chaining;

    // 1-2. sketch
    auto t0 = stage_start();
    ctx.minimizers.clear();
    sketch_sequence_impl(reinterpret_cast<const uint8_t*>(seq.data()), qlen, index.window_size,
                         index.kmer_size, 0, index.homopolymer_compressed, ctx.minimizers);
    // Query-side occurrence filtering runs only with a positive fraction, a nonzero mid_occ, and
    // more minimizers than mid_occ.
    if (o.seeding.q_occ_frac > 0.0f && o.seeding.mid_occ != 0 &&
        ctx.minimizers.size() > o.seeding.mid_occ)
        filter_minimizers_by_occ(ctx.minimizers, o.seeding.mid_occ, o.seeding.q_occ_frac);
    out.n_minimizers = ctx.minimizers.size();
    out.sketch_time = stage_time(t0);

    // 3. seeds
    t0 = stage_start();
    out.rep_len = collect_seeds(o, index, name, qlen, ctx, o.seeding.mid_occ);
    out.n_anchors = ctx.anchors.size();
    out.seed_time = stage_time(t0);

    // 4. chaining, with the gap limits on each sequence
    t0 = stage_start();
    // Short reads may have a query gap as long as the read itself. For example, max_gap 100 and
    // qlen 150 give gq 150.
    const int32_t gq = (o.flags & FLAG_SHORT_READ) ? std::max(cp.max_gap, qlen32) : cp.max_gap;
    // An explicit max_gap_ref takes precedence. Otherwise the fragment length minus the query
    // length is used, but never less than max_gap. For example, max_frag_len 800 and qlen 150 give
    // 650 when max_gap is 100.
    const int32_t gt = cp.max_gap_ref > 0       ? cp.max_gap_ref
                       : o.pairing.max_frag_len > 0 ? std::max(o.pairing.max_frag_len - qlen32, cp.max_gap)
                                                    : cp.max_gap;
    ChainResult chains = run_chaining(o, ctx.anchors.data(), ctx.anchors.size(), gt, gq, ctx.chaining);
    out.chain_time = stage_time(t0);

    // 5. rescue: a long join for a chain covering little of the query, or
    // re-seeding with the higher occurrence limit when nothing chained
    std::optional<StageClock> clock(std::in_place, PC_RESCUE_NS);
    // The low 32 bits of a chain word hold its anchor count. This branch needs a wider long
    // bandwidth, at least two chains and a non-empty first chain, and is skipped in splice,
    // no-long-join and short-read modes.
    if (cp.bandwidth_long > cp.bandwidth &&
        !(o.flags & (FLAG_SPLICE | FLAG_NO_LONG_JOIN | FLAG_SHORT_READ)) && chains.chains.size() >= 2 &&
        static_cast<uint32_t>(chains.chains[0]) > 0) {
        const uint32_t cnt = static_cast<uint32_t>(chains.chains[0]);
        // The first cnt entries of chains.anchors belong to chains[0], so this measures the query
        // extent of the first chain.
        const int32_t span = anchor_qpos(chains.anchors[cnt - 1]) - anchor_qpos(chains.anchors[0]);
        const int64_t uncovered = std::max<int64_t>(int64_t{qlen32} - span, 0);
        const float limit = static_cast<float>(qlen) * cp.rmq_rescue_ratio;
        // A zero, negative or NaN product gives a limit of 0 instead of an undefined cast. For
        // example, qlen 10000 and ratio 0.1 give 1000.
        const int64_t limit_int = !(limit > 0.0f) ? 0 : static_cast<int64_t>(limit);
        if (uncovered > cp.rmq_rescue_size || span > limit_int) {
            PC_RESCUE_COUNT.fetch_add(1, std::memory_order_relaxed);
            PC_RESCUE_ANCHORS.fetch_add(chains.anchors.size(), std::memory_order_relaxed);
            uint64_t total = 0;
            for (uint64_t c : chains.chains) total += static_cast<uint32_t>(c);
            // Takes every chained anchor, capped at the size of the anchor array, and re-chains
            // them all as one set with the long bandwidth.
            const size_t n = std::min<uint64_t>(total, chains.anchors.size());
            std::vector<Minimizer> rescue(chains.anchors.begin(), chains.anchors.begin() + n);
            // The chained anchors are grouped chain by chain, so they are sorted again before
            // being chained as one set.
            sort_records(rescue.data(), n);
            ChainingParams wide = cp;
            wide.bandwidth = cp.bandwidth_long;
            chains = chain_anchors_rmq(wide, rescue.data(), n, ctx.chaining);
        }
    } else if (!(o.flags & FLAG_RMQ) && out.rep_len != 0 && o.seeding.max_occ > o.seeding.mid_occ &&
               chains.chains.empty()) {
        // This branch is taken only without RMQ, with a nonzero rep_len, when max_occ exceeds
        // mid_occ and nothing chained. The seeds are collected again, replacing ctx.anchors and
        // the anchor count, and are always chained with the dynamic chainer, whatever run_chaining
        // would pick.
        out.rep_len = collect_seeds(o, index, name, qlen, ctx, o.seeding.max_occ);
        out.n_anchors = ctx.anchors.size();
        chains = chain_anchors(cp, o.filtering.is_splice, 1, gt, gq, ctx.anchors.data(),
                               ctx.anchors.size(), ctx.chaining);
    }
    // Ends the rescue timing. The time is added even when neither rescue ran.
    clock.reset();
    out.n_chain_anchors = chains.anchors.size();

    // 6-8. mapping records, filters, ranking
    const auto t_rest = stage_start();
    clock.emplace(PC_BUILD_REGS_NS);
    std::vector<Mapping>& ms = out.mappings;
    ms.reserve(chains.chains.size());
    // a walks chains.anchors in step with the chain words. Each word holds the score in its high
    // 32 bits and the count in its low 32 bits.
    uint64_t a = 0;
    for (uint64_t word : chains.chains) {
        const uint32_t cnt = static_cast<uint32_t>(word);
        // An empty chain consumes no anchors, so a stays where it is.
        if (cnt == 0) continue;
        const Minimizer& first = chains.anchors[a];
        const Minimizer& last = chains.anchors[a + cnt - 1];
        Mapping m;
        m.anchors.assign(chains.anchors.begin() + a, chains.anchors.begin() + a + cnt);
        m.target_id = (first.x >> 32) & 0x7fffffff;
        m.strand = static_cast<uint8_t>(first.x >> 63);
        m.target_start = int64_t{anchor_tpos(first)} - anchor_span(first) + 1;
        m.target_end = int64_t{anchor_tpos(last)} + 1;
        int64_t qs = int64_t{anchor_qpos(first)} - anchor_span(first) + 1, qe = int64_t{anchor_qpos(last)} + 1;
        // A reverse-strand interval is mirrored onto the forward query unless FLAG_QUERY_STRAND is
        // set. For example, qlen 1000, qs 100 and qe 300 become 700..900, with both ends floored
        // at 0.
        if (m.strand && !(o.flags & FLAG_QUERY_STRAND)) {
            const int64_t nqs = std::max<int64_t>(int64_t{qlen32} - qe, 0);
            qe = std::max<int64_t>(int64_t{qlen32} - qs, 0);
            qs = nqs;
        }
        m.query_start = static_cast<uint64_t>(qs);
        m.query_end = static_cast<uint64_t>(qe);
        // squeeze later orders mappings by this offset to rebuild chain-output order.
        m.anchor_offset = a;
        m.score = m.chain_score = static_cast<int32_t>(word >> 32);
        m.anchor_count = static_cast<int32_t>(cnt);
        m.hash = chain_hash(first, m.anchor_count, seed);
        // The bounds default to the full target and the full query. The start bounds keep their
        // zero defaults until squeeze overwrites all four.
        m.bound_target_end = static_cast<int32_t>(static_cast<uint32_t>(index.seqs[m.target_id].len));
        m.bound_query_end = qlen32;
        ms.push_back(std::move(m));
        a += cnt;
    }
    // Drops chains below a positive minimum score, and chains on the strand excluded by the
    // forward-only or reverse-only flag.
    std::erase_if(ms, [&](const Mapping& m) {
        return (cp.min_chain_score > 0 && m.score < cp.min_chain_score) ||
               ((o.flags & FLAG_FORWARD_ONLY) && m.strand == 1) ||
               ((o.flags & FLAG_REVERSE_ONLY) && m.strand == 0);
    });
    // Per mapping: a scan of every target per query would cost more than
    // the mapping itself on a reference of many targets.
    for (Mapping& m : ms) m.is_alt = index.seqs[m.target_id].is_alt;
    sort_mappings(ms, o.filtering.alt_drop);
    clock.reset();

    // With nothing left, only the time is recorded, and squeezed_anchors stays empty.
    if (ms.empty()) {
        out.rest_time = stage_time(t_rest);
        return out;
    }

    // 10-11. selection and divergence
    const bool short_read = (o.flags & FLAG_SHORT_READ) != 0;
    // The all-chains path skips secondary selection and inversion pruning, and caps the bounds.
    if (o.flags & FLAG_ALL_CHAINS) {
        clock.emplace(PC_SQUEEZED_NS);
        squeeze(out, qlen, index, cp.min_cnt, /*clamp=*/true);
        clock.reset();
        if (!short_read) estimate_divergence(ms, qlen, ctx.mini_pos, index);
        out.rest_time = stage_time(t_rest);
        return out;
    }
    clock.emplace(PC_PARENT_NS);
    // Selection runs before the divergence estimate, so only the surviving mappings are estimated,
    // and before squeeze, so only they are copied into squeezed_anchors.
    ms = select_secondaries(std::move(ms), index.kmer_size, o);
    if (!short_read) {
        clock.emplace(PC_DIVEST_NS);
        estimate_divergence(ms, qlen, ctx.mini_pos, index);
        prune_inversion_candidates(ms);
    }

    // 12. squeeze
    clock.emplace(PC_SQUEEZED_NS);
    squeeze(out, qlen, index, cp.min_cnt, /*clamp=*/false);
    clock.reset();
    out.rest_time = stage_time(t_rest);
    return out;
}

}  // namespace tessiq
