// The splice-aware vector body (match, deletion, insertion, intron), written
// once over the lane traits of lanes.h and instantiated per instruction set.
// Unbanded; an anti-diagonal's steps may reach past its end (cover_end).

struct SpliceCells {
    const VectorArgs& a;
    int64_t qoff = 0, first = 0;
    uint8_t* drow = nullptr;
    bool right, generic;

    explicit SpliceCells(const VectorArgs& args)
        : a(args), right(args.flags & 0x02), generic(args.flags & 0x04) {}

    template <class L>
    TQ_MEM void step(int64_t t) {
        using T = typename L::T;
        const T zero = L::set1(0);
        const T xc = L::load(a.x + t - 1), vc = L::load(a.v + t - 1), x2c = L::load(a.x2 + t - 1);
        const T uo = L::load(a.u + t), yo = L::load(a.y + t);
        const T acc = L::load(a.acceptor + t), don = L::load(a.donor + t);
        const T s = subst_vec<L>(a, qoff, t, generic);
        const T av = L::add(xc, vc), bv = L::add(yo, uo), a2 = L::add(x2c, vc);
        const T a2a = L::add(a2, acc);
        const T sa = L::max(s, av), z0 = L::max(sa, bv), z = L::max(z0, a2a);
        L::store(a.u + t, L::sub(z, vc));
        L::store(a.v + t, L::sub(z, uo));
        const T zq = L::sub(z, L::set1(a.q)), qe = L::set1(a.q + a.e), q2 = L::set1(a.q2);
        const T ta = L::sub(av, zq), tb = L::sub(bv, zq);
        const T t2 = L::add(q2, L::sub(a2, z));
        L::store(a.x + t, L::sub(L::max(ta, zero), qe));
        L::store(a.y + t, L::sub(L::max(tb, zero), qe));
        L::store(a.x2 + t, L::sub(L::max(don, t2), q2));
        if (drow) {
            T d;
            if (!right) {
                d = L::maskz(L::gt(av, s), L::set1(1));
                d = L::sel(L::gt(bv, sa), L::set1(2), d);
                d = L::sel(L::gt(a2a, z0), L::set1(3), d);
                d = L::bor(d, L::maskz(L::gt(ta, zero), L::set1(0x08)));
                d = L::bor(d, L::maskz(L::gt(tb, zero), L::set1(0x10)));
                d = L::bor(d, L::maskz(L::gt(t2, don), L::set1(0x20)));
            } else {
                const T m1 = L::set1(-1);
                d = L::sel(L::gt(s, av), zero, L::set1(1));
                d = L::sel(L::gt(sa, bv), d, L::set1(2));
                d = L::sel(L::gt(z0, a2a), d, L::set1(3));
                d = L::bor(d, L::maskz(L::gt(ta, m1), L::set1(0x08)));
                d = L::bor(d, L::maskz(L::gt(tb, m1), L::set1(0x10)));
                d = L::bor(d, L::sel(L::gt(don, t2), zero, L::set1(0x20)));
            }
            L::store(drow + (t - first), d);
        }
    }
};

// The splice-aware family, as the shared body code (family_body.h) reads it
// (the site scores are fixed arrays).
struct SpliceFamily {
    using Cells = SpliceCells;
    // The matrix's part of an anti-diagonal (unbanded) and the end of the
    // steps that cover it (cover_end).
    struct Band {
        int64_t st, en, top;
    };
    TQ_MEM static Band band(const VectorArgs& a, int64_t r) {
        const int64_t st = r - a.qlen + 1 > 0 ? r - a.qlen + 1 : 0;
        const int64_t en = a.tlen - 1 < r ? a.tlen - 1 : r;
        return {st, en, cover_end(st, en)};
    }
    // The values the steps of anti-diagonal r read from outside the cells
    // the previous anti-diagonal computed (`prev`): the matrix's borders,
    // where a leading deletion longer than long_gap costs as an intron.
    TQ_MEM static void borders(const VectorArgs& a, int64_t r, const Band& b, const Band& prev) {
        const int32_t qe = a.q + a.e;
        const int64_t L = a.long_gap;
        auto lead = [&](int64_t k) -> int8_t {
            return static_cast<int8_t>(k == 0 ? -qe : k < L ? -a.e : k == L ? a.e * L - (a.q2 - a.q) : 0);
        };
        if (b.st == 0) {
            a.x[-1] = static_cast<int8_t>(-qe);
            a.x2[-1] = static_cast<int8_t>(-a.q2);
            a.v[-1] = lead(r);
        } else if (!(b.st - 1 >= prev.st && b.st - 1 <= prev.top)) {
            a.x[b.st - 1] = a.v[b.st - 1] = static_cast<int8_t>(-qe);
            a.x2[b.st - 1] = static_cast<int8_t>(-a.q2);
        }
        if (b.en == r) {
            a.y[r] = static_cast<int8_t>(-qe);
            a.u[r] = lead(r);
        }
    }
    // The z-drop test allows no shift for free.
    TQ_MEM static int32_t gap_allow(const VectorArgs&) { return 0; }
    // The arrays a step reads that change, and their values before the
    // first anti-diagonal.
    static constexpr int N = 5;
    TQ_MEM static void arrays(const VectorArgs& a, int8_t* (&arr)[N]) {
        arr[0] = a.u, arr[1] = a.v, arr[2] = a.x, arr[3] = a.y, arr[4] = a.x2;
    }
    TQ_MEM static void initial(const VectorArgs& a, int8_t (&v)[N]) {
        v[0] = v[1] = v[2] = v[3] = int8_t(-(a.q + a.e)), v[4] = int8_t(-a.q2);
    }
};

static void splice_body(const VectorArgs& a, DpScores& o) { run_family<SpliceFamily>(a, o); }
