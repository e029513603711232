// Anchors: seed hits kept in a Minimizer record's two words. x holds the
// target position (low 32 bits) and the target key (x >> 32: strand bit and
// target id); y holds the query position (low 32 bits), the span (bits
// 32..39), marker bits (40..43) and the segment (bits 48..55).
#pragma once

#include <cstdint>

#include "align/sketch.h"

namespace tessiq {

inline int32_t anchor_tpos(const Minimizer& a) { return static_cast<int32_t>(a.x); }
inline uint64_t anchor_tkey(const Minimizer& a) { return a.x >> 32; }
inline int32_t anchor_qpos(const Minimizer& a) { return static_cast<int32_t>(a.y); }
inline int32_t anchor_span(const Minimizer& a) { return static_cast<int32_t>((a.y >> 32) & 0xff); }
inline int32_t anchor_seg(const Minimizer& a) { return static_cast<int32_t>((a.y >> 48) & 0xff); }

// A position word's low 32 bits as a signed position, widened for the
// arithmetic of alignment windows.
inline int64_t pos32(uint64_t w) { return static_cast<int32_t>(static_cast<uint32_t>(w)); }
inline int64_t span_of(uint64_t y) { return static_cast<int64_t>((y >> 32) & 0xff); }

// Marker bits of an anchor's y word.
inline constexpr uint64_t SEED_LONG_JOIN = uint64_t{1} << 40;
inline constexpr uint64_t SEED_IGNORE = uint64_t{1} << 41;
inline constexpr uint64_t SEED_TANDEM = uint64_t{1} << 42;
inline constexpr uint64_t SEED_SELF = uint64_t{1} << 43;

}  // namespace tessiq
