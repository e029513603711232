"""A small spliced gene shared by the tests of several layers."""

import random


def four_exon_gene(seed=4):
    """(genome, transcript): 30 kb of random bases holding four 200 bp exons
    at 3000, 3900, 4800 and 5700, joined by 700 bp GT..AG introns
    (3200-3900, 4100-4800, 5000-5700)."""
    rng = random.Random(seed)
    g = bytearray(bytes(rng.choice(b"ACGT") for _ in range(30000)))
    exons, pos = [], 3000
    for k in range(4):
        exons.append((pos, pos + 200))
        pos += 200
        if k < 3:
            g[pos : pos + 2], g[pos + 698 : pos + 700] = b"GT", b"AG"
            pos += 700
    return bytes(g), b"".join(bytes(g[a:b]) for a, b in exons)
