#include "align/splice_rescue.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "config/env_flags.h"
#include "align/index.h"
#include "align/junc.h"

#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace tessiq {
namespace {

constexpr int64_t MIN_TAIL = 5;       // shorter ends fit too many places
constexpr int64_t MAX_TAIL = 40;      // longer ones hold seeds or pay for an intron
constexpr int64_t MIN_INTRON = 30;
constexpr int64_t MAX_BACK_OFF = 6;   // aligned end bases that may belong past the junction
constexpr int64_t NEAR_RATIO = 8;     // how much longer a competing intron must be

enum : uint8_t { A = 0, C = 1, G = 2, T = 3 };

// How far an end of this length may be looked for, and how many
// mismatches it may carry: short ends only nearby and exactly.
int64_t search_span(int64_t len, const MapOptions& opt) {
    const int64_t span = len < 8 ? 5000 : len < 12 ? 10000 : 20000;
    const int64_t cap = opt.chaining.max_gap_ref > 0 ? opt.chaining.max_gap_ref : opt.chaining.max_gap;
    return std::min(span, std::max<int64_t>(cap, 0));
}
int64_t allowed_mismatches(int64_t len) { return len < 12 ? 0 : len < 25 ? 1 : 2; }

int64_t mismatches(const uint8_t* a, const uint8_t* b, int64_t n, int64_t limit) {
    int64_t mm = 0;
    for (int64_t i = 0; i < n && mm <= limit; ++i) mm += a[i] > 3 || a[i] != b[i];
    return mm;
}

// =/X runs of the pairs query[qi..) target[ti..), n of them.
void append_pairs(std::vector<CigarOp>& ops, const uint8_t* q, const uint8_t* t, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const uint32_t op = q[i] == t[i] && q[i] < 4 ? '=' : 'X';
        if (!ops.empty() && ops.back().op == op)
            ++ops.back().len;
        else
            ops.push_back({op, 1});
    }
}

// The places of a filter's mask (bit i: place s + i) where the whole piece
// fits, reported in increasing order.
template <typename F>
void check_places(uint64_t bits, const uint8_t* text, int64_t s, const uint8_t* piece, int64_t len, F& hit) {
    for (; bits != 0; bits &= bits - 1) {
        const int64_t c = s + __builtin_ctzll(bits);
        if (std::memcmp(text + c, piece, static_cast<size_t>(len)) == 0) hit(c);
    }
}

#ifdef __SSE2__
// The filter of find_exact 64 (AVX-512) or 32 (AVX2) places at a time, from
// s while a whole block fits below hi; returns where it stopped. (No
// lambdas here: they would not inherit the functions' instruction sets.)
template <typename F>
[[gnu::target("avx512bw")]] int64_t find_exact_avx512(const uint8_t* text, int64_t s, int64_t hi,
                                                      const uint8_t* piece, int64_t len, F& hit) {
    const __m512i a0 = _mm512_set1_epi8(static_cast<char>(piece[0]));
    const __m512i a1 = _mm512_set1_epi8(static_cast<char>(piece[1]));
    const __m512i b0 = _mm512_set1_epi8(static_cast<char>(piece[len - 2]));
    const __m512i b1 = _mm512_set1_epi8(static_cast<char>(piece[len - 1]));
    for (; s + 63 <= hi; s += 64) {
        const uint64_t bits = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(text + s), a0) &
                              _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(text + s + 1), a1) &
                              _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(text + s + len - 2), b0) &
                              _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(text + s + len - 1), b1);
        check_places(bits, text, s, piece, len, hit);
    }
    return s;
}

template <typename F>
[[gnu::target("avx2")]] int64_t find_exact_avx2(const uint8_t* text, int64_t s, int64_t hi, const uint8_t* piece,
                                                int64_t len, F& hit) {
    const __m256i a0 = _mm256_set1_epi8(static_cast<char>(piece[0]));
    const __m256i a1 = _mm256_set1_epi8(static_cast<char>(piece[1]));
    const __m256i b0 = _mm256_set1_epi8(static_cast<char>(piece[len - 2]));
    const __m256i b1 = _mm256_set1_epi8(static_cast<char>(piece[len - 1]));
    for (; s + 31 <= hi; s += 32) {
        const __m256i head = _mm256_and_si256(
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + s)), a0),
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + s + 1)), a1));
        const __m256i tail = _mm256_and_si256(
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + s + len - 2)), b0),
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + s + len - 1)), b1));
        check_places(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(head, tail))), text, s, piece, len,
                     hit);
    }
    return s;
}
#endif

// Calls hit(s) for every s in [lo, hi] where text[s..s+len) equals `piece`
// exactly, in increasing order. Four of its bases (the first two and the
// last two) are compared 64, 32 or 16 places at a time (by `level`), which
// leaves about one place in 256 to check whole.
template <typename F>
void find_exact(SimdLevel level, const uint8_t* text, int64_t lo, int64_t hi, const uint8_t* piece, int64_t len,
                F&& hit) {
    int64_t s = lo;
#ifdef __SSE2__
    if (len >= 2) {
        if (level == SimdLevel::Avx512)
            s = find_exact_avx512(text, s, hi, piece, len, hit);
        else if (level == SimdLevel::Avx2)
            s = find_exact_avx2(text, s, hi, piece, len, hit);
        const auto splat = [](uint8_t c) { return _mm_set1_epi8(static_cast<char>(c)); };
        const __m128i a0 = splat(piece[0]), a1 = splat(piece[1]), b0 = splat(piece[len - 2]),
                      b1 = splat(piece[len - 1]);
        const auto at = [&](int64_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i)); };
        for (; s + 15 <= hi; s += 16) {
            const __m128i m = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(at(s), a0), _mm_cmpeq_epi8(at(s + 1), a1)),
                                            _mm_and_si128(_mm_cmpeq_epi8(at(s + len - 2), b0),
                                                          _mm_cmpeq_epi8(at(s + len - 1), b1)));
            check_places(static_cast<uint32_t>(_mm_movemask_epi8(m)), text, s, piece, len, hit);
        }
    }
#endif
    for (; s <= hi; ++s)
        if (text[s] == piece[0] && std::memcmp(text + s, piece, static_cast<size_t>(len)) == 0) hit(s);
}

// Calls fn(p), in increasing order, for every p in [first, last] where `pat`
// (len bases) may fit text[p..p+len) with at most `limit` mismatches: one of
// limit + 1 pieces of the pattern must then fit exactly. A piece with an N
// never does (an N is a mismatch wherever it lies).
template <typename F>
void for_each_placement(SimdLevel level, const uint8_t* text, int64_t first, int64_t last, const uint8_t* pat,
                        int64_t len, int64_t limit, F&& fn) {
    if (last < first || len <= 0) return;
    const int64_t parts = limit + 1;
    std::vector<int64_t> hits;
    for (int64_t k = 0; k < parts; ++k) {
        const int64_t off = len * k / parts, plen = len * (k + 1) / parts - off;
        if (plen <= 0 || std::any_of(pat + off, pat + off + plen, [](uint8_t c) { return c > 3; })) continue;
        find_exact(level, text, first + off, last + off, pat + off, plen,
                   [&](int64_t s) { hits.push_back(s - off); });
    }
    if (parts > 1) {
        std::sort(hits.begin(), hits.end());
        hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    }
    for (const int64_t p : hits) fn(p);
}

struct Candidate {
    int64_t mm, intron_start, intron_end, back_off;
};

// Keeps the candidates with the fewest mismatches and returns the one
// intron they agree on; when they disagree, the shortest intron wins if the
// next one is much longer (introns are mostly short, and a short end fits a
// far place by chance more easily than a near one).
std::optional<Candidate> unique_best(const std::vector<Candidate>& cands) {
    if (cands.empty()) return std::nullopt;
    int64_t best = cands[0].mm;
    for (const Candidate& c : cands) best = std::min(best, c.mm);
    std::vector<Candidate> top;
    std::set<std::pair<int64_t, int64_t>> introns;
    for (const Candidate& c : cands)
        if (c.mm == best && introns.insert({c.intron_start, c.intron_end}).second) top.push_back(c);
    if (top.size() == 1) return top[0];
    std::sort(top.begin(), top.end(), [](const Candidate& a, const Candidate& b) {
        return a.intron_end - a.intron_start < b.intron_end - b.intron_start;
    });
    const int64_t first = top[0].intron_end - top[0].intron_start, second = top[1].intron_end - top[1].intron_start;
    if (second >= NEAR_RATIO * first) return top[0];
    return std::nullopt;
}

// The end joined across an intron at [start, end): right ends continue at
// `end`, left ends stop at `start`.
void join_right(SplicedEnds& aln, Codes query, const std::vector<uint8_t>& t, int64_t t_lo, const Candidate& c,
                const MapOptions& opt) {
    const int64_t d = c.back_off, len = static_cast<int64_t>(query.size()) - aln.qe + d;
    CigarOp& end_op = aln.cigar.back();
    end_op.len -= static_cast<uint32_t>(d);
    if (end_op.len == 0) aln.cigar.pop_back();
    aln.cigar.push_back({'N', static_cast<uint32_t>(c.intron_end - c.intron_start)});
    append_pairs(aln.cigar, query.data() + (aln.qe - d), t.data() + (c.intron_end - t_lo), len);
    const ScoringParams& s = opt.scoring;
    aln.score += (len - c.mm) * s.match_score - c.mm * s.mismatch_penalty - d * s.match_score - s.gap_open2;
    aln.qe = static_cast<int64_t>(query.size());
    aln.te = c.intron_end + len;
}

void join_left(SplicedEnds& aln, Codes query, const std::vector<uint8_t>& t, int64_t t_lo, const Candidate& c,
               const MapOptions& opt) {
    const int64_t d = c.back_off, len = aln.qs + d;
    std::vector<CigarOp> ops;
    append_pairs(ops, query.data(), t.data() + (c.intron_start - len - t_lo), len);
    ops.push_back({'N', static_cast<uint32_t>(c.intron_end - c.intron_start)});
    CigarOp front = aln.cigar.front();
    front.len -= static_cast<uint32_t>(d);
    if (front.len > 0) ops.push_back(front);
    ops.insert(ops.end(), aln.cigar.begin() + 1, aln.cigar.end());
    aln.cigar = std::move(ops);
    const ScoringParams& s = opt.scoring;
    aln.score += (len - c.mm) * s.match_score - c.mm * s.mismatch_penalty - d * s.match_score - s.gap_open2;
    aln.qs = 0;
    aln.ts = c.intron_start - len;
}

int64_t back_off_limit(const CigarOp& op) {
    return op.op == '=' ? std::min<int64_t>(MAX_BACK_OFF, int64_t{op.len} - 1) : 0;
}

// Against known introns only: an intron that starts where the alignment
// ends (or a few bases before) and whose far side spells the end.
bool rescue_annotated_right(SplicedEnds& aln, Codes query, const Index& index, uint32_t tid,
                            const MapOptions& opt, std::span<const BedInterval> introns) {
    if (introns.empty()) return false;
    const int64_t qlen = static_cast<int64_t>(query.size()), tail = qlen - aln.qe;
    const int64_t max_d = back_off_limit(aln.cigar.back());
    const int64_t T_len = static_cast<int64_t>(index.seqs[tid].len);
    std::vector<Candidate> cands;
    for (int64_t d = 0; d <= max_d; ++d) {
        const int64_t donor = aln.te - d, len = tail + d;
        auto it = std::lower_bound(introns.begin(), introns.end(), donor,
                                   [](const BedInterval& b, int64_t x) { return b.start < x; });
        for (; it != introns.end() && it->start == donor; ++it) {
            if (it->end + len > T_len) continue;
            const std::vector<uint8_t> far = index.get_region_nt4(tid, it->end, it->end + len);
            const int64_t mm = mismatches(query.data() + (aln.qe - d), far.data(), len, allowed_mismatches(len));
            if (mm <= allowed_mismatches(len)) cands.push_back({mm, it->start, it->end, d});
        }
    }
    const std::optional<Candidate> c = unique_best(cands);
    if (!c) return false;
    const int64_t len = tail + c->back_off;
    const std::vector<uint8_t> far = index.get_region_nt4(tid, c->intron_end, c->intron_end + len);
    join_right(aln, query, far, c->intron_end, *c, opt);
    return true;
}

bool rescue_annotated_left(SplicedEnds& aln, Codes query, const Index& index, uint32_t tid,
                           const MapOptions& opt, std::span<const BedInterval> introns) {
    if (introns.empty()) return false;
    const int64_t head = aln.qs;
    const int64_t max_d = back_off_limit(aln.cigar.front());
    std::vector<Candidate> cands;
    for (int64_t d = 0; d <= max_d; ++d) {
        const int64_t acceptor = aln.ts + d, len = head + d;
        for (const BedInterval& b : introns) {
            if (b.end != acceptor || b.start < len) continue;
            const std::vector<uint8_t> far = index.get_region_nt4(tid, b.start - len, b.start);
            const int64_t mm = mismatches(query.data(), far.data(), len, allowed_mismatches(len));
            if (mm <= allowed_mismatches(len)) cands.push_back({mm, b.start, b.end, d});
        }
    }
    const std::optional<Candidate> c = unique_best(cands);
    if (!c) return false;
    const int64_t len = head + c->back_off;
    const std::vector<uint8_t> far = index.get_region_nt4(tid, c->intron_start - len, c->intron_start);
    join_left(aln, query, far, c->intron_start - len, *c, opt);
    return true;
}

// Annotated introns of the target, sorted by (start, end); empty for none.
std::span<const BedInterval> annotated(const JunctionDb* db, uint32_t tid) {
    if (!db || !db->is_bed()) return {};
    const auto& lists = std::get<JunctionDb::Bed>(db->data);
    if (tid >= lists.size()) return {};
    return lists[tid];
}

bool rescue_right(SplicedEnds& aln, Codes query, const Index& index, uint32_t tid, const MapOptions& opt,
                  const JunctionDb* db) {
    const int64_t qlen = static_cast<int64_t>(query.size());
    const int64_t T_len = static_cast<int64_t>(index.seqs[tid].len);
    const int64_t tail = qlen - aln.qe;
    if (tail < 1 || tail > MAX_TAIL || aln.cigar.empty()) return false;
    if (tail < MIN_TAIL || !annotated(db, tid).empty()) {
        // Known introns first: with them even a base or two can be placed.
        if (rescue_annotated_right(aln, query, index, tid, opt, annotated(db, tid))) return true;
        if (tail < MIN_TAIL) return false;
    }
    // Which back-offs put a canonical donor at the intron's start? Only then
    // is the far region worth reading.
    const int64_t max_d = back_off_limit(aln.cigar.back());
    if (aln.te + 2 > T_len) return false;
    const std::vector<uint8_t> near = index.get_region_nt4(tid, static_cast<uint64_t>(aln.te - max_d),
                                                           static_cast<uint64_t>(aln.te + 2));
    struct Start {
        int64_t d;
        uint8_t acc1, acc2;  // the acceptor the donor calls for
    };
    std::vector<Start> starts;
    for (int64_t d = 0; d <= max_d; ++d) {
        const uint8_t b0 = near[max_d - d], b1 = near[max_d - d + 1];
        if (b0 == G && b1 == T) starts.push_back({d, A, G});
        if (b0 == C && b1 == T) starts.push_back({d, A, C});
    }
    if (starts.empty()) return false;
    const int64_t span = search_span(tail + max_d, opt);
    const int64_t lo = aln.te - max_d;
    const int64_t hi = std::min(T_len, aln.te + span + tail + 2);
    if (hi - lo < MIN_INTRON + tail) return false;
    const std::vector<uint8_t> t = index.get_region_nt4(tid, static_cast<uint64_t>(lo), static_cast<uint64_t>(hi));
    const int64_t n = static_cast<int64_t>(t.size());
    const SimdLevel level = select_dp_level();
    std::vector<Candidate> cands;
    for (const Start& st : starts) {
        const int64_t donor = max_d - st.d, len = tail + st.d;
        const uint8_t* q = query.data() + (aln.qe - st.d);
        const int64_t limit = allowed_mismatches(len);
        const int64_t first = donor + MIN_INTRON, last = std::min(donor + search_span(len, opt), n - len);
        for_each_placement(level, t.data(), first, last, q, len, limit, [&](int64_t end) {
            if (t[end - 2] != st.acc1 || t[end - 1] != st.acc2) return;
            const int64_t mm = mismatches(q, t.data() + end, len, limit);
            if (mm <= limit) cands.push_back({mm, donor + lo, end + lo, st.d});
        });
    }
    const std::optional<Candidate> c = unique_best(cands);
    if (!c) return false;
    join_right(aln, query, t, lo, *c, opt);
    return true;
}

bool rescue_left(SplicedEnds& aln, Codes query, const Index& index, uint32_t tid, const MapOptions& opt,
                 const JunctionDb* db) {
    const int64_t head = aln.qs;
    if (head < 1 || head > MAX_TAIL || aln.cigar.empty()) return false;
    if (head < MIN_TAIL || !annotated(db, tid).empty()) {
        if (rescue_annotated_left(aln, query, index, tid, opt, annotated(db, tid))) return true;
        if (head < MIN_TAIL) return false;
    }
    const int64_t max_d = back_off_limit(aln.cigar.front());
    if (aln.ts < 2) return false;
    const std::vector<uint8_t> near = index.get_region_nt4(tid, static_cast<uint64_t>(aln.ts - 2),
                                                           static_cast<uint64_t>(aln.ts + max_d));
    struct End {
        int64_t d;
        uint8_t don2;  // the donor the acceptor calls for: G T or C T
    };
    std::vector<End> ends;
    for (int64_t d = 0; d <= max_d; ++d) {
        const uint8_t b0 = near[d], b1 = near[d + 1];  // bases before the intron's end
        if (b0 == A && b1 == G) ends.push_back({d, G});
        if (b0 == A && b1 == C) ends.push_back({d, C});
    }
    if (ends.empty()) return false;
    const int64_t span = search_span(head + max_d, opt);
    const int64_t hi = aln.ts + max_d;
    const int64_t lo = std::max<int64_t>(0, aln.ts - span - head - 2);
    if (hi - lo < MIN_INTRON + head) return false;
    const std::vector<uint8_t> t = index.get_region_nt4(tid, static_cast<uint64_t>(lo), static_cast<uint64_t>(hi));
    const SimdLevel level = select_dp_level();
    std::vector<Candidate> cands;
    for (const End& en : ends) {
        const int64_t acceptor = aln.ts + en.d - lo, len = head + en.d;
        const int64_t limit = allowed_mismatches(len);
        // The head ends where the intron starts: placements of the head end
        // at most at acceptor - MIN_INTRON and begin at least at 0.
        const int64_t first = std::max<int64_t>(0, acceptor - search_span(len, opt) - len);
        const int64_t last = acceptor - MIN_INTRON - len;
        for_each_placement(level, t.data(), first, last, query.data(), len, limit, [&](int64_t pos) {
            const int64_t start = pos + len;  // intron start
            if (t[start] != en.don2 || t[start + 1] != T) return;
            const int64_t mm = mismatches(query.data(), t.data() + pos, len, limit);
            if (mm <= limit) cands.push_back({mm, start + lo, acceptor + lo, en.d});
        });
    }
    const std::optional<Candidate> c = unique_best(cands);
    if (!c) return false;
    join_left(aln, query, t, lo, *c, opt);
    return true;
}

}  // namespace

std::vector<int64_t> end_placements(const uint8_t* text, int64_t first, int64_t last, const uint8_t* pat,
                                    int64_t len, int64_t limit, SimdLevel level) {
    std::vector<int64_t> out;
    for_each_placement(level, text, first, last, pat, len, limit, [&](int64_t p) { out.push_back(p); });
    return out;
}

bool rescue_spliced_ends(SplicedEnds& aln, Codes query, const Index& index, uint32_t tid,
                         const MapOptions& opt, const JunctionDb* junctions) {
    if (!index.has_sequences() || tid >= index.seqs.size()) return false;
    const bool right = rescue_right(aln, query, index, tid, opt, junctions);
    const bool left = rescue_left(aln, query, index, tid, opt, junctions);
    return right || left;
}

}  // namespace tessiq
