"""Dual-affine kernel: the long-gap threshold examples, the dispatcher's
shortcut and pair ordering, variant agreement and a two-piece DP oracle."""

import pytest

import tessiqpy._testing as T
from dp_models import (affine_matrix, affine_matrix_np, banded_affine, cigar_score, cigar_str, effective_matrix, enc,
                       exact_maximum, flanked, global_affine, matrix, mutate, one_gap_pair, rand_seq, rng)

NEG = T.dp_neg_inf()
SCALAR = T.extend_dual_affine_scalar
VECTORS = [T.extend_dual_affine2_impl, T.extend_dual_affine41_impl,
           T.extend_dual_affine_avx2_fn, T.extend_dual_affine_avx512_fn]
ALL = [SCALAR] + VECTORS
MAT = matrix()


def gapped(n_del, flank=30, seed=1):
    r = rng(seed)
    left, right = rand_seq(r, flank), rand_seq(r, flank)
    return left + right, left + rand_seq(r, n_del) + right


@pytest.mark.parametrize("fn", ALL, ids=lambda f: f.__name__)
@pytest.mark.parametrize("n_del,cost", [(30, 54), (5, 14)])
def test_long_and_short_deletions(fn, n_del, cost):
    qs, t = gapped(n_del)
    r = fn(qs, t, 5, MAT, 4, 2, 24, 1, -1, -1, 0, 0)
    ops = [(w >> 4, w & 15) for w in r["cigar"]]
    assert [op for _, op in ops] == [0, 2, 0] and ops[1][0] == n_del  # one gap word
    assert r["score"] == 2 * 60 - cost


def test_equal_pairs_delegate_to_single_affine():
    r = rng(3)
    for _ in range(50):
        t = rand_seq(r, r.randint(1, 120))
        qs = mutate(r, t, 0.15) or b"\x02"
        flags = r.choice([0, 0x02, 0x40, 0xC2, 0x08 | 0x10])
        a = T.extend_dual_affine(qs, t, 5, MAT, 4, 2, 4, 2, 30, 100, 5, flags)
        b = T.extend_single_affine(qs, t, 5, MAT, 4, 2, 30, 100, 5, flags)
        assert a == b


def test_pair_order_does_not_matter():
    r = rng(4)
    for _ in range(50):
        t = rand_seq(r, r.randint(1, 150))
        qs = mutate(r, t, 0.2) or b"\x02"
        a = T.extend_dual_affine(qs, t, 5, MAT, 4, 2, 24, 1, 40, 200, 0, 0x40)
        b = T.extend_dual_affine(qs, t, 5, MAT, 24, 1, 4, 2, 40, 200, 0, 0x40)
        assert a == b
        # the vector variants order the pairs themselves
        assert T.extend_dual_affine_avx2_fn(qs, t, 5, MAT, 24, 1, 4, 2, 40, 200, 0, 0x40) == \
            T.extend_dual_affine_avx2_fn(qs, t, 5, MAT, 4, 2, 24, 1, 40, 200, 0, 0x40)


def test_approx_max_score_falls_back_to_max():
    for fn in ALL:
        r = fn(enc("A" * 20), enc("A" * 10), 5, MAT, 4, 2, 24, 1, 3, -1, 0, 0x08 | 0x10)
        assert r["z_dropped"] == 1 and r["score"] == r["max"] != NEG


def test_ambiguous_entry_falls_back_to_minus_e2():
    mat = matrix(2, 4, 0)
    for fn in ALL:
        r = fn(enc("ANA"), enc("AAA"), 5, mat, 4, 2, 24, 1, -1, -1, 0, 0)
        assert r["score"] == 2 + 2 - 1


@pytest.mark.parametrize("fn", ALL, ids=lambda f: f.__name__)
@pytest.mark.parametrize("qs,t,match,w,want,cigar", [
    # band 8 = qlen - tlen: the last anti-diagonals hold one cell each, and the
    # exact score of the last cell was built on the cell above it, which lies
    # outside the band: -16, q + e above what 3M8I2M scores
    ("CGTAGCCCACGCG", "GGTCT", 2, 8, -22, "3M8I2M"),
    ("CGTAGCCCACGCG", "GGTCT", 2, 9, -22, "3M8I2M"),
    # the same on a short pair in band 1 (reported -6)
    ("ATAC", "ACT", 1, 1, -12, None),
])
def test_one_cell_band_scores_its_cigar(fn, qs, t, match, w, want, cigar):
    qs, t, pairs, mat = enc(qs), enc(t), [(4, 2), (24, 1)], matrix(match, 4, 1)
    r = fn(qs, t, 5, mat, 4, 2, 24, 1, w, -1, 0, 0x04)
    assert r["score"] == want == banded_affine(qs, t, mat, pairs, w)
    assert cigar_score(r["cigar"], qs, t, mat, pairs) == want
    if cigar:
        assert cigar_str(r["cigar"]) == cigar


@pytest.mark.parametrize("fn", ALL, ids=lambda f: f.__name__)
@pytest.mark.parametrize("q,e,q2,e2", [(4, 2, 12, 2), (4, 1, 6, 3), (4, 2, 24, 1)])
def test_leading_gap_costs_the_cheaper_pair(fn, q, e, q2, e2):
    """A leading gap of every length costs min(q + e*L, q2 + e2*L), also when
    the second pair never becomes the cheaper one (e <= e2): the border used
    to switch to the second pair after one base anyway, charging 3I with
    (4, 2, 12, 2) 18 instead of 10."""
    t = enc("ACGTTGCAAC" * 3)
    for pre in ("GGG", "G" * 25):
        qs = enc(pre) + t
        want = global_affine(qs, t, MAT, [(q, e), (q2, e2)])
        assert want == 2 * len(t) - min(q + e * len(pre), q2 + e2 * len(pre))
        r = fn(qs, t, 5, MAT, q, e, q2, e2, -1, -1, 0, 0)
        assert (r["score"], cigar_str(r["cigar"])) == (want, f"{len(pre)}I{len(t)}M")
        r = fn(t, qs, 5, MAT, q, e, q2, e2, -1, -1, 0, 0)  # the other border
        assert (r["score"], cigar_str(r["cigar"])) == (want, f"{len(pre)}D{len(t)}M")


def test_early_returns_keep_record():
    init = {"score": 5, "max": 3}
    for fn in ALL:
        assert fn(b"", enc("AC"), 5, MAT, 4, 2, 24, 1, -1, -1, 0, 0, init)["score"] == 5
        assert fn(enc("AC"), enc("AC"), 1, MAT, 4, 2, 24, 1, -1, -1, 0, 0, init)["score"] == 5


# Pairs whose reported maximum is tied on its anti-diagonal, where the
# four-lane order picks another cell than the first; flanked, the tie lies
# past the first 64 cells of its anti-diagonal.
TIED = [("CACCCCCAAAACCAACAACAAACAC", "AACACCAACAAACAAACCAAAA"),
        ("AACACACAAAA", "AACCACACCCACCCAAACAAAACA")]


@pytest.mark.parametrize("flank", [False, True])
@pytest.mark.parametrize("qs,t", TIED)
def test_exact_maximum_cells_against_dp(qs, t, flank):
    qs, t = flanked(enc(qs), enc(t)) if flank else (enc(qs), enc(t))
    want = exact_maximum(affine_matrix(qs, t, MAT, [(4, 2), (24, 1)]), len(qs), len(t))
    for fn in ALL:
        res = fn(qs, t, 5, MAT, 4, 2, 24, 1, -1, -1, 0, 0x01)
        assert {k: res[k] for k in want} == want, fn.__name__


def row_pos_model(row, st, en):
    """The exact mode's cell for the maximum of row[st..en] (exact_maximum's order)."""
    best = max(row[st:en + 1])
    if row[en] == best:
        return en
    body = st + 4 * ((en - st) // 4)
    for k in range(4):
        lane = [t for t in range(st + k, body, 4) if row[t] == best]
        if lane:
            return lane[0]
    return next(t for t in range(body, en) if row[t] == best)


@pytest.mark.parametrize("narrow", [False, True])
def test_exact_row_position_order(narrow):
    """Rows with few distinct values tie the maximum in many lanes and groups."""
    r = rng(33)
    for _ in range(3000):
        n = r.randint(1, 70)
        values = r.sample([-30000, -1, 0, 5, 17, 30000], r.randint(1, 3))
        row = [r.choice(values) for _ in range(n)]
        st = r.randint(0, n - 1)
        en = r.randint(st, n - 1)
        assert T.dp_exact_row_pos(row, st, en, narrow) == row_pos_model(row, st, en), (row, st, en)


def random_case(r, max_len=300):
    t = rand_seq(r, r.randint(1, max_len), amb=r.choice([0, 0.05]))
    qs = mutate(r, t, r.choice([0.02, 0.1, 0.3])) or b"\x00"
    if r.random() < 0.3:  # long indel
        cut = r.randint(0, len(t))
        t = t[:cut] + rand_seq(r, r.randint(10, 60)) + t[cut:]
    mat = matrix(r.choice([1, 2]), r.choice([2, 4]), r.choice([0, 1]), transition=r.choice([None, 1]))
    q, e, q2, e2 = r.choice([(4, 2, 24, 1), (6, 2, 26, 1), (4, 2, 12, 2)])
    w = r.choice([-1, 0, 3, 20, 100])
    flags = 0
    for bit in (0x01, 0x02, 0x04, 0x08, 0x10, 0x40, 0x80):
        if r.random() < 0.3:
            flags |= bit
    return qs, t, mat, q, e, q2, e2, w, r.choice([-1, 0, 30, 200]), r.choice([0, 10]), flags


def test_vector_variants_identical_and_scalar_unbanded():
    r = rng(11)
    for k in range(1200):
        qs, t, mat, q, e, q2, e2, w, zdrop, eb, flags = random_case(r)
        res = [fn(qs, t, 5, mat, q, e, q2, e2, w, zdrop, eb, flags) for fn in VECTORS]
        assert all(x == res[0] for x in res[1:]), (k, w, flags)
        if w < 0 or w >= max(len(qs), len(t)):
            assert SCALAR(qs, t, 5, mat, q, e, q2, e2, w, zdrop, eb, flags) == res[0]


def test_rows_from_checkpoints_are_the_stored_rows(checkpointed_rows):
    """Matrices of up to a dozen blocks of anti-diagonals, banded or not,
    every mode: the same record as with stored rows, and the scalar
    reference's when unbanded. Long cases cross blocks; short ones have one."""
    r = rng(13)
    for k in range(600):
        qs, t, mat, q, e, q2, e2, w, zdrop, eb, flags = random_case(r, max_len=r.choice([60, 900]))
        args = (qs, t, 5, mat, q, e, q2, e2, w, zdrop, eb, flags & ~0x01)
        fn = VECTORS[k % len(VECTORS)]
        T.set_dp_checkpoint_bytes(1 << 60)
        stored = fn(*args)
        T.set_dp_checkpoint_bytes(0)
        got = fn(*args)
        assert got == stored, (k, len(qs), len(t), w, flags)
        if w < 0 or w >= max(len(qs), len(t)):
            assert SCALAR(*args) == got


def test_global_optimal_against_two_piece_dp():
    r = rng(12)
    for _ in range(100):
        t = rand_seq(r, r.randint(1, 40))
        qs = mutate(r, t, 0.15) or b"\x01"
        if r.random() < 0.5:
            cut = r.randint(0, len(t))
            t = t[:cut] + rand_seq(r, r.randint(5, 25)) + t[cut:]
        pairs = [(4, 2), (24, 1)]
        want = global_affine(qs, t, MAT, pairs)
        for fn in (SCALAR, T.extend_dual_affine_avx512_fn):
            res = fn(qs, t, 5, MAT, 4, 2, 24, 1, -1, -1, 0, 0)
            assert res["score"] == want
            assert cigar_score(res["cigar"], qs, t, MAT, pairs) == want


def test_numpy_model_matches_the_plain_one():
    r = rng(31)
    for _ in range(40):
        t = rand_seq(r, r.randint(1, 40))
        qs = mutate(r, t, 0.3) or b"\x01"
        pairs = r.choice([[(4, 2)], [(4, 2), (24, 1)], [(6, 1), (3, 3)]])
        assert affine_matrix_np(qs, t, MAT, pairs).tolist() == affine_matrix(qs, t, MAT, pairs)


@pytest.mark.parametrize("n,widens", [(600, False), (2300, True)])
def test_scores_beyond_16_bits(n, widens):
    """The vector kernels hold exact-mode scores as 16-bit offsets from a base
    that follows them; past 30000 the offsets are re-centred, and an
    anti-diagonal spanning more than 60000 widens them to 32 bits. Both
    fixtures score above 30000; the longer one spans more than 60000."""
    import numpy as np
    r = rng(21)
    mat = matrix(60, 60)
    t = rand_seq(r, n)
    qs = mutate(r, t, 0.1)
    pairs = [(4, 2), (24, 1)]
    H = affine_matrix_np(qs, t, mat, pairs)
    assert H.max() > 30000
    spread = 0
    for d in range(len(qs) + len(t) - 1):
        ts = np.arange(max(0, d - len(qs) + 1), min(len(t) - 1, d) + 1)
        cells = H[ts + 1, d - ts + 1]
        spread = max(spread, int(cells.max() - cells.min()))
    assert (spread > 60000) == widens
    want = exact_maximum(H.tolist(), len(qs), len(t))
    for fn in ALL:
        res = fn(qs, t, 5, mat, 4, 2, 24, 1, -1, -1, 0, 0)
        assert res["score"] == H[-1, -1], fn.__name__
        assert {k: res[k] for k in want} == want, fn.__name__
        assert cigar_score(res["cigar"], qs, t, mat, pairs) == H[-1, -1]


def _narrow_first_cases(r):
    """Global runs of the kinds a gap between anchors holds: accurate and
    noisy reads, a long indel (the end off the main diagonal), an insertion
    and a deletion far apart (a best path that leaves any narrow band and
    comes back), tandem repeats (gaps placed among ties), unrelated bases
    (a best path far from the diagonal, or no good path at all)."""
    scores = [(matrix(1, 4), 6, 2, 26, 1), (MAT, 4, 2, 24, 1), (matrix(2, 8), 12, 2, 24, 1),
              (matrix(2, 4, transition=2), 4, 2, 24, 1)]
    for k in range(240):
        mat, q, e, q2, e2 = scores[k % len(scores)]
        kind = k % 6
        t = rand_seq(r, r.randint(60, 360), amb=0.01 if k % 7 == 0 else 0.0)
        if kind == 0:
            qs = mutate(r, t, r.choice([0.01, 0.03]))
        elif kind == 1:
            qs = mutate(r, t, r.choice([0.12, 0.2]))
        elif kind == 2:
            cut = r.randrange(len(t))
            longer = t[:cut] + rand_seq(r, r.randint(20, 120)) + t[cut:]
            qs, t = (mutate(r, longer, 0.02), t) if r.random() < 0.5 else (mutate(r, t, 0.02), longer)
        elif kind == 3:
            a, b = sorted(r.sample(range(len(t)), 2))
            ins = rand_seq(r, r.randint(30, 80))
            qs = mutate(r, t[:a] + ins + t[a:b] + t[b + len(ins):], 0.02)
        elif kind == 4:
            unit = rand_seq(r, r.randint(2, 6))
            t = (unit * 200)[: len(t)]
            qs = mutate(r, t, 0.05)
        else:
            qs = rand_seq(r, r.randint(40, 360))
        yield qs or b"\x01", t, mat, q, e, q2, e2


def test_global_run_in_a_narrow_band_is_the_full_run():
    """A global run is answered from a narrow band when a score bound proves
    that band holds every best path: the record (score, CIGAR, every field)
    is the one of the full band, and the score is the two-piece DP's."""
    r = rng(41)
    for k, (qs, t, mat, q, e, q2, e2) in enumerate(_narrow_first_cases(r)):
        generic = 0x04 if mat[2] != mat[1] else 0
        for w in (-1, max(len(qs), len(t)) // 3, 30001):
            want = T.extend_dual_affine(qs, t, 5, mat, q, e, q2, e2, w, 400, -1, 0x08 | generic)
            got = T.extend_dual_affine_global(qs, t, 5, mat, q, e, q2, e2, w, 400, -1, 0x08 | generic)
            assert got == want, (k, w, cigar_str(got["cigar"]), cigar_str(want["cigar"]))
        pairs = [(q, e), (q2, e2)]
        assert cigar_score(want["cigar"], qs, t, mat, pairs) == want["score"]
        if k % 4 == 0:
            assert int(affine_matrix_np(qs, t, mat, pairs)[-1, -1]) == want["score"], k


def test_global_run_other_modes_go_to_the_kernel():
    r = rng(42)
    t = rand_seq(r, 200)
    qs = mutate(r, t, 0.05)
    for flags in (0, 0x01 | 0x08, 0x08 | 0x10, 0x40, 0x08 | 0x02):
        want = T.extend_dual_affine(qs, t, 5, MAT, 4, 2, 24, 1, -1, 100, 5, flags)
        assert T.extend_dual_affine_global(qs, t, 5, MAT, 4, 2, 24, 1, -1, 100, 5, flags) == want


# Two anchors of an accurate read: the gap between them is one run of pairs
# (equal lengths) or pairs, one gap of the length difference and more
# pairs, with a few substitutions. Whenever extend_dual_indel answers, its
# record must be the kernel's, field for field, and its score the two-piece
# DP's.
INDEL_SCORES = [(matrix(1, 4), 6, 2, 26, 1), (MAT, 4, 2, 24, 1), (matrix(2, 4, amb=0), 24, 1, 4, 2)]


def indel_case(r):
    return one_gap_pair(r, r.randint(4, 300), r.choice([0, 0, 1, 1, 2, 3, 8, 40]), [0, 0, 1, 1, 2, 3, 6])


@pytest.mark.parametrize("scores", INDEL_SCORES, ids=["hifi", "clr", "pairs swapped"])
def test_indel_shortcut_is_the_kernel(scores):
    mat, q, e, q2, e2 = scores
    r = rng(71 + q)
    answered = {"M": 0, "D": 0, "I": 0}
    for n in range(600):
        qs, t = indel_case(r)
        w = r.choice([-1, 30001, abs(len(t) - len(qs)) + 1])
        args = (qs, t, 5, mat, q, e, q2, e2, w, 400, -1, 0x08)
        got = T.extend_dual_indel(*args)
        if got is None:
            continue
        assert got == T.extend_dual_affine(*args), (n, cigar_str(got["cigar"]))
        assert got == T.extend_dual_affine_global(*args), n
        # an ambiguous entry of 0 scores as minus the larger opening pair's extension
        amb = mat[24] or -(e2 if q2 + e2 >= q + e else e)
        model = affine_matrix_np(qs, t, effective_matrix(mat, False, amb), [(q, e), (q2, e2)])
        assert got["score"] == int(model[-1, -1]), n
        answered["M" if len(t) == len(qs) else "D" if len(t) > len(qs) else "I"] += 1
    # clean pieces away from the borders are the shortcut's to take
    assert min(answered.values()) >= 40, answered


@pytest.mark.parametrize("case", ["gap at the start", "gap at the end", "two gaps", "one pair each way",
                                  "band too narrow", "one gap pair", "generic scores", "exact maximum",
                                  "extend only", "too noisy"])
def test_indel_shortcut_declines(case):
    r = rng(73)
    t = rand_seq(r, 60)
    qs, flags, w, pairs = t[:25] + t[27:], 0x08, -1, (4, 2, 24, 1)
    if case == "gap at the start":
        qs = t[2:]
    elif case == "gap at the end":
        qs = t[:-2]
    elif case == "two gaps":
        qs = t[:10] + t[11:40] + t[41:]
    elif case == "one pair each way":  # equal lengths, but an insertion and a deletion
        qs = t[:20] + t[21:40] + bytes([(t[40] + 1) % 4]) + t[40:]
    elif case == "band too narrow":
        w = 2
    elif case == "one gap pair":
        pairs = (4, 2, 4, 2)
    elif case == "too noisy":
        qs = mutate(r, qs, 0.3)
    else:
        flags = {"generic scores": 0x0C, "exact maximum": 0, "extend only": 0x48}[case]
    assert T.extend_dual_indel(qs, t, 5, MAT, *pairs, w, 400, -1, flags) is None
    want = T.extend_dual_affine(qs, t, 5, MAT, *pairs, w, 400, -1, flags)
    assert T.extend_dual_affine_global(qs, t, 5, MAT, *pairs, w, 400, -1, flags) == want


def test_indel_shortcut_puts_the_gap_leftmost_in_a_run():
    # One A of a run of six is missing: six places score alike, and the
    # kernel's traceback, preferring a match to an equal gap, opens the gap
    # at the run's start.
    r = rng(79)
    head, tail = bytearray(rand_seq(r, 20)), bytearray(rand_seq(r, 20))
    head[-1] = head[-1] or 1
    tail[0] = tail[0] or 2
    t = bytes(head) + enc("A" * 6) + bytes(tail)
    qs = bytes(head) + enc("A" * 5) + bytes(tail)
    for deletion in (True, False):
        a, b = (qs, t) if deletion else (t, qs)
        args = (a, b, 5, MAT, 4, 2, 24, 1, -1, 400, -1, 0x08)
        got = T.extend_dual_indel(*args)
        assert got == T.extend_dual_affine(*args)
        assert cigar_str(got["cigar"]) == ("20M1D25M" if deletion else "20M1I25M")
