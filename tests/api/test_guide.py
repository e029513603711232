"""The user guide (docs/guide.md) runs as written and type-checks in strict
mode, so that its examples cannot drift from the code."""

import pathlib
import random
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "guide.md"


def guide_script() -> str:
    blocks = re.findall(r"```python\n(.*?)```", GUIDE.read_text(), re.S)
    assert len(blocks) >= 10
    return "\n".join(blocks)


def _revcomp(s: bytes) -> bytes:
    return s.translate(bytes.maketrans(b"ACGT", b"TGCA"))[::-1]


def _noisy(rng, s: bytes, rate: float) -> bytes:
    """Substitutions, insertions and deletions at `rate`, as nanopore reads have."""
    out = bytearray()
    for base in s:
        r = rng.random()
        if r < rate / 3:
            out.append(rng.choice(b"ACGT"))
        elif r < 2 * rate / 3:
            out += bytes([base, rng.choice(b"ACGT")])
        elif r >= rate:
            out.append(base)
    return bytes(out)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """ref.fa (two chromosomes) and reads.fq: 20 reads of 1-4 kb with 6%
    errors on both strands, and one read from nowhere."""
    rng = random.Random(36)
    path = tmp_path_factory.mktemp("guide")
    chroms = {name: bytes(rng.choice(b"ACGT") for _ in range(n)) for name, n in (("chr1", 60000), ("chr2", 40000))}
    (path / "ref.fa").write_text("".join(f">{n} test\n{s.decode()}\n" for n, s in chroms.items()))
    reads = []
    for i in range(20):
        name = rng.choice(list(chroms))
        n = rng.randint(1000, 4000)
        start = rng.randrange(len(chroms[name]) - n)
        seq = _noisy(rng, chroms[name][start : start + n], 0.06)
        reads.append((f"read{i}", _revcomp(seq) if i % 2 else seq))
    reads.append(("nowhere", bytes(rng.choice(b"ACGT") for _ in range(1500))))
    (path / "reads.fq").write_text("".join(f"@{n}\n{s.decode()}\n+\n{'5' * len(s)}\n" for n, s in reads))
    return path


def test_guide_examples_run(folder):
    """The code blocks in order, as one script in a fresh interpreter; then
    what they wrote, read back by pysam."""
    pysam = pytest.importorskip("pysam")
    pytest.importorskip("dask.distributed")
    script = folder / "guide.py"
    script.write_text(guide_script())
    proc = subprocess.run([sys.executable, str(script)], cwd=folder, capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "cannot read no-such-reference.fa" in proc.stdout
    assert "20 of 21 reads mapped" in proc.stdout
    with pysam.AlignmentFile(str(folder / "out.sam")) as sam, pysam.AlignmentFile(str(folder / "out.bam")) as bam:
        from_sam = [a.to_string() for a in sam]
        from_bam = [a.to_string() for a in bam]
        assert [g["ID"] for g in sam.header.to_dict()["RG"]] == ["run1"]
    primaries = [line.split("\t")[0] for line in from_sam if not int(line.split("\t")[1]) & 0x900]
    assert primaries == [f"read{i}" for i in range(20)] + ["nowhere"]
    assert [line.split("\t")[:6] for line in from_bam] == [line.split("\t")[:6] for line in from_sam]
    paf = (folder / "cluster.paf").read_text().splitlines()
    assert {line.split("\t")[0] for line in paf} == {f"read{i}" for i in range(20)}


def test_guide_type_checks_in_strict_mode(tmp_path):
    pytest.importorskip("mypy")
    script = tmp_path / "guide.py"
    script.write_text(guide_script())
    # Outside the repository, so that the installed package and its stubs are
    # checked, as a user's checker sees them. distributed has no annotations
    # for Client and LocalCluster: calls into it are not ours to type.
    out = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--strict", "--ignore-missing-imports",
                          "--untyped-calls-exclude=distributed", str(script)],
                         cwd=tmp_path, capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
