#!/usr/bin/env python3
"""End-to-end mapping accuracy of the public aligner, every preset, against
simulated reads with known origin:

- sr: art_illumina 150 bp; map-pb: pbsim CLR at 88 %; map-ont: pbsim CLR at
  90 %; map-hifi: pbsim CCS; splice: transcripts of 2-6 exons cut from the
  genome with 60-5000 base introns, 2 % errors, both strands;
- asm5 / asm10 / asm20: the genome mutated at 0.1 %, 1 % and 5 % divergence
  (substitutions and short indels) and cut into 50 kb contigs.

A primary alignment is correct when it lies on the true target and overlaps
the true interval. Printed per preset: mapped and correct fractions, the
error rate in the mapping-quality bins 0, 1-9, 10-29, 30-59 and 60, and the
error rate among primaries with mapq >= 30.

    bench/fetch_data.sh [bench/fetch_index_data.sh]
    python bench/bench_accuracy.py [--genome ecoli|mix4] [--reads 2000]
"""

import argparse
import random

import tessiqpy

import simulate as S
import results as R

COMP = bytes.maketrans(b"ACGT", b"TGCA")
BINS = [(0, 0), (1, 9), (10, 29), (30, 59), (60, 255)]


def mutate(rng, seq, rate):
    out = bytearray()
    for c in seq:
        r = rng.random()
        if r < rate * 0.8:
            out.append(rng.choice(b"ACGT".replace(bytes([c]), b"")))
        elif r < rate * 0.9:
            continue
        elif r < rate:
            out += bytes([c, rng.choice(b"ACGT")])
        else:
            out.append(c)
    return bytes(out)


def contigs(seqs, rate, seed, size=50000):
    rng = random.Random(seed)
    out = []
    for name, s in seqs:
        for st in range(0, len(s) - size // 2, size):
            c = mutate(rng, s[st : st + size], rate)
            strand = rng.random() < 0.5
            out.append((f"{name.decode()}_{st}".encode(), c.translate(COMP)[::-1] if strand else c,
                        (name.decode(), st, min(st + size, len(s)))))
    return out


def transcripts(seqs, n, seed):
    rng = random.Random(seed)
    out = []
    for i in range(n):
        name, s = rng.choice(seqs)
        pos = rng.randrange(0, max(1, len(s) - 30000))
        start, parts = pos, []
        for k in range(rng.randint(2, 6)):
            ln = rng.randint(80, 400)
            parts.append(s[pos : pos + ln])
            pos += ln
            if k < 5:
                pos += rng.choice([60, 150, 500, 1500, 5000])
        tx = mutate(rng, b"".join(parts), 0.02)
        if rng.random() < 0.5:
            tx = tx.translate(COMP)[::-1]
        out.append((f"tx{i}".encode(), tx, (name.decode(), start, pos)))
    return out


def score(reads, results):
    mapped = correct = 0
    bins = [[0, 0] for _ in BINS]
    hi = [0, 0]
    for (_, _, truth), it in zip(reads, results):
        prim = [m for m in it if m.is_primary]
        if not prim:
            continue
        mapped += 1
        m = prim[0]
        ok = any(p.target_name.decode() == truth[0] and p.target_start < truth[2] and p.target_end > truth[1]
                 for p in prim[:1])
        correct += ok
        for b, (lo, up) in zip(bins, BINS):
            if lo <= m.mapq <= up:
                b[0] += 1
                b[1] += not ok
        if m.mapq >= 30:
            hi[0] += 1
            hi[1] += not ok
    return mapped, correct, bins, hi


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--genome", default="ecoli", choices=["ecoli", "mix4"])
    ap.add_argument("--reads", type=int, default=2000)
    args = ap.parse_args()
    ref = S.plain_fasta(args.genome)
    seqs = S.load_reference(ref)
    n = args.reads
    sets = [
        ("sr", "Sr", "art 150 bp", S.simulate_art(ref, n * 5)),
        ("map-pb", "MapPb", "pbsim CLR 88%", S.simulate_pbsim(ref, "CLR", n)),
        ("map-ont", "MapOnt", "pbsim CLR 90%", S.simulate_pbsim(ref, "CLR", n, seed=2, accuracy=0.90)),
        ("map-hifi", "MapHifi", "pbsim CCS", S.simulate_pbsim(ref, "CCS", n)),
        ("splice", "Splice", "transcripts 2% err", transcripts(seqs, n, 3)),
        ("asm5", "Asm5", "contigs 0.1%", contigs(seqs, 0.001, 4)),
        ("asm10", "Asm10", "contigs 1%", contigs(seqs, 0.01, 5)),
        ("asm20", "Asm20", "contigs 5%", contigs(seqs, 0.05, 6)),
    ]
    print(f"genome {args.genome} ({sum(len(s) for _, s in seqs) / 1e6:.1f} Mb)")
    head = " ".join(f"{f'q{lo}-{up}' if lo != up else f'q{lo}':>13}" for lo, up in BINS)
    print(f"{'preset':<9} {'reads':<19} {'n':>6} {'mapped':>7} {'correct':>8} | {head} | {'err q>=30':>10}")
    for preset, enum, label, reads in sets:
        aligner = tessiqpy.Aligner.from_fasta(str(ref), preset=getattr(tessiqpy.Preset, enum))
        results = aligner.map_batch([(name if isinstance(name, bytes) else name.encode(), seq) for name, seq, _ in reads])
        mapped, correct, bins, hi = score(reads, results)
        cells = " ".join(f"{b[1] / b[0]:>6.2%} ({b[0]:>4})" if b[0] else f"{'-':>13}" for b in bins)
        print(f"{preset:<9} {label:<19} {len(reads):>6} {mapped / len(reads):>7.2%} {correct / len(reads):>8.2%} | "
              f"{cells} | {hi[1] / max(hi[0], 1):>10.3%}")


if __name__ == "__main__":
    with R.recorded("accuracy"):
        main()
