// Set-up shared by the vector variants of the three families: the scratch
// block layout, the result copies and the per-level kernel table. Baseline
// code only.
#pragma once

#include "align/dp/common.h"
#include "align/dp/vector_kernels.h"
#include "config/env_flags.h"

namespace tessiq {

using VectorKernel = void (*)(const VectorArgs&, DpScores&);
enum class DpFamily { Single = 0, Dual = 1, Splice = 2 };

// The kernel of `family` for `level` (Sse2 and up).
VectorKernel vector_kernel(SimdLevel level, DpFamily family);

// Anti-diagonals per checkpoint block, as a shift: 128 keeps a block's rows
// and its recomputed cells small next to the matrix (a path's cells at most
// 128 x 128 / 2 per block).
inline constexpr int DP_CKPT_SHIFT = 7;

// The checkpoint shift of a run (0: direction rows stored): checkpoints when
// there is a traceback, its stored rows would not stay in cache (more than
// dp_checkpoint_bytes) and the band is wide enough that recomputing a
// path's cells (a triangle of a block's side per block) costs little next to
// the block's full rows; a band of 256 to 511 cells pays only from three
// times the size on (measured on both families; thinner bands never do).
int checkpoint_shift(int32_t flags, int64_t qlen, int64_t tlen, int64_t band_cells);

// The traceback of a vector run of `family` into `result`: from the stored
// rows, or from rows recomputed out of the run's checkpoints. Nothing with
// SCORE_ONLY.
void vector_traceback(DpResult& result, const VectorArgs& a, SimdLevel level, DpFamily family, int32_t end_bonus,
                      bool intron_state, int64_t long_del);

// Lane width in bytes of a level's widest register.
int lane_bytes(SimdLevel level);

// Band edges. The recurrence of a cell reads the cell above and the cell to
// the left; at the band's edges one of them may lie outside the band (the
// first cell's cell above when the band's start did not move, the last
// cell's cell to the left when its end moved up). The banded kernels put a
// stand-in value there, as the difference towards that neighbour (v for the
// cell above, u for the cell to the left; the gap-state entries 0): low
// enough that a gap from it never wins the cell nor continues out of it, and
// high enough that no difference taken with it wraps. The cell is then
// computed exactly as if that neighbour were unreachable, so the band is a
// hard limit. (The cell's own difference towards the stand-in is never read:
// the band's edges move at most every other anti-diagonal.) Both bounds hold
// within the kernels' 8-bit domain: the single-affine stand-in needs the
// spread of the scores below 128, the dual-affine one the spread plus
// |q - q2| below 128.
//
// Single-affine (differences offset by q + e): the largest cell value minus
// q, less 128, with `max_score` the largest substitution score.
int8_t single_band_edge(int32_t q, int32_t e, int32_t max_score);
// Dual-affine (no offset; cell values clamped to the match score).
int8_t dual_band_edge(int32_t q, int32_t q2, int32_t match);
// The largest substitution score of a kernel: the m x m matrix and the
// ambiguous score in use.
int32_t max_substitution(int m, const int8_t* mat, int8_t amb);

DpScores scores_of(const DpResult& r);
void store_scores(DpResult& r, const DpScores& o);

// Carves the thread's scratch block into the arrays of `a` (byte arrays,
// reversed and padded query, padded target, H when `need_h`, direction rows
// of 16 * ... bytes unless SCORE_ONLY) and zeroes what the kernel reads.
// `band_cells` is the widest exact anti-diagonal; `col_group` the group size
// of the direction rows. With `ckpt_shift` > 0 (and no SCORE_ONLY) it holds
// checkpoints and one block of recomputed rows instead of the rows.
class VectorScratch {
public:
    VectorScratch(VectorArgs& a, const uint8_t* query, int32_t qlen, const uint8_t* target,
                  int32_t tlen, int m, const int8_t* mat, int32_t zdrop, int32_t flags,
                  int64_t band_cells, int col_group, bool need_h, size_t align, int ckpt_shift = 0);

private:
    AlignedMemory mem_;
};

}  // namespace tessiq
