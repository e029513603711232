#!/usr/bin/env python3
"""Map reads against a genome with the Python API and print a summary.

    python examples/quickstart.py genome.fa[.gz] reads.fastq[.gz] [...]

Without arguments a random genome and reads cut from it are used.
"""

import random
import sys
import time

import tessiqpy


def main():
    if len(sys.argv) > 2:
        aligner = tessiqpy.Aligner.from_fasta(sys.argv[1], preset=tessiqpy.Preset.MapOnt)
        reads = [(r.name.encode(), r.sequence) for path in sys.argv[2:] for r in tessiqpy.FastxReader(path)]
    else:
        rng = random.Random(1)
        genome = bytes(rng.choice(b"ACGT") for _ in range(200_000))
        aligner = tessiqpy.Aligner(tessiqpy.Index.build([(b"chr1", genome)]))
        reads = []
        for i in range(200):
            st = rng.randrange(len(genome) - 3000)
            reads.append((f"read{i}".encode(), genome[st : st + rng.randint(500, 3000)]))
    t0 = time.perf_counter()
    results = aligner.map_batch(reads)
    dt = time.perf_counter() - t0
    mapped = 0
    for (name, seq), mappings in zip(reads, results):
        primary = [m for m in mappings if m.is_primary]
        mapped += bool(primary)
        if primary and mapped <= 5:
            m = primary[0]
            print(f"{name.decode()}\t{len(seq)}\t{m}\tmapq={m.mapq}\tcigar={m.cigar.decode()[:40]}")
    bases = sum(len(s) for _, s in reads)
    print(f"{mapped:,} of {len(reads):,} reads mapped ({bases / 1e6:.1f} Mbp) in {dt:.2f} s "
          f"on {aligner.seq_names[0]} and {len(aligner.seq_names) - 1} other target(s)")


if __name__ == "__main__":
    main()
