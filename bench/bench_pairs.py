#!/usr/bin/env python3
"""Paired-end accuracy and speed: art_illumina pairs (2 x 150 bp, insert
400 +- 50) of known origin on E. coli and on a larger genome with repeats
(bench/data/bacteria.fa.gz), mapped by `tessiq map -x sr` as pairs and the
same reads single-end (--single), and by `bwa mem` when it is on the PATH
(Debian package bwa). Reports per run: reads placed correctly (within 20
bases of the origin), properly paired, wrong among mapping quality >= 30,
mates placed only by the rescue, and wall time (2 threads, runs
interleaved A B C A B C, median of --repeats). Both mappers read an index
built beforehand (tessiq index -x sr, bwa index), so the times are mapping
alone. Per genome it also gives tessiq's throughput over bwa mem's on pairs
and what pairing costs over mapping the same reads single-end. Results go
to bench/results/pairs.json.

    python bench/bench_pairs.py --pairs 50000 --repeats 3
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
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import peers as P  # noqa: E402
import results  # noqa: E402
import simulate as S  # noqa: E402

# Simulated reads and both indexes (BENCH_PAIRS_DIR moves them elsewhere).
WORK = pathlib.Path(os.environ.get("BENCH_PAIRS_DIR", S.DATA / "pairs"))


def reference(name):
    src = S.DATA / name
    plain = WORK / (name.removesuffix(".gz"))
    if not plain.exists():
        WORK.mkdir(parents=True, exist_ok=True)
        opener = gzip.open if name.endswith(".gz") else open
        with opener(src, "rb") as f, open(plain, "wb") as out:
            shutil.copyfileobj(f, out)
    return plain


def read_set(ref, n_pairs, seed=21):
    key = f"{ref.stem}-{n_pairs}" + ("" if seed == 21 else f"-s{seed}")
    r1, r2, truth = WORK / f"{key}_1.fq", WORK / f"{key}_2.fq", WORK / f"{key}.truth.json"
    if not truth.exists():
        pairs = S.simulate_art_pairs(ref, n_pairs, seed=seed)
        with open(r1, "w") as f1, open(r2, "w") as f2:
            for name, s1, q1, s2, q2, _, _ in pairs:
                f1.write(f"@{name}/1\n{s1}\n+\n{q1}\n")
                f2.write(f"@{name}/2\n{s2}\n+\n{q2}\n")
        truth.write_text(json.dumps({p[0]: [p[5], p[6]] for p in pairs}))
    return r1, r2, json.loads(truth.read_text())


def index_file(ref, preset="sr"):
    """The reference's index file for `preset`, built on first use."""
    tmi = ref.with_suffix(f".{preset}.tmi")
    if not tmi.exists():
        subprocess.run([P.find_tessiq(), "index", "-x", preset, "-t", "2", "-o", tmi, ref], check=True,
                       capture_output=True)
    return tmi


def score(sam_path, truth):
    """Placement figures of a SAM file's primary records. Reads at mapping
    quality 0 mostly have several equally good placements (copies of one
    sequence in the genome), where any mapper picks one by chance, so the
    correct fraction is also given for the reads above 0 and for those at 0."""
    total = correct = proper = hq = hq_wrong = 0
    unique = unique_correct = mapped = 0
    with open(sam_path) as f:
        for line in f:
            if line[0] == "@":
                continue
            x = line.split("\t", 6)
            flag = int(x[1])
            if flag & 0x900:
                continue
            total += 1
            proper += bool(flag & 0x2)
            if flag & 0x4:
                continue
            if flag & 0x1:
                name, mate = x[0], 0 if flag & 0x40 else 1
            else:
                name, mate = x[0][:-2], int(x[0][-1]) - 1
            tname, start, _ = truth[name][mate]
            good = x[2] == tname and abs(int(x[3]) - 1 - start) <= 20
            correct += good
            mapped += 1
            if int(x[4]) > 0:
                unique += 1
                unique_correct += good
            if int(x[4]) >= 30:
                hq += 1
                hq_wrong += not good
    ties = mapped - unique
    return dict(reads=total, correct=correct / total, proper=proper / total, mapq30=hq,
                wrong_mapq30=hq_wrong / max(hq, 1), mapq_above_0=unique, correct_above_0=unique_correct,
                mapq_0=ties, correct_at_0=(correct - unique_correct) / max(ties, 1))


def commands(ref, r1, r2, out):
    tmi = index_file(ref)
    runs = {
        "tessiq pairs": [P.find_tessiq(), "map", "-x", "sr", "-t", "2", "-a", "-o", out, tmi, r1, r2],
        "tessiq single": [P.find_tessiq(), "map", "-x", "sr", "-t", "2", "-a", "-q", "--single", "-o", out, tmi, r1, r2],
    }
    if shutil.which("bwa"):
        runs["bwa mem pairs"] = ["sh", "-c", f"bwa mem -t 2 {ref} {r1} {r2} > {out} 2>/dev/null"]
    return runs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pairs", type=int, default=50000)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--genomes", nargs="+", default=["ecoli.fa", "bacteria.fa.gz"])
    ap.add_argument("--seed", type=int, default=21,
                    help="of the simulated reads; another seed writes pairs-seedN.json")
    args = ap.parse_args()
    report = {}
    for g in args.genomes:
        ref = reference(g)
        if shutil.which("bwa") and not pathlib.Path(f"{ref}.bwt").exists():
            subprocess.run(["bwa", "index", ref], check=True, capture_output=True)
        r1, r2, truth = read_set(ref, args.pairs, args.seed)
        out = WORK / "out.sam"
        runs = commands(ref, r1, r2, out)
        times = {k: [] for k in runs}
        for _ in range(args.repeats):
            for label, cmd in runs.items():  # interleaved, so that drift hits every run alike
                t0 = time.perf_counter()
                p = subprocess.run(list(map(str, cmd)), capture_output=True, text=True, check=True)
                times[label].append(time.perf_counter() - t0)
                if len(times[label]) == 1:
                    report[(g, label)] = score(out, truth)
                    if label == "tessiq pairs":
                        report[(g, label)]["stderr"] = p.stderr.strip()
        for label in runs:
            row = report[(g, label)]
            row["seconds"] = statistics.median(times[label])
            row["pairs_per_s"] = args.pairs / row["seconds"]
            print(f"{g:16} {label:14} correct {row['correct']:.4%} proper {row['proper']:.4%} "
                  f"wrong@mapq30 {row['wrong_mapq30']:.4%} of {row['mapq30']}  "
                  f"correct@mapq>0 {row['correct_above_0']:,} of {row['mapq_above_0']:,}  "
                  f"correct@mapq0 {row['correct_at_0']:.2%} of {row['mapq_0']:,}  "
                  f"{row['seconds']:.2f} s ({row['pairs_per_s']:,.0f} pairs/s)")
            if "stderr" in row:
                print(f"{'':16} {row['stderr']}")
        pairs, single, bwa = (report.get((g, k)) for k in ("tessiq pairs", "tessiq single", "bwa mem pairs"))
        summary = {"pairing_cost": pairs["seconds"] / single["seconds"] - 1}
        if bwa:
            summary |= {"throughput_vs_bwa": bwa["seconds"] / pairs["seconds"],
                        "correct_minus_bwa": pairs["correct"] - bwa["correct"],
                        "proper_minus_bwa": pairs["proper"] - bwa["proper"]}
        report[(g, "summary")] = summary
        print(f"{g:16} " + ", ".join(f"{k} {v:+.4f}" if "minus" in k else f"{k} {v:.3f}" for k, v in summary.items()))
    name = "pairs" if args.seed == 21 else f"pairs-seed{args.seed}"
    results.save(name, {"pairs": args.pairs, "repeats": args.repeats, "threads": 2, "seed": args.seed,
                           "rows": {f"{g} | {l}": v for (g, l), v in report.items()}})

if __name__ == "__main__":
    main()
