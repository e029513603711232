// Paired-end mapping: both mates of a fragment are mapped alone, then
// paired. A batch's confidently placed pairs give the insert-size
// distribution and orientation (the options' when a batch has too few);
// combinations of the mates' placements are scored with a bonus for
// concordant ones; a mate without a placement that agrees with its
// partner's is aligned by exact DP in the window where the distribution
// expects it; mapping qualities then reflect the pairing. The pair's facts
// travel in PairInfo next to the mates' own results, and the SAM fields of
// a pair (flags, RNEXT, PNEXT, TLEN) follow from them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "api/aligner.h"
#include "config/options.h"

namespace tessiq::api {

// Orientation of a pair as seen from mate 1's strand: whether mate 2 lies
// on the other strand and whether its 5' end lies downstream of mate 1's
// (in mate 1's direction). Codes as in PairedEndParams::pe_ori.
enum PairOrientation : int32_t { ORI_FF = 0, ORI_FR = 1, ORI_RF = 2, ORI_RR = 3 };

struct InsertModel {
    int32_t orientation = ORI_FR;
    double mean = 0, sd = 0;
    // Concordant fragments span [low, high] bases (outer ends of both mates).
    int64_t low = 0, high = 0;
    uint32_t pairs_used = 0;  // confident pairs the estimate rests on (0: the options' fallback)
};

// Pairs needed in a batch before its own distribution replaces the options.
inline constexpr uint32_t MIN_PAIRS_FOR_ESTIMATE = 20;
// Fallback span limit when max_frag_len does not give one.
inline constexpr int64_t FALLBACK_MAX_FRAGMENT = 1000;

// Orientation of mates a (mate 1) and b (mate 2), and the fragment span
// (outermost ends), or nothing when they lie on different targets.
struct PairGeometry {
    int32_t orientation;
    int64_t span;
};
TESSIQ_API std::optional<PairGeometry> pair_geometry(const Mapping& a, const Mapping& b);

// The distribution of a batch: `mates` holds the results of mate 1 and mate
// 2 of pair i at 2i and 2i + 1. Pairs count when each mate has a single
// non-supplementary placement of mapping quality >= 20 and no
// supplementary piece.
TESSIQ_API InsertModel estimate_insert_model(std::span<const MapResult> mates, const PairedEndParams& p);

TESSIQ_API bool is_concordant(const Mapping& a, const Mapping& b, const InsertModel& m);

struct PairInfo {
    bool proper = false;          // both placed, concordant
    std::array<bool, 2> rescued{};  // the primary came from the rescue DP
    int64_t span = 0;             // fragment span of a proper pair
};

// Pairs one fragment: `r1` and `r2` (the mates' results, best first) are
// reordered in place so that the chosen placement of each comes first,
// with the mapping qualities the pairing gives. `seq1`, `seq2`: the mates'
// bases as read (for the rescue DP). Switches give cs/MD/=X for a rescued
// placement as for the others.
TESSIQ_API PairInfo pair_mates(const Aligner& aligner, const InsertModel& model, std::string_view seq1,
                               std::string_view seq2, MapResult& r1, MapResult& r2, const SwitchRecord& sw);

// SAM fields of one mate's records from the pair.
struct MateFields {
    uint16_t flag = 0;  // 0x1, 0x2, 0x8, 0x20, 0x40 or 0x80 (added to the record's own)
    // The mate's primary: target name (null when it is unmapped) and
    // 0-based start; an unmapped mate sits at its partner's place.
    const std::string* mate_target = nullptr;
    uint64_t mate_pos = 0;
    // The mate's own place when it is unmapped and its partner is not.
    const std::string* own_target = nullptr;
    uint64_t own_pos = 0;
    int64_t tlen = 0;  // on the primary record
};

// Fields for mate `which` (0 or 1) given both mates' results after
// pair_mates (primary first, empty when unmapped).
TESSIQ_API MateFields mate_fields(const MapResult& r1, const MapResult& r2, const PairInfo& info, int which);

// Observed template length of two primaries on one target: the span from the
// leftmost mapped base to the rightmost, positive for the leftmost mate
// (ties: the forward mate, then mate 1) and negative for the other.
TESSIQ_API std::array<int64_t, 2> template_lengths(const Mapping& a, const Mapping& b);

}  // namespace tessiq::api
