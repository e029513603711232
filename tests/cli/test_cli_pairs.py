"""Paired-end mapping through the command: two files (or one interleaved
file) under -x sr are the mates of pairs. Simulated pairs of known origin
must be placed at least as well as single-end mapping places the same reads,
nearly all properly paired; every record's mate fields must follow the SAM
rules (an independent model, samtools fixmate and flagstat); hand-made pairs
cover rescue, a repeat, an unmapped or empty mate and mates on different
targets; bad input stops the run with one line and no output file."""

import pathlib
import random
import shutil
import subprocess
import sys

import pytest

from pair_model import check_pairs, primaries
from sam_model import parse_sam, revcomp

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "bench" / "data"
sys.path.insert(0, str(ROOT / "bench"))


def tessiq(*args, cwd, stdin=None):
    return subprocess.run([sys.executable, "-m", "tessiqpy", *map(str, args)], cwd=cwd, capture_output=True,
                          input=stdin)


def fastq(records):
    return "".join(f"@{n}\n{s}\n+\n{q if q is not None else 'I' * len(s)}\n" for n, s, q in records).encode()


# ---- simulated pairs of known origin ------------------------------------------------------

@pytest.fixture(scope="module")
def art(tmp_path_factory):
    if not shutil.which("art_illumina") or not (DATA / "ecoli.fa").exists():
        pytest.skip("needs art_illumina and bench/data/ecoli.fa")
    import simulate as S

    d = tmp_path_factory.mktemp("art_pairs")
    pairs = S.simulate_art_pairs(DATA / "ecoli.fa", 3000, seed=5)
    (d / "r_1.fq").write_bytes(fastq((f"{p[0]}/1", p[1], p[2]) for p in pairs))
    (d / "r_2.fq").write_bytes(fastq((f"{p[0]}/2", p[3], p[4]) for p in pairs))
    (d / "inter.fq").write_bytes(fastq(r for p in pairs for r in ((f"{p[0]}/1", p[1], p[2]),
                                                                  (f"{p[0]}/2", p[3], p[4]))))
    truth = {(p[0], 1): p[5] for p in pairs} | {(p[0], 2): p[6] for p in pairs}
    paired = tessiq("map", "-x", "sr", "-a", DATA / "ecoli.fa", "r_1.fq", "r_2.fq", cwd=d)
    assert paired.returncode == 0, paired.stderr
    return d, truth, len(pairs), paired


def placement(records, truth):
    """Fractions of reads placed correctly and properly paired, and the
    wrong placements among mapping quality >= 30 (count, of how many)."""
    correct = proper = hq = hq_wrong = total = 0
    for r in records:
        if r["flag"] & 0x900:
            continue
        total += 1
        proper += bool(r["flag"] & 0x2)
        if r["flag"] & 0x4:
            continue
        name, mate = (r["qname"], 1 if r["flag"] & 0x40 else 2) if r["flag"] & 0x1 else \
            (r["qname"][:-2], int(r["qname"][-1]))
        tname, start, _ = truth[(name, mate)]
        good = r["rname"] == tname and abs(r["pos"] - 1 - start) <= 20
        correct += good
        if r["mapq"] >= 30:
            hq += 1
            hq_wrong += not good
    return correct / total, proper / total, hq_wrong, hq


def test_pairing_places_reads_at_least_as_well_as_single_end(art):
    d, truth, n, paired = art
    single = tessiq("map", "-x", "sr", "-a", "--single", DATA / "ecoli.fa", "r_1.fq", "r_2.fq", cwd=d)
    assert single.returncode == 0 and single.stderr == b""
    _, precs = parse_sam(paired.stdout.decode())
    _, srecs = parse_sam(single.stdout.decode())
    p_correct, p_proper, p_wrong, p_hq = placement(precs, truth)
    s_correct, s_proper, _, _ = placement(srecs, truth)
    assert s_proper == 0 and not any(r["flag"] & 0x1 for r in srecs)
    assert p_correct >= s_correct and p_correct > 0.98
    assert p_proper > 0.97
    assert p_wrong <= 0.001 * p_hq
    # The run's figures on standard error, in one line.
    line = paired.stderr.decode()
    assert line.startswith(f"[tessiq] {n:,} pairs, ") and line.count("\n") == 1
    assert "properly paired, insert size median " in line
    median = float(line.split("median ")[1].split(",")[0])
    assert 370 <= median <= 430  # simulated around 400


def test_mate_fields_follow_the_sam_rules(art):
    d, _, n, paired = art
    _, recs = parse_sam(paired.stdout.decode())
    assert check_pairs(recs) == n
    # Mate 1's records come before mate 2's within each pair, pairs in input order.
    order = [(r["qname"], r["flag"] & 0xC0) for r in recs if not r["flag"] & 0x900]
    assert [f for _, f in order] == [0x40, 0x80] * n


def test_interleaved_file_gives_the_same_records(art):
    d, _, _, paired = art
    inter = tessiq("map", "-x", "sr", "-a", "-p", DATA / "ecoli.fa", "inter.fq", cwd=d)
    assert inter.returncode == 0 and inter.stderr == paired.stderr
    body = lambda text: [l for l in text.decode().splitlines() if not l.startswith("@PG")]
    assert body(inter.stdout) == body(paired.stdout)


@pytest.mark.skipif(not shutil.which("samtools"), reason="needs samtools")
def test_samtools_fixmate_changes_nothing_and_flagstat_counts_agree(art):
    d, _, n, paired = art
    (d / "p.sam").write_bytes(paired.stdout)
    subprocess.run(["samtools", "fixmate", "p.sam", "fm.sam"], cwd=d, check=True, capture_output=True)
    # fixmate may regroup the records of a name and adds tags (MC, ms):
    # compare the eleven fields as multisets.
    fields = lambda text: sorted(tuple(l.split("\t")[:11]) for l in text.splitlines() if not l.startswith("@"))
    assert fields((d / "fm.sam").read_text()) == fields(paired.stdout.decode())
    stat = subprocess.run(["samtools", "flagstat", "p.sam"], cwd=d, check=True, capture_output=True,
                          text=True).stdout
    _, recs = parse_sam(paired.stdout.decode())
    proper = sum(1 for r in recs if r["flag"] & 0x2 and not r["flag"] & 0x900)
    for text in (f"{2 * n} + 0 primary\n", f"{2 * n} + 0 paired in sequencing", f"{n} + 0 read1",
                 f"{n} + 0 read2", f"{proper} + 0 properly paired"):
        assert text in stat


def read_fastq(path):
    lines = path.read_text().splitlines()
    return [(lines[i][1:], lines[i + 1], lines[i + 3]) for i in range(0, len(lines), 4)]


def python_pair_sam(ref, fq1, fq2, batched=True):
    """The records of the pairs mapped and written from Python."""
    import io

    import tessiqpy
    from tessiqpy.io import SamWriter

    aligner = tessiqpy.Aligner.from_fasta(str(ref), tessiqpy.Preset.Sr)
    mates = list(zip(read_fastq(fq1), read_fastq(fq2)))
    names = [m1[0][:-2].encode() for m1, _ in mates]
    if batched:
        results = aligner.map_pairs([(n, m1[1].encode(), m2[1].encode()) for n, (m1, m2) in zip(names, mates)])
    else:
        results = [aligner.map_pair(n, m1[1].encode(), m2[1].encode()) for n, (m1, m2) in zip(names, mates)]
    out = io.BytesIO()
    w = SamWriter(out, aligner, command_line="")
    for n, (m1, m2), (r1, r2) in zip(names, mates, results):
        w.write_pair(n, m1[1], m2[1], r1, r2, m1[2], m2[2])
    return out.getvalue().decode(), aligner, names, mates


def body(text):
    return [l for l in text.splitlines() if not l.startswith("@")]


def test_python_pairs_write_the_command_lines_sam(art):
    d, truth, n, paired = art
    text, aligner, names, mates = python_pair_sam(DATA / "ecoli.fa", d / "r_1.fq", d / "r_2.fq")
    assert body(text) == body(paired.stdout.decode())
    # The pair's facts on the records agree with the SAM fields they give.
    _, recs = parse_sam(paired.stdout.decode())
    prim = primaries(recs)
    r1, r2 = (list(it) for it in aligner.map_pairs([(names[0], mates[0][0][1].encode(),
                                                       mates[0][1][1].encode())])[0])
    for mate, maps, other in ((1, r1, r2), (2, r2, r1)):
        for m in maps:
            assert m.mate == mate and m.is_proper_pair == (r1[0].is_proper_pair and r2[0].is_proper_pair)
            assert (m.mate_target_name, m.mate_target_start, m.mate_strand) == \
                (other[0].target_name, other[0].target_start, other[0].strand)
        assert [m.template_len != 0 for m in maps][1:] == [False] * (len(maps) - 1)
    assert r1[0].template_len == -r2[0].template_len
    # The table: a row per mapped record, in the SAM's order, with its flag and mate fields.
    table = aligner.map_pairs_table([(nm, m1[1].encode(), m2[1].encode()) for nm, (m1, m2) in zip(names, mates)])
    mapped = [r for r in recs if not r["flag"] & 0x4]
    pair_of = {n.decode(): i for i, n in enumerate(names)}
    assert list(zip(table.query_index.tolist(), table.sam_flag.tolist(), table.target_start.tolist(),
                    table.mapq.tolist(), table.template_len.tolist(), table.mate.tolist(),
                    table.mate_target_start.tolist())) == \
        [(pair_of[r["qname"]], r["flag"], r["pos"] - 1, r["mapq"], r["tlen"], 1 if r["flag"] & 0x40 else 2,
          0 if r["flag"] & 0x8 else r["pnext"] - 1) for r in mapped]


def test_python_pairs_hand_made_cases(hand):
    """Unmapped and empty mates, two targets, rescue: map_pair (one pair at a
    time, the options' insert sizes) writes what the command line writes for
    such pairs, and a lone mate's facts are empty."""
    recs, prim, _, d = hand
    text, aligner, names, mates = python_pair_sam(d / "ref.fa", d / "h_1.fq", d / "h_2.fq", batched=False)
    _, precs = parse_sam(text)
    check_pairs(precs)
    mine = primaries(precs)
    for name in prim:
        for a, b in zip(mine[name], prim[name]):
            assert (a["flag"], a["rname"], a["pos"], a["tlen"]) == (b["flag"], b["rname"], b["pos"], b["tlen"]), name
    r1, r2 = (list(it) for it in aligner.map_pair(b"lost", mates[4][0][1].encode(), mates[4][1][1].encode()))
    assert r2 == [] and r1[0].mate == 1 and r1[0].mate_target_name is None and r1[0].mate_strand is None
    assert not r1[0].is_proper_pair and r1[0].template_len == 0
    single = list(aligner.map(b"lost", mates[4][0][1].encode()))
    assert single[0].mate == 0 and single[0].mate_target_name is None


def test_insert_model_looks_past_first_pairs_without_confident_ones():
    """A batch whose first few thousand pairs place no mate (random
    sequence) still estimates its insert sizes from the pairs after them: a
    pair spanning 700 bases, inside the options' 800 but far outside the
    estimated 300 +- 10, is not proper. The mates mapped after the model
    is known are placed as mapped alone."""
    import tessiqpy

    rng = random.Random(7)
    ref = "".join(rng.choice("ACGT") for _ in range(60000))
    aligner = tessiqpy.Aligner(tessiqpy.Index.build([(b"chr", ref.encode())], w=11, k=21), tessiqpy.Preset.Sr)

    def pair(name, start, span):
        return (name.encode(), ref[start:start + 100].encode(), revcomp(ref[start + span - 100:start + span]).encode())

    junk = [(f"j{i}".encode(), "".join(rng.choice("ACGT") for _ in range(100)).encode(),
             "".join(rng.choice("ACGT") for _ in range(100)).encode()) for i in range(2100)]
    good = [pair(f"g{i}", 500 + 250 * i, 300 + rng.randint(-10, 10)) for i in range(200)]
    wide = pair("wide", 30000, 700)
    results = aligner.map_pairs(junk + good + [wide])
    assert all(not list(r1) and not list(r2) for r1, r2 in results[:2100])
    firsts = [list(r1)[0] for r1, _ in results[2100:2300]]
    assert all(m.is_proper_pair for m in firsts)
    w1, w2 = (list(r) for r in results[-1])
    assert (w1[0].target_start, w2[0].target_end) == (30000, 30700)
    assert not w1[0].is_proper_pair and not w2[0].is_proper_pair
    alone = [(m.target_start, m.cigar) for m in aligner.map(wide[0], wide[2])]
    assert alone == [(w2[0].target_start, w2[0].cigar)]
    with_options = list(aligner.map_pair(*wide)[0])
    assert with_options[0].is_proper_pair


@pytest.mark.parametrize("case", ["hand", "art"])
def test_bam_pairs_read_back_as_the_commands_sam(case, request, tmp_path):
    """BamWriter.write_pair: the BAM that pysam reads back holds the
    command's SAM records (unmapped, empty and rescued mates, mates on two
    targets; simulated pairs), field for field and tag for tag."""
    pysam = pytest.importorskip("pysam")
    import tessiqpy
    from tessiqpy.io import BamWriter

    if case == "art":
        d, ref, files = request.getfixturevalue("art")[0], DATA / "ecoli.fa", ("r_1.fq", "r_2.fq")
    else:
        d, ref, files = request.getfixturevalue("hand")[3], "ref.fa", ("h_1.fq", "h_2.fq")
    p = tessiq("map", "-x", "sr", "-a", "-R", RG, "-o", tmp_path / "c.sam", ref, *files, cwd=d)
    assert p.returncode == 0, p.stderr
    aligner = tessiqpy.Aligner.from_fasta(str(d / ref), tessiqpy.Preset.Sr)
    mates = list(zip(read_fastq(d / files[0]), read_fastq(d / files[1])))
    results = aligner.map_pairs([(m1[0][:-2].encode(), m1[1].encode(), m2[1].encode()) for m1, m2 in mates])
    with BamWriter(tmp_path / "py.bam", aligner, command_line="x", read_group=RG) as w:
        for (m1, m2), (r1, r2) in zip(mates, results):
            w.write_pair(m1[0][:-2], m1[1], m2[1], r1, r2, m1[2], m2[2])

    def fields(a):
        return (a.query_name, a.flag, a.reference_name, a.reference_start, a.mapping_quality, a.cigarstring,
                a.next_reference_name, a.next_reference_start, a.template_length, a.query_sequence,
                None if a.query_qualities is None else list(a.query_qualities), sorted(a.get_tags(with_value_type=True)))

    with pysam.AlignmentFile(str(tmp_path / "c.sam")) as sam, pysam.AlignmentFile(str(tmp_path / "py.bam")) as bam:
        assert bam.header.to_dict()["SQ"] == sam.header.to_dict()["SQ"]
        assert bam.header.to_dict()["RG"] == sam.header.to_dict()["RG"]
        expected, got = [fields(a) for a in sam], [fields(a) for a in bam]
    assert got == expected and len(got) >= 2 * len(mates)
    assert {f[1] & 0xC1 for f in got} >= {0x41, 0x81}


def validate_sam(path):
    """Picard's ValidateSamFile (warnings ignored): its report and status."""
    p = subprocess.run(["PicardCommandLine", "ValidateSamFile", f"I={path}", "MODE=VERBOSE", "IGNORE_WARNINGS=true"],
                       capture_output=True, text=True)
    return p.stdout + p.stderr, p.returncode


RG = r"@RG\tID:run1\tSM:s1\tPL:ILLUMINA"


@pytest.mark.skipif(not shutil.which("PicardCommandLine"), reason="needs picard-tools")
@pytest.mark.parametrize("case", ["art", "hand"])
def test_picard_finds_no_error_in_paired_sam(case, request):
    """Simulated pairs, and the hand-made ones (unmapped, empty and rescued
    mates, mates on two targets), from the command line and from Python."""
    if case == "art":
        d, ref, files = request.getfixturevalue("art")[0], DATA / "ecoli.fa", ("r_1.fq", "r_2.fq")
    else:
        d, ref, files = request.getfixturevalue("hand")[3], "ref.fa", ("h_1.fq", "h_2.fq")
    p = tessiq("map", "-x", "sr", "-a", "-R", RG, "-o", "v.sam", ref, *files, cwd=d)
    assert p.returncode == 0, p.stderr
    report, status = validate_sam(d / "v.sam")
    assert status == 0 and "No errors found" in report, report
    import tessiqpy
    from tessiqpy.io import SamWriter

    aligner = tessiqpy.Aligner.from_fasta(str(d / ref), tessiqpy.Preset.Sr)
    mates = list(zip(read_fastq(d / files[0]), read_fastq(d / files[1])))
    results = aligner.map_pairs([(m1[0][:-2].encode(), m1[1].encode(), m2[1].encode()) for m1, m2 in mates])
    with SamWriter(d / "py.sam", aligner, read_group=RG) as w:
        for (m1, m2), (r1, r2) in zip(mates, results):
            w.write_pair(m1[0][:-2], m1[1], m2[1], r1, r2, m1[2], m2[2])
    report, status = validate_sam(d / "py.sam")
    assert status == 0 and "No errors found" in report, report
    assert body((d / "py.sam").read_text()) == body((d / "v.sam").read_text())


# ---- hand-made pairs ----------------------------------------------------------------------

@pytest.fixture(scope="module")
def hand(tmp_path_factory):
    """Two targets with a 400 bp repeat in the first; pairs of 150 bp mates
    in the forward-reverse orientation, each showing one case."""
    d = tmp_path_factory.mktemp("hand_pairs")
    rng = random.Random(7)
    a = [rng.choice("ACGT") for _ in range(30000)]
    a[20000:20400] = a[5000:5400]
    a, b = "".join(a), "".join(rng.choice("ACGT") for _ in range(10000))
    (d / "ref.fa").write_text(f">chrA\n{a}\n>chrB\n{b}\n")
    noise = lambda k: "".join(rng.choice("ACGT") for _ in range(k))
    mutated = list(revcomp(a[8250:8400]))
    for i in range(5, 150, 10):  # no exact 21-mer left: seeds cannot place it alone
        mutated[i] = "A" if mutated[i] != "A" else "C"
    cases = {
        "plain": (a[1000:1150], revcomp(a[1300:1450])),
        "reversed": (revcomp(a[12300:12450]), a[12000:12150]),
        "repeat": (a[5100:5250], revcomp(a[5450:5600])),
        "rescue": (a[8000:8150], "".join(mutated)),
        "lost": (a[15000:15150], noise(150)),
        "both_lost": (noise(150), noise(150)),
        "empty": (a[17000:17150], ""),
        "two_targets": (a[25000:25150], revcomp(b[2000:2150])),
    }
    (d / "h_1.fq").write_bytes(fastq((f"{k}/1", m1, None) for k, (m1, _) in cases.items()))
    (d / "h_2.fq").write_bytes(fastq((f"{k}/2", m2, None) for k, (_, m2) in cases.items()))
    p = tessiq("map", "-x", "sr", "-a", "ref.fa", "h_1.fq", "h_2.fq", cwd=d)
    assert p.returncode == 0, p.stderr
    single = tessiq("map", "-x", "sr", "-a", "--single", "ref.fa", "h_1.fq", "h_2.fq", cwd=d)
    _, recs = parse_sam(p.stdout.decode())
    _, srecs = parse_sam(single.stdout.decode())
    return recs, primaries(recs), {r["qname"]: r for r in srecs if not r["flag"] & 0x900}, d


# name: (proper, mate 1 (rname, pos) or None for unmapped, mate 2 likewise, TLEN of mate 1)
HAND = [
    ("plain", True, ("chrA", 1001), ("chrA", 1301), 450),
    ("reversed", True, ("chrA", 12301), ("chrA", 12001), -450),
    ("repeat", True, ("chrA", 5101), ("chrA", 5451), 500),
    ("rescue", True, ("chrA", 8001), ("chrA", 8251), 400),
    ("lost", False, ("chrA", 15001), None, 0),
    ("both_lost", False, None, None, 0),
    ("empty", False, ("chrA", 17001), None, 0),
    ("two_targets", False, ("chrA", 25001), ("chrB", 2001), 0),
]


@pytest.mark.parametrize("name,proper,where1,where2,tlen", HAND, ids=[c[0] for c in HAND])
def test_hand_made_pairs(hand, name, proper, where1, where2, tlen):
    recs, prim, single, _ = hand
    m1, m2 = prim[name]
    assert bool(m1["flag"] & 0x2) == proper
    for rec, where in ((m1, where1), (m2, where2)):
        if where is None:
            assert rec["flag"] & 0x4
        else:
            assert not rec["flag"] & 0x4 and (rec["rname"], rec["pos"]) == where
    assert m1["tlen"] == tlen and m2["tlen"] == -tlen
    check_pairs([r for r in recs if r["qname"] == name])
    if name == "repeat":
        # Alone, mate 1 cannot tell the two copies apart; its unique mate can.
        assert single["repeat/1"]["mapq"] == 0 and m1["mapq"] >= 30
    if name == "rescue":
        assert single["rescue/2"]["flag"] & 0x4  # found only by the DP in the window
        assert m2["flag"] & 0x10 and m2["tags"]["NM"] == 15 and m2["cigar"] == "150M"
    if name == "empty":
        assert m2["seq"] == "*" and m1["flag"] & 0x8


# ---- bad input ----------------------------------------------------------------------------

def _pairs(names1, names2=None):
    rng = random.Random(3)
    rec = lambda n: (n, "".join(rng.choice("ACGT") for _ in range(100)), None)
    return fastq(map(rec, names1)), fastq(map(rec, names2 or []))


BAD = [
    ("names differ", {"a_1.fq": ["p1/1", "p2/1"], "a_2.fq": ["p1/2", "q2/2"]}, ["a_1.fq", "a_2.fq"],
     "the mates of pair 2 have different names: 'p2/1' and 'q2/2' ('a_1.fq' and 'a_2.fq')"),
    ("second file shorter", {"b_1.fq": ["p1/1", "p2/1"], "b_2.fq": ["p1/2"]}, ["b_1.fq", "b_2.fq"],
     "'b_2.fq' ends before 'b_1.fq': read 'p2/1' has no mate 2"),
    ("first file shorter", {"c_1.fq": ["p1/1"], "c_2.fq": ["p1/2", "p2/2"]}, ["c_1.fq", "c_2.fq"],
     "'c_1.fq' ends before 'c_2.fq': read 'p2/2' has no mate 1"),
    ("odd interleaved", {"odd.fq": ["p1/1", "p1/2", "p2/1"]}, ["-p", "odd.fq"],
     "'odd.fq' ends with a read without its mate ('p2/1'): an interleaved file holds both mates of every pair"),
    ("interleaved names differ", {"mix.fq": ["p1/1", "p2/2"]}, ["-p", "mix.fq"],
     "the mates of pair 1 of 'mix.fq' have different names: 'p1/1' and 'p2/2'"),
    ("interleaved, two files", {"i_1.fq": ["p1/1"], "i_2.fq": ["p1/2"]}, ["-p", "i_1.fq", "i_2.fq"],
     "--interleaved takes one read file, got 2"),
    ("interleaved, long reads", {"l.fq": ["p1/1", "p1/2"]}, ["-x", "map-ont", "-p", "l.fq"],
     "--interleaved needs -x sr or -x splice:sr, not -x map-ont"),
]


@pytest.mark.parametrize("files,args,error", [c[1:] for c in BAD], ids=[c[0] for c in BAD])
def test_bad_pair_input_stops_with_one_line(tmp_path, files, args, error):
    rng = random.Random(9)
    (tmp_path / "ref.fa").write_text(">chr\n" + "".join(rng.choice("ACGT") for _ in range(5000)) + "\n")
    for name, names in files.items():
        (tmp_path / name).write_bytes(_pairs(names)[0])
    options = [a for a in args if a not in files]
    if "-x" not in options:
        options += ["-x", "sr"]
    p = tessiq("map", *options, "-o", "out.sam", "ref.fa", *[a for a in args if a in files], cwd=tmp_path)
    assert p.returncode == 1, p.stderr
    assert p.stderr.decode() == f"tessiq: error: {error}\n"
    assert not (tmp_path / "out.sam").exists()
    assert not [f for f in tmp_path.iterdir() if f.suffix == ".tmp"]
