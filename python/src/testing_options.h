// Options for the private test module: prepared as an aligner prepares
// them (base values, preset, occurrence cut-off from the index), then any
// field overridden by its name ("flags_or" / "flags_clear" change the mode
// word).
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "align/index.h"
#include "config/options.h"
#include "frame.h"

namespace tessiqpy::testing {

// Builds the MapOptions the test module uses. prepare starts from defaults, applies a preset by
// name, sets mid_occ from the index, then hands each override to set_option. set_option compares
// the key with field names across the option sections and casts the value to that field's type,
// returning at the first match. It then checks mini_batch_size and three keys for the flag word,
// and raises KeyError for any other key. Because overrides run last, a mid_occ override replaces
// the value computed from the index.
inline void set_option(tessiq::MapOptions& o, const std::string& k, nb::handle v) {
#define FIELD(section, name)                                              \
    if (k == #name) {                                                     \
        o.section.name = nb::cast<decltype(o.section.name)>(v);           \
        return;                                                           \
    }
    FIELD(seeding, mid_occ) FIELD(seeding, max_occ) FIELD(seeding, max_max_occ)
    FIELD(seeding, occ_dist) FIELD(seeding, q_occ_frac) FIELD(seeding, min_mid_occ)
    FIELD(seeding, max_mid_occ)
    FIELD(chaining, min_cnt) FIELD(chaining, min_chain_score) FIELD(chaining, max_gap)
    FIELD(chaining, max_gap_ref) FIELD(chaining, max_dist_x) FIELD(chaining, max_dist_y)
    FIELD(chaining, bandwidth) FIELD(chaining, bandwidth_long) FIELD(chaining, max_chain_skip)
    FIELD(chaining, max_chain_iter) FIELD(chaining, chn_pen_gap) FIELD(chaining, chn_pen_skip)
    FIELD(chaining, chain_gap_scale) FIELD(chaining, rmq_rescue_size) FIELD(chaining, rmq_rescue_ratio)
    FIELD(chaining, rmq_inner_dist) FIELD(chaining, rmq_size_cap)
    FIELD(scoring, match_score) FIELD(scoring, mismatch_penalty) FIELD(scoring, gap_open)
    FIELD(scoring, gap_extend) FIELD(scoring, gap_open2) FIELD(scoring, gap_extend2)
    FIELD(scoring, transition) FIELD(scoring, ambig_penalty) FIELD(scoring, noncanon_penalty)
    FIELD(scoring, junc_bonus) FIELD(scoring, junc_pen)
    FIELD(alignment, zdrop) FIELD(alignment, zdrop_inv) FIELD(alignment, end_bonus)
    FIELD(alignment, max_sw_mat) FIELD(alignment, min_dp_max) FIELD(alignment, min_dp_len)
    FIELD(alignment, anchor_ext_len) FIELD(alignment, anchor_ext_shift) FIELD(alignment, max_clip_ratio)
    FIELD(filtering, best_n) FIELD(filtering, pri_ratio) FIELD(filtering, mask_level)
    FIELD(filtering, mask_len) FIELD(filtering, is_splice) FIELD(filtering, alt_drop)
    FIELD(filtering, seed) FIELD(filtering, chain_skip_scale) FIELD(filtering, max_qlen)
    FIELD(filtering, jump_min_match)
    FIELD(pairing, max_frag_len) FIELD(pairing, pe_ori) FIELD(pairing, pe_bonus)
#undef FIELD
    if (k == "mini_batch_size") { o.mini_batch_size = nb::cast<int64_t>(v); return; }
    // flags_or sets bits and flags_clear removes them. For example, flags 0b1010 with flags_clear
    // 0b0010 gives 0b1000. Keys apply in dict order, so mixing flags with these two depends on
    // that order.
    if (k == "flags_or") { o.flags |= nb::cast<uint64_t>(v); return; }
    if (k == "flags_clear") { o.flags &= ~nb::cast<uint64_t>(v); return; }
    if (k == "flags") { o.flags = nb::cast<uint64_t>(v); return; }
    raise(PyExc_KeyError, "unknown option '" + k + "'");
}

inline tessiq::MapOptions prepare(const tessiq::Index& index, const std::string& preset, nb::dict overrides) {
    tessiq::MapOptions o;
    tessiq::IndexParams ix;
    // A preset name apply_preset_str rejects raises ValueError with its message. The index
    // parameters it fills are not used afterwards.
    if (auto error = tessiq::apply_preset_str(o, ix, preset)) raise(PyExc_ValueError, *error);
    // Computed from the index, given the preset's min_mid_occ and max_mid_occ.
    o.seeding.mid_occ = index.cal_mid_occ(o.seeding.min_mid_occ, o.seeding.max_mid_occ, 0.0002f);
    for (auto [key, value] : overrides) set_option(o, nb::cast<std::string>(key), value);
    return o;
}

}  // namespace tessiqpy::testing
