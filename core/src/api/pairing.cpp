#include "api/pairing.h"

#include <algorithm>
#include <cmath>

#include "align/dp/common.h"
#include "align/dp/lw.h"
#include "align/format.h"
#include "align/kernel_call.h"
#include "align/stats.h"

namespace tessiq::api {

namespace {

// A mate's own placement: its first primary mapping (the others are its
// supplementary pieces).
const Mapping* representative(const MapResult& r) {
    for (const Mapping& m : r)
        if (m.is_primary) return &m;
    return nullptr;
}

bool opposite_strands(int32_t ori) { return ori == ORI_FR || ori == ORI_RF; }
bool mate2_downstream(int32_t ori) { return ori == ORI_FF || ori == ORI_FR; }

// Pairs whose both mates were placed this confidently shape the estimate.
constexpr int32_t CONFIDENT_MAPQ = 20;
// Candidates of each mate around which a missing partner is searched for.
constexpr size_t RESCUE_ANCHORS = 2;

double percentile(const std::vector<int64_t>& sorted, double f) {
    const double pos = f * static_cast<double>(sorted.size() - 1);
    const size_t lo = static_cast<size_t>(pos);
    const size_t hi = std::min(lo + 1, sorted.size() - 1);
    return static_cast<double>(sorted[lo]) + (pos - static_cast<double>(lo)) * static_cast<double>(sorted[hi] - sorted[lo]);
}

}  // namespace

std::optional<PairGeometry> pair_geometry(const Mapping& a, const Mapping& b) {
    if (a.target_id != b.target_id) return std::nullopt;
    const bool opposite = a.strand != b.strand;
    // 5' ends on the target: the start of a forward mate, the end of a
    // reverse one.
    const int64_t pa = static_cast<int64_t>(a.strand ? a.target_end : a.target_start);
    const int64_t pb = static_cast<int64_t>(b.strand ? b.target_end : b.target_start);
    const bool downstream = (a.strand ? pa - pb : pb - pa) >= 0;
    const int32_t ori = opposite ? (downstream ? ORI_FR : ORI_RF) : (downstream ? ORI_FF : ORI_RR);
    const int64_t span = static_cast<int64_t>(std::max(a.target_end, b.target_end)) -
                         static_cast<int64_t>(std::min(a.target_start, b.target_start));
    return PairGeometry{ori, span};
}

InsertModel estimate_insert_model(std::span<const MapResult> mates, const PairedEndParams& p) {
    const int64_t cap = p.max_frag_len > 0 ? p.max_frag_len : FALLBACK_MAX_FRAGMENT;
    std::array<std::vector<int64_t>, 4> spans;
    for (size_t i = 0; i + 1 < mates.size(); i += 2) {
        const MapResult& r1 = mates[i];
        const MapResult& r2 = mates[i + 1];
        const auto single = [](const MapResult& r) {
            const Mapping* rep = representative(r);
            if (!rep || rep->mapq < CONFIDENT_MAPQ) return static_cast<const Mapping*>(nullptr);
            for (const Mapping& m : r)
                if (&m != rep && m.is_primary) return static_cast<const Mapping*>(nullptr);
            return rep;
        };
        const Mapping* a = single(r1);
        const Mapping* b = single(r2);
        if (!a || !b) continue;
        const auto g = pair_geometry(*a, *b);
        if (g && g->span <= cap) spans[static_cast<size_t>(g->orientation)].push_back(g->span);
    }
    InsertModel m;
    size_t total = 0, best = static_cast<size_t>(std::clamp(p.pe_ori, 0, 3));
    for (size_t o = 0; o < 4; ++o) total += spans[o].size();
    if (total >= MIN_PAIRS_FOR_ESTIMATE)
        for (size_t o = 0; o < 4; ++o)
            if (spans[o].size() > spans[best].size()) best = o;
    m.orientation = static_cast<int32_t>(best);
    std::vector<int64_t>& s = spans[best];
    if (s.size() < MIN_PAIRS_FOR_ESTIMATE) {
        m.low = 0, m.high = cap;
        m.mean = static_cast<double>(cap) / 2, m.sd = static_cast<double>(cap) / 4;
        return m;
    }
    std::sort(s.begin(), s.end());
    // Chimeric and mis-placed pairs lie far out: leave them out before the
    // moments are taken.
    const double q1 = percentile(s, 0.25), q3 = percentile(s, 0.75), iqr = q3 - q1;
    const double lo = q1 - 2 * iqr, hi = q3 + 2 * iqr;
    double sum = 0, sum2 = 0;
    uint32_t n = 0;
    for (const int64_t v : s)
        if (v >= lo && v <= hi) sum += static_cast<double>(v), sum2 += static_cast<double>(v) * static_cast<double>(v), ++n;
    m.pairs_used = n;
    m.mean = sum / n;
    m.sd = std::sqrt(std::max(0.0, sum2 / n - m.mean * m.mean));
    // Five standard deviations: a normal spread of inserts leaves about one
    // fragment in two million outside, while a mate placed by chance in a
    // window of this width is still rare.
    const double reach = 5 * std::max(m.sd, 1.0);
    m.low = std::max<int64_t>(0, static_cast<int64_t>(std::floor(m.mean - reach)));
    m.high = std::min<int64_t>(cap, static_cast<int64_t>(std::ceil(m.mean + reach)));
    if (m.high < m.low) m.high = m.low;
    return m;
}

bool is_concordant(const Mapping& a, const Mapping& b, const InsertModel& m) {
    const auto g = pair_geometry(a, b);
    return g && g->orientation == m.orientation && g->span >= m.low && g->span <= m.high;
}

namespace {

// `y` aligned by exact local DP in the window where the model expects the
// partner of `x` (`x_first`: x is mate 1). Nothing when the window holds no
// alignment worth reporting.
std::optional<Mapping> rescue(const Aligner& al, const InsertModel& model, const Mapping& x, bool x_first,
                              std::string_view y, const SwitchRecord& sw) {
    const MapOptions& opt = al.options;
    const ScoringParams& sc = opt.scoring;
    const int64_t qlen = static_cast<int64_t>(y.size());
    if (qlen == 0 || !al.index.has_sequences()) return std::nullopt;
    const bool opp = opposite_strands(model.orientation), down = mate2_downstream(model.orientation);
    const uint8_t y_strand = static_cast<uint8_t>(x.strand ^ (opp ? 1 : 0));
    const uint8_t m1_strand = x_first ? x.strand : y_strand;
    // Mate 2 lies to the right of mate 1 when it is downstream of a forward
    // mate 1 or upstream of a reverse one.
    const bool mate2_right = down != (m1_strand != 0);
    const bool y_right = x_first ? mate2_right : !mate2_right;
    const int64_t tlen = static_cast<int64_t>(x.target_len);
    const int64_t ws = std::max<int64_t>(0, y_right ? static_cast<int64_t>(x.target_start)
                                                     : static_cast<int64_t>(x.target_end) - model.high);
    const int64_t we = std::min<int64_t>(tlen, y_right ? static_cast<int64_t>(x.target_start) + model.high
                                                        : static_cast<int64_t>(x.target_end));
    if (we - ws < qlen / 2 || qlen >= (int64_t{1} << 15)) return std::nullopt;

    std::vector<uint8_t> q = encode_nt4(y);
    if (y_strand) q = reverse_complement(q);
    const std::vector<uint8_t> t = al.index.get_region_nt4(static_cast<uint32_t>(x.target_id),
                                                            static_cast<uint64_t>(ws), static_cast<uint64_t>(we));
    const ScoreMatrix mat = build_score_matrix(sc);
    const auto go = static_cast<int16_t>(std::clamp(sc.gap_open, 0, 32767));
    const auto ge = static_cast<int16_t>(std::clamp(sc.gap_extend, 0, 32767));
    const int32_t tn = static_cast<int32_t>(t.size()), qn = static_cast<int32_t>(qlen);
    LightweightProfile fwd = lightweight_profile_init(q.data(), qn, 5, mat.data());
    const LightweightHit end = lightweight_align_i16(fwd, t.data(), tn, go, ge);
    // A chance local match in a window of a few hundred bases scores well
    // below a third of a perfect one.
    const int32_t floor = std::max<int32_t>(opt.alignment.min_dp_max, static_cast<int32_t>(qlen * sc.match_score / 3));
    if (end.score < floor || end.query_end < 0 || end.target_end < 0) return std::nullopt;
    // The start: the same search backwards from the end.
    std::vector<uint8_t> qr(q.begin(), q.begin() + end.query_end + 1), tr(t.begin(), t.begin() + end.target_end + 1);
    std::reverse(qr.begin(), qr.end());
    std::reverse(tr.begin(), tr.end());
    LightweightProfile back = lightweight_profile_init(qr.data(), static_cast<int32_t>(qr.size()), 5, mat.data());
    const LightweightHit start = lightweight_align_i16(back, tr.data(), static_cast<int32_t>(tr.size()), go, ge);
    if (start.query_end < 0 || start.target_end < 0) return std::nullopt;
    const int64_t qs = end.query_end - start.query_end, ts = end.target_end - start.target_end;
    const int64_t ql = end.query_end + 1 - qs, tl = end.target_end + 1 - ts;

    // The operations: a global run between the ends the local search found.
    DpResult r;
    int32_t flags = 0;
    if (sc.transition != 0 && sc.transition != sc.mismatch_penalty) flags |= GENERIC_SCORE;
    const int32_t band = static_cast<int32_t>(std::max(ql, tl));
    const auto q1 = to_i8(sc.gap_open), e1 = to_i8(sc.gap_extend), q2 = to_i8(sc.gap_open2), e2 = to_i8(sc.gap_extend2);
    if (q1 != q2 || e1 != e2)
        extend_dual_affine(q.data() + qs, static_cast<int32_t>(ql), t.data() + ts, static_cast<int32_t>(tl), 5,
                           mat.data(), mat.size(), q1, e1, q2, e2, band, -1, -1, flags, r);
    else
        extend_single_affine(q.data() + qs, static_cast<int32_t>(ql), t.data() + ts, static_cast<int32_t>(tl), 5,
                             mat.data(), mat.size(), q1, e1, band, -1, -1, flags, r);
    if (r.cigar.empty()) return std::nullopt;
    const Codes qc(q.data(), q.size()), tc(t.data(), t.size());
    std::vector<CigarOp> ops = convert_cigar_to_eqx(r.cigar, qc, tc, static_cast<size_t>(qs), static_cast<size_t>(ts));
    const CigarStats st = CigarStats::from_cigar(ops, qc.subspan(static_cast<size_t>(qs)), tc.subspan(static_cast<size_t>(ts)));

    Mapping m;
    m.target_name = x.target_name;
    m.target_id = x.target_id;
    m.target_len = x.target_len;
    m.target_start = static_cast<uint64_t>(ws + ts);
    m.target_end = static_cast<uint64_t>(ws + ts + tl);
    m.query_start = static_cast<uint64_t>(y_strand ? qlen - (qs + ql) : qs);
    m.query_end = static_cast<uint64_t>(y_strand ? qlen - qs : qs + ql);
    m.strand = y_strand;
    m.score = r.score;
    m.mapq = 0;
    m.is_primary = false;
    m.matches = st.matches;
    m.block_len = st.block_len;
    m.edit_distance = st.edit_distance;
    m.divergence = st.divergence;
    if (sw.do_cs) m.cs = fmt_cs(ops, qc, tc, static_cast<size_t>(qs), static_cast<size_t>(ts), sw.cs_long);
    if (sw.do_md) m.md = fmt_md(ops, tc, static_cast<size_t>(ts));
    if (sw.do_cigar) {
        if (!sw.eqx_cigar) fold_to_m(ops);
        m.cigar = std::move(ops);
    }
    return m;
}

// The placements a mate may take: its own representative, then its
// secondary mappings, in the order of the result.
std::vector<Mapping*> candidates_of(MapResult& r) {
    std::vector<Mapping*> out;
    Mapping* rep = nullptr;
    for (Mapping& m : r) {
        if (m.is_primary && !rep) rep = &m, out.insert(out.begin(), &m);
        else if (!m.is_primary) out.push_back(&m);
    }
    return out;
}

// Puts `chosen` first as the mate's primary: the former representative
// becomes a secondary mapping and its supplementary pieces, which belong to
// that placement, are dropped.
void promote(MapResult& r, const Mapping& chosen, int32_t mapq) {
    MapResult out;
    out.reserve(r.size() + 1);
    Mapping first = chosen;  // before the moves below: `chosen` may lie in `r`
    first.is_primary = true;
    first.is_supplementary = false;
    first.mapq = mapq;
    out.push_back(std::move(first));
    bool seen_rep = false;
    for (Mapping& m : r) {
        if (&m == &chosen) continue;
        if (m.is_primary) {
            if (seen_rep) continue;  // a supplementary piece of the old placement
            seen_rep = true;
            m.is_primary = false;
            m.is_supplementary = false;
            m.mapq = 0;
        }
        out.push_back(std::move(m));
    }
    r = std::move(out);
}

}  // namespace

namespace {

// The best and runner-up scores over every combination of the mates'
// placements (a concordant one earns the bonus); the best is the first
// of equal ones, mate 1's candidates outermost.
struct PairRanking {
    int64_t best = INT64_MIN, sub = INT64_MIN;
    size_t bi = 0, bj = 0;
    bool concordant = false;
};

PairRanking rank_pairs(const std::vector<Mapping*>& c1, const std::vector<Mapping*>& c2, const InsertModel& model,
                       int64_t bonus) {
    PairRanking r;
    for (size_t i = 0; i < c1.size(); ++i)
        for (size_t j = 0; j < c2.size(); ++j) {
            const bool conc = is_concordant(*c1[i], *c2[j], model);
            const int64_t s = int64_t{c1[i]->score} + c2[j]->score + (conc ? bonus : 0);
            if (s > r.best) {
                r.sub = r.best, r.best = s, r.bi = i, r.bj = j, r.concordant = conc;
            } else if (s > r.sub) {
                r.sub = s;
            }
        }
    return r;
}

}  // namespace

PairInfo pair_mates(const Aligner& al, const InsertModel& model, std::string_view seq1, std::string_view seq2,
                    MapResult& r1, MapResult& r2, const SwitchRecord& sw) {
    PairInfo info;
    const int64_t bonus = al.options.pairing.pe_bonus;
    // A mapping quality point per this many score points.
    const double per_point = 6.02 / std::max(1, al.options.scoring.match_score);
    // Rescued placements live here while the candidates point at them.
    std::array<std::vector<Mapping>, 2> found;
    std::array<MapResult*, 2> res{&r1, &r2};
    const std::array<std::string_view, 2> seqs{seq1, seq2};
    std::array<std::vector<Mapping*>, 2> cands{candidates_of(r1), candidates_of(r2)};
    const PairRanking before = rank_pairs(cands[0], cands[1], model, bonus);
    // The most a rescued placement can score: every base a match.
    const ScoreMatrix mat = build_score_matrix(al.options.scoring);
    const int64_t per_base = std::max<int64_t>(0, *std::max_element(mat.begin(), mat.end()));
    for (int x = 0; x < 2; ++x) {
        const int y = 1 - x;
        const std::vector<Mapping*>& xs = cands[x];
        const std::vector<Mapping*>& ys = cands[y];
        if (xs.empty()) continue;
        // A rescued placement of y pairs at best with x's best placement. When
        // even that stays below the best combination by a full mapping quality
        // of 60, it can change neither the choice nor the mapping qualities:
        // the DP is skipped.
        int64_t x_best = INT64_MIN;
        for (const Mapping* m : xs) x_best = std::max<int64_t>(x_best, m->score);
        const int64_t reach = x_best + static_cast<int64_t>(seqs[y].size()) * per_base + bonus;
        if (before.best != INT64_MIN && reach < before.best &&
            per_point * static_cast<double>(before.best - reach) >= 60.0)
            continue;
        for (size_t i = 0; i < std::min(xs.size(), RESCUE_ANCHORS); ++i) {
            const Mapping& a = *xs[i];
            const auto agrees = [&](const Mapping* b) {
                return x == 0 ? is_concordant(a, *b, model) : is_concordant(*b, a, model);
            };
            if (std::any_of(ys.begin(), ys.end(), agrees)) continue;
            if (std::any_of(found[y].begin(), found[y].end(), [&](const Mapping& b) { return agrees(&b); })) continue;
            if (auto m = rescue(al, model, a, x == 0, seqs[y], sw); m && agrees(&*m)) found[y].push_back(std::move(*m));
        }
    }
    for (int k = 0; k < 2; ++k)
        for (Mapping& m : found[k]) cands[k].push_back(&m);
    const std::vector<Mapping*>& c1 = cands[0];
    const std::vector<Mapping*>& c2 = cands[1];
    if (c1.empty() || c2.empty()) return info;
    const PairRanking ranked = found[0].empty() && found[1].empty() ? before : rank_pairs(c1, c2, model, bonus);
    if (!ranked.concordant) return info;  // each mate keeps its own placement
    const int64_t best = ranked.best, sub = ranked.sub;
    const size_t bi = ranked.bi, bj = ranked.bj;

    // Pair mapping quality: from the gap to the runner-up combination; a
    // mate gains from it at most 40 over its own.
    const int32_t q_pair = sub == INT64_MIN ? 60 : static_cast<int32_t>(std::min(60.0, per_point * static_cast<double>(best - sub) + 0.499));
    const std::array<Mapping*, 2> chosen{c1[bi], c2[bj]};
    for (int k = 0; k < 2; ++k) {
        Mapping& m = *chosen[k];
        const bool was_rep = m.is_primary;  // candidates hold only the representative as primary
        const int32_t own = was_rep ? m.mapq : 0;
        const int32_t q = std::max(own, std::min(q_pair, own + 40));
        info.rescued[k] = !found[k].empty() && &m >= found[k].data() && &m < found[k].data() + found[k].size();
        if (was_rep) {
            m.mapq = q;
        } else {
            promote(*res[k], m, q);
        }
    }
    info.proper = true;
    info.span = pair_geometry(r1.front(), r2.front())->span;
    return info;
}

std::array<int64_t, 2> template_lengths(const Mapping& a, const Mapping& b) {
    const int64_t left = static_cast<int64_t>(std::min(a.target_start, b.target_start));
    const int64_t right = static_cast<int64_t>(std::max(a.target_end, b.target_end));
    const int64_t span = right - left;
    bool a_left;
    if (a.target_start != b.target_start)
        a_left = a.target_start < b.target_start;
    else
        a_left = a.strand == 0 || b.strand != 0;
    return a_left ? std::array<int64_t, 2>{span, -span} : std::array<int64_t, 2>{-span, span};
}

MateFields mate_fields(const MapResult& r1, const MapResult& r2, const PairInfo& info, int which) {
    const MapResult& own = which ? r2 : r1;
    const MapResult& mate = which ? r1 : r2;
    MateFields f;
    f.flag = static_cast<uint16_t>(0x1 | (which ? 0x80 : 0x40));
    if (info.proper) f.flag |= 0x2;
    if (mate.empty()) {
        f.flag |= 0x8;
        if (!own.empty()) f.mate_target = own.front().target_name.get(), f.mate_pos = own.front().target_start;
    } else {
        if (mate.front().strand) f.flag |= 0x20;
        f.mate_target = mate.front().target_name.get();
        f.mate_pos = mate.front().target_start;
        if (own.empty()) f.own_target = f.mate_target, f.own_pos = f.mate_pos;
    }
    if (!own.empty() && !mate.empty() && own.front().target_id == mate.front().target_id)
        f.tlen = template_lengths(r1.front(), r2.front())[which];
    return f;
}

}  // namespace tessiq::api
