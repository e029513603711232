"""The query pipeline after alignment: filtering, dp_max recalibration,
alignment-level selection and mapping quality."""

import random

import pytest

import tessiqpy
import tessiqpy._testing as T
from align_models import revcomp


@pytest.fixture(scope="module")
def index():
    rng = random.Random(1)
    return tessiqpy.Index.build([(b"t", bytes(rng.choice(b"ACGT") for _ in range(5000)))])


PRIMARY = dict(cigar="1000M", matches=990, block_len=1000, piece_score=900, anchor_count=50, chain_score=900,
               dp_max=1800, dp_sub_score=0, sub_score=0, n_sub=0)


@pytest.mark.parametrize(
    "dp_sub, sub, n_sub, rep_len, expected",
    [(0, 0, 0, 0.0, 60), (1700, 850, 1, 0.0, 52), (1790, 890, 1, 0.0, 5), (1800, 900, 1, 0.0, 0),
     (1700, 850, 1, 900.0, 24)],
)
def test_worked_mapping_qualities(index, dp_sub, sub, n_sub, rep_len, expected):
    r = dict(PRIMARY, dp_sub_score=dp_sub, sub_score=sub, n_sub=n_sub)
    assert T.compute_mapping_qualities([r], [0], index, "map-ont", {}, rep_len) == [expected]


def test_mapping_quality_edges(index):
    p = dict(PRIMARY)
    sec = dict(PRIMARY, is_secondary=True)
    # Results that are not their own parent get 0 (a parent of -1 is none).
    assert T.compute_mapping_qualities([p, sec], [0, 0], index) == [60, 0]
    assert T.compute_mapping_qualities([p, sec], [0, -1], index) == [60, 0]
    # A formula at or below zero still gives 1 when dp_max beats dp_sub_score...
    weak = dict(PRIMARY, piece_score=1, anchor_count=1, dp_max=3, dp_sub_score=2, sub_score=900, n_sub=5)
    assert T.compute_mapping_qualities([weak], [0], index) == [1]
    # ...but not without a CIGAR.
    assert T.compute_mapping_qualities([dict(weak, cigar="")], [0], index) == [0]
    # Without a CIGAR the chain score decides.
    chain_only = dict(PRIMARY, cigar="", piece_score=500, sub_score=0, n_sub=0)
    assert T.compute_mapping_qualities([chain_only], [0], index) == [60]


def test_inversion_quality_is_the_weaker_neighbours(index):
    a = dict(PRIMARY, target_start=100)
    b = dict(PRIMARY, target_start=5000, piece_score=30, anchor_count=3, dp_sub_score=1500, sub_score=700, n_sub=1)
    inv = dict(PRIMARY, target_start=2000, is_inversion=True)
    got = T.compute_mapping_qualities([a, b, inv], [0, 1, 2], index)
    assert got[2] == min(got[0], got[1]) and got[0] != got[1]
    # With two or fewer results it keeps 0.
    assert T.compute_mapping_qualities([a, inv], [0, 1], index)[1] == 0


@pytest.mark.parametrize(
    "fields, qlen, kept",
    [({}, 1000, True), ({"anchor_count": 2}, 1000, False), ({"anchor_count": 2, "is_inversion": True}, 1000, True),
     ({"matches": 39}, 1000, False), ({"dp_max": 79}, 1000, False),
     # clipped at both ends by more than qlen * max_clip_ratio (here 0.2): removed
     ({"query_start": 250, "query_end": 700}, 1000, False), ({"query_start": 250, "query_end": 1000}, 1000, True)],
)
def test_filter_alignment_results(index, fields, qlen, kept):
    r = dict(anchor_count=3, matches=40, dp_max=80, query_start=0, query_end=qlen)
    r.update(fields)
    out = T.filter_alignment_results([r], index, "map-ont", {"max_clip_ratio": 0.2}, qlen)
    assert (len(out) == 1) == kept


def recalc(match, aligned, indel_len=0, indel_count=0, log_sum=0.0, amb=0):
    return dict(match_len=match, aligned_len=aligned, indel_len=indel_len, indel_count=indel_count,
                indel_log_sum=log_sum, n_ambiguous=amb)


def update_model(dp, info, qs, qe, qlen, a, b):
    """The recalibration rules, written out plainly."""
    if len(dp) < 2:
        return dp
    i = dp.index(max(dp))
    best, second = dp[i], max(v for k, v in enumerate(dp) if k != i)
    f09 = 0.8999999761581421
    if best < 0 or second < 0 or qlen * f09 > max(qe[i] - qs[i], 0) or f09 * best > second:
        return dp
    r = info[i]
    n = r["n_ambiguous"] + r["aligned_len"] - r["indel_len"] + r["indel_count"]
    t = r["match_len"] / n if n > 0 else 0.0
    s = 0.5 / max(0.02, 1 - t)
    if b > s * a:
        s = a / b
    out = []
    for r in info:
        mm = r["n_ambiguous"] + r["aligned_len"] - r["match_len"] - r["indel_len"]
        v = (r["match_len"] - mm * s - (r["indel_count"] * s + r["indel_log_sum"])) * a + 0.499
        out.append(int(v) if v >= 0 else 0)
    return out


@pytest.mark.parametrize("seed", range(30))
def test_update_dp_max_matches_model(seed):
    rng = random.Random(seed)
    n = rng.randint(1, 4)
    base = rng.randint(800, 2000)
    dp = [base - rng.randint(0, 150) for _ in range(n)]
    info = []
    for _ in range(n):
        aligned = rng.randint(900, 1100)
        indel = rng.randint(0, 40)
        info.append(recalc(aligned - indel - rng.randint(0, 80), aligned, indel, rng.randint(0, 10),
                           rng.uniform(0, 30), rng.randint(0, 3)))
    qs = [rng.randint(0, 60) for _ in range(n)]
    qe = [rng.randint(940, 1000) for _ in range(n)]
    got = T.update_dp_max(dp, info, qs, qe, 1000, 2, 4)
    assert got == update_model(dp, info, qs, qe, 1000, 2, 4)


def test_update_dp_max_leaves_clear_winners_and_partial_alignments(index):
    info = [recalc(950, 1000)] * 2
    assert T.update_dp_max([1800, 1000], info, [0, 0], [1000, 1000], 1000, 2, 4) == [1800, 1000]  # not near
    assert T.update_dp_max([1800, 1790], info, [0, 0], [800, 1000], 1000, 2, 4) == [1800, 1790]  # < 90 % covered
    assert T.update_dp_max([1800], info[:1], [0], [1000], 1000, 2, 4) == [1800]


def test_selection_keeps_secondaries_by_ratio_and_best_n(index):
    base = dict(cigar="100M", query_start=0, query_end=1000, target_id=0, target_end=1000, anchor_count=40)
    rs = [dict(base, target_start=0, piece_score=1000, dp_max=1800, hash=5),
          dict(base, target_start=2000, target_end=3000, piece_score=900, dp_max=1700, hash=4),
          dict(base, target_start=4000, target_end=5000, piece_score=100, dp_max=400, hash=3),
          dict(base, target_start=0, piece_score=950, dp_max=1750, hash=2)]  # a copy of the primary
    out, parents = T.assign_parents_and_select(rs, index, "map-ont")
    assert [r["target_start"] for r in out] == [0, 2000]
    assert [r["is_secondary"] for r in out] == [False, True] and parents == [0, 0]
    assert out[0]["dp_sub_score"] == 1700 and out[0]["sub_score"] == 950 and out[0]["n_sub"] == 3
    out, _ = T.assign_parents_and_select(rs, index, "map-ont", {"best_n": 0})
    assert len(out) == 1


def test_selection_of_a_lone_result_keeps_its_chain_competition(index):
    # No other result to compete: the chain-level sub-score and count stand,
    # stale flags are cleared, and the result is its own parent.
    lone = dict(cigar="100M", query_start=0, query_end=1000, target_id=0, target_start=0, target_end=1000,
                anchor_count=40, piece_score=1000, dp_max=1800, chain_sub_score=700, chain_n_sub=2,
                dp_sub_score=55, sub_score=9, n_sub=9, is_secondary=True)
    out, parents = T.assign_parents_and_select([lone], index, "map-ont")
    assert parents == [0]
    r = out[0]
    assert (r["is_secondary"], r["sub_score"], r["n_sub"], r["dp_sub_score"]) == (False, 700, 2, 0)
    out, _ = T.assign_parents_and_select([dict(lone, chain_sub_score=None)], index, "map-ont")
    assert out[0]["sub_score"] == 0


# ---- the whole pipeline on real alignments -----------------------------------------------------


def test_pipeline_ranks_filters_and_qualifies():
    rng = random.Random(5)
    unique = bytes(rng.choice(b"ACGT") for _ in range(20000))
    repeat = bytes(rng.choice(b"ACGT") for _ in range(3000))
    genome = unique[:5000] + repeat + unique[5000:12000] + repeat + unique[12000:]
    index = tessiqpy.Index.build([(b"g", genome)])
    # A read inside the repeat: two equal placements, low quality.
    res = T.process_query(index, b"rep", repeat[500:2500])
    assert len(res) >= 2 and res[0]["mapq"] <= 3 and res[1]["is_secondary"] and res[1]["parent"] == 0
    assert res[0]["first_primary"] == 1 and res[1]["first_primary"] == 0
    # A unique read: one primary at 60.
    res = T.process_query(index, b"u", revcomp(unique[15000:17000]))
    assert [(r["mapq"], r["strand"], r["is_secondary"]) for r in res] == [(60, 1, False)]
    # Without alignment the chain-level order and flags stay, and nothing is filtered.
    res = T.process_query(index, b"rep", repeat[500:2500], "map-ont", {}, {"do_cigar": False})
    assert [r["cigar"] for r in res] == ["", ""] and res[1]["is_secondary"] and res[1]["parent"] == 0
    assert all(r["score"] == r["dp_max"] == r["chain_score"] for r in res)
    # With all chains, every result is primary or secondary without a parent.
    res = T.process_query(index, b"rep", repeat[500:2500], "map-ont", {"flags_or": 0x800000})
    assert all((r["parent"] is None) == r["is_secondary"] for r in res)
    # No mapping: no results.
    assert T.process_query(index, b"n", b"N" * 300) == []
