"""Mapping on a Dask cluster against the command on one machine.

- A: `tessiq map -t 2 -o out.paf` (wall time of the whole command: start-up,
  index load, reading, mapping, writing).
- B: `tessiqpy.dask.write_reads` on a LocalCluster of two worker processes
  with one thread each (wall time of the call: planning tasks, mapping
  tasks, shards, merged file). The cluster is started once and warmed up by
  one run, as a long-lived cluster would be (workers keep their aligner);
  the first, cold run is reported on its own.

Runs are interleaved (A B A B ...); medians and ranges. The cost of one
more partition: 4,000 short reads (a few milliseconds of mapping) cut into
ever more partitions; the least-squares slope of wall time on the number
of partitions is what each partition adds (scheduling, reading its range,
a shard file, its share of the merge) on the two workers.

    bench/fetch_data.sh && python bench/bench_dask.py   # needs art_illumina and 'tessiqpy[dask]'
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import results as R  # noqa: E402

import bench_cli  # noqa: E402  (inputs and the timed command)


def summary(values):
    values = sorted(values)
    return statistics.median(values), values[0], values[-1]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--short-reads", type=int, default=500_000)
    ap.add_argument("--nanopore-copies", type=int, default=6)
    ap.add_argument("--sweep", default="4,40,200,400", help="numbers of partitions for the overhead fit")
    args = ap.parse_args()

    from distributed import Client, LocalCluster

    import tessiqpy.dask as td
    ref, files = bench_cli.prepare(args.short_reads, (), args.nanopore_copies)
    out = tempfile.mkdtemp()
    # Two workers, one thread each; the core's pool in each worker then runs
    # on the calling thread alone, so both sides map on two threads.
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                           silence_logs=40)
    client = Client(cluster)
    sets = [("150 bp (art)", "sr", files[f"sr_{args.short_reads}"], 16 << 20),
            ("nanopore (qcat)", "map-ont", files["nanopore"], 8 << 20)]

    def cluster_run(idx, preset, fq, size):
        t = time.perf_counter()
        s = td.write_reads(idx, [fq], f"{out}/d.paf", preset=preset, partition_size=size)
        return time.perf_counter() - t, s

    print(f"tessiq map -t 2 (A) against write_reads on 2 workers x 1 thread (B); {args.runs} interleaved runs, "
          "median (range)")
    print(f"{'reads':<16} {'n':>8} {'parts':>5} | {'A reads/s':>24} | {'B reads/s':>24} | {'B / A':>16} | "
          f"{'B cold s':>8}")
    for label, preset, fq, size in sets:
        idx = files[preset]
        cold, s = cluster_run(idx, preset, fq, size)  # loads the index on each worker
        n = s["reads"]
        a, b = [], []
        for _ in range(args.runs):
            a.append(bench_cli.timed_command(["map", "-t", "2", "-x", preset, "-o", f"{out}/c.paf", idx, fq])[0])
            b.append(cluster_run(idx, preset, fq, size)[0])
        with open(f"{out}/c.paf", "rb") as f1, open(f"{out}/d.paf", "rb") as f2:
            if f1.read() != f2.read():
                raise SystemExit("the merged PAF differs from the command's")

        def rate(ts):
            m, lo, hi = summary(ts)
            return f"{n / m:>9,.0f} ({n / hi:,.0f}-{n / lo:,.0f})"

        ratios = sorted(x / y for x, y in zip(a, b))
        print(f"{label:<16} {n:>8,} {s['partitions']:>5} | {rate(a):>24} | {rate(b):>24} | "
              f"{statistics.median(ratios):.2f} ({ratios[0]:.2f}-{ratios[-1]:.2f}) | {cold:>8.2f}")

    # Per-partition cost: a few reads cut ever finer.
    small = f"{out}/small.fq"
    with open(files[f"sr_{args.short_reads}"], "rb") as f, open(small, "wb") as g:
        g.writelines(line for _, line in zip(range(4 * 4000), f))
    points = []
    for count in map(int, args.sweep.split(",")):
        size = max(1, os.path.getsize(small) // count)
        ts, parts = [], 0
        for _ in range(args.runs):
            t, s = cluster_run(files["sr"], "sr", small, size)
            ts.append(t)
            parts = s["partitions"]
        points.append((parts, statistics.median(ts)))
        print(f"4,000 reads in {parts:>4} partitions: {points[-1][1]:.3f} s (median of {args.runs})")
    if len(points) >= 2:
        mx = statistics.mean(p for p, _ in points)
        my = statistics.mean(t for _, t in points)
        slope = sum((p - mx) * (t - my) for p, t in points) / sum((p - mx) ** 2 for p, _ in points)
        print(f"cost of one more partition: {slope * 1000:.1f} ms (least squares over the sweep)")
    client.close()
    cluster.close()


if __name__ == "__main__":
    with R.recorded("dask"):
        main()
