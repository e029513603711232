#!/usr/bin/env python3
"""Paired output identity across builds: maps simulated pairs (the read sets
of bench_pairs.py, made on first use) through `Aligner.map_pairs` over a
grid of the options the pairing path reads (match score, mismatch penalty,
pairing bonus, fragment limit; sr and splice:sr) and records a digest of
each SAM. A change to pairing that claims the same output must give the
same digests on both builds.

    python bench/pair_identity.py run -o before.json
    python bench/pair_identity.py run -o after.json
    python bench/pair_identity.py compare before.json after.json
"""

import hashlib
import io
import itertools
import json
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import bench_pairs as B  # noqa: E402
import output_identity as O  # noqa: E402

GENOMES = (("bacteria.fa.gz", 6000), ("ecoli.fa", 3000))
GRID = list(itertools.product(("Sr", "SpliceSr"), (1, 2, 4), (2, 8), (0, 5, 40), (0, 800)))


def fastq(path, n):
    with open(path) as f:
        lines = f.read().splitlines()[:4 * n]
    return [(lines[i][1:].split()[0][:-2], lines[i + 1], lines[i + 3]) for i in range(0, len(lines), 4)]


def run(out_path):
    import tessiqpy
    from tessiqpy.io import SamWriter

    res = {}
    for name, n in GENOMES:
        ref = B.reference(name)
        r1, r2, _ = B.read_set(ref, 20000)
        tmi = B.index_file(ref)
        m1, m2 = fastq(r1, n), fastq(r2, n)
        pairs = [(a[0].encode(), a[1].encode(), b[1].encode()) for a, b in zip(m1, m2)]
        index = tessiqpy.Index.load(str(tmi))
        for preset, match, mismatch, bonus, frag in GRID:
            aligner = tessiqpy.Aligner(index, getattr(tessiqpy.Preset, preset))
            o = aligner.options
            sc, pe = o.scoring, o.pairing
            sc.match_score, sc.mismatch_penalty, pe.pe_bonus, pe.max_frag_len = match, mismatch, bonus, frag
            o.scoring, o.pairing = sc, pe
            aligner.options = o
            out = io.BytesIO()
            w = SamWriter(out, aligner, command_line="")
            for (qn, s1, s2), a, b, (x, y) in zip(pairs, m1, m2, aligner.map_pairs(pairs)):
                w.write_pair(qn, s1, s2, x, y, a[2], b[2])
            key = f"{ref.stem} {preset} A{match} B{mismatch} bonus{bonus} frag{frag}"
            res[key] = hashlib.sha256(out.getvalue()).hexdigest()
            print(key, res[key][:12], flush=True)
    pathlib.Path(out_path).write_text(json.dumps({"outputs": res}, indent=1))


if __name__ == "__main__":
    sys.exit(O.main(run, __doc__))
