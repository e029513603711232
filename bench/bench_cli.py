#!/usr/bin/env python3
"""Everyday-use benchmarks: the tessiq command against map_batch, memory as
the read count grows, columnar results against Mapping objects, and sketch
arrays against lists of Minimizer objects.

- `tessiq map -t 2` (PAF and SAM, wall time of the whole command: start-up,
  index load, reading, mapping, formatting, writing) against `map_batch` on
  2 threads with the reads already in memory (mapping only), on 150 bp
  reads (art_illumina) and on the real nanopore reads of qcat-examples
  (repeated to make a longer run), both as plain FASTQ; runs interleaved
  A B A B ..., medians and ranges.
- Peak RSS of `tessiq map` on N and 10 N short reads.
- `Aligner.map_table` against `map_batch` plus reading every property of
  every Mapping, 150 bp reads, in one process with 2 threads.
- `sketch_array` against `sketch` on a 20 Mb sequence (E. coli x 4).

    bench/fetch_data.sh; python bench/bench_cli.py [--runs 5]
"""

import argparse
import gzip
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import results as R  # noqa: E402
DATA = HERE / "data"
WORK = DATA / "cli"
# Every property of a Mapping, as the compiled class lists them.
def mapping_props(tessiqpy):
    """Every property of a Mapping, as the compiled class lists them (the
    module is imported by the workers, after they set their thread count)."""
    return [p for p in dir(tessiqpy.Mapping) if not p.startswith("_") and not callable(getattr(tessiqpy.Mapping, p))]


def tessiq_cmd():
    return [sys.executable, "-m", "tessiqpy"]


def prepare(n_short, mem_reads, nanopore_copies):
    WORK.mkdir(parents=True, exist_ok=True)
    import simulate as S

    ref = S.plain_fasta("ecoli")
    files = {}
    for preset in ("sr", "map-ont"):
        idx = WORK / f"ecoli.{preset}.tmi"
        if not idx.exists():
            subprocess.run(tessiq_cmd() + ["index", "-x", preset, "-o", str(idx), str(ref)], check=True, cwd="/")
        files[preset] = idx
    base = WORK / "sr_500000.fq"
    if not base.exists():
        S.require("art_illumina")
        total = sum(len(s) for _, s in S.load_reference(ref))
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(["art_illumina", "-ss", "HS25", "-i", str(ref), "-l", "150", "-f",
                            f"{500_000 * 150 / total:.5f}", "-o", f"{tmp}/sr", "-na", "-rs", "1"], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            shutil.move(f"{tmp}/sr.fq", base)
    lines = None
    for n in sorted({n_short, *mem_reads}):
        fq = WORK / f"sr_{n}.fq"
        if not fq.exists():
            lines = lines or base.read_bytes().splitlines(keepends=True)
            # Whole copies of the simulated set, then its first reads.
            copies, rest = divmod(n, len(lines) // 4)
            with open(fq, "wb") as fh:
                for _ in range(copies):
                    fh.writelines(lines)
                fh.writelines(lines[: 4 * rest])
        files[f"sr_{n}"] = fq
    np_fq = WORK / f"nanopore_x{nanopore_copies}.fq"
    if not np_fq.exists():
        raw = b"".join(gzip.decompress(p.read_bytes()) for p in sorted((DATA / "nanopore").glob("*.fastq.gz")))
        np_fq.write_bytes(raw * nanopore_copies)
    files["nanopore"] = np_fq
    return ref, files


# ---- workers (run in their own process) --------------------------------------------------


def worker_map_batch(idx, preset, fq):
    import tessiqpy

    aligner = tessiqpy.Aligner.from_index(idx, preset=getattr(tessiqpy.Preset, preset))
    reads = [(r.name.encode(), r.sequence) for r in tessiqpy.FastxReader(fq)]
    aligner.map_batch(reads[:200])
    t0 = time.perf_counter()
    res = aligner.map_batch(reads)
    dt = time.perf_counter() - t0
    del res
    return {"seconds": dt, "reads": len(reads)}


def worker_columns(idx, fq, n):
    import tessiqpy

    aligner = tessiqpy.Aligner.from_index(idx, preset=tessiqpy.Preset.Sr)
    reads = []
    for r in tessiqpy.FastxReader(fq):
        if len(reads) == n:
            break
        reads.append((r.name.encode(), r.sequence))
    aligner.map_batch(reads[:200])
    out = {"batch": [], "iterate": [], "table": [], "rows": 0}
    for _ in range(7):  # interleaved: A B A B ...
        t0 = time.perf_counter()
        res = aligner.map_batch(reads)
        out["batch"].append(time.perf_counter() - t0)
        # Reading every property of every Mapping: what map_table spares.
        props = mapping_props(tessiqpy)
        t0 = time.perf_counter()
        rows = 0
        for it in res:
            for m in it:
                for p in props:
                    getattr(m, p)
                rows += 1
        out["iterate"].append(time.perf_counter() - t0)
        del res
        t0 = time.perf_counter()
        table = aligner.map_table(reads)
        out["table"].append(time.perf_counter() - t0)
        assert len(table) == rows
        out["rows"] = rows
        del table
    return out


def worker_sketch(ref):
    import tessiqpy
    from tessiqpy.sketch import MinimizerSketcher

    genome = b"".join(s for _, s in tessiqpy.read_fasta(ref)) * 4
    sk = MinimizerSketcher(15, 10)
    out = {"mb": len(genome) / 1e6, "list": [], "array": [], "decoded": []}
    for _ in range(9):
        for key, call in (("list", lambda: sk.sketch(genome)), ("array", lambda: sk.sketch_array(genome)),
                          ("decoded", lambda: sk.sketch_array(genome, decoded=True))):
            t0 = time.perf_counter()
            r = call()
            out[key].append(time.perf_counter() - t0)
            del r
    return out


def run_worker(*args, threads=2):
    env = dict(os.environ, TESSIQ_THREADS=str(threads))
    p = subprocess.run([sys.executable, __file__, "--worker", *map(str, args)], env=env, cwd="/", check=True,
                       capture_output=True, text=True)
    return json.loads(p.stdout.strip().splitlines()[-1])


# Starts the command from a small process: a child forked from this one
# (which holds the read sets) would report this process's peak RSS as its own.
LAUNCHER = ("import os, subprocess, sys, time; t = time.perf_counter(); p = subprocess.Popen(sys.argv[1:], "
            "stdout=subprocess.DEVNULL); _, status, ru = os.wait4(p.pid, 0); "
            "print(time.perf_counter() - t, ru.ru_maxrss, os.waitstatus_to_exitcode(status))")


def timed_command(args):
    """Wall time and peak RSS (MB) of one run of the command."""
    p = subprocess.run([sys.executable, "-c", LAUNCHER, *tessiq_cmd(), *map(str, args)], cwd="/",
                       capture_output=True, text=True, check=True)
    dt, rss, code = p.stdout.split()
    if int(code):
        raise SystemExit(f"tessiq {args} failed")
    return float(dt), int(rss) / 1024


def summary(values):
    values = sorted(values)
    return statistics.median(values), values[0], values[-1]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--short-reads", type=int, default=1_000_000)
    ap.add_argument("--memory-reads", type=int, default=150_000)
    ap.add_argument("--nanopore-copies", type=int, default=6)
    ap.add_argument("--sections", default="map,memory,columns,sketch",
                    help="comma-separated: map, memory, columns, sketch")
    ap.add_argument("--worker", nargs="+", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        kind, *rest = args.worker
        fn = {"map_batch": worker_map_batch, "columns": worker_columns, "sketch": worker_sketch}[kind]
        rest = [int(x) if x.isdigit() else x for x in rest]
        print(json.dumps(fn(*rest)))
        return

    mem_reads = (args.memory_reads, 10 * args.memory_reads)
    ref, files = prepare(args.short_reads, mem_reads, args.nanopore_copies)
    out = tempfile.mkdtemp()
    sections = set(args.sections.split(","))
    sets = [("150 bp (art)", "sr", "Sr", files[f"sr_{args.short_reads}"]),
            ("nanopore (qcat)", "map-ont", "MapOnt", files["nanopore"])]
    if "map" not in sections:
        sets = []
    print(f"tessiq map -t 2 against map_batch on 2 threads; {args.runs} interleaved runs, median (range)")
    print(f"{'reads':<16} {'n':>7} | {'map_batch reads/s':>24} | {'tessiq PAF reads/s':>24} {'x':>5} | "
          f"{'tessiq SAM reads/s':>24} {'x':>5}")
    for label, preset, enum, fq in sets:
        t_batch, t_paf, t_sam = [], [], []
        n = 0
        for _ in range(args.runs):
            r = run_worker("map_batch", files[preset], enum, fq)
            n = r["reads"]
            t_batch.append(r["seconds"])
            t_paf.append(timed_command(["map", "-t", "2", "-x", preset, "-o", f"{out}/o.paf", files[preset], fq])[0])
            t_sam.append(timed_command(["map", "-t", "2", "-a", "-x", preset, "-o", f"{out}/o.sam", files[preset],
                                        fq])[0])

        def rate(ts):
            m, lo, hi = summary(ts)
            return f"{n / m:>9,.0f} ({n / hi:,.0f}-{n / lo:,.0f})"

        def ratio(ts):
            rs = sorted(b / t for b, t in zip(t_batch, ts))
            return f"{statistics.median(rs):.2f} ({rs[0]:.2f}-{rs[-1]:.2f})"

        print(f"{label:<16} {n:>7} | {rate(t_batch):>24} | {rate(t_paf):>24} {ratio(t_paf):>5} | "
              f"{rate(t_sam):>24} {ratio(t_sam):>5}")

    if "memory" in sections:
        memory(files, mem_reads, out)
    if "columns" in sections:
        columns(files, args)
    if "sketch" in sections:
        sketch(ref)
    shutil.rmtree(out)


def memory(files, mem_reads, out):
    print("\npeak RSS of tessiq map -t 2 -x sr, 150 bp reads, median of 3 (range)")
    for n in mem_reads:
        rss = [timed_command(["map", "-t", "2", "-x", "sr", "-o", f"{out}/o.paf", files["sr"], files[f"sr_{n}"]])[1]
               for _ in range(3)]
        print(f"  {n:>8,} reads: {statistics.median(rss):.0f} MB ({min(rss):.0f}-{max(rss):.0f})")



def columns(files, args):
    n_cols = min(100_000, args.short_reads)
    c = run_worker("columns", files["sr"], files[f"sr_{args.short_reads}"], n_cols)  # the first n_cols reads
    b, i, t = (summary(c[k]) for k in ("batch", "iterate", "table"))
    whole = summary([x + y for x, y in zip(c["batch"], c["iterate"])])
    extra = summary([y - x for x, y in zip(c["batch"], c["table"])])
    print(f"\ncolumns: {n_cols:,} reads of 150 bp, {c['rows']:,} mappings, 2 threads, 7 interleaved runs, "
          "median (range), ms")
    print(f"  map_batch alone                             {b[0] * 1e3:6.0f} ({b[1] * 1e3:.0f}-{b[2] * 1e3:.0f})")
    print(f"  then every property of every Mapping        {i[0] * 1e3:6.0f} ({i[1] * 1e3:.0f}-{i[2] * 1e3:.0f})")
    print(f"  map_batch + properties                      {whole[0] * 1e3:6.0f} ({whole[1] * 1e3:.0f}-"
          f"{whole[2] * 1e3:.0f})")
    print(f"  map_table                                   {t[0] * 1e3:6.0f} ({t[1] * 1e3:.0f}-{t[2] * 1e3:.0f})")
    print(f"  map_table - map_batch (paired runs)         {extra[0] * 1e3:6.0f} ({extra[1] * 1e3:.0f}-"
          f"{extra[2] * 1e3:.0f})")
    print(f"  whole call {whole[0] / t[0]:.2f}x faster; getting the results out of a mapped batch "
          f"{i[0] / max(t[0] - b[0], 1e-3):.1f}x faster (properties {i[0] * 1e3:.0f} ms vs columns "
          f"{(t[0] - b[0]) * 1e3:.0f} ms, medians)")


def sketch(ref):
    s = run_worker("sketch", ref, threads=1)
    print(f"\nsketch of {s['mb']:.1f} Mb (k=15, w=10), one thread, median of 9 interleaved (range), MB/s")
    for key, label in (("list", "sketch (list of Minimizer)"), ("array", "sketch_array"),
                       ("decoded", "sketch_array(decoded=True)")):
        m, lo, hi = summary(s[key])
        print(f"  {label:<28} {s['mb'] / m:6.1f} ({s['mb'] / hi:.1f}-{s['mb'] / lo:.1f})")


if __name__ == "__main__":
    with R.recorded("cli"):
        main()
