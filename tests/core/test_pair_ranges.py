"""Pair files cut into runs of whole batches (the partitions of the cluster
path for pairs): read run by run, they give exactly the batches the
command cuts, checked against a model of its cutting rule written from the
rule (two files: mate 1s up to half the bases or the pair count, mate 2s
matched; one interleaved file: reads up to the bases or twice the pair
count, plus one when that stops between two mates), for plain and gzip
files, gzip runs resuming inside a member; each run starts at its first
record's offset; faults and pairing errors are found by the planning pass."""

import gzip
import random

import pytest

from tessiqpy import _tessiqpy

io = _tessiqpy._io

BASES = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)
QUALS = bytes.maketrans(bytes(range(256)), b"!#+5@>IJ" * 32)


def records(rng, n, mate, lengths):
    """FASTQ records of n mates with their file offsets; quality lines that
    begin with '@' or '+', and empty reads, are among them."""
    out, offsets, at = [], [], 0
    for i in range(n):
        length = lengths[i]
        seq = rng.randbytes(length).translate(BASES)
        qual = rng.randbytes(length).translate(QUALS)
        text = b"@p%d/%d extra\n%s\n+\n%s\n" % (i, mate, seq, qual)
        out.append(text)
        offsets.append(at)
        at += len(text)
    return out, offsets


def stem(name):
    return name[:-2] if name[-2:] in ("/1", "/2") else name


def parse(text):
    lines = text.decode().split("\n")
    return [(stem(lines[i][1:].split(" ")[0]), lines[i + 1].encode(), lines[i + 3].encode())
            for i in range(0, len(lines) - 1, 4)]


def model_batches(mates1, mates2, max_bases, max_pairs):
    """The command's batches, as lists of (name, seq, qual) with the mates
    interleaved, and the index of each batch's first read in each file."""
    max_pairs = max(max_pairs, 1)
    batches, firsts = [], []
    i = 0
    if mates2 is None:
        while i < len(mates1):
            j, bases = i, 0
            while j < len(mates1) and bases < max_bases and j - i < 2 * max_pairs:
                bases += len(mates1[j][1])
                j += 1
            if (j - i) % 2:
                j += 1
            batches.append(mates1[i:j])
            firsts.append((i, None))
            i = j
        return batches, firsts
    while i < len(mates1):
        j, bases = i, 0
        while j < len(mates1) and bases < max_bases // 2 + 1 and j - i < max_pairs:
            bases += len(mates1[j][1])
            j += 1
        batches.append([m for k in range(i, j) for m in (mates1[k], mates2[k])])
        firsts.append((i, i))
        i = j
    return batches, firsts


def by_runs(path1, path2, size, max_bases, max_pairs):
    runs = io.plan_pair_ranges(str(path1), None if path2 is None else str(path2), size, max_bases, max_pairs,
                               strict=True)
    got = []
    for run in runs:
        batcher = io.pair_range_batcher(str(path1), None if path2 is None else str(path2), run, strict=True)
        mine = []
        for _ in range(run[2]):
            batch = batcher.next_batch(max_bases, max_pairs)
            mine.append([batch.read(i) for i in range(len(batch))])
        got.append(mine)
    return runs, got


@pytest.fixture(scope="module")
def pair_files(tmp_path_factory):
    """About 1.3 MB of text per file (so that gzip runs resume from a
    checkpoint inside the member), read lengths 0 to 250."""
    d = tmp_path_factory.mktemp("pair_runs")
    rng = random.Random(4)
    n = 5000
    lengths = [[rng.choice([0, 1, 35]) if rng.random() < 0.02 else rng.randrange(40, 250) for _ in range(n)]
               for _ in range(2)]
    recs1, offs1 = records(rng, n, 1, lengths[0])
    recs2, offs2 = records(rng, n, 2, lengths[1])
    text1, text2 = b"".join(recs1), b"".join(recs2)
    inter = [r for pair in zip(recs1, recs2) for r in pair]
    offs_i, at = [], 0
    for r in inter:
        offs_i.append(at)
        at += len(r)
    files = {
        "1.fq": text1, "2.fq": text2, "i.fq": b"".join(inter),
        "1.fq.gz": gzip.compress(text1, 6),
        # Many members, mate 2s: runs may start at a member or inside one.
        "2.fq.gz": b"".join(gzip.compress(text2[a:a + 300_000], 1) for a in range(0, len(text2), 300_000)),
        "i.fq.gz": gzip.compress(b"".join(inter), 6),
    }
    for name, data in files.items():
        (d / name).write_bytes(data)
    mates = {"1": parse(text1), "2": parse(text2), "i": parse(b"".join(inter))}
    offsets = {"1": offs1, "2": offs2, "i": offs_i}
    return d, mates, offsets


LAYOUTS = {
    "two plain files": ("1.fq", "2.fq"),
    "two gzip files": ("1.fq.gz", "2.fq.gz"),
    "plain and gzip": ("1.fq", "2.fq.gz"),
    "interleaved plain": ("i.fq", None),
    "interleaved gzip": ("i.fq.gz", None),
}
# Batches bound by bases or by pairs, cut into a run per batch, several
# runs or one run; and batches of one pair (a run per batch would inflate
# the gzip files once per pair).
CUTS = {
    "by bases, a batch a run": ((20_000, 1000), 1),
    "by bases, several runs": ((20_000, 1000), 150_000),
    "by pairs, a batch a run": ((1_000_000, 97), 1),
    "by pairs, several runs": ((1_000_000, 97), 150_000),
    "by pairs, one run": ((1_000_000, 97), 1 << 40),
    "one pair a batch, one run": ((1, 1), 1 << 40),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("cut", list(CUTS))
def test_runs_give_the_commands_batches(pair_files, layout, cut):
    d, mates, offsets = pair_files
    name1, name2 = LAYOUTS[layout]
    sizes, run_size = CUTS[cut]
    k1, k2 = name1[0], None if name2 is None else name2[0]
    expected, firsts = model_batches(mates[k1], None if k2 is None else mates[k2], *sizes)
    runs, got = by_runs(d / name1, None if name2 is None else d / name2, run_size, *sizes)
    assert [b for run in got for b in run] == expected
    # Each run starts where the model's batch starts (the first at 0), and
    # counts its pairs, reads and bases.
    b = pairs = 0
    for run, batches in zip(runs, got):
        first, second, n_batches, n_pairs, before = run
        assert (n_batches, before) == (len(batches), pairs)
        assert n_pairs == sum(len(x) for x in batches) // 2
        i1, i2 = firsts[b]
        assert first[0] == (offsets[k1][i1] if b else 0)
        if k2 is not None:
            assert second[0] == (offsets[k2][i2] if b else 0)
            assert (first[8], second[8]) == (n_pairs, n_pairs)
            assert first[9] == sum(len(r[1]) for x in batches for r in x[0::2])
            assert second[9] == sum(len(r[1]) for x in batches for r in x[1::2])
        else:
            assert second is None and first[8] == 2 * n_pairs
        b += n_batches
        pairs += n_pairs
    assert b == len(expected)
    if run_size == 1:
        assert len(runs) == len(expected)
    if run_size == 150_000 and name1.endswith(".gz") and sizes[1] > 1:
        # Later runs resume inside the file, not from its start.
        assert any(r[0][5] > 0 for r in runs)


def test_empty_files_have_no_runs(tmp_path):
    (tmp_path / "e1.fq").write_bytes(b"")
    (tmp_path / "e2.fq.gz").write_bytes(gzip.compress(b""))
    assert io.plan_pair_ranges(str(tmp_path / "e1.fq"), str(tmp_path / "e2.fq.gz"), 100, 1000, 10) == []
    assert io.plan_pair_ranges(str(tmp_path / "e2.fq.gz"), None, 100, 1000, 10) == []


def fq(names):
    rng = random.Random(2)
    return b"".join(b"@%s\n%s\n+\n%s\n" % (n.encode(), rng.randbytes(50).translate(BASES), b"I" * 50)
                    for n in names)


NAMES = [f"p{i}" for i in range(400)]
BAD = {
    "names differ late": ([n + "/1" for n in NAMES], [n + "/2" for n in NAMES[:350]] + ["q/2"] +
                          [n + "/2" for n in NAMES[351:]]),
    "second file shorter": ([n + "/1" for n in NAMES], [n + "/2" for n in NAMES[:-1]]),
    "first file shorter": ([n + "/1" for n in NAMES[:-1]], [n + "/2" for n in NAMES]),
    "odd interleaved": ([n + m for n in NAMES for m in ("/1", "/2")][:-1], None),
    "interleaved names differ": ([n + m for n in NAMES for m in ("/1", "/2")][:-3] + ["x/2", "y/1", "y/2"],
                                 None),
}


@pytest.mark.parametrize("case", list(BAD))
@pytest.mark.parametrize("packed", [False, True], ids=["plain", "gzip"])
def test_pairing_errors_are_the_sequential_batchers(tmp_path, case, packed):
    names1, names2 = BAD[case]
    suffix = ".fq.gz" if packed else ".fq"
    paths = []
    for i, names in enumerate((names1, names2)):
        if names is not None:
            paths.append(str(tmp_path / f"m{i}{suffix}"))
            text = fq(names)
            with open(paths[-1], "wb") as f:
                f.write(gzip.compress(text) if packed else text)
    p1, p2 = paths[0], paths[1] if len(paths) > 1 else None
    with pytest.raises(ValueError) as sequential:
        batcher = io.PairedReadBatcher(p1, p2, strict=True)
        while batcher.next_batch(2000, 20) is not None:
            pass
    with pytest.raises(ValueError) as planned:
        io.plan_pair_ranges(p1, p2, 1000, 2000, 20, strict=True)
    assert str(planned.value) == str(sequential.value)


def test_strict_faults_are_found_by_planning(tmp_path):
    """A mate file cut inside its last record fails the plan with the
    strict reader's line (the record numbered in the whole file)."""
    text = fq(f"p{i}/2" for i in range(300))
    (tmp_path / "a.fq").write_bytes(fq(f"p{i}/1" for i in range(300)))
    (tmp_path / "b.fq.gz").write_bytes(gzip.compress(text[:-10]))
    with pytest.raises(ValueError, match=r"record 300 \('p299/2'\) is cut short"):
        io.plan_pair_ranges(str(tmp_path / "a.fq"), str(tmp_path / "b.fq.gz"), 1000, 2000, 20, strict=True)


def test_a_run_numbers_pairs_from_the_start_of_the_files(tmp_path):
    """A pairing error met while reading a run (the file changed after
    planning) names the pair by its number in the whole file."""
    (tmp_path / "a.fq").write_bytes(fq(n + "/1" for n in NAMES))
    (tmp_path / "b.fq").write_bytes(fq(n + "/2" for n in NAMES))
    runs = io.plan_pair_ranges(str(tmp_path / "a.fq"), str(tmp_path / "b.fq"), 3000, 2000, 20, strict=True)
    assert len(runs) > 3
    changed = [n + "/2" for n in NAMES]
    last = runs[-1]
    changed[last[4]] = "other/2"
    (tmp_path / "b.fq").write_bytes(fq(changed))
    batcher = io.pair_range_batcher(str(tmp_path / "a.fq"), str(tmp_path / "b.fq"), last, strict=True)
    with pytest.raises(ValueError, match=f"the mates of pair {last[4] + 1} have different names"):
        batcher.next_batch(2000, 20)


def test_run_tuples_are_checked(pair_files):
    d, _, _ = pair_files
    runs = io.plan_pair_ranges(str(d / "1.fq"), str(d / "2.fq"), 1 << 20, 20_000, 100)
    with pytest.raises(ValueError, match="planned for two files"):
        io.pair_range_batcher(str(d / "1.fq"), None, runs[0])
    with pytest.raises(TypeError, match="plan_pair_ranges"):
        io.pair_range_batcher(str(d / "1.fq"), str(d / "2.fq"), runs[0][:3])
