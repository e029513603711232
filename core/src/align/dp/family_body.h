// What the two-piece and the splice-aware vector bodies share, written once
// over a family description: the anti-diagonal loop, the arrays' first
// state, the checkpoints and the recompute of a traceback's rows from them
// (see VectorArgs). A family F gives its cells (F::Cells), its band of an
// anti-diagonal (F::Band with st, en, top; F::band), the values its steps
// read from outside the previous anti-diagonal's cells (F::borders), the
// allowance per base of diagonal shift of its z-drop test (F::gap_allow),
// the arrays its steps read (F::N arrays, F::arrays) and their values
// before the first anti-diagonal (F::initial). Included inside each unit's
// own namespace, after lanes.h and exact_max.h. Needs <cstring>.

// The arrays before the first anti-diagonal, over all positions a step may
// read ([-64, tlen + 64)).
template <class F>
TQ_INL void fill_initial(const VectorArgs& a) {
    int8_t* arr[F::N];
    int8_t init[F::N];
    F::arrays(a, arr);
    F::initial(a, init);
    for (int k = 0; k < F::N; ++k) std::memset(arr[k] - 64, init[k], size_t(a.tlen) + 128);
}

// Checkpoint c holds the state after anti-diagonal (c << shift) - 1 (band
// b): each array over the band and the cell before it, which is all the
// steps of the next anti-diagonal read that its borders do not rewrite.
template <class F>
TQ_INL void save_checkpoint(const VectorArgs& a, int64_t c, const typename F::Band& b) {
    int8_t* arr[F::N];
    F::arrays(a, arr);
    int8_t* out = a.ckpt + size_t(c) * F::N * a.ckpt_len;
    for (int k = 0; k < F::N; ++k) std::memcpy(out + k * a.ckpt_len, arr[k] + b.st - 1, size_t(b.en - b.st + 2));
}

// The direction rows of anti-diagonals r0..ra for the cells a path from cell
// (ra, ta) can reach: at anti-diagonal r the positions ta - (ra - r) .. ta
// (a path loses at most one target position per anti-diagonal, an intron
// too), which depend on those positions alone, so the checkpoint before r0
// and the same borders give them exactly the values of the full run. Row k
// (anti-diagonal r0 + k) goes to a.bdir + k * a.bn_col from position
// a.bstart[k] on.
template <class F>
static void recompute_rows(const VectorArgs& args, int64_t r0, int64_t ra, int64_t ta) {
    const VectorArgs a = args;  // a private copy, as in the bodies
    typename F::Cells cells(a);
    typename F::Band prev{-1, -1, -1};
    int8_t* arr[F::N];
    F::arrays(a, arr);
    if (r0 == 0) {
        fill_initial<F>(a);
    } else {
        prev = F::band(a, r0 - 1);
        const int8_t* in = a.ckpt + size_t(r0 >> a.ckpt_shift) * F::N * a.ckpt_len;
        for (int k = 0; k < F::N; ++k)
            std::memcpy(arr[k] + prev.st - 1, in + k * a.ckpt_len, size_t(prev.en - prev.st + 2));
    }
    for (int64_t r = r0; r <= ra; ++r) {
        const typename F::Band b = F::band(a, r);
        F::borders(a, r, b, prev);
        const int64_t lo = b.st > ta - (ra - r) ? b.st : ta - (ra - r), hi = b.en < ta ? b.en : ta;
        const size_t k = size_t(r - r0);
        a.bstart[k] = static_cast<int32_t>(lo);
        if (lo <= hi) {
            const int64_t top = cover_end(lo, hi);
            cells.qoff = a.qlen - 1 - r;
            cells.first = lo;
            if (cells.generic) fill_generic_scores(a, cells.qoff, lo, top);
            cells.drow = a.bdir + k * a.bn_col;
            for_chunks_desc(lo, top, cells);
        }
        prev = b;
    }
}

// The anti-diagonals of a run: each one's band and borders, its steps (with
// direction rows when they are stored), then its path or exact scores and
// the z-drop test; a checkpoint every 2^ckpt_shift anti-diagonals when the
// run keeps them. An empty band ends the run as a z-drop.
template <class F>
TQ_INL void run_family(const VectorArgs& args, DpScores& o) {
    // A private copy: the byte stores of the cell loop may not alias it, so
    // its fields and the broadcasts made of them stay in registers.
    const VectorArgs a = args;
    const int64_t qlen = a.qlen, tlen = a.tlen;
    const int32_t qe = a.q + a.e, gap_allow = F::gap_allow(a);
    const bool approx_max = a.flags & 0x08, approx_drop = a.flags & 0x10;
    const int64_t ckpt_mask = a.ckpt ? (int64_t{1} << a.ckpt_shift) - 1 : -1;
    typename F::Cells cells(a);
    NarrowH exact{a.H16, a.H};
    typename F::Band prev{-1, -1, -1};
    int64_t t0 = 0, H0 = 0;
    fill_initial<F>(a);
    for (int64_t r = 0; r < qlen + tlen - 1; ++r) {
        // The steps start at the band's first cell and may reach past its
        // last (cover_end): a short anti-diagonal takes fewer steps than
        // groups aligned to 16 would.
        const typename F::Band b = F::band(a, r);
        if (b.st > b.en) {
            o.z_dropped = 1;
            break;
        }
        F::borders(a, r, b, prev);
        cells.qoff = qlen - 1 - r;
        cells.first = b.st;
        if (cells.generic) fill_generic_scores(a, cells.qoff, b.st, b.top);
        if (a.row_start) {
            a.row_start[r] = static_cast<int32_t>(b.st);
            a.row_end[r] = static_cast<int32_t>(b.top);
        }
        if (a.dir) cells.drow = a.dir + size_t(r) * a.n_col;
        for_chunks_desc(b.st, b.top, cells);
        if (approx_max) {
            if (path_scores(a.u, a.v, qe, r, b.st, b.en, qlen, tlen, approx_drop, a.zdrop, gap_allow, t0, H0, o))
                break;
        } else if (exact_scores_narrow(exact, a.u, a.v, qe, r, b.st, b.en, prev.st, qlen, tlen, a.zdrop, gap_allow,
                                       o)) {
            break;
        }
        if (((r + 1) & ckpt_mask) == 0) save_checkpoint<F>(a, (r + 1) >> a.ckpt_shift, b);
        prev = b;
    }
}
