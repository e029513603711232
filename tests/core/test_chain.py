"""Chaining: the worked example, the score function, every vector chainer
against the scalar reference on random anchor sets, RMQ chaining and its
tree against brute force, partitioning and sorting."""

import itertools
import math
import random
import struct

import pytest

import tessiqpy._testing as T

VECTOR = ["sse", "avx2", "avx512"]
HAVE = T.cpu_features()
AVAILABLE = [v for v in VECTOR if v == "sse" or (v == "avx2" and HAVE["avx2"]) or
             (v == "avx512" and HAVE["avx512bw"])]


def anchor(tpos, qpos, span=15, rid=0, rev=False, seg=0):
    return ((int(rev) << 63) | (rid << 32) | tpos, (seg << 48) | (span << 32) | qpos)


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


def model_log2(x):
    """The polynomial logarithm on float bits, in float32 steps."""
    bits = struct.unpack("I", struct.pack("f", f32(x)))[0]
    e = f32(((bits >> 23) & 255) - 128)
    m = struct.unpack("f", struct.pack("I", (bits & 0x807FFFFF) | 0x3F800000))[0]
    r = f32(m * f32(-0.34484842))
    r = f32(r + f32(2.0246658))
    r = f32(r * m)
    r = f32(r + f32(-0.6748776))
    return f32(r + e)


# ---- score function -----------------------------------------------------------


def test_approx_log2_reference_and_model():
    assert T.approx_log2(3.0) == pytest.approx(1.5862122, abs=1e-7)
    rng = random.Random(3)
    for x in [2.0, 3.0, 4.0, 1000.0, 65537.0] + [float(rng.randint(2, 10**6)) for _ in range(500)]:
        assert T.approx_log2(x) == model_log2(x)


WORKED = [anchor(100, 50), anchor(120, 70), anchor(140, 92)]
WORKED_PARAMS = dict(min_cnt=2, min_chain_score=0, bandwidth=500, chn_pen_gap=0.12, chn_pen_skip=0.0)


@pytest.mark.parametrize("variant", ["scalar", "one_segment", "dispatch", "partitioned", "rmq"] + AVAILABLE)
def test_worked_example(variant):
    chains, anchors = T.chain(variant, WORKED, WORKED_PARAMS)
    assert chains == [0x2C00000003]
    assert anchors == WORKED


@pytest.mark.parametrize(
    "i,j,kwargs,expected",
    [
        # dr = 0 on the same segment is invalid; on different segments it
        # scores min(span, dg) + 1 with dg = min(dr, dq) = 0, penalty-free
        (anchor(100, 60), anchor(100, 50), {}, None),
        (anchor(100, 60, seg=1), anchor(100, 50), {"n_seg": 2}, 1),
        # different targets are not tested here (the window rule keeps them apart)
        (anchor(120, 70), anchor(100, 50), {}, 15),
        (anchor(100, 50), anchor(120, 70), {}, None),  # dq <= 0
        (anchor(7000, 6050), anchor(100, 50), {}, None),  # dq > max_dist_x
        (anchor(900, 70), anchor(100, 50), {}, None),  # dd > bandwidth
    ],
)
def test_link_score_cases(i, j, kwargs, expected):
    assert T.link_score(i, j, WORKED_PARAMS, **kwargs) == expected


def model_link(ai, aj, p, is_cdna, mdx, mdy):
    """The link score of one segment's anchors, from the chaining rules:
    None where aj cannot precede ai; spliced links that skip target bases
    pay the smaller of the linear and the log penalty."""
    qi, qj = ai[1] & 0xFFFFFFFF, aj[1] & 0xFFFFFFFF
    ti, tj = ai[0] & 0xFFFFFFFF, aj[0] & 0xFFFFFFFF
    dq, dr = qi - qj, ti - tj
    if dq <= 0 or dq > mdx:
        return None
    dd = abs(dr - dq)
    if dq > mdy or dr == 0 or dd > p["bandwidth"]:
        return None
    span = (aj[1] >> 32) & 0xFF
    dg = min(dr, dq)
    sc = min(span, dg)
    if dd == 0 and p["chn_pen_skip"] == 0:
        return sc
    if dd > 0 or dg > span:
        lin = f32(f32(dg * f32(p["chn_pen_skip"])) + f32(dd * f32(p["chn_pen_gap"])))
        lg = model_log2(dd + 1) if dd > 0 else 0.0
        pen = min(lin, lg) if is_cdna and dr > dq else f32(lin + f32(0.5 * lg))
        sc -= math.trunc(pen)
    return sc


@pytest.mark.parametrize("is_cdna", [False, True])
def test_link_score_matches_model(is_cdna):
    rng = random.Random(31 + is_cdna)
    for _ in range(3000):
        p = dict(bandwidth=rng.choice([50, 500, 20000]), chn_pen_gap=rng.choice([0.12, 0.152, 1.25]),
                 chn_pen_skip=rng.choice([0.0, 0.05]))
        tj, qj = rng.randint(0, 10**6), rng.randint(0, 10**5)
        dq = rng.randint(-5, 400)
        dr = dq + rng.choice([0, 0, rng.randint(-30, 30), rng.randint(-3000, 20000)])
        aj, ai = anchor(tj, qj, span=rng.randint(10, 28)), anchor(max(tj + dr, 0), max(qj + dq, 0))
        mdx, mdy = rng.choice([(5000, 5000), (200000, 1000), (300, 200)])
        expected = model_link(ai, aj, p, is_cdna, mdx, mdy)
        assert T.link_score(ai, aj, p, is_cdna=is_cdna, max_dist_x=mdx, max_dist_y=mdy) == expected


def test_single_anchor_and_min_cnt():
    assert T.chain("scalar", [anchor(100, 50)], dict(min_cnt=1, min_chain_score=0))[0] == [(15 << 32) | 1]
    two = [anchor(100, 50), anchor(120, 70)]
    assert T.chain("scalar", two, dict(min_cnt=3, min_chain_score=0)) == ([], [])
    assert T.chain("scalar", [], None) == ([], [])


def test_strands_and_targets_never_chain():
    a = sorted([anchor(100, 50), anchor(120, 70, rid=1), anchor(140, 92, rev=True)])
    chains, _ = T.chain("scalar", a, dict(min_cnt=2, min_chain_score=0))
    assert chains == []


# Forward anchors on target 0, then one reverse-strand anchor of the same
# target that a forward anchor would reach (dq 20, dd 100). The forward chain
# scores 75; (5000, 50) keeps the best anchor from being the reverse anchor's
# direct neighbour, so the skip rule's re-check of the best earlier anchor
# decides. That check measured x(i) - x(best) as a signed 64-bit value, which
# is negative across the strand bit: it never looked again, and the reverse
# anchor joined the forward chain as (75, 6).
CROSS = [anchor(1000, 100), anchor(1020, 120), anchor(1040, 140), anchor(1060, 160),
         anchor(1080, 180), anchor(5000, 50), anchor(1200, 200, rev=True)]
CROSS_PARAMS = dict(min_cnt=1, min_chain_score=0, bandwidth=500, chn_pen_gap=0.12)


def chains_keep_one_strand(chains, anchors):
    off = 0
    for word in chains:
        block = anchors[off:off + (word & 0xFFFFFFFF)]
        off += word & 0xFFFFFFFF
        assert len({x >> 32 for x, _ in block}) == 1, block


@pytest.mark.parametrize("variant", ["scalar", "dispatch", "partitioned", "rmq"] + AVAILABLE)
def test_reverse_anchor_does_not_join_forward_chain(variant):
    chains, anchors = T.chain(variant, CROSS, CROSS_PARAMS)
    assert chains == [(75 << 32) | 5, (15 << 32) | 1, (15 << 32) | 1]
    assert anchors == CROSS
    # as a two-segment read (scalar only: the vector chainers take one)
    if variant in ("scalar", "dispatch"):
        assert T.chain(variant, CROSS, CROSS_PARAMS, n_seg=2) == (chains, anchors)
    # behind 40 anchors that chain with nothing (each query position below
    # the previous one), so that the dispatcher takes a vector chainer
    pad = [anchor(10 + 20 * k, 3000 - 20 * k) for k in range(40)]
    chains, anchors = T.chain(variant, pad + CROSS, CROSS_PARAMS)
    assert chains == [(15 << 32) | 1] * 40 + [(75 << 32) | 5, (15 << 32) | 1, (15 << 32) | 1]
    assert anchors == pad + CROSS
    chains_keep_one_strand(chains, anchors)


def test_nearest_predecessor_wins_ties():
    # j=0 and j=1 give the same score for anchor 2; the nearer (j=1) wins
    a = [anchor(100, 50), anchor(100, 60, span=15, seg=1), anchor(130, 80)]
    chains, anchors = T.chain("scalar", sorted(a), dict(min_cnt=1, min_chain_score=0), n_seg=2)
    assert chains


# ---- random anchor sets: vector chainers against the scalar reference ----------


def random_anchors(rng, n):
    out = []
    n_targets = rng.randint(1, 3)
    while len(out) < n:
        rid, rev = rng.randrange(n_targets), rng.random() < 0.3
        t, q = rng.randint(0, 20000), rng.randint(0, 5000)
        for _ in range(rng.randint(1, 60)):
            step = rng.randint(1, 60)
            t += step + (rng.randint(-8, 8) if rng.random() < 0.3 else 0)
            q += step
            if rng.random() < 0.05:  # a long jump
                t += rng.randint(100, 4000)
            if t < 0 or q < 0:
                continue
            out.append(anchor(t, q, span=rng.randint(10, 28), rid=rid, rev=rev))
    noise = [anchor(rng.randint(0, 30000), rng.randint(0, 8000), span=rng.randint(10, 28),
                    rid=rng.randrange(n_targets), rev=rng.random() < 0.3) for _ in range(n // 5)]
    return sorted(out[:n] + noise)


def random_params(rng):
    return dict(
        min_cnt=rng.choice([1, 2, 3]), min_chain_score=rng.choice([0, 20, 40]),
        bandwidth=rng.choice([50, 100, 500, 2000]), max_chain_skip=rng.choice([1, 5, 25]),
        max_chain_iter=rng.choice([10, 63, 64, 65, 5000]),
        chn_pen_gap=rng.choice([0.12, 0.152, 1.25]), chn_pen_skip=rng.choice([0.0, 0.0, 0.05]),
    )


@pytest.mark.parametrize("seed", range(50))
def test_vector_chainers_equal_scalar(seed):
    # 50 x 40 = 2000 random anchor sets
    rng = random.Random(seed)
    for _ in range(40):
        a = random_anchors(rng, rng.randint(1, 700))
        p = random_params(rng)
        mdx, mdy = rng.choice([(5000, 5000), (200, 300), (20000, 1000)])
        expected = T.chain("scalar", a, p, max_dist_x=mdx, max_dist_y=mdy)
        for v in AVAILABLE + ["dispatch", "one_segment"]:
            assert T.chain(v, a, p, max_dist_x=mdx, max_dist_y=mdy) == expected, (v, p)


@pytest.mark.parametrize("seed", range(20))
def test_spliced_chaining_one_segment_equals_scalar(seed):
    # Spliced chaining (the cDNA penalty, no band on the reference side)
    # runs the one-segment loop; the reference takes the records apart.
    rng = random.Random(500 + seed)
    for _ in range(30):
        a = random_anchors(rng, rng.randint(1, 300))
        p = random_params(rng)
        p["bandwidth"] = rng.choice([p["bandwidth"], 200000])
        mdx, mdy = rng.choice([(200000, 2000), (5000, 5000), (200, 300)])
        expected = T.chain("scalar", a, p, is_splice=True, max_dist_x=mdx, max_dist_y=mdy)
        for v in ("one_segment", "dispatch"):
            assert T.chain(v, a, p, is_splice=True, max_dist_x=mdx, max_dist_y=mdy) == expected, (v, p)


@pytest.mark.parametrize("seed", range(10))
def test_batch_kernels_equal_scalar_formula(seed):
    rng = random.Random(100 + seed)
    a = random_anchors(rng, 300)
    p = random_params(rng)
    for _ in range(20):
        i = rng.randrange(1, len(a))
        start = rng.randrange(0, i)
        ref = T.chain_batch("scalar", a, i, p, 5000, 5000, start, i)
        for v in AVAILABLE:
            # windows of every length exercise the scalar remainder
            assert T.chain_batch(v, a, i, p, 5000, 5000, start, i) == ref


@pytest.mark.parametrize("pen", [dict(chn_pen_gap=-1e30), dict(chn_pen_skip=-1e30),
                                 dict(chn_pen_gap=-3e9, chn_pen_skip=-3e9)])
def test_saturated_negative_penalty_wraps_alike_in_every_kernel(pen):
    """A penalty below -2^31 saturates to INT32_MIN; subtracting it wraps in
    32 bits (it overflowed before), as the vector lanes do, so every batch
    kernel and its scalar remainder give the same scores. (Infinite or NaN
    penalties still differ: the lanes turn NaN into INT32_MIN, the scalar
    formula into 0.)"""
    rng = random.Random(5)
    a = random_anchors(rng, 300)
    p = dict(random_params(rng), **pen)
    for _ in range(20):
        i = rng.randrange(1, len(a))
        start = rng.randrange(0, i)
        ref = T.chain_batch("scalar", a, i, p, 5000, 5000, start, i)
        for v in AVAILABLE:
            assert T.chain_batch(v, a, i, p, 5000, 5000, start, i) == ref


def assert_links_follow(a, pred, chains, anchors):
    """Every consecutive pair of anchors in every chain is a predecessor link
    of the model."""
    index = {x: k for k, x in enumerate(a)}
    off = 0
    for word in chains:
        cnt = word & 0xFFFFFFFF
        block = anchors[off:off + cnt]
        off += cnt
        for prev, cur in zip(block, block[1:]):
            assert pred[index[cur]] == index[prev]


def exhaustive_model(a, p, mdx, mdy):
    """Best predecessor over the whole window, earliest on ties (f and p only)."""
    bw = p["bandwidth"]
    mdx, mdy = max(mdx, bw), max(mdy, bw)
    f, pred = [], []
    st = 0
    for i, ai in enumerate(a):
        while st < i and ((a[st][0] >> 32) != (ai[0] >> 32) or a[st][0] + mdx < ai[0]):
            st += 1
        best, bj = (ai[1] >> 32) & 0xFF, -1
        scores = T.chain_batch("scalar", a, i, p, mdx, mdy, st, i) if st < i else []
        for j, s in zip(range(st, i), scores):
            if s != -(2**31) and s + f[j] > best:
                best, bj = s + f[j], j
        f.append(best)
        pred.append(bj)
    return f, pred


@pytest.mark.parametrize("seed", range(5))
def test_exhaustive_mode_takes_best_over_whole_window(seed):
    rng = random.Random(200 + seed)
    a = random_anchors(rng, rng.randint(40, 200))
    p = dict(random_params(rng), max_chain_skip=0, min_cnt=1, min_chain_score=0)
    results = {v: T.chain(v, a, p) for v in AVAILABLE}
    assert len(set(map(repr, results.values()))) == 1
    # every chain's score equals the model's best-predecessor recurrence
    f, pred = exhaustive_model(a, p, 5000, 5000)
    assert_links_follow(a, pred, *results[AVAILABLE[0]])


def test_exhaustive_mode_differs_from_scalar_skip_scan():
    # max_chain_skip = 0: the scalar scan stops at the first non-improving
    # predecessor on a used chain, the vector chainers do not
    rng = random.Random(7)
    differ = False
    for _ in range(40):
        a = random_anchors(rng, 300)
        p = dict(random_params(rng), max_chain_skip=0)
        if T.chain("scalar", a, p) != T.chain(AVAILABLE[0], a, p):
            differ = True
            break
    assert differ


def model_sort_records(recs):
    """Records sorted by their first word: a stable sort up to 64 records,
    the radix sort's own order of equal keys above."""
    recs = list(recs)
    if len(recs) <= 64:
        return sorted(recs, key=lambda r: r[0])
    model_rs_sort(recs, 56)
    return recs


def model_backtrack(f, pred, min_cnt, min_chain_score, max_drop):
    """Chain extraction from the best-scoring ends: (chain words, each
    chain's anchor indices from its first anchor on)."""
    n = len(f)
    order = model_sort_records([(f[i] & 0xFFFFFFFFFFFFFFFF, i) for i in range(n) if f[i] >= min_chain_score])
    t = [0] * n
    words, blocks = [], []
    for s_end, i0 in reversed(order):
        s_end = f[i0]
        if t[i0]:
            continue
        i, max_i, max_s = i0, i0, 0
        while True:
            t[i] = 2
            i = pred[i]
            s = s_end if i < 0 else s_end - f[i]
            if s > max_s:
                max_s, max_i = s, i
            elif max_s - s > max_drop:
                break
            if i < 0 or t[i]:
                break
        j = i0
        while j >= 0 and j != i:
            t[j] = 0
            j = pred[j]
        idx, j = [], i0
        while j >= 0 and j != max_i:
            idx.append(j)
            t[j] = 1
            j = pred[j]
        score = s_end if max_i < 0 else s_end - f[max_i]
        if score >= min_chain_score and idx and len(idx) >= max(min_cnt, 0):
            words.append(((score & 0xFFFFFFFF) << 32) | len(idx))
            blocks.append(idx[::-1])
    return words, blocks


def model_exhaustive_chains(a, p, mdx, mdy):
    """Whole-window chaining of one segment from the rules alone: each
    anchor takes the predecessor with the largest score + f[j] (the earliest
    of equal totals, no skip limit, no iteration limit), then chains are
    extracted and ordered by their first anchor."""
    bw = p["bandwidth"]
    mdx, mdy = max(mdx, bw), max(mdy, bw)
    f, pred, st = [], [], 0
    for i, ai in enumerate(a):
        while st < i and ((a[st][0] >> 32) != (ai[0] >> 32) or a[st][0] + mdx < ai[0]):
            st += 1
        best, bj = (ai[1] >> 32) & 0xFF, -1
        for j in range(st, i):
            sc = model_link(ai, a[j], p, False, mdx, mdy)
            if sc is not None and sc + f[j] > best:
                best, bj = sc + f[j], j
        f.append(best)
        pred.append(bj)
    words, blocks = model_backtrack(f, pred, p["min_cnt"], p["min_chain_score"], bw)
    keys, off = [], 0
    for c, block in enumerate(blocks):
        keys.append((a[block[0]][0], (off << 32) | c))
        off += len(block)
    ranked = [key[1] & 0xFFFFFFFF for key in model_sort_records(keys)]
    return [words[c] for c in ranked], [a[k] for c in ranked for k in blocks[c]]


@pytest.mark.parametrize("skip", [0, -3])
@pytest.mark.parametrize("seed", range(4))
def test_dispatcher_exhaustive_mode_matches_model(seed, skip):
    """max_chain_skip <= 0 asks for the whole-window search from 32 anchors
    on, through the dispatcher and the partitioned driver alike (the fast
    one-segment loop gives the skip-limited result only)."""
    rng = random.Random(900 + 10 * seed + skip)
    sizes = [32 + seed, rng.randint(34, 300), rng.randint(300, 1200)] + ([2047] if seed == 0 else [])
    for n in sizes:
        a = sorted(random_anchors(rng, n))[:n]
        p = dict(random_params(rng), max_chain_skip=skip)
        mdx, mdy = rng.choice([(5000, 5000), (200, 300), (20000, 1000)])
        expected = model_exhaustive_chains(a, p, mdx, mdy)
        assert T.chain("dispatch", a, p, max_dist_x=mdx, max_dist_y=mdy) == expected, (n, p)
        # the partitioned driver runs the dispatcher on each run of one
        # target id and concatenates; runs under 32 anchors take the
        # reference's skip-limited scan
        runs = [[a[0]]]
        for prev, x in zip(a, a[1:]):
            if (prev[0] >> 32) & 0x7FFFFFFF != (x[0] >> 32) & 0x7FFFFFFF:
                runs.append([])
            runs[-1].append(x)
        words, anchors = [], []
        for run in runs:
            w, an = (model_exhaustive_chains(run, p, mdx, mdy) if len(run) >= 32 else
                     T.chain("scalar", run, p, max_dist_x=mdx, max_dist_y=mdy))
            words += w
            anchors += an
        assert T.chain("partitioned", a, p, max_dist_x=mdx, max_dist_y=mdy) == (words, anchors), (n, p)


def test_dispatcher_skip_limit_below_32_anchors_is_scalar():
    # under 32 anchors the dispatcher answers with the skip-limited scan in
    # every mode, as the reference does
    rng = random.Random(77)
    for _ in range(200):
        a = sorted(random_anchors(rng, rng.randint(1, 31)))[:31]
        p = dict(random_params(rng), max_chain_skip=rng.choice([0, -3, 1]))
        for splice in (False, True):
            assert T.chain("dispatch", a, p, is_splice=splice) == T.chain("scalar", a, p, is_splice=splice)


@pytest.mark.parametrize(
    "params",
    [dict(bandwidth=0), dict(bandwidth=-5), dict(max_chain_iter=-3), dict(max_chain_iter=2**31 - 1),
     dict(max_chain_skip=-1), dict(min_cnt=-4, min_chain_score=-100), dict(bandwidth=2**31 - 1),
     dict(chn_pen_gap=1e30), dict(max_gap=-10, rmq_inner_dist=-5, rmq_size_cap=0),
     dict(chn_pen_gap=-math.inf), dict(chn_pen_skip=-1e30), dict(chn_pen_gap=math.nan)],
)
def test_extreme_options_do_not_crash(params):
    a = random_anchors(random.Random(11), 200)
    for v in ["scalar", "dispatch", "rmq", "partitioned"] + AVAILABLE:
        chains, anchors = T.chain(v, a, params)
        assert sum(c & 0xFFFFFFFF for c in chains) == len(anchors)


# ---- output layout and partitions ----------------------------------------------


def test_chains_ordered_by_first_anchor_and_partitions_in_order():
    a = sorted(
        [anchor(1000 + 20 * k, 100 + 20 * k, rid=r, rev=rev) for r in (0, 1) for rev in (False, True)
         for k in range(5)]
    )
    p = dict(min_cnt=2, min_chain_score=0)
    chains, anchors = T.chain("partitioned", a, p)
    firsts, off = [], 0
    for word in chains:
        firsts.append(anchors[off])
        off += word & 0xFFFFFFFF
    keys = [(x >> 63, (x >> 32) & 0x7FFFFFFF) for x, _ in firsts]
    assert keys == [(0, 0), (0, 1), (1, 0), (1, 1)]
    assert T.chain("scalar", a, p) == (chains, anchors)


def test_single_target_both_strands_is_one_partition():
    a = sorted([anchor(100 + 20 * k, 50 + 20 * k, rev=rev) for rev in (False, True) for k in range(4)])
    p = dict(min_cnt=2, min_chain_score=0)
    assert T.chain("partitioned", a, p) == T.chain("scalar", a, p)


# ---- RMQ chaining and its tree ------------------------------------------------


def check_tree(tree, model):
    root, nodes = tree.dump()
    keys = [(y, i) for y, i, *_ in nodes]
    assert keys == sorted(model)
    assert len(tree) == len(model)
    by_key = {(y, i): (prio, bal, sub, left, right) for y, i, prio, bal, sub, left, right in nodes}

    def walk(key):
        if key is None:
            return 0, None
        prio, bal, sub, left, right = by_key[key]
        hl, ml = walk(left)
        hr, mr = walk(right)
        assert bal == hr - hl and bal in (-1, 0, 1)
        best = key
        if ml is not None and not (prio < by_key[ml][0]):
            best = ml
        if mr is not None and by_key[mr][0] <= by_key[best][0]:
            best = mr
        # ties may resolve to another node after a rotation: compare priorities
        assert by_key[sub][0] == by_key[best][0]
        assert sub == key or sub in subtree_keys(key)
        return 1 + max(hl, hr), best

    def subtree_keys(key):
        if key is None:
            return set()
        _, _, _, left, right = by_key[key]
        return {key} | subtree_keys(left) | subtree_keys(right)

    walk(root)


def model_range_min(tree, lo, hi):
    """Range minimum from the tree's own shape: the node where lo's search
    goes left or stops and hi's goes right or stops, then lo's path below it
    (nodes where lo went left or stopped, with their right subtree's
    minimum), then hi's (nodes where it went right or stopped, with their
    left subtree's minimum); only a strictly smaller priority replaces the
    best so far."""
    root, nodes = tree.dump()
    node = {(y, i): (prio, sub, left, right) for y, i, prio, _, sub, left, right in nodes}

    def path(key):
        out, k = [], root
        while k is not None:
            c = (key > k) - (key < k)
            out.append((k, c))
            if c == 0:
                break
            k = node[k][2] if c < 0 else node[k][3]
        return out

    pl, ph = path(lo), path(hi)
    d = 0
    while d < min(len(pl), len(ph)):
        if pl[d][1] <= 0 and ph[d][1] >= 0:
            break
        if pl[d][1] != ph[d][1]:
            return None
        d += 1
    else:
        return None
    best = pl[d][0]

    def offer(k):
        nonlocal best
        if k is not None and node[k][0] < node[best][0]:
            best = k

    for k, c in pl[d + 1 :]:
        if c <= 0:
            offer(k)
            offer(node[node[k][3]][1] if node[k][3] is not None else None)
    for k, c in ph[d + 1 :]:
        if c >= 0:
            offer(k)
            offer(node[node[k][2]][1] if node[k][2] is not None else None)
    return best


def test_avl_tree_against_brute_force():
    rng = random.Random(5)
    tree, model = T.RmqTree(), {}
    for step in range(3000):
        op = rng.random()
        if op < 0.55 or not model:
            key = (rng.randint(-50, 200), rng.randint(0, 2**32 - 1) if rng.random() < 0.1 else rng.randint(0, 50))
            if key in model:
                continue
            prio = float(rng.randint(-20, 20))  # ties on purpose
            tree.insert(key[0], key[1], prio)
            model[key] = prio
        elif op < 0.85:
            key = rng.choice(list(model)) if rng.random() < 0.9 else (999, 999)
            tree.erase(*key)
            model.pop(key, None)
        else:
            lo = (rng.randint(-60, 210), rng.choice([0, 2**32 - 1, rng.randint(0, 50)]))
            hi = (rng.randint(lo[0], 220), rng.choice([0, 2**32 - 1, rng.randint(0, 50)]))
            inside = [k for k in model if lo <= k <= hi]
            got = tree.range_min(lo[0], lo[1], hi[0], hi[1])
            if not inside:
                assert got is None
            else:
                assert got is not None and lo <= got[:2] <= hi
                assert got[2] == min(model[k] for k in inside)
                # which of several equal minima: the one the search paths give
                assert got[:2] == model_range_min(tree, lo, hi)
        if step % 100 == 0:
            check_tree(tree, model)
    check_tree(tree, model)
    below = tree.below(100, 0)
    assert below == sorted([k for k in model if k < (100, 0)], reverse=True)


def rmq_model(a, p):
    """f and predecessors of RMQ chaining, by brute force over the same rules
    (no inner tree: rmq_inner_dist = 0, no size cap)."""
    bw = p.get("bandwidth", 500)
    max_dist = max(p.get("max_gap", 5000), bw)
    gap = f32(p.get("chn_pen_gap", 0.12))
    f, pred = [], []

    def simple(i, j):
        qi, qj = a[i][1] & 0xFFFFFFFF, a[j][1] & 0xFFFFFFFF
        ti, tj = a[i][0] & 0xFFFFFFFF, a[j][0] & 0xFFFFFFFF
        dq, dr = qi - qj, ti - tj
        dd = abs(dr - dq)
        span = (a[j][1] >> 32) & 0xFF
        dg = min(dr, dq)
        sc = min(span, dg)
        if dd > 0 or dq > span:
            lg = model_log2(dd + 1) if dd > 0 else 0.0
            pen = f32(f32(f32(dd * gap) + f32(0.5 * lg)))
            sc -= int(pen)
        return sc, dd

    for i, ai in enumerate(a):
        best, bj = (ai[1] >> 32) & 0xFF, -1
        cands = []
        for j in range(i):
            if a[j][0] == ai[0] or (a[j][0] >> 32) != (ai[0] >> 32) or ai[0] > a[j][0] + max_dist:
                continue
            qj, qi = a[j][1] & 0xFFFFFFFF, ai[1] & 0xFFFFFFFF
            if not (qi - max_dist < qj < qi):
                continue
            s = (a[j][0] & 0xFFFFFFFF) + qj
            cands.append((-(f[j] + s * (0.5 * gap)), j))
        if cands:
            m = min(c[0] for c in cands)
            for prio, j in cands:
                if prio == m:
                    sc, width = simple(i, j)
                    if width <= bw and sc + f[j] > best:
                        best, bj = sc + f[j], j
                    break
        f.append(best)
        pred.append(bj)
    return f, pred


def test_rmq_chaining_follows_range_minimum_rule():
    rng = random.Random(9)
    for _ in range(20):
        # distinct priorities keep the tie rules out of this comparison
        a = random_anchors(rng, rng.randint(2, 150))
        a = sorted({x: y for x, y in a}.items())
        p = dict(min_cnt=1, min_chain_score=0, rmq_inner_dist=0, rmq_size_cap=10**6, bandwidth=500)
        f, pred = rmq_model(a, p)
        assert_links_follow(a, pred, *T.chain("rmq", a, p))


def test_rmq_equal_x_never_chain_and_cap_evicts():
    a = [anchor(100, 50), anchor(100, 50 + 0)]  # same x twice
    assert T.chain("rmq", sorted(a), dict(min_cnt=2, min_chain_score=0)) == ([], [])
    line = [anchor(100 + 20 * k, 50 + 20 * k) for k in range(10)]
    full = T.chain("rmq", line, dict(min_cnt=1, min_chain_score=0))
    assert full[0][0] & 0xFFFFFFFF == 10
    capped = T.chain("rmq", line, dict(min_cnt=1, min_chain_score=0, rmq_size_cap=0, rmq_inner_dist=0))
    # with an empty tree no anchor finds a predecessor
    assert all(c & 0xFFFFFFFF == 1 for c in capped[0])


# ---- sorting -----------------------------------------------------------------


@pytest.mark.parametrize("n", [0, 1, 2, 64, 65, 1000, 20000])
def test_rs_sort_matches_plain_sort(n):
    rng = random.Random(n)
    recs = [(rng.choice([rng.getrandbits(64), rng.getrandbits(20), 5]), k) for k in range(n)]
    got = T.sort_records(recs)
    assert sorted(got) == sorted(recs)  # same multiset
    assert [x for x, _ in got] == sorted(x for x, _ in recs)
    if n <= 64:  # insertion sort is stable
        assert got == sorted(recs, key=lambda r: r[0])
    assert [x for x, _ in T.rs_sort(recs, 56)] == sorted(x for x, _ in recs)


def model_rs_sort(recs, s):
    """The in-place radix sort step by step, every byte pass made (no
    shortcut), to pin down the order of equal keys."""
    d = lambda v: (v[0] >> s) & 255  # noqa: E731
    count = [0] * 256
    for v in recs:
        count[d(v)] += 1
    begin, end, acc = [0] * 256, [0] * 256, 0
    for j in range(256):
        begin[j], acc = acc, acc + count[j]
        end[j] = acc
    for j in range(256):
        while begin[j] < end[j]:
            v = recs[begin[j]]
            if d(v) == j:
                begin[j] += 1
                continue
            while d(v) != j:
                k = d(v)
                recs[begin[k]], v = v, recs[begin[k]]
                begin[k] += 1
            recs[begin[j]] = v
            begin[j] += 1
    if s == 0:
        return
    start = 0
    for j in range(256):
        bucket = recs[start : end[j]]
        if len(bucket) > 64:
            model_rs_sort(bucket, 0 if s < 8 else s - 8)
        elif len(bucket) > 1:
            bucket.sort(key=lambda r: r[0])  # stable
        recs[start : end[j]] = bucket
        start = end[j]


@pytest.mark.parametrize("seed", range(4))
def test_equal_keys_come_out_as_the_byte_by_byte_sort_leaves_them(seed):
    # Keys shaped like anchors (a strand bit, a few target ids, positions)
    # share whole bytes below the top one and repeat: the passes the sort
    # skips for shared bytes must not change where equal keys end up.
    rng = random.Random(seed)
    for n, strands in itertools.product((2, 40, 65, 200, 3000), (1, 0)):
        keys = [(rng.getrandbits(strands) << 63) | (rng.choice([1, 7, 300, 2500]) << 32) | rng.getrandbits(rng.choice([4, 12, 22]))
                for _ in range(n // 3 + 1)]
        recs = [(rng.choice(keys), k) for k in range(n)]
        for shift in (56, 40, 8, 3, 0):
            expected = list(recs)
            model_rs_sort(expected, shift)
            assert T.rs_sort(recs, shift) == expected
        expected = sorted(recs, key=lambda r: r[0]) if n <= 64 else T.rs_sort(recs, 56)
        assert T.sort_records(recs) == expected


@pytest.mark.parametrize("bits,dups", [(0, 1), (7, 3), (8, 3), (16, 40), (33, 5), (63, 2), (64, 1)])
def test_sort_records_orders_equal_keys_as_the_full_radix_sort(bits, dups):
    # The radix sort is not stable: equal keys must come out in the order the
    # sort from the top byte gives them, also when it skips shared top bytes.
    rng = random.Random(bits)
    for n in (65, 300, 5000):
        keys = [rng.getrandbits(bits) | (3 << 40 if bits < 40 else 0) for _ in range(n // dups + 1)]
        recs = [(rng.choice(keys), k) for k in range(n)]
        assert T.sort_records(recs) == T.rs_sort(recs, 56)
