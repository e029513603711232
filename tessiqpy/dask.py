"""Mapping large read sets on a Dask cluster.

Needs the ``dask`` extra (``pip install 'tessiqpy[dask]'``: ``dask[dataframe]``
and ``distributed``). Files are read from paths that every worker can see
(a shared file system): the index file and the read files.

>>> from dask.distributed import Client                      # doctest: +SKIP
>>> import tessiqpy.dask as td                               # doctest: +SKIP
>>> client = Client("tcp://scheduler:8786")                  # doctest: +SKIP
>>> df = td.map_reads("ref.tmi", ["a.fastq.gz", "b.fastq"])  # doctest: +SKIP
>>> df[df.mapq >= 30].groupby("target_name").size().compute()  # doctest: +SKIP
>>> td.write_reads("ref.tmi", ["a.fastq.gz"], "out.paf")     # doctest: +SKIP
>>> td.write_reads("ref.fa", ["r_1.fq.gz", "r_2.fq.gz"], "out.sam", preset="sr", paired=True)  # doctest: +SKIP
>>> td.write_reads("ref.fa", "inter.fq", "out.sam", preset="sr", interleaved=True)  # doctest: +SKIP

How the work is cut:

- Read files are cut into partitions of about ``partition_size`` bytes of
  (uncompressed) text. A plain file is cut at fixed byte offsets without
  being read; the task of a partition starts at the first record at or after
  its offset and stops at the first record at or after the next one, so every
  record belongs to exactly one partition. A gzip file is inflated once, in a
  task on a worker, to find record starts and points where inflating may
  resume; each partition's task then inflates only its own part. Planning runs
  on the workers, so the client never reads the files.
- Pairs (``paired=True``: two files of mate 1s and mate 2s; ``interleaved=True``:
  one file, mate 1 then mate 2) are mapped in the command's batches: each
  batch estimates its own insert-size model, so a pair's result depends on
  its batch. One planning task reads the files once, batching them as the
  command does, and cuts them into partitions of whole batches (about
  ``partition_size`` bytes of both files' text), noting where each one
  starts in each file (a gzip file: a point to resume inflating). A
  partition's task batches again from there, so SAM and PAF equal the
  command's byte for byte. Mates whose names differ, a file that ends
  before the other and an interleaved file with a lone last read fail the
  planning with the command's line.
- Each worker process loads the aligner once per (index file, preset,
  junction file) and keeps it (`worker_aligner`); tasks only read it.
- Tasks are pure: a partition's result depends only on its file range, so a
  task that Dask runs again (after a worker died, or with ``retries``) gives
  the same rows, and shard files are written under temporary names and
  renamed, so a retried task replaces a shard whole.
- Read files are read strictly, as by the command: a FASTQ record cut short,
  without its '+' line or with a quality of another length than its
  sequence fails the task with one line naming the file and the record (its
  number in the whole file, and its name) instead of being dropped.
- The merged output follows the command's rules for -o: a symbolic link's
  target is replaced, a device or FIFO is written in place.

No mapping happens in Python: partitions are read, mapped and formatted by
the compiled core (`_tessiqpy._io`).
"""

from __future__ import annotations

import collections
import os
import shutil
import threading
import uuid
from dataclasses import dataclass
from typing import Any, NamedTuple, Sequence, Union

try:
    import dask
    import dask.dataframe as dd
    import pandas as pd
    import pyarrow as pa
except ImportError as _exc:  # pragma: no cover - depends on the environment
    raise ImportError(
        "tessiqpy.dask needs Dask: pip install 'tessiqpy[dask]' (dask[dataframe] and distributed)"
    ) from _exc

import numpy as np

from . import _loading, _pipeline, _tessiqpy
from .table import SCALAR_COLUMNS, SCALAR_DTYPES, STRING_COLUMNS, MappingTable, pandas_frame, text_series

__all__ = [
    "AlignerSetup",
    "FRAME_COLUMNS",
    "ReadPartition",
    "PairPartition",
    "plan_partitions",
    "map_reads",
    "write_reads",
    "worker_aligner",
    "aligner_loads",
    "DEFAULT_PARTITION_SIZE",
]

_io = _tessiqpy._io

# A path, as the functions below take them.
PathArg = Union[str, "os.PathLike[str]"]
# Read files: one path or several.
ReadsArg = Union[PathArg, Sequence[PathArg]]
# A preset: a Preset member, or its name as the command takes it ("map-ont", "sr", ...).
PresetArg = Union[_tessiqpy.Preset, str, None]

# Bytes of read text per partition: large enough that the per-task cost
# (scheduling, moving the result) is small against mapping it, small enough
# to spread a file over many workers and keep a task's memory modest.
DEFAULT_PARTITION_SIZE = 64 << 20

# Aligners a worker process keeps (least recently used goes first), so that
# mapping against a second index does not hold both large indexes forever.
MAX_CACHED_ALIGNERS = 2


class ReadPartition(NamedTuple):
    """One partition of the reads: `range` is a record range of `path` (a
    tuple from the compiled planner); reads and bases are known for gzip
    files (counted by the planning pass) and 0 for plain files."""

    file_index: int
    number: int  # position of the partition among all partitions
    path: str
    range: tuple

    @property
    def reads(self) -> int:
        return self.range[8]

    @property
    def bases(self) -> int:
        return self.range[9]


class PairPartition(NamedTuple):
    """One partition of pairs: a run of whole batches of the command, read
    from `path1` and `path2` (mate 1s and mate 2s) or from `path1` alone
    (interleaved; `path2` None). `range` is a tuple from the compiled
    planner; `batch` the (bases, pairs) sizes the batches were cut with."""

    number: int  # position of the partition among all partitions
    path1: str
    path2: str | None
    range: tuple
    batch: tuple

    @property
    def batches(self) -> int:
        return self.range[2]

    @property
    def pairs(self) -> int:
        return self.range[3]

    @property
    def reads(self) -> int:
        return 2 * self.range[3]

    @property
    def bases(self) -> int:
        return self.range[0][9] + (self.range[1][9] if self.range[1] is not None else 0)


@dataclass(frozen=True)
class AlignerSetup:
    """What a worker needs to build its aligner: an index file (or FASTA
    file, indexed on the worker), a preset name, optional junctions and an
    optional limit on secondary alignments per read."""

    index: str
    preset: str = "MapOnt"
    junc_bed: str | None = None
    best_n: int | None = None

    @classmethod
    def of(cls, index, preset=None, junc_bed=None, best_n=None) -> "AlignerSetup":
        """With absolute paths (workers may run elsewhere), a checked preset name and limit."""
        if best_n is not None and (not isinstance(best_n, int) or best_n < 0):
            raise ValueError(f"best_n must be a count (0 or more), got {best_n!r}")
        return cls(os.path.abspath(os.fspath(index)), _preset_name(preset),
                   os.path.abspath(os.fspath(junc_bed)) if junc_bed else None, best_n)


# ---- the per-process aligner cache ------------------------------------------------------------

_cache: collections.OrderedDict = collections.OrderedDict()
_cache_lock = threading.Lock()
_loads = collections.Counter()


def _preset_name(preset) -> str:
    if preset is None:
        return "MapOnt"
    if isinstance(preset, str) and preset in _loading.presets():
        preset = _loading.presets()[preset]
    name = preset if isinstance(preset, str) else str(preset).rsplit(".", 1)[-1]
    if not hasattr(_tessiqpy.Preset, name):
        raise ValueError(f"unknown preset {preset!r}; expected one of {', '.join(_loading.presets())}")
    return name


def _file_signature(path: str) -> tuple:
    st = os.stat(path)
    return (st.st_mtime_ns, st.st_size, st.st_ino)


def _set_pool_size() -> None:
    # The core's worker pool takes its size from TESSIQ_THREADS when it first
    # starts; in a Dask worker it should use the worker's threads, not every
    # CPU (several workers may share a machine).
    if "TESSIQ_THREADS" in os.environ:
        return
    try:
        from distributed import get_worker

        threads = get_worker().state.nthreads
    except (ImportError, ValueError, AttributeError):
        return
    os.environ["TESSIQ_THREADS"] = str(max(1, int(threads)))


def worker_aligner(setup: AlignerSetup) -> _tessiqpy.Aligner:
    """This process's aligner for `setup`, loaded on first use and kept.

    The cache is keyed by the setup and the index file's modification time,
    size and inode, so a rewritten index file is loaded again. A cache per
    process (rather than a worker plugin) needs no registration on the
    cluster, works under any Dask scheduler and loads an index only on the
    workers that map with it."""
    key = (setup, _file_signature(setup.index))
    with _cache_lock:
        aligner = _cache.get(key)
        if aligner is not None:
            _cache.move_to_end(key)
            return aligner
        _set_pool_size()
        aligner = _loading.load_aligner(setup.index, getattr(_tessiqpy.Preset, setup.preset))
        _loading.limit_secondaries(aligner, setup.best_n)
        if setup.junc_bed:
            aligner.load_junctions_bed(setup.junc_bed)
        _loads[setup] += 1
        for old in [k for k in _cache if k[0] == setup]:  # an older version of the same file
            del _cache[old]
        _cache[key] = aligner
        while len(_cache) > MAX_CACHED_ALIGNERS:
            _cache.popitem(last=False)
        return aligner


def aligner_loads() -> dict[AlignerSetup, int]:
    """How many times this process has loaded each aligner setup (for
    checking that a worker loads its index once: read it back with
    ``client.run(tessiqpy.dask.aligner_loads)``)."""
    with _cache_lock:
        return dict(_loads)


# ---- planning -------------------------------------------------------------------------------

def _plan_file(path: str, partition_size: int) -> list:
    return _io.plan_ranges(path, partition_size, strict=True)


def _plan_pair_files(path1: str, path2: str | None, partition_size: int, batch: tuple) -> list:
    try:
        return _io.plan_pair_ranges(path1, path2, partition_size, *batch, strict=True)
    except (OSError, ValueError) as e:
        raise type(e)(_pipeline.pair_input_error(e, path1, path2)) from None


def _pair_paths(paths: list[str], interleaved: bool) -> tuple[str, str | None]:
    if interleaved:
        if len(paths) != 1:
            raise ValueError(f"interleaved=True takes one read file, got {len(paths)}")
        return paths[0], None
    if len(paths) != 2:
        raise ValueError(f"paired=True takes two read files (mate 1s, then mate 2s), got {len(paths)}")
    return paths[0], paths[1]


def plan_partitions(reads: ReadsArg,
                    partition_size: int = DEFAULT_PARTITION_SIZE, *, paired: bool = False,
                    interleaved: bool = False) -> list[ReadPartition] | list[PairPartition]:
    """The partitions of the read files, in input order (file after file).

    Planning runs as one Dask task per file (on the workers under a
    distributed client): a plain file only has its size taken, a gzip file
    is inflated once.

    With ``paired=True`` (`reads` two files: mate 1s, mate 2s) or
    ``interleaved=True`` (one file: mate 1 then mate 2 of each pair), one
    task reads the files once, as the command batches them, and returns
    `PairPartition` objects: runs of whole batches of about
    `partition_size` bytes of text. The pairing errors of the command
    (mates with different names, a file that ends first, a lone last read)
    are raised here with its line."""
    paths = _paths(reads)
    if partition_size < 1:
        raise ValueError(f"partition_size must be positive, got {partition_size}")
    if paired or interleaved:
        path1, path2 = _pair_paths(paths, interleaved)
        batch = _pipeline.pair_batch_sizes()
        (runs,) = dask.compute(dask.delayed(_plan_pair_files, pure=True)(path1, path2, int(partition_size), batch))
        return [PairPartition(i, path1, path2, tuple(r), batch) for i, r in enumerate(runs)]
    plans = dask.compute(*[dask.delayed(_plan_file, pure=True)(p, int(partition_size)) for p in paths])
    out = []
    for file_index, (path, ranges) in enumerate(zip(paths, plans)):
        for r in ranges:
            out.append(ReadPartition(file_index, len(out), path, tuple(r)))
    return out


def _paths(reads) -> list[str]:
    if isinstance(reads, (str, os.PathLike)):
        reads = [reads]
    paths = [os.path.abspath(os.fspath(p)) for p in reads]
    if not paths:
        raise ValueError("no read files given")
    for p in paths:
        if p == os.path.abspath("-"):
            raise ValueError("standard input cannot be mapped on a cluster")
    return paths


# ---- the dataframe ----------------------------------------------------------------------------

# The table's columns (the compiled core's schema) after the query's name
# and length.
FRAME_COLUMNS = ("query_name", "query_len") + SCALAR_COLUMNS + STRING_COLUMNS


def _frame(table: MappingTable, names: tuple, lengths: np.ndarray, pairs_before: int | None = None) -> pd.DataFrame:
    """A pandas frame of one batch: the table's columns after the query
    name and length of each row. With `pairs_before` (a batch of pairs,
    mates interleaved), a row's read is its mate of its pair, and
    query_index counts the pairs before the batch too."""
    qi = table.query_index
    read = qi if pairs_before is None else 2 * qi + (table.mate.astype(np.uint64) - 1)
    offsets, data = names
    all_names = pa.LargeStringArray.from_buffers(len(lengths), pa.py_buffer(offsets), pa.py_buffer(data))
    leading = {
        "query_name": text_series(all_names.take(pa.array(read, type=pa.uint64()))),
        "query_len": pd.Series(lengths[read]),
    }
    return pandas_frame(table, leading, pairs_before or 0)


def _empty_frame() -> pd.DataFrame:
    columns = {name: np.zeros(0, dtype) for name, dtype in SCALAR_DTYPES.items()}
    for name in STRING_COLUMNS:
        columns[name + "_offsets"] = np.zeros(1, np.int64)
        columns[name + "_data"] = np.zeros(0, np.uint8)
        columns[name + "_valid"] = np.zeros(0, np.bool_)
    table = MappingTable(columns, 0)
    return _frame(table, (np.zeros(1, np.int64), np.zeros(0, np.uint8)), np.zeros(0, np.uint64))


def _map_partition(part: ReadPartition, setup: AlignerSetup) -> pd.DataFrame:
    aligner = worker_aligner(setup)
    batch = _io.read_range(part.path, part.range, strict=True)
    table = _io.map_table(aligner, batch)
    return _frame(table, batch.names(), batch.lengths())


def _pair_batches(part: PairPartition):
    """The batches of a partition of pairs, as the command cut them."""
    batcher = _io.pair_range_batcher(part.path1, part.path2, part.range, strict=True)
    for _ in range(part.batches):
        batch = batcher.next_batch(*part.batch)
        if batch is None:
            shown = " and ".join(p for p in (part.path1, part.path2) if p is not None)
            raise ValueError(f"{shown}: the reads end inside partition {part.number} (changed since planning?)")
        yield batch


def _map_pair_partition(part: PairPartition, setup: AlignerSetup) -> pd.DataFrame:
    aligner = worker_aligner(setup)
    frames, pairs = [], 0
    for batch in _pair_batches(part):
        table = _io.map_pairs_table(aligner, batch)
        frames.append(_frame(table, batch.names(), batch.lengths(), pairs))
        pairs += len(batch) // 2
    return pd.concat(frames, ignore_index=True) if frames else _empty_frame()


def _partitions(reads, partition_size: int, partitions, paired: bool, interleaved: bool) -> list:
    """The plan: `partitions` when given (their kind must be the one asked
    for), else a new one."""
    if partitions is None:
        return plan_partitions(reads, partition_size, paired=paired, interleaved=interleaved)
    parts = list(partitions)
    pairs = paired or interleaved
    if any(isinstance(p, PairPartition) != pairs for p in parts):
        raise ValueError("the partitions were planned for " + ("single reads, not pairs" if pairs else
                                                               "pairs: give paired=True or interleaved=True"))
    return parts


def map_reads(index: PathArg, reads: ReadsArg, *, preset: PresetArg = None, junc_bed: PathArg | None = None,
              best_n: int | None = None, paired: bool = False, interleaved: bool = False,
              partition_size: int = DEFAULT_PARTITION_SIZE,
              partitions: list[ReadPartition] | list[PairPartition] | None = None) -> dd.DataFrame:
    """Maps FASTA/FASTQ files (plain or gzip) against an index file (or a
    FASTA file, indexed by each worker) and returns a Dask DataFrame with one
    row per mapping, in input order.

    Columns: query_name, query_len, then those of `Aligner.map_table`
    (tessiqpy.table.MappingTable), with texts as strings; query_index is
    the read's position in its partition. The CIGAR is computed, cs and MD
    are not (their columns are empty), as for `Aligner.from_index`.

    Pairs: ``paired=True`` with two files (mate 1s, mate 2s) or
    ``interleaved=True`` with one (mate 1 then mate 2 of each pair) maps
    the pairs in the command's batches (see `plan_partitions`) with
    `Aligner.map_pairs_table`'s columns: mate 1's rows, then mate 2's, of
    every pair; query_name is the pair's name (without /1 or /2), query_len
    the mate's length, query_index the pair's position in its partition,
    and the mate columns (mate, is_proper_pair, mate_target_name, ...,
    sam_flag) carry the pair's facts.

    The partitions are planned now (`plan_partitions`, which runs tasks);
    the mapping runs when the frame is computed. Pass `partitions` to reuse a
    plan. `best_n` limits the secondary alignments per read (None: the
    preset's)."""
    setup = AlignerSetup.of(index, preset, junc_bed, best_n)
    parts = _partitions(reads, partition_size, partitions, paired, interleaved)
    meta = _empty_frame()
    if not parts:
        return dd.from_pandas(meta, npartitions=1)
    task = _map_pair_partition if isinstance(parts[0], PairPartition) else _map_partition
    return dd.from_map(task, parts, setup=setup, meta=meta, label="tessiq-map", enforce_metadata=False)


# ---- PAF / SAM files --------------------------------------------------------------------------

def _replace_atomically(path: str, write) -> None:
    """Calls write(file) on a temporary file beside `path`, then renames it
    to `path`: readers never see a partial file, and a task run twice
    replaces the first file whole."""
    directory, name = os.path.split(path)
    tmp = os.path.join(directory, f".{name}.{uuid.uuid4().hex}.tmp")
    try:
        with open(tmp, "wb") as f:
            write(f)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


class _Shard(NamedTuple):
    """What a shard task hands to the merge: its file, its size, its reads,
    and (when asked) its pairs and statistics."""

    path: str
    bytes: int
    reads: int
    pairs: object = None  # a PairTally
    stats: object = None  # a RunStats


def _write_shard(part: ReadPartition, setup: AlignerSetup, shard: str, sam: bool, cs: bool, md: bool,
                 learn: bool, read_group: str | None = None, stats: bool = False) -> _Shard:
    aligner = worker_aligner(setup)
    batch = _io.read_range(part.path, part.range, strict=True)
    # Introns are learned from this partition alone, so that its output
    # depends on its own reads only (a retried task gives the same text).
    learned = _io.LearnedJunctions() if learn else None
    run_stats = _io.RunStats() if stats else None
    text = _io.map_text(aligner, batch, sam, cs, md, learned, read_group, run_stats)
    _replace_atomically(shard, lambda f: f.write(text))
    return _Shard(shard, len(text), len(batch), stats=run_stats)


def _write_pair_shard(part: PairPartition, setup: AlignerSetup, shard: str, sam: bool, cs: bool, md: bool,
                      learn: bool, read_group: str | None = None, stats: bool = False) -> _Shard:
    aligner = worker_aligner(setup)
    # Introns carry from batch to batch within the partition, as in the
    # command, but start afresh with it (a retried task gives the same text).
    learned = _io.LearnedJunctions() if learn else None
    size, tally, run_stats = 0, None, None

    def write(f):
        nonlocal size, tally, run_stats
        size, tally, run_stats = 0, _io.PairTally(), _io.RunStats() if stats else None
        for batch in _pair_batches(part):
            text = _io.map_pairs_text(aligner, batch, sam, cs, md, learned, read_group, tally, run_stats)
            f.write(text)
            size += len(text)

    _replace_atomically(shard, write)
    return _Shard(shard, size, part.reads, tally, run_stats)


def _sam_header(setup: AlignerSetup, command_line: str, read_group: str | None = None) -> bytes:
    from .io import sam_header

    return sam_header(worker_aligner(setup), command_line, read_group).encode()


def _merge(output: str, header: bytes, shards: list) -> dict:
    from ._output import in_place, resolve

    def write(f):
        f.write(header)
        for shard in shards:
            with open(shard.path, "rb") as src:
                shutil.copyfileobj(src, f, 1 << 22)

    target, st = resolve(output)
    if in_place(st):  # a device or FIFO: a rename would replace it with a file
        with open(target, "wb") as f:
            write(f)
    else:
        _replace_atomically(target, write)
    summary = {"output": output, "partitions": len(shards), "reads": sum(s.reads for s in shards),
               "bytes": len(header) + sum(s.bytes for s in shards), "shards": [s.path for s in shards]}
    for key, kind in (("pairs", _io.PairTally), ("stats", _io.RunStats)):
        parts = [getattr(s, key) for s in shards if getattr(s, key) is not None]
        if parts:
            summary[key] = total = kind()
            for part in parts:
                total.merge(part)
    return summary


def _clean_up(summary: dict, shard_dir: str | None, keep: bool) -> dict:
    # Runs after the merge; missing files are fine (a retried clean-up).
    if not keep:
        for shard in summary["shards"]:
            try:
                os.unlink(shard)
            except FileNotFoundError:
                pass
        if shard_dir is not None:
            try:
                os.rmdir(shard_dir)
            except OSError:
                pass
    return summary


def write_reads(index: PathArg, reads: ReadsArg, output: PathArg, *, preset: PresetArg = None,
                junc_bed: PathArg | None = None, best_n: int | None = None,
                paired: bool = False, interleaved: bool = False, sam: bool | None = None, cs: bool = False,
                md: bool = False, read_group: str | None = None, learn_junctions: bool | None = None,
                partition_size: int = DEFAULT_PARTITION_SIZE,
                shard_dir: PathArg | None = None, keep_shards: bool = False,
                command_line: str | None = None, stats: bool = False,
                partitions: list[ReadPartition] | list[PairPartition] | None = None,
                **compute_kwargs: Any) -> dict[str, Any]:
    """Maps the reads on the cluster and writes PAF (or SAM: ``sam=True`` or
    an output name ending in .sam) to `output`: one shard file per partition
    in `shard_dir` (default: a folder named after the output, beside it, or
    in the current folder when the output is a device or FIFO; workers must
    see it), then the merged file in input order. The shards are
    removed afterwards unless `keep_shards`. Returns a summary (partitions,
    reads, bytes, shard paths). `compute_kwargs` go to ``dask.compute`` (for
    example ``retries=2`` under a distributed client).

    With the splice:sr preset, introns are learned from the reads (as by
    the command; `learn_junctions=False` turns it off), but from each
    partition alone: the command learns from every batch before, so its
    output may differ for reads that need a learned intron. `best_n` limits
    the secondary alignments per read, as ``tessiq map -N``; `read_group`
    (SAM only) is an @RG line for the header whose ID tags every record, as
    ``tessiq map -R``.

    Pairs: ``paired=True`` with two files (mate 1s, mate 2s) or
    ``interleaved=True`` with one, as ``tessiq map -x sr REF R1 R2`` and
    ``tessiq map -x sr -p REF FILE``: the pairs are mapped in the command's
    batches, so the merged SAM or PAF equals the command's byte for byte
    (with splice:sr, introns are learned across the batches of each
    partition only). The summary's reads count both mates, and its
    ``pairs`` (a PairTally) holds the pairs, the properly paired ones, the
    mates placed by rescue and the insert-size median and spread, as the
    command's closing line gives them. With ``stats=True`` the summary
    also holds the run's statistics, merged over the partitions: ``stats``
    (a `tessiqpy.stats.RunStats`) and ``stats_json``, the text ``tessiq map
    --stats`` writes."""
    output = os.path.abspath(os.fspath(output))
    if sam is None:
        sam = output.endswith(".sam")
    rg_id = None
    if read_group is not None:
        from .io import parse_read_group

        if not sam:
            raise ValueError("a read group needs SAM output")
        read_group, rg_id = parse_read_group(read_group)
    setup = AlignerSetup.of(index, preset, junc_bed, best_n)
    learn = setup.preset == "SpliceSr" if learn_junctions is None else bool(learn_junctions)
    parts = _partitions(reads, partition_size, partitions, paired, interleaved)
    made_dir = None
    if shard_dir is None:
        from ._output import in_place, resolve

        if in_place(resolve(output)[1]):  # no folder beside /dev/null
            shard_dir = made_dir = os.path.abspath(f"tessiq-{os.getpid()}-{uuid.uuid4().hex[:8]}.shards")
        else:
            shard_dir = made_dir = output + ".shards"
    shard_dir = os.path.abspath(os.fspath(shard_dir))
    os.makedirs(shard_dir, exist_ok=True)
    ext = "sam" if sam else "paf"
    delayed = dask.delayed
    shards = [
        delayed(_write_pair_shard if isinstance(p, PairPartition) else _write_shard, pure=True)(
            p, setup, os.path.join(shard_dir, f"part-{p.number:06d}.{ext}"), sam, cs, md, learn, rg_id, stats)
        for p in parts
    ]
    if sam:
        from .io import _default_command_line

        cl = _default_command_line() if command_line is None else command_line
        header = delayed(_sam_header, pure=True)(setup, cl, read_group)
    else:
        header = b""
    merged = delayed(_merge, pure=True)(output, header, shards)
    done = delayed(_clean_up, pure=True)(merged, made_dir, keep_shards)
    if stats:
        done = delayed(_stats_json, pure=True)(setup, done)
    (summary,) = dask.compute(done, **compute_kwargs)
    return summary


def _stats_json(setup: AlignerSetup, summary: dict) -> dict:
    # The JSON names the targets, which only the workers' aligner knows.
    from .stats import RunStats

    st = summary.get("stats") or _io.RunStats()
    summary["stats"] = RunStats._of(st)
    summary["stats_json"] = st.to_json(worker_aligner(setup))
    return summary
