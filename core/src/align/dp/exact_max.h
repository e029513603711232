// The exact anti-diagonal maximum of the dual-affine and splice kernels. Its
// tie-break is part of the result (which cell is reported), so every variant
// uses this one order: start from the last cell, fold four interleaved lanes
// (each keeping its first strictly greater value), then the leftover cells.
// Included inside each unit's own namespace (after lanes.h), so every copy
// has internal linkage and carries the unit's name.

// Bit i set when H[t + i] holds M, for one 16-byte load of cells (four of
// 32 bits, eight of 16), or for the n < that cells left at the end.
static inline unsigned load_hits(const int32_t* H, int64_t t, int32_t M) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(H + t));
    return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(h, _mm_set1_epi32(M)))));
}
static inline unsigned load_hits(const int16_t* H, int64_t t, int16_t M) {
    const __m128i eq = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(H + t)), _mm_set1_epi16(M));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(eq, eq))) & 0xFF;
}
template <class T>
static inline unsigned tail_hits(const T* H, int64_t t, int64_t n, T M) {
    unsigned hits = 0;
    for (int64_t i = 0; i < n; ++i) hits |= unsigned(H[t + i] == M) << i;
    return hits;
}

// The cell that order picks for the maximum M of H[st..en]: en when it holds
// M, else the first M of the lowest lane that has one, else the first M among
// the leftover cells. Locating the maximum costs one read pass, one compare
// per 16 bytes of cells.
template <class T>
static inline int64_t four_lane_pos(const T* H, int64_t st, int64_t en, T M) {
    if (H[en] == M) return en;
    constexpr int64_t PER_LOAD = 16 / sizeof(T);
    const int64_t body = st + 4 * ((en - st) / 4);
    unsigned seen = 0;
    int64_t first[4] = {-1, -1, -1, -1};
    for (int64_t t = st; t < body; t += PER_LOAD) {
        unsigned hits = t + PER_LOAD <= body ? load_hits(H, t, M) : tail_hits(H, t, body - t, M);
        for (int64_t g = t; hits != 0; g += 4, hits >>= 4) {
            const unsigned hit = hits & 15;
            if (hit & 1) return g;  // lane 0's first M wins at once
            for (unsigned fresh = hit & ~seen; fresh != 0; fresh &= fresh - 1) {
                const int lane = __builtin_ctz(fresh);
                first[lane] = g + lane;
            }
            seen |= hit;
        }
    }
    if (seen != 0) return first[__builtin_ctz(seen)];
    for (int64_t t = body; t < en; ++t)
        if (H[t] == M) return t;
    return en;
}

// H[t] += v[t] for t in st..en-1, folding the new values into mx and mn.
template <class T>
static inline void add_steps(T* __restrict H, const int8_t* __restrict v, int64_t st, int64_t en, T& mx, T& mn) {
    for (int64_t t = st; t < en; ++t) {
        const T h = static_cast<T>(H[t] + v[t]);
        H[t] = h;
        mx = h > mx ? h : mx;
        mn = h < mn ? h : mn;
    }
}

// The same for the vector kernels' 16-bit H, a vector of cells at a time:
// the compiler leaves this loop scalar, and on anti-diagonals of a few
// dozen cells it cost as much as the cells' own step.
static inline int16_t fold_max16(__m128i x) {
    x = _mm_max_epi16(x, _mm_shuffle_epi32(x, 0x4E));
    x = _mm_max_epi16(x, _mm_shuffle_epi32(x, 0xB1));
    x = _mm_max_epi16(x, _mm_shufflelo_epi16(x, 0xB1));
    return static_cast<int16_t>(_mm_cvtsi128_si32(x));
}
static inline int16_t fold_min16(__m128i x) {
    x = _mm_min_epi16(x, _mm_shuffle_epi32(x, 0x4E));
    x = _mm_min_epi16(x, _mm_shuffle_epi32(x, 0xB1));
    x = _mm_min_epi16(x, _mm_shufflelo_epi16(x, 0xB1));
    return static_cast<int16_t>(_mm_cvtsi128_si32(x));
}
static inline void add_steps(int16_t* __restrict H, const int8_t* __restrict v, int64_t st, int64_t en,
                             int16_t& mx, int16_t& mn) {
    int64_t t = st;
    __m128i hi, lo;
#if defined(__AVX512BW__)
    __m512i hi512 = _mm512_set1_epi16(mx), lo512 = _mm512_set1_epi16(mn);
    for (; t < en; t += 32) {
        const int64_t left = en - t;
        const __mmask32 k = left >= 32 ? ~__mmask32{0} : (__mmask32{1} << left) - 1;
        // v's arrays run 64 bytes and more past the target's end, as the
        // kernels' steps read there too; the lanes past `en` are masked off
        const __m256i steps = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + t));
        const __m512i h = _mm512_add_epi16(_mm512_maskz_loadu_epi16(k, H + t), _mm512_cvtepi8_epi16(steps));
        _mm512_mask_storeu_epi16(H + t, k, h);
        hi512 = _mm512_mask_max_epi16(hi512, k, hi512, h);
        lo512 = _mm512_mask_min_epi16(lo512, k, lo512, h);
    }
    // folded to 16 bytes through memory: this compiler's extract and cast
    // intrinsics for 64-byte registers trip false "uninitialized" warnings
    // (so does the cast that would narrow the steps' load above)
    alignas(64) __m128i part[8];
    _mm512_store_si512(part, hi512);
    _mm512_store_si512(part + 4, lo512);
    hi = _mm_max_epi16(_mm_max_epi16(part[0], part[1]), _mm_max_epi16(part[2], part[3]));
    lo = _mm_min_epi16(_mm_min_epi16(part[4], part[5]), _mm_min_epi16(part[6], part[7]));
#else
    hi = _mm_set1_epi16(mx), lo = _mm_set1_epi16(mn);
#if defined(__AVX2__)
    if (t + 16 <= en) {
        __m256i hi256 = _mm256_set1_epi16(mx), lo256 = _mm256_set1_epi16(mn);
        for (; t + 16 <= en; t += 16) {
            const __m256i h = _mm256_add_epi16(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(H + t)),
                _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + t))));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(H + t), h);
            hi256 = _mm256_max_epi16(hi256, h);
            lo256 = _mm256_min_epi16(lo256, h);
        }
        hi = _mm_max_epi16(_mm256_castsi256_si128(hi256), _mm256_extracti128_si256(hi256, 1));
        lo = _mm_min_epi16(_mm256_castsi256_si128(lo256), _mm256_extracti128_si256(lo256, 1));
    }
#endif
    for (; t + 8 <= en; t += 8) {
        // bytes doubled into 16-bit lanes, shifted back down with their sign
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + t));
        const __m128i h = _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(H + t)),
                                        _mm_srai_epi16(_mm_unpacklo_epi8(b, b), 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(H + t), h);
        hi = _mm_max_epi16(hi, h);
        lo = _mm_min_epi16(lo, h);
    }
#endif
    mx = fold_max16(hi);
    mn = fold_min16(lo);
    add_steps<int16_t>(H, v, t, en, mx, mn);  // the cells left over
}

// Exact mode after anti-diagonal r (band st..en; the previous
// anti-diagonal's band started at prev_st): H per target position, mte/mqe,
// the maximum and the z-drop test (with an allowance of gap_allow per base
// of diagonal shift). True when the DP stops. H holds scores less `base`
// (T = int32_t: base 0; the vector kernels' 16-bit form: see NarrowH); the
// row's largest and smallest entries are left in mx and mn.
//
// H[t] holds the last computed cell of target position t. Every cell adds
// its step from the cell before it along the query (v), except a top cell
// new to the band, which adds its step from the cell above (u). That cell
// above lies on the previous anti-diagonal unless the band there had already
// narrowed to position en alone; then en itself was computed there and the
// v step applies to it too (u would be relative to a cell outside the band).
template <class T>
static inline bool exact_row(T* __restrict H, int32_t& base, const int8_t* __restrict u,
                             const int8_t* __restrict v, int32_t qe, int64_t r, int64_t st, int64_t en,
                             int64_t prev_st, int64_t qlen, int64_t tlen, int32_t zdrop, int32_t gap_allow,
                             DpScores& o, T& mx, T& mn) {
    if (r == 0) {
        if (sizeof(T) < sizeof(int32_t)) base = v[0] - qe;
        H[0] = static_cast<T>(v[0] - qe - base);
    } else if (en > 0 && en - 1 >= prev_st) {
        H[en] = static_cast<T>(H[en - 1] + u[en]);
    } else {
        H[en] = static_cast<T>(H[en] + v[en]);
    }
    // update and extremes in one pass; the position only when it is needed
    mx = mn = H[en];
    if (r > 0) add_steps(H, v, st, en, mx, mn);
    if (en == tlen - 1 && base + H[en] > o.mte) {
        o.mte = base + H[en];
        o.mte_q = int32_t(r - en);
    }
    if (r - st == qlen - 1 && base + H[st] > o.mqe) {
        o.mqe = base + H[st];
        o.mqe_t = int32_t(st);
    }
    const int32_t best = base + mx;
    const bool may_drop = zdrop >= 0 && (gap_allow < 0 || int64_t(o.max) - best > zdrop);
    if (best > o.max || may_drop) {
        const int64_t pos = four_lane_pos(H, st, en, mx);
        if (best > o.max) {
            o.max = best;
            o.max_t = int32_t(pos);
            o.max_q = int32_t(r - pos);
        } else if (pos >= o.max_t && r - pos >= o.max_q) {
            const int64_t dt = pos - o.max_t, dq = (r - pos) - o.max_q;
            const int64_t l = dt > dq ? dt - dq : dq - dt;
            if (int64_t(o.max) - best > int64_t(zdrop) + int64_t(gap_allow) * l) {
                o.z_dropped = 1;
                return true;
            }
        }
    }
    if (r == qlen + tlen - 2 && en == tlen - 1) o.score = base + H[tlen - 1];
    return false;
}

// Exact mode with 32-bit scores (the scalar references; the vector kernels
// once their scores span too far for 16 bits).
static inline bool exact_scores(int32_t* H, const int8_t* u, const int8_t* v, int32_t qe, int64_t r,
                                int64_t st, int64_t en, int64_t prev_st, int64_t qlen, int64_t tlen,
                                int32_t zdrop, int32_t gap_allow, DpScores& o) {
    int32_t base = 0, mx, mn;
    return exact_row(H, base, u, v, qe, r, st, en, prev_st, qlen, tlen, zdrop, gap_allow, o, mx, mn);
}

// Path mode (APPROX_MAX): one cell per anti-diagonal, differences without
// offset. Max and z-drop only with APPROX_DROP. True when the DP stops.
static inline bool path_scores(const int8_t* u, const int8_t* v, int32_t qe, int64_t r, int64_t st,
                               int64_t en, int64_t qlen, int64_t tlen, bool approx_drop,
                               int32_t zdrop, int32_t gap_allow, int64_t& t0, int64_t& H0,
                               DpScores& o) {
    if (r == 0) {
        H0 = v[0] - qe;
        t0 = 0;
    } else if (t0 < st || t0 > en) {
        ++t0;
        H0 += u[t0];
    } else if (t0 < en) {
        // Either step is as likely: a select, not a branch that misses
        // every other anti-diagonal.
        const int64_t vt = v[t0], ut = u[t0 + 1];
        const bool right = !(vt > ut);
        H0 += right ? ut : vt;
        t0 += right;
    } else {
        H0 += v[t0];
    }
    if (approx_drop) {
        if (H0 > o.max) {
            o.max = int32_t(H0);
            o.max_t = int32_t(t0);
            o.max_q = int32_t(r - t0);
        } else if (t0 >= o.max_t && zdrop >= 0 && r - t0 >= o.max_q) {
            const int64_t dt = t0 - o.max_t, dq = (r - t0) - o.max_q;
            const int64_t l = dt > dq ? dt - dq : dq - dt;
            if (int64_t(o.max) - H0 > int64_t(zdrop) + int64_t(gap_allow) * l) {
                o.z_dropped = 1;
                return true;
            }
        }
    }
    if (r == qlen + tlen - 2 && en == tlen - 1) o.score = int32_t(H0);
    return false;
}

// Exact mode of the vector kernels. H is held as 16-bit offsets from a 32-bit
// base, so a vector updates and scans eight to thirty-two cells at a time
// instead of four; the result is that of exact_scores cell for cell. After
// each anti-diagonal the offsets are kept within +-30000 (re-centred when
// they leave it); an anti-diagonal whose scores span more than 60000 widens H
// to 32 bits once and the run goes on with exact_scores. One anti-diagonal
// moves a cell by at most 128, so no offset ever leaves 16 bits.
struct NarrowH {
    int16_t* h;
    int32_t* wide;
    int32_t base = 0;
    bool narrow = true;
};

static inline bool exact_scores_narrow(NarrowH& nh, const int8_t* u, const int8_t* v, int32_t qe, int64_t r,
                                       int64_t st, int64_t en, int64_t prev_st, int64_t qlen, int64_t tlen,
                                       int32_t zdrop, int32_t gap_allow, DpScores& o) {
    if (!nh.narrow)
        return exact_scores(nh.wide, u, v, qe, r, st, en, prev_st, qlen, tlen, zdrop, gap_allow, o);
    int16_t mx, mn;
    if (exact_row(nh.h, nh.base, u, v, qe, r, st, en, prev_st, qlen, tlen, zdrop, gap_allow, o, mx, mn))
        return true;
    if (mx > 30000 || mn < -30000) {
        if (int32_t(mx) - mn > 60000) {
            for (int64_t t = st; t <= en; ++t) nh.wide[t] = nh.base + nh.h[t];
            nh.narrow = false;
        } else {
            const int32_t d = (int32_t(mx) + mn) / 2;
            for (int64_t t = st; t <= en; ++t) nh.h[t] = static_cast<int16_t>(nh.h[t] - d);
            nh.base += d;
        }
    }
    return false;
}
