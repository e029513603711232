#!/usr/bin/env python3
"""Genome-scale index: build time and peak memory, file size, time to the
first mapped read, memory of one and two mapping processes, and mapping
throughput, on references this script makes (not run in CI).

References (made once under --dir):
  70M   the "fragment": bacterial genomes of bench/data, topped up with
        random bases to 70 Mb
  350M  the fragment and four copies of it, each mutated at 2 %
  3G    the fragment and 2.93 Gb of random bases in 12 targets (which do
        not repeat it, so reads drawn from the fragment keep their repeat
        structure; random bases hold about twice the distinct minimizers
        of a genome, so this is a heavy 3 Gb)
  4.5G  the fragment and 64 copies of it, each mutated at 2 %: targets past
        2^32 (random bases would hold about twice the distinct minimizers)
  far   4.3 Gb of N (no minimizers) in three targets and then the
        fragment's first 5 Mb: every read maps past 2^32; SAM and PAF
        checked against "near", three targets of 8 N and the same 5 Mb

Reads are drawn from the fragment: 20000 of 150 bp (1 % substitutions) and
300 of 10 kb (5 % substitutions and small indels), the same for every
reference. Mapping uses an index built by `tessiq index -x map-ont`; the
150 bp reads are mapped with -x sr on that index (its k and w).

Memory of mapping processes: each process loads the index with
Aligner.from_index, maps the long reads, then reports its resident and
proportional set size (/proc/self/smaps_rollup) while the other still holds
its index. PSS splits shared page-cache pages between the processes that map
them, so two processes sharing one mapped index sum to about one index.

  python bench/scale_index.py run --sizes 70M,350M [--peers] [--dir DIR] [-o OUT.json]
  python bench/scale_index.py far      # reads past 2^32 map as without the N run
  python bench/scale_index.py dask --sizes 3G   # workers' RSS/PSS: 1 and 2 mapped, 2 copied
"""

import argparse
import gzip
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from peers import run_timed  # noqa: E402

DATA = pathlib.Path(__file__).resolve().parent / "data"
ACGT = np.frombuffer(b"ACGT", dtype=np.uint8)
FRAGMENT = 70_000_000
LINE = 80


def random_bases(rng, n):
    return ACGT[rng.integers(0, 4, n, dtype=np.uint8)]


def mutate(rng, seq, rate):
    out = seq.copy()
    at = rng.random(len(seq)) < rate
    out[at] = ACGT[(np.searchsorted(ACGT, out[at]) + rng.integers(1, 4, int(at.sum()))) % 4]
    return out


def write_record(f, name, seq):
    f.write(b">" + name + b"\n")
    step = LINE << 18  # whole lines per block
    nl = np.full((step // LINE, 1), ord("\n"), np.uint8)
    for i in range(0, len(seq), step):
        chunk = np.ascontiguousarray(seq[i:i + step])
        full = len(chunk) // LINE * LINE
        rows = chunk[:full].reshape(-1, LINE)
        f.write(np.hstack([rows, nl[:len(rows)]]).tobytes())
        if full < len(chunk):
            f.write(chunk[full:].tobytes() + b"\n")


def fragment(rng):
    seqs = []
    with gzip.open(DATA / "bacteria.fa.gz", "rb") as f:
        for rec in f.read().split(b">")[1:]:
            body = rec.split(b"\n", 1)[1].replace(b"\n", b"").upper()
            seqs.append(np.frombuffer(body, np.uint8))
    frag = np.concatenate(seqs)[:FRAGMENT]
    frag = np.where(np.isin(frag, ACGT), frag, ord("A")).astype(np.uint8)
    return np.concatenate([frag, random_bases(rng, FRAGMENT - len(frag))])


def make_references(d):
    d.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(7)
    frag = fragment(rng)
    plan = {"70M": [], "350M": [("copy%d" % i, None) for i in range(4)],
            "3G": [("rand%d" % i, 244_000_000) for i in range(12)],
            "4.5G": [("copy%d" % i, None) for i in range(64)]}
    for name, extra in plan.items():
        path = d / f"{name}.fa"
        if path.exists():
            continue
        with open(str(path) + ".part", "wb") as f:
            write_record(f, b"fragment", frag)
            for tname, n in extra:
                write_record(f, tname.encode(), mutate(rng, frag, 0.02) if n is None else random_bases(rng, n))
        os.rename(str(path) + ".part", path)
    far = d / "far.fa"
    if not far.exists():
        with open(str(far) + ".part", "wb") as f:
            for i in range(3):
                write_record(f, b"N%d" % i, np.full(1_433_000_000, ord("N"), np.uint8))
            write_record(f, b"fragment5M", frag[:5_000_000])
        with open(d / "near.fa", "wb") as f:
            # The same target ids below 2^32 (ties between equal copies are
            # broken by a hash of the target id).
            for i in range(3):
                write_record(f, b"N%d" % i, np.full(8, ord("N"), np.uint8))
            write_record(f, b"fragment5M", frag[:5_000_000])
        os.rename(str(far) + ".part", far)
    reads = d / "reads150.fq"
    if not reads.exists():
        short, long_ = [], []
        for i in range(20000):
            st = int(rng.integers(0, FRAGMENT - 150))
            short.append((b"s%d" % i, mutate(rng, frag[st:st + 150], 0.01)))
        for i in range(300):
            st = int(rng.integers(0, 5_000_000 - 10000))  # inside the first 5 Mb (for far.fa)
            q = mutate(rng, frag[st:st + 10000], 0.05)
            cut = rng.random(len(q)) < 0.01
            long_.append((b"l%d" % i, q[~cut]))
        for path, recs in ((reads, short), (d / "reads10k.fq", long_)):
            with open(path, "wb") as f:
                for n, s in recs:
                    f.write(b"@" + n + b"\n" + s.tobytes() + b"\n+\n" + b"I" * len(s) + b"\n")


def tessiq_cmd():
    return [str(pathlib.Path(sys.executable).parent / "tessiq")]


PROBE = r"""
import os, sys, time
t0 = time.perf_counter()
from tessiqpy import Aligner, Preset
path, reads, barrier, mmap = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4] == "1"
t1 = time.perf_counter()
a = Aligner.from_index(path, Preset.MapOnt, mmap=mmap)
t2 = time.perf_counter()
recs = open(reads, "rb").read().split(b"\n")
first = list(a.map(recs[0][1:], recs[1]))
t3 = time.perf_counter()
for i in range(4, len(recs) - 1, 4):
    list(a.map(recs[i][1:], recs[i + 1]))
rollup = {}
for line in open("/proc/self/smaps_rollup"):
    parts = line.split()
    if parts[0] in ("Rss:", "Pss:"):
        rollup[parts[0][:-1]] = int(parts[1]) / 1024
# Both processes hold their index while the other measures.
open(barrier + "." + str(os.getpid()), "w").close()
while len([p for p in os.listdir(os.path.dirname(barrier)) if p.startswith(os.path.basename(barrier) + ".")]) < int(sys.argv[5]):
    time.sleep(0.05)
time.sleep(0.5)
print(t2 - t1, t3 - t2, t3 - t0, rollup["Rss"], rollup["Pss"], len(first) > 0)
"""


def mapping_processes(index, reads, n, mmap=True):
    with tempfile.TemporaryDirectory() as tmp:
        barrier = os.path.join(tmp, "b")
        procs = [subprocess.Popen([sys.executable, "-c", PROBE, str(index), str(reads), barrier,
                                   "1" if mmap else "0", str(n)], stdout=subprocess.PIPE, text=True)
                 for _ in range(n)]
        out = [p.communicate()[0].split() for p in procs]
    return [dict(load=float(o[0]), first=float(o[1]), start_to_first=float(o[2]), rss=float(o[3]),
                 pss=float(o[4]), mapped=o[5] == "True") for o in out]


def throughput(cmd, reads, n_reads, out):
    wall, cpu, rss = run_timed(cmd, stdout=out)
    return dict(wall=wall, cpu=cpu, peak_rss_mb=rss, reads_per_s=n_reads / wall)


def measure(d, name, peers, memory=None):
    ref = d / f"{name}.fa"
    idx = d / f"{name}.tqim"
    r = {"reference": name, "bases": ref.stat().st_size * LINE // (LINE + 1), "memory_option": memory}
    wall, cpu, rss = run_timed([*tessiq_cmd(), "index", "-x", "map-ont", *(["-m", memory] if memory else []),
                                "-o", str(idx), str(ref)])
    r["build"] = dict(wall=wall, cpu=cpu, peak_rss_mb=rss, bytes_per_base=rss * 2**20 / r["bases"])
    r["file_mb"] = idx.stat().st_size / 2**20
    mapping_processes(idx, d / "reads10k.fq", 1)  # the file into the page cache
    r["one"] = mapping_processes(idx, d / "reads10k.fq", 1)
    r["two"] = mapping_processes(idx, d / "reads10k.fq", 2)
    r["one_copied"] = mapping_processes(idx, d / "reads10k.fq", 1, mmap=False)
    r["pss_two_over_one"] = sum(p["pss"] for p in r["two"]) / r["one"][0]["pss"]
    r["sr"] = throughput([*tessiq_cmd(), "map", "-x", "sr", "-t", "2", "-q", str(idx), str(d / "reads150.fq")],
                         d / "reads150.fq", 20000, d / f"{name}.sr.paf")
    r["long"] = throughput([*tessiq_cmd(), "map", "-x", "map-ont", "-t", "2", "-q", str(idx),
                            str(d / "reads10k.fq")], d / "reads10k.fq", 300, d / f"{name}.ont.paf")
    if peers:
        bwa = d / f"{name}.bwa"
        wall, cpu, rss = run_timed(["bwa", "index", "-p", str(bwa), str(ref)])
        r["bwa_index"] = dict(wall=wall, cpu=cpu, peak_rss_mb=rss)
        r["bwa_mem"] = throughput(["bwa", "mem", "-t", "2", str(bwa), str(d / "reads150.fq")],
                                  d / "reads150.fq", 20000, d / f"{name}.bwa.sam")
    idx.unlink()
    return r


def _rollup():
    out = {}
    for line in open("/proc/self/smaps_rollup"):
        parts = line.split()
        if parts[0] in ("Rss:", "Pss:"):
            out[parts[0][:-1]] = int(parts[1]) / 1024
    return out


def dask_memory(index, reads, workers, mmap):
    """RSS and PSS of each worker of a local cluster after mapping `reads`
    (the worker's cached aligner holds the index)."""
    from distributed import Client, LocalCluster

    import tessiqpy.dask as td
    from tessiqpy import _loading

    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None,
                      memory_limit=0) as cluster, Client(cluster) as client:
        if not mmap:
            # Workers copy the index into their own memory, as before.
            def no_mmap():
                original = _loading.load_aligner
                _loading.load_aligner = lambda *a, **k: original(*a, **{**k, "mmap": False})
            client.run(no_mmap)
        frame = td.map_reads(str(index), [str(reads)], preset="map-ont", partition_size=200_000)
        rows = len(frame.compute())
        mem = client.run(_rollup)
    return dict(workers=workers, mmap=mmap, rows=rows, rss=[m["Rss"] for m in mem.values()],
                pss=[m["Pss"] for m in mem.values()])


def hit_sets(path):
    """Per read, its records without the primary/secondary bits and mapping
    quality: equal-scoring copies may swap which one is primary when target
    ids differ (ties are broken by a hash that includes them)."""
    out = {}
    for line in open(path):
        if line.startswith("@"):
            continue
        f = line.rstrip("\n").split("\t")
        tags = tuple(t for t in f[11:] if t.startswith(("AS:", "NM:")))
        out.setdefault(f[0], []).append((f[2], f[3], f[5], int(f[1]) & 16, tags))
    return {k: sorted(v) for k, v in out.items()}


def check_far(d, presets=("map-ont", "map-hifi", "map-pb", "sr")):
    """Reads of the 5 Mb after 4.3 Gb of N map as after 24 bases of N, in SAM
    and PAF, with the index of each preset (its k, w and compression)."""
    near_seq = open(d / "near.fa", "rb").read().split(b">fragment5M\n", 1)[1].replace(b"\n", b"")
    rng = np.random.default_rng(3)
    short = d / "near150.fq"
    with open(short, "wb") as f:
        for i in range(5000):
            st = int(rng.integers(0, len(near_seq) - 150))
            q = mutate(rng, np.frombuffer(near_seq[st:st + 150], np.uint8), 0.01).tobytes()
            f.write(b"@n%d\n%s\n+\n%s\n" % (i, q, b"I" * 150))
    out = {}
    body = lambda p: [ln for ln in open(p) if not ln.startswith("@")]  # noqa: E731
    for preset in presets:
        reads = short if preset == "sr" else d / "reads10k.fq"
        r = {}
        for name in ("far", "near"):
            idx = d / f"{name}.{preset}.tqim"
            wall, cpu, rss = run_timed([*tessiq_cmd(), "index", "-x", preset, "-o", str(idx), str(d / f"{name}.fa")])
            r[name] = dict(build_wall=wall, peak_rss_mb=rss)
            for fmt, opt in (("sam", ["-a"]), ("paf", [])):
                run_timed([*tessiq_cmd(), "map", *opt, "-x", preset, "-t", "2", "-q", str(idx), str(reads)],
                          stdout=d / f"{name}.{preset}.{fmt}")
            idx.unlink()
        r["sam_records"] = len(body(d / f"near.{preset}.sam"))
        far, near = body(d / f"far.{preset}.sam"), body(d / f"near.{preset}.sam")
        r["sam_identical"] = far == near
        r["records_differing"] = sum(a != b for a, b in zip(far, near))
        r["hit_sets_identical"] = hit_sets(d / f"far.{preset}.sam") == hit_sets(d / f"near.{preset}.sam")
        r["paf_identical"] = open(d / f"far.{preset}.paf").read() == open(d / f"near.{preset}.paf").read()
        out[preset] = r
        print(preset, json.dumps(r), flush=True)
    return out


def table(results):
    """The docs' table (markdown) from `run` results."""
    rows = ["| reference | build s | build peak GB | B/base | file GB | open+first read s | one process RSS / PSS MB "
            "| two processes PSS sum MB (x one) | copied: open+first s, RSS MB | 150 bp reads/s | 10 kb reads/s "
            "| bwa index s, peak MB | bwa mem 150 bp reads/s |",
            "|" + "---|" * 13]
    for r in results:
        one, two, cp = r["one"][0], r["two"], r["one_copied"][0]
        bwa = (f"{r['bwa_index']['wall']:.0f}, {r['bwa_index']['peak_rss_mb']:.0f}" if "bwa_index" in r else "")
        bwa_mem = f"{r['bwa_mem']['reads_per_s']:.0f}" if "bwa_mem" in r else ""
        rows.append(
            f"| {r['reference']}{' -m ' + r['memory_option'] if r.get('memory_option') else ''} "
            f"| {r['build']['wall']:.0f} | {r['build']['peak_rss_mb'] / 1024:.1f} | {r['build']['bytes_per_base']:.2f} "
            f"| {r['file_mb'] / 1024:.2f} | {one['load'] + one['first']:.3f} | {one['rss']:.0f} / {one['pss']:.0f} "
            f"| {sum(p['pss'] for p in two):.0f} ({r['pss_two_over_one']:.2f}) | {cp['load'] + cp['first']:.2f}, "
            f"{cp['rss']:.0f} | {r['sr']['reads_per_s']:.0f} | {r['long']['reads_per_s']:.1f} | {bwa} | {bwa_mem} |")
    return "\n".join(rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("command", choices=["make", "run", "far", "dask", "table"])
    ap.add_argument("inputs", nargs="*", type=pathlib.Path, help="table: the JSON files of run")
    ap.add_argument("--dir", type=pathlib.Path, default=pathlib.Path("/tmp/tessiq-scale"))
    ap.add_argument("--sizes", default="70M,350M")
    ap.add_argument("--peers", action="store_true", help="bwa index and bwa mem at 70M and 350M")
    ap.add_argument("-m", dest="memory", help="tessiq index -m SIZE for the builds")
    ap.add_argument("-o", dest="out", type=pathlib.Path)
    args = ap.parse_args()
    if args.command == "table":
        print(table([r for p in args.inputs for r in json.loads(p.read_text())]))
        return
    make_references(args.dir)
    results = []
    if args.command == "dask":
        name = args.sizes.split(",")[0]
        idx = args.dir / f"{name}.tqim"
        if not idx.exists():
            run_timed([*tessiq_cmd(), "index", "-x", "map-ont", "-o", str(idx), str(args.dir / f"{name}.fa")])
        for workers, mmap in ((1, True), (2, True), (2, False)):
            results.append(dict(reference=name, **dask_memory(idx, args.dir / "reads10k.fq", workers, mmap)))
            print(json.dumps(results[-1]), flush=True)
    elif args.command == "far":
        results.append(check_far(args.dir))
    elif args.command == "run":
        for name in args.sizes.split(","):
            r = measure(args.dir, name, args.peers and name in ("70M", "350M"), args.memory)
            print(json.dumps(r), flush=True)
            results.append(r)
    if args.out:
        args.out.write_text(json.dumps(results, indent=1))
    for r in results:
        print(json.dumps(r))


if __name__ == "__main__":
    main()
