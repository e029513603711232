// Introns learned from spliced alignments: the reads of a batch whose ends
// are too short to align alone are mapped again with the introns that the
// other reads' alignments show.
#pragma once

#include <cstdint>
#include <span>

#include "align/format.h"
#include "align/junc.h"

namespace tessiq {

struct Index;

// Aligned bases an intron needs on either side to be learned: a shorter end
// lands on a splice site by chance too easily.
inline constexpr uint32_t LEARN_MIN_OVERHANG = 10;

// Gathers introns, in BED form (strand from the GT..AG or CT..AC motif, 0
// for others), on top of those of a table loaded or learned before.
class TESSIQ_API JunctionLearner {
public:
    // Starts from the introns of `base` when it is in BED form (null: none).
    JunctionLearner(const Index& index, const JunctionDb* base);

    // The introns of one alignment given by its operations (any of =, X, M
    // for aligned bases) from `target_start` on target `target_id`, those
    // with at least LEARN_MIN_OVERHANG aligned bases on either side.
    void add(uint64_t target_id, uint64_t target_start, std::span<const CigarOp> ops);

    // The table: per target sorted by (start, end) with repeats dropped, an
    // intron there before keeping its strand.
    JunctionDb finish() &&;

private:
    const Index& index_;
    JunctionDb::Bed lists_;
};

}  // namespace tessiq
