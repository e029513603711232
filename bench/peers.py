"""Helpers for side-by-side benchmarks against other tools: timed
subprocesses (wall, CPU, peak memory), SAM scoring against simulated truth,
and spliced test data from a synthetic gene model."""

import os
import pathlib
import random
import re
import shutil
import subprocess
import sysconfig
import tempfile
import time

COMP = bytes.maketrans(b"ACGTN", b"TGCAN")


def find_tessiq():
    """The `tessiq` script of this interpreter's environment, run directly:
    the peers are run as plain binaries, and a version manager's shim found
    first on PATH (pyenv's is a shell script) would add about 60 ms to every
    run that is not the tool's."""
    own = pathlib.Path(sysconfig.get_path("scripts")) / "tessiq"
    return str(own) if own.exists() else shutil.which("tessiq")


def revcomp(s):
    return s.translate(COMP)[::-1]


def run_timed(cmd, stdout=None, env=None, cwd=None):
    """Runs `cmd`; returns (wall s, cpu s, peak RSS MB). Raises on failure.

    Peak RSS comes from GNU time when it is installed: a direct child's own
    maximum also holds the size of the process it was forked from (Linux
    keeps the high-water mark across exec), which would be this script's
    size, not the tool's."""
    gnu_time = "/usr/bin/time" if os.path.exists("/usr/bin/time") else None
    rss_file = None
    if gnu_time:
        fd, rss_file = tempfile.mkstemp(prefix="rss-")
        os.close(fd)
        cmd = [gnu_time, "-q", "-f", "%M", "-o", rss_file, *cmd]
    out = open(stdout, "wb") if stdout else subprocess.DEVNULL
    try:
        t0 = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.PIPE, env=env, cwd=cwd)
        err = p.stderr.read()
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        rss = ru.ru_maxrss / 1024
        if rss_file:
            with open(rss_file) as f:
                lines = f.read().split()
            rss = int(lines[-1]) / 1024 if lines and lines[-1].isdigit() else float("nan")
    finally:
        if stdout:
            out.close()
        if rss_file:
            os.unlink(rss_file)
    if p.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed ({p.returncode}): {err.decode(errors='replace')[-2000:]}")
    return wall, ru.ru_utime + ru.ru_stime, rss


def cigar_ref_len(cigar):
    return sum(int(n) for n, op in re.findall(r"(\d+)([MDN=X])", cigar))


def sam_primaries(path):
    """{read name: (target, start, end, mapq, cigar)} of primary records;
    unmapped reads are left out."""
    out = {}
    with open(path, "rb") as fh:
        for line in fh:
            if line.startswith(b"@"):
                continue
            f = line.split(b"\t", 11)
            flag = int(f[1])
            if flag & 0x904:
                continue
            start = int(f[3]) - 1
            cigar = f[5].decode()
            name = f[0].decode()
            out[name] = (f[2].decode(), start, start + cigar_ref_len(cigar), int(f[4]), cigar)
    return out


def score_placements(truth, primaries):
    """Placement accuracy: (n, mapped, correct, n at mapq >= 30, wrong among those)."""
    n = len(truth)
    mapped = correct = hi = hi_wrong = 0
    for name, (t, s, e) in truth.items():
        p = primaries.get(name)
        if p is None:
            continue
        mapped += 1
        ok = p[0] == t and p[1] < e and p[2] > s
        correct += ok
        if p[3] >= 30:
            hi += 1
            hi_wrong += not ok
    return n, mapped, correct, hi, hi_wrong


def introns_of(start, cigar):
    out, t = [], start
    for n, op in re.findall(r"(\d+)([MIDNSHP=X])", cigar):
        n = int(n)
        if op == "N":
            out.append((t, t + n))
        if op in "MDN=X":
            t += n
    return out


def intron_recovery(truth_introns, primaries):
    """Fraction of the true introns a read spans that its primary alignment
    reports exactly. A primary's fifth item is its CIGAR or its intron list."""
    total = hit = 0
    for name, (target, introns) in truth_introns.items():
        total += len(introns)
        p = primaries.get(name)
        if p is None or p[0] != target:
            continue
        got = set(p[4]) if isinstance(p[4], list) else set(introns_of(p[1], p[4]))
        hit += sum(1 for i in introns if i in got)
    return hit, total


def spaln_primaries(path):
    """The first alignment per query from spaln's intron table (-O5):
    {name: (target, start, end, 60, [introns])}, coordinates 0-based. Each
    alignment's intron lines come before its "@" summary line."""
    out, pending = {}, []
    with open(path) as fh:
        for line in fh:
            if line.startswith("#") or not line.strip():
                continue
            f = line.split()
            if f[0] == "@":
                # @ target strand ( start end ) query [..] ( .. )
                name, a, b = f[7], int(f[4]), int(f[5])
                if name not in out:
                    out[name] = (f[1], min(a, b) - 1, max(a, b), 60,
                                 [(min(d, c) - 1, max(d, c)) for t, d, c in pending if t == f[1]])
                pending = []
            else:
                pending.append((f[0], int(f[2]), int(f[3])))
    return out


# ---- a synthetic gene model on a real genome ---------------------------------------------------


def gene_model(seqs, n_genes, seed=1):
    """Genes on a copy of the genome: exons of 80-400 bases separated by
    introns of 60-5000 bases whose ends are made GT..AG (forward genes) or
    CT..AC (reverse genes). Returns (new sequences, genes) with genes as
    (target name, strand, [(exon start, end), ...])."""
    rng = random.Random(seed)
    # Plain names: some tools cut names at '|'.
    seqs = [(f"g{i}".encode(), bytearray(s)) for i, (_, s) in enumerate(seqs)]
    genes = []
    used = {}
    for _ in range(n_genes):
        k = rng.randrange(len(seqs))
        name, s = seqs[k]
        span_guess = 40000
        if len(s) < span_guess * 2:
            continue
        pos = rng.randrange(1000, len(s) - span_guess)
        if any(abs(pos - u) < span_guess for u in used.get(k, [])):
            continue
        used.setdefault(k, []).append(pos)
        strand = rng.choice("+-")
        exons = []
        for e in range(rng.randint(3, 8)):
            ln = rng.randint(80, 400)
            exons.append((pos, pos + ln))
            pos += ln
            if e < 7:
                pos += rng.choice([60, 100, 200, 500, 1000, 2000, 5000])
        exons = exons[: max(3, len(exons))]
        for (a, b), (c, d) in zip(exons, exons[1:]):
            if strand == "+":
                s[b : b + 2], s[c - 2 : c] = b"GT", b"AG"
            else:
                s[b : b + 2], s[c - 2 : c] = b"CT", b"AC"
        genes.append((name, strand, exons))
    return [(n, bytes(s)) for n, s in seqs], genes


def transcript(seqs_by_name, gene):
    name, strand, exons = gene
    s = seqs_by_name[name]
    tx = b"".join(s[a:b] for a, b in exons)
    return revcomp(tx) if strand == "-" else tx


def mutate(rng, seq, rate):
    out = bytearray()
    for c in seq:
        r = rng.random()
        if r < rate * 0.6:
            out.append(rng.choice(b"ACGT"))
        elif r < rate * 0.8:
            continue
        elif r < rate:
            out += bytes([c, rng.choice(b"ACGT")])
        else:
            out.append(c)
    return bytes(out)


def long_rna_reads(seqs, genes, n, seed=2, error=0.02):
    """Full-length transcripts with errors, either strand: [(name, seq)],
    truth {name: (target, start, end)}, introns {name: (target, [introns])}."""
    rng = random.Random(seed)
    by_name = dict(seqs)
    reads, truth, introns = [], {}, {}
    for i in range(n):
        g = genes[i % len(genes)]
        q = mutate(rng, transcript(by_name, g), error)
        if rng.random() < 0.5:
            q = revcomp(q)
        name = f"tx{i}"
        reads.append((name, q))
        truth[name] = (g[0].decode() if isinstance(g[0], bytes) else g[0], g[2][0][0], g[2][-1][1])
        introns[name] = (truth[name][0], [(b, c) for (_, b), (c, _) in zip(g[2], g[2][1:])])
    return reads, truth, introns


def short_rna_reads(seqs, genes, n, length=150, seed=3, error=0.005):
    """150 bp reads from random transcript positions, either strand."""
    rng = random.Random(seed)
    by_name = dict(seqs)
    reads, truth, introns = [], {}, {}
    for i in range(n):
        g = genes[rng.randrange(len(genes))]
        name_t, strand, exons = g
        fwd = b"".join(by_name[name_t][a:b] for a, b in exons)
        if len(fwd) < length:
            continue
        off = rng.randrange(0, len(fwd) - length + 1)
        q = mutate(rng, fwd[off : off + length], error)
        # genome coordinates of the read's first and last base, introns between
        gpos, acc = [], 0
        for a, b in exons:
            gpos.extend(range(a, b))
        first, last = gpos[off], gpos[off + length - 1]
        inner = [(b, c) for (_, b), (c, _) in zip(exons, exons[1:]) if first < b and c <= last]
        if rng.random() < 0.5:
            q = revcomp(q)
        name = f"rr{i}"
        tname = name_t.decode() if isinstance(name_t, bytes) else name_t
        reads.append((name, q))
        truth[name] = (tname, first, last + 1)
        introns[name] = (tname, inner)
    return reads, truth, introns


def write_fastq(path, reads):
    with open(path, "wb") as fh:
        for name, seq in reads:
            name = name.encode() if isinstance(name, str) else name
            fh.write(b"@" + name + b"\n" + seq + b"\n+\n" + b"I" * len(seq) + b"\n")


def write_fasta(path, seqs):
    with open(path, "wb") as fh:
        for name, seq in seqs:
            name = name.encode() if isinstance(name, str) else name
            fh.write(b">" + name + b"\n")
            for i in range(0, len(seq), 80):
                fh.write(seq[i : i + 80] + b"\n")
