/*
 * Turns a preset name into changes to the mapping and index options, and checks that the scoring
 * options fit the kernels' signed-byte cells. apply_preset_str first clears the level cap, then
 * writes only the fields its branch names, on top of whatever o and ix already hold, so the result
 * depends on their earlier contents. Several names are aliases (lr, map10k, map-ccs, short). Each
 * branch records a nominal k, and after the branch that k sets the chain gap penalty. validate
 * reads only the scoring fields and is_splice, and returns the first broken rule as a message.
 */
#include "config/options.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "config/env_flags.h"

namespace tessiq {

namespace {
// preset_name indexes this table directly by the Preset value, so its order must follow the
// enum's. Aliases and map-iclr-prerender have no entry.
constexpr const char* PRESET_NAMES[PRESET_COUNT] = {
    "map-ont", "map-pb", "map-hifi", "lr:hq", "lr:hqae", "map-iclr", "sr",    "splice",
    "splice:hq", "splice:sr", "cdna", "asm5", "asm10", "asm20", "ava-ont", "ava-pb",
};

// Argument order is match, mismatch, open, extend, open2, extend2. For example, (1, 2, 2, 1, 32,
// 0) gives a second gap pair of open 32 and extend 0.
void set_scores(ScoringParams& s, int32_t match, int32_t mismatch, int32_t open, int32_t extend,
                int32_t open2, int32_t extend2) {
    s.match_score = match;
    s.mismatch_penalty = mismatch;
    s.gap_open = open;
    s.gap_extend = extend;
    s.gap_open2 = open2;
    s.gap_extend2 = extend2;
}

// Shared by splice, splice:hq, splice:sr and cdna; the hq variants layer their scores over these
// afterwards.
void apply_splice_family(MapOptions& o, IndexParams& ix) {
    ix.k = 15, ix.w = 5;
    o.flags |= 0x40380;  // FLAG_SPLICE | both transcript strands | FLAG_SPLICE_FLANK
    o.alignment.max_sw_mat = 0;
    o.chaining.max_gap = 2000;
    o.chaining.max_gap_ref = 200000;
    o.chaining.bandwidth = 200000;
    o.chaining.bandwidth_long = 200000;
    set_scores(o.scoring, 1, 2, 2, 1, 32, 0);
    o.scoring.noncanon_penalty = 9;
    o.scoring.junc_bonus = 9;
    o.scoring.junc_pen = 5;
    o.alignment.zdrop = 200;
    o.alignment.zdrop_inv = 100;
    o.filtering.is_splice = true;
}

// gap_extend stays 1 and gap_extend2 stays 0 from the family. That gives gap_open + gap_extend =
// 7, which is below gap_open2 = 24, as validate requires for spliced alignment.
void apply_splice_hq_scores(MapOptions& o) {
    o.scoring.noncanon_penalty = 5;
    o.scoring.mismatch_penalty = 4;
    o.scoring.gap_open = 6;
    o.scoring.gap_open2 = 24;
}

// Common to asm5, asm10 and asm20; each caller then sets its own scores, and asm20 also narrows w
// to 10.
void apply_asm_common(MapOptions& o, IndexParams& ix) {
    ix.k = 19, ix.w = 19;
    o.flags |= FLAG_RMQ;
    o.chaining.bandwidth = 1000;
    o.chaining.bandwidth_long = 100000;
    o.chaining.max_gap = 10000;
    o.seeding.min_mid_occ = 50;
    o.seeding.max_mid_occ = 500;
    o.alignment.min_dp_max = 200;
    o.filtering.best_n = 50;
}
}  // namespace

const char* preset_name(Preset preset) { return PRESET_NAMES[static_cast<int>(preset)]; }

std::optional<std::string> apply_preset_str(MapOptions& o, IndexParams& ix, std::string_view name) {
    // Cleared before the name is examined, so only sr and the ava presets leave a cap of 1, and an
    // unrecognised name still leaves 0.
    SIMD_CAP.store(0, std::memory_order_relaxed);
    int nominal_k = 0;  // the preset's k-mer size, which scales the chain gap penalty

    if (name == "map-ont" || name == "lr") {
        nominal_k = 15;
        ix.k = 15, ix.w = 10;
    } else if (name == "map-pb" || name == "map10k") {
        nominal_k = 19;
        ix.k = 19, ix.is_hpc = true;
    } else if (name == "map-hifi" || name == "map-ccs") {
        nominal_k = 19;
        ix.k = 19, ix.w = 19;
        o.chaining.max_gap = 10000;
        o.seeding.min_mid_occ = 50;
        o.seeding.max_mid_occ = 500;
        set_scores(o.scoring, 1, 4, 6, 2, 26, 1);
        o.alignment.min_dp_max = 200;
    } else if (name == "lr:hq") {
        nominal_k = 19;
        ix.k = 19, ix.w = 19;
        o.chaining.max_gap = 10000;
        o.seeding.min_mid_occ = 50;
        o.seeding.max_mid_occ = 500;
    } else if (name == "lr:hqae") {
        nominal_k = 25;
        ix.k = 25, ix.w = 51;
        o.flags |= FLAG_RMQ;
        o.seeding.min_mid_occ = 50;
        o.seeding.max_mid_occ = 500;
        o.chaining.rmq_inner_dist = 5000;
        o.seeding.occ_dist = 200;
        o.filtering.best_n = 100;
        o.chaining.chain_gap_scale = 5.0f;
    } else if (name == "map-iclr" || name == "map-iclr-prerender") {
        // Only map-iclr-prerender takes k 15 and transition 1. ix.w is left as it was.
        const bool prerender = name != "map-iclr";
        nominal_k = prerender ? 15 : 19;
        ix.k = static_cast<uint64_t>(nominal_k);
        o.scoring.mismatch_penalty = 6;
        o.scoring.gap_open = 10;
        o.scoring.transition = prerender ? 1 : 4;
        o.scoring.gap_open2 = 50;
    } else if (name == "sr" || name == "short") {
        nominal_k = 21;
        ix.k = 21, ix.w = 11;
        // A cap of 1 keeps both kernel families off AVX-512 unless FORCE_AVX512 is set.
        SIMD_CAP.store(1, std::memory_order_relaxed);
        o.flags |= 0x407000;  // FLAG_SHORT_READ | 0x2000 | 0x4000 | FLAG_HEAP_SEEDS
        set_scores(o.scoring, 2, 8, 12, 2, 24, 1);
        o.pairing.max_frag_len = 800;
        o.pairing.pe_ori = 1;
        o.chaining.max_gap = 100;
        o.chaining.bandwidth = 100;
        o.chaining.bandwidth_long = 100;
        o.chaining.min_cnt = 2;
        o.chaining.min_chain_score = 25;
        o.alignment.zdrop = 100;
        o.alignment.zdrop_inv = 100;
        o.alignment.end_bonus = 10;
        o.alignment.min_dp_max = 40;
        o.filtering.best_n = 20;
        o.filtering.pri_ratio = 0.5f;
        o.seeding.mid_occ = 1000;
        o.seeding.max_occ = 5000;
        o.mini_batch_size = 50000000;
    } else if (name == "ava-ont" || name == "ava-pb") {
        const bool pb = name == "ava-pb";
        nominal_k = pb ? 19 : 15;
        ix.k = static_cast<uint64_t>(nominal_k), ix.w = 5;
        if (pb) ix.is_hpc = true;
        SIMD_CAP.store(1, std::memory_order_relaxed);
        o.flags |= 0x800403;  // FLAG_NO_DIAG | FLAG_NO_DUAL | FLAG_NO_LONG_JOIN | FLAG_ALL_CHAINS
        o.chaining.min_chain_score = 100;
        o.filtering.pri_ratio = 0.0f;
        o.chaining.max_chain_skip = 25;
        if (pb) {
            // ava-pb keeps whatever bandwidth o already holds and copies it into bandwidth_long.
            o.chaining.bandwidth_long = o.chaining.bandwidth;
        } else {
            o.chaining.bandwidth = 2000;
            o.chaining.bandwidth_long = 2000;
        }
        o.seeding.occ_dist = 0;
    } else if (name.size() >= 3 && name.substr(0, 3) == "asm") {
        nominal_k = 19;
        apply_asm_common(o, ix);
        if (name == "asm5") {
            set_scores(o.scoring, 1, 19, 39, 3, 81, 1);
        } else if (name == "asm10") {
            set_scores(o.scoring, 1, 9, 16, 2, 41, 1);
        } else if (name == "asm20") {
            ix.w = 10;
            set_scores(o.scoring, 1, 4, 6, 2, 26, 1);
        } else {
            return "unrecognized asm preset '" + std::string(name) +
                   "' (expected asm5, asm10, or asm20)";
        }
        o.alignment.zdrop = 200;
        o.alignment.zdrop_inv = 200;
    } else if ((name.size() >= 6 && name.substr(0, 6) == "splice") || name == "cdna") {
        nominal_k = 15;
        apply_splice_family(o, ix);
        if (name == "splice:hq") {
            apply_splice_hq_scores(o);
        } else if (name == "splice:sr") {
            apply_splice_hq_scores(o);
            o.flags |= 0xc000446380ULL;  // adds FLAG_HEAP_SEEDS, 0x2000, 0x4000, bit 38, bit 39
            o.chaining.min_chain_score = 25;
            o.alignment.min_dp_max = 40;
            o.alignment.min_dp_len = 20;
            o.pairing.pe_ori = 1;
            o.filtering.best_n = 10;
            o.mini_batch_size = 100000000;
        }
    } else {
        return "unrecognized preset '" + std::string(name) + "'";
    }

    // The penalty is chain_gap_scale × 0.01 × nominal k. For lr:hqae that is 5 × 0.01 × 25 = 1.25;
    // with a scale of 1, map-ont would get 0.15.
    o.chaining.chn_pen_gap =
        static_cast<float>(static_cast<double>(o.chaining.chain_gap_scale) * 0.01 * nominal_k);
    o.chaining.chn_pen_skip = 0.0f;
    return std::nullopt;
}

// The checks run in a fixed order and stop at the first failure. The message names the field, its
// allowed range and the value found.
std::optional<std::string> validate(const MapOptions& o) {
    const ScoringParams& s = o.scoring;
    auto range = [](const char* name, int64_t v, int64_t lo, int64_t hi) -> std::optional<std::string> {
        if (v >= lo && v <= hi) return std::nullopt;
        return "scoring." + std::string(name) + " must lie in " + std::to_string(lo) + ".." +
               std::to_string(hi) + ", got " + std::to_string(v);
    };
    // The kernels hold scores as signed bytes.
    for (const auto& [name, v, lo] :
         {std::tuple{"match_score", s.match_score, 1}, std::tuple{"mismatch_penalty", s.mismatch_penalty, 0},
          std::tuple{"transition", s.transition, 0}, std::tuple{"ambig_penalty", s.ambig_penalty, 0},
          std::tuple{"gap_open", s.gap_open, 0}, std::tuple{"gap_extend", s.gap_extend, 0},
          std::tuple{"gap_open2", s.gap_open2, 0}, std::tuple{"gap_extend2", s.gap_extend2, 0}})
        if (auto err = range(name, v, lo, 127)) return err;
    // Splice-site scores and their bonuses are added up in a signed byte
    // beside site scores of up to 63 either way.
    for (const auto& [name, v] : {std::pair{"noncanon_penalty", s.noncanon_penalty},
                                  std::pair{"junc_bonus", s.junc_bonus}, std::pair{"junc_pen", s.junc_pen}})
        if (auto err = range(name, v, 0, 63)) return err;
    // Cells of the banded kernels are differences bounded by 2 (q + e) plus
    // the match score; the second gap pair only enters as -(q2 + e2).
    if (2 * (s.gap_open + s.gap_extend) + s.match_score >= 128)
        return "scoring: 2 * (gap_open + gap_extend) + match_score must stay below 128, got " +
               std::to_string(2 * (s.gap_open + s.gap_extend) + s.match_score);
    // Worked through the asm5 scores: 2 × (39 + 3) + 1 = 85 is below 128, and 81 + 1 = 82 does not
    // exceed 127, so both checks pass.
    if (s.gap_open2 + s.gap_extend2 > 127)
        return "scoring: gap_open2 + gap_extend2 must not exceed 127, got " +
               std::to_string(s.gap_open2 + s.gap_extend2);
    // The splice-aware kernel declines scores its cells cannot order (an
    // intron no dearer than a one-base gap; a pair of gaps cheaper than a
    // mismatch): every gap between anchors would be left unaligned, and
    // records would claim bases their CIGAR does not cover.
    if (o.filtering.is_splice) {
        // Computed in 64 bits, so the sums of two byte-sized values cannot wrap.
        const int64_t qe = int64_t{s.gap_open} + s.gap_extend;
        if (qe >= s.gap_open2)
            return "scoring: spliced alignment needs gap_open + gap_extend below gap_open2, got " +
                   std::to_string(qe) + " and " + std::to_string(s.gap_open2);
        // The largest substitution-type penalty. Two gaps, costing 2 × qe, must not cost less than
        // it. With the splice family's scores, 2 × 3 = 6 against a mismatch penalty of 2.
        const int64_t worst = std::max({int64_t{s.mismatch_penalty}, int64_t{s.transition}, int64_t{s.ambig_penalty}});
        if (2 * qe < worst)
            return "scoring: spliced alignment needs 2 * (gap_open + gap_extend) of at least mismatch_penalty, "
                   "transition and ambig_penalty, got " + std::to_string(2 * qe) + " against " + std::to_string(worst);
    }
    // Nothing returned means every check passed.
    return std::nullopt;
}

}  // namespace tessiq
