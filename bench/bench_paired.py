#!/usr/bin/env python3
"""Two builds of the `tessiq` command side by side: whole-command runs of
each read class, interleaved (A B A B ...), with the ratio taken pair by
pair (B's wall time over A's), so that the machine's drift between pairs
cancels out. Prints medians and ranges and writes them to
bench/results/paired-<label>.json.

Read classes, 2 threads, SAM output: 150 bp reads (art_illumina, sr),
CLR and CCS reads (pbsim; map-pb, map-hifi), the real nanopore reads
(map-ont), and on E. coli also long spliced and 150 bp RNA reads of a
synthetic gene model (splice, splice:sr) and the contigs of
output_identity.py (asm5). The larger genome is bench/data/bacteria.fa.gz
(bench/fetch_index_data.sh). Sets are made once under bench/data/paired.

    python bench/bench_paired.py --a /path/to/old/bin/tessiq --b tessiq --pairs 5 --label redesign
"""

import argparse
import hashlib
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import output_identity as OI  # noqa: E402
import peers as P  # noqa: E402
import results as R  # noqa: E402
import simulate as S  # noqa: E402

def read_sets(genome):
    """Read sets made once per genome under bench/data/paired/<genome>."""
    work = S.DATA / "paired" / genome
    done = work / "done"
    if done.exists():
        return work
    work.mkdir(parents=True, exist_ok=True)
    if genome == "bacteria":
        if not (S.DATA / "bacteria.fa.gz").exists():
            raise SystemExit("missing bench/data/bacteria.fa.gz: run bench/fetch_index_data.sh")
        seqs = S.load_reference(S.DATA / "bacteria.fa.gz")
        P.write_fasta(work / "ref.fa", seqs)
    else:
        shutil.copy(S.plain_fasta("ecoli"), work / "ref.fa")
        seqs = S.load_reference(work / "ref.fa")
    ref = work / "ref.fa"
    sets = {
        "sr": [(n, s) for n, s, _ in S.simulate_art(ref, 40000, seed=21)],
        "clr": [(n, s) for n, s, _ in S.simulate_pbsim(ref, "CLR", 400, seed=22)],
        "ccs": [(n, s) for n, s, _ in S.simulate_pbsim(ref, "CCS", 400, seed=23)],
        "ont": [(n, s) for n, s in S.real_nanopore_reads()],
    }
    if genome == "ecoli":
        gseqs, genes = P.gene_model(seqs, 60, seed=24)
        P.write_fasta(work / "genes.fa", gseqs)
        sets["rna_long"] = P.long_rna_reads(gseqs, genes, 600, seed=25)[0]
        sets["rna_short"] = P.short_rna_reads(gseqs, genes, 30000, seed=26)[0]
    for key, reads in sets.items():
        P.write_fastq(work / f"{key}.fq", [(n if isinstance(n, str) else n.decode(), s) for n, s in reads])
    done.write_text("")
    return work


def cases(genomes):
    out = []
    for genome in genomes:
        w = read_sets(genome)
        ref = str(w / "ref.fa")
        out += [(genome, "150 bp", "sr", ref, w / "sr.fq"), (genome, "CLR", "map-pb", ref, w / "clr.fq"),
                (genome, "CCS", "map-hifi", ref, w / "ccs.fq"), (genome, "nanopore", "map-ont", ref, w / "ont.fq")]
        if genome == "ecoli":
            genes = str(w / "genes.fa")
            out += [(genome, "long spliced", "splice", genes, w / "rna_long.fq"),
                    (genome, "150 bp RNA", "splice:sr", genes, w / "rna_short.fq"),
                    (genome, "contigs", "asm5", ref, OI.WORK / "asm1.fq")]
    return out


def index_for(tessiq, preset, ref, work):
    """An index per build and preset, so that runs time mapping (the index
    format may differ between builds)."""
    tag = hashlib.sha1(tessiq.encode()).hexdigest()[:8]
    # named by the reference's folder too: every genome's reference is ref.fa
    ref_path = pathlib.Path(ref)
    out = work / f"{ref_path.parent.name}.{ref_path.stem}.{preset.replace(':', '_')}.{tag}.tmi"
    if not out.exists():
        subprocess.run([tessiq, "index", "-x", preset, "-o", str(out), ref], check=True)
    return str(out)


def timed(cmd):
    t0 = time.perf_counter()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--a", required=True, help="the tessiq command of the build before")
    ap.add_argument("--b", required=True, help="the tessiq command of the build after")
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--genomes", default="ecoli,bacteria")
    ap.add_argument("--label", default="latest")
    args = ap.parse_args()
    a, b = shutil.which(args.a) or args.a, shutil.which(args.b) or args.b
    work = S.DATA / "paired"
    work.mkdir(parents=True, exist_ok=True)
    rows = []
    print(f"{'genome':<9} {'reads':<13} {'preset':<10} {'A s':>6} {'B s':>6} {'B/A median':>10} {'range':>13}")
    for genome, label, preset, ref, reads in cases(args.genomes.split(",")):
        cmds = [[t, "map", "-x", preset, "-t", "2", "-a", "-q", index_for(t, preset, ref, work), str(reads)]
                for t in (a, b)]
        for c in cmds:  # warm the page cache
            timed(c)
        ta, tb = [], []
        for _ in range(args.pairs):
            ta.append(timed(cmds[0]))
            tb.append(timed(cmds[1]))
        ratios = sorted(y / x for x, y in zip(ta, tb))
        row = dict(genome=genome, reads=label, preset=preset, a_median=statistics.median(ta),
                   b_median=statistics.median(tb), ratio_median=statistics.median(ratios),
                   ratio_min=ratios[0], ratio_max=ratios[-1], pairs=args.pairs)
        rows.append(row)
        print(f"{genome:<9} {label:<13} {preset:<10} {row['a_median']:>6.2f} {row['b_median']:>6.2f} "
              f"{row['ratio_median']:>10.3f} {ratios[0]:>6.3f}-{ratios[-1]:.3f}", flush=True)
    out = R.save(f"paired-{args.label}", {"benchmark": "bench_paired.py", "a": a, "b": b, "rows": rows})
    print(f"results in {out}")


if __name__ == "__main__":
    main()
