"""Mapping on a Dask cluster (tessiqpy.dask, tessiq map --dask), checked
against the single-process results as the oracle: on a LocalCluster with two
worker processes, the mapped table and the merged PAF/SAM equal what one
process makes from the same reads, row for row and in the same order, also
when a worker is killed mid-run; each worker process loads the index once."""

import gzip
import os
import random
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
pytest.importorskip("dask.dataframe")

import tessiqpy  # noqa: E402
import tessiqpy.dask as td  # noqa: E402
from tessiqpy import _tessiqpy  # noqa: E402
from tessiqpy.io import sam_header  # noqa: E402
from tessiqpy.table import SCALAR_COLUMNS, STRING_COLUMNS  # noqa: E402

io = _tessiqpy._io
COMPLEMENT = bytes.maketrans(b"ACGT", b"TGCA")
BASES = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)
# Small partitions: every file is cut several times.
PART = 60_000


def mutate(rng, seq, rate):
    out = bytearray()
    for b in seq:
        r = rng.random()
        if r < rate / 3:
            continue
        out.append(rng.choice(b"ACGT") if r < 2 * rate / 3 else b)
        if r > 1 - rate / 3:
            out.append(rng.choice(b"ACGT"))
    return bytes(out)


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """A 200 kb two-target genome and reads from it (both strands, chimeras
    that map in two pieces, and random reads that do not map) in a plain
    FASTQ, a multi-member gzip FASTQ and a FASTA file."""
    work = tmp_path_factory.mktemp("dask")
    rng = random.Random(17)
    targets = [(b"chrA", rng.randbytes(120_000).translate(BASES)), (b"chrB", rng.randbytes(80_000).translate(BASES))]
    index = work / "genome.tmi"
    tessiqpy.Index.build(targets, w=10, k=15).save(str(index))

    def read(i):
        kind = i % 10
        if kind == 9:
            return rng.randbytes(rng.randrange(300, 2000)).translate(BASES)
        pieces = 2 if kind == 8 else 1
        seq = b""
        for _ in range(pieces):
            name, genome = rng.choice(targets)
            n = rng.randrange(400, 3000)
            start = rng.randrange(0, len(genome) - n)
            piece = genome[start:start + n]
            if rng.random() < 0.5:
                piece = piece.translate(COMPLEMENT)[::-1]
            seq += piece
        return mutate(rng, seq, 0.06)

    files = []
    fq = work / "a.fastq"
    with open(fq, "wb") as f:
        for i in range(150):
            s = read(i)
            f.write(b"@a%d\n%s\n+\n%s\n" % (i, s, b"@" * len(s)))  # quality lines begin with '@'
    files.append(fq)
    gz = work / "b.fastq.gz"
    text = b"".join(b"@b%d x\n%s\n+\n%s\n" % (i, s, b"I" * len(s)) for i, s in ((i, read(i)) for i in range(150)))
    with open(gz, "wb") as f:
        for a in range(0, len(text), 100_000):
            f.write(gzip.compress(text[a:a + 100_000], 1))
    files.append(gz)
    fa = work / "c.fa"
    with open(fa, "wb") as f:
        for i in range(100):
            s = read(i)
            f.write(b">c%d\n" % i + b"\n".join(s[j:j + 70] for j in range(0, len(s), 70)) + b"\n")
    files.append(fa)
    return work, index, files


def all_reads(files):
    reads = []
    for path in files:
        batcher = io.ReadBatcher(str(path))
        while (batch := batcher.next_batch(1 << 40, 1 << 30)) is not None:
            reads += [batch.read(i) for i in range(len(batch))]
    return reads


def single_process_text(index, files, sam, command_line="", read_group=None, rg_id=None):
    """What one process writes (the command's path: read batches through
    map_text)."""
    aligner = tessiqpy.Aligner.from_index(str(index))
    out = [sam_header(aligner, command_line, read_group).encode()] if sam else []
    for path in files:
        batcher = io.ReadBatcher(str(path))
        while (batch := batcher.next_batch(5_000_000, 50_000)) is not None:
            out.append(bytes(io.map_text(aligner, batch, sam, False, False, None, rg_id)))
    return b"".join(out)


def loads_per_worker(client, setup):
    return sorted(counts.get(setup, 0) for counts in client.run(td.aligner_loads).values())


def test_frame_columns_are_the_compiled_schema():
    import pandas as pd

    schema = _tessiqpy._io.column_schema()
    meta = td._empty_frame()
    assert list(meta.columns) == list(td.FRAME_COLUMNS) == ["query_name", "query_len"] + [n for n, _, _ in schema]
    for name, dtype, kind in schema:
        if kind == "text":
            assert pd.api.types.is_string_dtype(meta[name]) or meta[name].dtype == object, name
        else:
            assert meta[name].dtype == np.dtype(dtype), name


def test_table_equals_the_single_process_table_row_for_row(client, data):
    work, index, files = data
    parts = td.plan_partitions(files, PART)
    assert len({p.file_index for p in parts}) == 3 and len(parts) >= 8
    df = td.map_reads(index, files, partitions=parts)
    numbered = df.map_partitions(lambda d, partition_info=None: d.assign(part=partition_info["number"]),
                                 meta={**df._meta.dtypes.to_dict(), "part": int})
    got = numbered.compute()
    assert (df._meta.dtypes == got.drop(columns="part").dtypes).all()
    assert list(df.columns) == list(td.FRAME_COLUMNS)

    reads = all_reads(files)
    oracle = tessiqpy.Aligner.from_index(str(index)).map_table([(n.encode(), s) for n, s, _ in reads])
    assert len(got) == len(oracle) > len(reads) // 2
    # query_index counts reads within a partition: shift it by the reads of
    # the partitions before.
    sizes = [len(io.read_range(p.path, p.range)) for p in parts]
    first = np.concatenate([[0], np.cumsum(sizes)[:-1]])
    assert np.array_equal(got["query_index"].to_numpy() + first[got["part"].to_numpy()], oracle.query_index)
    for name in SCALAR_COLUMNS:
        if name != "query_index":
            assert np.array_equal(got[name].to_numpy(), oracle[name]), name
    for name in STRING_COLUMNS:
        expected = [None if v is None else v.decode() for v in oracle[name].to_list()]
        assert [None if not isinstance(v, str) else v for v in got[name]] == expected, name
    assert list(got["query_name"]) == [reads[i][0] for i in oracle.query_index]
    assert list(got["query_len"]) == [len(reads[i][1]) for i in oracle.query_index]
    assert (got["sam_flag"] & 0x800).any() and (got["strand"] == 1).any()  # chimeras, both strands
    # One process's table as pandas: the same columns, dtypes and values.
    import pandas as pd

    single = oracle.to_pandas([n for n, _, _ in reads], [len(s) for _, s, _ in reads])
    shared = [c for c in got.columns if c != "part"]
    assert list(single.columns) == shared
    assert single.dtypes.to_dict() == got[shared].dtypes.to_dict()
    pd.testing.assert_frame_equal(single.drop(columns="query_index"),
                                  got[shared].drop(columns="query_index").reset_index(drop=True))


@pytest.mark.parametrize("sam", [False, True])
def test_merged_file_equals_the_single_process_output(client, data, sam):
    work, index, files = data
    out = work / ("merged.sam" if sam else "merged.paf")
    summary = td.write_reads(index, files, out, partition_size=PART, command_line="tessiq map test",
                             keep_shards=True)
    expected = single_process_text(index, files, sam, "tessiq map test")
    assert out.read_bytes() == expected
    assert summary["reads"] == len(all_reads(files)) and summary["bytes"] == len(expected)
    # The shards are the body in input order; no temporary file is left.
    shards = summary["shards"]
    body = b"".join(open(s, "rb").read() for s in shards)
    assert expected.endswith(body) and len(shards) == summary["partitions"]
    leftovers = [n for n in os.listdir(work) + os.listdir(os.path.dirname(shards[0])) if n.endswith(".tmp")]
    assert leftovers == []
    # Without keep_shards the shard folder goes.
    td.write_reads(index, files, out, partition_size=PART, command_line="tessiq map test", sam=sam)
    assert out.read_bytes() == expected and not os.path.exists(str(out) + ".shards")


def test_read_group_reaches_header_and_records(client, data):
    work, index, files = data
    out = work / "rg.sam"
    td.write_reads(index, files, out, partition_size=PART, command_line="cl", read_group="@RG\\tID:r7\\tSM:x")
    expected = single_process_text(index, files, True, "cl", "@RG\tID:r7\tSM:x", "r7")
    assert out.read_bytes() == expected and b"\n@RG\tID:r7\tSM:x\n" in expected
    assert all(line.endswith(b"\tRG:Z:r7") for line in expected.splitlines() if not line.startswith(b"@"))
    for kwargs, text in [({"sam": False}, "needs SAM"), ({"read_group": "@RG\tSM:x"}, "ID field")]:
        with pytest.raises(ValueError, match=text):
            td.write_reads(index, files, work / "rg_bad.sam", **{"read_group": "@RG\tID:a", **kwargs})


def _die_once(frame, marker, partition_info=None):
    # The worker process running the third partition dies the first time
    # (whichever worker gets there first; O_EXCL lets only one through).
    if partition_info["number"] == 2:
        try:
            os.close(os.open(marker, os.O_CREAT | os.O_EXCL))
        except FileExistsError:
            return frame
        os._exit(1)
    return frame


def test_a_worker_killed_mid_run_changes_nothing(client, data, tmp_path):
    work, index, files = data
    setup = td.AlignerSetup(str(index), "MapOnt")
    expected = td.map_reads(index, files, partition_size=PART).compute()
    pids_before = set(client.run(os.getpid).values())

    # The dataframe: a worker exits while holding mapped partitions; they are
    # mapped again elsewhere, without doubling or losing a row.
    df = td.map_reads(index, files, partition_size=PART)
    marker = str(tmp_path / "died")
    got = df.map_partitions(_die_once, marker, meta=df._meta).compute()
    assert os.path.exists(marker)
    assert got.reset_index(drop=True).equals(expected.reset_index(drop=True))

    # The files: a worker is killed from outside as soon as the first shard
    # is written, while the other partitions are still mapping.
    out = tmp_path / "killed.paf"
    shard_dir = tmp_path / "shards"
    parts = td.plan_partitions(files, PART // 3)
    victim = client.run(os.getpid)
    killed = {}

    def kill_when_a_shard_appears():
        deadline = time.time() + 60
        while time.time() < deadline:
            if shard_dir.exists() and any(n.startswith("part-") for n in os.listdir(shard_dir)):
                killed["shards"] = len([n for n in os.listdir(shard_dir) if n.startswith("part-")])
                os.kill(next(iter(victim.values())), signal.SIGKILL)
                return
            time.sleep(0.005)

    killer = threading.Thread(target=kill_when_a_shard_appears)
    killer.start()
    td.write_reads(index, files, out, partitions=parts, shard_dir=shard_dir, keep_shards=True)
    killer.join()
    assert 0 < killed["shards"] < len(parts)  # the kill came mid-run
    assert out.read_bytes() == single_process_text(index, files, sam=False)

    # Restarted workers are new processes, and every process that mapped
    # loaded the index once.
    client.wait_for_workers(2)
    assert set(client.run(os.getpid).values()) != pids_before
    assert set(loads_per_worker(client, setup)) <= {0, 1}


def test_each_worker_process_loads_the_index_once(client, data, tmp_path):
    work, index, files = data
    copy = tmp_path / "copy.tmi"
    copy.write_bytes(index.read_bytes())
    setup = td.AlignerSetup(str(copy), "MapOnt")
    for _ in range(2):
        td.map_reads(copy, files, partition_size=PART // 2).compute()
        td.write_reads(copy, files, tmp_path / "out.paf", partition_size=PART // 2)
    assert loads_per_worker(client, setup) == [1, 1]
    # Another preset is another aligner; a rewritten index file is loaded again.
    td.map_reads(copy, files, preset="map-hifi", partition_size=PART // 2).compute()
    assert loads_per_worker(client, td.AlignerSetup(str(copy), "MapHifi")) == [1, 1]
    copy.write_bytes(index.read_bytes())
    os.utime(copy, ns=(time.time_ns() + 10**9, time.time_ns() + 10**9))
    td.map_reads(copy, files, partition_size=PART // 2).compute()
    assert loads_per_worker(client, setup) == [2, 2]


def test_empty_inputs_and_errors(client, data, tmp_path):
    work, index, files = data
    empty = tmp_path / "empty.fq"
    empty.write_bytes(b"")
    assert td.plan_partitions([empty]) == []
    df = td.map_reads(index, [empty])
    assert len(df.compute()) == 0 and list(df.columns) == list(td.FRAME_COLUMNS)
    out = tmp_path / "empty.sam"
    td.write_reads(index, [empty], out, command_line="cl")
    assert out.read_bytes() == single_process_text(index, [empty], sam=True, command_line="cl")
    with pytest.raises(OSError, match="missing.fq"):
        td.plan_partitions([tmp_path / "missing.fq"])
    with pytest.raises(ValueError, match="standard input"):
        td.plan_partitions(["-"])
    with pytest.raises(ValueError, match="unknown preset"):
        td.map_reads(index, files, preset="map-xyz")


def test_command_line(client, data, tmp_path):
    work, index, files = data
    address = client.scheduler.address

    def tessiq(*args):
        return subprocess.run([sys.executable, "-m", "tessiqpy", *map(str, args)], cwd=tmp_path,
                              capture_output=True, timeout=120)

    out = tmp_path / "cli.sam"
    p = tessiq("map", "--dask", address, "--partition-size", "50k", "-o", out, index, *files)
    assert p.returncode == 0, p.stderr.decode()
    text = out.read_bytes()
    header = [line for line in text.split(b"\n") if line.startswith(b"@")]
    body = b"".join(line + b"\n" for line in text.split(b"\n") if line and not line.startswith(b"@"))
    assert single_process_text(index, files, sam=True).endswith(body)
    assert header[-1].startswith(b"@PG") and b"--dask" in header[-1]
    for args, text in [
        (["--dask", address, index, files[0]], "needs -o"),
        (["--dask", address, "-t", "2", "-o", tmp_path / "x.paf", index, files[0]], "-t cannot be combined"),
        (["--dask", address, "-o", tmp_path / "x.bam", index, files[0]], "not BAM"),
        (["--dask", address, "-o", tmp_path / "x.paf", index, "-"], "standard input"),
        (["--partition-size", "1M", index, files[0]], "needs --dask"),
        (["--dask", address, "-R", "@RG\\tID:a", "-o", tmp_path / "x.paf", index, files[0]], "-R needs SAM"),
        (["--dask", address, "-o", tmp_path / "x.paf", index, tmp_path / "missing.fq"], "missing.fq"),
    ]:
        p = tessiq("map", *args)
        assert p.returncode == 1 and p.stderr.decode().startswith("tessiq: error:") and text in p.stderr.decode(), (
            args, p.stderr.decode())
        assert p.stderr.decode().count("\n") == 1


@pytest.mark.parametrize("packed", [False, True], ids=["plain", "gzip"])
def test_cut_reads_stop_the_cluster_run(client, data, tmp_path, packed):
    """A FASTQ file cut inside its last record (an interrupted download) is
    read strictly: the run fails with the strict reader's one line, the
    record numbered in the whole file, whichever partition finds it."""
    work, index, files = data
    text = files[0].read_bytes()[:-25]
    path = tmp_path / ("cut.fq.gz" if packed else "cut.fq")
    path.write_bytes(gzip.compress(text) if packed else text)
    with pytest.raises(ValueError) as expected:
        batcher = io.ReadBatcher(str(path), strict=True)
        while batcher.next_batch(1 << 40, 1 << 30) is not None:
            pass
    assert "FASTQ record 150 ('a149') is cut short: the input ends inside its quality line" in str(expected.value)
    with pytest.raises(ValueError) as caught:
        td.map_reads(index, [path], partition_size=PART // 3).compute()
    assert str(caught.value) == str(expected.value)
    out = tmp_path / "cut.paf"
    p = subprocess.run([sys.executable, "-m", "tessiqpy", "map", "--dask", client.scheduler.address,
                        "--partition-size", "20k", "-o", out, index, path], cwd=tmp_path, capture_output=True,
                       timeout=120)
    assert p.returncode == 1 and p.stderr.decode() == f"tessiq: error: {expected.value}\n"
    assert not out.exists()


def test_output_paths_on_the_cluster(client, data, tmp_path):
    """-o with --dask follows the command's rules: a device is written in
    place, a symbolic link's target is replaced, a directory is refused
    before any task runs."""
    work, index, files = data
    expected = single_process_text(index, files[:1], sam=False)
    target = tmp_path / "target.paf"
    target.write_bytes(b"old\n")
    (tmp_path / "link.paf").symlink_to(target)

    def tessiq(out, *opts):
        return subprocess.run([sys.executable, "-m", "tessiqpy", "map", "--dask", client.scheduler.address, *opts,
                               "-o", out, index, files[0]], cwd=tmp_path, capture_output=True, timeout=120)

    p = tessiq("/dev/null")
    assert p.returncode == 0 and p.stderr == b"" and os.stat("/dev/null").st_rdev == os.makedev(1, 3)
    # The index's sketch parameters are read on the client, which warns as
    # the command does.
    p = tessiq("/dev/null", "-x", "sr")
    assert p.returncode == 0 and p.stderr.decode() == (
        f"tessiq: warning: index '{index}' was built with k=15, w=10, homopolymer compression off; preset sr "
        "indexes with k=21, w=11, homopolymer compression off; mapping with the index's\n")
    assert tessiq("link.paf").returncode == 0
    assert (tmp_path / "link.paf").is_symlink() and target.read_bytes() == expected
    p = tessiq(tmp_path)
    assert p.returncode == 1 and p.stderr.decode() == f"tessiq: error: cannot write '{tmp_path}': Is a directory\n"
    assert not [n for n in os.listdir(tmp_path) if n.endswith((".tmp", ".shards"))]


def test_partition_size_argument():
    from tessiqpy.cli import build_parser

    parse = build_parser().parse_args
    for text, value in [("64M", 64 << 20), ("500k", 500 << 10), ("1G", 1 << 30), ("12345", 12345)]:
        assert parse(["map", "--partition-size", text, "r", "q"]).partition_size == value
    for bad in ["0", "-1M", "M", "1.5G"]:
        with pytest.raises(SystemExit):
            parse(["map", "--partition-size", bad, "r", "q"])


def test_importing_without_dask_names_the_extra():
    code = (
        "import sys; sys.modules['dask'] = None\n"
        "import tessiqpy, tessiqpy.io, tessiqpy.table, tessiqpy.cli\n"
        "try:\n"
        "    import tessiqpy.dask\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/")
    assert p.returncode == 0, p.stderr
    assert "pip install 'tessiqpy[dask]'" in p.stdout


def test_spliced_short_reads_learn_introns_within_each_partition(client, tmp_path):
    # A GT..AG intron: reads with long overhangs teach it, the 2- and 3-base
    # overhangs of r3 and r4 need it.
    rng = random.Random(8)
    g = bytearray(rng.randbytes(30000).translate(BASES))
    g[10300:10302], g[11298:11300] = b"GT", b"AG"
    g[10299], g[11300] = ord("C"), ord("C")
    g = bytes(g)
    ref = tmp_path / "g.fa"
    ref.write_bytes(b">chr\n" + g + b"\n")
    reads = tmp_path / "rna.fa"
    reads.write_bytes(b"".join(b">r%d\n%s\n" % (i, g[10300 - o:10300] + g[11300:11450 - o])
                               for i, o in enumerate([40, 70, 100, 2, 3])))

    def spliced(**kw):
        out = tmp_path / "out.paf"
        td.write_reads(ref, [reads], out, preset="splice:sr", **kw)
        return out.read_bytes()

    aligner = tessiqpy.Aligner.from_fasta(str(ref), preset=tessiqpy.Preset.SpliceSr)
    batch = io.ReadBatcher(str(reads)).next_batch(1 << 40, 1 << 30)
    learned = bytes(io.map_text(aligner, batch, False, False, False, io.LearnedJunctions()))
    plain = bytes(io.map_text(aligner, batch, False, False, False))
    assert learned != plain
    # One partition: what one process makes from the same batch.
    assert spliced() == learned
    assert spliced(learn_junctions=False, partition_size=1) == plain
    # A partition per read: nothing to learn from the others.
    assert spliced(partition_size=1) == plain


def _cached_limits():
    return sorted((setup.best_n, aligner.options.filtering.best_n) for (setup, _), aligner in td._cache.items()
                  if setup.best_n is not None)


def test_secondary_limit_reaches_the_workers(client, data):
    """best_n (tessiq map -N) is part of the workers' aligner setup: they map
    with it, and the table is one process's with the same limit."""
    work, index, files = data
    aligner = tessiqpy.Aligner.from_index(str(index))
    from tessiqpy.cli import limit_secondaries

    limit_secondaries(aligner, 1)
    reads = all_reads(files)
    oracle = aligner.map_table([(n.encode(), s) for n, s, _ in reads])
    got = td.map_reads(index, files, best_n=1, partition_size=PART).compute()
    assert np.array_equal(got["sam_flag"].to_numpy(), oracle["sam_flag"])
    assert [(1, 1)] in client.run(_cached_limits).values()
    with pytest.raises(ValueError, match="best_n must be a count"):
        td.map_reads(index, files, best_n=-1)
