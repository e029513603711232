/*
 * Normalises packed CIGAR words, each holding a length above four operation bits. push_op is the
 * append path: it drops empty words and merges equal neighbours. fix_cigar rewrites a CIGAR in
 * place in four ordered passes, and the third pass removes the zero-length words the first two
 * leave behind.
 */
#include "align/cigar_tidy.h"

#include <cstddef>

#include "align/dp/common.h"

namespace tessiq {

// Adding the word with its operation bits cleared raises only the length, so 5M followed by 3M
// becomes one 8M word.
void push_op(std::vector<uint32_t>& cigar, uint32_t word) {
    if ((word >> 4) == 0) return;
    if (!cigar.empty() && (cigar.back() & 0xf) == (word & 0xf))
        cigar.back() += word & ~uint32_t{0xf};
    else
        cigar.push_back(word);
}

void append_ops(std::vector<uint32_t>& cigar, const std::vector<uint32_t>& piece) {
    for (uint32_t w : piece) push_op(cigar, w);
}

std::pair<int32_t, int32_t> fix_cigar(std::vector<uint32_t>& cigar, Codes query, Codes target,
                                      int64_t query_start, int64_t target_start) {
    int32_t qshift = 0, tshift = 0;
    if (cigar.empty()) return {0, 0};
    bool shrink = false;
    // qo and to are offsets from query_start and target_start, kept in step with every shift so
    // that later indels compare the right bases.
    int64_t qo = 0, to = 0;
    const size_t n = cigar.size();
    auto op_of = [&](size_t k) { return cigar[k] & 0xf; };
    auto len_of = [&](size_t k) { return static_cast<int64_t>(cigar[k] >> 4); };
    // (1) Left-align indels between two match runs.
    for (size_t k = 0; k < n; ++k) {
        const uint32_t op = op_of(k);
        const int64_t len = len_of(k);
        if (len == 0) shrink = true;
        if (op == CIGAR_M) {
            qo += len, to += len;
        } else if (op == CIGAR_I || op == CIGAR_D) {
            // Only an indel with a match run on both sides is moved, and the preceding run bounds
            // how far it may slide.
            if (k > 0 && k + 1 < n && op_of(k - 1) == CIGAR_M && op_of(k + 1) == CIGAR_M) {
                const int64_t prev = len_of(k - 1);
                int64_t l = 0;
                if (op == CIGAR_I) {
                    const int64_t base = query_start + qo;
                    // Compares the base before the insertion with the insertion's last base; while
                    // they agree, sliding one step left leaves the query unchanged. For an
                    // inserted CA after ...CA, both pairs agree and l=2.
                    for (; l < prev; ++l)
                        if (query[base - 1 - l] != query[base + len - 1 - l]) break;
                } else {
                    const int64_t base = target_start + to;
                    for (; l < prev; ++l)
                        if (target[base - 1 - l] != target[base + len - 1 - l]) break;
                }
                if (l > 0) {
                    // The l bases move from the preceding match run to the following one, so the
                    // total lengths do not change.
                    cigar[k - 1] -= static_cast<uint32_t>(l) << 4;
                    cigar[k + 1] += static_cast<uint32_t>(l) << 4;
                    qo -= l, to -= l;
                }
                if (l == prev) shrink = true;
            }
            (op == CIGAR_I ? qo : to) += len;
        } else if (op == CIGAR_N) {
            to += len;
        }
    }
    // (2) Runs like 5I6D7I become one insertion and one deletion.
    for (size_t k = 0; k + 2 < n; ++k) {
        const uint32_t o0 = op_of(k), o1 = op_of(k + 1);
        if (!((o0 == CIGAR_I && o1 == CIGAR_D) || (o0 == CIGAR_D && o1 == CIGAR_I))) continue;
        int64_t ins = 0, del = 0;
        size_t l = k;
        // The run takes in I, D and zero-length words of any operation, and ends at the first
        // non-empty word of another operation.
        for (; l < n; ++l) {
            const uint32_t op = op_of(l);
            if (op == CIGAR_I) ins += len_of(l);
            else if (op == CIGAR_D) del += len_of(l);
            else if (len_of(l) != 0) break;
        }
        // Only a run of three or more words holding both kinds is rewritten; a plain ID pair is
        // left as is.
        if (ins > 0 && del > 0 && l - k > 2) {
            cigar[k] = static_cast<uint32_t>(ins) << 4 | CIGAR_I;
            cigar[k + 1] = static_cast<uint32_t>(del) << 4 | CIGAR_D;
            // The later words keep their operation but get length zero, and step 3 removes them.
            for (size_t j = k + 2; j < l; ++j) cigar[j] &= 0xf;
            shrink = true;
        }
        k = l - 1;  // the loop's increment moves past the run
    }
    // (3) Drop empty operations and merge equal neighbours.
    if (shrink) {
        std::vector<uint32_t> out;
        out.reserve(n);
        for (uint32_t w : cigar) push_op(out, w);
        cigar.swap(out);
    }
    // (4) An alignment does not start with a gap: move its start past it.
    size_t lead = 0;
    // Each leading insertion shifts the query start, and each leading deletion the target start,
    // by its length.
    while (lead < cigar.size() && (op_of(lead) == CIGAR_I || op_of(lead) == CIGAR_D)) {
        (op_of(lead) == CIGAR_I ? qshift : tshift) += static_cast<int32_t>(len_of(lead));
        ++lead;
    }
    cigar.erase(cigar.begin(), cigar.begin() + static_cast<ptrdiff_t>(lead));
    return {qshift, tshift};
}

}  // namespace tessiq
