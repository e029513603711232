"""`tessiq map --stats FILE.json`: the run's statistics, checked against
samtools (flagstat, depth) run on the run's own SAM and against counts
worked out here from the SAM records: simulated pairs and single reads on
E. coli, and spliced reads of a gene on both strands."""

import collections
import json
import pathlib
import random
import shutil
import subprocess
import sys

import pytest

from gene_fixture import four_exon_gene
from cli_run import fastq, tessiq
from sam_model import cigar_ops, parse_sam, revcomp

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "bench" / "data"
sys.path.insert(0, str(ROOT / "bench"))

needs_samtools = pytest.mark.skipif(not shutil.which("samtools"), reason="needs samtools")


@pytest.fixture(scope="module")
def pairs_run(tmp_path_factory):
    """2,000 art pairs from E. coli (plus pairs of random bases, which do
    not map) mapped as pairs with secondaries."""
    if not shutil.which("art_illumina") or not (DATA / "ecoli.fa").exists():
        pytest.skip("needs art_illumina and bench/data/ecoli.fa")
    import simulate as S

    d = tmp_path_factory.mktemp("stats_pairs")
    rng = random.Random(3)
    pairs = [(p[0], p[1], p[3]) for p in S.simulate_art_pairs(DATA / "ecoli.fa", 2000, seed=9)]
    pairs += [(f"junk{i}", "".join(rng.choice("ACGT") for _ in range(150)),
               "".join(rng.choice("ACGT") for _ in range(150))) for i in range(50)]
    (d / "r_1.fq").write_text(fastq((f"{n}/1", a) for n, a, _ in pairs))
    (d / "r_2.fq").write_text(fastq((f"{n}/2", b) for n, _, b in pairs))
    p = tessiq("map", "-x", "sr", "-a", "--stats", "s.json", "-o", "out.sam", DATA / "ecoli.fa", "r_1.fq", "r_2.fq",
               cwd=d)
    assert p.returncode == 0, p.stderr
    return d, json.loads((d / "s.json").read_text()), len(pairs), p.stderr.decode()


def primaries(records):
    return [r for r in records if not r["flag"] & 0x904]


def model_histograms(records):
    """The histograms of the primary records, worked out from the SAM
    fields alone."""
    mapq, identity, aligned = collections.Counter(), collections.Counter(), collections.Counter()
    for r in primaries(records):
        ops = cigar_ops(r["cigar"])
        m = sum(n for n, op in ops if op in "M=X")
        ins = sum(n for n, op in ops if op == "I")
        dels = sum(n for n, op in ops if op == "D")
        matches = m - (r["tags"]["NM"] - ins - dels)
        mapq[r["mapq"]] += 1
        identity[matches * 1000 // (m + ins + dels)] += 1
        aligned[m + ins] += 1
    return mapq, identity, aligned


def as_counter(counts):
    return collections.Counter({i: c for i, c in enumerate(counts) if c})


@needs_samtools
def test_counts_agree_with_samtools_flagstat(pairs_run):
    d, st, n_pairs, stderr = pairs_run
    text = subprocess.run(["samtools", "flagstat", "-O", "json", d / "out.sam"], capture_output=True, text=True,
                          check=True).stdout
    fs = json.loads(text)["QC-passed reads"]
    assert st["format"] == "tessiq-stats" and st["version"] == 1
    assert st["reads"] == 2 * n_pairs == fs["primary"]
    assert st["mapped"] == fs["primary mapped"] and st["unmapped"] == st["reads"] - st["mapped"] >= 100
    assert (st["secondary"], st["supplementary"]) == (fs["secondary"], fs["supplementary"])
    assert st["pairs"]["pairs"] == n_pairs and 2 * st["pairs"]["proper"] == fs["properly paired"]
    line = stderr.strip().splitlines()[-1]
    assert f"{n_pairs:,} pairs" in line and f"median {st['pairs']['span_median']:g}" in line
    assert st["bases"] == 2 * 150 * n_pairs


def test_histograms_agree_with_the_records(pairs_run):
    d, st, _, _ = pairs_run
    _, records = parse_sam((d / "out.sam").read_text())
    mapq, identity, aligned = model_histograms(records)
    assert as_counter(st["mapq"]) == mapq
    assert as_counter(st["identity_permille"]) == identity
    assert as_counter(st["aligned_length"]) == aligned
    lengths = {True: collections.Counter(), False: collections.Counter()}
    for r in records:
        if not r["flag"] & 0x900:
            lengths[not r["flag"] & 0x4][len(r["seq"])] += 1
    assert as_counter(st["read_length_mapped"]) == lengths[True]
    assert as_counter(st["read_length_unmapped"]) == lengths[False]


@needs_samtools
def test_coverage_bins_agree_with_samtools_depth(pairs_run):
    """Aligned bases per 10 kb bin: the sum of samtools depth over the bin
    (primary and supplementary records; deletions do not count)."""
    d, st, _, _ = pairs_run
    subprocess.run(["samtools", "sort", "-o", d / "sorted.bam", d / "out.sam"], check=True, capture_output=True)
    depth = subprocess.run(["samtools", "depth", "-a", d / "sorted.bam"], capture_output=True, text=True,
                           check=True).stdout
    bins = collections.defaultdict(lambda: collections.Counter())
    for line in depth.splitlines():
        name, pos, n = line.split("\t")
        bins[name][(int(pos) - 1) // st["coverage_bin"]] += int(n)
    (target,) = st["targets"]
    assert len(target["aligned_bases"]) == -(-target["length"] // st["coverage_bin"]) > 400
    assert as_counter(target["aligned_bases"]) == +bins[target["name"]]


def test_introns_and_their_motifs(tmp_path):
    """Reads across the three GT..AG introns of a gene on the forward
    strand of one target, and of another gene on the reverse strand
    (CT..AC on the forward one) of a second target, one of whose introns
    is GC..AG."""
    genome, tx = four_exon_gene()
    other, tx2 = four_exon_gene(seed=11)
    other = other[:4100] + b"GC" + other[4102:]  # its second intron GC..AG: not counted as canonical
    seqs = {"fwd": genome.decode(), "rev": revcomp(other.decode())}
    (tmp_path / "ref.fa").write_text("".join(f">{n}\n{s}\n" for n, s in seqs.items()))
    rng = random.Random(5)
    reads = []
    for i in range(80):
        t = (tx if i % 4 < 2 else tx2).decode()
        a = rng.randrange(0, len(t) - 150)
        reads.append((f"r{i}", t[a:a + 150] if i % 2 else revcomp(t[a:a + 150])))
    (tmp_path / "r.fq").write_text(fastq(reads))
    p = tessiq("map", "-x", "splice", "-a", "--stats", "s.json", "-o", "out.sam", "ref.fa", "r.fq", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    st = json.loads((tmp_path / "s.json").read_text())
    _, records = parse_sam((tmp_path / "out.sam").read_text())
    motifs = collections.Counter()
    for r in primaries(records):
        at = r["pos"] - 1
        for n, op in cigar_ops(r["cigar"]):
            if op == "N":
                motifs[seqs[r["rname"]][at:at + 2] + seqs[r["rname"]][at + n - 2:at + n]] += 1
            if op in "MDN=X":
                at += n
    assert motifs["GTAG"] >= 10 and motifs["CTAC"] >= 10 and motifs["CTGC"] >= 3
    assert st["introns"] == {"count": sum(motifs.values()), "canonical": motifs["GTAG"] + motifs["CTAC"]}


def test_stats_path_is_checked_before_mapping(tmp_path):
    (tmp_path / "ref.fa").write_text(">t\n" + "ACGT" * 100 + "\n")
    (tmp_path / "r.fq").write_text(fastq([("r", "ACGT" * 20)]))
    p = tessiq("map", "--stats", tmp_path / "missing" / "s.json", "ref.fa", "r.fq", cwd=tmp_path)
    assert p.returncode == 1 and b"missing" in p.stderr and p.stdout == b""


def test_python_statistics_equal_the_commands(tmp_path):
    """RunStats fed query by query from Python gives the command's JSON;
    two halves merged (one of them through pickle) give the whole; an
    iterator already read is refused."""
    import pickle

    import tessiqpy
    from tessiqpy.stats import RunStats

    rng = random.Random(4)
    genome = "".join(rng.choice("ACGT") for _ in range(40000))
    (tmp_path / "ref.fa").write_text(f">g\n{genome}\n")
    reads = [(f"r{i}", genome[a:a + 150]) for i, a in enumerate(rng.sample(range(39000), 200))]
    reads += [("junk", "".join(rng.choice("ACGT") for _ in range(150)))]
    (tmp_path / "r.fq").write_text(fastq(reads))
    p = tessiq("map", "-x", "sr", "--stats", "s.json", "-o", "o.paf", "ref.fa", "r.fq", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    aligner = tessiqpy.Aligner.from_fasta(str(tmp_path / "ref.fa"), tessiqpy.Preset.Sr)
    halves = [RunStats(), RunStats()]
    for i, (n, s) in enumerate(reads):
        halves[i % 2].add(aligner, s.encode(), aligner.map(n.encode(), s.encode()))
    whole = pickle.loads(pickle.dumps(halves[0]))
    whole.merge(halves[1])
    assert whole.to_dict(aligner) == json.loads((tmp_path / "s.json").read_text())
    assert (whole.reads, whole.mapped) == (201, 200)
    it = aligner.map(b"r0", reads[0][1].encode())
    list(it)
    with pytest.raises(ValueError, match="already iterated"):
        whole.add(aligner, reads[0][1].encode(), it)


def test_statistics_of_a_sam_file_equal_the_runs(pairs_run, tmp_path):
    """The statistics the core works out from the run's SAM file (plain,
    gzip and as BAM) are the run's own, but for the mates placed by rescue, which SAM
    does not record; `tessiq report` reads such a file as a sample."""
    import gzip

    from tessiqpy import _tessiqpy

    d, st, _, _ = pairs_run
    (tmp_path / "out.sam.gz").write_bytes(gzip.compress((d / "out.sam").read_bytes()))
    paths = [d / "out.sam", tmp_path / "out.sam.gz"]
    if shutil.which("samtools") and _tessiqpy._io.BamOutput.available():  # BAM through htslib
        subprocess.run(["samtools", "view", "-b", "-o", tmp_path / "out.bam", d / "out.sam"], check=True)
        paths.append(tmp_path / "out.bam")
    for path in paths:
        mine = json.loads(_tessiqpy._io.sam_stats_json(str(path)))
        assert mine["pairs"]["rescued"] == 0
        mine["pairs"]["rescued"] = st["pairs"]["rescued"]
        assert mine == st
    p = tessiq("report", "-o", "r.html", tmp_path / "out.sam.gz", d / "s.json", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    page = (tmp_path / "r.html").read_text()
    assert "<tr><th>out</th>" in page and "<tr><th>s</th>" in page

