// libFuzzer target for option values: a block of edits sets fields of a
// preset's MapOptions to arbitrary or extreme values (0, -1, the type's
// limits, NaN, infinities), then a query is mapped as in fuzz_map.cpp.
// Options that validate() refuses are not mapped with; every other set of
// values must map without crashing, touching foreign memory or undefined
// behaviour, and give consistent mappings.
//
// Input: byte 0 is the number of edits, each 10 bytes (field, how, 8-byte
// value; how & 1: take the value as it is, else pick an extreme value by
// its low byte), then the fuzz_map.cpp input.
#include <cmath>
#include <cstring>
#include <limits>

#include "map_common.h"

using namespace fuzzmap;
using tessiq::MapOptions;

namespace {

// Tells apply() which type to write through a field's untyped pointer.
enum Kind { I32, I64, U64, F32, BOOL };

struct Field {
    Kind kind;
    // Returns the address of one member inside the MapOptions it is given, so one table serves any
    // options object.
    void* (*at)(MapOptions&);
};

// Each use expands to a captureless lambda, which converts to the plain function pointer that
// Field::at holds.
#define F(kind, path) Field{kind, [](MapOptions& o) -> void* { return &o.path; }}
const Field FIELDS[] = {
    F(U64, seeding.mid_occ), F(U64, seeding.max_occ), F(U64, seeding.max_max_occ), F(I32, seeding.occ_dist),
    F(F32, seeding.q_occ_frac), F(I32, seeding.min_mid_occ), F(I32, seeding.max_mid_occ),
    F(I32, chaining.min_cnt), F(I32, chaining.min_chain_score), F(I32, chaining.max_gap),
    F(I32, chaining.max_gap_ref), F(I32, chaining.max_dist_x), F(I32, chaining.max_dist_y),
    F(I32, chaining.bandwidth), F(I32, chaining.bandwidth_long), F(I32, chaining.max_chain_skip),
    F(I32, chaining.max_chain_iter), F(F32, chaining.chn_pen_gap), F(F32, chaining.chn_pen_skip),
    F(F32, chaining.chain_gap_scale), F(I32, chaining.rmq_rescue_size), F(F32, chaining.rmq_rescue_ratio),
    F(I32, chaining.rmq_inner_dist), F(I32, chaining.rmq_size_cap),
    F(I32, scoring.match_score), F(I32, scoring.mismatch_penalty), F(I32, scoring.gap_open),
    F(I32, scoring.gap_extend), F(I32, scoring.gap_open2), F(I32, scoring.gap_extend2),
    F(I32, scoring.transition), F(I32, scoring.ambig_penalty), F(I32, scoring.noncanon_penalty),
    F(I32, scoring.junc_bonus), F(I32, scoring.junc_pen),
    F(I32, alignment.zdrop), F(I32, alignment.zdrop_inv), F(I32, alignment.end_bonus),
    F(I64, alignment.max_sw_mat), F(I32, alignment.min_dp_max), F(I32, alignment.min_dp_len),
    F(I32, alignment.anchor_ext_len), F(I32, alignment.anchor_ext_shift), F(F32, alignment.max_clip_ratio),
    F(I32, filtering.best_n), F(F32, filtering.pri_ratio), F(F32, filtering.mask_level),
    F(I32, filtering.mask_len), F(BOOL, filtering.is_splice), F(F32, filtering.alt_drop),
    F(I32, filtering.seed), F(F32, filtering.chain_skip_scale), F(I32, filtering.max_qlen),
    F(I32, filtering.jump_min_match),
    F(I32, pairing.max_frag_len), F(I32, pairing.pe_ori), F(I32, pairing.pe_bonus),
    F(I64, mini_batch_size),
};
#undef F
// The edit byte that picks a field is reduced modulo this count, so every byte value names some
// field.
constexpr size_t N_FIELDS = sizeof(FIELDS) / sizeof(FIELDS[0]);

template <typename T>
T extreme(uint8_t pick) {
    using L = std::numeric_limits<T>;
    const T small[] = {T(0), T(1), T(2), T(-1), T(127), T(128), T(255), T(256), T(-128), T(-129), T(32767), T(65536)};
    const T big[] = {L::min(), L::max(), T(L::min() + 1), T(L::max() - 1), T(L::max() / 2), T(L::min() / 2)};
    constexpr size_t ns = sizeof(small) / sizeof(small[0]);
    constexpr size_t nb = sizeof(big) / sizeof(big[0]);
    // With 12 small and 6 big values the pick wraps at 18: pick 13 gives big[1], the type's
    // maximum; pick 20 gives small[2].
    pick %= ns + nb;
    return pick < ns ? small[pick] : big[pick - ns];
}

float extreme_float(uint8_t pick) {
    const float v[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 2.0f, 1e-30f, -1e-30f, 1e30f, -1e30f,
                       std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
                       std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    // The table has 16 entries, so only the low four bits of the pick matter.
    return v[pick % (sizeof(v) / sizeof(v[0]))];
}

void apply(MapOptions& o, const uint8_t* e) {
    // Edit layout: e[0] picks the field, the low bit of e[1] chooses raw or extreme, and e[2..9]
    // are the 8-byte value; e[2] is also the value's first byte, which picks the extreme.
    const Field& f = FIELDS[e[0] % N_FIELDS];
    const bool raw = e[1] & 1;
    uint64_t bits;
    std::memcpy(&bits, e + 2, 8);
    void* p = f.at(o);
    switch (f.kind) {
        case I32: *static_cast<int32_t*>(p) = raw ? int32_t(uint32_t(bits)) : extreme<int32_t>(e[2]); break;
        case I64: *static_cast<int64_t*>(p) = raw ? int64_t(bits) : extreme<int64_t>(e[2]); break;
        // Unsigned fields take the signed extremes, so -1 becomes 2^64-1 and min()/2 becomes 2^63
        // plus 2^62.
        case U64: *static_cast<uint64_t*>(p) = raw ? bits : uint64_t(extreme<int64_t>(e[2])); break;
        case F32: {
            float x;
            const uint32_t b32 = uint32_t(bits);
            // The low four bytes are taken as a float bit pattern, so raw edits can also give NaNs
            // with payloads and denormals.
            std::memcpy(&x, &b32, 4);
            *static_cast<float*>(p) = raw ? x : extreme_float(e[2]);
            break;
        }
        // Bool fields ignore the raw flag and take only the low bit of the value.
        case BOOL: *static_cast<bool*>(p) = bits & 1; break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Aligners aligners;
    if (size < 1) return 0;
    // Edits are capped by the bytes present: size 25 with data[0] = 5 gives (25-1)/10 = 2 edits,
    // and the fuzz_map.cpp input then starts at byte 21 with 4 bytes.
    const size_t edits = std::min<size_t>(data[0], (size - 1) / 10);
    const uint8_t* rest = data + 1 + 10 * edits;
    const size_t rest_n = size - 1 - 10 * edits;
    if (rest_n < 2) return 0;
    const size_t p = rest[0] % N_PRESETS;
    const uint8_t sw = rest[1];
    Aligner& a = *((sw & 1) ? aligners.with_junctions : aligners.plain)[p];
    // The aligners are static and shared by every input, so the options are copied here and put
    // back at the end; otherwise edits would carry over into later inputs.
    const MapOptions saved = a.options;
    // Edits are applied in input order, so a later edit of the same field overwrites an earlier
    // one.
    for (size_t i = 0; i < edits; ++i) apply(a.options, data + 1 + 10 * i);
    if (!tessiq::validate(a.options)) {
        // Query selection matches fuzz_map.cpp, read from the bytes after the edit block.
        const std::string query = (sw & 8) ? std::string(reinterpret_cast<const char*>(rest + 2), rest_n - 2)
                                           : build_query(rest + 2, rest_n - 2, length_cap(sw >> 5));
        std::vector<Mapping> ms = a.map_seq_with("q", query, (sw & 2) != 0, (sw & 4) != 0);
        check_mappings(a, query, ms);
    }
    a.options = saved;
    return 0;
}
