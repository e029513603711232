"""Extreme option values: every field of MapOptions set to the limits of its
type must either map (with consistent results) or be refused with a
ValueError that leaves the aligner's options unchanged. Under the sanitizer
build (tests/sanitize.sh) this also checks that no value makes mapping read
or write out of bounds."""

import math
import random

import pytest

from tessiqpy import Aligner, Index, Preset, Strand
from align_models import cigar_spans, replay_cs, revcomp

GROUPS = ["seeding", "chaining", "scoring", "alignment", "filtering", "pairing"]
U64 = {"mid_occ", "max_occ", "max_max_occ"}
I64 = {"max_sw_mat", "mini_batch_size"}
I32_MIN, I32_MAX = -(2**31), 2**31 - 1


def rand_seq(rng, n):
    return bytes(rng.choice(b"ACGT") for _ in range(n))


@pytest.fixture(scope="module")
def reference():
    rng = random.Random(5)
    chr1 = bytearray(rand_seq(rng, 20000))
    for a in (6000, 7000):  # canonical introns for the spliced read
        chr1[a : a + 2] = b"GT"
        chr1[a + 398 : a + 400] = b"AG"
    chroms = [(b"chr1", bytes(chr1)), (b"chr2", rand_seq(rng, 8000))]
    s = chroms[0][1]
    queries = [
        (b"fwd", s[1000:2200]),
        (b"rev", revcomp(s[3000:3900])),
        (b"short", s[12000:12150]),
        (b"spliced", s[5700:6000] + s[6400:7000] + s[7400:7800]),
        (b"chimera", s[14000:14600] + revcomp(chroms[1][1][2000:2600])),
        (b"junk", b"N" * 50 + s[16000:16500].lower() + b"\x00xyz" * 20 + b"A" * 300),
        (b"empty", b""),
    ]
    return chroms, queries


def fields():
    """(group, name, kind) of every scalar field, read off a live object."""
    rng = random.Random(1)
    opts = Aligner(Index.build([(b"c", rand_seq(rng, 2000))])).options
    out = [("", "mini_batch_size", "i64")]
    for g in GROUPS:
        sub = getattr(opts, g)
        for name in dir(sub):
            if name.startswith("_"):
                continue
            v = getattr(sub, name)
            if isinstance(v, bool):
                kind = "bool"
            elif isinstance(v, float):
                kind = "f32"
            elif isinstance(v, int):
                kind = "u64" if name in U64 else "i64" if name in I64 else "i32"
            else:
                continue
            out.append((g, name, kind))
    return out


EXTREMES = {
    "i32": [0, -1, 1, I32_MIN, I32_MAX],
    "i64": [0, -1, -(2**63), 2**63 - 1],
    "u64": [0, 1, 2**64 - 1],
    "f32": [0.0, -1.0, math.nan, math.inf, -math.inf, 3.0e38],
    "bool": [False, True],
}


def read_all(opts):
    out = {"mini_batch_size": opts.mini_batch_size}
    for g in GROUPS:
        sub = getattr(opts, g)
        for name in dir(sub):
            if not name.startswith("_"):
                v = getattr(sub, name)
                out[f"{g}.{name}"] = "nan" if isinstance(v, float) and math.isnan(v) else v
    return out


def with_value(opts, group, name, value):
    if not group:
        setattr(opts, name, value)
        return opts
    sub = getattr(opts, group)
    setattr(sub, name, value)
    setattr(opts, group, sub)
    return opts


def check_consistent(chroms, query, mappings):
    for m in mappings:
        t = chroms[m.target_id][1]
        assert m.target_name == chroms[m.target_id][0] and m.target_len == len(t)
        assert 0 <= m.target_start <= m.target_end <= len(t)
        assert 0 <= m.query_start <= m.query_end <= len(query)
        assert 0 <= m.mapq <= 255
        if m.cigar is None:
            continue
        assert cigar_spans(m.cigar.decode() if isinstance(m.cigar, bytes) else m.cigar) == (
            m.query_end - m.query_start, m.target_end - m.target_start)
        if m.cs:
            cs = m.cs.decode() if isinstance(m.cs, bytes) else m.cs
            q = query[m.query_start : m.query_end].upper()
            q = bytes(c if c in b"ACGT" else ord("N") for c in q)
            spelled, used = replay_cs(cs, t[m.target_start : m.target_end])
            assert spelled == (revcomp(q) if m.strand == Strand.Reverse else q) and used == m.target_end - m.target_start


def key(m):
    return (m.target_id, m.target_start, m.target_end, m.query_start, m.query_end, m.strand, m.cigar, m.mapq)


# One preset per kernel path (single, dual, splice, assembly scores), with
# its index parameters (w, k).
PRESETS = [(Preset.MapOnt, 10, 15), (Preset.Sr, 11, 21), (Preset.Splice, 5, 15), (Preset.Asm5, 19, 19)]


@pytest.fixture(scope="module")
def aligners(reference):
    chroms, _ = reference
    return {str(p): Aligner(Index.build(chroms, w=w, k=k), preset=p) for p, w, k in PRESETS}


@pytest.mark.parametrize("preset", [p for p, _, _ in PRESETS], ids=str)
def test_every_field_at_the_limits_of_its_type_maps_or_is_refused(reference, aligners, preset):
    chroms, queries = reference
    aligner = aligners[str(preset)]
    original = aligner.options
    before = read_all(original)
    refused = []
    try:
        for group, name, kind in fields():
            for value in EXTREMES[kind]:
                if kind == "bool":
                    value = not getattr(getattr(original, group), name)
                try:
                    aligner.options = with_value(aligner.options, group, name, value)
                except ValueError as e:
                    assert name in str(e) and str(e).startswith("Invalid mapping options: ")
                    assert read_all(aligner.options) == before, (group, name, value)
                    refused.append((name, value))
                    continue
                try:
                    results = [list(aligner.map(n, q)) for n, q in queries]
                    batch = [list(it) for it in aligner.map_batch(queries)]
                    assert [[key(m) for m in ms] for ms in batch] == [[key(m) for m in ms] for ms in results]
                    for (_, q), ms in zip(queries, results):
                        check_consistent(chroms, q, ms)
                finally:
                    aligner.options = original
    finally:
        aligner.options = original
    # Only scoring values the kernels cannot hold are refused.
    assert {n for n, _ in refused} <= {
        "match_score", "mismatch_penalty", "gap_open", "gap_extend", "gap_open2", "gap_extend2",
        "transition", "ambig_penalty", "noncanon_penalty", "junc_bonus", "junc_pen"}
    assert ("match_score", 0) in refused and ("gap_open", -1) in refused


def test_score_limits_are_exact(aligners, reference):
    """2 (gap_open + gap_extend) + match_score must stay below 128 (the DP
    cells are signed bytes); each score must fit a signed byte; splice-site
    scores and bonuses at most 63."""
    chroms, queries = reference
    aligner = aligners[str(Preset.MapOnt)]
    original = aligner.options
    cases = [
        # field, value, accepted (map-ont: match 2, gap_extend 2)
        ("match_score", 0, False), ("match_score", 1, True), ("match_score", 115, True),
        ("match_score", 116, False),
        ("gap_open", 60, True), ("gap_open", 61, False), ("gap_open", -1, False),
        ("gap_extend", 58, True), ("gap_extend", 59, False),
        ("gap_open2", 127 - 1, True), ("gap_open2", 127, False),  # gap_extend2 is 1
        ("gap_extend2", 0, True), ("gap_extend2", -1, False),
        ("mismatch_penalty", 127, True), ("mismatch_penalty", 128, False), ("mismatch_penalty", -1, False),
        ("transition", 127, True), ("transition", 128, False),
        ("ambig_penalty", 0, True), ("ambig_penalty", -5, False),
        ("noncanon_penalty", 63, True), ("noncanon_penalty", 64, False),
        ("junc_bonus", 63, True), ("junc_bonus", 64, False), ("junc_pen", -1, False),
    ]
    try:
        for name, value, accepted in cases:
            if accepted:
                aligner.options = with_value(aligner.options, "scoring", name, value)
                assert getattr(aligner.options.scoring, name) == value
                for n, q in queries:
                    check_consistent(chroms, q, list(aligner.map(n, q)))
            else:
                with pytest.raises(ValueError, match=f"scoring.*{name}|{name}.*must"):
                    aligner.options = with_value(aligner.options, "scoring", name, value)
            aligner.options = original
    finally:
        aligner.options = original
    # The presets' own scores all pass (asm5's second gap pair, 81 + 1, too).
    for a in aligners.values():
        a.options = a.options


def test_spliced_score_limits(aligners, reference):
    """The splice-aware kernel declines scores where an intron is no dearer
    than a one-base gap or two gaps cost less than a mismatch; such options
    were accepted, every gap between anchors was left unaligned, and a
    record's CIGAR covered fewer bases than its coordinates (found by the
    options fuzz target: splice:sr with gap_open 0). Refused now; the
    boundary cases still map with consistent records."""
    chroms, queries = reference
    aligner = aligners[str(Preset.Splice)]
    original = aligner.options
    s = original.scoring
    qe, worst = s.gap_open + s.gap_extend, max(s.mismatch_penalty, s.transition, s.ambig_penalty)
    cases = [
        # changes, accepted
        ({"mismatch_penalty": 2 * qe}, True), ({"mismatch_penalty": 2 * qe + 1}, False),
        ({"transition": 2 * qe + 1}, False), ({"ambig_penalty": 2 * qe + 1}, False),
        ({"gap_open": 0, "gap_extend": 1, "mismatch_penalty": 2}, True),
        ({"gap_open": 0, "gap_extend": 1, "mismatch_penalty": 3}, False),
        ({"gap_open2": qe + 1}, True), ({"gap_open2": qe}, False),
    ]
    assert 2 * qe >= worst and qe < s.gap_open2  # the preset itself passes
    try:
        for changes, accepted in cases:
            o = aligner.options
            for name, value in changes.items():
                o = with_value(o, "scoring", name, value)
            if accepted:
                aligner.options = o
                for n, q in queries:
                    check_consistent(chroms, q, list(aligner.map(n, q)))
            else:
                with pytest.raises(ValueError, match="spliced alignment needs"):
                    aligner.options = o
            aligner.options = original
    finally:
        aligner.options = original
    # the same scores are fine for unspliced mapping
    plain = aligners[str(Preset.MapOnt)]
    kept = plain.options
    try:
        plain.options = with_value(with_value(kept, "scoring", "gap_open", 0), "scoring", "mismatch_penalty", 8)
    finally:
        plain.options = kept


@pytest.mark.parametrize("preset", [p for p, _, _ in PRESETS], ids=str)
@pytest.mark.parametrize(
    "changes",
    [
        # Found by the options fuzz target: with min_cnt <= 0 a z-drop split
        # (here forced by a tiny max_sw_mat) handed on an empty remainder,
        # whose first anchor was then read: a segmentation fault.
        {("chaining", "min_cnt"): 0, ("alignment", "max_sw_mat"): 255},
        {("chaining", "min_cnt"): -5, ("alignment", "max_sw_mat"): 1},
        {("chaining", "min_cnt"): I32_MIN, ("alignment", "zdrop"): 0, ("alignment", "zdrop_inv"): 0},
        {("chaining", "min_cnt"): 0, ("chaining", "min_chain_score"): I32_MIN, ("alignment", "max_sw_mat"): 400},
    ],
    ids=["min_cnt0-sw255", "min_cnt-5-sw1", "min_cnt_min-zdrop0", "min_score_min-sw400"],
)
def test_option_combinations_that_split_alignments_map(reference, aligners, preset, changes):
    chroms, queries = reference
    aligner = aligners[str(preset)]
    original = aligner.options
    try:
        o = aligner.options
        for (group, name), value in changes.items():
            o = with_value(o, group, name, value)
        aligner.options = o
        for n, q in queries:
            check_consistent(chroms, q, list(aligner.map(n, q)))
        for (_, q), it in zip(queries, aligner.map_batch(queries)):
            check_consistent(chroms, q, list(it))
    finally:
        aligner.options = original
