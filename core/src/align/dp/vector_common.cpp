#include "align/dp/vector_common.h"

#include <cstring>

namespace tessiq {

namespace {

// Row of a level in the per-level tables (Sse2 and below: 0).
int level_row(SimdLevel level) {
    // Only Sse41, Avx2 and Avx512 get their own rows (1 to 3); every other level falls to row 0,
    // so the tables below must list their rows in this order.
    switch (level) {
        case SimdLevel::Sse41: return 1;
        case SimdLevel::Avx2: return 2;
        case SimdLevel::Avx512: return 3;
        default: return 0;
    }
}

using VectorRecompute = void (*)(const VectorArgs&, int64_t, int64_t, int64_t);

// The rows of a traceback from checkpoints: `a`'s block, filled by `fn`.
struct RecomputedRows {
    const VectorArgs& a;
    VectorRecompute fn;
    DirBlocks blocks() {
        // The lambda captures nothing, so it converts to a plain function pointer and gets the
        // object back through `self`; the `RecomputedRows` must stay alive for the whole traceback
        // that uses these blocks.
        return {[](void* self, int64_t r0, int64_t r, int64_t t) {
                    auto& rows = *static_cast<RecomputedRows*>(self);
                    rows.fn(rows.a, r0, r, t);
                },
                this, a.ckpt_shift, a.bdir, a.bstart, a.bn_col};
    }
};

}  // namespace

VectorKernel vector_kernel(SimdLevel level, DpFamily family) {
    static const VectorKernel table[4][3] = {
        {dp_sse2::single_kernel, dp_sse2::dual_kernel, dp_sse2::splice_kernel},
        {dp_sse41::single_kernel, dp_sse41::dual_kernel, dp_sse41::splice_kernel},
        {dp_avx2::single_kernel, dp_avx2::dual_kernel, dp_avx2::splice_kernel},
        {dp_avx512::single_kernel, dp_avx512::dual_kernel, dp_avx512::splice_kernel},
    };
    // The column is the enum value (Single 0, Dual 1, Splice 2), so each table row must list its
    // kernels in that order.
    return table[level_row(level)][int(family)];
}

int checkpoint_shift(int32_t flags, int64_t qlen, int64_t tlen, int64_t band_cells) {
    if (flags & SCORE_ONLY) return 0;
    // Size of the stored rows: one row of band_cells + 64 bytes per anti-diagonal. For qlen = tlen
    // = 10000 and a band of 600, that is 19999 x 664, about 13.3 MB.
    const size_t dir_bytes = size_t(qlen + tlen - 1) * size_t(band_cells + 64), limit = dp_checkpoint_bytes();
    // A limit of 0 sends every run with a traceback to checkpoints. Otherwise bands of 512 or more
    // switch once over the limit, 256 to 511 only past three times it, and narrower bands never
    // switch.
    const bool use = limit == 0 ||  // tests: every matrix
                     (dir_bytes > limit && (band_cells >= 512 || (band_cells >= 256 && dir_bytes > 3 * limit)));
    return use ? DP_CKPT_SHIFT : 0;
}

void vector_traceback(DpResult& result, const VectorArgs& a, SimdLevel level, DpFamily family, int32_t end_bonus,
                      bool intron_state, int64_t long_del) {
    if (a.flags & SCORE_ONLY) return;
    // Stored rows exist, so the plain traceback reads them directly.
    if (a.dir)
        return dp_traceback(result, a.qlen, a.tlen, end_bonus, a.flags, a.n_col, a.dir, a.row_start, a.row_end,
                            intron_state, long_del);
    // the two families with checkpoints (only they are given a shift)
    static const VectorRecompute table[4][2] = {
        {dp_sse2::dual_recompute, dp_sse2::splice_recompute},
        {dp_sse41::dual_recompute, dp_sse41::splice_recompute},
        {dp_avx2::dual_recompute, dp_avx2::splice_recompute},
        {dp_avx512::dual_recompute, dp_avx512::splice_recompute},
    };
    // Any family other than Dual takes the splice column.
    RecomputedRows rows{a, table[level_row(level)][family == DpFamily::Dual ? 0 : 1]};
    dp_traceback_blocks(result, a.qlen, a.tlen, end_bonus, a.flags, rows.blocks(), a.row_start, a.row_end,
                        intron_state, long_del);
}

int lane_bytes(SimdLevel level) {
    return level == SimdLevel::Avx512 ? 64 : level == SimdLevel::Avx2 ? 32 : 16;
}

namespace {
int8_t clamp8(int32_t v) { return static_cast<int8_t>(v < -128 ? -128 : v > 127 ? 127 : v); }
}  // namespace

int8_t single_band_edge(int32_t q, int32_t e, int32_t max_score) {
    // Example: q = 4, e = 2, max_score = 2 gives -128 + 12 + 2 - 4 = -118; the clamp keeps results
    // inside int8.
    return clamp8(-128 + 2 * (q + e) + max_score - q);
}

int8_t dual_band_edge(int32_t q, int32_t q2, int32_t match) {
    // Example: q = 4, q2 = 24, match = 2 gives -128 + 2 - 4 = -130, which clamps to -128.
    return clamp8(-128 + match - (q < q2 ? q : q2));
}

int32_t max_substitution(int m, const int8_t* mat, int8_t amb) {
    // Starting from `amb` makes the result at least the ambiguous score, and it is the result when
    // m is 0.
    int32_t best = amb;
    for (int k = 0; k < m * m; ++k) best = mat[k] > best ? mat[k] : best;
    return best;
}

DpScores scores_of(const DpResult& r) {
    return DpScores{r.max, r.max_q, r.max_t, r.mqe, r.mqe_t, r.mte, r.mte_q, r.score,
                    r.reached_end, r.z_dropped};
}

void store_scores(DpResult& r, const DpScores& o) {
    r.max = o.max;
    r.max_q = o.max_q;
    r.max_t = o.max_t;
    r.mqe = o.mqe;
    r.mqe_t = o.mqe_t;
    r.mte = o.mte;
    r.mte_q = o.mte_q;
    r.score = o.score;
    r.reached_end = o.reached_end;
    r.z_dropped = o.z_dropped;
}

namespace {
// Rounds up to a multiple of 64: 100 becomes 128, while 128 stays 128.
constexpr size_t round64(size_t n) { return (n + 63) & ~size_t(63); }
constexpr size_t ARRAY_PAD = 64;  // in front of and behind every per-position array
}  // namespace

namespace {

struct Layout {
    size_t arrays, qr, tp, h, rows, dir, total;
    size_t n_col;
    size_t ckpt_len, bn_col;  // checkpoint mode: bytes per array per checkpoint, per recomputed row
};

Layout layout_of(int32_t qlen, int32_t tlen, int32_t flags, int64_t band_cells, int col_group,
                 bool need_h, int ckpt_shift) {
    Layout l{};
    const size_t n_rows = size_t(qlen) + size_t(tlen) - 1;
    // Each of the nine byte arrays gets tlen plus three pads, rounded up. For tlen = 1000, that is
    // 1192 rounded to 1216.
    const size_t stride = round64(size_t(tlen) + 3 * ARRAY_PAD);
    l.arrays = 0;
    l.qr = 9 * stride;
    l.tp = l.qr + round64(size_t(qlen) + 3 * ARRAY_PAD);
    l.h = l.tp + round64(size_t(tlen) + 2 * ARRAY_PAD);
    // Per position, 4 bytes of int32 H followed by 2 bytes of int16 H16, for tlen + 16 positions
    // each.
    l.rows = l.h + (need_h ? round64(6 * (size_t(tlen) + 16)) : 0);
    // Row bounds take two int32 per anti-diagonal (row_start, then row_end).
    l.dir = l.rows + ((flags & 0x01) ? 0 : round64(8 * n_rows));
    const size_t g = size_t(col_group);
    // Rounds band_cells up to whole groups and adds one spare group. For g = 16 and band 100: 7 +
    // 1 groups, so 128 columns.
    l.n_col = g * ((size_t(band_cells) + g - 1) / g + 1);
    if ((flags & 0x01) || ckpt_shift == 0) {
        l.total = l.dir + ((flags & 0x01) ? 0 : n_rows * l.n_col + 64);
        return l;
    }
    // checkpoints (one per block, the first unused; room for the two-piece
    // kernel's six arrays, the splice-aware one saves five), a block of rows
    // (a path's cells per anti-diagonal plus a step's overreach) and their
    // starts
    const size_t block = size_t(1) << ckpt_shift;
    l.ckpt_len = round64(size_t(band_cells) + 2);
    l.bn_col = block + 64;
    // One checkpoint per block plus one, each holding six arrays of ckpt_len bytes; then one block
    // of rows; then the int32 row starts (4 bytes per row).
    l.total = l.dir + ((n_rows >> ckpt_shift) + 1) * 6 * l.ckpt_len + block * l.bn_col + 4 * block + 64;
    return l;
}

}  // namespace

VectorScratch::VectorScratch(VectorArgs& a, const uint8_t* query, int32_t qlen,
                             const uint8_t* target, int32_t tlen, int m, const int8_t* mat,
                             int32_t zdrop, int32_t flags, int64_t band_cells, int col_group,
                             bool need_h, size_t align, int ckpt_shift)
    : mem_(layout_of(qlen, tlen, flags, band_cells, col_group, need_h, ckpt_shift).total, align) {
    // Must match the layout used to size `mem_` just above, or the pointers below overrun the
    // block.
    const Layout l = layout_of(qlen, tlen, flags, band_cells, col_group, need_h, ckpt_shift);
    uint8_t* base = mem_.data();
    const size_t stride = round64(size_t(tlen) + 3 * ARRAY_PAD);
    // only the per-position arrays are read before written; direction rows
    // and row bounds are written before the traceback reads them
    std::memset(base, 0, 9 * stride);
    int8_t* arr[9];
    // Offsetting by ARRAY_PAD leaves 64 bytes in front, so the kernels' negative indices such as
    // `x[-1]` stay inside the block.
    for (int k = 0; k < 9; ++k) arr[k] = reinterpret_cast<int8_t*>(base + k * stride + ARRAY_PAD);
    a.u = arr[0];
    a.v = arr[1];
    a.x = arr[2];
    a.y = arr[3];
    a.x2 = arr[4];
    a.y2 = arr[5];
    a.s = arr[6];
    a.donor = arr[7];
    a.acceptor = arr[8];
    // the widened anti-diagonals read up to 16 codes past either end of
    // both sequences: pad them with the ambiguous code
    const uint8_t pad = static_cast<uint8_t>(m - 1);
    uint8_t* qr = base + l.qr + ARRAY_PAD;
    // Fills the front pad, the query span and two pads behind in one pass; the loop then
    // overwrites the middle.
    std::memset(qr - ARRAY_PAD, pad, size_t(qlen) + 3 * ARRAY_PAD);
    // Reversed, so qr[0] holds the query's last code.
    for (int32_t j = 0; j < qlen; ++j) qr[j] = query[qlen - 1 - j];
    uint8_t* tp = base + l.tp;
    std::memcpy(tp, target, size_t(tlen));
    // The 128 bytes behind the target cover reads past its end.
    std::memset(tp + tlen, pad, 2 * ARRAY_PAD);
    a.qr = qr;
    a.tp = tp;
    a.H = need_h ? reinterpret_cast<int32_t*>(base + l.h) : nullptr;
    a.H16 = need_h ? reinterpret_cast<int16_t*>(base + l.h + 4 * (size_t(tlen) + 16)) : nullptr;
    if (need_h) std::memset(a.H, 0, 6 * (size_t(tlen) + 16));
    // With flag bit 0x01 nothing for the traceback is set up, and n_col 0 marks that.
    if (flags & 0x01) {
        a.dir = nullptr;
        a.row_start = a.row_end = nullptr;
        a.n_col = 0;
    } else {
        const size_t n_rows = size_t(qlen) + size_t(tlen) - 1;
        a.row_start = reinterpret_cast<int32_t*>(base + l.rows);
        // row_end starts right after the n_rows entries of row_start.
        a.row_end = a.row_start + n_rows;
        a.n_col = l.n_col;
        if (ckpt_shift == 0) {
            a.dir = base + l.dir;
        } else {
            const size_t block = size_t(1) << ckpt_shift;
            a.dir = nullptr;
            a.ckpt = reinterpret_cast<int8_t*>(base + l.dir);
            a.ckpt_shift = ckpt_shift;
            a.ckpt_len = l.ckpt_len;
            // The block rows follow the checkpoints, using the same count and size as `layout_of`.
            a.bdir = base + l.dir + ((n_rows >> ckpt_shift) + 1) * 6 * l.ckpt_len;
            a.bn_col = l.bn_col;
            // Row starts follow the block's block x bn_col bytes of rows.
            a.bstart = reinterpret_cast<int32_t*>(a.bdir + block * l.bn_col);
        }
    }
    a.qlen = qlen;
    a.tlen = tlen;
    a.m = m;
    a.mat = mat;
    a.zdrop = zdrop;
    a.flags = flags;
}

}  // namespace tessiq
