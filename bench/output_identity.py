#!/usr/bin/env python3
"""Output identity across builds: maps fixed read sets with every preset
through the `tessiq` command (SAM with cs and MD, and PAF) and records a
digest of each output without its @PG line. Run it on two builds and
compare: a change that claims the same output must give the same digests.

Read sets (made once, seeded, under bench/data/identity): 150 bp DNA reads
(art_illumina), CLR and CCS reads (pbsim), the real nanopore reads, long
spliced and 150 bp RNA reads from a synthetic gene model, and contigs of
the genome mutated at 1 % and 5 %. Every preset maps the read set made for
it and a small mixed set of every class; the splice:sr runs also go with
a junction BED and without junction learning; the read-overlap presets map
the CLR reads against themselves.

    python bench/output_identity.py run -o bench/results/identity-before.json
    python bench/output_identity.py run -o bench/results/identity-after.json
    python bench/output_identity.py compare bench/results/identity-before.json bench/results/identity-after.json
"""

import argparse
import hashlib
import json
import pathlib
import random
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import peers as P  # noqa: E402
import simulate as S  # noqa: E402

WORK = S.DATA / "identity"
PRESETS = ["map-ont", "map-pb", "map-hifi", "lr:hq", "lr:hqae", "map-iclr", "sr", "splice", "splice:sr",
           "splice:hq", "cdna", "asm5", "asm10", "asm20", "ava-ont", "ava-pb"]
# the read set each preset is made for
HOME = {"map-ont": "ont", "map-pb": "clr", "map-hifi": "ccs", "lr:hq": "ont", "lr:hqae": "ont",
        "map-iclr": "ccs", "sr": "sr", "splice": "rna_long", "splice:sr": "rna_short",
        "splice:hq": "rna_long", "cdna": "rna_long", "asm5": "asm1", "asm10": "asm5", "asm20": "asm5"}


def make_sets():
    """The read sets and references, written once."""
    WORK.mkdir(parents=True, exist_ok=True)
    done = WORK / "done"
    if done.exists():
        return
    S.require("pbsim", "art_illumina")
    ecoli = S.plain_fasta("ecoli")
    seqs = S.load_reference(ecoli)
    sets = {
        "sr": [(n, s) for n, s, _ in S.simulate_art(ecoli, 4000, seed=11)],
        "clr": [(n, s) for n, s, _ in S.simulate_pbsim(ecoli, "CLR", 150, seed=12)],
        "ccs": [(n, s) for n, s, _ in S.simulate_pbsim(ecoli, "CCS", 150, seed=13)],
        "ont": [(n, s) for n, s in S.real_nanopore_reads()[:300]],
    }
    gseqs, genes = P.gene_model(seqs, 60, seed=14)
    P.write_fasta(WORK / "genes.fa", gseqs)
    with open(WORK / "genes.bed", "w") as fh:
        for name, strand, exons in genes:
            for (_, b), (c, _) in zip(exons, exons[1:]):
                fh.write(f"{name.decode()}\t{b}\t{c}\tintron\t0\t{strand}\n")
    sets["rna_long"] = P.long_rna_reads(gseqs, genes, 150, seed=15)[0]
    sets["rna_short"] = P.short_rna_reads(gseqs, genes, 4000, seed=16)[0]
    rng = random.Random(17)
    for rate, label in ((0.01, "asm1"), (0.05, "asm5")):
        contigs = []
        for name, s in seqs:
            for st in range(0, len(s) - 25000, 100000):
                c = P.mutate(rng, s[st:st + 50000], rate)
                contigs.append((f"{name.decode()}_{st}", P.revcomp(c) if rng.random() < 0.5 else c))
        sets[label] = contigs
    mixed = []
    for key in ("sr", "clr", "ccs", "ont", "rna_long", "rna_short"):
        mixed += sets[key][:40]
    sets["mixed"] = mixed
    for key, reads in sets.items():
        P.write_fastq(WORK / f"{key}.fq", [(n if isinstance(n, str) else n.decode(), s) for n, s in reads])
    done.write_text("")


def runs():
    """(label, reference, reads, extra arguments)."""
    ecoli, genes = str(S.plain_fasta("ecoli")), str(WORK / "genes.fa")
    out = []
    for p in PRESETS:
        spliced = p.startswith("splice") or p == "cdna"
        ref = genes if spliced else ecoli
        if p.startswith("ava"):
            out.append((f"{p}/clr", str(WORK / "clr.fq"), str(WORK / "clr.fq"), []))
            continue
        out.append((f"{p}/{HOME[p]}", ref, str(WORK / f"{HOME[p]}.fq"), []))
        out.append((f"{p}/mixed", ref, str(WORK / "mixed.fq"), []))
        if p == "splice:sr":
            fq = str(WORK / "rna_short.fq")
            out.append((f"{p}/rna_short/no-learn", ref, fq, ["--no-learn-junctions"]))
            out.append((f"{p}/rna_short/bed", ref, fq, ["--junc-bed", str(WORK / "genes.bed")]))
            out.append((f"{p}/rna_short/N0", ref, fq, ["-N", "0"]))
    return out


def digest(path):
    h = hashlib.sha256()
    n = 0
    with open(path, "rb") as fh:
        for line in fh:
            if line.startswith(b"@PG"):
                continue
            h.update(line)
            n += 1
    return h.hexdigest(), n


def run(out_path):
    make_sets()
    cmd = P.find_tessiq()
    results = {}
    tmp = WORK / "out"
    tmp.mkdir(exist_ok=True)
    t0 = time.time()
    for label, ref, reads, extra in runs():
        for fmt in ("sam", "paf"):
            out = tmp / f"o.{fmt}"
            args = [cmd, "map", "-x", label.split("/")[0], "-t", "2", "-q", *extra]
            args += ["-a", "--cs", "--md"] if fmt == "sam" else []
            subprocess.run(args + ["-o", str(out), ref, reads], check=True)
            results[f"{label} {fmt}"] = digest(out)
        print(f"{label}: {results[label + ' sam'][1]} SAM lines", flush=True)
    out_path = pathlib.Path(out_path)
    out_path.parent.mkdir(parents=True, exist_ok=True)
    out_path.write_text(json.dumps({"outputs": results, "seconds": round(time.time() - t0, 1)}, indent=1))


def compare(a, b):
    ra, rb = (json.loads(pathlib.Path(p).read_text())["outputs"] for p in (a, b))
    differ = [k for k in sorted(set(ra) | set(rb)) if ra.get(k) != rb.get(k)]
    for k in differ:
        print(f"differs: {k}: {ra.get(k)} vs {rb.get(k)}")
    print(f"{len(ra) - len(differ)} of {len(ra)} outputs identical")
    return 1 if differ else 0


def main(run=run, doc=__doc__):
    """`run -o OUT.json` or `compare A.json B.json`, for this script and
    for others that record digests the same way ({"outputs": {...}})."""
    ap = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    sub = ap.add_subparsers(dest="what", required=True)
    r = sub.add_parser("run")
    r.add_argument("-o", required=True)
    c = sub.add_parser("compare")
    c.add_argument("a")
    c.add_argument("b")
    args = ap.parse_args()
    if args.what == "run":
        run(args.o)
        return 0
    return compare(args.a, args.b)


if __name__ == "__main__":
    sys.exit(main())
