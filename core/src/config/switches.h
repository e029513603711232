// The per-call switch record: what a mapping call produces besides
// coordinates. Read by the alignment stages, set by the facade and callers.
#pragma once

namespace tessiq {

// What a mapping call produces besides coordinates.
struct SwitchRecord {
    bool do_cigar = true;
    bool do_cs = false;
    bool cs_long = false;
    bool do_md = false;
    bool do_ds = false;
    bool eqx_cigar = false;
    bool keep_dp_max = false;
};

}  // namespace tessiq
