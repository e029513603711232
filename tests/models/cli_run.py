"""Running the command in a subprocess, and FASTQ text for its inputs."""

import subprocess
import sys


def tessiq(*args, cwd):
    return subprocess.run([sys.executable, "-m", "tessiqpy", *map(str, args)], cwd=cwd, capture_output=True)


def fastq(records):
    """FASTQ text of (name, bases) pairs, every quality 'I'."""
    return "".join(f"@{n}\n{s}\n+\n{'I' * len(s)}\n" for n, s in records)
