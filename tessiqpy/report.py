"""`tessiq report`: one or more statistics files of `tessiq map --stats`
turned into a self-contained HTML page with plots (mapping quality,
identity, read and aligned lengths, coverage along the targets, insert
sizes, introns) and a table with a row per sample, the same plots as PNG
files beside it, and on request MultiQC custom-content files.

Plotting needs matplotlib (``pip install 'tessiqpy[report]'``)."""

from __future__ import annotations

import base64
import html
import io
import json
import math
import os
from dataclasses import dataclass
from typing import Any

from . import _tessiqpy

FORMAT = "tessiq-stats"
VERSION = 1
# Targets drawn in the coverage plot, longest first.
MAX_COVERAGE_TARGETS = 12


class ReportError(Exception):
    """A file that cannot be reported on: the message names it."""


@dataclass
class Sample:
    name: str
    stats: dict[str, Any]

    def figures(self) -> dict[str, Any]:
        """The per-sample figures of the table and of MultiQC's general
        statistics."""
        st = self.stats
        reads = st["reads"]
        row: dict[str, Any] = {
            "reads": reads,
            "mapped_pct": 100 * st["mapped"] / reads if reads else 0.0,
            "median_identity_pct": _median(st["identity_permille"]) / 10,
            "secondary": st["secondary"],
            "supplementary": st["supplementary"],
        }
        if "pairs" in st and st["pairs"]["pairs"]:
            p = st["pairs"]
            row["proper_pct"] = 100 * p["proper"] / p["pairs"]
            row["insert_median"] = p["span_median"]
        if st["introns"]["count"]:
            row["introns"] = st["introns"]["count"]
            if st["introns"]["canonical"] is not None:  # unknown without the reference
                row["canonical_pct"] = 100 * st["introns"]["canonical"] / st["introns"]["count"]
        return row


@dataclass
class PafSample:
    """An alignment file in PAF (contigs against a reference): drawn as a dot
    plot."""

    name: str
    rows: list[tuple[str, int, int, int, str, str, int, int, int, int, int]]

    def figures(self) -> dict[str, Any]:
        block = sum(r[10] for r in self.rows)
        return {"alignments": len(self.rows), "queries": len({r[0] for r in self.rows}),
                "aligned_query_bases": sum(r[3] - r[2] for r in self.rows),
                "identity_pct": 100 * sum(r[9] for r in self.rows) / block if block else 0.0}


def _paf_rows(path: str, text: str) -> list[tuple[str, int, int, int, str, str, int, int, int, int, int]]:
    rows = []
    for n, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        f = line.split("\t")
        try:
            if len(f) < 12 or f[4] not in "+-":
                raise ValueError
            q = (int(f[1]), int(f[2]), int(f[3]))
            t = (int(f[6]), int(f[7]), int(f[8]), int(f[9]), int(f[10]))
        except ValueError:
            raise ReportError(f"'{path}' line {n} is not a PAF line") from None
        rows.append((f[0], *q, f[4], f[5], *t))
    if not rows:
        raise ReportError(f"'{path}' holds no PAF lines")
    return rows


def _median(counts: list[int]) -> float:
    n = sum(counts)
    if not n:
        return 0.0
    seen, half = 0, (n + 1) / 2
    for value, c in enumerate(counts):
        seen += c
        if seen >= half:
            return float(value)
    return float(len(counts) - 1)


def _kind(head: bytes) -> str:
    """What a file's first bytes (inflated when gzip) look like: json, sam,
    paf, bam or unknown."""
    text = head.lstrip()
    if text.startswith(b"{"):
        return "json"
    if head.startswith(b"BAM\x01") or head.startswith(b"CRAM"):
        return "bam"
    if head.startswith(b"@HD") or head.startswith(b"@SQ") or head.startswith(b"@PG") or head.startswith(b"@RG"):
        return "sam"
    f = head.split(b"\n", 1)[0].split(b"\t")
    if len(f) >= 12 and f[4] in (b"+", b"-") and f[1].isdigit():
        return "paf"
    if len(f) >= 11 and f[1].isdigit() and f[3].isdigit() and f[4].isdigit():
        return "sam"
    return "unknown"


def load(path: str) -> Sample | PafSample:
    """A statistics file, a SAM file (plain or gzip; BAM and CRAM with
    htslib; its statistics are worked out by the compiled core) or a PAF
    file (a dot plot);
    ReportError for anything else, and for statistics of another version."""
    name = os.path.basename(path)
    for suffix in (".gz", ".json", ".stats", ".tessiq", ".paf", ".sam"):
        name = name.removesuffix(suffix)
    try:
        with open(path, "rb") as f:
            head = f.read(1 << 16)
        if head.startswith(b"\x1f\x8b"):  # gzip or BGZF (BAM)
            import gzip

            with gzip.open(path, "rb") as g:
                head = g.read(1 << 16)
    except (OSError, EOFError) as e:
        raise ReportError(f"cannot read '{path}': {getattr(e, 'strerror', None) or e}") from None
    if not head.strip():
        raise ReportError(f"'{path}' is empty")
    kind = _kind(head)
    if kind == "bam" and not _tessiqpy._io.BamOutput.available():
        raise ReportError(f"'{path}' is BAM, which this build reads only with htslib (libhts-dev): give its SAM "
                          "(samtools view -h)")
    if kind == "unknown":
        raise ReportError(f"'{path}' is neither a statistics file of tessiq map --stats, SAM, BAM nor PAF")
    if kind == "paf":
        with open(path, "rb") as f:
            return PafSample(name, _paf_rows(path, f.read().decode(errors="replace")))
    if kind in ("sam", "bam"):
        try:
            text = _tessiqpy._io.sam_stats_json(path)
        except (ValueError, OSError) as e:
            raise ReportError(f"'{path}': {e}") from None
        st = json.loads(text)
        if not st["reads"]:
            raise ReportError(f"'{path}' holds no alignment records")
        return Sample(name, st)
    try:
        with open(path, "rb") as f:
            st = json.loads(f.read())
    except (ValueError, UnicodeDecodeError):
        raise ReportError(f"'{path}' is not a statistics file of tessiq map --stats (its JSON cannot be read)") \
            from None
    if not isinstance(st, dict) or st.get("format") != FORMAT:
        raise ReportError(f"'{path}' is not a statistics file of tessiq map --stats")
    if st.get("version") != VERSION:
        raise ReportError(f"'{path}' has statistics of version {st.get('version')}; this tessiq reads version "
                          f"{VERSION}")
    return Sample(name, st)


def load_all(paths: list[str]) -> list[Sample | PafSample]:
    """The files' samples; two files of one name get numbered names."""
    samples = [load(p) for p in paths]
    seen: dict[str, int] = {}
    for s in samples:
        seen[s.name] = seen.get(s.name, 0) + 1
    counts = dict(seen)
    for i, s in enumerate(samples):
        if counts[s.name] > 1:
            s.name = f"{s.name}-{i + 1}"
    return samples


def _pyplot() -> Any:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise ReportError("plots need matplotlib: pip install 'tessiqpy[report]'") from None
    return plt


def _dense(counts: list[int], scale: float = 1.0) -> tuple[list[float], list[int]]:
    """Every value from the first to the last counted one, zeros included."""
    nz = [i for i, c in enumerate(counts) if c]
    if not nz:
        return [], []
    lo, hi = nz[0], nz[-1]
    return [i * scale for i in range(lo, hi + 1)], counts[lo:hi + 1]


def _log_binned(counts: list[int], per_doubling: int = 8) -> tuple[list[float], list[int]]:
    """Counts of lengths summed into bins of equal ratio (`per_doubling`
    bins per doubling), at each bin's geometric middle: lengths span
    several orders of magnitude."""
    bins: dict[int, int] = {}
    for value, c in enumerate(counts):
        if c and value > 0:
            b = int(math.log2(value) * per_doubling)
            bins[b] = bins.get(b, 0) + c
    if not bins:
        return [], []
    keys = range(min(bins), max(bins) + 1)
    return [2 ** ((k + 0.5) / per_doubling) for k in keys], [bins.get(k, 0) for k in keys]


def _series(counts: list[int], scale: float = 1.0) -> tuple[list[float], list[int]]:
    xs = [i * scale for i, c in enumerate(counts) if c]
    return xs, [c for c in counts if c]


def _dot_plot(plt: Any, p: PafSample) -> Any:
    """Reference along x, the contigs along y, each placed after the one
    before it (in order of their first alignment on the reference);
    forward alignments in one colour, reverse ones in another."""
    t_offset: dict[str, int] = {}
    t_end = 0
    for r in p.rows:
        if r[5] not in t_offset:
            t_offset[r[5]] = t_end
            t_end += r[6]
    first_hit: dict[str, int] = {}
    for r in sorted(p.rows, key=lambda r: (t_offset[r[5]] + r[7])):
        first_hit.setdefault(r[0], len(first_hit))
    q_len = {r[0]: r[1] for r in p.rows}
    q_offset: dict[str, int] = {}
    at = 0
    for q in sorted(first_hit, key=first_hit.__getitem__):
        q_offset[q] = at
        at += q_len[q]
    fig, ax = plt.subplots(figsize=(6, 6))
    for strand, colour, label in (("+", "tab:blue", "forward"), ("-", "tab:red", "reverse")):
        first = True
        for r in p.rows:
            if r[4] != strand:
                continue
            x0, x1 = t_offset[r[5]] + r[7], t_offset[r[5]] + r[8]
            y0, y1 = q_offset[r[0]] + r[2], q_offset[r[0]] + r[3]
            if strand == "-":
                y0, y1 = y1, y0
            ax.plot([x0, x1], [y0, y1], color=colour, linewidth=1.5, label=label if first else None)
            first = False
    for off in t_offset.values():
        ax.axvline(off, color="#ccc", linewidth=0.5)
    for off in q_offset.values():
        ax.axhline(off, color="#ccc", linewidth=0.5)
    ax.set_title(f"Dot plot: {p.name}")
    ax.set_xlabel("reference (targets in turn)")
    ax.set_ylabel("query sequences (in order of their place)")
    ax.legend(fontsize="small")
    return fig


def _plots(all_samples: list[Sample | PafSample]) -> list[tuple[str, str, Any]]:
    """(file key, title, figure) of every plot that has data."""
    plt = _pyplot()
    out = [(f"dotplot.{p.name}", f"Dot plot: {p.name}", _dot_plot(plt, p))
           for p in all_samples if isinstance(p, PafSample)]
    samples = [s for s in all_samples if isinstance(s, Sample)]

    def lines(key: str, title: str, xlabel: str, field: str, scale: float = 1.0, log_x: bool = False) -> None:
        if not any(sum(s.stats[field]) for s in samples):
            return
        fig, ax = plt.subplots(figsize=(8, 4))
        for s in samples:
            xs, ys = _log_binned(s.stats[field]) if log_x else _dense(s.stats[field], scale)
            # Markers too: a histogram with one value (every read at mapping
            # quality 60) is a single point, which a line alone does not draw.
            ax.plot(xs, ys, label=s.name, drawstyle="steps-mid", marker=".", markersize=5)
        ax.set_title(title)
        ax.set_xlabel(xlabel + (" (bins of equal ratio)" if log_x else ""))
        ax.set_ylabel("reads")
        if log_x:
            ax.set_xscale("log")
        ax.legend(fontsize="small")
        out.append((key, title, fig))

    lines("mapq", "Mapping quality of primary alignments", "mapping quality", "mapq")
    lines("identity", "Identity of primary alignments", "identity (%)", "identity_permille", 0.1)
    lines("read_length", "Length of mapped reads", "read length", "read_length_mapped", log_x=True)
    lines("unmapped_length", "Length of unmapped reads", "read length", "read_length_unmapped", log_x=True)
    lines("aligned_length", "Aligned length of primary alignments", "aligned bases", "aligned_length", log_x=True)

    paired = [s for s in samples if s.stats.get("pairs", {}).get("proper")]
    if paired:
        fig, ax = plt.subplots(figsize=(8, 4))
        for s in paired:
            xs, ys = _dense(s.stats["pairs"]["span_counts"])
            ax.plot(xs, ys, label=s.name, drawstyle="steps-mid")
        ax.set_title("Insert sizes of properly paired fragments")
        ax.set_xlabel("fragment span")
        ax.set_ylabel("pairs")
        ax.legend(fontsize="small")
        out.append(("insert_size", "Insert sizes", fig))

    for s in samples:
        targets = sorted(s.stats["targets"], key=lambda t: -t["length"])[:MAX_COVERAGE_TARGETS]
        if not any(sum(t["aligned_bases"]) for t in targets):
            continue
        fig, ax = plt.subplots(figsize=(8, 4))
        bin_size = s.stats["coverage_bin"]
        for t in targets:
            depth = [b / min(bin_size, t["length"] - i * bin_size) for i, b in enumerate(t["aligned_bases"])]
            ax.plot([(i + 0.5) * bin_size for i in range(len(depth))], depth, label=t["name"][:40])
        ax.set_title(f"Coverage along the targets: {s.name}")
        ax.set_xlabel(f"position (bins of {bin_size:,} bases)")
        ax.set_ylabel("mean depth")
        ax.legend(fontsize="x-small")
        out.append((f"coverage.{s.name}", f"Coverage: {s.name}", fig))
    return out


COLUMNS = [("reads", "Reads", "{:,}"), ("mapped_pct", "Mapped %", "{:.2f}"),
           ("median_identity_pct", "Median identity %", "{:.1f}"), ("proper_pct", "Properly paired %", "{:.2f}"),
           ("insert_median", "Insert median", "{:g}"), ("secondary", "Secondary", "{:,}"),
           ("supplementary", "Supplementary", "{:,}"), ("introns", "Introns", "{:,}"),
           ("canonical_pct", "Canonical introns %", "{:.1f}")]


PAF_COLUMNS = [("alignments", "Alignments", "{:,}"), ("queries", "Query sequences", "{:,}"),
               ("aligned_query_bases", "Aligned query bases", "{:,}"), ("identity_pct", "Identity %", "{:.2f}")]


def _table(samples: list[Any], COLUMNS: list[tuple[str, str, str]] = COLUMNS) -> str:
    if not samples:
        return ""
    rows = [s.figures() for s in samples]
    cols = [c for c in COLUMNS if any(c[0] in r for r in rows)]
    head = "".join(f"<th>{html.escape(t)}</th>" for _, t, _ in cols)
    body = []
    for s, r in zip(samples, rows):
        cells = "".join(f"<td>{fmt.format(r[k]) if k in r else ''}</td>" for k, _, fmt in cols)
        body.append(f"<tr><th>{html.escape(s.name)}</th>{cells}</tr>")
    return f"<table><tr><th>Sample</th>{head}</tr>{''.join(body)}</table>"


def write_report(paths: list[str], output: str) -> list[str]:
    """Writes the HTML page to `output` and the plots beside it (named
    after the page, `REPORT.<plot>.png`); returns the PNG paths."""
    samples = load_all(paths)
    plots = _plots(samples)
    plt = _pyplot()
    stem = output.removesuffix(".html")
    pngs, sections = [], []
    for key, title, fig in plots:
        buf = io.BytesIO()
        fig.tight_layout()
        fig.savefig(buf, format="png", dpi=100)
        plt.close(fig)
        png = f"{stem}.{key}.png"
        with open(png, "wb") as f:
            f.write(buf.getvalue())
        pngs.append(png)
        data = base64.b64encode(buf.getvalue()).decode()
        sections.append(f"<h2>{html.escape(title)}</h2><img alt='{html.escape(title)}' "
                        f"src='data:image/png;base64,{data}'>")
    page = ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>tessiq report</title><style>"
            "body{font-family:sans-serif;margin:2em}table{border-collapse:collapse}"
            "td,th{border:1px solid #ccc;padding:4px 8px;text-align:right}img{max-width:100%}"
            "</style></head><body><h1>tessiq report</h1>" +
            _table([x for x in samples if isinstance(x, Sample)]) +
            _table([x for x in samples if isinstance(x, PafSample)], PAF_COLUMNS) + "".join(sections) +
            "</body></html>\n")
    with open(output, "w", encoding="utf-8") as f:
        f.write(page)
    return pngs


def write_multiqc(paths: list[str], directory: str) -> list[str]:
    """MultiQC custom-content files for the samples: general statistics
    (mapped %, properly paired %, median identity) and line graphs of the
    histograms. Returns the paths written (`tessiq_*_mqc.json`)."""
    samples = [s for s in load_all(paths) if isinstance(s, Sample)]
    os.makedirs(directory, exist_ok=True)
    rows = {s.name: s.figures() for s in samples}
    general = {
        "id": "tessiq_general",
        "plot_type": "generalstats",
        "pconfig": [
            {"mapped_pct": {"title": "% Mapped", "namespace": "tessiq", "min": 0, "max": 100, "suffix": "%"}},
            {"proper_pct": {"title": "% Proper pairs", "namespace": "tessiq", "min": 0, "max": 100,
                            "suffix": "%"}},
            {"median_identity_pct": {"title": "Median identity", "namespace": "tessiq", "min": 0, "max": 100,
                                     "suffix": "%"}},
        ],
        "data": {n: {k: r[k] for k in ("mapped_pct", "proper_pct", "median_identity_pct") if k in r}
                 for n, r in rows.items()},
    }
    written = [os.path.join(directory, "tessiq_general_mqc.json")]
    with open(written[0], "w") as f:
        json.dump(general, f)
    graphs = [("mapq", "Mapping quality", "mapping quality", "mapq", 1.0),
              ("identity", "Identity", "identity (%)", "identity_permille", 0.1),
              ("read_length", "Mapped read length", "read length", "read_length_mapped", 1.0)]
    for key, title, xlab, field, scale in graphs:
        data = {s.name: {round(x, 3): y for x, y in zip(*_series(s.stats[field], scale))} for s in samples}
        doc = {"id": f"tessiq_{key}", "section_name": f"tessiq: {title}", "plot_type": "linegraph",
               "pconfig": {"id": f"tessiq_{key}_plot", "title": f"tessiq: {title}", "xlab": xlab, "ylab": "reads"},
               "data": data}
        path = os.path.join(directory, f"tessiq_{key}_mqc.json")
        with open(path, "w") as f:
            json.dump(doc, f)
        written.append(path)
    pairs = {s.name: {x: y for x, y in zip(*_series(s.stats["pairs"]["span_counts"]))}
             for s in samples if s.stats.get("pairs", {}).get("proper")}
    if pairs:
        doc = {"id": "tessiq_insert_size", "section_name": "tessiq: Insert sizes", "plot_type": "linegraph",
               "pconfig": {"id": "tessiq_insert_size_plot", "title": "tessiq: Insert sizes", "xlab": "fragment span",
                           "ylab": "pairs"}, "data": pairs}
        path = os.path.join(directory, "tessiq_insert_size_mqc.json")
        with open(path, "w") as f:
            json.dump(doc, f)
        written.append(path)
    return written
