// Mapping quality: how sure we are that an alignment is where the query
// comes from, from its score, identity, chain support and competitors.
#pragma once

#include <cstdint>
#include <vector>

#include "align/align_one.h"

namespace tessiq {

inline constexpr uint64_t NO_PARENT = ~uint64_t{0};

// One quality (0..60) per result; `results` in rank order, `parents[i]` the
// position of result i's primary (NO_PARENT for none).
TESSIQ_API std::vector<int32_t> compute_mapping_qualities(const std::vector<AlnResult>& results,
                                                          const std::vector<uint64_t>& parents,
                                                          const MapOptions& opt, float rep_len);

}  // namespace tessiq
