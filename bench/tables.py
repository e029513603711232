#!/usr/bin/env python3
"""Renders the docs' benchmark tables from bench/results/*.json, in place,
between marker comments:

    <!-- table:NAME -->
    ...the table...
    <!-- /table -->

in README.md and docs/*.md. NAME is `headline` (README), `vs_peers-<genome>`
(full side-by-side tables) or `paired-<label>` (two builds of tessiq).
Running it twice changes nothing the second time.

    python bench/tables.py
"""

import json
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[1]
RESULTS = ROOT / "bench" / "results"


def load(name):
    return json.loads((RESULTS / f"{name}.json").read_text())


def vs_peers(name):
    rows = load(name)["rows"]
    out = ["| reads | tool | wall s | CPU s | RSS MB | reads/s | correct | q>=30 | err q>=30 | tessiq x |",
           "|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        x = "" if r["tessiq_x"] is None else f"{r['tessiq_x']:.1f}"
        out.append(f"| {r['reads']} | {r['tool']} | {r['wall_s']} | {r['cpu_s']:.2f} | {r['rss_mb']} | "
                   f"{r['reads_per_s']:,} | {r['correct']} | {r['q30']} | {r['err_q30']} | {x} |")
    return out


def headline(_):
    rows = load("vs_peers-ecoli")["rows"]
    out = ["| reads | tessiq | wall s | peer | wall s | tessiq x | correct (tessiq / peer) |",
           "|---|---|---|---|---|---|---|"]
    for ours, peer in zip(rows[0::2], rows[1::2]):
        out.append(f"| {ours['reads']} | {ours['tool'].replace('tessiq ', '')} | {ours['wall_s'].split()[0]} | "
                   f"{peer['tool']} | {peer['wall_s'].split()[0]} | {peer['tessiq_x']:.1f} | "
                   f"{ours['correct']} / {peer['correct']} |")
    return out


def paired(name):
    data = load(name)
    out = ["| genome | reads | preset | before s | after s | after/before (median) | range |",
           "|---|---|---|---|---|---|---|"]
    for r in data["rows"]:
        out.append(f"| {r['genome']} | {r['reads']} | {r['preset']} | {r['a_median']:.2f} | {r['b_median']:.2f} | "
                   f"{r['ratio_median']:.3f} | {r['ratio_min']:.3f}-{r['ratio_max']:.3f} |")
    return out


def pairs(name):
    rows = load(name)["rows"]
    out = ["| genome | mapper | correct | correct at mapq > 0 | correct at mapq 0 | properly paired "
           "| mapq >= 30 (wrong) | s | pairs/s |",
           "|---|---|---|---|---|---|---|---|---|"]
    for key, r in rows.items():
        genome, mapper = key.split(" | ")
        if mapper == "summary":
            out.append(f"| {genome} | tessiq x bwa mem {r['throughput_vs_bwa']:.2f}; pairing costs "
                       f"{r['pairing_cost']:.0%} over single-end | | | | | | | |")
            continue
        proper = f"{r['proper']:.2%}" if r["proper"] else "-"
        out.append(f"| {genome} | {mapper} | {r['correct']:.2%} | {r['correct_above_0']:,} of "
                   f"{r['mapq_above_0']:,} | {r['correct_at_0']:.2%} of {r['mapq_0']:,} | {proper} | {r['mapq30']:,} "
                   f"({r['wrong_mapq30']:.3%}) | {r['seconds']:.2f} | {r['pairs_per_s']:,.0f} |")
    return out


def render(name):
    if name == "headline":
        return headline(name)
    if name.startswith("vs_peers-"):
        return vs_peers(name)
    if name.startswith("paired-"):
        return paired(name)
    if name == "pairs":
        return pairs(name)
    raise SystemExit(f"unknown table {name!r}")


MARKED = re.compile(r"(<!-- table:(?P<name>[\w.-]+) -->\n)(?P<body>.*?)(<!-- /table -->)", re.S)


def main():
    for path in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        text = path.read_text()
        new = MARKED.sub(lambda m: m.group(1) + "\n".join(render(m.group("name"))) + "\n" + m.group(4), text)
        if new != text:
            path.write_text(new)
            print(f"updated {path.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
