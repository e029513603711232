/*
 * Derives per-alignment figures from CIGAR operations over query and target base codes, where a
 * code above 3 is ambiguous. from_cigar first sums operation lengths, then, only when an intron or
 * an ambiguous base is present, walks the operations with a query and a target cursor to count
 * ambiguous positions. The two DpRecalcInfo builders sum the same kinds of lengths from parsed
 * operations or from CIGAR text. compute_alignment_score_max walks with the same cursors and keeps
 * a running score that restarts at zero, returning its maximum.
 */
#include "align/stats.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "align/chain.h"

namespace tessiq {
namespace {

// Positions past the end of seq count as not ambiguous, so a cursor running beyond a short
// sequence adds nothing.
bool ambiguous(Codes seq, size_t i) { return i < seq.size() && seq[i] > 3; }

uint8_t code_at(Codes seq, size_t i) { return i < seq.size() ? std::min<uint8_t>(seq[i], 4) : 4; }

float log2_of_len_plus_one(uint64_t len) { return approx_log2(static_cast<float>(len + 1)); }

// Whether seq[from, from + len) holds a base inside the sequence that
// `ambiguous` counts; a branch-free pass the compiler vectorizes, for the
// usual runs without one.
bool any_ambiguous(Codes seq, size_t from, size_t len) {
    // A start at or past the end reports nothing, and the end is clamped, so the loop reads only
    // inside seq.
    if (from >= seq.size()) return false;
    const size_t end = std::min(seq.size(), from + len);
    uint8_t any = 0;
    for (size_t i = from; i < end; ++i) any |= static_cast<uint8_t>(seq[i] > 3);
    return any != 0;
}

}  // namespace

CigarStats CigarStats::from_cigar(const std::vector<CigarOp>& ops, Codes query, Codes target) {
    uint64_t m = 0, x = 0, del = 0, ins = 0, gap_opens = 0, amb = 0, amb_m = 0;
    bool intron = false;
    for (const CigarOp& op : ops) {
        switch (op.op) {
            case '=': case 'M': m += op.len; break;
            case 'X': x += op.len; break;
            case 'D': del += op.len; ++gap_opens; break;
            case 'I': ins += op.len; ++gap_opens; break;
            case 'N': intron = true; break;
            default: break;
        }
    }
    // Without an intron the aligned bases are the leading m + x + ins of the
    // query and m + x + del of the target: one pass over each shows whether
    // any is ambiguous at all (short runs make the per-operation test dear).
    const bool plain = !intron && !any_ambiguous(query, 0, m + x + ins) && !any_ambiguous(target, 0, m + x + del);
    size_t qi = 0, ti = 0;
    // When plain, the scan is empty, so the loop below does nothing and amb and amb_m stay 0.
    const std::span<const CigarOp> scan = plain ? std::span<const CigarOp>() : std::span<const CigarOp>(ops);
    for (const CigarOp& op : scan) {
        const size_t L = op.len;
        switch (op.op) {
            case '=': case 'M': case 'X':
                // A column counts once when either side is ambiguous; amb_m keeps only the =/M
                // ones, because X columns already count as edits.
                if (any_ambiguous(query, qi, L) || any_ambiguous(target, ti, L))
                    for (size_t k = 0; k < L; ++k)
                        if (ambiguous(query, qi + k) || ambiguous(target, ti + k)) {
                            ++amb;
                            if (op.op != 'X') ++amb_m;
                        }
                qi += L;
                ti += L;
                break;
            case 'I':
                if (any_ambiguous(query, qi, L))
                    for (size_t k = 0; k < L; ++k) amb += ambiguous(query, qi + k);
                qi += L;
                break;
            case 'D':
                if (any_ambiguous(target, ti, L))
                    for (size_t k = 0; k < L; ++k) amb += ambiguous(target, ti + k);
                ti += L;
                break;
            case 'N':
                ti += L;
                break;
            default:
                break;
        }
    }
    CigarStats s;
    // Ambiguous =/M columns move from matches to edits, and every ambiguous position leaves
    // block_len. Example: 10=, 2I, 5X with one ambiguous query base in the = run gives amb = amb_m
    // = 1, matches 9, edit_distance 2+5+1 = 8 and block_len 2+10+5-1 = 16.
    s.matches = static_cast<uint32_t>(m - amb_m);
    s.edit_distance = static_cast<uint32_t>(del + ins + x + amb_m);
    s.block_len = static_cast<uint32_t>(del + ins + m + x - amb);
    s.n_ambiguous = static_cast<uint32_t>(amb);
    s.gap_opens = static_cast<uint32_t>(gap_opens);
    s.has_intron = intron;
    const uint64_t denom = gap_opens + m + x;
    s.divergence = denom > 0 ? 1.0 - static_cast<double>(s.matches) / static_cast<double>(denom) : 0.0;
    return s;
}

// Digits build a decimal count, and every non-digit ends it, adds it where the switch directs and
// resets it. Example: "3M2I" gives match_len 3, aligned_len 5, indel_len 2, indel_count 1 and
// indel_log_sum approx_log2(3). A letter with no digits before it adds 0.
DpRecalcInfo DpRecalcInfo::from_cigar_str(std::string_view cigar) {
    DpRecalcInfo r;
    uint32_t num = 0;
    for (char c : cigar) {
        if (c >= '0' && c <= '9') {
            num = num * 10 + static_cast<uint32_t>(c - '0');
            continue;
        }
        switch (c) {
            case '=': case 'M':
                r.match_len += num;
                r.aligned_len += num;
                break;
            case 'I': case 'D':
                r.indel_len += num;
                r.aligned_len += num;
                ++r.indel_count;
                r.indel_log_sum += log2_of_len_plus_one(num);
                break;
            case 'X':
                r.aligned_len += num;
                break;
            default:
                break;
        }
        num = 0;
    }
    return r;
}

// Sorts the operations as from_cigar_str does; n_ambiguous stays 0.
DpRecalcInfo DpRecalcInfo::from_ops(const std::vector<CigarOp>& ops) {
    DpRecalcInfo r;
    for (const CigarOp& op : ops) {
        switch (op.op) {
            case '=': case 'M':
                r.match_len += op.len;
                r.aligned_len += op.len;
                break;
            case 'I': case 'D':
                r.indel_len += op.len;
                r.aligned_len += op.len;
                ++r.indel_count;
                r.indel_log_sum += log2_of_len_plus_one(op.len);
                break;
            case 'X':
                r.aligned_len += op.len;
                break;
            default:
                break;
        }
    }
    return r;
}

int32_t compute_alignment_score_max(const std::vector<CigarOp>& ops, const int8_t* matrix,
                                    int32_t gap_open, int32_t gap_extend, Codes query, Codes target,
                                    bool log_gaps) {
    if (ops.empty()) return 0;
    // With log_gaps a gap costs gap_open plus gap_extend times approx_log2(len + 1). Otherwise
    // every gap costs the same, whatever its length.
    auto cost = [&](uint64_t len) {
        return log_gaps ? double(gap_open) + double(gap_extend) * double(log2_of_len_plus_one(len))
                        : double(gap_open) + double(gap_extend);
    };
    // A run of equal unambiguous bases inside both sequences then scores
    // the same positive amount per base: the running score only rises
    // through it (exactly, in integers).
    const int8_t self = matrix[0];
    const bool uniform = matches_score_alike(matrix);
    size_t qi = 0, ti = 0;
    double s = 0, best = 0;
    for (const CigarOp& op : ops) {
        const size_t L = op.len;
        switch (op.op) {
            case '=': case 'M': case 'X':
                // The shortcut needs an = run lying wholly inside both sequences, with no
                // ambiguous query base and equal codes on both sides. Then the run adds self per
                // base, so 20 bases at self 2 add 40, and best takes the value at the end of the
                // run.
                if (uniform && op.op == '=' && qi + L <= query.size() && ti + L <= target.size() &&
                    !any_ambiguous(query, qi, L) &&
                    std::equal(query.begin() + qi, query.begin() + qi + L, target.begin() + ti)) {
                    s += double(self) * double(L);
                    best = std::max(best, s);
                    qi += L, ti += L;
                    break;
                }
                // Otherwise each column reads matrix[target code * 5 + query code]: target 2
                // against query 3 reads matrix[13].
                for (size_t k = 0; k < L; ++k, ++qi, ++ti) {
                    s += matrix[code_at(target, ti) * 5 + code_at(query, qi)];
                    // A negative running score restarts at 0, so a later stretch is scored on its
                    // own. best moves only while the score stays non-negative.
                    if (s < 0) s = 0;
                    else best = std::max(best, s);
                }
                break;
            case 'I':
                // Gaps only lower the score, so best is not consulted here, and the score is
                // floored at 0.
                s = std::max(0.0, s - cost(L));
                qi += L;
                break;
            case 'D':
                s = std::max(0.0, s - cost(L));
                ti += L;
                break;
            case 'N':
                ti += L;
                break;
            default:
                break;
        }
    }
    // Adding 0.499 rounds to nearest with halves going down: 10.6 gives 11 and 10.5 gives 10.
    const double v = best + 0.499;
    // v == v is false only for NaN, which gives 0. The next two lines clamp to the int32_t range
    // before the cast.
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int32_t>(v);
}

}  // namespace tessiq
