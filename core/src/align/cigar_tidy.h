// Tidying a packed CIGAR (kernel words, length << 4 | operation): appending
// with equal neighbours merged, left-aligned indels, one insertion and one
// deletion for a run of both, no leading gap.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "align/format.h"
#include "util/error.h"

namespace tessiq {

// Appends one word (dropped when empty), merged into an equal last operation.
void push_op(std::vector<uint32_t>& cigar, uint32_t word);
void append_ops(std::vector<uint32_t>& cigar, const std::vector<uint32_t>& piece);

// Left-aligns indels, merges runs of adjacent I/D into one I and one D, and
// removes leading gaps. Returns the (query, target) shift of the start.
TESSIQ_API std::pair<int32_t, int32_t> fix_cigar(std::vector<uint32_t>& cigar, Codes query,
                                                 Codes target, int64_t query_start,
                                                 int64_t target_start);

}  // namespace tessiq
