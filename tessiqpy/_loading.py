"""Loading a reference for mapping, shared by the command line and the Dask
workers: an aligner from a FASTA, FASTQ or index file, the presets by the
names the command takes (the core's own list), and the checks that turn a
reference that cannot be used into one line."""

from __future__ import annotations

import functools
import os
import struct
import sys

from . import _tessiqpy


class LoadError(Exception):
    """A reference or input that cannot be used, reported as one line."""


@functools.cache
def presets() -> dict:
    """Every preset by its command-line name (map-ont, sr, ...)."""
    return dict(_tessiqpy._io.presets())


def preset(name: str):
    """The Preset named `name` as the command line names it."""
    return presets()[name]


def check_readable(path: str, what: str) -> None:
    if path == "-":
        return
    if not os.path.exists(path):
        raise LoadError(f"cannot open {what} '{path}': No such file or directory")
    if os.path.isdir(path):
        raise LoadError(f"cannot open {what} '{path}': Is a directory")
    if not os.access(path, os.R_OK):
        raise LoadError(f"cannot open {what} '{path}': Permission denied")


def _first_duplicate(names) -> str | None:
    seen = set()
    for name in names:
        if name in seen:
            return name
        seen.add(name)
    return None


def refuse_duplicates(names, path: str) -> None:
    # Records on either copy could not say which one they mean, and SAM
    # readers refuse a header with the name twice.
    dup = _first_duplicate(names)
    if dup is not None:
        raise LoadError(f"reference '{path}' has more than one sequence named '{dup}'")


def reason(e: OSError) -> str:
    """The system's text of a failure reported by the extension (whose
    message may hold a temporary file's name)."""
    if e.errno:
        return os.strerror(e.errno)
    text = str(e)
    return text.rsplit(": ", 1)[-1] if ": " in text else text


def load_aligner(path: str, preset, preset_name: str | None = None, mmap: bool = True):
    """An aligner from a FASTA file, a FASTQ file (its reads are the targets,
    as read overlaps need; read strictly) or an index file, chosen by the
    file's first bytes (FASTA and FASTQ plain or gzip; the index is built as
    the file is read, with the preset's k, w and compression). A reference
    with two sequences of one name is refused. With `preset_name`, an index
    file built with other k, w or compression than the preset's gives one
    warning line on standard error (the index's are used). An index file of
    the mapped format is mapped in place unless `mmap` is false."""
    from . import Aligner

    check_readable(path, "reference")
    with open(path, "rb") as f:
        head = f.read(4)
    if not head:
        raise LoadError(f"reference '{path}' is empty")
    index_file = not (head[:1] in (b">", b"@") or head[:2] == b"\x1f\x8b")
    try:
        if not index_file:
            aligner = _tessiqpy._io.reference_aligner(path, preset)
        else:
            aligner = Aligner.from_index(path, preset=preset, mmap=mmap)
    except OSError as e:
        text = str(e)
        raise LoadError(text if path in text else f"reference '{path}': {text}") from None
    names = aligner.seq_names
    if not names:
        raise LoadError(f"no sequences in reference '{path}'")
    refuse_duplicates(names, path)
    if index_file and preset_name is not None:
        warn_other_sketch(path, _tessiqpy._io.sketch_params(aligner), preset, preset_name)
    return aligner


def warn_other_sketch(path: str, index_params, preset, preset_name: str) -> None:
    """One line on standard error when the index was built with other k, w
    or homopolymer compression than the preset indexes with: the index's
    are used, and the mappings differ from what the preset gives."""
    wanted = tuple(_tessiqpy._io.preset_sketch_params(preset))
    if tuple(index_params) == wanted:
        return

    def show(k, w, hpc):
        return f"k={k}, w={w}, homopolymer compression {'on' if hpc else 'off'}"

    sys.stderr.write(f"tessiq: warning: index '{path}' was built with {show(*index_params)}; preset "
                     f"{preset_name} indexes with {show(*wanted)}; mapping with the index's\n")


def index_file_params(path: str):
    """(k, w, homopolymer compression) from the header of an index file of
    one of this system's own formats, or None for other files."""
    try:
        with open(path, "rb") as f:
            head = f.read(40)
    except OSError:
        return None
    if len(head) >= 40 and head[:4] == b"TQIM":
        k, w, hpc = struct.unpack_from("<QQQ", head, 16)
        return (k, w, bool(hpc)) if hpc <= 1 else None
    if len(head) < 21 or head[:4] != b"TMMI" or head[20] > 1:
        return None
    k, w = struct.unpack_from("<QQ", head, 4)
    return k, w, bool(head[20])


def limit_secondaries(aligner, best_n: int | None) -> None:
    """At most `best_n` secondary alignments per read (None: the preset's)."""
    if best_n is None:
        return
    options = aligner.options
    filtering = options.filtering
    filtering.best_n = best_n
    options.filtering = filtering
    aligner.options = options


