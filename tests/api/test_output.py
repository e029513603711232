"""SAM and PAF output: the writers of tessiqpy.io, Mapping.to_sam/to_paf and
pysam records, on a small genome whose reads give every kind of record
(forward, reverse, secondary, supplementary, z-drop split, spliced,
unmapped). Oracles: a plain model of the SAM rules (sam_model), NM/MD
recomputed from SEQ and the reference, samtools and pysam."""

import io
import random
import shutil
import subprocess
import sys

import pytest

import tessiqpy
from tessiqpy import Aligner, Index, Preset
from tessiqpy.io import PafWriter, SamWriter, parse_read_group, sam_header
from sam_model import (expected_sam, parse_paf, parse_sam, query_length, ref_span, revcomp, walk_nm_md)
from gene_fixture import four_exon_gene

needs_samtools = pytest.mark.skipif(not shutil.which("samtools"), reason="needs samtools")


def rand_seq(rng, n):
    return bytes(rng.choice(b"ACGT") for _ in range(n))


def mutate(rng, s, rate=0.02):
    """Substitutions and 1-3 base insertions and deletions at `rate`."""
    out, i = bytearray(), 0
    while i < len(s):
        r = rng.random()
        if r < rate * 0.6:
            out.append(rng.choice([b for b in b"ACGT" if b != s[i]]))
            i += 1
        elif r < rate * 0.8:
            out += rand_seq(rng, rng.randint(1, 3))
        elif r < rate:
            i += rng.randint(1, 3)
        else:
            out.append(s[i])
            i += 1
    return bytes(out)


def quals(rng, n):
    return bytes(rng.randint(33, 74) for _ in range(n))


class World:
    """Two chromosomes sharing a 3 kb repeat, and reads of every kind."""

    def __init__(self):
        rng = random.Random(11)
        repeat = rand_seq(rng, 3000)
        chr1 = bytearray(rand_seq(rng, 60000))
        chr2 = bytearray(rand_seq(rng, 40000))
        chr1[10000:13000] = repeat
        chr2[20000:23000] = repeat
        self.genome = {b"chr1": bytes(chr1), b"chr2": bytes(chr2)}
        self.aligner = Aligner(Index.build(list(self.genome.items())))
        c1, c2 = self.genome[b"chr1"], self.genome[b"chr2"]
        middle = bytearray(c1[50000:52600])
        middle[1000:1600] = rand_seq(rng, 600)
        with_n = bytearray(mutate(rng, c1[33000:34500]))
        for p in (10, 500, 501, 900):
            with_n[p : p + 1] = b"N"
        with_n[200:260] = with_n[200:260].lower()
        seqs = {
            "fwd": mutate(rng, c1[30000:32000]),
            "rev": revcomp(mutate(rng, c1[40000:42500])),
            "repeat": c1[10500:12500],
            "chimera": mutate(rng, c1[45000:46500]) + revcomp(mutate(rng, c2[5000:6500])),
            "zdrop": bytes(middle),
            "with_n": bytes(with_n),
            "unmapped": rand_seq(rng, 800),
            "clipped": rand_seq(rng, 150) + mutate(rng, c2[30000:31200]) + rand_seq(rng, 90),
        }
        self.reads = [(name.encode(), s, quals(rng, len(s))) for name, s in seqs.items()]
        # One mapping call per read; every test formats these same objects.
        self.maps = {name: list(self.aligner.map(name, s)) for name, s, _ in self.reads}


@pytest.fixture(scope="module")
def world():
    return World()


def sam_text(world, with_qual=True):
    out = io.BytesIO()
    w = SamWriter(out, world.aligner, command_line="tessiq test\trun")
    for name, seq, qual in world.reads:
        w.write(name, seq, world.maps[name], qual if with_qual else None)
    w.close()
    return out.getvalue().decode()


def flat(rec):
    return [rec[k] for k in ("qname", "flag", "rname", "pos", "mapq", "cigar", "rnext", "pnext", "tlen", "seq",
                             "qual")] + [{k: v for k, v in rec["tags"].items() if k != "de"}]


# ---- the records against the model ----------------------------------------------------


def test_fixture_has_every_kind_of_record(world):
    _, recs = parse_sam(sam_text(world))
    by = {}
    for r in recs:
        by.setdefault(r["qname"], []).append(r)
    flags = {r["flag"] for r in recs}
    assert 4 in flags and 16 in {f & 16 for f in flags}
    assert any(r["flag"] & 256 for r in by["repeat"])
    assert any(r["flag"] & 2048 for r in by["chimera"]) and "SA" in by["chimera"][0]["tags"]
    # The random middle breaks the alignment into two pieces: one record
    # represents the read, the other is supplementary; the pipeline marks
    # both as pieces of a split.
    zd = [m for m in world.maps[b"zdrop"] if m.is_primary]
    assert len(zd) == 2 and all(m.is_supplementary for m in zd)
    assert sorted(r["flag"] & 2048 for r in by["zdrop"] if not r["flag"] & 256) == [0, 2048]
    assert "H" in "".join(r["cigar"] for r in recs) and "S" in by["clipped"][0]["cigar"]


@pytest.mark.parametrize("with_qual", [True, False])
def test_sam_records_follow_the_rules(world, with_qual):
    _, recs = parse_sam(sam_text(world, with_qual))
    expected = []
    for name, seq, qual in world.reads:
        expected += expected_sam(name, seq, qual if with_qual else None, world.maps[name])
    got = [flat(r) for r in recs]
    # SEQ of the read with N and lower case: letters kept as they are.
    assert got == expected


def test_sam_header(world):
    header, _ = parse_sam(sam_text(world))
    assert header == ["@HD\tVN:1.6\tSO:unsorted\tGO:query", "@SQ\tSN:chr1\tLN:60000", "@SQ\tSN:chr2\tLN:40000",
                      f"@PG\tID:tessiq\tPN:tessiq\tVN:{tessiqpy.__version__}\tCL:tessiq test run"]
    assert sam_header(world.aligner, "x\ny").splitlines()[-1].endswith("CL:x y")


def test_read_group_in_header_and_on_every_record(world, tmp_path):
    plain = sam_text(world).splitlines()
    out = io.BytesIO()
    w = SamWriter(out, world.aligner, command_line="tessiq test\trun", read_group="@RG\\tID:run 1\tSM:s1")
    for name, seq, qual in world.reads:
        w.write(name, seq, world.maps[name], qual)
    w.write(b"", b"", [])  # an unmapped record carries it too
    lines = out.getvalue().decode().splitlines()
    n_sq = sum(line.startswith("@SQ") for line in plain)
    assert lines[1 + n_sq] == "@RG\tID:run 1\tSM:s1" and lines[2 + n_sq].startswith("@PG")
    records = [line for line in lines if not line.startswith("@")]
    assert [r.removesuffix("\tRG:Z:run 1") for r in records[:-1]] == [r for r in plain if not r.startswith("@")]
    assert all(r.endswith("\tRG:Z:run 1") for r in records)
    if shutil.which("samtools"):
        path = tmp_path / "rg.sam"
        path.write_text("\n".join(lines) + "\n")
        count = subprocess.run(["samtools", "view", "-c", "-r", "run 1", str(path)], capture_output=True, text=True,
                               check=True)
        assert int(count.stdout) == len(records)


@pytest.mark.parametrize("line, expected", [
    ("@RG\tID:a", ("@RG\tID:a", "a")),
    ("@RG\\tID:a\\tSM:b c", ("@RG\tID:a\tSM:b c", "a")),
    ("@RG\tSM:b\tID:x:y", ("@RG\tSM:b\tID:x:y", "x:y")),
    ("RG\tID:a", ValueError), ("@RG ID:a", ValueError), ("@RG\tSM:b", ValueError), ("@RG\tID:", ValueError),
    ("@RG\tID:a\tID:b", ValueError), ("@RG\tID:a\n@RG\tID:b", ValueError),
])
def test_parse_read_group(line, expected):
    if expected is ValueError:
        with pytest.raises(ValueError):
            parse_read_group(line)
    else:
        assert parse_read_group(line) == expected


def test_sequence_and_tags_agree_with_the_reference(world):
    """NM and MD recomputed by walking each CIGAR over SEQ and the reference:
    wrong clipping or a missing reverse complement would not survive this."""
    _, recs = parse_sam(sam_text(world))
    reads = {n.decode(): s for n, s, _ in world.reads}
    checked = 0
    for r in recs:
        if r["flag"] & (4 | 256):
            continue
        ref = world.genome[r["rname"].encode()]
        nm, md = walk_nm_md(r["seq"], ref, r["pos"] - 1, r["cigar"].replace("H", "S") if "H" not in r["cigar"]
                            else "".join(f"{n}{op}" for n, op in _ops(r["cigar"]) if op != "H"))
        assert (nm, md) == (r["tags"]["NM"], r["tags"]["MD"]), r["qname"]
        assert query_length(r["cigar"]) == len(reads[r["qname"]])
        aligned = sum(n for n, op in _ops(r["cigar"]) if op in "MI=X")
        soft = sum(n for n, op in _ops(r["cigar"]) if op == "S")
        assert len(r["seq"]) == aligned + soft
        checked += 1
    assert checked >= 9


def _ops(cigar):
    from sam_model import cigar_ops

    return cigar_ops(cigar)


def test_paf_columns_match_the_sam_records(world):
    out = io.BytesIO()
    with PafWriter(out) as paf:
        for name, seq, qual in world.reads:
            paf.write(name, seq, world.maps[name], qual)
    pafs = parse_paf(out.getvalue().decode())
    _, recs = parse_sam(sam_text(world))
    mapped = [r for r in recs if not r["flag"] & 4]
    assert len(pafs) == len(mapped) and "unmapped" not in {p["qname"] for p in pafs}
    lengths = {n.decode(): len(s) for n, s, _ in world.reads}
    for p, r in zip(pafs, mapped):
        ops = _ops(r["cigar"])
        rev = bool(r["flag"] & 16)
        left = ops[0][0] if ops[0][1] in "SH" else 0
        right = ops[-1][0] if ops[-1][1] in "SH" else 0
        qs, qe = (right, lengths[p["qname"]] - left) if rev else (left, lengths[p["qname"]] - right)
        core = "".join(f"{n}{op}" for n, op in ops if op not in "SH")
        assert (p["qname"], p["qlen"], p["qstart"], p["qend"], p["strand"]) == (
            r["qname"], lengths[r["qname"]], qs, qe, "-" if rev else "+")
        assert (p["tname"], p["tstart"], p["tend"], p["mapq"]) == (
            r["rname"], r["pos"] - 1, r["pos"] - 1 + ref_span(r["cigar"]), r["mapq"])
        assert p["tlen"] == len(world.genome[p["tname"].encode()])
        for tag in ("NM", "AS", "tp", "cs", "de"):
            assert p["tags"][tag] == r["tags"][tag]
        assert p["tags"]["cg"] == core
        assert p["block"] >= p["matches"] > 0


def test_single_record_helpers(world):
    out = io.BytesIO()
    with PafWriter(out) as paf:
        for name, seq, _ in world.reads:
            paf.write(name.decode(), seq.decode(), world.maps[name])
    lines = iter(out.getvalue().decode().splitlines())
    for name, seq, qual in world.reads:
        for m in world.maps[name]:
            assert m.to_paf(name, len(seq)) == next(lines)
    # A lone record takes its flags from itself: the pieces of the z-drop
    # split are both supplementary there, while the writer keeps one as the
    # representative record.
    name, seq, qual = next(r for r in world.reads if r[0] == b"zdrop")
    pieces = [m for m in world.maps[name] if m.is_primary]
    lone = [parse_sam(m.to_sam(name, seq, qual))[1][0] for m in pieces]
    assert [r["flag"] & 2048 for r in lone] == [2048, 2048]
    assert all("SA" not in r["tags"] for r in lone)
    fwd = next(r for r in world.reads if r[0] == b"rev")
    m = world.maps[b"rev"][0]
    line = m.to_sam(fwd[0], fwd[1], fwd[2])
    assert line == next(x for x in sam_text(world).splitlines() if x.startswith("rev\t"))


@pytest.mark.parametrize(
    "call, exc",
    [(lambda m: m.to_paf(b"q", 10), ValueError), (lambda m: m.to_sam(b"q", b"ACGT"), ValueError),
     (lambda m: m.to_paf(1, 10), TypeError), (lambda m: m.to_paf(b"q", -1), OverflowError),
     (lambda m: m.to_sam(b"q", None), TypeError)],
)
def test_single_record_helpers_refuse_bad_arguments(world, call, exc):
    with pytest.raises(exc):
        call(world.maps[b"fwd"][0])


def test_writers_refuse_other_objects(world):
    w = SamWriter(io.BytesIO(), world.aligner)
    with pytest.raises(TypeError, match="Mapping"):
        w.write(b"q", b"ACGT", [object()])
    # Mappings of another read that reach past this one.
    with pytest.raises(ValueError):
        w.write(b"q", b"ACGT", world.maps[b"fwd"])


def _bam_writer(path, aligner):
    pytest.importorskip("pysam")
    from tessiqpy.io import BamWriter

    return BamWriter(path, aligner)


WRITERS = {
    "sam": lambda path, aligner: SamWriter(path, aligner),
    "bam": _bam_writer,
}


@pytest.mark.parametrize("writer", list(WRITERS))
@pytest.mark.parametrize("mapped", [True, False], ids=["mapped", "unmapped"])
@pytest.mark.parametrize("skew", [-1, 1])
def test_qualities_of_another_length_are_refused(world, tmp_path, writer, mapped, skew):
    """A quality string that does not fit the bases would be lost (SAM says
    '*'): every writer refuses the read instead and writes none of it."""
    name, seq, qual = world.reads[0]
    maps = world.maps[name] if mapped else []
    bad = (qual + b"I")[: len(seq) + skew]
    path = tmp_path / f"q.{writer}"
    w = WRITERS[writer](str(path), world.aligner)
    with pytest.raises(ValueError, match=f"^read '{name.decode()}' has {len(bad)} quality characters for "
                                         f"{len(seq)} bases$"):
        w.write(name, seq, maps, bad)
    w.write(name, seq, maps, qual)
    w.close()
    if writer == "sam":
        written = [line for line in path.read_text().splitlines() if not line.startswith("@")]
    else:
        import pysam

        with pysam.AlignmentFile(str(path)) as f:
            written = [a.to_string() for a in f]
    assert len(written) == max(len(maps), 1)  # the refused call wrote nothing
    if mapped:
        with pytest.raises(ValueError, match="quality characters"):
            maps[0].to_sam(name, seq, bad)


@pytest.mark.parametrize("writer", list(WRITERS) + ["header"])
def test_a_reference_with_a_name_twice_is_refused(tmp_path, writer):
    """Two targets of one name make a header that SAM readers refuse and
    records that cannot say which copy they mean."""
    rng = random.Random(3)
    aligner = Aligner(Index.build([(b"chrA", rand_seq(rng, 5000)), (b"chrB", rand_seq(rng, 5000)),
                                   (b"chrA", rand_seq(rng, 5000))]))
    expected = "^the reference has more than one sequence named 'chrA' \\(SAM needs unique @SQ names\\)$"
    with pytest.raises(ValueError, match=expected):
        if writer == "header":
            sam_header(aligner)
        else:
            WRITERS[writer](str(tmp_path / f"d.{writer}"), aligner)


def test_writer_to_path_and_empty_query(world, tmp_path):
    path = tmp_path / "o.sam"
    with SamWriter(path, world.aligner, command_line="") as w:
        w.write(b"", b"", [])
    text = path.read_text()
    assert text.splitlines()[-1] == "*\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*"
    assert "CL:" not in text


# ---- spliced --------------------------------------------------------------------------


@pytest.fixture(scope="module")
def spliced():
    g, tx = four_exon_gene()
    aligner = Aligner(Index.build([(b"chr", g)], k=15, w=5), preset=Preset.Splice)
    reads = [(b"tx", tx), (b"tx_rc", revcomp(tx))]
    out = io.BytesIO()
    w = SamWriter(out, aligner, command_line="")
    for name, seq in reads:
        w.write(name, seq, aligner.map(name, seq))
    return g, out.getvalue().decode()


def test_spliced_records(spliced):
    g, text = spliced
    _, recs = parse_sam(text)
    for r in recs:
        if r["flag"] & 256:
            continue
        assert r["pos"] == 3001 and [n for n, op in _ops(r["cigar"]) if op == "N"] == [700, 700, 700]
        assert r["tags"]["ts"] in "+-"
        assert walk_nm_md(r["seq"], g, r["pos"] - 1, r["cigar"]) == (r["tags"]["NM"], r["tags"]["MD"])
    assert {r["flag"] & 16 for r in recs if not r["flag"] & 256} == {0, 16}


# ---- independent tools ----------------------------------------------------------------


def write_reference(path, genome):
    with open(path, "wb") as f:
        for name, s in genome.items():
            f.write(b">" + name + b"\n" + s + b"\n")


@needs_samtools
def test_samtools_accepts_the_output_and_agrees_on_md_and_nm(world, spliced, tmp_path):
    sam = tmp_path / "o.sam"
    sam.write_text(sam_text(world))
    ref = tmp_path / "ref.fa"
    write_reference(ref, world.genome)
    run = lambda *a: subprocess.run(["samtools", *map(str, a)], capture_output=True, text=True, check=True)
    view = run("view", "--no-PG", "-h", sam)
    assert view.stderr == "" and len(view.stdout.splitlines()) == len(sam.read_text().splitlines())
    _, recs = parse_sam(sam.read_text())
    stat = run("flagstat", sam).stdout
    n_reads = len(world.reads)
    secondary = sum(1 for r in recs if r["flag"] & 256)
    supplementary = sum(1 for r in recs if r["flag"] & 2048)
    assert f"{n_reads} + 0 primary\n" in stat
    assert f"{secondary} + 0 secondary\n" in stat and f"{supplementary} + 0 supplementary\n" in stat
    assert f"{n_reads - 1} + 0 primary mapped" in stat  # all but the random read
    bam = tmp_path / "o.bam"
    run("view", "-b", "-o", bam, sam)
    run("quickcheck", bam)
    # calmd recomputes MD and NM and reports every record where they differ.
    calmd = run("calmd", "--no-PG", sam, ref)
    assert "different" not in calmd.stderr
    assert calmd.stdout.count("\n") == view.stdout.count("\n")
    g, text = spliced
    sam2, ref2 = tmp_path / "s.sam", tmp_path / "s.fa"
    sam2.write_text(text)
    write_reference(ref2, {b"chr": g})
    assert "different" not in run("calmd", sam2, ref2).stderr


def _segment_fields(a):
    return (a.query_name, a.flag, a.reference_name, a.reference_start, a.mapping_quality, a.cigarstring,
            a.query_sequence, None if a.query_qualities is None else list(a.query_qualities),
            sorted(a.get_tags()))


def test_pysam_reads_sam_and_bam_back(world, tmp_path):
    pysam = pytest.importorskip("pysam")
    from tessiqpy.io import BamWriter, pysam_header, to_pysam

    sam = tmp_path / "o.sam"
    sam.write_text(sam_text(world))
    bam = tmp_path / "o.bam"
    with BamWriter(bam, world.aligner, command_line="tessiq test\trun") as w:
        for name, seq, qual in world.reads:
            w.write(name, seq, world.maps[name], qual)
    with pysam.AlignmentFile(str(sam)) as f_sam, pysam.AlignmentFile(str(bam)) as f_bam:
        assert str(f_sam.header) == str(f_bam.header)
        from_sam = [_segment_fields(a) for a in f_sam]
        from_bam = [_segment_fields(a) for a in f_bam]
    assert from_sam == from_bam and len(from_sam) == len(parse_sam(sam.read_text())[1])
    # Fields as the text has them.
    _, recs = parse_sam(sam.read_text())
    for fields, r in zip(from_sam, recs):
        assert fields[:6] == (r["qname"], r["flag"], None if r["rname"] == "*" else r["rname"], r["pos"] - 1,
                              r["mapq"], None if r["cigar"] == "*" else r["cigar"])
        assert fields[6] == (None if r["seq"] == "*" else r["seq"])
        assert {t for t, _ in fields[8]} == set(r["tags"])
    header = pysam_header(world.aligner, "x")
    segs = []
    for name, seq, qual in world.reads:
        segs += to_pysam(name, seq, world.maps[name], header, qual)
    assert [s.to_string() for s in segs] == [
        line for line in sam_text(world).splitlines() if not line.startswith("@")]
    assert header.references == ("chr1", "chr2") and header.lengths == (60000, 40000)
    # A read group reaches the BAM header and every BAM record.
    with BamWriter(bam, world.aligner, command_line="x", read_group="@RG\\tID:g1\\tSM:s") as w:
        for name, seq, qual in world.reads:
            w.write(name, seq, world.maps[name], qual)
    with pysam.AlignmentFile(str(bam)) as f:
        assert f.header.to_dict()["RG"] == [{"ID": "g1", "SM": "s"}]
        tags = [a.get_tag("RG") for a in f]
    assert tags == ["g1"] * len(from_sam)


# ---- results handed out once ------------------------------------------------------------


def _pair_reads(world, mapped):
    if not mapped:
        rng = random.Random(5)
        return b"lost", rand_seq(rng, 400), rand_seq(rng, 400)
    c1 = world.genome[b"chr1"]
    return b"pair", c1[30000:30400], revcomp(c1[30700:31100])


def _written(kind, world, tmp_path, name, seq1, seq2, first, second):
    """The record lines that writer `kind` writes for one query with the
    mappings `first` (pairs: and mate 2's `second`), and the ValueError it
    raised, if any."""
    error = None
    pair = kind.endswith("_pair")
    if kind in ("sam", "sam_pair", "paf"):
        out = io.BytesIO()
        w = PafWriter(out) if kind == "paf" else SamWriter(out, world.aligner, command_line="")
        try:
            w.write_pair(name, seq1, seq2, first, second) if pair else w.write(name, seq1, first)
        except ValueError as e:
            error = e
        return [line for line in out.getvalue().decode().splitlines() if not line.startswith("@")], error
    pysam = pytest.importorskip("pysam")
    from tessiqpy.io import BamWriter, pysam_header, to_pysam

    if kind == "to_pysam":
        try:
            return [s.to_string() for s in to_pysam(name, seq1, first, pysam_header(world.aligner, ""))], None
        except ValueError as e:
            return [], e
    path = tmp_path / "o.bam"
    with BamWriter(path, world.aligner, command_line="") as w:
        try:
            w.write_pair(name, seq1, seq2, first, second) if pair else w.write(name, seq1, first)
        except ValueError as e:
            error = e
    with pysam.AlignmentFile(str(path)) as f:
        return [a.to_string() for a in f], error


def _partly_read(it):
    next(it, None)
    return it


def _exhausted(it):
    list(it)
    return it


# How the results reach the writer: accepted, or refused because the
# iterator can no longer give all of its mappings.
RESULT_STATES = {
    "fresh iterator": (lambda it: it, True),
    "list": (list, True),
    "partly read": (_partly_read, False),
    "exhausted": (_exhausted, False),
}


@pytest.mark.parametrize("kind", ["sam", "paf", "bam", "to_pysam", "sam_pair", "bam_pair"])
@pytest.mark.parametrize("state", list(RESULT_STATES))
@pytest.mark.parametrize("mapped", [True, False], ids=["mapped", "no mappings"])
def test_writers_refuse_results_already_iterated(world, tmp_path, kind, state, mapped):
    """map_batch's results are single-pass: an iterator read before (say,
    into a DataFrame) would write an unmapped record or only the mappings
    left. Every writer refuses it, writing nothing, and says how to keep
    results; a fresh iterator, also one over no mappings, is written as
    its list is."""
    name, seq1, seq2 = _pair_reads(world, mapped)
    pair = kind.endswith("_pair")

    def results():
        if pair:
            return world.aligner.map_pair(name, seq1, seq2)
        return world.aligner.map(name, seq1), []

    want, _ = _written(kind, world, tmp_path, name, seq1, seq2, *map(list, results()))
    assert len(want) >= (2 if pair else 1) or (kind == "paf" and not mapped)
    prepare, accepted = RESULT_STATES[state]
    first, second = results()
    got, error = _written(kind, world, tmp_path, name, seq1, seq2, prepare(first), second)
    if accepted:
        assert error is None and got == want
    else:
        assert got == [] and error is not None
        assert str(error).startswith(f"the mappings of {name!r} were already iterated: ")
        assert "[list(it) for it in aligner.map_batch(queries)]" in str(error)
    if pair:  # mate 2's results are checked too
        first, second = results()
        got, error = _written(kind, world, tmp_path, name, seq1, seq2, first, prepare(second))
        assert (error is None and got == want) if accepted else (got == [] and error is not None)


def test_a_batch_read_into_rows_then_written_is_refused(world):
    """The trap as met: the batch's results go into rows first, then to the
    writer."""
    queries = [(name, seq) for name, seq, _ in world.reads]
    results = world.aligner.map_batch(queries)
    rows = [(q[0], m.target_start) for q, it in zip(queries, results) for m in it]
    assert rows
    w = SamWriter(io.BytesIO(), world.aligner)
    with pytest.raises(ValueError, match="already iterated"):
        for (name, seq), it in zip(queries, results):
            w.write(name, seq, it)
    kept = [list(it) for it in world.aligner.map_batch(queries)]
    out = io.BytesIO()
    w = SamWriter(out, world.aligner, command_line="tessiq test\trun")
    for (name, seq, qual), maps in zip(world.reads, kept):
        w.write(name, seq, maps, qual)
    assert out.getvalue().decode() == sam_text(world)


# ---- text streams -------------------------------------------------------------------------


@pytest.mark.parametrize("writer", ["sam", "paf"])
def test_writers_take_text_streams(world, tmp_path, capsys, writer):
    """sys.stdout, StringIO and files opened in text mode get the same text
    as a binary file."""
    make = (lambda dest: SamWriter(dest, world.aligner, command_line="x")) if writer == "sam" else PafWriter

    def write(dest):
        with make(dest) as w:
            for name, seq, qual in world.reads:
                w.write(name, seq, world.maps[name], qual)

    binary = io.BytesIO()
    write(binary)
    want = binary.getvalue().decode()
    assert want.count("\n") >= len(world.reads)
    text = io.StringIO()
    write(text)
    assert text.getvalue() == want
    path = tmp_path / "o.txt"
    with open(path, "w") as f:
        write(f)
        assert not f.closed  # a file object given stays open
    assert path.read_text() == want
    capsys.readouterr()
    write(sys.stdout)
    assert capsys.readouterr().out == want


def test_io_comes_with_the_package(tmp_path):
    # In a fresh interpreter: this test session has imported tessiqpy.io already.
    proc = subprocess.run([sys.executable, "-c", "import tessiqpy; print(tessiqpy.io.SamWriter.__name__)"],
                          cwd=tmp_path, capture_output=True, text=True, check=True)
    assert proc.stdout == "SamWriter\n"
