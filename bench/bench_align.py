#!/usr/bin/env python3
"""Base-level alignment: throughput, time per stage, and accuracy against
the simulators' true alignments.

For each read class (art_illumina 150 bp, pbsim CLR at 88 % and CCS, the
real nanopore reads of qcat-examples) against the E. coli index (and, with
--genome mix4, four bacteria of ragout-examples), one thread:

- reads/s and Mbp/s of chain-level mapping plus base-level alignment with
  CIGAR, cs and MD (medians of --runs runs);
- the share of time per stage: chain-level mapping, left extension, gap
  filling, right extension, statistics and texts, the rest;
- accuracy: the fraction of aligned read bases of primary alignments that
  sit on their true reference base, and of results whose DP score equals a
  plain rescoring of the whole CIGAR (with the reason when it does not);
- consistency: results whose CIGAR does not span exactly their intervals or
  whose cs string does not spell the query out of the target.

    bench/fetch_data.sh; python bench/bench_align.py [--runs 3] [--genome mix4]
"""

import argparse
import re
import statistics
import time

import tessiqpy
import tessiqpy._testing as T

import simulate as S
import results as R

COMP = bytes.maketrans(b"ACGT", b"TGCA")


def base_accuracy(reads, results):
    """(aligned read bases on their true base, aligned read bases)."""
    hit = total = 0
    for (_, seq, truth), rs in zip(reads, results):
        prim = [r for r in rs if r["is_primary"] and r["cigar"]]
        if not prim or truth is None or len(truth) < 4:
            continue
        true_pos = truth[3]
        n = len(seq)
        for r in prim:
            t = r["target_start"]
            q = n - r["query_end"] if r["strand"] else r["query_start"]
            for k, op in re.findall(r"(\d+)([MIDN=X])", r["cigar"]):
                k = int(k)
                if op in "M=X":
                    for i in range(k):
                        fq = n - 1 - (q + i) if r["strand"] else q + i
                        total += 1
                        hit += true_pos[fq] == t + i
                    q += k
                    t += k
                elif op == "I":
                    q += k
                else:
                    t += k
    return hit, total


def consistency(reads, results, seqs):
    """Results whose CIGAR does not span exactly their intervals, or whose
    cs string does not spell the query out of the target."""
    bad = checked = 0
    for (_, seq, _), rs in zip(reads, results):
        for r in rs:
            if not r["cigar"]:
                continue
            checked += 1
            q = t = 0
            for k, op in re.findall(r"(\d+)([MIDN=X])", r["cigar"]):
                k = int(k)
                q += k if op in "M=XI" else 0
                t += k if op in "M=XDN" else 0
            ok = (q, t) == (r["query_end"] - r["query_start"], r["target_end"] - r["target_start"])
            target = seqs[r["target_id"]][1][r["target_start"] : r["target_end"]]
            query = seq[r["query_start"] : r["query_end"]]
            if r["strand"]:
                query = query.translate(COMP)[::-1]
            out, ti = [], 0
            for m in re.finditer(r":(\d+)|\*([a-z])([a-z])|\+([a-z]+)|-([a-z]+)|~[a-z]{2}(\d+)[a-z]{2}", r["cs"]):
                if m.group(1):
                    out.append(target[ti : ti + int(m.group(1))])
                    ti += int(m.group(1))
                elif m.group(2):
                    out.append(m.group(3).upper().encode())
                    ti += 1
                elif m.group(4):
                    out.append(m.group(4).upper().encode())
                elif m.group(5):
                    ti += len(m.group(5))
                else:
                    ti += int(m.group(6))
            ok = ok and b"".join(out) == query.upper() and ti == t
            bad += not ok
    return bad, checked


def rescore(cigar, q, t, mat, sc):
    """Plain score of the whole CIGAR: matrix on aligned pairs, each gap at
    the cheaper of the two affine costs; introns free."""
    s = i = j = 0
    for k, op in re.findall(r"(\d+)([MIDN=X])", cigar):
        k = int(k)
        if op in "M=X":
            s += sum(mat[min(t[i + x], 4) * 5 + min(q[j + x], 4)] for x in range(k))
            i += k
            j += k
        elif op in "ID":
            s -= min(sc[2] + k * sc[3], sc[4] + k * sc[5])
            if op == "I":
                j += k
            else:
                i += k
        else:
            i += k
    return s


def score_agreement(reads, results, seqs, scoring):
    equal = lower = higher = 0
    a, b = scoring[0], scoring[1]
    mat = T.build_score_matrix(a, b, 0, 1)
    for (_, seq, _), rs in zip(reads, results):
        for r in rs:
            if not r["cigar"] or r["split_flags"]:
                continue
            query = seq.translate(COMP)[::-1] if r["strand"] else seq
            qs = len(seq) - r["query_end"] if r["strand"] else r["query_start"]
            q = T.encode_nt4(query[qs:])
            t = T.encode_nt4(seqs[r["target_id"]][1][r["target_start"] : r["target_end"]])
            p = rescore(r["cigar"], q, t, mat, scoring)
            if p == r["score"]:
                equal += 1
            elif r["score"] < p:
                lower += 1
            else:
                higher += 1
    return equal, lower, higher


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--genome", default="ecoli", choices=["ecoli", "mix4"])
    ap.add_argument("--short-reads", type=int, default=20000)
    ap.add_argument("--long-reads", type=int, default=1000)
    args = ap.parse_args()
    ref = S.plain_fasta(args.genome)
    seqs = S.load_reference(ref)
    # preset; scoring (match, mismatch, q, e, q2, e2)
    sets = [
        ("art 150 bp", "sr", (2, 8, 12, 2, 24, 1), S.simulate_art(ref, args.short_reads, alignments=True)),
        ("pbsim CLR 88%", "map-pb", (2, 4, 4, 2, 24, 1),
         S.simulate_pbsim(ref, "CLR", args.long_reads, alignments=True)),
        ("pbsim CCS", "map-hifi", (1, 4, 6, 2, 26, 1), S.simulate_pbsim(ref, "CCS", args.long_reads, alignments=True)),
        ("nanopore (qcat)", "map-ont", (2, 4, 4, 2, 24, 1), [(n, s, None) for n, s in S.real_nanopore_reads()]),
    ]
    print(f"genome {args.genome}: {sum(len(s) for _, s in seqs) / 1e6:.1f} Mb, one thread")
    print(f"{'reads':<16} {'n':>6} {'Mbp':>6} {'reads/s':>8} {'Mbp/s':>6} | {'chain':>6} {'left':>6} {'gaps':>6} "
          f"{'right':>6} {'texts':>6} {'rest':>6} | {'on true base':>12} {'score=rescore':>13} {'inconsistent':>13}")
    T.stage_timing(True)
    for label, preset, scoring, reads in sets:
        _, k, w, hpc = T.apply_preset_str(preset)
        index = tessiqpy.Index.build(seqs, w=w, k=k, is_hpc=hpc)
        batch = [(n.encode(), s) for n, s, _ in reads]
        mbp = sum(len(s) for _, s in batch) / 1e6
        walls, chain, stages = [], [], []
        res = None
        for _ in range(args.runs):
            T.stage_counters()
            t0 = time.perf_counter()
            res = T.align_reads(index, batch, preset, {}, {"do_cs": True, "do_md": True})
            walls.append(time.perf_counter() - t0)
            stages.append(T.stage_counters())
            t0 = time.perf_counter()
            T.map_reads(index, batch, preset)
            chain.append(time.perf_counter() - t0)
        wall = statistics.median(walls)
        st = {k: statistics.median(s[k] for s in stages) / 1e9 for k in stages[0]}
        ch = statistics.median(chain)
        rest = max(wall - ch - sum(st.values()), 0.0)
        share = lambda v: f"{v / wall:>6.1%}"  # noqa: E731
        hit, total = base_accuracy(reads, res)
        acc = f"{hit / total:>12.2%}" if total else f"{'-':>12}"
        eq, lo, hi = score_agreement(reads, res, seqs, scoring)
        bad, checked = consistency(reads, res, seqs)
        print(f"{label:<16} {len(batch):>6} {mbp:>6.1f} {len(batch) / wall:>8.0f} {mbp / wall:>6.2f} | "
              f"{share(ch)} {share(st['left_ext'])} {share(st['gap_fill'])} {share(st['right_ext'])} "
              f"{share(st['texts'])} {share(rest)} | {acc} {eq / max(eq + lo + hi, 1):>13.1%} "
              f"{bad:>6} of {checked:<6}  (score below rescore {lo}, above {hi})")
    T.stage_timing(False)


if __name__ == "__main__":
    with R.recorded("align"):
        main()
