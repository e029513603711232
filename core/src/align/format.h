// Alignment operation lists and their text renderings: the kernels' packed
// CIGAR turned into =/X operations, and the CIGAR, cs, MD and ds strings.
// Results carry operations; text is made where a record is written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tessiq {

// One operation in character form: 'M', 'I', 'D', 'N', '=', 'X' (renderers
// skip 'S' and 'H' without moving).
struct CigarOp {
    uint32_t op = 'M';
    uint32_t len = 0;
    bool operator==(const CigarOp&) const = default;
};

using Codes = std::span<const uint8_t>;  // base codes 0..4

// The reverse complement of `codes` (4 stays 4).
inline std::vector<uint8_t> reverse_complement(Codes codes) {
    std::vector<uint8_t> out(codes.rbegin(), codes.rend());
    for (uint8_t& c : out) c = c >= 4 ? 4 : static_cast<uint8_t>(3 - c);
    return out;
}

// Packed kernel words (len << 4 | code) into =/X form: M runs are split by
// comparing the bases; adjacent equal operations are left unmerged.
TESSIQ_API std::vector<CigarOp> convert_cigar_to_eqx(const std::vector<uint32_t>& packed, Codes query,
                                                    Codes target, size_t query_start,
                                                    size_t target_start);

// Both cursors of a walk over an alignment, at the start of the current op.
struct CigarCursor {
    Codes query, target;
    size_t qi = 0, ti = 0;
};

// Receives the operations of one alignment in order; `finish` hands over the
// text built from them.
class TESSIQ_API CigarTagVisitor {
public:
    virtual ~CigarTagVisitor() = default;
    virtual void visit(const CigarOp& op, const CigarCursor& at) = 0;
    virtual std::string finish() = 0;
};

// Walks `ops` from (query_start, target_start): =, M and X advance both
// cursors, I the query, D and N the target.
TESSIQ_API void walk_cigar(const std::vector<CigarOp>& ops, Codes query, Codes target,
                           size_t query_start, size_t target_start, CigarTagVisitor& visitor);

TESSIQ_API std::string fmt_cigar(const std::vector<CigarOp>& ops, bool eqx);

// The operations as a record without =/X reports them, in place: = and X
// become M and equal neighbours merge (fmt_cigar(ops, false) is the text of
// the result). Zero-length operations stay, as the text shows them.
TESSIQ_API void fold_to_m(std::vector<CigarOp>& ops);

// The BAM code of an operation: M 0, I 1, D 2, N 3, S 4, H 5, P 6, = 7, X 8,
// B 9 (what the Python CigarElement reports).
TESSIQ_API uint8_t bam_op_code(uint32_t op);

// CIGAR text given from outside, read leniently: digits accumulate
// (wrapping at 32 bits), one of MIDNSH=X ends an operation (dropped when its
// count is 0), other characters are skipped without resetting the count,
// trailing digits are dropped. Never rejects the text.
TESSIQ_API std::vector<CigarOp> parse_cigar_string(std::string_view text);
TESSIQ_API std::string fmt_cs(const std::vector<CigarOp>& ops, Codes query, Codes target,
                              size_t query_start, size_t target_start, bool long_form);
TESSIQ_API std::string fmt_md(const std::vector<CigarOp>& ops, Codes target, size_t target_start);
TESSIQ_API std::string fmt_ds(const std::vector<CigarOp>& ops, Codes query, Codes target,
                              size_t query_start, size_t target_start);

}  // namespace tessiq
