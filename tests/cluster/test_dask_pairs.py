"""Pairs on a Dask cluster (tessiqpy.dask with paired=True or
interleaved=True), checked against the command as the oracle: each batch
estimates its own insert-size model, so the cluster must map the command's
batches. With small batches (the command's batch sizes lowered for the
module, in both paths) the reads span many batches and several partitions;
the merged SAM and PAF equal `tessiq map -x sr`'s byte for byte for two
files (plain, gzip) and one interleaved file, the frame holds the
command's SAM records, and bad pair input fails with the command's line."""

import gzip
import random
import shlex

import pytest

distributed = pytest.importorskip("distributed")
pytest.importorskip("dask.dataframe")

import tessiqpy.dask as td  # noqa: E402
from tessiqpy import _pipeline, cli  # noqa: E402
from sam_model import parse_sam, revcomp  # noqa: E402

# Small batches: about 50 pairs each (two files: mate 1s up to 6,001 bases
# or 60 pairs; interleaved: reads up to 12,000 bases or 120 reads).
BATCH_BASES, BATCH_READS = 12_000, 120
PART = 40_000  # bytes of both files' text per partition: one to three batches


@pytest.fixture(scope="module", autouse=True)
def small_batches():
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(_pipeline, "BATCH_BASES", BATCH_BASES)
        mp.setattr(_pipeline, "BATCH_READS", BATCH_READS)
        yield


def fastq(records):
    return "".join(f"@{n}\n{s}\n+\n{q}\n" for n, s, q in records).encode()


@pytest.fixture(scope="module")
def pairs(tmp_path_factory):
    """A 100 kb two-target genome and 900 pairs from it whose fragment
    lengths change every 70 pairs (so that batches estimate different
    insert-size models, and a batch across a change a wide one), mates of 60 to 150 bases in either orientation,
    some mates that do not map, some on the other target; as two files
    (plain and gzip) and one interleaved file (plain and gzip)."""
    d = tmp_path_factory.mktemp("dask_pairs")
    rng = random.Random(23)
    genome = {"chrA": "".join(rng.choice("ACGT") for _ in range(60_000)),
              "chrB": "".join(rng.choice("ACGT") for _ in range(40_000))}
    (d / "ref.fa").write_text("".join(f">{n}\n{s}\n" for n, s in genome.items()))

    def mutate(s):
        return "".join(rng.choice("ACGT") if rng.random() < 0.02 else c for c in s)

    mates1, mates2 = [], []
    for i in range(900):
        mean = (200, 320, 450)[(i // 70) % 3]
        # A tenth lie outside a batch's usual spread: proper or not by the
        # batch they fall in.
        frag = int(mean * 1.6) if rng.random() < 0.1 else max(160, int(rng.gauss(mean, mean / 10)))
        l1, l2 = rng.randrange(60, 151), rng.randrange(60, 151)
        name, seq = rng.choice(list(genome.items()))
        start = rng.randrange(0, len(seq) - frag)
        m1, m2 = seq[start:start + l1], revcomp(seq[start + frag - l2:start + frag])
        kind = rng.random()
        if kind < 0.05:
            m2 = "".join(rng.choice("ACGT") for _ in range(l2))
        elif kind < 0.08:
            other = genome["chrB" if name == "chrA" else "chrA"]
            at = rng.randrange(0, len(other) - l2)
            m2 = other[at:at + l2]
        if rng.random() < 0.5:
            m1, m2 = m2, m1
        quals = lambda n: "".join(rng.choice("#+5?FI") for _ in range(n))
        mates1.append((f"p{i}/1", mutate(m1), quals(len(m1))))
        mates2.append((f"p{i}/2", mutate(m2), quals(len(m2))))
    text1, text2 = fastq(mates1), fastq(mates2)
    inter = fastq(m for pair in zip(mates1, mates2) for m in pair)
    (d / "r_1.fq").write_bytes(text1)
    (d / "r_2.fq").write_bytes(text2)
    (d / "r_1.fq.gz").write_bytes(gzip.compress(text1))
    # Many members: partitions start in several of them.
    (d / "r_2.fq.gz").write_bytes(b"".join(gzip.compress(text2[a:a + 30_000]) for a in range(0, len(text2), 30_000)))
    (d / "inter.fq").write_bytes(inter)
    (d / "inter.fq.gz").write_bytes(gzip.compress(inter))
    lengths = {(n[:-2], k): len(s) for k, ms in ((1, mates1), (2, mates2)) for n, s, _ in ms}
    return d, lengths


def command(args):
    """Runs `tessiq map` in this process (with the module's batch sizes);
    its @PG command line."""
    args = [str(a) for a in args]
    assert cli.main(["map", *args]) == 0
    return " ".join(shlex.quote(a) for a in ["tessiq", "map", *args])


LAYOUTS = {
    "two plain files": (["r_1.fq", "r_2.fq"], {"paired": True}, []),
    "two gzip files": (["r_1.fq.gz", "r_2.fq.gz"], {"paired": True}, []),
    "plain and gzip": (["r_1.fq", "r_2.fq.gz"], {"paired": True}, []),
    "interleaved": (["inter.fq"], {"interleaved": True}, ["-p"]),
    "interleaved gzip": (["inter.fq.gz"], {"interleaved": True}, ["-p"]),
}
CASES = [("two plain files", "sam"), ("two gzip files", "sam"), ("two gzip files", "paf"),
         ("plain and gzip", "sam"), ("interleaved", "sam"), ("interleaved gzip", "paf")]


@pytest.mark.parametrize("layout,fmt", CASES, ids=[f"{a}, {b}" for a, b in CASES])
def test_merged_output_is_the_commands(client, pairs, tmp_path, layout, fmt):
    d, _ = pairs
    files, kind, flags = LAYOUTS[layout]
    files = [d / f for f in files]
    mine, theirs = tmp_path / f"dask.{fmt}", tmp_path / f"command.{fmt}"
    cl = command(["-x", "sr", *flags, "-o", theirs, d / "ref.fa", *files])
    parts = td.plan_partitions(files, PART, **kind)
    assert len(parts) >= 4 and sum(p.batches for p in parts) > len(parts)
    summary = td.write_reads(d / "ref.fa", files, mine, preset="sr", partitions=parts, command_line=cl, **kind)
    assert mine.read_bytes() == theirs.read_bytes()
    assert summary["partitions"] == len(parts) and summary["reads"] == 1800


def test_the_batches_decide_the_output(pairs, tmp_path, monkeypatch):
    """What makes the test above strict: the same pairs cut into other
    batches give other records."""
    d, _ = pairs
    out1, out2 = tmp_path / "a.sam", tmp_path / "b.sam"
    command(["-x", "sr", "-o", out1, d / "ref.fa", d / "r_1.fq", d / "r_2.fq"])
    monkeypatch.setattr(_pipeline, "BATCH_BASES", BATCH_BASES - 3000)
    command(["-x", "sr", "-o", out2, d / "ref.fa", d / "r_1.fq", d / "r_2.fq"])
    body = lambda p: [line for line in p.read_text().splitlines() if not line.startswith("@")]
    assert body(out1) != body(out2)


def test_frame_holds_the_commands_records(client, pairs, tmp_path):
    """map_reads with pairs: a row per mapped record of the command's SAM,
    in its order, with the pair's facts; query_index counts the pairs of
    the partition, query_len is the mate's length."""
    d, lengths = pairs
    files = [d / "r_1.fq.gz", d / "r_2.fq.gz"]
    command(["-x", "sr", "-a", "-o", tmp_path / "c.sam", d / "ref.fa", *files])
    _, recs = parse_sam((tmp_path / "c.sam").read_text())
    mapped = [r for r in recs if not r["flag"] & 0x4]
    parts = td.plan_partitions(files, PART, paired=True)
    df = td.map_reads(d / "ref.fa", files, preset="sr", paired=True, partitions=parts)
    frames = [df.get_partition(i).compute() for i in range(len(parts))]
    rows = []
    for part, f in zip(parts, frames):
        for r in f.itertuples():
            rows.append((r.query_name, r.query_index + part.range[4], r.query_len, r.sam_flag, r.target_name,
                         r.target_start, r.mapq, r.template_len, r.mate,
                         r.mate_target_name if isinstance(r.mate_target_name, str) else None, r.mate_target_start))
    expected = []
    for r in mapped:
        mate = 1 if r["flag"] & 0x40 else 2
        placed = not r["flag"] & 0x8
        expected.append((r["qname"], int(r["qname"][1:]), lengths[(r["qname"], mate)], r["flag"], r["rname"],
                         r["pos"] - 1, r["mapq"], r["tlen"], mate,
                         (r["rname"] if r["rnext"] == "=" else r["rnext"]) if placed else None,
                         r["pnext"] - 1 if placed else 0))
    assert rows == expected and len(rows) > 1500
    assert all(len(f) for f in frames) and list(frames[0].columns) == list(td.FRAME_COLUMNS)


def _bad(d, case):
    rng = random.Random(5)
    rec = lambda n: (n, "".join(rng.choice("ACGT") for _ in range(100)), "I" * 100)
    names = [f"p{i}" for i in range(400)]
    r1, r2 = [f"{n}/1" for n in names], [f"{n}/2" for n in names]
    if case == "names differ":
        r2[300] = "q/2"
    elif case == "second file shorter":
        r2 = r2[:-1]
    elif case == "first file shorter":
        r1 = r1[:-1]
    text1, text2 = fastq(map(rec, r1)), fastq(map(rec, r2))
    inter = fastq(map(rec, [n for pair in zip(r1, r2) for n in pair][:-1]))
    files = {
        "names differ": [("b_1.fq", text1), ("b_2.fq.gz", gzip.compress(text2))],
        "second file shorter": [("b_1.fq", text1), ("b_2.fq", text2)],
        "first file shorter": [("b_1.fq.gz", gzip.compress(text1)), ("b_2.fq", text2)],
        "odd interleaved": [("b.fq", inter)],
        "a mate cut short": [("b_1.fq", text1), ("b_2.fq.gz", gzip.compress(text2[:-30]))],
        "broken gzip": [("b_1.fq", text1), ("b_2.fq.gz", gzip.compress(text2)[:-2000])],
    }[case]
    paths = []
    for name, data in files:
        (d / name).write_bytes(data)
        paths.append(d / name)
    return paths


BAD = {
    "names differ": "the mates of pair 301 have different names: 'p300/1' and 'q/2'",
    "second file shorter": "ends before",
    "first file shorter": "ends before",
    "odd interleaved": "ends with a read without its mate ('p399/1')",
    "a mate cut short": "record 400 ('p399/2') is cut short",
    "broken gzip": "IO error",
}


@pytest.mark.parametrize("case", list(BAD))
def test_bad_pairs_fail_with_the_commands_line(client, pairs, tmp_path, capsys, case):
    """The fault lies past the first partitions: the planning pass reads
    the files to their end, and fails as the command does."""
    d, _ = pairs
    paths = _bad(tmp_path, case)
    kind, flags = ({"interleaved": True}, ["-p"]) if len(paths) == 1 else ({"paired": True}, [])
    assert cli.main(["map", "-x", "sr", *flags, "-o", str(tmp_path / "c.sam"), str(d / "ref.fa"),
                     *map(str, paths)]) == 1
    line = capsys.readouterr().err.splitlines()[-1]
    assert BAD[case] in line
    out = tmp_path / "dask.sam"
    with pytest.raises((ValueError, OSError)) as caught:
        td.write_reads(d / "ref.fa", paths, out, preset="sr", partition_size=5000, **kind)
    assert line == f"tessiq: error: {caught.value}"
    assert not out.exists() and not (tmp_path / "dask.sam.shards").exists()


def test_pair_arguments(client, pairs):
    d, _ = pairs
    two, one = [d / "r_1.fq", d / "r_2.fq"], [d / "inter.fq"]
    with pytest.raises(ValueError, match="paired=True takes two read files .*got 3"):
        td.plan_partitions(two + one, paired=True)
    with pytest.raises(ValueError, match="interleaved=True takes one read file, got 2"):
        td.map_reads(d / "ref.fa", two, preset="sr", interleaved=True)
    pair_parts = td.plan_partitions(one, PART, interleaved=True)
    single_parts = td.plan_partitions(one, PART)
    with pytest.raises(ValueError, match="planned for pairs"):
        td.map_reads(d / "ref.fa", one, preset="sr", partitions=pair_parts)
    with pytest.raises(ValueError, match="planned for single reads"):
        td.write_reads(d / "ref.fa", one, d / "x.sam", preset="sr", interleaved=True, partitions=single_parts)
    assert [p.pairs for p in pair_parts] and sum(p.pairs for p in pair_parts) == 900
    assert sum(p.bases for p in pair_parts) == sum(p.bases for p in td.plan_partitions(two, PART, paired=True))


@pytest.mark.parametrize("layout", ["two gzip files", "interleaved"])
def test_command_line_maps_pairs_on_the_cluster(client, pairs, tmp_path, capsys, layout):
    """`tessiq map --dask` with pairs writes the command's records and its
    closing line (pairs, properly paired, insert sizes, rescued mates),
    gathered from every partition; -q leaves the line out."""
    d, _ = pairs
    files, _, flags = LAYOUTS[layout]
    files = [d / f for f in files]
    capsys.readouterr()
    command(["-x", "sr", "-a", *flags, "-o", tmp_path / "c.sam", d / "ref.fa", *files])
    expected = capsys.readouterr().err.splitlines()[-1]
    args = ["map", "--dask", client.scheduler.address, "--partition-size", str(PART), "-x", "sr", "-a", *flags,
            "-o", tmp_path / "d.sam", d / "ref.fa", *files]
    assert cli.main([str(a) for a in args]) == 0
    assert capsys.readouterr().err.splitlines()[-1] == expected and "properly paired" in expected
    body = lambda p: [line for line in p.read_text().splitlines() if not line.startswith("@PG")]
    assert body(tmp_path / "d.sam") == body(tmp_path / "c.sam")
    assert cli.main([str(a) for a in args[:3] + ["-q"] + args[3:]]) == 0
    assert capsys.readouterr().err == ""


def test_pair_tally_merges_and_travels():
    """The closing line's counts survive pickling (a task's result) and
    merging, spans included."""
    import pickle

    from tessiqpy import _tessiqpy

    def tally(state):  # as unpickling makes one
        t = _tessiqpy._io.PairTally.__new__(_tessiqpy._io.PairTally)
        t.__setstate__(state)
        return t

    a = tally((3, 2, 1, [0, 0, 1, 1]))  # proper pairs spanning 2 and 3 bases
    b = tally((4, 4, 0, [0, 1, 0, 0, 1, 2]))
    back = pickle.loads(pickle.dumps(a))
    assert (back.pairs, back.proper, back.rescued, back.span_median) == (3, 2, 1, 2.5)
    back.merge(b)
    assert (back.pairs, back.proper, back.rescued, back.span_median) == (7, 6, 1, 3.5)
    assert back.__getstate__() == (7, 6, 1, [0, 1, 1, 1, 1, 2])
    with pytest.raises(ValueError):
        back.merge(back)


def test_statistics_from_the_cluster_are_the_commands(client, pairs, tmp_path):
    """--stats with --dask: the partitions' statistics merge into the JSON
    the command writes for the same reads (coverage, histograms, pairs)."""
    import json

    d, _ = pairs
    files = [d / "r_1.fq", d / "r_2.fq.gz"]
    command(["-x", "sr", "-a", "--stats", tmp_path / "c.json", "-o", tmp_path / "c.sam", d / "ref.fa", *files])
    args = ["map", "--dask", client.scheduler.address, "--partition-size", str(PART), "-x", "sr", "-a", "-q",
            "--stats", tmp_path / "d.json", "-o", tmp_path / "d.sam", d / "ref.fa", *files]
    assert cli.main([str(a) for a in args]) == 0
    mine, theirs = json.loads((tmp_path / "d.json").read_text()), json.loads((tmp_path / "c.json").read_text())
    assert mine == theirs and mine["pairs"]["pairs"] == 900 and mine["mapped"] > 1500
