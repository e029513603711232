"""BAM and CRAM written by htslib in the core: the records equal the SAM
output's (samtools view of both), `--sort` / `.sorted.bam` give a
coordinate-sorted file with SO:coordinate and an index (.bai, .crai) that
samtools accepts, and sorting in spilled runs merged at the end gives the
same file as sorting in memory."""

import array
import random
import shutil
import subprocess

import pytest

from cli_run import tessiq
from sam_model import revcomp

pytestmark = pytest.mark.skipif(not shutil.which("samtools"), reason="needs samtools")


def samtools(*args):
    return subprocess.run(["samtools", *map(str, args)], capture_output=True, text=True, check=True).stdout


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    from tessiqpy.io import bam_backend

    if bam_backend() != "htslib":
        pytest.skip("this build writes BAM through pysam")
    d = tmp_path_factory.mktemp("bam")
    rng = random.Random(12)
    genome = {n: "".join(rng.choice("ACGT") for _ in range(L)) for n, L in (("chrA", 60000), ("chrB", 40000))}
    (d / "ref.fa").write_text("".join(f">{n}\n{s}\n" for n, s in genome.items()))
    m1, m2 = [], []
    for i in range(1500):
        name, seq = rng.choice(list(genome.items()))
        a = rng.randrange(0, len(seq) - 400)
        s1, s2 = seq[a:a + 100], revcomp(seq[a + 250:a + 350])
        if i % 50 == 0:
            s2 = "".join(rng.choice("ACGT") for _ in range(100))
        m1.append(f"@p{i}/1\n{s1}\n+\n{'I' * 100}\n")
        m2.append(f"@p{i}/2\n{s2}\n+\n{'5' * 100}\n")
    (d / "r_1.fq").write_text("".join(m1))
    (d / "r_2.fq").write_text("".join(m2))
    p = tessiq("map", "-x", "sr", "-a", "--md", "-R", r"@RG\tID:x\tSM:y", "-o", "o.sam", "ref.fa", "r_1.fq",
               "r_2.fq", cwd=d)
    assert p.returncode == 0, p.stderr
    return d


def body(path):
    """The records as samtools views them; CRAM's decoder makes NM and MD
    again and puts them elsewhere among the tags, so there the tags are
    compared as a set."""
    if path.suffix != ".cram":
        return samtools("view", path).splitlines()
    text = samtools("view", "-T", path.parent / "ref.fa", path).splitlines()
    return [("\t".join(f[:11]), sorted(f[11:])) for f in (line.split("\t") for line in text)]


def normalized(lines):
    f = [line.split("\t") for line in lines]
    return [("\t".join(x[:11]), sorted(x[11:])) for x in f]


@pytest.mark.parametrize("how", [["-o", "o.bam"], ["--sort", "-o", "s.bam"], ["-o", "o.sorted.bam"],
                                 ["-o", "o.cram"], ["--sort", "-o", "s.cram"]])
def test_bam_records_equal_the_sam(data, how):
    out = data / how[-1]
    p = tessiq("map", "-x", "sr", "--md", "-R", r"@RG\tID:x\tSM:y", *how, "ref.fa", "r_1.fq", "r_2.fq", cwd=data)
    assert p.returncode == 0, p.stderr
    samtools("quickcheck", out)
    sam = body(data / "o.sam")
    if out.suffix == ".cram":
        sam = normalized(sam)
    header = samtools("view", "-H", out).splitlines()
    assert not list(data.glob("*.ref.fa*")) and not list(data.glob(".*.tmp*"))
    if out.name in ("o.bam", "o.cram"):
        assert body(out) == sam and header[0] == "@HD\tVN:1.6\tSO:unsorted\tGO:query"
        return
    assert header[0] == "@HD\tVN:1.6\tSO:coordinate" and any(h.startswith("@RG\tID:x") for h in header)
    got = body(out)
    assert sorted(got) == sorted(sam)
    tid = {n: i for i, n in enumerate(["chrA", "chrB"])}
    fields = [(r if isinstance(r, str) else r[0]).split("\t") for r in got]
    keys = [(tid.get(f[2], 2), int(f[3])) for f in fields]
    assert keys == sorted(keys)
    index = ".crai" if out.suffix == ".cram" else ".bai"
    assert (data / (out.name + index)).exists() and not list(data.glob("*.tmp.*"))
    # The index works: a region query gives the records that overlap it.
    region = samtools("view", "-T", data / "ref.fa", "-c", out, "chrB:10000-20000").strip()
    assert int(region) == int(samtools("view", "-c", data / "o.sam", "-L", _bed(data, "chrB", 9999, 20000)).strip())


def _bed(d, name, a, b):
    path = d / "region.bed"
    path.write_text(f"{name}\t{a}\t{b}\n")
    return path


def test_spilled_runs_merge_into_the_in_memory_sort(data, tmp_path):
    """A memory bound of a few kilobytes spills dozens of sorted runs; the
    merged file holds exactly the records, in exactly the order, of one sort
    in memory (equal places keep the order of writing)."""
    from tessiqpy import _tessiqpy
    from tessiqpy.io import sam_header

    import tessiqpy

    aligner = tessiqpy.Aligner.from_fasta(str(data / "ref.fa"), tessiqpy.Preset.Sr)
    text = "".join(line + "\n" for line in body(data / "o.sam")).encode()
    header = sam_header(aligner, "x")
    for name, memory in (("mem.bam", None), ("spill.bam", 4000)):
        out = _tessiqpy._io.BamOutput(str(tmp_path / name), header, sort=True, sort_memory=memory)
        chunks = text.split(b"\n")
        for i in range(0, len(chunks), 200):
            out.write_sam_text(b"\n".join(chunks[i:i + 200]))
        out.close()
    assert body(tmp_path / "spill.bam") == body(tmp_path / "mem.bam")
    assert len(body(tmp_path / "mem.bam")) == text.count(b"\n")
    assert not list(tmp_path.glob("*.tmp.*"))


def test_bad_text_and_closed_file(tmp_path):
    from tessiqpy import _tessiqpy

    header = "@HD\tVN:1.6\n@SQ\tSN:c\tLN:100\n"
    out = _tessiqpy._io.BamOutput(str(tmp_path / "x.bam"), header)
    with pytest.raises(ValueError, match="cannot parse the SAM record 'r\tzz"):
        out.write_sam_text(b"r\tzz\tc\t1\t60\t4M\t*\t0\t0\tACGT\tIIII\n")
    out.write_sam_text(b"r\t0\tc\t1\t60\t4M\t*\t0\t0\tACGT\tIIII\n")
    out.close()
    with pytest.raises(ValueError, match="closed"):
        out.write_sam_text(b"r\t0\tc\t1\t60\t4M\t*\t0\t0\tACGT\tIIII\n")
    assert samtools("view", tmp_path / "x.bam").startswith("r\t0\tc\t1\t60\t4M")
    with pytest.raises(OSError, match="cannot write"):
        _tessiqpy._io.BamOutput(str(tmp_path / "missing" / "x.bam"), header)


@pytest.fixture(scope="module")
def ubam(data):
    """The mate-1 reads as an unaligned BAM, as instruments deliver reads:
    two read groups, a kinetics-like array tag and two more tags per read;
    one record stored reverse-complemented (flag 0x10), which the reader
    turns back."""
    pysam = pytest.importorskip("pysam")
    header = {"HD": {"VN": "1.6", "SO": "unknown"},
              "RG": [{"ID": "g1", "SM": "s", "PL": "PACBIO"}, {"ID": "g2", "SM": "s", "PL": "PACBIO"}]}
    lines = (data / "r_1.fq").read_text().splitlines()
    reads = [(lines[i][1:-2], lines[i + 1], lines[i + 3]) for i in range(0, len(lines), 4)]
    (data / "u.fq").write_text("".join(f"@{n}\n{s}\n+\n{q}\n" for n, s, q in reads))
    with pysam.AlignmentFile(str(data / "u.bam"), "wb", header=header) as f:
        for i, (name, seq, qual) in enumerate(reads):
            a = pysam.AlignedSegment()
            a.query_name = name
            a.flag = 4
            if i == 7:  # stored reverse-complemented
                a.flag |= 0x10
                seq, qual = revcomp(seq), qual[::-1]
            a.query_sequence = seq
            a.query_qualities = pysam.qualitystring_to_array(qual)
            a.set_tag("RG", "g1" if i % 2 else "g2")
            a.set_tag("XY", i)
            a.set_tag("ZZ", f"read{i}")
            a.set_tag("fi", array.array("B", [i % 7, 3, 5]))
            f.write(a)
    return data / "u.bam", reads


def records(path):
    return [line.split("\t") for line in path.read_text().splitlines() if not line.startswith("@")]


def test_unaligned_bam_reads_map_as_their_fastq(data, ubam):
    """Each read of the unaligned BAM maps as from FASTQ; its records carry
    its RG tag (and the header the BAM's @RG lines), and the tags named by
    --copy-tags, as htslib writes them; -R replaces the reads' own groups."""
    bam, reads = ubam
    for args, out in ((["-o", "q.sam", "ref.fa", "u.fq"], "q.sam"),
                      (["--copy-tags", "XY,fi", "-o", "b.sam", "ref.fa", bam], "b.sam"),
                      (["-R", r"@RG\tID:mine", "-o", "r.sam", "ref.fa", bam], "r.sam")):
        p = tessiq("map", "-x", "sr", "-a", *args, cwd=data)
        assert p.returncode == 0, p.stderr
    fq, b, r = records(data / "q.sam"), records(data / "b.sam"), records(data / "r.sam")
    group = {n: ("g1" if i % 2 else "g2", i) for i, (n, _, _) in enumerate(reads)}
    assert len(fq) == len(b) == len(r) >= len(reads)
    for x, y, z in zip(fq, b, r):
        g, i = group[x[0]]
        assert y[:11] == x[:11] and y[11:] == x[11:] + [f"RG:Z:{g}", f"XY:i:{i}", f"fi:B:C,{i % 7},3,5"]
        assert z == x + ["RG:Z:mine"]
    header = [line for line in (data / "b.sam").read_text().splitlines() if line.startswith("@RG")]
    assert header == ["@RG\tID:g1\tSM:s\tPL:PACBIO", "@RG\tID:g2\tSM:s\tPL:PACBIO"]
    samtools("quickcheck", data / "b.sam")
    assert samtools("view", "-c", "-r", "g1", data / "b.sam").strip() != "0"


def test_copy_tags_must_be_tag_names(data, ubam):
    p = tessiq("map", "-x", "sr", "--copy-tags", "XY,fii", "-o", "x.sam", "ref.fa", ubam[0], cwd=data)
    assert p.returncode == 1 and b"--copy-tags takes two-letter tags" in p.stderr


def test_unaligned_bam_pairs(data):
    """Pairs from an unaligned BAM (mate 1 then mate 2, one name): with -p
    they map as the two FASTQ files do; each record has one RG tag, the
    read's own, or -R's when it is given."""
    pysam = pytest.importorskip("pysam")
    header = {"HD": {"VN": "1.6"}, "RG": [{"ID": "lane", "SM": "s"}]}

    def fq(path):
        lines = path.read_text().splitlines()
        return [(lines[i][1:-2], lines[i + 1], lines[i + 3]) for i in range(0, len(lines), 4)]

    with pysam.AlignmentFile(str(data / "pairs.bam"), "wb", header=header) as f:
        for (n, s1, q1), (_, s2, q2) in zip(fq(data / "r_1.fq"), fq(data / "r_2.fq")):
            for flag, s, q in ((77, s1, q1), (141, s2, q2)):
                a = pysam.AlignedSegment()
                a.query_name, a.flag, a.query_sequence = n, flag, s
                a.query_qualities = pysam.qualitystring_to_array(q)
                a.set_tag("RG", "lane")
                f.write(a)
    for args in (["-o", "pq.sam", "ref.fa", "r_1.fq", "r_2.fq"], ["-p", "-o", "pb.sam", "ref.fa", "pairs.bam"],
                 ["-p", "-R", r"@RG\tID:x", "-o", "px.sam", "ref.fa", "pairs.bam"]):
        p = tessiq("map", "-x", "sr", "-a", *args, cwd=data)
        assert p.returncode == 0, p.stderr
    q, b, x = records(data / "pq.sam"), records(data / "pb.sam"), records(data / "px.sam")
    assert [r + ["RG:Z:lane"] for r in q] == b
    assert [r + ["RG:Z:x"] for r in q] == x


def test_dask_refuses_unaligned_bam(data, ubam):
    pytest.importorskip("distributed")
    p = tessiq("map", "--dask", "tcp://127.0.0.1:1", "-x", "sr", "-o", "d.sam", "ref.fa", ubam[0], cwd=data)
    assert p.returncode == 1 and b"--dask reads FASTA/FASTQ files, not BAM" in p.stderr
