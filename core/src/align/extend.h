// Anchor-guided alignment of one chain: extend left of the first anchor,
// fill the gaps between anchors with banded DP, extend right of the last,
// and hand back the anchors after a z-drop break as a remainder.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "align/anchor.h"
#include "align/anchor_filter.h"
#include "align/cigar_tidy.h"
#include "align/format.h"
#include "align/kernel_call.h"
#include "align/stage_clock.h"
#include "config/options.h"

namespace tessiq {

struct AlignResult {
    uint64_t has_remainder = 0;
    uint64_t anchor_start = 0;
    std::vector<CigarOp> cigar;  // =/X form, equal neighbours merged
    std::optional<std::vector<Minimizer>> remainder;
    uint64_t query_start = 0, query_end = 0;
    uint64_t target_start = 0, target_end = 0;  // relative to the window
    int32_t score = 0;
    uint8_t remainder_is_inversion = 0;
};

// Aligns the mapping whose anchors (target positions relative to the window)
// are given. `window` holds the target bases of the whole window. The seed
// filters mark bits 40 and 41 on `anchors`.
TESSIQ_API AlignResult align_anchors(std::span<Minimizer> anchors, Codes query, Codes window,
                                     const MapOptions& opt, const ExtensionBounds& bounds);

}  // namespace tessiq
