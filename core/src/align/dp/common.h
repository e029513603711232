// What the DP kernel families share: the result record, kernel flags, the
// per-thread scratch block, the traceback walk and the kernel entry points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace tessiq {

// Marks an empty score field of a DpResult.
inline constexpr int32_t DP_NEG_INF = -(1 << 30);

// Kernel flags (OR-combined).
inline constexpr int32_t SCORE_ONLY = 0x01;
inline constexpr int32_t RIGHT_ALIGN = 0x02;
inline constexpr int32_t GENERIC_SCORE = 0x04;
inline constexpr int32_t APPROX_MAX = 0x08;
inline constexpr int32_t APPROX_DROP = 0x10;
inline constexpr int32_t EXTEND_ONLY = 0x40;
inline constexpr int32_t REVERSE_CIGAR = 0x80;
inline constexpr int32_t SPLICE_FORWARD = 0x100;
inline constexpr int32_t SPLICE_REVERSE = 0x200;
inline constexpr int32_t SPLICE_FLANK = 0x400;
inline constexpr int32_t SPLICE_FIXED_PENALTIES = 0x800;
inline constexpr int32_t SPLICE_SCORED_SITES = 0x1000;

// CIGAR word: length << 4 | op, BAM numbering.
inline constexpr uint32_t CIGAR_M = 0, CIGAR_I = 1, CIGAR_D = 2, CIGAR_N = 3;

// One kernel call's result; the caller zero-fills it before the call.
struct DpResult {
    std::vector<uint32_t> cigar;
    int32_t max = 0;
    int32_t max_q = 0;
    int32_t max_t = 0;
    int32_t mqe = 0;
    int32_t mqe_t = 0;
    int32_t mte = 0;
    int32_t mte_q = 0;
    int32_t score = 0;
    int32_t reached_end = 0;
    int32_t z_dropped = 0;
};

// The thread's scratch block, taken out of DP_MEM_CACHE for the life of the
// handle and put back when it is dropped (also during unwinding). Grows,
// never shrinks; not cleared between uses (bytes it gains start zeroed).
class TESSIQ_API AlignedMemory {
public:
    AlignedMemory(size_t size, size_t align);
    ~AlignedMemory();
    AlignedMemory(const AlignedMemory&) = delete;
    AlignedMemory& operator=(const AlignedMemory&) = delete;
    uint8_t* data() const { return ptr_; }
    size_t size() const { return size_; }
    size_t align() const { return align_; }

private:
    uint8_t* ptr_;
    size_t size_;
    size_t align_;
    void* raw_;        // the allocation ptr_ lies in
    size_t raw_size_;  // its length
};

// What the calling thread's DP_MEM_CACHE slot holds (size and alignment; 0, 0
// when empty). For tests.
struct DpCacheInfo {
    size_t size = 0;
    size_t align = 0;
    bool present = false;
};
TESSIQ_API DpCacheInfo dp_mem_cache_info();
// Frees the calling thread's cached block.
TESSIQ_API void dp_mem_cache_clear();

// Refuses a scoring matrix too short for the codes a kernel may look up.
void dp_check_matrix(int m, size_t mat_len);

// The score of a pair with an ambiguous base: the matrix's last entry, or
// `fallback` when that entry is 0 (each kernel passes minus one of its gap
// extensions).
inline int8_t ambiguous_score(int m, const int8_t* mat, int8_t fallback) {
    const int8_t v = mat[m * m - 1];
    return v != 0 ? v : fallback;
}

// Traceback of the single-affine scalar kernel (states 0 M, 1 D, 2 I).
TESSIQ_API void traceback_single_affine_safe(DpResult& result, int32_t qlen, int32_t tlen,
                                             int32_t end_bonus, int32_t flags, size_t n_col,
                                             const uint8_t* dir, const int32_t* row_start,
                                             const int32_t* row_end);

// The walk shared by every kernel. Direction bytes hold the winning state in
// bits 0-2 and the continuation of state s in bit s + 2. States 1, 3 are
// deletions (3 is an intron when `intron_state` is set), 2, 4 insertions. A
// remaining target prefix longer than `long_del` becomes N with
// `intron_state`.
void dp_traceback(DpResult& result, int32_t qlen, int32_t tlen, int32_t end_bonus, int32_t flags,
                  size_t n_col, const uint8_t* dir, const int32_t* row_start,
                  const int32_t* row_end, bool intron_state, int64_t long_del);

// Direction rows recomputed block by block instead of stored (a large
// matrix's rows would be written to memory once and read back for a single
// path). `recompute(ctx, r0, r, t)` fills the rows of anti-diagonals r0..r
// (r0 the start of r's block of 2^shift anti-diagonals) for the cells a path
// from cell (r, t) can reach there; row k starts at target position
// `start[k]` and lies `n_col` bytes after row k - 1 in `dir`.
struct DirBlocks {
    void (*recompute)(void* ctx, int64_t r0, int64_t r, int64_t t);
    void* ctx;
    int shift;
    const uint8_t* dir;
    const int32_t* start;
    size_t n_col;
};
// Direction matrices of more bytes than this (with bands wide enough, see
// checkpoint_shift) are recomputed block by block (DirBlocks) instead of
// stored; the results are the same. Tests set 0 to force it for every
// matrix.
TESSIQ_API void dp_set_checkpoint_bytes(size_t bytes);
TESSIQ_API size_t dp_checkpoint_bytes();
void dp_traceback_blocks(DpResult& result, int32_t qlen, int32_t tlen, int32_t end_bonus, int32_t flags,
                         const DirBlocks& blocks, const int32_t* row_start, const int32_t* row_end,
                         bool intron_state, int64_t long_del);

// Helpers of the one-shape shortcuts (a global run answered without its
// kernel when the result is provably one shape), which hold a piece of at
// most SHAPE_SHORTCUT_MAX_LEN bases on the stack.
inline constexpr int32_t SHAPE_SHORTCUT_MAX_LEN = 1024;
// One gap between two diagonals: head pairs (head_q[j], head_t[j]) for j <
// i, then tail pairs (tail_q[j], tail_t[j]) for i <= j < n. A pair scores
// match or mismatch, or `amb` when either code is 4. Finds the first split
// i with the best pair sum among the splits whose deficit (n times the best
// pair score, less that sum) is below `budget`: the kernels' tracebacks
// prefer a match to a gap of equal score, so they open the gap as far left
// as it can go. Each diagonal is summed only while its own deficit stays
// below the budget (no split past that point can qualify), so a noisy
// piece is turned down after a few dozen pairs. False when no split
// qualifies or a pair it reads holds a code above 4.
bool first_split_within(const uint8_t* head_q, const uint8_t* head_t, const uint8_t* tail_q, const uint8_t* tail_t,
                        int32_t n, int32_t match, int32_t mismatch, int32_t amb, int64_t budget, int64_t& sum,
                        int64_t& split);

// Kernel entry points: the dispatchers and every variant.
#define TESSIQ_SINGLE_ARGS                                                                   \
    const uint8_t *query, int32_t qlen, const uint8_t *target, int32_t tlen, int8_t m,       \
        const int8_t *mat, size_t mat_len, int8_t q, int8_t e, int32_t w, int32_t zdrop,      \
        int32_t end_bonus, int32_t flags, DpResult &result
#define TESSIQ_DUAL_ARGS                                                                     \
    const uint8_t *query, int32_t qlen, const uint8_t *target, int32_t tlen, int8_t m,       \
        const int8_t *mat, size_t mat_len, int8_t q, int8_t e, int8_t q2, int8_t e2, int32_t w, \
        int32_t zdrop, int32_t end_bonus, int32_t flags, DpResult &result
#define TESSIQ_SPLICE_ARGS                                                                   \
    const uint8_t *query, int32_t qlen, const uint8_t *target, int32_t tlen, int8_t m,       \
        const int8_t *mat, size_t mat_len, int8_t q, int8_t e, int8_t q2, int8_t noncan,      \
        int32_t zdrop, int32_t end_bonus, int32_t junc_bonus, int32_t junc_pen, int32_t flags, \
        const uint8_t *junc, size_t junc_len, DpResult &result

TESSIQ_API void extend_single_affine(TESSIQ_SINGLE_ARGS);
TESSIQ_API void extend_single_affine_scalar(TESSIQ_SINGLE_ARGS);
TESSIQ_API void extend_single_affine_sse2(TESSIQ_SINGLE_ARGS);
TESSIQ_API void extend_single_affine41_impl(TESSIQ_SINGLE_ARGS);
TESSIQ_API void extend_single_affine_avx2_fn(TESSIQ_SINGLE_ARGS);
TESSIQ_API void extend_single_affine_avx512_fn(TESSIQ_SINGLE_ARGS);

TESSIQ_API void extend_dual_affine(TESSIQ_DUAL_ARGS);
// The compare mode's report, one line each (newline included), on a vector
// result `simd` and the scalar one; empty when the compared fields agree.
TESSIQ_API std::vector<std::string> dp_mismatch_report(int32_t qlen, int32_t tlen, int32_t w,
                                                       int32_t zdrop, int32_t end_bonus,
                                                       int32_t flags, const DpResult& simd,
                                                       const DpResult& scalar);
TESSIQ_API void extend_dual_affine_scalar(TESSIQ_DUAL_ARGS);
// A global run (APPROX_MAX, no other mode flag but GENERIC_SCORE) with the
// same result as extend_dual_affine's, found in a narrower band when a
// score bound proves that band holds every best path.
TESSIQ_API void extend_dual_affine_global(TESSIQ_DUAL_ARGS);
// A global run (APPROX_MAX, no other flag) whose best answer may be "i pairs,
// one gap of the |tlen - qlen| bases between, the rest pairs", or all pairs
// when the lengths agree, the common answer between two anchors of accurate
// reads: when every other alignment provably scores below the best such
// one, fills `result` exactly as extend_dual_affine would, in O(qlen +
// tlen), and returns true. False means no proof: run the kernel.
TESSIQ_API bool extend_dual_indel(TESSIQ_DUAL_ARGS);
TESSIQ_API void extend_dual_affine2_impl(TESSIQ_DUAL_ARGS);
TESSIQ_API void extend_dual_affine41_impl(TESSIQ_DUAL_ARGS);
TESSIQ_API void extend_dual_affine_avx2_fn(TESSIQ_DUAL_ARGS);
TESSIQ_API void extend_dual_affine_avx512_fn(TESSIQ_DUAL_ARGS);

// The cell the exact mode reports for the maximum of row[st..en], from the
// 32-bit search or (narrow; values within 16 bits) the 16-bit one.
TESSIQ_API int64_t dp_exact_row_pos(const std::vector<int32_t>& row, int64_t st, int64_t en,
                                    bool narrow);

// Whether the splice-aware kernels align with these scores at all (an
// intron dearer than a gap's opening step, and no mismatch dearer than two
// of them); they return an empty result otherwise.
TESSIQ_API bool splice_scores_accepted(int8_t m, const int8_t* mat, int8_t q, int8_t e, int8_t q2);
TESSIQ_API void extend_splice(TESSIQ_SPLICE_ARGS);
TESSIQ_API void extend_splice_scalar(TESSIQ_SPLICE_ARGS);
TESSIQ_API void extend_splice_sse2(TESSIQ_SPLICE_ARGS);
TESSIQ_API void extend_splice41_impl(TESSIQ_SPLICE_ARGS);
TESSIQ_API void extend_splice_avx2_fn(TESSIQ_SPLICE_ARGS);
TESSIQ_API void extend_splice_avx512_fn(TESSIQ_SPLICE_ARGS);

// A global alignment (APPROX_MAX, no other mode flag) whose best answer may be
// "k matches, one intron over the tlen - qlen bases between, qlen - k
// matches": when every other alignment provably scores below the best such
// split, fills `result` exactly as extend_splice would, in O(tlen), and
// returns true. False means no proof: run the kernel.
TESSIQ_API bool extend_splice_split(TESSIQ_SPLICE_ARGS);

// The same for "i matches, one gap (a deletion when tlen > qlen, an
// insertion when qlen > tlen) of the |tlen - qlen| bases between, the rest
// matches", the common answer between two anchors one indel apart.
TESSIQ_API bool extend_splice_indel(TESSIQ_SPLICE_ARGS);

}  // namespace tessiq
