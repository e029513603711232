// The dual-affine vector body (two gap pairs, five states), written once over
// the lane traits of lanes.h and instantiated per instruction set. Values are
// plain 8-bit differences; an anti-diagonal's steps may reach past its end
// (cover_end).

struct DualCells {
    const VectorArgs& a;
    int64_t qoff = 0, first = 0;
    uint8_t* drow = nullptr;
    bool right, generic;

    explicit DualCells(const VectorArgs& args)
        : a(args), right(args.flags & 0x02), generic(args.flags & 0x04) {}

    template <class L>
    TQ_MEM void step(int64_t t) {
        using T = typename L::T;
        const T zero = L::set1(0);
        const T xc = L::load(a.x + t - 1), vc = L::load(a.v + t - 1), x2c = L::load(a.x2 + t - 1);
        const T uo = L::load(a.u + t), yo = L::load(a.y + t), y2o = L::load(a.y2 + t);
        const T s = subst_vec<L>(a, qoff, t, generic);
        const T av = L::add(xc, vc), bv = L::add(yo, uo), a2 = L::add(x2c, vc), b2 = L::add(y2o, uo);
        const T sa = L::max(s, av), z0 = L::max(sa, bv), z0a2 = L::max(z0, a2);
        const T z = L::min(L::max(z0a2, b2), L::set1(a.match));
        L::store(a.u + t, L::sub(z, vc));
        L::store(a.v + t, L::sub(z, uo));
        const T zq = L::sub(z, L::set1(a.q)), zq2 = L::sub(z, L::set1(a.q2));
        const T ta = L::sub(av, zq), tb = L::sub(bv, zq), ta2 = L::sub(a2, zq2), tb2 = L::sub(b2, zq2);
        const T qe = L::set1(a.q + a.e), qe2 = L::set1(a.q2 + a.e2);
        L::store(a.x + t, L::sub(L::max(ta, zero), qe));
        L::store(a.y + t, L::sub(L::max(tb, zero), qe));
        L::store(a.x2 + t, L::sub(L::max(ta2, zero), qe2));
        L::store(a.y2 + t, L::sub(L::max(tb2, zero), qe2));
        if (drow) {
            T d;
            const T lim = right ? L::set1(-1) : zero;
            if (!right) {
                d = L::maskz(L::gt(av, s), L::set1(1));
                d = L::sel(L::gt(bv, sa), L::set1(2), d);
                d = L::sel(L::gt(a2, z0), L::set1(3), d);
                d = L::sel(L::gt(b2, z0a2), L::set1(4), d);
            } else {
                d = L::sel(L::gt(s, av), zero, L::set1(1));
                d = L::sel(L::gt(sa, bv), d, L::set1(2));
                d = L::sel(L::gt(z0, a2), d, L::set1(3));
                d = L::sel(L::gt(z0a2, b2), d, L::set1(4));
            }
            d = L::bor(d, L::maskz(L::gt(ta, lim), L::set1(0x08)));
            d = L::bor(d, L::maskz(L::gt(tb, lim), L::set1(0x10)));
            d = L::bor(d, L::maskz(L::gt(ta2, lim), L::set1(0x20)));
            d = L::bor(d, L::maskz(L::gt(tb2, lim), L::set1(0x40)));
            L::store(drow + (t - first), d);
        }
    }
};

// The border's step from a leading gap of r bases to one of r + 1 (r = 0:
// the first base), the gap of each length charged by the cheaper pair. With
// the pairs ordered by q + e this is -(q + e), then -e up to the length
// where the second pair becomes cheaper, then -e2; when e <= e2 the second
// pair never becomes cheaper.
static inline int64_t border_cost(int64_t len, int32_t q, int32_t e, int32_t q2, int32_t e2) {
    const int64_t c1 = q + e * len, c2 = q2 + e2 * len;
    return len == 0 ? 0 : c1 < c2 ? c1 : c2;
}
static inline int8_t border_step(int64_t r, int32_t q, int32_t e, int32_t q2, int32_t e2) {
    return static_cast<int8_t>(border_cost(r, q, e, q2, e2) - border_cost(r + 1, q, e, q2, e2));
}

// The two-piece family, as the shared body code (family_body.h) reads it.
struct DualFamily {
    using Cells = DualCells;
    // The band of an anti-diagonal: its first and last cell and the end of
    // the steps that cover it (cover_end).
    struct Band {
        int64_t st, en, top;
    };
    TQ_MEM static Band band(const VectorArgs& a, int64_t r) {
        const int64_t st = max3(0, r - a.qlen + 1, half_floor(r - a.w + 1));
        const int64_t en = min3(a.tlen - 1, r, half_floor(r + a.w));
        return {st, en, st <= en ? cover_end(st, en) : st - 1};
    }
    // The values the steps of anti-diagonal r read from outside the cells
    // the previous anti-diagonal computed (band `prev`): the matrix's
    // borders and the band's edges.
    TQ_MEM static void borders(const VectorArgs& a, int64_t r, const Band& b, const Band& prev) {
        const int32_t qe = a.q + a.e, qe2 = a.q2 + a.e2;
        if (b.st == 0) {
            a.x[-1] = static_cast<int8_t>(-qe);
            a.x2[-1] = static_cast<int8_t>(-qe2);
            a.v[-1] = border_step(r, a.q, a.e, a.q2, a.e2);
        } else if (!(b.st - 1 >= prev.st && b.st - 1 <= prev.top)) {
            a.x[b.st - 1] = a.v[b.st - 1] = static_cast<int8_t>(-qe);
            a.x2[b.st - 1] = static_cast<int8_t>(-qe2);
        }
        if (b.en == r) {
            a.y[r] = static_cast<int8_t>(-qe);
            a.y2[r] = static_cast<int8_t>(-qe2);
            a.u[r] = border_step(r, a.q, a.e, a.q2, a.e2);
        }
        // neighbours outside the exact band (see dual_band_edge)
        if (b.st > 0 && b.st == prev.st) a.x[b.st - 1] = a.x2[b.st - 1] = 0, a.v[b.st - 1] = a.band_edge;
        if (b.en < r && b.en > prev.en) a.y[b.en] = a.y2[b.en] = 0, a.u[b.en] = a.band_edge;
    }
    // The z-drop test allows the cheaper long-gap extension per base of shift.
    TQ_MEM static int32_t gap_allow(const VectorArgs& a) { return a.e2; }
    // The arrays a step reads, and their values before the first anti-diagonal.
    static constexpr int N = 6;
    TQ_MEM static void arrays(const VectorArgs& a, int8_t* (&arr)[N]) {
        arr[0] = a.u, arr[1] = a.v, arr[2] = a.x, arr[3] = a.y, arr[4] = a.x2, arr[5] = a.y2;
    }
    TQ_MEM static void initial(const VectorArgs& a, int8_t (&v)[N]) {
        const int8_t qe = int8_t(-(a.q + a.e)), qe2 = int8_t(-(a.q2 + a.e2));
        v[0] = v[1] = v[2] = v[3] = qe, v[4] = v[5] = qe2;
    }
};

static void dual_body(const VectorArgs& a, DpScores& o) {
    run_family<DualFamily>(a, o);
    if ((a.flags & 0x08) && o.score == -(1 << 30)) o.score = o.max;  // the end cell was not reached
}
