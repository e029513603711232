"""The tessiq command, run as a separate process: index and map on real
nanopore reads and on 150 bp reads, gzip and plain input, standard input,
several read files, SAM/PAF/BAM output, threads, progress, and the error
cases (one line on standard error, no traceback, no partial output file)."""

import collections
import gzip
import os
import pathlib
import pty
import random
import select
import shutil
import signal
import subprocess
import sys
import time

import pytest

import tessiqpy
import tessiqpy._testing as _testing
from align_models import mutate
from sam_model import parse_paf, parse_sam, revcomp
from gene_fixture import four_exon_gene

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "bench" / "data"
NANOPORE = sorted((DATA / "nanopore").glob("*.fastq.gz"))
needs_data = pytest.mark.skipif(not (DATA / "ecoli.fa.gz").exists() or not NANOPORE,
                                reason="run bench/fetch_data.sh first")
needs_samtools = pytest.mark.skipif(not shutil.which("samtools"), reason="needs samtools")


def tessiq(*args, cwd, stdin=None, check=True, env=None):
    # `python -m tessiqpy` from a folder other than the source tree runs the
    # installed package, the same code as the console script.
    p = subprocess.run([sys.executable, "-m", "tessiqpy", *map(str, args)], cwd=cwd, capture_output=True,
                       input=stdin, env=env)
    if check and p.returncode != 0:
        raise AssertionError(f"tessiq {args} failed ({p.returncode}): {p.stderr.decode()}")
    return p


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    return tmp_path_factory.mktemp("cli")


@pytest.fixture(scope="module")
def ecoli(work):
    """The plain genome (for samtools) and the index built by the command."""
    if not (DATA / "ecoli.fa.gz").exists():
        pytest.skip("run bench/fetch_data.sh first")
    fa = work / "ecoli.fa"
    fa.write_bytes(gzip.decompress((DATA / "ecoli.fa.gz").read_bytes()))
    idx = work / "ecoli.tmi"
    tessiq("index", "-x", "map-ont", "-o", idx, DATA / "ecoli.fa.gz", cwd=work)
    return fa, idx


def fastq_reads(paths):
    out = []
    for p in paths:
        out += [(r.name, r.sequence, r.quality) for r in tessiqpy.FastxReader(str(p))]
    return out


@pytest.fixture(scope="module")
def short_reads(work, ecoli):
    """2000 reads of 150 bp from E. coli, half reverse-complemented, with
    substitutions, as FASTQ in three files: two plain, one gzip."""
    genome = ecoli[0].read_bytes().split(b"\n", 1)[1].replace(b"\n", b"")
    rng = random.Random(150)
    records = []
    for i in range(2000):
        st = rng.randrange(len(genome) - 150)
        s = bytearray(genome[st : st + 150])
        for _ in range(rng.randint(0, 3)):
            p = rng.randrange(150)
            s[p] = rng.choice(b"ACGT")
        s = bytes(s)
        if i % 2:
            s = revcomp(s)
        records.append(b"@sr%d\n%s\n+\n%s\n" % (i, s, bytes(rng.randint(35, 73) for _ in range(150))))
    files = [work / "sr_a.fq", work / "sr_b.fq.gz", work / "sr_c.fq"]
    files[0].write_bytes(b"".join(records[:700]))
    files[1].write_bytes(gzip.compress(b"".join(records[700:1500])))
    files[2].write_bytes(b"".join(records[1500:]))
    whole = work / "sr_all.fq"
    whole.write_bytes(b"".join(records))
    return files, whole


def leftovers(directory):
    return [p.name for p in pathlib.Path(directory).iterdir() if p.name.endswith(".tmp")]


# ---- mapping ------------------------------------------------------------------------


@needs_data
@needs_samtools
def test_nanopore_reads_end_to_end(work, ecoli):
    fa, idx = ecoli
    paf = tessiq("map", "-t", "2", idx, *NANOPORE, cwd=work).stdout.decode()
    sam_path = work / "np.sam"
    tessiq("map", "-t", "2", "--md", "--cs", "-o", sam_path, DATA / "ecoli.fa.gz", *NANOPORE, cwd=work)
    reads = fastq_reads(NANOPORE)
    header, recs = parse_sam(sam_path.read_text())
    assert header[0] == "@HD\tVN:1.6\tSO:unsorted\tGO:query" and header[1].startswith("@SQ\tSN:gi|110640213|")
    assert header[-1].startswith("@PG\tID:tessiq\tPN:tessiq") and "CL:tessiq map -t 2 --md --cs -o" in header[-1]
    # One representative record per read, in input order.
    rep = [r for r in recs if not r["flag"] & (256 | 2048)]
    assert [r["qname"] for r in rep] == [name for name, _, _ in reads]
    mapped = [r for r in rep if not r["flag"] & 4]
    assert len(mapped) > 0.4 * len(reads)
    # PAF and SAM of the same reads agree on every mapping.
    pafs = parse_paf(paf)
    sams = [r for r in recs if not r["flag"] & 4]
    assert [(p["qname"], p["tstart"] + 1, p["mapq"], p["tags"]["NM"]) for p in pafs] == [
        (r["qname"], r["pos"], r["mapq"], r["tags"]["NM"]) for r in sams]
    assert "cs" in sams[0]["tags"] and "cs" not in pafs[0]["tags"]
    run = lambda *a: subprocess.run(["samtools", *map(str, a)], capture_output=True, text=True, check=True)
    run("quickcheck", sam_path)
    stat = run("flagstat", sam_path).stdout
    assert f"{len(reads)} + 0 primary\n" in stat and f"{len(mapped)} + 0 primary mapped" in stat
    calmd = run("calmd", "--no-PG", sam_path, fa)
    assert "different" not in calmd.stderr


@needs_data
def test_index_formats_map_alike(work, ecoli):
    """tessiq index writes the mapped format unless asked for the stream one;
    the SAM is the same from either file, mapped in place or copied, and
    from the FASTA file."""
    fa, idx = ecoli
    assert idx.read_bytes()[:4] == b"TQIM"
    stream = work / "ecoli_stream.tmi"
    tessiq("index", "-x", "map-ont", "--stream-format", "-o", stream, DATA / "ecoli.fa.gz", cwd=work)
    assert stream.read_bytes()[:4] == b"TMMI"
    strip = lambda text: [l for l in text.splitlines() if not l.startswith("@PG")]
    runs = [strip(tessiq("map", "-a", "--cs", "--md", *opts, ref, *NANOPORE, cwd=work).stdout.decode())
            for opts, ref in [((), idx), (("--no-mmap",), idx), ((), stream), ((), fa)]]
    assert runs[0] == runs[1] == runs[2] == runs[3]
    assert sum(1 for l in runs[0] if not l.startswith("@")) > 0


@needs_data
def test_short_reads_from_several_files_and_standard_input(work, ecoli, short_reads):
    files, whole = short_reads
    ref = DATA / "ecoli.fa.gz"
    base = tessiq("map", "-x", "sr", "--cs", ref, whole, cwd=work).stdout
    assert tessiq("map", "-x", "sr", "--cs", ref, *files, cwd=work).stdout == base
    # Standard input between two files.
    piped = tessiq("map", "-x", "sr", "--cs", ref, files[0], "-", files[2], cwd=work,
                   stdin=gzip.decompress(files[1].read_bytes())).stdout
    assert piped == base
    pafs = parse_paf(base.decode())
    names = [p["qname"] for p in pafs if p["tags"]["tp"] == "P"]
    assert names == sorted(set(names), key=lambda n: int(n[2:]))  # input order
    primaries = {p["qname"]: p for p in pafs if p["tags"]["tp"] == "P"}
    assert len(primaries) > 1950
    assert all(p["qlen"] == 150 and p["tlen"] == 4938920 for p in pafs)
    assert {p["strand"] for p in primaries.values()} == {"+", "-"}


@needs_data
def test_output_formats_by_name_and_flag(work, ecoli, short_reads):
    _, whole = short_reads
    idx = ecoli[1]
    a = tessiq("map", "-x", "sr", "-a", idx, whole, cwd=work).stdout.decode()
    tessiq("map", "-x", "sr", "-o", work / "by_name.sam", idx, whole, cwd=work)
    strip = lambda text: [l for l in text.splitlines() if not l.startswith("@PG")]
    assert strip(a) == strip((work / "by_name.sam").read_text())
    tessiq("map", "-x", "sr", "-o", work / "plain.paf", idx, whole, cwd=work)
    assert (work / "plain.paf").read_bytes() == tessiq("map", "-x", "sr", idx, whole, cwd=work).stdout
    assert not leftovers(work)


@needs_data
def test_mapping_does_not_import_numpy(work, ecoli, short_reads):
    """NumPy costs the command a third of its start-up; SAM and PAF output
    do not need it."""
    _, whole = short_reads
    code = ("import sys; from tessiqpy.cli import main; "
            f"rc = main(['map', '-x', 'sr', '-a', '-o', {str(work / 'np.sam')!r}, {str(ecoli[1])!r}, {str(whole)!r}]); "
            "print(rc, 'numpy' in sys.modules)")
    p = subprocess.run([sys.executable, "-c", code], cwd=work, capture_output=True, text=True, check=True)
    assert p.stdout.split() == ["0", "False"]
    assert (work / "np.sam").read_text().count("\n") > 2000


@needs_data
def test_bam_output(work, ecoli, short_reads):
    pysam = pytest.importorskip("pysam")
    _, whole = short_reads
    idx = ecoli[1]
    bam = work / "o.bam"
    tessiq("map", "-x", "sr", "--md", "-o", bam, idx, whole, cwd=work)
    sam = tessiq("map", "-x", "sr", "--md", "-a", idx, whole, cwd=work).stdout.decode()
    with pysam.AlignmentFile(str(bam)) as f:
        got = [a.to_string() for a in f]
    assert got == [l for l in sam.splitlines() if not l.startswith("@")]
    if shutil.which("samtools"):
        subprocess.run(["samtools", "quickcheck", str(bam)], check=True)


@needs_data
@needs_samtools
def test_read_group_option(work, ecoli, short_reads):
    files, whole = short_reads
    rg = "@RG\\tID:lane1\\tSM:ecoli"
    for out in ("rg.sam", "rg.bam"):
        if out.endswith(".bam"):
            pytest.importorskip("pysam")
        tessiq("map", "-x", "sr", "-R", rg, "-o", work / out, ecoli[1], whole, cwd=work)
        run = lambda *a: subprocess.run(["samtools", *map(str, a)], capture_output=True, text=True, check=True)
        assert "@RG\tID:lane1\tSM:ecoli\n" in run("view", "-H", work / out).stdout
        total = int(run("view", "-c", work / out).stdout)
        assert total >= 2000 and int(run("view", "-c", "-r", "lane1", work / out).stdout) == total


@needs_data
def test_threads_option(work, ecoli, short_reads):
    _, whole = short_reads
    idx = ecoli[1]
    one = tessiq("map", "-x", "sr", "-t", "1", idx, whole, cwd=work).stdout
    two = tessiq("map", "-x", "sr", "-t", "2", idx, whole, cwd=work).stdout
    assert one == two
    # -t sizes the worker pool, which starts after the options are read.
    code = ("import sys; from tessiqpy.cli import main; import tessiqpy._testing as T; "
            f"main(['map', '-x', 'sr', '-t', '3', '-o', 'x.paf', {str(idx)!r}, {str(whole)!r}]); "
            "print(T.pool_threads())")
    env = {k: v for k, v in os.environ.items() if k != "TESSIQ_THREADS"}
    out = subprocess.run([sys.executable, "-c", code], cwd=work, capture_output=True, text=True, env=env)
    assert out.stdout.strip() == "3", out.stderr


@needs_data
def test_spliced_reads_with_junctions(work):
    g, tx = four_exon_gene()
    (work / "gene.fa").write_bytes(b">chr\n" + bytes(g) + b"\n")
    (work / "tx.fa").write_bytes(b">tx\n" + tx + b"\n>tx_rc\n" + revcomp(tx) + b"\n")
    (work / "j.bed").write_text("chr\t3200\t3900\tj\t0\t+\nchr\t4100\t4800\tj\t0\t+\nchr\t5000\t5700\tj\t0\t+\n")
    sam = tessiq("map", "-x", "splice", "-a", "--junc-bed", work / "j.bed", work / "gene.fa", work / "tx.fa",
                 cwd=work).stdout.decode()
    _, recs = parse_sam(sam)
    prim = [r for r in recs if not r["flag"] & 256]
    assert [r["qname"] for r in prim] == ["tx", "tx_rc"]
    assert all(r["cigar"].count("N") == 3 and r["pos"] == 3001 and "ts" in r["tags"] for r in prim)


def test_spliced_short_reads_learn_junctions(work):
    rng = random.Random(8)
    g = bytearray(bytes(rng.choice(b"ACGT") for _ in range(30000)))
    g[10300:10302], g[11298:11300] = b"GT", b"AG"
    g[10299], g[11300] = ord("C"), ord("C")
    g = bytes(g)
    (work / "g2.fa").write_bytes(b">chr\n" + g + b"\n")
    reads = b""
    # Long overhangs teach the intron; 2- and 3-base overhangs need it.
    for i, over in enumerate([40, 70, 100, 2, 3]):
        r = g[10300 - over : 10300] + g[11300 : 11300 + 150 - over]
        reads += b">r%d\n%s\n" % (i, r)
    (work / "rna.fa").write_bytes(reads)

    def introns(*extra):
        _, recs = parse_sam(tessiq("map", "-x", "splice:sr", "-a", *extra, work / "g2.fa", work / "rna.fa",
                                   cwd=work).stdout.decode())
        return {r["qname"]: "1000N" in r["cigar"] for r in recs if not r["flag"] & 0x900}

    assert introns() == {"r0": True, "r1": True, "r2": True, "r3": True, "r4": True}
    plain = introns("--no-learn-junctions")
    assert plain["r0"] and plain["r1"] and plain["r2"] and not (plain["r3"] or plain["r4"])


@pytest.mark.parametrize("args, k, w, hpc", [
    (["-x", "sr"], 21, 11, False), (["-x", "map-pb"], 19, 10, True), (["-x", "sr", "-k", "17", "-w", "5"], 17, 5, False),
    (["-x", "lr:hqae"], 25, 51, False), (["-x", "ava-pb"], 19, 5, True),
])
def test_index_takes_the_presets_parameters(work, args, k, w, hpc):
    (work / "small.fa").write_bytes(b">a\n" + bytes(random.Random(1).choice(b"ACGT") for _ in range(5000)) + b"\n")
    out = work / f"small_{'_'.join(args)}.tmi"
    tessiq("index", *args, "-o", out, work / "small.fa", cwd=work)
    index = tessiqpy.Index.load(str(out))
    assert (index.kmer_size, index.window_size, index.homopolymer_compressed) == (k, w, hpc)
    assert index.seq_names == ["a"] and not leftovers(work)


def test_index_within_a_memory_limit(work):
    """-m below what the build needs fills the seed table in parts: the same
    index (the slot layout differs between processes, the content not)."""
    rng = random.Random(2)
    (work / "mem.fa").write_bytes(b"".join(b">t%d\n" % i + bytes(rng.choice(b"ACGT") for _ in range(20000)) + b"\n"
                                           for i in range(3)))
    fields = []
    for opts in ((), ("-m", "1k"), ("--memory", "1G")):
        out = work / "mem.tqim"
        tessiq("index", "-x", "map-ont", *opts, "-o", out, work / "mem.fa", cwd=work)
        fields.append(_testing.index_fields(out.read_bytes()))
    assert fields[0] == fields[1] == fields[2] and fields[0]["positions"]
    p = tessiq("index", "-m", "lots", "-o", "x.tqim", "mem.fa", cwd=work, check=False)
    assert p.returncode == 2 and "expected a size such as 64M" in p.stderr.decode()


@pytest.mark.parametrize("backend", ["htslib", "pysam"])
def test_bam_without_pysam(work, backend):
    """A build with htslib writes BAM without pysam; one without it (here
    pretended) says in one line what to install, for BAM and sorted BAM."""
    from tessiqpy.io import bam_backend

    if backend == "htslib" and bam_backend() != "htslib":
        pytest.skip("this build has no htslib")
    (work / "r.fa").write_text(">chr\n" + "ACGT" * 500 + "\n")
    (work / "q.fa").write_text(">q\n" + "ACGT" * 50 + "\n")
    for out in (f"{backend}.bam", f"{backend}.sorted.bam"):
        code = ("import sys; sys.modules['pysam'] = None; import tessiqpy.io as tio; "
                f"tio.bam_backend = lambda: {backend!r}; from tessiqpy.cli import main; "
                f"sys.exit(main(['map', '-o', {out!r}, 'r.fa', 'q.fa']))")
        p = subprocess.run([sys.executable, "-c", code], cwd=work, capture_output=True, text=True)
        if backend == "htslib":
            assert p.returncode == 0 and p.stderr == "", p.stderr
            if shutil.which("samtools"):
                subprocess.run(["samtools", "quickcheck", work / out], check=True)
        else:
            need = "htslib: apt-get install libhts-dev" if "sorted" in out else "htslib (libhts-dev) or pysam"
            assert p.returncode == 1 and need in p.stderr and p.stderr.count("\n") == 1, p.stderr
            assert not (work / out).exists()


@pytest.mark.parametrize("max_bases, max_reads", [(1, 10), (250, 10), (10_000, 3), (10_000, 1000)])
def test_read_batches(tmp_path, max_bases, max_reads):
    """Batches end once they hold max_bases bases or max_reads reads; a read
    longer than the bound comes whole; together they are the file."""
    from tessiqpy import _tessiqpy

    rng = random.Random(max_bases + max_reads)
    records = [(f"r{i}", bytes(rng.choice(b"ACGT") for _ in range(rng.randint(0, 400)))) for i in range(40)]
    path = tmp_path / "r.fq.gz"
    path.write_bytes(gzip.compress(b"".join(b"@%s x\n%s\n+\n%s\n" % (n.encode(), s, b"I" * len(s))
                                            for n, s in records)))
    reader = _tessiqpy._io.ReadBatcher(str(path))
    got = []
    while (batch := reader.next_batch(max_bases, max_reads)) is not None:
        reads = [batch.read(i) for i in range(len(batch))]
        assert 0 < len(batch) <= max_reads and batch.bases == sum(len(s) for _, s, _ in reads)
        # Full before its last read was added.
        assert sum(len(s) for _, s, _ in reads[:-1]) < max_bases
        got += reads
    assert reader.next_batch(max_bases, max_reads) is None
    assert got == [(n, s, b"I" * len(s)) for n, s in records]


def test_read_batches_of_fasta_and_empty_files(tmp_path):
    from tessiqpy import _tessiqpy

    (tmp_path / "e.fq").write_bytes(b"")
    assert _tessiqpy._io.ReadBatcher(str(tmp_path / "e.fq")).next_batch(100, 100) is None
    (tmp_path / "a.fa").write_bytes(b">a desc\nAC\nGT\n>b\n\n")
    batch = _tessiqpy._io.ReadBatcher(str(tmp_path / "a.fa")).next_batch(100, 100)
    assert [batch.read(i) for i in range(len(batch))] == [("a", b"ACGT", b""), ("b", b"", b"")]
    with pytest.raises(OSError):
        _tessiqpy._io.ReadBatcher(str(tmp_path / "missing.fq"))


# ---- errors ------------------------------------------------------------------------


@pytest.fixture(scope="module")
def bad_inputs(work):
    d = work / "bad"
    d.mkdir()
    (d / "ref.fa").write_text(">chr\n" + "ACGT" * 2000 + "\n")
    (d / "reads.fq").write_text("@r1\n" + "ACGT" * 50 + "\n+\n" + "I" * 200 + "\n")
    (d / "garbage.fq").write_text("this is not a read file\n")
    rng = random.Random(0)
    text = b"".join(b"@r%d\n%s\n+\n%s\n" % (i, bytes(rng.choice(b"ACGT") for _ in range(100)), b"I" * 100)
                    for i in range(200))
    (d / "truncated.fq.gz").write_bytes(gzip.compress(text)[:3000])
    (d / "noise.bin").write_bytes(bytes(range(256)) * 4)
    (d / "empty.fa").write_bytes(b"")
    (d / "locked.fq").write_text("@r\nACGT\n+\nIIII\n")
    os.chmod(d / "locked.fq", 0)
    return d


ERRORS = [
    (["map", "missing.fa", "reads.fq"], 1, "cannot open reference 'missing.fa'"),
    (["map", "ref.fa", "missing.fq"], 1, "cannot open read file 'missing.fq'"),
    (["map", "ref.fa", "reads.fq", "."], 1, "Is a directory"),
    (["map", "-x", "map-foo", "ref.fa", "reads.fq"], 2, "invalid choice: 'map-foo'"),
    (["map", "-t", "0", "ref.fa", "reads.fq"], 2, "expected a positive integer"),
    (["map", "ref.fa", "reads.fq", "garbage.fq"], 1, "garbage.fq"),
    (["map", "ref.fa", "truncated.fq.gz"], 1, "truncated.fq.gz"),
    (["map", "noise.bin", "reads.fq"], 1, "noise.bin"),
    (["map", "empty.fa", "reads.fq"], 1, "reference 'empty.fa' is empty"),
    (["map", "--junc-bed", "missing.bed", "ref.fa", "reads.fq"], 1, "missing.bed"),
    (["map", "-R", "@RG\\tID:x", "ref.fa", "reads.fq"], 1, "-R needs SAM or BAM output"),
    (["map", "-a", "-R", "@RG\\tSM:x", "ref.fa", "reads.fq"], 1, "-R: read group needs exactly one non-empty ID"),
    (["map", "ref.fa", "reads.fq", "-o", "no/such/dir/out.paf"], 1, "No such directory"),
    (["index", "-o", "x.tmi", "missing.fa"], 1, "cannot open reference 'missing.fa'"),
    (["index", "-k", "40", "-o", "x.tmi", "ref.fa"], 1, "-k must be 1..28, got 40"),
    (["index", "-w", "256", "-o", "x.tmi", "ref.fa"], 1, "-w must be 1..255, got 256"),
    (["index", "-o", "x.tmi", "empty.fa"], 1, "no sequences"),
    (["map"], 2, "the following arguments are required"),
    (["frobnicate"], 2, "invalid choice"),
]
if os.geteuid() != 0:  # root reads files whatever their mode
    ERRORS.append((["map", "ref.fa", "locked.fq"], 1, "Permission denied"))


@pytest.mark.parametrize("args, code, text", ERRORS, ids=[" ".join(e[0]) for e in ERRORS])
def test_errors_end_with_one_line(bad_inputs, args, code, text):
    out_args = [] if "-o" in args or args[0] != "map" or len(args) < 3 else ["-o", "out.paf"]
    p = tessiq(*args, *out_args, cwd=bad_inputs, check=False)
    err = p.stderr.decode()
    assert p.returncode == code
    assert len(err.splitlines()) == 1 and "Traceback" not in err, err
    assert text in err and err.startswith("tessiq")
    assert not (bad_inputs / "out.paf").exists() and not (bad_inputs / "x.tmi").exists()
    assert not leftovers(bad_inputs)


def test_failed_run_leaves_no_output(bad_inputs):
    # The first file maps and is written; the second fails: nothing under -o.
    p = tessiq("map", "-a", "-o", "out.sam", "ref.fa", "reads.fq", "garbage.fq", cwd=bad_inputs, check=False)
    assert p.returncode == 1 and not (bad_inputs / "out.sam").exists() and not leftovers(bad_inputs)
    # An earlier complete file of that name stays as it was.
    (bad_inputs / "out.sam").write_text("old\n")
    tessiq("map", "-o", "out.sam", "ref.fa", "garbage.fq", cwd=bad_inputs, check=False)
    assert (bad_inputs / "out.sam").read_text() == "old\n"
    (bad_inputs / "out.sam").unlink()


@needs_data
@pytest.mark.parametrize("sig, code, word", [(signal.SIGINT, 130, "interrupted"), (signal.SIGTERM, 143, "terminated")])
def test_interrupted_run_leaves_no_output(work, ecoli, sig, code, word):
    big = work / "big.fq"
    if not big.exists():
        data = b"".join(gzip.decompress(p.read_bytes()) for p in NANOPORE)
        big.write_bytes(data * 6)
    out = work / f"int{sig}.paf"
    p = subprocess.Popen([sys.executable, "-m", "tessiqpy", "map", "-t", "1", "-o", str(out), str(ecoli[1]),
                          str(big)], cwd=work, stderr=subprocess.PIPE)
    deadline = time.time() + 60
    while not leftovers(work) and time.time() < deadline and p.poll() is None:
        time.sleep(0.05)
    assert p.poll() is None, "the run ended before it could be interrupted"
    time.sleep(0.3)
    p.send_signal(sig)
    err = p.communicate(timeout=120)[1].decode()
    assert p.returncode == code and word in err and "Traceback" not in err, err
    assert not out.exists() and not leftovers(work)


@pytest.mark.parametrize("sig,code,said", [(signal.SIGINT, 130, "tessiq: interrupted\n"),
                                           (signal.SIGTERM, 143, "tessiq: terminated\n")], ids=["INT", "TERM"])
def test_interrupt_while_waiting_for_standard_input(bad_inputs, sig, code, said):
    # Standard input stays open and silent: the run waits for reads and must
    # still stop at once on an interrupt or a SIGTERM (exit 143, as shells
    # and job schedulers expect), with one line and no -o file.
    p = subprocess.Popen([sys.executable, "-m", "tessiqpy", "map", "-o", "out.paf", "ref.fa", "-"], cwd=bad_inputs,
                         stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.time() + 30
    while not leftovers(bad_inputs) and time.time() < deadline:
        time.sleep(0.05)
    time.sleep(0.3)
    p.send_signal(sig)
    try:
        p.wait(timeout=20)  # standard input still open
    finally:
        p.kill()
    err = p.stderr.read().decode()
    p.stdin.close()
    assert p.returncode == code and err == said, err
    assert not (bad_inputs / "out.paf").exists() and not leftovers(bad_inputs)


# ---- progress, help, import ---------------------------------------------------------


def run_on_terminal(args, cwd):
    """Runs the command with standard error on a pseudo-terminal; returns
    what it wrote there."""
    master, slave = pty.openpty()
    p = subprocess.Popen([sys.executable, "-m", "tessiqpy", *map(str, args)], cwd=cwd, stdout=subprocess.DEVNULL,
                         stderr=slave)
    os.close(slave)
    chunks = []
    while True:
        ready, _, _ = select.select([master], [], [], 30)
        if not ready:
            break
        try:
            data = os.read(master, 4096)
        except OSError:  # the child closed the terminal
            break
        if not data:
            break
        chunks.append(data)
    p.wait(timeout=60)
    os.close(master)
    assert p.returncode == 0
    return b"".join(chunks).decode()


@needs_data
def test_progress_only_on_a_terminal(work, ecoli, short_reads):
    _, whole = short_reads
    # The preset the index was built with: no warning about its k and w.
    shown = run_on_terminal(["map", "-x", "map-ont", ecoli[1], whole], work)
    assert "[tessiq] 2,000 reads, 0.3 Mbp" in shown and "reads/s" in shown
    assert run_on_terminal(["map", "-q", "-x", "map-ont", ecoli[1], whole], work) == ""
    assert tessiq("map", "-x", "map-ont", ecoli[1], whole, cwd=work).stderr == b""


def test_help_and_console_script(tmp_path):
    out = tessiq("map", "--help", cwd=tmp_path).stdout.decode()
    for opt in ("-x PRESET", "-t THREADS", "--cs", "--md", "--junc-bed", "-o OUT", "REF", "READS"):
        assert opt in out
    assert tessiq("--version", cwd=tmp_path).stdout.decode().splitlines()[0] == f"tessiq {tessiqpy.__version__}"
    script = pathlib.Path(sys.executable).parent / "tessiq"
    if not script.exists():
        pytest.skip("console script not next to this interpreter")
    p = subprocess.run([str(script), "index", "--help"], capture_output=True, text=True)
    assert p.returncode == 0 and "-o REF.tmi" in p.stdout


def test_importing_from_the_source_folder_explains_itself():
    p = subprocess.run([sys.executable, "-c", "import tessiqpy"], cwd=ROOT, capture_output=True, text=True)
    assert p.returncode == 1
    last = p.stderr.strip().splitlines()[-1]
    assert last == (f"ImportError: {ROOT / 'tessiqpy'} is tessiqpy's source folder, without the compiled module: "
                    "install the package with `pip install .` and run Python from another folder (the current "
                    "folder comes first on the import path)")


@needs_data
def test_secondaries_option(work, ecoli):
    """-N caps the secondary alignments per read; the preset's own cap is the
    default, and with -N 0 only primary and supplementary alignments stay.
    The reads are copies of E. coli's rRNA operon region, which the genome
    holds seven times over."""
    genome = ecoli[0].read_bytes().split(b"\n", 1)[1].replace(b"\n", b"")
    rng = random.Random(7)
    unit = genome.find(b"TTGAAGAGTTTGATCATGGCTCAG")  # 16S start, one of the operons
    assert unit > 0
    reads = [b"@rep%d\n%s\n+\n%s\n" % (i, genome[unit + s:unit + s + 1500], b"I" * 1500)
             for i, s in enumerate(rng.randrange(0, 3000) for _ in range(20))]
    fq = work / "repeats.fq"
    fq.write_bytes(b"".join(reads))

    def records(*opts):  # SAM lines without the @PG line, which holds the options
        sam = tessiq("map", "-x", "map-hifi", "-a", *opts, ecoli[1], fq, cwd=work).stdout.decode()
        return [line for line in sam.splitlines() if not line.startswith("@PG")]

    def secondaries_per_read(lines):
        counts = collections.Counter()
        for fields in (line.split("\t") for line in lines if not line.startswith("@")):
            counts[fields[0]] += bool(int(fields[1]) & 0x100)
        return counts

    def primaries(lines):
        return sorted(l.split("\t")[0] for l in lines if not l.startswith("@") and not int(l.split("\t")[1]) & 0x900)

    default = records()
    assert max(secondaries_per_read(default).values()) == 5  # seven copies, the preset keeps five
    assert records("-N", "5") == default
    for n in (0, 2):
        got = records("-N", str(n))
        assert max(secondaries_per_read(got).values()) == n
        assert primaries(got) == primaries(default)


def test_secondaries_option_rejects_negative_counts(work):
    p = tessiq("map", "-N", "-1", "ref.fa", "reads.fq", cwd=work, check=False)
    assert p.returncode == 2
    assert b"expected a count (0 or more), got '-1'" in p.stderr


@pytest.mark.parametrize("preset", ["lr:hq", "lr:hqae", "map-iclr", "cdna"])
def test_more_presets_place_reads_at_their_origin(work, preset):
    rng = random.Random(21)
    g = bytes(rng.choice(b"ACGT") for _ in range(80000))
    (work / "g_presets.fa").write_bytes(b">chr\n" + g + b"\n")
    origin, reads = {}, b""
    for i in range(30):
        st = rng.randrange(len(g) - 6000)
        s = mutate(rng, g[st:st + rng.randint(2000, 6000)], 0.01)
        rev = i % 2 == 1
        origin[f"r{i}"] = (st, "-" if rev else "+")
        reads += b">r%d\n%s\n" % (i, revcomp(s) if rev else s)
    (work / "r_presets.fa").write_bytes(reads)
    paf = parse_paf(tessiq("map", "-x", preset, work / "g_presets.fa", work / "r_presets.fa", cwd=work).stdout.decode())
    prim = {p["qname"]: p for p in paf if p["tags"]["tp"] == "P"}
    assert sorted(prim) == sorted(origin)
    for name, (st, strand) in origin.items():
        assert prim[name]["strand"] == strand and abs(prim[name]["tstart"] - st) < 50 and prim[name]["mapq"] == 60


def test_overlap_presets_report_each_pair_of_reads_once(work):
    """Reads of 5 kb every 2 kb along a genome, mapped against themselves:
    every pair that shares 1 kb or more is reported, once (the query name
    before the target name), and no read against its own diagonal; the same
    with the reads given as FASTQ (plain, gzip, or indexed)."""
    rng = random.Random(22)
    g = bytes(rng.choice(b"ACGT") for _ in range(40000))
    starts = list(range(0, 35000, 2000))
    (work / "tiles.fa").write_bytes(b"".join(b">t%02d\n%s\n" % (i, mutate(rng, g[s:s + 5000], 0.02))
                                             for i, s in enumerate(starts)))
    pafs = {}
    for preset in ("ava-ont", "ava-pb"):
        paf = pafs[preset] = tessiq("map", "-x", preset, work / "tiles.fa", work / "tiles.fa", cwd=work).stdout
        pairs = {(p["qname"], p["tname"]) for p in parse_paf(paf.decode())}
        assert all(q < t for q, t in pairs), preset
        expected = {(f"t{i:02d}", f"t{j:02d}") for i in range(len(starts)) for j in range(i + 1, len(starts))
                    if starts[j] - starts[i] <= 4000}
        assert pairs == expected, preset
    # The reads as FASTQ, plain or gzip, as the reference too (an index of
    # them as well): the same overlaps.
    fq = b"".join(b"@%s\n%s\n+\n%s\n" % (n.encode(), s, b"I" * len(s))
                  for n, s in ((r.name, r.sequence) for r in tessiqpy.FastxReader(str(work / "tiles.fa"))))
    (work / "tiles.fq").write_bytes(fq)
    (work / "tiles.fq.gz").write_bytes(gzip.compress(fq))
    tessiq("index", "-x", "ava-ont", "-o", work / "tiles.tmi", work / "tiles.fq.gz", cwd=work)
    for ref in ("tiles.fq", "tiles.fq.gz", "tiles.tmi"):
        assert tessiq("map", "-x", "ava-ont", work / ref, work / "tiles.fq", cwd=work).stdout == pafs["ava-ont"], ref
