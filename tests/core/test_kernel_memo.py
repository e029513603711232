"""The per-query memo of DP kernel results: a query's mappings on
near-identical targets fill the same gaps again, and the memo hands back the
result of an earlier call with exactly the same input."""

import random

import pytest

import tessiqpy
import tessiqpy._testing as T
from align_models import as_tuple, mutate, revcomp

NUMBERS = [0x300, 500, 400, -1]
Q, TG, J = b"\x00\x01\x02\x03", b"\x03\x02\x01", b""
STORED = [(NUMBERS, Q, TG, J, 7), (NUMBERS, Q, TG + b"\x00", J, 8), ([0x300, 500, 400, 0], Q, TG, J, 9)]


@pytest.mark.parametrize(
    "numbers, query, target, junctions, expected",
    [
        (NUMBERS, Q, TG, J, 7),
        (NUMBERS, Q, TG + b"\x00", J, 8),
        ([0x300, 500, 400, 0], Q, TG, J, 9),
        # any one number, byte or length differing is another input
        ([0x301, 500, 400, -1], Q, TG, J, None),
        ([0x300, 499, 400, -1], Q, TG, J, None),
        ([0x300, 500, 401, -1], Q, TG, J, None),
        (NUMBERS, b"\x00\x01\x02\x02", TG, J, None),
        (NUMBERS, Q, b"\x03\x02\x02", J, None),
        (NUMBERS, Q, TG, b"\x00\x00\x00", None),
        (NUMBERS, Q[:3], TG, J, None),
        # the same bytes split differently between query and target
        (NUMBERS, Q[:3], Q[3:] + TG, J, None),
        (NUMBERS, Q + TG[:1], TG[1:], J, None),
        (NUMBERS, b"", Q + TG, J, None),
    ],
)
@pytest.mark.parametrize("colliding", [False, True])
def test_a_hit_needs_the_whole_input(numbers, query, target, junctions, expected, colliding):
    # colliding: every input hashes alike, so the comparison alone decides
    assert T.kernel_memo_find(STORED, numbers, query, target, junctions, colliding) == expected


def test_an_empty_memo_finds_nothing():
    assert T.kernel_memo_find([], NUMBERS, Q, TG, J) is None


def test_inputs_past_the_memory_cap_are_not_kept():
    big = bytes(64 << 20)  # with the numbers, just past the 64 MiB a query may keep
    stored = [(NUMBERS, Q, TG, J, 7), (NUMBERS, big, b"", J, 8)]
    assert T.kernel_memo_find(stored, NUMBERS, big, b"", J) is None
    assert T.kernel_memo_find(stored, NUMBERS, Q, TG, J) == 7


@pytest.fixture(scope="module")
def strains(tmp_path_factory):
    """Five copies of one 30 kb sequence, as strains of one species: two
    exact, two with a SNP every 1-2 kb, one reverse-complemented with SNPs;
    and an unrelated target."""
    rng = random.Random(11)
    base = bytes(rng.choice(b"ACGT") for _ in range(30_000))

    def snps(s, every):
        b = bytearray(s)
        for p in range(rng.randrange(every), len(b), every):
            b[p] = rng.choice([c for c in b"ACGT" if c != b[p]])
        return bytes(b)

    copies = [base, base, snps(base, 1000), snps(base, 2000), revcomp(snps(base, 1500)),
              bytes(rng.choice(b"ACGT") for _ in range(20_000))]
    path = tmp_path_factory.mktemp("strains") / "ref.fa"
    path.write_bytes(b"".join(b">s%d\n%s\n" % (i, s) for i, s in enumerate(copies)))
    return path, base, rng


@pytest.mark.parametrize(
    "preset, length, rate, n",
    [
        (tessiqpy.Preset.MapPb, 3000, 0.12, 6),
        (tessiqpy.Preset.MapHifi, 4000, 0.01, 6),
        (tessiqpy.Preset.MapOnt, 5000, 0.08, 6),
        (tessiqpy.Preset.Asm20, 8000, 0.03, 3),
        (tessiqpy.Preset.Sr, 150, 0.02, 40),
        (tessiqpy.Preset.Splice, 1500, 0.03, 6),
    ],
)
def test_results_are_those_of_running_every_kernel_call(strains, preset, length, rate, n):
    path, base, rng = strains
    aligner = tessiqpy.Aligner.from_fasta(path, preset=preset)
    reads = []
    for i in range(n):
        st = rng.randrange(len(base) - length)
        seq = mutate(rng, base[st : st + length], rate)
        reads.append((b"r%d" % i, revcomp(seq) if i % 2 else seq))
    T.stage_timing(True)
    T.stage_counters()
    try:
        with_memo = [[as_tuple(m) for m in aligner.map(name, seq)] for name, seq in reads]
        hits = T.stage_counters()["kernel_memo_hits"]
        saved = T.set_kernel_memo(False)
        try:
            without = [[as_tuple(m) for m in aligner.map(name, seq)] for name, seq in reads]
        finally:
            T.set_kernel_memo(saved)
    finally:
        T.stage_timing(False)
    assert with_memo == without
    assert all(len(f) >= 2 for f in with_memo)
    if preset != tessiqpy.Preset.Sr:  # short reads mostly need no kernel at all
        assert hits > 0
