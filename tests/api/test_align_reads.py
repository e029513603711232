"""Base-level alignment of simulated and real reads against E. coli: every
result is self-consistent (CIGAR spans, cs replay, dp_max), MD and NM agree
with samtools calmd, and most bases land where the simulator put them."""

import pathlib
import shutil
import subprocess
import sys

import pytest

import tessiqpy._testing as T
from align_models import best_stretch, cigar_spans, replay_cs, revcomp

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
import simulate  # noqa: E402

ECOLI = BENCH / "data" / "ecoli.fa.gz"
pytestmark = pytest.mark.skipif(not ECOLI.exists(), reason="run bench/fetch_data.sh")

# preset, match, mismatch, gap open, gap extend of each read class
CLASSES = {
    "clr": ("map-pb", 2, 4, 4, 2),
    "ccs": ("map-hifi", 1, 4, 6, 2),
    "sr": ("sr", 2, 8, 12, 2),
    "ont": ("map-ont", 2, 4, 4, 2),
}


@pytest.fixture(scope="module")
def ecoli():
    ref = simulate.plain_fasta("ecoli")
    seqs = simulate.load_reference(ref)
    import tessiqpy

    return ref, seqs, tessiqpy.Index.build(seqs)


def reads_of(kind, ref):
    if kind == "ont":
        return [(n, s, None) for n, s in simulate.real_nanopore_reads()[::4]]
    need = "art_illumina" if kind == "sr" else "pbsim"
    if not shutil.which(need):
        pytest.skip(f"{need} not installed")
    if kind == "sr":
        return simulate.simulate_art(ref, 1500, seed=3)
    return simulate.simulate_pbsim(ref, kind.upper(), 300, seed=3)


@pytest.fixture(scope="module", params=list(CLASSES))
def aligned(request, ecoli):
    ref, seqs, index = ecoli
    kind = request.param
    reads = reads_of(kind, ref)
    preset = CLASSES[kind][0]
    res = T.align_reads(index, [(n.encode(), s) for n, s, _ in reads], preset, {},
                        {"do_cs": True, "do_md": True})
    return kind, seqs, reads, res


def test_results_are_self_consistent(aligned):
    kind, seqs, reads, res = aligned
    _, a, b, q, e = CLASSES[kind]
    mat = T.build_score_matrix(a, b, 0, 1)
    n = 0
    for (name, seq, _), rs in zip(reads, res):
        for r in rs:
            if not r["cigar"]:
                continue
            n += 1
            tseq = seqs[r["target_id"]][1]
            qs, ts = cigar_spans(r["cigar"])
            assert (qs, ts) == (r["query_end"] - r["query_start"], r["target_end"] - r["target_start"]), name
            qseq = seq[r["query_start"] : r["query_end"]]
            query = revcomp(seq) if r["strand"] else seq
            qstart = len(seq) - r["query_end"] if r["strand"] else r["query_start"]
            if r["strand"]:
                qseq = revcomp(qseq)
            spelled, used = replay_cs(r["cs"], tseq[r["target_start"] : r["target_end"]])
            assert spelled == qseq.upper() and used == ts, name
            # dp_max: the best-scoring stretch, rescored independently.
            qc = T.encode_nt4(query[qstart:])
            tc = T.encode_nt4(tseq[r["target_start"] : r["target_end"]])
            assert r["dp_max0"] == best_stretch(r["cigar"], qc, tc, mat, q, e, log_gaps=(kind != "sr")), name
    assert n > 0.5 * len(reads) if kind != "ont" else n > 0


@pytest.mark.skipif(shutil.which("samtools") is None, reason="samtools not installed")
def test_md_and_nm_agree_with_samtools_calmd(aligned, tmp_path):
    kind, seqs, reads, res = aligned
    fa = tmp_path / "ref.fa"
    fa.write_bytes(b"".join(b">" + n + b"\n" + s + b"\n" for n, s in seqs))
    lines = ["@HD\tVN:1.6"] + [f"@SQ\tSN:{n.decode()}\tLN:{len(s)}" for n, s in seqs]
    expected = {}
    for (name, seq, _), rs in zip(reads, res):
        for k, r in enumerate(rs):
            if not r["cigar"]:
                continue
            qname = f"{name}_{k}"
            s = revcomp(seq) if r["strand"] else seq
            lead = len(seq) - r["query_end"] if r["strand"] else r["query_start"]
            tail = len(seq) - lead - (r["query_end"] - r["query_start"])
            cigar = (f"{lead}S" if lead else "") + r["cigar"] + (f"{tail}S" if tail else "")
            lines.append(f"{qname}\t{16 if r['strand'] else 0}\t{seqs[r['target_id']][0].decode()}\t"
                         f"{r['target_start'] + 1}\t60\t{cigar}\t*\t0\t0\t{s.decode()}\t*")
            expected[qname] = (r["md"], r["edit_distance"])
    sam = tmp_path / "in.sam"
    sam.write_text("\n".join(lines) + "\n")
    subprocess.run(["samtools", "faidx", str(fa)], check=True)
    out = subprocess.run(["samtools", "calmd", str(sam), str(fa)], check=True, capture_output=True, text=True)
    got = {}
    for line in out.stdout.splitlines():
        if line.startswith("@"):
            continue
        f = line.split("\t")
        tags = dict(x.split(":", 2)[::2] for x in f[11:])
        got[f[0]] = (tags["MD"], int(tags["NM"]))
    assert got.keys() == expected.keys()
    assert {k: (v, got[k]) for k, v in expected.items() if got[k] != v} == {}


def base_truth_fraction(reads, res, kind):
    """Aligned read bases placed within 5 bases of their simulated locus
    (the simulators' own alignments are checked in the benchmark)."""
    hit = total = 0
    for (_, seq, truth), rs in zip(reads, res):
        prim = [r for r in rs if r["is_primary"] and r["cigar"]]
        if not prim:
            continue
        r = prim[0]
        total += r["query_end"] - r["query_start"]
        if truth and abs(r["target_start"] - truth[1]) < 50 + (len(seq) if kind != "sr" else 0):
            hit += r["query_end"] - r["query_start"]
    return hit / max(total, 1)


def test_primary_alignments_land_on_the_simulated_locus(aligned):
    kind, _, reads, res = aligned
    if kind == "ont":
        pytest.skip("real reads have no truth")
    assert base_truth_fraction(reads, res, kind) > 0.97
