"""Base-level alignment of chain-level mappings: anchor-guided DP, CIGAR
tidying, z-drop splits and continuation pieces, the spliced strand choice,
inversions, and unusual input."""

import random
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tessiqpy
import tessiqpy._testing as T
from align_models import (
    anchor,
    best_stretch,
    cigar_spans,
    fix_bad_ends,
    largest_drop,
    mutate,
    ops_of,
    replay_cs,
    revcomp,
    seed_filter_marks,
)
from gene_fixture import four_exon_gene

enc = T.encode_nt4


def rand_seq(rng, n):
    return bytes(rng.choice(b"ACGT") for _ in range(n))


@pytest.fixture(scope="module")
def genome():
    rng = random.Random(7)
    seq = rand_seq(rng, 40000)
    return seq, tessiqpy.Index.build([(b"t", seq)])


def check_consistent(r, query, target):
    """The CIGAR covers exactly the reported intervals, and cs spells the query."""
    q, t = cigar_spans(r["cigar"])
    assert (q, t) == (r["query_end"] - r["query_start"], r["target_end"] - r["target_start"])
    qseq = query[r["query_start"] : r["query_end"]]
    if r["strand"]:
        qseq = revcomp(qseq)
    if r["cs"]:
        spelled, used = replay_cs(r["cs"], target[r["target_start"] : r["target_end"]])
        assert spelled == qseq.upper()
        assert used == t


# ---- CIGAR tidying -------------------------------------------------------------------


@pytest.mark.parametrize(
    "cigar, query, target, expected, shift",
    [
        # Adjacent I/D runs become one insertion and one deletion.
        ("10M2I3D1I10M", "A" * 23, "C" * 23, "10M3I3D10M", (0, 0)),
        ("10M2D3I1D10M", "A" * 23, "C" * 23, "10M3I3D10M", (0, 0)),
        # Two operations are left alone.
        ("10M2I3D10M", "A" * 22, "C" * 23, "10M2I3D10M", (0, 0)),
        # Leading gaps are removed and move the start.
        ("3D10M", "ACGTACGTAC", "TTTACGTACGTAC", "10M", (0, 3)),
        ("2I10M", "GGACGTACGTAC", "ACGTACGTAC", "10M", (2, 0)),
        ("2I1D10M", "GGACGTACGTAC", "TACGTACGTAC", "10M", (2, 1)),
        # An insertion inside a repeat moves to its leftmost place.
        ("4M2I4M", "ACGTATATGC", "ACGTATGC", "3M2I5M", (0, 0)),
        # ...and one that can move all the way ends up leading, and is removed.
        ("2M2I4M", "ATATGCGC", "ATGCGC", "6M", (2, 0)),
        # A deletion in a homopolymer run moves left too.
        ("5M2D3M", "ACAAAGGT", "ACAAAAAGGT", "2M2D6M", (0, 0)),
    ],
)
def test_fix_cigar(cigar, query, target, expected, shift):
    out, dq, dt = T.fix_cigar(cigar, query.encode(), target.encode(), 0, 0)
    assert out == expected
    assert (dq, dt) == shift
    # The alignment still covers the same bases.
    q, t = cigar_spans(cigar)
    assert cigar_spans(out) == (q - dq, t - dt)


# ---- end trimming --------------------------------------------------------------------


@settings(max_examples=300, deadline=None)
@given(st.data())
def test_fix_bad_ends_matches_model(data):
    n = data.draw(st.integers(1, 12))
    tp, qp, anchors = 1000, 500, []
    for _ in range(n):
        tp += data.draw(st.integers(1, 60))
        qp += data.draw(st.integers(1, 60))
        lj = data.draw(st.integers(0, 9)) == 0
        anchors.append(anchor(tp, qp, data.draw(st.integers(10, 28)), flags=(1 << 40) if lj else 0))
    bw = data.draw(st.integers(10, 600))
    min_match = data.draw(st.integers(0, 200))
    assert T.fix_bad_ends(anchors, bw, min_match) == fix_bad_ends(anchors, bw, min_match)


def test_fix_bad_ends_trims_an_off_diagonal_end():
    # The first anchor sits 60 bases off the diagonal of the others.
    a = [anchor(1000, 100)] + [anchor(1100 + 20 * i, 140 + 20 * i) for i in range(6)]
    assert T.fix_bad_ends(a, 500, 80) == (1, 6)
    assert T.fix_bad_ends(a[:2], 500, 80) == (0, 2)


# ---- the z-drop test ------------------------------------------------------------------


@pytest.mark.parametrize("seed", range(20))
def test_zdrop_answers_by_largest_drop(genome, seed):
    rng = random.Random(seed)
    t = rand_seq(rng, 300)
    # A random middle makes the score drop; the short-read preset never
    # looks for inversions, so the answer is the drop against zdrop alone.
    q = t[:100] + rand_seq(rng, rng.randint(20, 120)) + t[200:]
    cigar = f"100M{len(q) - 200}M100M" if len(q) == 300 else f"100M{len(q) - 200}M100M"
    if len(q) != 300:
        d = len(q) - 300
        cigar = f"150M{d}I150M" if d > 0 else f"150M{-d}D{len(q) - 150}M"
    _, index = genome
    mat = T.build_score_matrix(2, 8, 0, 1)
    drop, _ = largest_drop(enc(q), enc(t), cigar, mat, 12, 2)
    for zdrop in (drop - 1, drop, drop + 1):
        got = T.test_zdrop(q, t, cigar, index, "sr", {"zdrop": zdrop})
        assert got == (1 if drop > zdrop else 0)


def test_zdrop_sees_an_inversion(genome):
    rng = random.Random(3)
    t = rand_seq(rng, 900)
    q = t[:300] + revcomp(t[300:600]) + t[600:]
    _, index = genome
    # Aligned straight through, the inverted middle drops far below the start.
    assert T.test_zdrop(q, t, "900M", index, "map-ont") == 2
    # With the inversion check off (short-read mode) it is an ordinary drop.
    assert T.test_zdrop(q, t, "900M", index, "sr") == 1


# ---- anchor-guided alignment on explicit anchors ---------------------------------------


def test_align_anchors_edges(genome):
    seq, index = genome
    rng = random.Random(11)
    t = seq[1000:3000]
    q = t[200:1200]
    # One anchor: extensions only, both ways, to the whole query.
    one = [anchor(200 + 515, 515)]
    r = T.align_anchors(one, q, t, index, "map-ont")
    assert (r["cigar"], r["query_start"], r["query_end"], r["target_start"]) == ("1000=", 0, 1000, 200)
    assert r["score"] == 2000
    # No anchors: nothing.
    r = T.align_anchors([], q, t, index, "map-ont")
    assert (r["cigar"], r["score"], r["query_end"]) == ("", 0, 0)
    # Short-read mode: the single anchor's span is the one gap, extended both ways.
    sr = T.align_anchors([anchor(200 + 520, 520, 21)], q, t, index, "sr")
    assert (sr["cigar"], sr["query_start"], sr["query_end"]) == ("1000=", 0, 1000)
    # A gap whose DP matrix exceeds max_sw_mat counts as a z-drop: the
    # alignment ends before it, and the rest comes back as a remainder.
    q2 = t[:300] + rand_seq(rng, 20) + t[320:700]
    anchors = [anchor(100 + 20 * i, 100 + 20 * i) for i in range(10)] + [
        anchor(300 + 20 + 40 * i, 300 + 20 + 40 * i) for i in range(1, 10)
    ]
    r = T.align_anchors(anchors, q2, t, index, "map-ont", {"max_sw_mat": 100, "min_dp_len": 10})
    assert r["has_remainder"] == 1
    assert r["query_end"] <= 320 and r["target_end"] <= 320
    assert r["remainder"] == anchors[r["anchor_start"] :]
    assert cigar_spans(r["cigar"]) == (r["query_end"] - r["query_start"], r["target_end"] - r["target_start"])


@pytest.mark.parametrize("preset", ["map-ont", "map-pb", "sr"])
def test_matching_extension_obeys_a_tiny_zdrop(genome, preset):
    # With a z-drop below one gap's cost, the dual-affine kernel stops one
    # anti-diagonal past the first cell even on a perfect match; an end that
    # matches base for base must not skip the kernel and extend through.
    seq, index = genome
    t = seq[1000:3000]
    q = t[200:1200]
    kernel = T.extend_dual_affine_scalar(enc(q[:40]), enc(t[200:260]), 5, [2 if a == b else -4 for a in range(5)
                                         for b in range(5)], 4, 2, 24, 1, -1, 3, 10, 0x40)
    assert kernel["z_dropped"] == 1
    full = T.align_anchors([anchor(200 + 515, 515)], q, t, index, preset)
    assert (full["query_start"], full["query_end"]) == (0, 1000)
    tiny = T.align_anchors([anchor(200 + 515, 515)], q, t, index, preset, {"zdrop": 3})
    assert tiny["query_start"] > 400 and tiny["query_end"] < 600


def test_leading_deletion_of_the_left_extension_is_removed(genome):
    seq, index = genome
    t = seq[5000:6000]
    # The query starts with a base that pairs best after skipping 4 target
    # bases: the extension ends in a deletion, which is not reported.
    q = b"G" + t[105:600]
    r = T.align_anchors([anchor(105 + 300, 1 + 300)], q, t, index, "map-ont")
    assert not re.match(r"^\d+[ID]", r["cigar"])
    assert cigar_spans(r["cigar"]) == (r["query_end"] - r["query_start"], r["target_end"] - r["target_start"])


@settings(max_examples=200, deadline=None)
@given(st.data())
def test_seed_filters_match_model(genome, data):
    seq, index = genome
    # A chain along the diagonal with occasional gaps, some of which cancel.
    n = data.draw(st.integers(2, 40))
    tp = qp = 200
    a = []
    for _ in range(n):
        step = data.draw(st.integers(5, 80))
        g = data.draw(st.sampled_from([0, 0, 0, 5, -5, 15, -15, 40, -40, 120, -120]))
        tp += step + max(-g, 0)
        qp += step + max(g, 0)
        a.append(anchor(tp, qp))
    max_gap = data.draw(st.sampled_from([200, 1000, 5000]))
    # Mode bit 24 aligns through every anchor, so the marks come from the filters alone.
    r = T.align_anchors(a, seq[:qp + 100], seq[:tp + 100], index, "map-ont",
                        {"flags_or": 1 << 24, "max_gap": max_gap})
    marks = [(y >> 40) & 3 for _, y in r["anchors"]]
    assert marks == seed_filter_marks(a, max_gap)


# ---- single-mapping alignment through the query driver ---------------------------------


def test_without_cigar_results_come_from_the_mapping(genome):
    seq, index = genome
    q = seq[3000:5000]
    maps = T.map_query(index, b"q", q)["mappings"]
    res = T.align_mappings(index, b"q", q, "map-ont", {}, {"do_cigar": False})
    assert len(res) == len(maps)
    for r, m in zip(res, maps):
        assert (r["cigar"], r["cs"], r["md"]) == ("", "", "")
        assert r["score"] == r["dp_max"] == r["dp_max0"] == m["score"]
        assert (r["query_start"], r["query_end"], r["target_start"], r["target_end"]) == (
            m["query_start"], m["query_end"], m["target_start"], m["target_end"])
        a = m["anchors"]
        mlen = 15 + sum(min(15, (y2 & 0xFFFFFFFF) - (y1 & 0xFFFFFFFF), (x2 & 0xFFFFFFFF) - (x1 & 0xFFFFFFFF))
                        for (x1, y1), (x2, y2) in zip(a, a[1:]))
        assert r["matches"] == mlen


def test_zdrop_split_gives_adjacent_pieces(genome):
    seq, index = genome
    rng = random.Random(5)
    q = seq[5000:8000] + rand_seq(rng, 600) + seq[8600:11000]
    res = T.align_mappings(index, b"z", q, "map-ont", {}, {"do_cs": True})
    assert [(r["split_flags"], r["split_depth"]) for r in res[:2]] == [(1, 0), (2, 1)]
    a, b = res[:2]
    assert (a["query_start"], a["target_start"]) == (0, 5000)
    assert (b["query_end"], b["target_end"]) == (6000, 11000)
    assert a["query_end"] <= 3100 and b["query_start"] >= 3500
    assert a["chain_score"] == b["chain_score"]
    maps = T.map_query(index, b"z", q)["mappings"]
    assert a["piece_score"] + b["piece_score"] == maps[0]["score"]
    assert a["anchor_count"] + b["anchor_count"] == maps[0]["anchor_count"]
    for r in res[:2]:
        check_consistent(r, q, seq)


def test_inversion_between_two_pieces(genome):
    seq, index = genome
    q = seq[5000:8000] + revcomp(seq[8000:9000]) + seq[9000:12000]
    res = T.align_mappings(index, b"i", q, "map-ont", {}, {"do_cs": True})
    inv = [r for r in res if r["is_inversion"]]
    assert len(inv) == 1
    i = inv[0]
    assert i["strand"] == 1 and i["chain_divergence"] == -1.0
    assert abs(i["query_start"] - 3000) <= 5 and abs(i["query_end"] - 4000) <= 5
    assert abs(i["target_start"] - 8000) <= 5 and abs(i["target_end"] - 9000) <= 5
    check_consistent(i, q, seq)
    # It follows the piece that continues after the inversion.
    k = res.index(i)
    assert res[k - 1]["from_inversion"] and res[k - 1]["split_flags"] == 2
    # Without the inversion step (mode bit 33) the pieces stay, the inversion does not.
    res2 = T.align_mappings(index, b"i", q, "map-ont", {"flags_or": 1 << 33})
    assert not any(r["is_inversion"] for r in res2)


def test_aligning_the_same_mappings_again_gives_the_same_results(genome):
    # The pipeline ranks the chain-level mappings in place and only reads
    # them otherwise: learning introns aligns kept mappings a second time,
    # which must give what the first time gave (pieces of a z-drop split,
    # an inversion, spliced reads on both transcript strands included).
    seq, index = genome
    rng = random.Random(11)
    gene, tx = four_exon_gene()
    gene_index = tessiqpy.Index.build([(b"chr", gene)], k=15, w=5)
    cases = [(index, "map-ont", seq[5000:8000] + rand_seq(rng, 600) + seq[8600:11000]),
             (index, "map-ont", seq[5000:8000] + revcomp(seq[8000:9000]) + seq[9000:12000]),
             (index, "sr", seq[20000:20150]),
             (index, "map-hifi", revcomp(seq[30000:34000])),
             (gene_index, "splice", tx),
             (gene_index, "splice:sr", tx[120:270]),
             (gene_index, "splice:sr", revcomp(tx[330:480]))]
    for idx, preset, q in cases:
        first = T.process_query(idx, b"q", q, preset, {}, {"do_cs": True})
        assert first, preset
        assert T.process_query(idx, b"q", q, preset, {}, {"do_cs": True}, again=True) == first, preset


@pytest.mark.parametrize("preset", ["map-ont", "map-pb", "map-hifi", "sr", "asm5", "asm20", "splice"])
def test_unusual_queries_align_or_come_back_empty(genome, preset):
    seq, index = genome
    rng = random.Random(1)
    queries = [
        b"", b"A", b"N" * 500, b"A" * 3000, seq[:1500].lower(), seq[-1500:],  # target ends
        bytes(rng.randrange(256) for _ in range(800)),  # bytes outside ACGTN
        seq[10000:10300].replace(b"A", b"R"),  # IUPAC codes
        seq[:40] + b"N" * 200 + seq[240:2000],
        revcomp(seq[-800:]) + b"ACGT" * 10,
    ]
    for q in queries:
        for r in T.align_mappings(index, b"q", q, preset, {}, {"do_cs": True, "do_md": True}):
            assert 0 <= r["query_start"] <= r["query_end"] <= len(q)
            assert 0 <= r["target_start"] <= r["target_end"] <= len(seq)
            if r["cigar"]:
                assert cigar_spans(r["cigar"]) == (
                    r["query_end"] - r["query_start"], r["target_end"] - r["target_start"])


# ---- spliced alignment ------------------------------------------------------------------


def gene_model(rng, n_exons=6):
    genome = bytearray(rand_seq(rng, 60000))
    pos, exons, introns = 5000, [], []
    for k in range(n_exons):
        el = rng.randint(80, 300)
        exons.append((pos, pos + el))
        pos += el
        if k < n_exons - 1:
            il = rng.choice([60, 150, 800, 2000, 5000])
            genome[pos : pos + 2] = b"GT"
            genome[pos + il - 2 : pos + il] = b"AG"
            introns.append((pos, pos + il))
            pos += il
    return bytes(genome), exons, introns


def introns_of(r):
    out, t = set(), r["target_start"]
    for op, n in ops_of(r["cigar"]):
        if op == "N":
            out.add((t, t + n))
        if op in "MDN=X":
            t += n
    return out


def test_spliced_reads_recover_introns_and_strand(tmp_path):
    rng = random.Random(3)
    found = total = 0
    found_bed = 0
    for g in range(3):
        genome, exons, introns = gene_model(rng)
        index = tessiqpy.Index.build([(b"chr", genome)], k=15, w=5)
        bed = tmp_path / f"g{g}.bed"
        bed.write_text("".join(f"chr\t{a}\t{b}\tj\t0\t+\n" for a, b in introns))
        tx = b"".join(genome[a:b] for a, b in exons)
        for strand in (0, 1):
            for err in (0.0, 0.02):
                q = mutate(rng, tx, err)
                if strand:
                    q = revcomp(q)
                res = [r for r in T.align_mappings(index, b"r", q, "splice") if r["is_primary"]]
                assert res and res[0]["strand"] == strand
                # The read's own strand is the transcript's (sense) or not.
                assert res[0]["trans_strand"] == (1 if strand == 0 else 2)
                got = set().union(*(introns_of(r) for r in res))
                found += len(got & set(introns))
                total += len(introns)
                res_bed = [r for r in T.align_mappings(index, b"r", q, "splice", bed=str(bed)) if r["is_primary"]]
                found_bed += len(set().union(*(introns_of(r) for r in res_bed)) & set(introns))
                for r in res + res_bed:
                    check_consistent(r, q, genome)
    assert found >= 0.95 * total
    assert found_bed >= found


def test_strand_choice_adjusts_dp_max():
    rng = random.Random(9)
    genome, exons, _ = gene_model(rng)
    index = tessiqpy.Index.build([(b"chr", genome)], k=15, w=5)
    tx = b"".join(genome[a:b] for a, b in exons)
    # splice preset: a = 1, b = 2: a spliced winner gains 3 + 1.
    for r in T.align_mappings(index, b"r", tx, "splice"):
        if r["is_spliced"] and r["trans_strand"] in (1, 2):
            assert r["dp_max"] == r["dp_max0"] + 4
        elif r["is_spliced"] and r["trans_strand"] == 3:
            assert r["dp_max"] == r["dp_max0"] - 3
    # An unspliced read of equal support on both strands is a tie.
    plain = rand_seq(rng, 600)
    index2 = tessiqpy.Index.build([(b"chr", rand_seq(rng, 2000) + plain + rand_seq(rng, 2000))], k=15, w=5)
    res = T.align_mappings(index2, b"p", plain, "splice")
    assert res[0]["trans_strand"] == 3 and not res[0]["is_spliced"]
    assert res[0]["dp_max"] == res[0]["dp_max0"]


# ---- spliced short reads: ends beyond an intron -------------------------------------------


def unique_acceptor(genome, donor, tail):
    """Where `tail` fits after an AG within reach of the donor GT, nearest
    first: the rescue's rule (exact below 12 bases, one mismatch allowed up
    to 24; reach 5000, 10000 or 20000 bases by length), as a plain model."""
    n = len(tail)
    reach = 5000 if n < 8 else 10000 if n < 12 else 20000
    limit = 0 if n < 12 else 1
    hits = []
    for p in range(donor + 30, min(donor + reach, len(genome) - n) + 1):
        if genome[p - 2 : p] == b"AG" and sum(a != b for a, b in zip(genome[p : p + n], tail)) <= limit:
            hits.append(p)
    return hits


@pytest.mark.parametrize("width", [0, 16, 32, 64])
def test_end_placements_match_model(width):
    # The places an end is checked at: every place within the mismatch limit
    # (an N counts as a mismatch) must be among them, and each must have one
    # of the limit + 1 pieces fit exactly. Hits at either edge of the range
    # and ends with mismatches in their first piece included; the search 16,
    # 32 or 64 places at a time (0: as wide as the DP kernels run).
    usable = {"sse2": 16, "sse41": 16, "avx2": 32, "avx512": 64}.get(T.dp_level(), 0)
    if width > usable:
        pytest.skip(f"the CPU or the level cap stops at {usable} places")
    rng = random.Random(12)
    for _ in range(400):
        text = bytes(rng.choice(b"\x00\x01\x02\x03" * 8 + b"\x04") for _ in range(rng.randint(60, 400)))
        limit = rng.randint(0, 2)
        n = rng.randint(2 * (limit + 1), min(46, len(text) // 2))
        first = rng.randint(0, len(text) - n)
        last = rng.randint(first - 1, len(text) - n)
        src = rng.choice([first, last, rng.randint(0, len(text) - n)])
        pat = bytearray(text[src : src + n])
        for _ in range(rng.randint(0, limit + 1)):
            pat[rng.randrange(n)] = rng.randint(0, 4)
        pieces = [(n * k // (limit + 1), n * (k + 1) // (limit + 1)) for k in range(limit + 1)]
        fits = {p for p in range(first, last + 1) if any(text[p + a : p + b] == pat[a:b] for a, b in pieces)}
        close = {p for p in range(first, last + 1)
                 if sum(q > 3 or q != t for q, t in zip(pat, text[p : p + n])) <= limit}
        got = T.end_placements(text, first, last, bytes(pat), limit, width)
        assert got == sorted(set(got)) and close <= set(got) <= fits


@pytest.mark.parametrize("overhang", [6, 9, 14, 23])
@pytest.mark.parametrize("seed", range(3))
def test_short_read_end_across_an_intron(overhang, seed):
    rng = random.Random(overhang * 10 + seed)
    genome = bytearray(rand_seq(rng, 20000))
    # exon 1 ends at 5300, the intron [5300, 6300) is GT..AG, exon 2 follows
    genome[5300:5302], genome[6298:6300] = b"GT", b"AG"
    genome = bytes(genome)
    index = tessiqpy.Index.build([(b"chr", genome)], k=15, w=5)
    read = genome[5300 - (150 - overhang) : 5300] + genome[6300 : 6300 + overhang]
    q = revcomp(read) if seed % 2 else read
    res = [r for r in T.align_mappings(index, b"r", q, "splice:sr", {}, {"do_cs": True}) if r["is_primary"]]
    assert len(res) == 1
    r = res[0]
    check_consistent(r, q, genome)
    hits = unique_acceptor(genome, 5300, genome[6300 : 6300 + overhang])
    # One place fits, or the nearest intron is much shorter than the next.
    if hits[:1] == [6300] and (len(hits) == 1 or hits[1] - 5300 >= 8 * (hits[0] - 5300)):
        assert introns_of(r) == {(5300, 6300)}
        assert (r["query_start"], r["query_end"]) == (0, 150) and r["target_end"] == 6300 + overhang
    else:
        assert (5300, 6300) not in introns_of(r) or overhang >= 12
    # The same end beyond a site that is not canonical stays unaligned.
    odd = genome[:6298] + b"CC" + genome[6300:]
    index2 = tessiqpy.Index.build([(b"chr", odd)], k=15, w=5)
    read2 = odd[5300 - (150 - overhang) : 5300] + odd[6300 : 6300 + overhang]
    q2 = revcomp(read2) if seed % 2 else read2
    r2 = [x for x in T.align_mappings(index2, b"r", q2, "splice:sr") if x["is_primary"]][0]
    assert (5300, 6300) not in introns_of(r2) or overhang >= 12


@pytest.mark.parametrize("overhang", [1, 3, 8])
def test_annotated_introns_place_even_tiny_ends(tmp_path, overhang):
    rng = random.Random(overhang)
    genome = bytearray(rand_seq(rng, 20000))
    genome[5300:5302], genome[6298:6300] = b"GT", b"AG"
    # Exon bases next to the junction that differ from the intron's own
    # first and last base, so that the plain DP cannot align them by chance.
    genome[5299], genome[6300] = ord("C"), ord("C")
    genome = bytes(genome)
    index = tessiqpy.Index.build([(b"chr", genome)], k=15, w=5)
    bed = tmp_path / "j.bed"
    bed.write_text("chr\t5300\t6300\tj\t0\t+\n")
    for q in (genome[5300 - (150 - overhang) : 5300] + genome[6300 : 6300 + overhang],  # end after the intron
              genome[5300 - overhang : 5300] + genome[6300 : 6300 + 150 - overhang]):  # start before it
        plain = [r for r in T.align_mappings(index, b"r", q, "splice:sr") if r["is_primary"]][0]
        if overhang < 5:
            assert not introns_of(plain)
        r = [r for r in T.align_mappings(index, b"r", q, "splice:sr", {}, {"do_cs": True}, bed=str(bed))
             if r["is_primary"]][0]
        assert introns_of(r) == {(5300, 6300)} and (r["query_start"], r["query_end"]) == (0, 150)
        check_consistent(r, q, genome)
