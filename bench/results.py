"""Benchmark results as JSON under bench/results/, with what a reader needs
to compare them: when, on what machine, at which vector level tessiq ran,
and the script's arguments. bench/tables.py renders the docs' tables from
these files."""

import contextlib
import datetime
import json
import os
import pathlib
import platform
import sys

DIR = pathlib.Path(__file__).resolve().parent / "results"


def machine() -> dict:
    cpu = platform.processor()
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return {"cpu": cpu, "cores": os.cpu_count()}


def tessiq_level() -> str:
    try:
        import tessiqpy._testing as T

        return T.dp_level()
    except ImportError:
        return "unknown"


def save(name: str, data: dict) -> pathlib.Path:
    """Writes bench/results/<name>.json: `data` (rows as dicts) with the
    date, the machine, tessiq's vector level and the command line."""
    DIR.mkdir(exist_ok=True)
    out = DIR / f"{name}.json"
    record = {"date": datetime.date.today().isoformat(), "machine": machine(), "tessiq_isa": tessiq_level(),
              "command": " ".join(sys.argv), **data}
    out.write_text(json.dumps(record, indent=1) + "\n")
    return out


class _Tee:
    def __init__(self, stream, lines):
        self.stream, self.lines, self.partial = stream, lines, ""

    def write(self, text):
        self.stream.write(text)
        self.partial += text
        *done, self.partial = self.partial.split("\n")
        self.lines.extend(done)
        return len(text)

    def flush(self):
        self.stream.flush()


@contextlib.contextmanager
def recorded(name: str):
    """Saves what the block prints as bench/results/<name>.json ("lines"),
    for the benchmarks whose tables are printed text."""
    lines = []
    tee = _Tee(sys.stdout, lines)
    with contextlib.redirect_stdout(tee):
        yield
    if tee.partial:
        lines.append(tee.partial)
    save(name, {"benchmark": f"{name}", "lines": lines})
