// Scratch cache, matrix check and the traceback walk shared by the kernels.
#include "align/dp/common.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tessiq {

namespace {

struct CachedBlock {
    uint8_t* ptr = nullptr;
    size_t size = 0;
    size_t align = 0;
    void* raw = nullptr;
    size_t raw_size = 0;
};

// Freed when the thread ends, so short-lived threads do not leak.
struct CacheSlot {
    CachedBlock block;
    ~CacheSlot() { std::free(block.raw); }
};

thread_local CacheSlot DP_MEM_CACHE;

}  // namespace

AlignedMemory::AlignedMemory(size_t size, size_t align) {
    CachedBlock b = DP_MEM_CACHE.block;
    DP_MEM_CACHE.block = CachedBlock{};
    if (b.ptr && b.size >= size && b.align >= align) {
        ptr_ = b.ptr;
        size_ = b.size;
        align_ = b.align;
        raw_ = b.raw;
        raw_size_ = b.raw_size;
        return;
    }
    if (align == 0 || (align & (align - 1)) != 0 || size > (uint64_t(1) << 63) - align) {
        std::free(b.raw);
        throw FatalError("DP: invalid alignment layout (size=" + std::to_string(size) +
                         ", align=" + std::to_string(align) + ")");
    }
    // Grown where it lies: a large block is remapped with the pages it has
    // already touched, where a fresh one would fault and clear every page
    // again (a read with a band of thousands needs tens of megabytes).
    const size_t need = (size == 0 ? 1 : size) + align - 1;
    void* raw = std::realloc(b.raw, need);
    if (raw == nullptr) {
        std::free(b.raw);
        throw FatalError("DP: failed to allocate " + std::to_string(size) + " bytes (aligned to " +
                         std::to_string(align) + ")");
    }
    const size_t kept = b.raw ? std::min(b.raw_size, need) : 0;
    std::memset(static_cast<uint8_t*>(raw) + kept, 0, need - kept);
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    ptr_ = reinterpret_cast<uint8_t*>((start + align - 1) & ~uintptr_t(align - 1));
    size_ = size;
    align_ = align;
    raw_ = raw;
    raw_size_ = need;
}

AlignedMemory::~AlignedMemory() {
    std::free(DP_MEM_CACHE.block.raw);
    DP_MEM_CACHE.block = CachedBlock{ptr_, size_, align_, raw_, raw_size_};
}

DpCacheInfo dp_mem_cache_info() {
    const CachedBlock& b = DP_MEM_CACHE.block;
    return DpCacheInfo{b.size, b.align, b.ptr != nullptr};
}

void dp_mem_cache_clear() {
    std::free(DP_MEM_CACHE.block.raw);
    DP_MEM_CACHE.block = CachedBlock{};
}

void dp_check_matrix(int m, size_t mat_len) {
    // entries 0 and 1 are read for every m, the whole m x m block otherwise
    const size_t need = std::max<size_t>(2, m > 0 ? size_t(m) * size_t(m) : 0);
    if (mat_len < need)
        throw FatalError("DP: scoring matrix holds " + std::to_string(mat_len) +
                         " entries, needs " + std::to_string(need));
}

namespace {

inline void push_op(std::vector<uint32_t>& cigar, uint32_t op, uint32_t len) {
    if (len == 0) return;
    if (!cigar.empty() && (cigar.back() & 0xf) == op)
        cigar.back() += len << 4;
    else
        cigar.push_back(len << 4 | op);
}

}  // namespace

namespace {

// `dir_at(r, t)` gives the direction byte of an in-band cell; the walk asks
// for the cells of its path only, in order of decreasing anti-diagonal.
template <class DirAt>
void walk(DpResult& res, int32_t qlen, int32_t tlen, int32_t end_bonus, int32_t flags, DirAt&& dir_at,
          const int32_t* row_start, const int32_t* row_end, bool intron_state, int64_t long_del) {
    int64_t i, j;
    if (!res.z_dropped && !(flags & EXTEND_ONLY)) {
        i = tlen - 1;
        j = qlen - 1;
    } else if (!res.z_dropped && (flags & EXTEND_ONLY) &&
               int64_t(res.mqe) + end_bonus > int64_t(res.max)) {
        res.reached_end = 1;
        i = res.mqe_t;
        j = qlen - 1;
    } else {
        if (res.max_t < 0 || res.max_q < 0) return;
        i = res.max_t;
        j = res.max_q;
    }
    // A start cell outside the matrix (a stale caller value) has no stored
    // path: leave the CIGAR alone rather than read past the direction rows.
    if (i >= tlen || j >= qlen) return;
    // Built in the record's own buffer, which a caller may hand in with room.
    std::vector<uint32_t>& cigar = res.cigar;
    cigar.clear();
    cigar.reserve(16);  // one allocation for most paths, not one per doubling
    int s = 0;
    while (i >= 0 && j >= 0) {
        const int64_t r = i + j;
        if (i < row_start[r]) {
            s = 2;
        } else if (i > row_end[r]) {
            s = 1;
        } else {
            const uint8_t d = dir_at(r, i);
            if (s == 0 || !((d >> (s + 2)) & 1)) s = d & 7;
        }
        switch (s) {
            case 0:
                push_op(cigar, CIGAR_M, 1);
                --i;
                --j;
                break;
            case 1:
                push_op(cigar, CIGAR_D, 1);
                --i;
                break;
            case 3:
                push_op(cigar, intron_state ? CIGAR_N : CIGAR_D, 1);
                --i;
                break;
            default:  // 2 and 4
                push_op(cigar, CIGAR_I, 1);
                --j;
                break;
        }
    }
    if (i >= 0) push_op(cigar, intron_state && i + 1 > long_del ? CIGAR_N : CIGAR_D, uint32_t(i + 1));
    if (j >= 0) push_op(cigar, CIGAR_I, uint32_t(j + 1));
    if (!(flags & REVERSE_CIGAR)) std::reverse(cigar.begin(), cigar.end());
}

}  // namespace

void dp_traceback(DpResult& res, int32_t qlen, int32_t tlen, int32_t end_bonus, int32_t flags,
                  size_t n_col, const uint8_t* dir, const int32_t* row_start,
                  const int32_t* row_end, bool intron_state, int64_t long_del) {
    walk(res, qlen, tlen, end_bonus, flags,
         [&](int64_t r, int64_t t) { return dir[size_t(r) * n_col + size_t(t - row_start[r])]; }, row_start,
         row_end, intron_state, long_del);
}

namespace {
// Above what a core's cache holds, the rows' trip to memory and back costs
// more than recomputing a path's cells from checkpoints.
std::atomic<size_t> CHECKPOINT_BYTES{size_t(5) << 19};  // 2.5 MB, measured
}  // namespace

void dp_set_checkpoint_bytes(size_t bytes) { CHECKPOINT_BYTES.store(bytes, std::memory_order_relaxed); }
size_t dp_checkpoint_bytes() { return CHECKPOINT_BYTES.load(std::memory_order_relaxed); }

void dp_traceback_blocks(DpResult& res, int32_t qlen, int32_t tlen, int32_t end_bonus, int32_t flags,
                         const DirBlocks& b, const int32_t* row_start, const int32_t* row_end,
                         bool intron_state, int64_t long_del) {
    int64_t r0 = INT64_MAX;  // first anti-diagonal of the block in hand
    walk(res, qlen, tlen, end_bonus, flags,
         [&](int64_t r, int64_t t) {
             if (r < r0) {
                 r0 = (r >> b.shift) << b.shift;
                 b.recompute(b.ctx, r0, r, t);
             }
             const size_t k = size_t(r - r0);
             return b.dir[k * b.n_col + size_t(t - b.start[k])];
         },
         row_start, row_end, intron_state, long_del);
}

void traceback_single_affine_safe(DpResult& result, int32_t qlen, int32_t tlen, int32_t end_bonus,
                                  int32_t flags, size_t n_col, const uint8_t* dir,
                                  const int32_t* row_start, const int32_t* row_end) {
    dp_traceback(result, qlen, tlen, end_bonus, flags, n_col, dir, row_start, row_end, false, 0);
}

bool first_split_within(const uint8_t* head_q, const uint8_t* head_t, const uint8_t* tail_q, const uint8_t* tail_t,
                        int32_t n, int32_t match, int32_t mismatch, int32_t amb, int64_t budget, int64_t& sum,
                        int64_t& split) {
    if (n < 0 || n > SHAPE_SHORTCUT_MAX_LEN || budget <= 0) return false;
    const int64_t best_pair = std::max({match, mismatch, amb});
    auto loss = [&](uint8_t x, uint8_t y) -> int64_t {
        return best_pair - (x == 4 || y == 4 ? amb : x == y ? match : mismatch);
    };
    // deficits of the head's first i pairs (known for i <= hi) and of the
    // tail's pairs from i on (known for i >= lo)
    int64_t head[SHAPE_SHORTCUT_MAX_LEN + 1], tail[SHAPE_SHORTCUT_MAX_LEN + 1];
    int32_t hi = 0, lo = n;
    head[0] = tail[n] = 0;
    for (; hi < n && head[hi] < budget; ++hi) {
        if (head_q[hi] > 4 || head_t[hi] > 4) return false;
        head[hi + 1] = head[hi] + loss(head_q[hi], head_t[hi]);
    }
    for (; lo > 0 && tail[lo] < budget; --lo) {
        if (tail_q[lo - 1] > 4 || tail_t[lo - 1] > 4) return false;
        tail[lo - 1] = tail[lo] + loss(tail_q[lo - 1], tail_t[lo - 1]);
    }
    int64_t least = budget;
    split = -1;
    for (int32_t i = lo; i <= hi; ++i)
        if (head[i] + tail[i] < least) least = head[i] + tail[i], split = i;
    if (split < 0) return false;
    sum = n * best_pair - least;
    return true;
}

}  // namespace tessiq
