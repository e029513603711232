"""`tessiq report`: statistics files of two runs (single reads, and pairs)
become one HTML page with a row per sample and plots, the plots as PNG
files beside it, and MultiQC custom-content files that MultiQC itself
turns into a tessiq section with general-statistics columns."""

import base64
import os
import json
import random
import re
import shutil
import subprocess

import pytest

from cli_run import fastq, tessiq
from sam_model import revcomp

pytest.importorskip("matplotlib")


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Statistics of a single-end run (sample 'lane1') and of a paired run
    (sample 'lane2') on a random two-target genome."""
    d = tmp_path_factory.mktemp("report")
    rng = random.Random(8)
    genome = {n: "".join(rng.choice("ACGT") for _ in range(L)) for n, L in (("chrA", 50000), ("chrB", 30000))}
    (d / "ref.fa").write_text("".join(f">{n}\n{s}\n" for n, s in genome.items()))
    reads, m1, m2 = [], [], []
    for i in range(400):
        name, seq = rng.choice(list(genome.items()))
        a = rng.randrange(0, len(seq) - 500)
        reads.append((f"r{i}", seq[a:a + rng.randrange(80, 150)]))
        span = rng.randrange(280, 320)
        m1.append((f"p{i}/1", seq[a:a + 100]))
        m2.append((f"p{i}/2", revcomp(seq[a + span - 100:a + span])))
    reads += [(f"junk{i}", "".join(rng.choice("ACGT") for _ in range(120))) for i in range(20)]
    (d / "r.fq").write_text(fastq(reads))
    (d / "p_1.fq").write_text(fastq(m1))
    (d / "p_2.fq").write_text(fastq(m2))
    for args in (["--stats", "lane1.json", "-o", "a.paf", "ref.fa", "r.fq"],
                 ["--stats", "lane2.json", "-o", "b.paf", "ref.fa", "p_1.fq", "p_2.fq"]):
        p = tessiq("map", "-x", "sr", *args, cwd=d)
        assert p.returncode == 0, p.stderr
    return d


def test_report_page_table_and_plots(runs, tmp_path):
    p = tessiq("report", "-o", tmp_path / "r.html", runs / "lane1.json", runs / "lane2.json", cwd=tmp_path)
    assert p.returncode == 0 and p.stderr == b"", p.stderr
    page = (tmp_path / "r.html").read_text()
    rows = re.findall(r"<tr><th>(lane\d)</th>(.*?)</tr>", page)
    assert [r[0] for r in rows] == ["lane1", "lane2"]
    st1 = json.loads((runs / "lane1.json").read_text())
    assert f"<td>{100 * st1['mapped'] / st1['reads']:.2f}</td>" in rows[0][1]
    assert "<td>100.00</td>" in rows[1][1]  # properly paired
    from PIL import Image

    images = re.findall(r"src='data:image/png;base64,([^']+)'", page)
    pngs = sorted(tmp_path.glob("r.*.png"))
    names = {p.name for p in pngs}
    assert {"r.mapq.png", "r.identity.png", "r.insert_size.png", "r.coverage.lane1.png",
            "r.coverage.lane2.png"} <= names
    assert len(images) == len(pngs)
    for png in pngs:
        with Image.open(png) as im:
            im.verify()
        with Image.open(png) as im:
            assert im.format == "PNG" and im.size == (800, 400)
    assert sorted(base64.b64decode(i) for i in images) == sorted(p.read_bytes() for p in pngs)


@pytest.mark.skipif(not shutil.which("chromium"), reason="needs chromium")
def test_the_page_renders_in_a_browser(runs, tmp_path):
    """Headless Chromium opens the page with no console error and draws
    it: the screenshot is a real picture (many colours, the plots' lines
    among them), not an empty or broken page."""
    from PIL import Image

    p = tessiq("report", "-o", tmp_path / "r.html", runs / "lane1.json", runs / "lane2.json", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    shot = tmp_path / "shot.png"
    b = subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                        "--enable-logging=stderr", "--v=0", "--window-size=1000,3000",
                        f"--screenshot={shot}", (tmp_path / "r.html").as_uri()],
                       capture_output=True, text=True, timeout=120, cwd=tmp_path,
                       # Not the sanitizer runtime a sanitizer run preloads: the browser is not ours.
                       env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
    assert shot.exists(), b.stderr
    assert "Uncaught" not in b.stderr and "CONSOLE" not in b.stderr, b.stderr
    with Image.open(shot) as im:
        colours = im.convert("RGB").getcolors(1 << 20)
    assert colours is not None and len(colours) > 50
    # matplotlib's first line colour, tab:blue, is drawn: the plots' data,
    # not only the legends' short lines.
    blue = sum(n for n, (r, g, b_) in colours if abs(r - 31) + abs(g - 119) + abs(b_ - 180) < 40)
    assert blue > 2000, blue


@pytest.mark.skipif(not shutil.which("multiqc"), reason="needs multiqc")
def test_multiqc_shows_a_tessiq_section(runs, tmp_path):
    p = tessiq("report", "-o", tmp_path / "r.html", "--multiqc", tmp_path / "mq", runs / "lane1.json",
               runs / "lane2.json", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    q = subprocess.run(["multiqc", "--no-ansi", "-f", "-o", tmp_path / "out", tmp_path / "mq"], capture_output=True,
                       text=True)
    assert q.returncode == 0, q.stderr
    general = (tmp_path / "out" / "multiqc_data" / "multiqc_general_stats.txt").read_text().splitlines()
    header = general[0].split("\t")
    assert any("mapped_pct" in h for h in header) and any("proper_pct" in h for h in header)
    samples = {line.split("\t")[0] for line in general[1:]}
    assert samples == {"lane1", "lane2"}
    report = (tmp_path / "out" / "multiqc_report.html").read_text()
    assert "tessiq: Mapping quality" in report and "tessiq: Insert sizes" in report


def test_assembly_paf_gives_a_dot_plot(runs, tmp_path):
    """Contigs of the genome (one reversed, one mutated) mapped with asm5:
    their PAF gives a dot plot and a table row beside a statistics file."""
    rng = random.Random(2)
    ref = (runs / "ref.fa").read_text().split("\n")
    chr_a = ref[1]
    contigs = {"c1": chr_a[1000:21000], "c2": revcomp(chr_a[25000:45000]),
               "c3": "".join(c if rng.random() > 0.01 else rng.choice("ACGT") for c in ref[3][2000:28000])}
    (tmp_path / "asm.fa").write_text("".join(f">{n}\n{s}\n" for n, s in contigs.items()))
    p = tessiq("map", "-x", "asm5", "-o", tmp_path / "asm.paf", runs / "ref.fa", tmp_path / "asm.fa", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    p = tessiq("report", "-o", tmp_path / "r.html", runs / "lane1.json", tmp_path / "asm.paf", cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    page = (tmp_path / "r.html").read_text()
    (row,) = re.findall(r"<tr><th>asm</th>(.*?)</tr>", page)
    assert re.findall(r"<td>([^<]*)</td>", row)[:2] == ["3", "3"]
    from PIL import Image

    with Image.open(tmp_path / "r.dotplot.asm.png") as im:
        assert im.format == "PNG" and im.size == (600, 600)
    assert "Dot plot: asm" in page and "<tr><th>lane1</th>" in page


@pytest.mark.parametrize("content,error", [
    (b"", "is empty"),
    (b'{"format": "tessiq-stats", "version": 7}', "version 7; this tessiq reads version 1"),
    (b"@HD\tVN:1.6\n@SQ\tSN:c\tLN:10\n", "holds no alignment records"),
    (__import__("gzip").compress(b"BAM\x01" + bytes(40)), "x.json"),
    (b"@SQ\tSN:c\tLN:10\nr\t0\td\t1\t60\t4M\t*\t0\t0\tACGT\tIIII\n", "line 2: a record on 'd'"),
    (b'{"reads": 3}', "is not a statistics file"),
    (b"r\t100\t0\t100\t+\tchr\t1000\t0\t100\t100\t100\n", "neither a statistics file"),
    (b"{not json", "its JSON cannot be read"),
    (b"r\t100\t0\t100\t+\tchr\t1000\t0\t100\t100\t100\t60\nr\t100\t0\tx\t+\tc\t1\t0\t1\t1\t1\t60\n",
     "line 2 is not a PAF line"),
])
def test_files_that_are_not_statistics(tmp_path, content, error):
    (tmp_path / "x.json").write_bytes(content)
    p = tessiq("report", "-o", tmp_path / "r.html", tmp_path / "x.json", cwd=tmp_path)
    assert p.returncode == 1 and p.stderr.decode().count("\n") == 1 and error in p.stderr.decode(), p.stderr
    assert not (tmp_path / "r.html").exists()
