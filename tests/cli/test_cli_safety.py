"""The tessiq command must not lose, alter or misplace data without a word:
read files are read strictly (a cut or malformed record stops the run with
one line naming the file and the record), -o writes atomically into regular
files but straight into devices and FIFOs and through symbolic links, a
reference with a name twice is refused, an index built for other sketch
parameters than the preset's is announced, and --version tells what the
build uses. Each case runs the command as a user would, in a subprocess."""

import gzip
import os
import random
import shutil
import stat
import subprocess
import sys
import threading

import pytest

from tessiqpy import Index, _testing

N_READS = 1000


def tessiq(*args, cwd, stdin=None):
    return subprocess.run([sys.executable, "-m", "tessiqpy", *map(str, args)], cwd=cwd, capture_output=True,
                          input=stdin)


def leftovers(*folders):
    return [p for d in folders for p in os.listdir(d) if p.endswith(".tmp")]


def one_error_line(p, text):
    err = p.stderr.decode()
    assert p.returncode == 1, err
    assert err == f"tessiq: error: {text}\n"


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """A 20 kb reference and 1,000 reads of 150 bp from it as FASTQ records."""
    d = tmp_path_factory.mktemp("safety")
    rng = random.Random(41)
    genome = bytes(rng.choice(b"ACGT") for _ in range(20000))
    (d / "ref.fa").write_bytes(b">chr\n" + genome + b"\n")
    records = []
    for i in range(N_READS):
        st = rng.randrange(len(genome) - 150)
        records.append(b"@r%d\n%s\n+\n%s\n" % (i, genome[st:st + 150], bytes(rng.randint(35, 73) for _ in range(150))))
    (d / "reads.fq").write_bytes(b"".join(records))
    return d, records


# ---- strict reading -----------------------------------------------------------------------

def _cut_in_quality(recs):
    return b"".join(recs)[:-40]


def _cut_after_sequence(recs):
    return b"".join(recs[:-1]) + b"\n".join(recs[-1].split(b"\n")[:2]) + b"\n"


def _missing_plus(recs):
    lines = recs[500].split(b"\n")
    return b"".join(recs[:500]) + b"\n".join(lines[:2] + lines[3:]) + b"".join(recs[501:])


def _short_quality(recs):
    return b"".join(recs[:700]) + recs[700][:-2] + b"\n" + b"".join(recs[701:])


def _fasta_inside(recs):
    return b"".join(recs[:300]) + b">f1 from a FASTA file\nACGTACGT\n" + b"".join(recs[300:])


def _cut_then_another(recs):
    # An interrupted download with the next file appended: the cut record's
    # '+' line is followed by the next file's first header.
    return b"".join(recs[:400]) + b"\n".join(recs[400].split(b"\n")[:3]) + b"\n" + b"".join(recs[401:])


STRICT = {
    # name: (make the file's text, expected error after the file's name, output)
    "cut inside the last quality": (_cut_in_quality, "FASTQ record 1000 ('r999') is cut short: the input ends inside "
                                    "its quality line (111 of 150 characters)", "out.paf"),
    "cut after the last sequence": (_cut_after_sequence, "FASTQ record 1000 ('r999') is cut short: the input ends "
                                    "after its sequence line", "out.sam"),
    "missing + line": (_missing_plus, "FASTQ record 501 ('r500') has no '+' line after its sequence (the line there "
                       "is '{quality of r500}...')", "out.bam"),
    "short quality": (_short_quality, "FASTQ record 701 ('r700') has 149 quality characters for 150 bases", "out.paf"),
    "fasta record inside": (_fasta_inside, "FASTQ record 301 (after 'r299') starts with '>f1 from a FASTA file', not "
                            "with a '@' header line", "out.sam"),
    "cut file then another": (_cut_then_another, "FASTQ record 401 ('r400') has 5 quality characters for 150 bases",
                              "out.paf"),
}


@pytest.mark.parametrize("source", ["plain", "gzip", "stdin"])
@pytest.mark.parametrize("case", list(STRICT))
def test_a_cut_or_malformed_record_stops_the_run(data, case, source):
    d, recs = data
    make, error, out = STRICT[case]
    if out.endswith(".bam"):
        pytest.importorskip("pysam")
    text = make(recs)
    name = {"plain": "bad.fq", "gzip": "bad.fq.gz", "stdin": "-"}[source]
    if source != "stdin":
        (d / name).write_bytes(gzip.compress(text) if source == "gzip" else text)
    p = tessiq("map", "-x", "sr", "--single", "-o", out, "ref.fa", "reads.fq", name, cwd=d,
               stdin=text if source == "stdin" else None)
    shown = "standard input" if source == "stdin" else name
    error = error.replace("{quality of r500}", recs[500].split(b"\n")[3][:40].decode())
    one_error_line(p, f"{shown}: {error}")
    assert not (d / out).exists() and not leftovers(d)


def test_whole_files_map_every_read(data):
    """The same reads whole, plain, gzip and through standard input: every
    read gets its record, and nothing is said."""
    d, recs = data
    (d / "whole.fq.gz").write_bytes(gzip.compress(b"".join(recs)))
    for args, stdin in ((["reads.fq"], None), (["whole.fq.gz"], None), (["-"], b"".join(recs))):
        p = tessiq("map", "-x", "sr", "-a", "ref.fa", *args, cwd=d, stdin=stdin)
        assert p.returncode == 0 and p.stderr == b""
        records = [line for line in p.stdout.decode().splitlines() if not line.startswith("@")]
        primary = [line.split("\t") for line in records if not int(line.split("\t")[1]) & 0x900]
        assert len(primary) == N_READS
        assert all(len(f[10]) == 150 for f in primary)  # qualities kept


@pytest.mark.parametrize("command", ["map", "index"])
def test_a_cut_fastq_reference_stops_the_run(data, command):
    d, recs = data
    (d / "cut_ref.fq").write_bytes(_cut_after_sequence(recs))
    args = ["map", "-x", "ava-ont", "-o", "ov.paf", "cut_ref.fq", "reads.fq"] if command == "map" else \
        ["index", "-x", "ava-ont", "-o", "ov.tmi", "cut_ref.fq"]
    p = tessiq(*args, cwd=d)
    one_error_line(p, "cut_ref.fq: FASTQ record 1000 ('r999') is cut short: the input ends after its sequence line")
    assert not (d / "ov.paf").exists() and not (d / "ov.tmi").exists() and not leftovers(d)


# ---- where -o writes ----------------------------------------------------------------------

@pytest.fixture(scope="module")
def expected_paf(data):
    d, _ = data
    p = tessiq("map", "-x", "sr", "ref.fa", "reads.fq", cwd=d)
    assert p.returncode == 0
    return p.stdout


def test_devices_are_written_in_place(data):
    d, _ = data
    pysam = pytest.importorskip("pysam")  # noqa: F841
    p = tessiq("map", "-x", "sr", "-o", "/dev/null", "ref.fa", "reads.fq", cwd=d)
    assert p.returncode == 0 and p.stderr == b"" and stat.S_ISCHR(os.stat("/dev/null").st_mode)
    # A full device must fail, in every format; a link named .bam gives BAM.
    full_bam = d / "full.bam"
    if not full_bam.is_symlink():
        full_bam.symlink_to("/dev/full")
    for args, shown in ((["-o", "/dev/full"], "'/dev/full'"), (["-a", "-o", "/dev/full"], "'/dev/full'"),
                        (["-o", "full.bam"], "'full.bam'")):
        p = tessiq("map", "-x", "sr", *args, "ref.fa", "reads.fq", cwd=d)
        one_error_line(p, f"cannot write {shown}: No space left on device")
    one_error_line(tessiq("index", "-o", "/dev/full", "ref.fa", cwd=d), "cannot write '/dev/full': No space left on device")
    assert stat.S_ISCHR(os.stat("/dev/full").st_mode) and full_bam.is_symlink()
    # Standard output on a full device.
    with open("/dev/full", "wb") as full:
        p = subprocess.run([sys.executable, "-m", "tessiqpy", "map", "-x", "sr", "ref.fa", "reads.fq"], cwd=d,
                           stdout=full, stderr=subprocess.PIPE)
    one_error_line(p, "cannot write standard output: No space left on device")


def test_a_fifo_is_written_in_place(data, expected_paf):
    d, _ = data
    fifo = d / "out.fifo"
    if not fifo.exists():
        os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_bytes()), daemon=True)
    reader.start()
    p = tessiq("map", "-x", "sr", "-o", fifo.name, "ref.fa", "reads.fq", cwd=d)
    reader.join(timeout=60)
    assert p.returncode == 0, p.stderr
    assert got == [expected_paf] and stat.S_ISFIFO(os.stat(fifo).st_mode)


@pytest.mark.skipif(not shutil.which("samtools"), reason="needs samtools")
def test_bam_into_a_fifo_read_by_samtools(data):
    pytest.importorskip("pysam")
    d, _ = data
    fifo = d / "fifo.bam"
    if not fifo.exists():
        os.mkfifo(fifo)
    reader = subprocess.Popen(["samtools", "view", "-c", "-F", "0x900", str(fifo)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    p = tessiq("map", "-x", "sr", "-o", fifo.name, "ref.fa", "reads.fq", cwd=d)
    out, err = reader.communicate(timeout=60)
    assert p.returncode == 0 and reader.returncode == 0, (p.stderr, err)
    assert int(out) == N_READS and stat.S_ISFIFO(os.stat(fifo).st_mode)


def test_symbolic_links_are_followed(data, expected_paf, tmp_path):
    d, _ = data
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    cases = [("link_to_file.paf", elsewhere / "target.paf", b"old\n"),  # an existing file: replaced
             ("link_to_nothing.paf", elsewhere / "new.paf", None)]       # no file yet: made
    for link, target, old in cases:
        if old is not None:
            target.write_bytes(old)
            os.chmod(target, 0o640)
        (d / link).symlink_to(target)
        p = tessiq("map", "-x", "sr", "-o", link, "ref.fa", "reads.fq", cwd=d)
        assert p.returncode == 0, p.stderr
        assert (d / link).is_symlink() and os.readlink(d / link) == str(target)
        assert target.read_bytes() == expected_paf
        if old is not None:
            assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    assert not leftovers(d, elsewhere)


def _unwritable_folder(tmp_path):
    if os.geteuid() != 0:
        locked = tmp_path / "locked"
        locked.mkdir()
        os.chmod(locked, 0o555)
        return str(locked / "out.paf"), "Permission denied"
    # Root writes every folder of a disk's file system, but sysfs takes no
    # new files from anyone.
    if os.path.isdir("/sys/kernel"):
        return "/sys/kernel/out.paf", None
    pytest.skip("no folder here that root cannot write")


@pytest.mark.parametrize("where", ["directory", "missing folder", "unwritable folder"])
def test_bad_output_paths_are_refused_before_mapping(data, tmp_path, where):
    """Refused at once: the reads come from a standard input that stays open
    and silent, so a run that started mapping would wait for them."""
    d, _ = data
    path, reason = {"directory": (str(tmp_path), "Is a directory"),
                    "missing folder": ("no/such/folder/out.paf", "No such directory")}.get(where, (None, None))
    if path is None:
        path, reason = _unwritable_folder(tmp_path)
    proc = subprocess.Popen([sys.executable, "-m", "tessiqpy", "map", "-o", path, "ref.fa", "-"], cwd=d,
                            stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        err = proc.communicate(timeout=60)[1].decode()
    finally:
        proc.kill()
    assert proc.returncode == 1
    assert err.startswith(f"tessiq: error: cannot write '{path}': ") and err.count("\n") == 1, err
    if reason:
        assert err == f"tessiq: error: cannot write '{path}': {reason}\n"
    assert ".tmp" not in err and not leftovers(d)


# ---- references ---------------------------------------------------------------------------

def test_a_reference_with_a_name_twice_is_refused(data):
    d, recs = data
    rng = random.Random(5)
    seqs = [bytes(rng.choice(b"ACGT") for _ in range(3000)) for _ in range(3)]
    (d / "dup.fa").write_bytes(b">chrA\n%s\n>chrB one\n%s\n>chrA again\n%s\n" % tuple(seqs))
    Index.build([(b"chrA", seqs[0]), (b"chrB", seqs[1]), (b"chrB", seqs[2])]).save(str(d / "dup.tmi"))
    for args, ref, dup in ((["map", "-a", "-o", "dup.sam", "dup.fa", "reads.fq"], "dup.fa", "chrA"),
                           (["map", "-o", "dup.paf", "dup.tmi", "reads.fq"], "dup.tmi", "chrB"),
                           (["index", "-o", "dup2.tmi", "dup.fa"], "dup.fa", "chrA")):
        p = tessiq(*args, cwd=d)
        one_error_line(p, f"reference '{ref}' has more than one sequence named '{dup}'")
        assert not (d / args[args.index("-o") + 1]).exists() and not leftovers(d)


def test_an_index_built_for_another_preset_is_announced(data):
    d, _ = data
    assert tessiq("index", "-x", "map-ont", "-o", "ont.tmi", "ref.fa", cwd=d).returncode == 0
    p = tessiq("map", "-x", "sr", "ont.tmi", "reads.fq", cwd=d)
    assert p.returncode == 0 and p.stdout
    assert p.stderr.decode() == ("tessiq: warning: index 'ont.tmi' was built with k=15, w=10, homopolymer compression "
                                 "off; preset sr indexes with k=21, w=11, homopolymer compression off; mapping with "
                                 "the index's\n")
    p = tessiq("map", "-x", "map-pb", "ont.tmi", "reads.fq", cwd=d)
    assert "k=19, w=10, homopolymer compression on" in p.stderr.decode()
    # The same k, w and compression: nothing to say.
    assert tessiq("map", "-x", "map-ont", "ont.tmi", "reads.fq", cwd=d).stderr == b""


# ---- what the build uses -----------------------------------------------------------------

def test_version_tells_the_inflater_and_vector_sets(tmp_path):
    import tessiqpy

    p = tessiq("--version", cwd=tmp_path)
    lines = p.stdout.decode().splitlines()
    assert p.returncode == 0 and len(lines) == 3
    assert lines[0] == f"tessiq {tessiqpy.__version__}"
    inflater = _testing.inflater_name()
    assert lines[1] == "gzip inflater: ISA-L (igzip)" if inflater == "isa-l" else lines[1].startswith(
        "gzip inflater: zlib (ISA-L was not found")
    assert lines[2].startswith("vector instructions: built for sse2, sse4.1, avx2, avx512; this CPU has sse2")
    cpu = lines[2].split("; this CPU has ")[1].split("; ")[0].split(", ")
    assert lines[2].split("; alignment kernels run ")[1] in cpu + ["scalar"]  # scalar: TESSIQ_FORCE_SCALAR
