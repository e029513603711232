"""Read files cut into ranges (the partitions of the cluster path): the
ranges of a file, read one by one, give exactly the records of the
sequential reader, in order, for plain files cut at every byte offset and
for gzip files (one member, many members with padding, resuming inside a
member from a checkpoint), and fail where the sequential reader fails."""

import gzip
import random
import zlib

import pytest

from tessiqpy import _tessiqpy

io = _tessiqpy._io


def sequential(path):
    batcher = io.ReadBatcher(str(path))
    out = []
    while (batch := batcher.next_batch(1 << 40, 1 << 30)) is not None:
        out += [batch.read(i) for i in range(len(batch))]
    return out


def by_ranges(path, size):
    ranges = io.plan_ranges(str(path), size)
    out, counts = [], []
    for r in ranges:
        batch = io.read_range(str(path), r)
        out += [batch.read(i) for i in range(len(batch))]
        counts.append(len(batch))
    return ranges, out, counts


BASES = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)
QUALS = bytes.maketrans(bytes(range(256)), b"!#+5@>IJ" * 32)


def fastq_record(rng, name, n, qual_first=None):
    seq = rng.randbytes(n).translate(BASES).decode()
    qual = rng.randbytes(n).translate(QUALS).decode()
    if qual_first and n:
        qual = qual_first + qual[1:]
    return f"@{name} desc\n{seq}\n+\n{qual}\n"


def tricky_fastq(rng):
    """Quality lines that begin with '@' or '+', an empty read, blank lines
    between records, CRLF line ends, and a last line without a line end."""
    parts = []
    for i in range(40):
        first = "@+"[i % 2] if i % 3 else None
        parts.append(fastq_record(rng, f"r{i}", rng.randrange(0, 120), first))
        if i % 7 == 3:
            parts.append("\n")
    text = "".join(parts)
    text += "@crlf one\r\nACGTN\r\n+\r\n@@@@@\r\n@last\nACG\n+\nIII"
    return text.encode()


def fasta_text(rng):
    parts = []
    for i in range(30):
        seq = "".join(rng.choice("ACGTacgtN") for _ in range(rng.randrange(0, 300)))
        lines = [seq[j:j + 60] for j in range(0, len(seq), 60)]
        parts.append(f">s{i} some description\n" + "\n".join(lines) + ("\n" if lines else ""))
    return "".join(parts).encode() + b">nolineend\nACGT"


CASES = {
    "fastq with '@' and '+' quality lines": tricky_fastq,
    "multi-line fasta": fasta_text,
    "fastq cut short at the end": lambda rng: tricky_fastq(rng) + b"\n@cut\nACGT\n+\n",
    "one long read": lambda rng: fastq_record(rng, "long", 20000).encode(),
    "empty file": lambda rng: b"",
}


@pytest.mark.parametrize("case", list(CASES))
def test_plain_ranges_cut_anywhere_keep_every_record_once(tmp_path, case):
    text = CASES[case](random.Random(7))
    path = tmp_path / "reads.fq"
    path.write_bytes(text)
    expected = sequential(path)
    # A cut at every byte offset exercises the search for the first record
    # of a range from every position.
    for size in (1, 2, 3, 17, 250, 4096, len(text) + 1):
        ranges, got, _ = by_ranges(path, size)
        assert got == expected, (case, size)
        assert len(ranges) == (len(text) + size - 1) // size


def strict_outcome(read):
    """The records `read()` returns, or the text of the ValueError it raises."""
    try:
        return read()
    except ValueError as e:
        return str(e)


def strict_sequential(path):
    def read():
        batcher = io.ReadBatcher(str(path), strict=True)
        out = []
        while (batch := batcher.next_batch(1 << 40, 1 << 30)) is not None:
            out += [batch.read(i) for i in range(len(batch))]
        return out
    return strict_outcome(read)


STRICT_CASES = {
    "whole records": lambda rng: tricky_fastq(rng),
    "cut at the end": lambda rng: tricky_fastq(rng) + b"\n@cut\nACGT\n+\n",
    "short quality in the middle": lambda rng: (tricky_fastq(rng)[:2000].rsplit(b"\n@", 1)[0] + b"\n@bad\nACGT\n+\nIII\n"
                                               + tricky_fastq(random.Random(1))),
    "a fasta record in the middle": lambda rng: tricky_fastq(rng) + b"\n>f\nACGT\n" + tricky_fastq(rng),
}


@pytest.mark.parametrize("case", list(STRICT_CASES))
@pytest.mark.parametrize("packed", [False, True], ids=["plain", "gzip"])
def test_strict_ranges_read_as_the_strict_sequential_reader(tmp_path, case, packed):
    """Ranges read strictly give the strict reader's records, or fail with
    its error: the file's first fault, its record numbered in the whole
    file, whichever range finds it."""
    text = STRICT_CASES[case](random.Random(7))
    path = tmp_path / ("reads.fq.gz" if packed else "reads.fq")
    path.write_bytes(gzip.compress(text) if packed else text)
    expected = strict_sequential(path)
    assert (case == "whole records") == isinstance(expected, list)
    for size in (1, 17, 250, 4096, len(text) + 1):
        ranges = strict_outcome(lambda: io.plan_ranges(str(path), size, strict=True))
        if isinstance(ranges, str):  # a gzip file is read whole to plan it
            assert packed and ranges == expected, size
            continue
        got, errors = [], set()
        for r in ranges:
            out = strict_outcome(lambda: io.read_range(str(path), r, strict=True))
            if isinstance(out, str):
                errors.add(out)
            else:
                got += [out.read(i) for i in range(len(out))]
        if isinstance(expected, list):
            assert not errors and got == expected, size
        else:
            assert errors == {expected}, size


def test_gzip_ranges_resume_inside_members(tmp_path):
    """Several MB per member, so that ranges start from checkpoints inside a
    member (bit positions and windows), and members of uneven sizes with
    zero padding between them."""
    rng = random.Random(11)
    text = "".join(fastq_record(rng, f"g{i}", rng.randrange(50, 3000)) for i in range(4000)).encode()
    one = tmp_path / "one.fq.gz"
    one.write_bytes(gzip.compress(text, 3))
    many = tmp_path / "many.fq.gz"
    cuts = [0, 1_300_000, 1_300_001, 3_900_000, len(text)]
    many.write_bytes(b"".join(gzip.compress(text[a:b], 1 + i) + b"\0" * i for i, (a, b) in enumerate(zip(cuts, cuts[1:]))))
    plain = tmp_path / "plain.fq"
    plain.write_bytes(text)
    expected = sequential(plain)
    for path in (one, many):
        assert sequential(path) == expected
        for size in (400_000, 1_500_000, 50_000_000):
            ranges, got, counts = by_ranges(path, size)
            assert got == expected, (path.name, size)
            # The planning pass counts what each range then reads.
            assert [r[8] for r in ranges] == counts
            assert sum(r[9] for r in ranges) == sum(len(rec[1]) for rec in expected)
            # Ranges start at records and follow each other.
            assert [r[1] for r in ranges[:-1]] == [r[0] for r in ranges[1:]] and ranges[-1][1] is None
        ranges = io.plan_ranges(str(path), 400_000)
        inside = [r for r in ranges if not r[6]]
        assert inside and any(r[4] for r in inside) and all(len(r[7]) == 32768 for r in inside)


def test_gzip_ranges_of_fasta_and_a_range_per_record(tmp_path):
    text = fasta_text(random.Random(3))
    path = tmp_path / "reads.fa.gz"
    path.write_bytes(gzip.compress(text, 1))
    expected = sequential(path)
    ranges, got, counts = by_ranges(path, 1)
    assert got == expected and counts == [1] * len(expected)


@pytest.mark.parametrize("damage", ["truncated", "corrupt", "trailing garbage"])
def test_broken_gzip_fails_like_the_sequential_reader(tmp_path, damage):
    rng = random.Random(5)
    text = "".join(fastq_record(rng, f"b{i}", 2000) for i in range(2000)).encode()
    data = bytearray(gzip.compress(text, 1))
    if damage == "truncated":
        data = data[: len(data) // 2]
    elif damage == "corrupt":
        for i in range(len(data) // 2, len(data) // 2 + 64):
            data[i] ^= 0x5A
    else:
        data += b"junk"
    path = tmp_path / "bad.fq.gz"
    path.write_bytes(bytes(data))
    with pytest.raises((OSError, ValueError)) as seq_err:
        sequential(path)
    with pytest.raises(type(seq_err.value)):
        by_ranges(path, 1 << 20)


def test_a_stale_checkpoint_fails_cleanly(tmp_path):
    # A plan that no longer fits the file (it was rewritten) must fail with
    # an error, not crash or invent reads.
    rng = random.Random(9)
    text = "".join(fastq_record(rng, f"s{i}", 2000) for i in range(3000)).encode()
    path = tmp_path / "reads.fq.gz"
    path.write_bytes(gzip.compress(text, 1))
    ranges = io.plan_ranges(str(path), 1_000_000)
    inside = next(r for r in ranges if not r[6])
    path.write_bytes(zlib.compress(text, 1))  # other bytes at the same offsets
    with pytest.raises((OSError, ValueError)):
        io.read_range(str(path), inside)


def test_plain_files_that_are_not_reads_fail_in_every_range(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_bytes(b"hello\n" * 1000)
    with pytest.raises(ValueError):
        sequential(path)
    for r in io.plan_ranges(str(path), 1000):
        with pytest.raises(ValueError):
            io.read_range(str(path), r)


def test_missing_files_and_directories(tmp_path):
    with pytest.raises(OSError, match="No such file"):
        io.plan_ranges(str(tmp_path / "missing.fq"), 100)
    with pytest.raises(OSError, match="Is a directory"):
        io.plan_ranges(str(tmp_path), 100)
