"""Large gzip members inflated on several threads.

Every case is checked against Python's zlib, which inflates from the front.
Small pieces make small files cross many piece boundaries.
"""

from __future__ import annotations

import gzip
import os
import random
import tempfile
import zlib

import pytest
from hypothesis import given, settings, strategies as st

from tessiqpy import FastxReader, _testing, read_fasta

pytestmark = pytest.mark.skipif(_testing.inflater_name() != "isa-l",
                                reason="parallel inflating needs ISA-L")


@pytest.fixture
def pieces():
    """Sets the piece size for the test; returns a reader of the stats since."""
    def use(size: int):
        _testing.set_parallel_inflate_piece(size)
        _testing.parallel_inflate_stats(reset=True)
        return lambda: dict(zip(("used", "rejected", "fallbacks", "bgzf"), _testing.parallel_inflate_stats()))
    yield use
    _testing.set_parallel_inflate_piece(4 << 20)
    _testing.set_parallel_inflate(True)


QUALS = [chr(33 + q) for q in range(41)]
QUAL_WEIGHTS = [0.88 ** q for q in range(41)]  # mostly low, as in nanopore reads


def nanopore_like(rng: random.Random, size: int) -> bytes:
    """Long reads with noisy qualities: matches into the history thin out fast."""
    out = []
    total = i = 0
    while total < size:
        n = rng.randrange(300, 6000)
        seq = "".join(rng.choices("ACGT", k=n))
        qual = "".join(rng.choices(QUALS, weights=QUAL_WEIGHTS, k=n))
        rec = f"@read{i} ch={rng.randrange(512)} start_time=2020-01-01T00:00:{i % 60:02d}Z\n{seq}\n+\n{qual}\n"
        out.append(rec)
        total += len(rec)
        i += 1
    return "".join(out).encode()


def repetitive_short(rng: random.Random, size: int) -> bytes:
    """Short reads from one small genome with a few quality strings: copies of
    copies reach back to the very first bytes, so guessing is given up."""
    genome = "".join(rng.choices("ACGT", k=20_000))
    quals = ["".join(rng.choices("FF:,", k=150)) for _ in range(4)]
    out = []
    total = i = 0
    while total < size:
        pos = rng.randrange(len(genome) - 150)
        rec = f"@r{i}\n{genome[pos:pos + 150]}\n+\n{rng.choice(quals)}\n"
        out.append(rec)
        total += len(rec)
        i += 1
    return "".join(out).encode()


def binary(rng: random.Random, size: int) -> bytes:
    """Bytes of every value, with repeats for the compressor to find."""
    out = bytearray()
    while len(out) < size:
        if out and rng.random() < 0.5:
            start = rng.randrange(len(out))
            out += out[start:start + rng.randrange(8, 3000)]
        else:
            out += rng.randbytes(rng.randrange(1, 2000))
    return bytes(out[:size])


CONTENTS = {"nanopore": nanopore_like, "short": repetitive_short, "binary": binary}


def gz_file(tmp_path, data: bytes, level: int = 6, name: str = "x.gz"):
    path = tmp_path / name
    path.write_bytes(gzip.compress(data, compresslevel=level))
    return path


@pytest.mark.parametrize("level", [1, 6, 9])
@pytest.mark.parametrize("kind", list(CONTENTS))
def test_matches_zlib(tmp_path, pieces, kind, level):
    data = CONTENTS[kind](random.Random(f"{kind}{level}"), 3_000_000)
    stats = pieces(16 << 10)
    assert _testing.gunzip_file(str(gz_file(tmp_path, data, level))) == data
    s = stats()
    if kind == "binary":
        assert s["used"] >= 5 and s["fallbacks"] == 0
    elif kind == "nanopore":
        assert s["used"] >= 1


def test_repetitive_records_go_the_plain_way(tmp_path, pieces):
    """Copies of copies that reach back to the first bytes of a piece keep it
    from finishing ahead: guessing stops and the rest is inflated plainly."""
    data = repetitive_short(random.Random("repetitive"), 8_000_000)
    stats = pieces(1 << 20)
    assert _testing.gunzip_file(str(gz_file(tmp_path, data, level=9))) == data
    assert stats() == {"used": 0, "rejected": 0, "fallbacks": 1, "bgzf": 0}


def test_piece_boundaries_and_sizes(tmp_path, pieces):
    """From pieces of a few kilobytes to one piece for the whole member."""
    data = nanopore_like(random.Random(5), 1_500_000)
    path = gz_file(tmp_path, data)
    for size in (4096, 40_000, 300_000, 4 << 20):
        pieces(size)
        assert _testing.gunzip_file(str(path)) == data


def test_start_that_is_no_block_boundary(tmp_path, pieces):
    """A raw deflate stream stored uncompressed inside a member is full of
    headers that parse and inflate well, none of them a real block start."""
    inner = nanopore_like(random.Random(9), 2_000_000)
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    raw = c.compress(inner) + c.flush()
    stats = pieces(32 << 10)
    assert _testing.gunzip_file(str(gz_file(tmp_path, raw, level=0))) == raw
    assert stats()["rejected"] > 0


def test_data_that_inflates_a_thousandfold(tmp_path, pieces):
    """Pieces are held whole: one that grows past its bound goes the plain way."""
    data = b"\0" * (24 << 20) + binary(random.Random(4), 600_000) + b"\0" * (2 << 20)
    stats = pieces(16 << 10)
    assert _testing.gunzip_file(str(gz_file(tmp_path, data))) == data
    assert stats()["fallbacks"] == 1


def test_members_and_padding(tmp_path, pieces):
    rng = random.Random(3)
    a, b, c = nanopore_like(rng, 900_000), binary(rng, 700_000), b"tail\n"
    path = tmp_path / "m.gz"
    path.write_bytes(gzip.compress(a) + b"\0" * 7 + gzip.compress(b, 1) + gzip.compress(c))
    stats = pieces(16 << 10)
    assert _testing.gunzip_file(str(path)) == a + b + c
    assert stats()["used"] > 0


def damaged(good: bytes) -> dict[str, tuple[bytes, str]]:
    flipped = bytearray(good)
    flipped[len(good) * 2 // 3] ^= 0x5A
    crc, size = bytearray(good), bytearray(good)
    crc[-6] ^= 1
    size[-2] ^= 1
    return {
        "bad-crc": (bytes(crc), "incorrect data check"),
        "bad-size": (bytes(size), "incorrect (data|length) check"),
        "truncated-middle": (good[: len(good) * 3 // 4], "unexpected end of gzip data"),
        "truncated-trailer": (good[:-3], "unexpected end of gzip data"),
        "flipped-byte": (bytes(flipped), "corrupt gzip data"),
    }


@pytest.mark.parametrize("kind", list(damaged(b"x" * 16)))
def test_damage_is_reported_like_the_plain_path(tmp_path, pieces, kind):
    data = nanopore_like(random.Random(11), 1_200_000)
    body, message = damaged(gzip.compress(data))[kind]
    path = tmp_path / "bad.gz"
    path.write_bytes(body)
    pieces(16 << 10)
    for parallel in (True, False):
        _testing.set_parallel_inflate(parallel)
        with pytest.raises(OSError, match=message):
            _testing.gunzip_file(str(path))


def test_reader_records_and_early_close(tmp_path, pieces):
    data = nanopore_like(random.Random(13), 2_000_000)
    plain = tmp_path / "r.fq"
    plain.write_bytes(data)
    path = gz_file(tmp_path, data, name="r.fq.gz")
    stats = pieces(16 << 10)
    key = lambda r: (r.name, r.sequence, r.quality)  # noqa: E731
    assert [key(r) for r in FastxReader(str(path))] == [key(r) for r in FastxReader(str(plain))]
    assert stats()["used"] > 0
    # Dropping a reader with pieces in flight stops its threads.
    for _ in range(5):
        reader = iter(FastxReader(str(path)))
        next(reader)
        del reader


def test_read_fasta_through_the_threaded_inflater(tmp_path, pieces):
    # Whole references (index builds) stream through the same inflater as
    # the readers; whether it splits the stream depends on timing.
    rng = random.Random(17)
    lines = []
    for i in range(40):
        seq = "".join(rng.choices("ACGTacgtN", weights=[9, 9, 9, 9, 1, 1, 1, 1, 1], k=rng.randrange(1000, 90_000)))
        lines.append(f">chr{i} strain {i}\n" + "\n".join(seq[j:j + 60] for j in range(0, len(seq), 60)))
    data = ("\n".join(lines) + "\n").encode()
    plain = tmp_path / "g.fa"
    plain.write_bytes(data)
    path = gz_file(tmp_path, data, name="g.fa.gz")
    pieces(16 << 10)
    assert read_fasta(str(path)) == read_fasta(str(plain))
    body, message = damaged(path.read_bytes())["truncated-middle"]
    path.write_bytes(body)
    with pytest.raises(OSError, match=message):
        read_fasta(str(path))


@settings(max_examples=25, deadline=None)
@given(seed=st.integers(0, 2**32 - 1), size=st.integers(0, 400_000),
       level=st.integers(0, 9), piece=st.integers(4096, 65536))
def test_random_streams(tmp_path_factory, seed, size, level, piece):
    rng = random.Random(seed)
    data = b"".join(CONTENTS[rng.choice(list(CONTENTS))](rng, size // 3 + 1) for _ in range(3))
    path = gz_file(tmp_path_factory.mktemp("h"), data, level)
    _testing.set_parallel_inflate_piece(piece)
    try:
        assert _testing.gunzip_file(str(path)) == data
    finally:
        _testing.set_parallel_inflate_piece(4 << 20)


@settings(max_examples=30, deadline=None)
@given(seed=st.integers(0, 2**32 - 1), flips=st.lists(st.floats(0.0, 1.0), min_size=1, max_size=3))
def test_damaged_streams_fail_like_the_plain_path(tmp_path_factory, seed, flips):
    """Whatever the damage, both ways give the same bytes or both fail."""
    rng = random.Random(seed)
    body = bytearray(gzip.compress(nanopore_like(rng, 600_000) + binary(rng, 300_000)))
    for f in flips:
        body[min(len(body) - 1, int(f * len(body)))] ^= 1 << rng.randrange(8)
    path = tmp_path_factory.mktemp("d") / "x.gz"
    path.write_bytes(bytes(body))
    outcomes = []
    _testing.set_parallel_inflate_piece(16 << 10)
    try:
        for parallel in (True, False):
            _testing.set_parallel_inflate(parallel)
            try:
                outcomes.append(_testing.gunzip_file(str(path)))
            except OSError:
                outcomes.append(None)
    finally:
        _testing.set_parallel_inflate(True)
        _testing.set_parallel_inflate_piece(4 << 20)
    assert outcomes[0] == outcomes[1]


# ---- BGZF: members that carry their own size, inflated side by side --------------


def bgzf_bytes(data: bytes, level: int = 6) -> bytes:
    """bgzip's format, written by Biopython (with its empty end member)."""
    bgzf = pytest.importorskip("Bio.bgzf")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "x.gz")
        with bgzf.BgzfWriter(path, "wb", compresslevel=level) as writer:
            writer.write(data)
        with open(path, "rb") as f:
            return f.read()


@pytest.mark.parametrize("level", [1, 6, 9])
def test_bgzf_matches_zlib(tmp_path, pieces, level):
    rng = random.Random(level)
    data = nanopore_like(rng, 1_500_000) + binary(rng, 500_000) + repetitive_short(rng, 1_000_000)
    path = tmp_path / "x.fq.gz"
    path.write_bytes(bgzf_bytes(data, level))
    stats = pieces(4 << 20)
    assert _testing.gunzip_file(str(path)) == data
    assert stats()["bgzf"] >= 2 and stats()["fallbacks"] == 0


def test_bgzf_then_other_members(tmp_path, pieces):
    """A plain member, padding or garbage after the BGZF members goes the
    plain way, exactly as a file of only such members would."""
    rng = random.Random(8)
    a, b = nanopore_like(rng, 1_500_000), binary(rng, 300_000)
    head = bgzf_bytes(a)
    pieces(4 << 20)
    cases = [(head + gzip.compress(b), a + b), (head + b"\0" * 9, a), (head + head, a + a)]
    for body, expected in cases:
        path = tmp_path / "m.gz"
        path.write_bytes(body)
        assert _testing.gunzip_file(str(path)) == expected
    path.write_bytes(head + b"garbage" * 100)
    messages = []
    for parallel in (True, False):
        _testing.set_parallel_inflate(parallel)
        with pytest.raises(OSError, match="^IO error: ") as caught:
            _testing.gunzip_file(str(path))
        messages.append(str(caught.value))
    assert messages[0] == messages[1]


def test_bgzf_runs_are_bounded_by_their_output(tmp_path, pieces):
    """Members of zeros inflate a thousandfold: runs are cut by what the
    members say they hold, not only by their compressed size."""
    data = nanopore_like(random.Random(12), 2_500_000) + b"\0" * (40 << 20)
    path = tmp_path / "z.gz"
    path.write_bytes(bgzf_bytes(data, 1))
    stats = pieces(4 << 20)
    assert _testing.gunzip_file(str(path)) == data
    assert stats()["bgzf"] >= 4 and stats()["fallbacks"] == 0


@settings(max_examples=25, deadline=None)
@given(seed=st.integers(0, 2**32 - 1), flips=st.lists(st.floats(0.0, 1.0), max_size=3),
       cut=st.one_of(st.none(), st.floats(0.0, 1.0)))
def test_damaged_bgzf_fails_like_the_plain_path(tmp_path_factory, seed, flips, cut):
    rng = random.Random(seed)
    body = bytearray(bgzf_bytes(nanopore_like(rng, 1_200_000)))
    for f in flips:
        body[min(len(body) - 1, int(f * len(body)))] ^= 1 << rng.randrange(8)
    if cut is not None:
        body = body[: int(cut * len(body))]
    path = tmp_path_factory.mktemp("b") / "x.gz"
    path.write_bytes(bytes(body))
    outcomes = []
    try:
        for parallel in (True, False):
            _testing.set_parallel_inflate(parallel)
            try:
                outcomes.append(_testing.gunzip_file(str(path)))
            except OSError as e:
                outcomes.append(str(e).split(":")[0])
    finally:
        _testing.set_parallel_inflate(True)
    assert outcomes[0] == outcomes[1]
