"""Splice-aware kernel: introns with site scores and annotations, the
record reset and early returns, variant agreement and an intron-state DP."""

import pytest

import tessiqpy
import tessiqpy._testing as T
from dp_models import (cigar_score, cigar_str, enc, exact_maximum, flanked, matrix, mutate, one_gap_pair,
                       rand_seq, rng, splice_global, splice_matrix, splice_sites)

NEG = T.dp_neg_inf()
SCALAR = T.extend_splice_scalar
VECTORS = [T.extend_splice_sse2, T.extend_splice41_impl, T.extend_splice_avx2_fn,
           T.extend_splice_avx512_fn]
ALL = [SCALAR] + VECTORS
MAT = matrix()
FWD, REV, FIXED, SCORED = 0x100, 0x200, 0x800, 0x1000
Q, E, Q2, NONCAN = 4, 2, 24, 9


def splice(fn, qs, t, flags=FWD, junc=None, junc_bonus=9, junc_pen=5, init=None, zdrop=-1):
    return fn(qs, t, 5, MAT, Q, E, Q2, NONCAN, zdrop, 0, junc_bonus, junc_pen, flags, junc, init)


def spliced_pair(donor="GTA", acceptor="CAG", intron_len=200, seed=5):
    r = rng(seed)
    ex1, ex2 = rand_seq(r, 40), rand_seq(r, 40)
    # exon ends that cannot mimic the intron's ends, so the boundary is unique
    ex1 = ex1[:-1] + enc("C")
    ex2 = enc("T") + ex2[1:]
    intron = enc(donor) + enc("T") * (intron_len - 6) + enc(acceptor)
    return ex1 + ex2, ex1 + intron + ex2


@pytest.mark.parametrize("fn", ALL, ids=lambda f: f.__name__)
@pytest.mark.parametrize("donor,flags,penalty", [
    ("GTA", FWD, 0), ("GCA", FWD, NONCAN), ("GCA", FWD | FIXED, 5),
])
def test_intron_costs(fn, donor, flags, penalty):
    qs, t = spliced_pair(donor)
    r = splice(fn, qs, t, flags)
    assert cigar_str(r["cigar"]) == "40M200N40M"
    assert r["score"] == 2 * 80 - Q2 - penalty


@pytest.mark.parametrize("fn", ALL, ids=lambda f: f.__name__)
def test_leading_overhang_becomes_intron_beyond_threshold(fn):
    r = rng(6)
    qs = rand_seq(r, 30)
    for n, op in ((10, "N"), (9, "D")):
        t = enc("T") * n + qs
        res = splice(fn, qs, t, 0)
        assert cigar_str(res["cigar"]) == f"{n}{op}30M"


@pytest.mark.parametrize("fn", ALL, ids=lambda f: f.__name__)
def test_bed_annotation_bonus(fn):
    qs, t = spliced_pair("CCA", "CTT")  # non-canonical on both ends
    base = splice(fn, qs, t)["score"]
    start, end = 40, 40 + 199  # first and last intron base, forward order
    junc = bytearray(len(t))
    junc[start], junc[end] = 0x01, 0x02
    assert splice(fn, qs, t, junc=bytes(junc))["score"] == base + 18
    junc[start], junc[end] = 0x08, 0x04  # reverse-strand intron: no bonus on the forward strand
    assert splice(fn, qs, t, junc=bytes(junc))["score"] == base


@pytest.mark.parametrize("fn", ALL, ids=lambda f: f.__name__)
def test_scored_sites_charge_missing_entries(fn):
    qs, t = spliced_pair()
    base = splice(fn, qs, t)["score"]
    none = bytes([255]) * len(t)
    assert splice(fn, qs, t, FWD | SCORED, junc=none)["score"] == base - 2 * 5
    junc = bytearray(none)
    junc[40] = (64 + 3) << 1 | 0     # donor entry at the intron start: +3
    junc[40 + 200] = (64 + 2) << 1 | 1  # acceptor entry one past the intron: +2
    assert splice(fn, qs, t, FWD | SCORED, junc=bytes(junc))["score"] == base + 5


def test_reset_and_early_returns():
    init = {"max": 5, "max_q": 3, "mqe_t": 7, "mte_q": 7, "score": 9, "reached_end": 1,
            "z_dropped": 1, "cigar": [0x10]}
    want = {"max": 0, "max_q": -1, "max_t": -1, "mqe": NEG, "mqe_t": -1, "mte": NEG,
            "mte_q": -1, "score": NEG, "reached_end": 0, "z_dropped": 0, "cigar": []}
    for fn in ALL:
        assert fn(b"", enc("ACGT"), 5, MAT, 4, 2, 24, 9, -1, 0, 0, 0, 0, None, init) == want
        # intron no dearer than a gap
        assert fn(enc("AC"), enc("AC"), 5, MAT, 4, 2, 6, 9, -1, 0, 0, 0, 0, None, init) == want
        # mismatches so expensive that no gap could ever compete
        harsh = matrix(2, 20, 1)
        assert fn(enc("AC"), enc("AC"), 5, harsh, 4, 2, 24, 9, -1, 0, 0, 0, 0, None, init) == want


def test_both_strands_is_fatal():
    for fn in ALL + [T.extend_splice]:
        with pytest.raises(tessiqpy.FatalError, match=r"^assertion failed: \(flags & SPLICE_FORWARD\)"):
            splice(fn, enc("ACGT"), enc("ACGT"), FWD | REV)


def test_approx_max_without_drop_tracks_nothing():
    qs, t = spliced_pair()
    for fn in ALL:
        r = splice(fn, qs, t, FWD | 0x08)
        assert (r["max"], r["max_t"], r["z_dropped"]) == (0, -1, 0)


# As in the dual-affine tests: the reported maximum is tied on its
# anti-diagonal and the four-lane order does not pick the first cell.
TIED = [("AAACCCCACAAAC", "CAAAAACCACACCCACACCA"), ("CCAAACAAACACA", "AACAAACAAAAAACA")]


@pytest.mark.parametrize("flank", [False, True])
@pytest.mark.parametrize("qs,t", TIED)
def test_exact_maximum_cells_against_dp(qs, t, flank):
    qs, t = flanked(enc(qs), enc(t)) if flank else (enc(qs), enc(t))
    fill = [-NONCAN] * len(t)
    want = exact_maximum(splice_matrix(qs, t, MAT, Q, E, Q2, fill, fill), len(qs), len(t))
    for fn in ALL:
        res = splice(fn, qs, t, 0x01)
        assert {k: res[k] for k in want} == want, fn.__name__


def random_case(r, max_len=250):
    ex = [rand_seq(r, r.randint(1, max_len // 3)) for _ in range(2)]
    intron = enc(r.choice(["GT", "GC", "CT", "AT"])) + rand_seq(r, r.randint(0, 60)) + \
        enc(r.choice(["AG", "AC", "GC"]))
    t = ex[0] + (intron if r.random() < 0.7 else b"") + ex[1]
    qs = mutate(r, ex[0] + ex[1], r.choice([0.0, 0.05, 0.15])) or b"\x00"
    if r.random() < 0.2:
        t, qs = rand_seq(r, r.randint(1, max_len), 0.05), rand_seq(r, r.randint(1, max_len), 0.05)
    flags = r.choice([0, FWD, REV, FWD | 0x400, REV | FIXED])
    for bit in (0x01, 0x02, 0x04, 0x08, 0x10, 0x40, 0x80):
        if r.random() < 0.3:
            flags |= bit
    junc = None
    if r.random() < 0.4:
        if r.random() < 0.5:
            junc = bytes(r.choice([0, 0, 0, 1, 2, 4, 8]) for _ in t)
        else:
            flags |= SCORED
            junc = bytes(r.choice([255, 255, r.randrange(100, 160)]) for _ in t)
    return qs, t, flags, junc, r.choice([-1, 0, 40, 200])


def test_all_variants_identical():
    r = rng(21)
    for k in range(800):
        qs, t, flags, junc, zdrop = random_case(r)
        res = [fn(qs, t, 5, MAT, Q, E, Q2, NONCAN, zdrop, 10, 9, 5, flags, junc) for fn in ALL]
        assert all(x == res[0] for x in res[1:]), (k, flags, zdrop)


def test_rows_from_checkpoints_are_the_stored_rows(checkpointed_rows):
    """Tracebacks from checkpoints (large matrices have them): the record of
    stored rows and the scalar reference's, in every mode, over matrices of
    one block to a dozen."""
    r = rng(23)
    for k in range(400):
        qs, t, flags, junc, zdrop = random_case(r, max_len=r.choice([120, 900]))
        args = (qs, t, 5, MAT, Q, E, Q2, NONCAN, zdrop, 10, 9, 5, flags & ~0x01, junc)
        fn = VECTORS[k % len(VECTORS)]
        T.set_dp_checkpoint_bytes(1 << 60)
        stored = fn(*args)
        T.set_dp_checkpoint_bytes(0)
        assert fn(*args) == stored == SCALAR(*args), (k, len(qs), len(t), flags, zdrop)


def test_global_optimal_against_intron_dp():
    r = rng(22)
    fill = [-NONCAN] * 200
    for _ in range(80):
        ex = [rand_seq(r, r.randint(1, 15)) for _ in range(2)]
        t = ex[0] + rand_seq(r, r.randint(0, 25)) + ex[1]
        qs = mutate(r, ex[0] + ex[1], 0.1) or b"\x01"
        want = splice_global(qs, t, MAT, Q, E, Q2, fill, fill)
        for fn in (SCALAR, T.extend_splice_avx2_fn):
            res = splice(fn, qs, t, 0)
            assert res["score"] == want
            # a leading target overhang is charged by the border, without sites
            got = cigar_score(res["cigar"], qs, t, MAT, [(Q, E)],
                              intron=lambda s, f: -Q2 if s == 0 else -Q2 - 2 * NONCAN)
            assert got == want


# An extension whose query matches the target base for base: the mapper
# skips the kernel when the z-drop cannot fire (zdrop >= q + e and
# q + e * (tl - ql) <= zdrop), so the kernel must report the diagonal there.
@pytest.mark.parametrize("fn", ALL, ids=lambda f: f.__name__)
@pytest.mark.parametrize("ql,extra,zdrop,end_bonus,flags", [
    (1, 0, -1, 0, FWD), (12, 5, 200, 5, FWD), (12, 5, 200, 5, REV | 0x02 | 0x80),
    (40, 0, 6, 0, 0), (40, 9, 22, 10, FWD | FIXED), (40, 90, -1, 10, FWD | 0x400),
    (120, 60, 200, -1, REV | FIXED | 0x02),
])
def test_matching_extension_is_the_diagonal(fn, ql, extra, zdrop, end_bonus, flags):
    r = rng(ql + extra)
    for _ in range(5):
        t = rand_seq(r, ql + extra)
        res = fn(t[:ql], t, 5, MAT, Q, E, Q2, NONCAN, zdrop, end_bonus, 9, 5, flags | 0x40, None, None)
        best = 2 * ql
        assert cigar_str(res["cigar"]) == f"{ql}M"
        assert (res["max"], res["max_q"], res["max_t"], res["mqe"], res["mqe_t"]) == \
            (best, ql - 1, ql - 1, best, ql - 1)
        assert (res["reached_end"], res["z_dropped"]) == (int(end_bonus > 0), 0)


@pytest.mark.parametrize("fn", ALL, ids=lambda f: f.__name__)
def test_matching_extension_past_the_drop_bound(fn):
    # q + e * 9 = 22 > zdrop: the deletion along the last query row drops
    # too far and the kernel stops, so it no longer reports the end reached.
    r = rng(3)
    t = rand_seq(r, 49)
    res = fn(t[:40], t, 5, MAT, Q, E, Q2, NONCAN, 21, 10, 9, 5, FWD | FIXED | 0x40, None, None)
    assert (res["max"], res["reached_end"], res["z_dropped"]) == (80, 0, 1)


# The spliced short-read gap: a head piece, a filler of N and a tail piece,
# the query being head[:k] + tail[k:] with a few substitutions. Whenever
# extend_splice_split answers, its record must be the kernel's, field for
# field, and its score the intron DP's.
APPROX = 0x08
SPLIT_SCORES = [(2, 4, Q, E, Q2, NONCAN), (1, 4, 6, 1, 24, 5)]  # this file's; the short-read preset's


def split_case(r, q2):
    ql = r.randint(8, 60)
    k = r.randint(1, ql - 1)
    head, tail = bytearray(rand_seq(r, ql)), bytearray(rand_seq(r, ql))
    if r.random() < 0.6 and k + 3 <= ql and k >= 2:  # canonical GT..AG sites, mostly
        head[k:k + 3] = enc("GT" + r.choice("AGCT"))
        tail[k - 2:k] = enc("AG")
        if k >= 3:
            tail[k - 3] = enc(r.choice("CTAG"))[0]
    qs = bytearray(head[:k] + tail[k:])
    for _ in range(r.choice([0, 0, 1, 2, 3])):
        qs[r.randrange(ql)] = r.randrange(5 if r.random() < 0.1 else 4)
    t = bytes(head) + b"\x04" * (2 * q2) + bytes(tail)
    flags = r.choice([FWD, REV, FWD | FIXED, REV | FIXED | 0x400, FWD | 0x400, 0]) | APPROX
    junc = None
    if flags & 0x300 and r.random() < 0.3:  # BED bits at the split or anywhere
        junc = bytearray(len(t))
        f = ql + 2 * q2 + k - 1
        for p in ([k, f] if r.random() < 0.5 else [r.randrange(len(t)) for _ in range(3)]):
            junc[p] |= r.choice([0x01, 0x02, 0x04, 0x08])
        junc = bytes(junc)
    return bytes(qs), t, flags, junc


def bed_sites(t, flags, noncan, junc, bonus):
    donor, acceptor = splice_sites(t, flags, noncan)
    if junc is not None:
        start, end = (0x01, 0x02) if flags & FWD else (0x08, 0x04)
        for p in range(len(t)):
            if p >= 1 and junc[p] & start:
                donor[p - 1] += bonus
            if junc[p] & end:
                acceptor[p] += bonus
    return donor, acceptor


@pytest.mark.parametrize("match,mismatch,q,e,q2,noncan", SPLIT_SCORES)
def test_split_shortcut_is_the_kernel(match, mismatch, q, e, q2, noncan):
    r = rng(31 + q)
    mat = matrix(match, mismatch)
    answered = 0
    for n in range(300):
        qs, t, flags, junc = split_case(r, q2)
        args = (qs, t, 5, mat, q, e, q2, noncan, 200, -1, 9, 5, flags, junc)
        want = T.extend_splice(*args)
        assert T.extend_splice_scalar(*args) == want
        got = T.extend_splice_split(*args)
        if got is None:
            continue
        answered += 1
        assert got == want, (n, cigar_str(got["cigar"]), cigar_str(want["cigar"]))
        donor, acceptor = bed_sites(t, flags, noncan, junc, 9)
        assert got["score"] == splice_global(qs, t, mat, q, e, q2, donor, acceptor)
    # the clean splits with canonical sites on the right strand (about one
    # case in eight here) are the shortcut's to take
    assert answered >= 25


@pytest.mark.parametrize("case", ["whole head", "whole tail", "extend only", "score only", "right align",
                                  "exact maximum"])
def test_split_shortcut_declines(case):
    r = rng(41)
    head, tail = rand_seq(r, 30), rand_seq(r, 30)
    t = head + b"\x04" * 48 + tail
    qs, flags = head[:12] + tail[12:], FWD | APPROX
    if case == "whole head":  # no base on the tail: not a split the caller accepts
        qs = head
    elif case == "whole tail":
        qs = tail
    else:
        flags |= {"extend only": 0x40, "score only": 0x01, "right align": 0x02, "exact maximum": 0}[case]
        flags &= ~(APPROX if case == "exact maximum" else 0)
    assert T.extend_splice_split(qs, t, 5, MAT, Q, E, Q2, NONCAN, 200, -1, 9, 5, flags, None) is None
    if case in ("whole head", "whole tail"):
        want = cigar_str(T.extend_splice(qs, t, 5, MAT, Q, E, Q2, NONCAN, 200, -1, 9, 5, flags, None)["cigar"])
        assert want in ("30M78N", "78N30M")


# Two anchors one indel apart: the gap between them is a run of matches, one
# gap of the length difference and more matches, with a few substitutions.
# Whenever extend_splice_indel answers, its record must be the kernel's,
# field for field, and its score the intron DP's.
def indel_case(r, scores):
    qs, t = one_gap_pair(r, r.randint(4, 70), r.randint(1, 6), [0, 0, 1, 1, 2, 3])
    flags = r.choice([FWD, REV, FWD | FIXED, REV | FIXED | 0x400, FWD | 0x400, 0]) | APPROX
    junc = None
    if flags & 0x300 and r.random() < 0.2:
        junc = bytearray(len(t))
        for p in [r.randrange(len(t)) for _ in range(3)]:
            junc[p] |= r.choice([0x01, 0x02, 0x04, 0x08])
        junc = bytes(junc)
    return qs, t, flags, junc


@pytest.mark.parametrize("scores", SPLIT_SCORES)
def test_indel_shortcut_is_the_kernel(scores):
    match, mismatch, q, e, q2, noncan = scores
    r = rng(53 + q)
    mat = matrix(match, mismatch)
    answered = {"D": 0, "I": 0}
    for n in range(400):
        qs, t, flags, junc = indel_case(r, scores)
        args = (qs, t, 5, mat, q, e, q2, noncan, 200, -1, 9, 5, flags, junc)
        want = T.extend_splice(*args)
        got = T.extend_splice_indel(*args)
        if got is None:
            continue
        answered["D" if len(t) > len(qs) else "I"] += 1
        assert got == want, (n, cigar_str(got["cigar"]), cigar_str(want["cigar"]))
        donor, acceptor = bed_sites(t, flags, noncan, junc, 9)
        assert got["score"] == splice_global(qs, t, mat, q, e, q2, donor, acceptor)
    # clean indels away from the borders are the shortcut's to take
    assert min(answered.values()) >= 40, answered


@pytest.mark.parametrize("case", ["gap at the start", "gap at the end", "same length", "gap priced as an intron",
                                  "two gaps", "extend only", "right align", "exact maximum"])
def test_indel_shortcut_declines(case):
    r = rng(59)
    t = rand_seq(r, 40)
    qs, flags = t[:15] + t[17:], FWD | APPROX
    if case == "gap at the start":
        qs = t[2:]
    elif case == "gap at the end":
        qs = t[:-2]
    elif case == "same length":
        qs = t[:15] + bytes([(t[15] + 1) % 4]) + t[16:]
    elif case == "gap priced as an intron":  # longer than any gap cheaper than Q2
        t = t + rand_seq(r, 30)
        qs = t[:15] + t[15 + Q2:]
    elif case == "two gaps":
        qs = t[:10] + t[11:30] + t[31:]
    else:
        flags |= {"extend only": 0x40, "right align": 0x02, "exact maximum": 0}[case]
        flags &= ~(APPROX if case == "exact maximum" else 0)
    assert T.extend_splice_indel(qs, t, 5, MAT, Q, E, Q2, NONCAN, 200, -1, 9, 5, flags, None) is None


def test_indel_shortcut_puts_the_gap_leftmost_in_a_run():
    # One A of a run of six is missing: six places score alike, and the
    # kernel's traceback, preferring a match to an equal gap, opens the gap
    # at the run's start.
    r = rng(61)
    head, tail = rand_seq(r, 20), rand_seq(r, 20)
    run = enc("A" * 6)
    head = head[:-1] + bytes([(head[-1] + 1) % 4 if head[-1] == 0 else head[-1]])
    t = head + run + tail
    qs = head + run[1:] + tail
    for deletion in (True, False):
        a, b = (qs, t) if deletion else (t, qs)
        args = (a, b, 5, MAT, Q, E, Q2, NONCAN, 200, -1, 9, 5, FWD | APPROX, None)
        got = T.extend_splice_indel(*args)
        assert got == T.extend_splice(*args)
        assert cigar_str(got["cigar"]) == ("20M1D25M" if deletion else "20M1I25M")


def test_split_shortcut_ties_take_the_first_split():
    # Head and tail share bases 9..14: the splits 9 to 15 score alike (no
    # strand, so every site scores the fill), and the kernel's traceback,
    # preferring a match to an equal intron, ends the intron leftmost.
    r = rng(43)
    head, tail = bytearray(rand_seq(r, 30)), bytearray(rand_seq(r, 30))
    tail[9:15] = head[9:15]
    tail[8] = (head[8] + 1) % 4
    tail[15] = (head[15] + 1) % 4
    qs = bytes(head[:12] + tail[12:])
    t = bytes(head) + b"\x04" * 48 + bytes(tail)
    args = (qs, t, 5, MAT, Q, E, Q2, 1, 200, -1, 9, 5, APPROX, None)
    got = T.extend_splice_split(*args)
    assert got == T.extend_splice(*args)
    assert cigar_str(got["cigar"]) == "9M78N21M"
