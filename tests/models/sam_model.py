"""Plain models of SAM and PAF records, written from the SAM v1.6 rules and
the usual PAF columns (no code shared with the library): parsing, the
records a query should give, and NM/MD recomputed by walking a CIGAR over
SEQ and the reference."""

import re

COMP = bytes.maketrans(b"ACGTNacgtn", b"TGCANtgcan")
CIGAR_RE = re.compile(r"(\d+)([MIDNSHP=X])")


def revcomp(s):
    return s.translate(COMP)[::-1]


def cigar_ops(cigar):
    return [(int(n), op) for n, op in CIGAR_RE.findall(cigar)]


def parse_tags(fields):
    tags = {}
    for f in fields:
        tag, kind, value = f.split(":", 2)
        tags[tag] = int(value) if kind == "i" else float(value) if kind == "f" else value
    return tags


def parse_sam(text):
    """(header lines, records); a record is a dict of the eleven fields
    (numbers as int) and its tags."""
    header, records = [], []
    for line in text.splitlines():
        if line.startswith("@"):
            header.append(line)
            continue
        f = line.split("\t")
        records.append(dict(qname=f[0], flag=int(f[1]), rname=f[2], pos=int(f[3]), mapq=int(f[4]), cigar=f[5],
                            rnext=f[6], pnext=int(f[7]), tlen=int(f[8]), seq=f[9], qual=f[10],
                            tags=parse_tags(f[11:])))
    return header, records


def parse_paf(text):
    out = []
    for line in text.splitlines():
        f = line.split("\t")
        out.append(dict(qname=f[0], qlen=int(f[1]), qstart=int(f[2]), qend=int(f[3]), strand=f[4], tname=f[5],
                        tlen=int(f[6]), tstart=int(f[7]), tend=int(f[8]), matches=int(f[9]), block=int(f[10]),
                        mapq=int(f[11]), tags=parse_tags(f[12:])))
    return out


def expected_sam(name, seq, qual, maps):
    """The records one query should give, from the Mapping objects alone, as
    lists of the eleven fields plus the tags dict. The first non-secondary
    mapping is the representative one; the other non-secondary ones are
    supplementary (hard clips, only their aligned bases); secondary ones have
    soft clips and no SEQ/QUAL; all CIGARs are in reference order."""
    seq = seq.decode() if isinstance(seq, bytes) else seq
    qual = qual.decode() if isinstance(qual, bytes) else (qual or "")
    name = name.decode() if isinstance(name, bytes) else name
    if not maps:
        return [[name or "*", 4, "*", 0, 0, "*", "*", 0, 0, seq.upper() or "*", qual or "*", {}]]
    n = len(seq)
    rows = []
    rep = next((i for i, m in enumerate(maps) if m.is_primary), None)
    pieces = [i for i, m in enumerate(maps) if m.is_primary]

    def clipped(m, hard):
        rev = int(m.strand) == 1
        left, right = (n - m.query_end, m.query_start) if rev else (m.query_start, n - m.query_end)
        c = "H" if hard else "S"
        return (f"{left}{c}" if left else "") + m.cigar.decode() + (f"{right}{c}" if right else "")

    for i, m in enumerate(maps):
        rev = int(m.strand) == 1
        secondary = not m.is_primary
        supp = not secondary and i != rep
        flag = (16 if rev else 0) | (256 if secondary else 0) | (2048 if supp else 0)
        part = (seq[m.query_start : m.query_end] if supp else seq).upper()
        qpart = qual[m.query_start : m.query_end] if supp else qual
        if rev:
            part = revcomp(part.encode()).decode()
            qpart = qpart[::-1]
        tags = {"NM": m.edit_distance, "AS": m.score, "tp": "S" if secondary else "P"}
        if m.trans_strand is not None:
            tags["ts"] = "-" if int(m.trans_strand) == 1 else "+"
        if m.md is not None:
            tags["MD"] = m.md.decode()
        if m.cs is not None:
            tags["cs"] = m.cs.decode()
        if not secondary and len(pieces) > 1:
            tags["SA"] = "".join(
                f"{o.target_name.decode()},{o.target_start + 1},{'-' if int(o.strand) else '+'},"
                f"{clipped(o, False)},{o.mapq},{o.edit_distance};"
                for j, o in enumerate(maps) if j != i and o.is_primary)
        rows.append([name, flag, m.target_name.decode(), m.target_start + 1, m.mapq, clipped(m, supp), "*", 0, 0,
                     "*" if secondary else part, "*" if secondary or not qual else qpart, tags])
    return rows


def query_length(cigar):
    """Query bases the CIGAR covers, hard clips included."""
    return sum(n for n, op in cigar_ops(cigar) if op in "MIS=XH")


def ref_span(cigar):
    return sum(n for n, op in cigar_ops(cigar) if op in "MDN=X")


def walk_nm_md(seq, ref, pos0, cigar):
    """NM and MD of SEQ aligned at 0-based pos0 of `ref`: mismatches,
    inserted and deleted bases (introns and clips excluded)."""
    nm, md, run = 0, [], 0
    q, r = 0, pos0
    for n, op in cigar_ops(cigar):
        if op == "S":
            q += n
        elif op in "M=X":
            for _ in range(n):
                if seq[q].upper() == chr(ref[r]).upper() and seq[q].upper() != "N":
                    run += 1
                else:
                    nm += 1
                    md.append(f"{run}{chr(ref[r]).upper()}")
                    run = 0
                q += 1
                r += 1
        elif op == "I":
            nm += n
            q += n
        elif op == "D":
            nm += n
            md.append(f"{run}^{ref[r : r + n].decode().upper()}")
            run = 0
            r += n
        elif op == "N":
            r += n
    md.append(str(run))
    return nm, "".join(md)
