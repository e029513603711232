// The interface between the kernel wrappers (baseline code: argument set-up,
// scratch, traceback) and the vector bodies compiled once per instruction
// set. Only plain structs and raw buffers cross it, so the per-instruction-set
// units instantiate nothing shared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessiq {

// The integer fields of a DpResult, copied in before and out after a kernel.
struct DpScores {
    int32_t max, max_q, max_t, mqe, mqe_t, mte, mte_q, score, reached_end, z_dropped;
};

// How many cells the steps of a vector body cover when an anti-diagonal
// holds `cells`, with `widest` the unit's widest step (64, 32 or 16 bytes):
// the widest steps while more than half of one is left, then a 32-byte step
// (64-byte units) while more than 16 cells are, then 16-byte ones. A band up
// to that width costs the same steps.
inline constexpr int64_t covered_cells(int64_t widest, int64_t cells) {
    int64_t left = cells, covered = 0;
    if (widest > 16)
        while (left > widest / 2) covered += widest, left -= widest;
    if (widest == 64 && left > 16) covered += 32, left -= 32;
    while (left > 0) covered += 16, left -= 16;
    return covered;
}

// Arrays are indexed by target position. The byte arrays u, v, x, y (and the
// family's extra ones) are valid on [-64, tlen + 64); qr is the reversed
// query, valid on [-16, qlen + 16), tp the target, valid on [0, tlen + 16);
// the padding holds the ambiguous code. dir is null with SCORE_ONLY.
struct VectorArgs {
    const uint8_t* qr;
    const uint8_t* tp;
    int32_t qlen, tlen, m;
    const int8_t* mat;
    int32_t q, e, q2, e2;  // q2/e2: second pair (dual) or intron cost (splice, q2 only)
    int64_t w;             // band (already made non-negative)
    int32_t zdrop, flags;
    int8_t match, mismatch, amb;
    int32_t long_gap;      // L of the splice kernel
    int8_t band_edge;      // single and dual: stands in for a neighbour outside the band
    int8_t *u, *v, *x, *y, *x2, *y2, *s;
    const int8_t *donor, *acceptor;  // splice
    int32_t* H;                      // exact mode of dual and splice; null otherwise
    int16_t* H16;                    // its 16-bit form (exact_scores_narrow)
    uint8_t* dir;
    size_t n_col;
    int32_t *row_start, *row_end;
    // Checkpoints instead of direction rows (dir null, row bounds kept):
    // before every 2^ckpt_shift-th anti-diagonal the kernel saves the arrays
    // its steps read, ckpt_len bytes of each from one before the band's
    // start; a recompute fills the rows of one block into bdir (bn_col bytes
    // apart, row k starting at target position bstart[k]).
    int8_t* ckpt;
    int ckpt_shift;
    size_t ckpt_len;
    uint8_t* bdir;
    int32_t* bstart;
    size_t bn_col;
};

// The recomputes fill the rows of anti-diagonals r0..r of the cells that a
// path from cell (r, t) can reach, from the checkpoint before r0.
#define TESSIQ_DECLARE_VECTOR_KERNELS(ns)                                        \
    namespace ns {                                                               \
    void single_kernel(const VectorArgs& a, DpScores& o);                        \
    void dual_kernel(const VectorArgs& a, DpScores& o);                          \
    void splice_kernel(const VectorArgs& a, DpScores& o);                        \
    void dual_recompute(const VectorArgs& a, int64_t r0, int64_t r, int64_t t);   \
    void splice_recompute(const VectorArgs& a, int64_t r0, int64_t r, int64_t t); \
    }

TESSIQ_DECLARE_VECTOR_KERNELS(dp_sse2)
TESSIQ_DECLARE_VECTOR_KERNELS(dp_sse41)
TESSIQ_DECLARE_VECTOR_KERNELS(dp_avx2)
TESSIQ_DECLARE_VECTOR_KERNELS(dp_avx512)

}  // namespace tessiq
