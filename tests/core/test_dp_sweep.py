"""Randomized sweep over every variant of the three extension-kernel families
against plain dynamic programs written here and in dp_models:

(a) a global score equals the rescoring of the returned CIGAR under the
    kernel's gap model;
(b) a global score is the optimum over the paths inside the band (never
    above it: no score from cells outside, and not below it either);
(c) the vector variants agree with each other and with the scalar
    reference, on every field the families define alike.

Sizes stay small so the sweep runs in seconds. TESSIQ_TEST_SWEEP=N runs N
cases per family instead (a longer search, for a local run).
"""

import os

import tessiqpy._testing as T
from dp_models import (band_rows, banded_affine, cigar_score, effective_matrix, matrix, mutate,
                       rand_seq, rng, splice_cigar_score, splice_global, splice_sites)

NEG = T.dp_neg_inf()
SCORE_ONLY, RIGHT, GENERIC, APPROX_MAX, APPROX_DROP = 0x01, 0x02, 0x04, 0x08, 0x10
EXTEND, REVERSE = 0x40, 0x80
CASES = int(os.environ.get("TESSIQ_TEST_SWEEP", "0")) or None

SINGLE = [T.extend_single_affine_scalar, T.extend_single_affine_sse2, T.extend_single_affine41_impl,
          T.extend_single_affine_avx2_fn, T.extend_single_affine_avx512_fn]
DUAL = [T.extend_dual_affine_scalar, T.extend_dual_affine2_impl, T.extend_dual_affine41_impl,
        T.extend_dual_affine_avx2_fn, T.extend_dual_affine_avx512_fn]
SPLICE = [T.extend_splice_scalar, T.extend_splice_sse2, T.extend_splice41_impl,
          T.extend_splice_avx2_fn, T.extend_splice_avx512_fn]


def pair(r, max_len):
    t = rand_seq(r, r.randint(1, max_len), amb=r.choice([0, 0, 0.05]))
    qs = mutate(r, t, r.choice([0.05, 0.15, 0.3])) or b"\x01"
    if r.random() < 0.3:  # a long indel, so that narrow bands cut the optimum off
        cut = r.randint(0, len(t))
        ins = rand_seq(r, r.randint(3, 20))
        t, qs = (t[:cut] + ins + t[cut:], qs) if r.random() < 0.5 else (t, qs[:cut] + ins + qs[cut:])
    if r.random() < 0.15:
        qs = rand_seq(r, r.randint(1, max_len))
    return qs, t


def flags_of(r, bits):
    f = 0
    for bit in bits:
        if r.random() < 0.3:
            f |= bit
    return f


def forward(words, flags):
    return words[::-1] if flags & REVERSE else words


def check_global(res, qs, t, flags, rescore, want):
    """(a) and (b) for a call that ran to the last cell without a z-drop."""
    assert res["z_dropped"] == 0
    assert res["score"] == want
    if not flags & SCORE_ONLY:
        assert rescore(forward(res["cigar"], flags)) == res["score"]


def sweep(n):
    return CASES or n


# ---- single-affine ---------------------------------------------------------------


def single_case(r):
    qs, t = pair(r, 50)
    match, mismatch = r.choice([(1, 9), (2, 4), (1, 2), (2, 6)])
    mat = matrix(match, mismatch, r.choice([1, 2]), transition=r.choice([None, 1]))
    q, e = r.choice([(4, 2), (6, 1), (2, 1), (16, 2), (12, 3)])
    w = r.choice([-1, 1, 2, 3, 5, 9, 12, 20, 40])
    return qs, t, mat, q, e, w, flags_of(r, (SCORE_ONLY, RIGHT, GENERIC, APPROX_MAX, REVERSE))


def test_single_affine_sweep():
    r = rng(101)
    for k in range(sweep(250)):
        qs, t, mat, q, e, w, flags = single_case(r)
        res = [fn(qs, t, 5, mat, q, e, w, -1, 0, flags) for fn in SINGLE]
        # matrix() puts the same ambiguous score in the row and the column the
        # scalar and vector rules read, so the kernels score cells alike
        eff = effective_matrix(mat, flags & GENERIC, mat[24])
        W = w if w > 0 else 10**6  # the scalar reference treats w <= 0 as unbanded
        if band_rows(len(qs), len(t), W) is None:  # the band empties: the kernels stop there
            assert all((x["z_dropped"], x["score"]) == (1, NEG) for x in res), k
        else:
            want = banded_affine(qs, t, eff, [(q, e)], W)
            for x in res:
                check_global(x, qs, t, flags, lambda c: cigar_score(c, qs, t, eff, [(q, e)]), want)
        # (c): vector and scalar alike, except the fields only the scalar
        # tracks (mqe, mte) and its DP_NEG_INF start of max, which also
        # gives it a traceback from the first cell when the band empties
        for x in res[1:]:
            assert x == res[1], k
            assert (x["score"], x["z_dropped"]) == (res[0]["score"], res[0]["z_dropped"]), k
            if res[0]["max"] > 0 and not flags & APPROX_MAX:
                assert (x["max"], x["max_t"], x["max_q"]) == \
                    (res[0]["max"], res[0]["max_t"], res[0]["max_q"]), k
            if res[0]["max"] > 0 or not x["z_dropped"]:
                assert x["cigar"] == res[0]["cigar"], k


def test_single_affine_extension_sweep():
    """Extension with z-drop along the path: the vector variants agree with
    each other and with the scalar wherever the scalar's path maximum is
    positive (below that the scalar starts from DP_NEG_INF, the vectors
    from 0); the traceback from the maximum scores that maximum."""
    r = rng(102)
    for k in range(sweep(250)):
        qs, t, mat, q, e, w, flags = single_case(r)
        flags = (flags & ~SCORE_ONLY) | EXTEND | APPROX_DROP
        zdrop = r.choice([0, 10, 30, 100])
        res = [fn(qs, t, 5, mat, q, e, w, zdrop, 0, flags) for fn in SINGLE]
        eff = effective_matrix(mat, flags & GENERIC, mat[24])
        for x in res[2:]:
            assert x == res[1], k
        v = res[1]
        if v["max"] > 0:
            assert (v["max"], v["max_t"], v["max_q"], v["z_dropped"]) == \
                (res[0]["max"], res[0]["max_t"], res[0]["max_q"], res[0]["z_dropped"]), k
            cig = forward(v["cigar"], flags)
            if not res[0]["reached_end"]:
                assert cig == forward(res[0]["cigar"], flags), k
            end_q, end_t = v["max_q"] + 1, v["max_t"] + 1
            assert cigar_score(cig, qs[:end_q], t[:end_t], eff, [(q, e)]) == v["max"], k


# ---- dual-affine -----------------------------------------------------------------


def dual_case(r):
    qs, t = pair(r, 45)
    mat = matrix(r.choice([1, 2]), r.choice([2, 4, 9]), r.choice([0, 1]), transition=r.choice([None, 1]))
    q, e, q2, e2 = r.choice([(4, 2, 24, 1), (6, 2, 26, 1), (4, 2, 12, 2), (16, 2, 40, 1), (2, 3, 10, 1)])
    w = r.choice([-1, 0, 1, 2, 3, 5, 8, 13, 20, 40])
    return qs, t, mat, q, e, q2, e2, w


def test_dual_affine_sweep():
    r = rng(103)
    for k in range(sweep(220)):
        qs, t, mat, q, e, q2, e2, w = dual_case(r)
        flags = flags_of(r, (SCORE_ONLY, RIGHT, GENERIC, APPROX_MAX, REVERSE))
        res = [fn(qs, t, 5, mat, q, e, q2, e2, w, -1, 0, flags) for fn in DUAL]
        for x in res[1:]:
            assert x == res[0], k  # (c): every field, every variant
        x = res[0]
        W = w if w >= 0 else 10**6
        if band_rows(len(qs), len(t), W) is None:
            assert x["z_dropped"] == 1, k
            continue
        pairs = [(q, e), (q2, e2)]
        # the ambiguous score falls back to -e2 when the matrix entry is 0
        eff = effective_matrix(mat, flags & GENERIC, mat[24] or -e2)
        check_global(x, qs, t, flags, lambda c: cigar_score(c, qs, t, eff, pairs),
                     banded_affine(qs, t, eff, pairs, W))


def test_dual_affine_extension_sweep():
    """Extension and z-drop in both maximum modes: all variants identical,
    and the traceback from the maximum scores that maximum."""
    r = rng(104)
    for k in range(sweep(220)):
        qs, t, mat, q, e, q2, e2, w = dual_case(r)
        flags = EXTEND | r.choice([0, APPROX_MAX | APPROX_DROP]) | flags_of(r, (RIGHT, GENERIC, REVERSE))
        zdrop = r.choice([-1, 0, 10, 40])
        res = [fn(qs, t, 5, mat, q, e, q2, e2, w, zdrop, 0, flags) for fn in DUAL]
        for x in res[1:]:
            assert x == res[0], k
        x = res[0]
        if x["max_t"] >= 0 and not x["reached_end"]:
            eff = effective_matrix(mat, flags & GENERIC, mat[24] or -e2)
            cig = forward(x["cigar"], flags)
            got = cigar_score(cig, qs[:x["max_q"] + 1], t[:x["max_t"] + 1], eff, [(q, e), (q2, e2)])
            assert got == x["max"], k


# ---- splice ----------------------------------------------------------------------


def splice_case(r):
    ex = [rand_seq(r, r.randint(1, 18)) for _ in range(2)]
    intron = rand_seq(r, r.randint(0, 20))
    if r.random() < 0.7:
        intron = bytes(r.choice([[2, 3], [2, 1], [1, 3], [0, 3]])) + intron + \
            bytes(r.choice([[0, 2], [0, 1], [2, 1], [0, 3]]))
    t = ex[0] + intron + ex[1]
    qs = mutate(r, ex[0] + ex[1], r.choice([0.0, 0.1, 0.2])) or b"\x02"
    if r.random() < 0.15:
        qs = rand_seq(r, r.randint(1, 30))
    mat = matrix(r.choice([1, 2]), r.choice([2, 4]), 1, transition=r.choice([None, 1]))
    q, e, q2, noncan = r.choice([(4, 2, 24, 9), (2, 1, 32, 9), (4, 2, 16, 5), (6, 2, 30, 12)])
    return qs, t, mat, q, e, q2, noncan


def test_splice_sweep():
    r = rng(105)
    for k in range(sweep(200)):
        qs, t, mat, q, e, q2, noncan = splice_case(r)
        flags = r.choice([0, 0x100, 0x200, 0x100 | 0x400, 0x200 | 0x800]) | \
            flags_of(r, (SCORE_ONLY, RIGHT, GENERIC, APPROX_MAX))
        if not flags & 0x300:  # without site scores the reversed orientation changes nothing
            flags |= flags_of(r, (REVERSE,))
        res = [fn(qs, t, 5, mat, q, e, q2, noncan, -1, 0, 0, 0, flags, None) for fn in SPLICE]
        for x in res[1:]:
            assert x == res[0], k
        x = res[0]
        if x["score"] == NEG:  # declined: no gap can ever compete with a mismatch
            assert 2 * (q + e) < -min(mat[1:]), k
            continue
        eff = effective_matrix(mat, flags & GENERIC, mat[24])
        donor, acceptor = splice_sites(t, flags, noncan)
        want = splice_global(qs, t, eff, q, e, q2, donor, acceptor)
        check_global(x, qs, t, flags,
                     lambda c: splice_cigar_score(c, qs, t, eff, q, e, q2, donor, acceptor), want)

