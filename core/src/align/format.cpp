/*
 * Turns the packed DP CIGAR into a list of =/X/M/I/D/N operations, prints and parses CIGAR
 * strings, and renders the cs, ds and MD tags. The tag writers are visitors: walk_cigar hands each
 * operation to the visitor with a cursor at the query and target positions where that operation
 * starts, then advances the cursor by what the operation consumes. Each writer appends to its own
 * string and finish moves that string out, so one writer yields one tag. Bases that would lie past
 * the end of either sequence are clipped or left unprinted rather than indexed.
 */
#include "align/format.h"

#include <algorithm>

namespace tessiq {
namespace {

constexpr char BASES[] = "acgtnACGTN";

// Codes 0 to 3 pick the first four letters of a half and any larger code falls to the fifth; upper
// adds 5 to reach the capital half. Example: code 2 in upper case is index 7.
char base_char(uint8_t code, bool upper) { return BASES[std::min<unsigned>(code, 4) + (upper ? 5 : 0)]; }

// Bases [from, from + n) of `seq` that lie inside it, in one case.
void put_bases(std::string& out, Codes seq, size_t from, size_t n, bool upper) {
    for (size_t i = from; i < from + n && i < seq.size(); ++i) out += base_char(seq[i], upper);
}

// Returns how many of n positions from `from` lie inside seq: 0 when from is at or past the end,
// otherwise n clipped at the end.
size_t in_range(Codes seq, size_t from, size_t n) {
    return from >= seq.size() ? 0 : std::min(n, seq.size() - from);
}

void put_number(std::string& out, uint64_t v) { out += std::to_string(v); }

// The cs writer; the ds writer differs only in how it prints indels.
class CsWriter : public CigarTagVisitor {
public:
    // The long form prints matches as '=' followed by capital query bases; the short form prints
    // ':' followed by the run length.
    explicit CsWriter(bool long_form) : long_(long_form) {}

    void visit(const CigarOp& op, const CigarCursor& at) override {
        const size_t L = op.len;
        switch (op.op) {
            case '=':
                if (long_) {
                    out_ += '=';
                    put_bases(out_, at.query, at.qi, L, true);
                } else {
                    out_ += ':';
                    put_number(out_, L);
                }
                break;
            case 'X': {
                // Each mismatch prints '*', then the target base, then the query base, in lower
                // case; positions past either sequence print nothing.
                const size_t n = std::min(in_range(at.query, at.qi, L), in_range(at.target, at.ti, L));
                for (size_t k = 0; k < n; ++k) mismatch(at, k);
                break;
            }
            case 'M': {
                // Untyped matches are compared base by base: runs of equal bases go out through
                // pending_match and each difference through mismatch. Example: query acgta against
                // target acgaa gives a run of three, one mismatch, then a run of one.
                const size_t n = std::min(in_range(at.query, at.qi, L), in_range(at.target, at.ti, L));
                size_t run_start = 0;
                for (size_t k = 0; k < n; ++k) {
                    if (at.query[at.qi + k] == at.target[at.ti + k]) continue;
                    pending_match(at, run_start, k - run_start);
                    mismatch(at, k);
                    run_start = k + 1;
                }
                pending_match(at, run_start, n - run_start);
                break;
            }
            case 'I':
                // The fifth argument is how far this sequence has already advanced from the
                // alignment's start. The plain cs form ignores it; the ds form uses it to bound
                // its context scan.
                indel('+', at.query, at.qi, L, at.qi - query_start_, query_total_);
                break;
            case 'D':
                indel('-', at.target, at.ti, L, at.ti - target_start_, target_total_);
                break;
            case 'N':
                // An intron prints as '~', its first two target bases in lower case, its length,
                // then its last two bases. An intron shorter than two bases, or one running past
                // the target, prints nothing.
                if (L >= 2 && in_range(at.target, at.ti, L) == L) {
                    out_ += '~';
                    put_bases(out_, at.target, at.ti, 2, false);
                    put_number(out_, L);
                    put_bases(out_, at.target, at.ti + L - 2, 2, false);
                }
                break;
            default:
                break;
        }
    }
    std::string finish() override { return std::move(out_); }

    // Where the walk starts and how many positions it covers (used by ds).
    void set_extent(const std::vector<CigarOp>& ops, size_t query_start, size_t target_start) {
        query_start_ = query_start;
        target_start_ = target_start;
        for (const CigarOp& op : ops) {
            if (op.op == '=' || op.op == 'M' || op.op == 'X') {
                query_total_ += op.len;
                target_total_ += op.len;
            } else if (op.op == 'I') {
                query_total_ += op.len;
            } else if (op.op == 'D' || op.op == 'N') {
                target_total_ += op.len;
            }
        }
    }

protected:
    // seq[s .. s+L) is inserted (or deleted); `before` positions of the
    // alignment precede it out of `total`.
    virtual void indel(char sign, Codes seq, size_t s, size_t L, size_t /*before*/, size_t /*total*/) {
        // An indel lying wholly past the end of its sequence prints nothing, not even its sign;
        // one cut partway prints its sign and the bases that exist.
        if (in_range(seq, s, L) == 0) return;
        out_ += sign;
        put_bases(out_, seq, s, L, false);
    }

    std::string out_;

private:
    void mismatch(const CigarCursor& at, size_t k) {
        out_ += '*';
        out_ += base_char(at.target[at.ti + k], false);
        out_ += base_char(at.query[at.qi + k], false);
    }
    void pending_match(const CigarCursor& at, size_t from, size_t n) {
        // Empty runs, such as between adjacent mismatches or at the ends of an operation, print
        // nothing.
        if (n == 0) return;
        if (long_) {
            out_ += '=';
            put_bases(out_, at.query, at.qi + from, n, true);
        } else {
            out_ += ':';
            put_number(out_, n);
        }
    }

    bool long_;
    size_t query_start_ = 0, target_start_ = 0;
    size_t query_total_ = 0, target_total_ = 0;
};

// Short cs with the repeat context of each indel in brackets: the inserted or
// deleted bases that repeat the sequence right after (first bracket) or right
// before (last bracket) them, so that the ambiguity of the gap's position shows.
class DsWriter final : public CsWriter {
public:
    DsWriter() : CsWriter(false) {}

protected:
    void indel(char sign, Codes seq, size_t s, size_t L, size_t P, size_t T) override {
        // Context needs every indel base present; with fewer than L, the bases that exist print
        // without brackets.
        const size_t n = in_range(seq, s, L);
        if (n == 0) return;
        out_ += sign;
        if (n < L) {  // cut by the end of the array: no context to compare
            put_bases(out_, seq, s, n, false);
            return;
        }
        // right counts leading indel bases that equal the bases just after the indel. It stops at
        // L, at the alignment's end (L + P + right must stay below T) and at the end of seq.
        size_t right = 0;
        while (right < L && L + P + right < T && s + L + right < seq.size() &&
               seq[s + right] == seq[s + L + right])
            ++right;
        // left counts trailing indel bases that equal the bases just before the indel, never
        // reading before the alignment's start.
        size_t left = 0;
        while (left + 1 <= L && left + 1 <= P && seq[s + L - left - 1] == seq[s - left - 1]) ++left;
        // When the two repeats together cover the indel, the whole indel prints in one bracket.
        // Example: target gacact with the alignment starting at 0, T = 6 and ac deleted at
        // position 1. Then P = 1, the next two bases are ac, and right = 2 = L, which gives -[ac].
        if (right + left >= L) {
            out_ += '[';
            put_bases(out_, seq, s, L, false);
            out_ += ']';
            return;
        }
        if (right > 0) {
            out_ += '[';
            put_bases(out_, seq, s, right, false);
            out_ += ']';
        }
        // Otherwise the output is the bracketed right repeat, the unrepeated middle, then the
        // bracketed left repeat.
        put_bases(out_, seq, s + right, L - right - left, false);
        if (left > 0) {
            out_ += '[';
            put_bases(out_, seq, s + L - left, left, false);
            out_ += ']';
        }
    }
};

// run_ counts '=' bases, and that count prints before each mismatched or deleted target base, so
// adjacent mismatches get a 0 between them. Example: five matches then an X of length 2 print 5, a
// capital base, 0, a capital base. Insertions and introns add nothing, and the query is never
// read.
class MdWriter final : public CigarTagVisitor {
public:
    void visit(const CigarOp& op, const CigarCursor& at) override {
        switch (op.op) {
            case '=':
                run_ += op.len;
                break;
            case 'X': {
                const size_t n = in_range(at.target, at.ti, op.len);
                for (size_t k = 0; k < n; ++k) {
                    flush();
                    out_ += base_char(at.target[at.ti + k], true);
                }
                break;
            }
            case 'D':
                // A deletion wholly past the target prints nothing and leaves the pending run as
                // it is.
                if (in_range(at.target, at.ti, op.len) == 0) break;
                flush();
                out_ += '^';
                put_bases(out_, at.target, at.ti, op.len, true);
                break;
            default:
                break;
        }
    }
    std::string finish() override {
        // The final run always prints, even when it is 0.
        flush();
        return std::move(out_);
    }

private:
    void flush() {
        put_number(out_, run_);
        run_ = 0;
    }
    std::string out_;
    uint64_t run_ = 0;
};

}  // namespace

// Each packed word holds the length in its upper 28 bits and the BAM operation code in its low 4.
// Code 0 is split into =/X runs by comparing bases, and codes 7 and 8 pass through as = and X.
// Codes 1, 2 and 3 become I, D and N; any other code is kept as M and advances both sequences.
std::vector<CigarOp> convert_cigar_to_eqx(const std::vector<uint32_t>& packed, Codes query,
                                          Codes target, size_t query_start, size_t target_start) {
    std::vector<CigarOp> out;
    out.reserve(2 * packed.size() + 8);  // room for a few mismatches among the matches
    size_t qi = query_start, ti = target_start;
    for (uint32_t w : packed) {
        const uint32_t len = w >> 4, code = w & 0xf;
        switch (code) {
            case 0: {
                // Positions past either array cannot be compared and stay M.
                const size_t n = std::min(in_range(query, qi, len), in_range(target, ti, len));
                size_t k = 0;
                // Each run extends while base equality matches that of its first pair. Example: an
                // M of 4 over acgt against aggt gives 1=, 1X, 2=.
                while (k < n) {
                    const bool eq = query[qi + k] == target[ti + k];
                    size_t e = k + 1;
                    while (e < n && (query[qi + e] == target[ti + e]) == eq) ++e;
                    out.push_back({eq ? uint32_t('=') : uint32_t('X'), static_cast<uint32_t>(e - k)});
                    k = e;
                }
                if (n < len) out.push_back({'M', static_cast<uint32_t>(len - n)});
                qi += len;
                ti += len;
                break;
            }
            case 1:
                out.push_back({'I', len});
                qi += len;
                break;
            case 2:
            case 3:
                out.push_back({code == 2 ? uint32_t('D') : uint32_t('N'), len});
                ti += len;
                break;
            case 7:
            case 8:
                out.push_back({code == 7 ? uint32_t('=') : uint32_t('X'), len});
                qi += len;
                ti += len;
                break;
            default:
                out.push_back({'M', len});
                qi += len;
                ti += len;
                break;
        }
    }
    return out;
}

void walk_cigar(const std::vector<CigarOp>& ops, Codes query, Codes target, size_t query_start,
                size_t target_start, CigarTagVisitor& visitor) {
    // The visitor sees the cursor before the operation is applied, so at.qi and at.ti are the
    // operation's first positions. Operations other than =, M, X, I, D and N move nothing.
    CigarCursor at{query, target, query_start, target_start};
    for (const CigarOp& op : ops) {
        visitor.visit(op, at);
        switch (op.op) {
            case '=':
            case 'M':
            case 'X':
                at.qi += op.len;
                at.ti += op.len;
                break;
            case 'I':
                at.qi += op.len;
                break;
            case 'D':
            case 'N':
                at.ti += op.len;
                break;
            default:
                break;
        }
    }
}

std::string fmt_cigar(const std::vector<CigarOp>& ops, bool eqx) {
    std::string out;
    auto put = [&](uint32_t op, uint64_t len) {
        put_number(out, len);
        out += static_cast<char>(op);
    };
    if (eqx) {
        for (const CigarOp& op : ops) put(op.op, op.len);
        return out;
    }
    // Otherwise = and X fold into M and equal neighbours merge, so 3=, 1X, 5= prints 9M. Adjacent
    // operations of any other kind with the same letter merge too.
    bool have = false;
    uint32_t cur = 0;
    uint64_t len = 0;  // 64 bits: merged runs may exceed one operation's range
    for (const CigarOp& op : ops) {
        const uint32_t c = (op.op == '=' || op.op == 'X') ? uint32_t('M') : op.op;
        if (have && c == cur) {
            len += op.len;
            continue;
        }
        if (have) put(cur, len);
        have = true;
        cur = c;
        len = op.len;
    }
    if (have) put(cur, len);
    return out;
}

void fold_to_m(std::vector<CigarOp>& ops) {
    size_t k = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
        CigarOp op = ops[i];
        if (op.op == '=' || op.op == 'X') op.op = 'M';
        // A merged run stays within one operation's range (no query or
        // target comes near it).
        if (k > 0 && ops[k - 1].op == op.op && uint64_t{ops[k - 1].len} + op.len <= UINT32_MAX) {
            ops[k - 1].len += op.len;
            continue;
        }
        // A merge that would exceed UINT32_MAX starts a new operation instead. k never passes i,
        // so rewriting in place never overwrites an operation not yet read.
        ops[k++] = op;
    }
    ops.resize(k);
}

uint8_t bam_op_code(uint32_t op) {
    switch (op) {
        case 'M': return 0;
        case 'I': return 1;
        case 'D': return 2;
        case 'N': return 3;
        case 'S': return 4;
        case 'H': return 5;
        case 'P': return 6;
        case '=': return 7;
        case 'X': return 8;
        case 'B': return 9;
        // Letters outside this table map to 0, the code for M.
        default: return 0;
    }
}

std::vector<CigarOp> parse_cigar_string(std::string_view text) {
    std::vector<CigarOp> out;
    uint32_t count = 0;
    // Byte by byte: every character that matters is ASCII, and the bytes of
    // other UTF-8 characters are skipped like the characters themselves.
    for (const char c : text) {
        // Digits build the pending count; an operation letter closes it, and an operation with
        // count 0 is dropped.
        if (c >= '0' && c <= '9') {
            count = count * 10u + static_cast<uint32_t>(c - '0');
            continue;
        }
        switch (c) {
            case 'M': case 'I': case 'D': case 'N': case 'S': case 'H': case '=': case 'X': break;
            // Any other character, including P and B, is skipped and leaves the pending count
            // running.
            default: continue;
        }
        if (count > 0) out.push_back({static_cast<uint32_t>(c), count});
        count = 0;
    }
    return out;
}

std::string fmt_cs(const std::vector<CigarOp>& ops, Codes query, Codes target, size_t query_start,
                   size_t target_start, bool long_form) {
    CsWriter w(long_form);
    // The totals are set before the walk, because the indel handler reads them during it.
    w.set_extent(ops, query_start, target_start);
    walk_cigar(ops, query, target, query_start, target_start, w);
    return w.finish();
}

std::string fmt_md(const std::vector<CigarOp>& ops, Codes target, size_t target_start) {
    MdWriter w;
    // MD reads only the target, so the query is passed empty.
    walk_cigar(ops, Codes{}, target, 0, target_start, w);
    return w.finish();
}

std::string fmt_ds(const std::vector<CigarOp>& ops, Codes query, Codes target, size_t query_start,
                   size_t target_start) {
    DsWriter w;
    // ds bounds its repeat scan by these totals, so they are set before the walk.
    w.set_extent(ops, query_start, target_start);
    walk_cigar(ops, query, target, query_start, target_start, w);
    return w.finish();
}

}  // namespace tessiq
