#!/usr/bin/env python3
"""tessiq side by side with the mappers people use today, on the same reads,
2 threads each, interleaved runs (A B A B ...), medians and ranges.

Read classes and peers (Debian packages):
  - 150 bp reads (art_illumina) ........................ bwa mem
  - CLR (pbsim, 88 %) and CCS (pbsim) long reads ....... ngmlr -x pacbio
  - real nanopore reads (qcat-examples) ................ ngmlr -x ont (placement agreement only)
  - long spliced reads from a synthetic gene model ..... spaln
  - 150 bp RNA reads from the same gene model .......... hisat2
  - index build ........................................ bwa index, hisat2-build

Every output is SAM and is scored by one scorer against the simulator's
truth: primary placement correct (same target, overlapping the true
interval), the share of primaries at mapq >= 30 and the error rate among
them; for spliced reads the fraction of true introns reported exactly.
tessiq runs as `tessiq map -a` (SAM output) when the command is installed.

    bench/fetch_data.sh; bench/fetch_index_data.sh
    apt-get install bwa ngmlr spaln hisat2 pbsim art-nextgen-simulation-tools time
    python bench/bench_vs_peers.py [--genome ecoli|bacteria] [--runs 3] [--only sr,clr,...]
"""

import argparse
import os
import pathlib
import shutil
import statistics
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import peers as P  # noqa: E402
import results as R  # noqa: E402
import simulate as S  # noqa: E402

THREADS = 2


def isa_of_tessiq():
    import tessiqpy._testing as T

    return T.dp_level()


TESSIQ = P.find_tessiq()


def tessiq_cmd(preset, index, reads, out):
    return [TESSIQ, "map", "-x", preset, "-t", str(THREADS), "-a", "-o", out, index, reads]


class Contender:
    def __init__(self, name, cmd, out, env=None, stdout=False, outputs=()):
        self.name, self.cmd, self.out, self.env, self.stdout = name, cmd, out, env, stdout
        self.outputs = outputs  # files removed before each run, outside its time
        self.runs = []

    def run(self, cwd):
        for f in self.outputs:
            pathlib.Path(cwd, f).unlink(missing_ok=True)
        w, c, m = P.run_timed(self.cmd, stdout=self.out if self.stdout else None, env=self.env, cwd=cwd)
        self.runs.append((w, c, m))


def summary(runs):
    walls = sorted(r[0] for r in runs)
    return (statistics.median(walls), walls[0], walls[-1], statistics.median(r[1] for r in runs),
            max(r[2] for r in runs))


ROWS = []  # the table's rows, written to bench/results at the end


def print_row(label, tool, n, runs, score, extra="", correct_text=None, ratio=None):
    wall, lo, hi, cpu, rss = summary(runs)
    n_, mapped, correct, hi30, wrong30 = score
    cells = f"{correct / n_:>8.2%} {hi30 / max(n_, 1):>7.1%} {wrong30 / max(hi30, 1):>8.3%}" if n_ else " " * 25
    print(f"{label:<22} {tool:<22} {wall:>7.2f} ({lo:.2f}-{hi:.2f}) {cpu:>7.2f} {rss:>7.0f} {n / wall:>9.0f} "
          f"{cells} {extra}")
    first = not ROWS or ROWS[-1]["label"] != label
    ROWS.append({"label": label, "reads": f"{label}, {n:,}" if first else "", "tool": tool,
                 "wall_s": f"{wall:.2f} ({lo:.2f}-{hi:.2f})", "cpu_s": cpu, "rss_mb": round(rss),
                 "reads_per_s": round(n / wall), "correct": correct_text or (f"{correct / n_:.2%}".replace("%", " %") if n_ else ""),
                 "q30": f"{hi30 / max(n_, 1):.1%}".replace("%", " %") if n_ else "",
                 "err_q30": f"{wrong30 / max(hi30, 1):.3%}".replace("%", " %") if n_ else "", "tessiq_x": ratio})


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--genome", default="ecoli", choices=["ecoli", "bacteria", "mix4"])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--short-reads", type=int, default=200000)
    ap.add_argument("--long-reads", type=int, default=2000)
    ap.add_argument("--only", default="index,sr,clr,ccs,ont,splice,rna")
    ap.add_argument("--workdir", default=None)
    ap.add_argument("--index-outputs", choices=["fresh", "replace"], default="fresh",
                    help="index builds write new files (the last run's are removed first, untimed) or "
                         "replace the last run's files (on ext4 that starts their writeback at once)")
    args = ap.parse_args()
    if not TESSIQ:
        raise SystemExit("the tessiq command is not installed: pip install .")
    only = set(args.only.split(","))
    work = pathlib.Path(args.workdir or tempfile.mkdtemp(prefix="tessiq-peers-"))
    work.mkdir(parents=True, exist_ok=True)
    if args.genome == "bacteria":
        src = S.DATA / "bacteria.fa.gz"
        if not src.exists():
            raise SystemExit("run bench/fetch_index_data.sh first")
        import tessiqpy

        seqs = [(n.split()[0].encode(), s) for n, s in tessiqpy.read_fasta(str(src))]
        ref = work / "ref.fa"
        P.write_fasta(ref, seqs)
    else:
        ref = S.plain_fasta(args.genome)
        seqs = S.load_reference(ref)
        shutil.copy(ref, work / "ref.fa")
        ref = work / "ref.fa"
    mb = sum(len(s) for _, s in seqs) / 1e6
    print(f"genome {args.genome}: {mb:.1f} Mb, {len(seqs)} targets; {THREADS} threads; "
          f"tessiq DP level {isa_of_tessiq()}, peers: portable Debian builds (SSE2 at least; "
          f"bwa and hisat2 use SSE2/SSE4 code paths of their own)")
    cwd = str(work)

    # ---- index build ---------------------------------------------------------------------------
    presets = [("map-ont", "15", "10"), ("sr", "21", "11"), ("map-hifi/asm", "19", "19"), ("asm20", "19", "10"),
               ("splice", "15", "5")]
    if "index" in only:
        print(f"\nindex build (wall s, median and range; peak RSS MB; {args.index_outputs} output files)")
        fresh = args.index_outputs == "fresh"
        bwa = Contender("bwa index", ["bwa", "index", "-p", "bwaidx", str(ref)], None,
                        outputs=[f"bwaidx.{e}" for e in ("amb", "ann", "bwt", "pac", "sa")] if fresh else ())
        cons = [bwa]
        for name, k, w in presets:
            cons.append(Contender(f"tessiq index k{k} w{w}", [TESSIQ, "index", "-k", k, "-w", w, "-o",
                                                               f"t{k}_{w}.tmi", str(ref)], None,
                                  outputs=[f"t{k}_{w}.tmi"] if fresh else ()))
        hisat = Contender("hisat2-build", ["hisat2-build", "-p", str(THREADS), str(ref), "hs"], None,
                          outputs=[f"hs.{i}.ht2" for i in range(1, 9)] if fresh else ())
        if shutil.which("hisat2-build"):
            cons.append(hisat)
        for _ in range(args.runs):
            for c in cons:
                c.run(cwd)
        base = summary(bwa.runs)[0]
        for c in cons:
            wall, lo, hi, cpu, rss = summary(c.runs)
            print(f"  {c.name:<24} {wall:>7.2f} ({lo:.2f}-{hi:.2f})  rss {rss:>6.0f}  x bwa index {base / wall:>6.1f}")

    if not os.path.exists(work / "bwaidx.bwt"):
        P.run_timed(["bwa", "index", "-p", "bwaidx", str(ref)], cwd=cwd)

    def tessiq_index(preset):
        path = work / f"{preset}.tmi"
        if not path.exists():
            P.run_timed([TESSIQ, "index", "-x", preset, "-o", str(path), str(ref)], cwd=cwd)
        return str(path)

    print(f"\n{'reads':<22} {'tool':<22} {'wall s (range)':>20} {'cpu s':>7} {'RSS MB':>7} {'reads/s':>9} "
          f"{'correct':>8} {'q>=30':>7} {'err q30':>8}")

    def compare(label, reads, truth, contenders, introns=None):
        for _ in range(args.runs):
            for c in contenders:
                c.run(cwd)
        n = len(reads)
        base = None
        for c in contenders:
            prim = P.spaln_primaries(c.out) if c.name.startswith("spaln") else P.sam_primaries(c.out)
            score = P.score_placements(truth, prim) if truth else (0, len(prim), 0, 0, 0)
            extra, correct_text, ratio = "", None, None
            if introns is not None:
                hit, total = P.intron_recovery(introns, prim)
                extra = f"introns exact {hit / max(total, 1):.2%}"
                correct_text = f"introns {hit / max(total, 1):.2%}".replace("%", " %")
            if truth is None:
                extra = f"mapped {len(prim)}"
                correct_text = f"{len(prim)} mapped"
            wall = summary(c.runs)[0]
            if base is None:
                base = wall
            else:
                ratio = round(wall / base, 1)
                extra += f"  tessiq x{ratio:.1f}"
            print_row(label, c.name, n, c.runs, score, extra, correct_text, ratio)
        return contenders

    def agreement(a, b):
        pa, pb = P.sam_primaries(a), P.sam_primaries(b)
        both = [k for k in pa if k in pb]
        same = sum(1 for k in both if pa[k][0] == pb[k][0] and pa[k][1] < pb[k][2] and pb[k][1] < pa[k][2])
        return len(pa), len(pb), len(both), same

    if "sr" in only:
        reads = S.simulate_art(ref, args.short_reads, seed=11)
        fq = work / "sr.fq"
        P.write_fastq(fq, [(n, s) for n, s, _ in reads])
        truth = {n: t[:3] for n, s, t in reads}
        compare("art 150 bp", reads, truth, [
            Contender("tessiq sr", tessiq_cmd("sr", tessiq_index("sr"), str(fq), str(work / "t_sr.sam")),
                      str(work / "t_sr.sam")),
            Contender("bwa mem", ["bwa", "mem", "-t", str(THREADS), "bwaidx", str(fq)], str(work / "b_sr.sam"),
                      stdout=True)])

    def warm_ngmlr(mode, fq):
        # ngmlr builds its index files on first use: build them outside the
        # timed runs, as the other tools' indexes are.
        tiny = work / f"warm_{mode}.fq"
        with open(fq, "rb") as f, open(tiny, "wb") as o:
            o.writelines(f.readline() for _ in range(4 * 5))
        P.run_timed(["ngmlr", "-t", str(THREADS), "-x", mode, "-r", str(ref), "-q", str(tiny), "-o", os.devnull],
                    cwd=cwd)

    for kind, label in (("clr", "pbsim CLR 88%"), ("ccs", "pbsim CCS")):
        if kind not in only:
            continue
        reads = S.simulate_pbsim(ref, kind.upper(), args.long_reads, seed=12)
        fq = work / f"{kind}.fq"
        P.write_fastq(fq, [(n, s) for n, s, _ in reads])
        truth = {n: t[:3] for n, s, t in reads}
        preset = "map-pb" if kind == "clr" else "map-hifi"
        warm_ngmlr("pacbio", fq)
        compare(label, reads, truth, [
            Contender(f"tessiq {preset}", tessiq_cmd(preset, tessiq_index(preset), str(fq),
                                                      str(work / f"t_{kind}.sam")), str(work / f"t_{kind}.sam")),
            Contender("ngmlr -x pacbio", ["ngmlr", "-t", str(THREADS), "-x", "pacbio", "-r", str(ref), "-q", str(fq),
                                          "-o", str(work / f"n_{kind}.sam")], str(work / f"n_{kind}.sam"))])

    if "ont" in only:
        reads = S.real_nanopore_reads()
        fq = work / "ont.fq"
        P.write_fastq(fq, reads)
        warm_ngmlr("ont", fq)
        cons = compare("nanopore (qcat)", reads, None, [
            Contender("tessiq map-ont", tessiq_cmd("map-ont", tessiq_index("map-ont"), str(fq),
                                                   str(work / "t_ont.sam")), str(work / "t_ont.sam")),
            Contender("ngmlr -x ont", ["ngmlr", "-t", str(THREADS), "-x", "ont", "-r", str(ref), "-q", str(fq),
                                       "-o", str(work / "n_ont.sam")], str(work / "n_ont.sam"))])
        na, nb, both, same = agreement(cons[0].out, cons[1].out)
        print(f"{'':<22} placement agreement: tessiq {na}, ngmlr {nb} mapped, {both} by both, "
              f"{same / max(both, 1):.1%} of those at the same place")

    if "splice" in only or "rna" in only:
        gseqs, genes = P.gene_model(seqs, max(50, int(mb * 30)), seed=5)
        gref = work / "genes.fa"
        P.write_fasta(gref, gseqs)
        gi = work / "genes.tmi"
        if not gi.exists():
            P.run_timed([TESSIQ, "index", "-x", "splice", "-o", str(gi), str(gref)], cwd=cwd)
    if "splice" in only:
        reads, truth, introns = P.long_rna_reads(gseqs, genes, args.long_reads)
        fa = work / "tx.fa"
        P.write_fasta(fa, reads)
        if not (work / "genes.idx").exists():
            P.run_timed(["spaln", "-W", "-KD", "-t" + str(THREADS), "genes.fa"], cwd=cwd)
        compare("long spliced", reads, truth, [
            Contender("tessiq splice", tessiq_cmd("splice", str(gi), str(fa), str(work / "t_tx.sam")),
                      str(work / "t_tx.sam")),
            # spaln's SAM writer garbles CIGARs; its intron table (-O5) is exact.
            Contender("spaln -Q7", ["spaln", "-Q7", "-O5", "-t" + str(THREADS), "-dgenes", str(fa)],
                      str(work / "s_tx.txt"), stdout=True)], introns)

    if "rna" in only:
        reads, truth, introns = P.short_rna_reads(gseqs, genes, args.short_reads)
        fq = work / "rna.fq"
        P.write_fastq(fq, reads)
        if not (work / "genes_hs.1.ht2").exists():
            P.run_timed(["hisat2-build", "-p", str(THREADS), str(gref), "genes_hs"], cwd=cwd)
        compare("150 bp RNA", reads, truth, [
            Contender("tessiq splice:sr", tessiq_cmd("splice:sr", str(gi), str(fq), str(work / "t_rna.sam")),
                      str(work / "t_rna.sam")),
            Contender("hisat2", ["hisat2", "-p", str(THREADS), "--no-unal", "-x", "genes_hs", "-U", str(fq), "-S",
                                 str(work / "h_rna.sam")], str(work / "h_rna.sam"))], introns)
    print(f"\nwork files in {work}")
    if ROWS:
        out = R.save(f"vs_peers-{args.genome}", {"benchmark": "bench_vs_peers.py", "genome": args.genome,
                                                  "threads": THREADS, "rows": ROWS})
        print(f"results in {out} (python bench/tables.py renders the docs' tables)")


if __name__ == "__main__":
    main()
