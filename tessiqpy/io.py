"""Writing mapping results: SAM, PAF and (with pysam) BAM, and pysam records.

The text of every record is made by the compiled core; these classes only
hand it to a file. All writers take one query at a time with all of its
mappings, because the SAM flags (the representative record, supplementary
and secondary records) and SA tags depend on the whole set.

>>> import io, random, tessiqpy
>>> from tessiqpy.io import PafWriter
>>> rng = random.Random(2)
>>> genome = bytes(rng.choice(b"ACGT") for _ in range(20000))
>>> aligner = tessiqpy.Aligner(tessiqpy.Index.build([(b"chr1", genome)]))
>>> out = io.BytesIO()
>>> with PafWriter(out) as paf:
...     read = genome[100:1100]
...     paf.write(b"read1", read, aligner.map(b"read1", read))
>>> out.getvalue().split(b"\\t")[:9]
[b'read1', b'1000', b'0', b'1000', b'+', b'chr1', b'20000', b'100', b'1100']

A `MappingIterator` hands out each mapping once, so the writers refuse one
that was already iterated (it would write only what is left, or an unmapped
record). Keep results that are used twice as lists:

>>> results = [list(it) for it in aligner.map_batch([(b"read1", read)])]
>>> len(results[0])
1
>>> it = aligner.map(b"read1", read)
>>> first = list(it)
>>> PafWriter(io.BytesIO()).write(b"read1", read, it)
Traceback (most recent call last):
...
ValueError: the mappings of b'read1' were already iterated: a MappingIterator hands out each mapping once, so keep results that are used twice as lists (results = [list(it) for it in aligner.map_batch(queries)])
"""

from __future__ import annotations

import io
import os
import shlex
import sys
from typing import IO, TYPE_CHECKING, Any, Iterable, Sequence

from . import _tessiqpy
from ._tessiqpy import Aligner, Mapping, MappingIterator

if TYPE_CHECKING:
    from typing_extensions import Self

_io = _tessiqpy._io

__all__ = ["SamWriter", "PafWriter", "BamWriter", "bam_backend", "sam_header", "pysam_header", "to_pysam",
           "parse_read_group"]


def _version() -> str:
    from . import __version__

    return __version__


def _default_command_line() -> str:
    return " ".join(shlex.quote(a) for a in sys.argv) if sys.argv and sys.argv[0] else ""


def parse_read_group(line: str) -> tuple[str, str]:
    """The read-group line `line` ("@RG\\tID:run1\\tSM:s1", with tabs or the two
    characters backslash and t between fields) with real tabs, and its ID.
    Raises ValueError unless it is one @RG line with a non-empty ID field."""
    line = line.replace("\\t", "\t")
    fields = line.split("\t")
    if fields[0] != "@RG" or "\n" in line or "\r" in line:
        raise ValueError(f"read group must be one line starting with '@RG\\t', got {line!r}")
    ids = [f[3:] for f in fields[1:] if f.startswith("ID:")]
    if len(ids) != 1 or not ids[0]:
        raise ValueError(f"read group needs exactly one non-empty ID field, got {line!r}")
    return line, ids[0]


def sam_header(aligner: Aligner, command_line: str | None = None,
               read_group: str | Sequence[str] | None = None) -> str:
    """The SAM header for the aligner's targets: @HD (VN:1.6), one @SQ per
    target, the `read_group` line (see `parse_read_group`) if given, or
    each of several (a list: the read groups of unaligned BAM input, whose
    records carry their own RG tags), and @PG with `command_line` (default:
    this program's). Raises ValueError naming the name when two targets
    share one (SAM readers refuse such a header; the writers below make it,
    so they refuse such an aligner too)."""
    cl = _default_command_line() if command_line is None else command_line
    lines = [read_group] if isinstance(read_group, str) else list(read_group or [])
    rg = "\n".join(parse_read_group(line)[0] for line in lines) or None
    return _io.sam_header(aligner, cl, _version(), rg).decode()


def _record_group(read_group: str | Sequence[str] | None) -> str | None:
    """The ID that every record is tagged with: that of one read-group line;
    none for several (the records carry their own)."""
    return parse_read_group(read_group)[1] if isinstance(read_group, str) else None


def _mappings(mappings: Iterable[Mapping], query_name: bytes | str) -> list[Mapping]:
    """`mappings` as a list; refuses an iterator that was already iterated,
    which would write only the mappings left (or an unmapped record)."""
    if isinstance(mappings, MappingIterator) and mappings.consumed:
        raise ValueError(
            f"the mappings of {query_name!r} were already iterated: a MappingIterator hands out each mapping "
            "once, so keep results that are used twice as lists "
            "(results = [list(it) for it in aligner.map_batch(queries)])")
    return list(mappings)


def _is_text(dest: Any) -> bool:
    """Whether the file object `dest` takes str (sys.stdout, open(..., "w"))."""
    mode = getattr(dest, "mode", None)
    return isinstance(dest, io.TextIOBase) or (isinstance(mode, str) and "b" not in mode)


class _Writer:
    """A destination that is a path (opened, and closed by `close`) or a
    file object, binary or text (left open)."""

    def __init__(self, dest: str | os.PathLike[str] | IO[bytes] | IO[str]) -> None:
        self._file: Any
        self._text = False
        if hasattr(dest, "write"):
            self._file, self._owned = dest, False
            self._text = _is_text(dest)
        else:
            self._file, self._owned = open(dest, "wb"), True

    def write_bytes(self, data: bytes) -> None:
        if self._text:
            # Names are bytes as given: the text stream's own error handling
            # decides about bytes that are not UTF-8.
            self._file.write(data.decode("utf-8", "surrogateescape"))
        else:
            self._file.write(data)

    def close(self) -> None:
        if self._owned and not self._file.closed:
            self._file.close()
        else:
            self._file.flush()

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class SamWriter(_Writer):
    """Writes SAM: the header at once, then the records of each query.

    Args:
        dest: a path, or a file object, binary or text (such as sys.stdout).
        aligner: the aligner whose targets make the @SQ lines.
        command_line: the @PG command line (default: this program's).
        read_group: an @RG line (see `parse_read_group`): written in the header,
            and its ID tags every record (RG:Z).
    """

    def __init__(self, dest: str | os.PathLike[str] | IO[bytes] | IO[str], aligner: Aligner,
                 command_line: str | None = None, read_group: str | Sequence[str] | None = None) -> None:
        self._rg = _record_group(read_group)
        super().__init__(dest)
        self.write_bytes(sam_header(aligner, command_line, read_group).encode())

    def write(self, query_name: bytes | str, query_seq: bytes | str, mappings: Iterable[Mapping],
              query_qual: bytes | str | None = None) -> None:
        """Writes every record of one query, or an unmapped record when
        `mappings` is empty. `mappings` come best first, as the aligner
        returns them. Raises ValueError, writing nothing, when `query_qual`
        is given and not exactly as long as `query_seq` (SAM could only
        drop it), or when `mappings` is a `MappingIterator` that was
        already iterated (keep results used twice as lists)."""
        self.write_bytes(_io.format_sam(query_name, query_seq, _mappings(mappings, query_name), query_qual, self._rg))

    def write_pair(self, query_name: bytes | str, query_seq1: bytes | str, query_seq2: bytes | str,
                   mappings1: Iterable[Mapping], mappings2: Iterable[Mapping],
                   query_qual1: bytes | str | None = None, query_qual2: bytes | str | None = None) -> None:
        """Writes the records of both mates of a pair, mate 1's first, as the
        command line writes pairs: the pair's flags (0x1, 0x2 when properly
        paired, 0x8 and 0x20 for the mate, 0x40 or 0x80), the mate's primary
        place in RNEXT and PNEXT and the template length. `mappings1` and
        `mappings2` are the mates' results as `Aligner.map_pair` or
        `Aligner.map_pairs` return them (the pair is proper as their
        `is_proper_pair` says). Raises ValueError, writing nothing, as
        `write` does."""
        self.write_bytes(_io.format_sam_pair(query_name, query_seq1, query_seq2, _mappings(mappings1, query_name),
                                             _mappings(mappings2, query_name), query_qual1, query_qual2, self._rg))


class PafWriter(_Writer):
    """Writes PAF lines; a query without mappings writes nothing."""

    def write(self, query_name: bytes | str, query_seq: bytes | str, mappings: Iterable[Mapping],
              query_qual: bytes | str | None = None) -> None:
        """Writes one line per mapping of one query (`query_qual` is not
        used; it is accepted so that every writer takes the same call).
        Raises ValueError for an already iterated `MappingIterator`, as
        `SamWriter.write` does."""
        self.write_bytes(_io.format_paf(query_name, len(query_seq), _mappings(mappings, query_name)))


def _pysam():
    try:
        import pysam
    except ImportError:
        raise ImportError("BAM output and pysam records need pysam: pip install 'tessiqpy[pysam]'") from None
    return pysam


def pysam_header(aligner: Aligner, command_line: str | None = None,
                 read_group: str | Sequence[str] | None = None):
    """The SAM header as a ``pysam.AlignmentHeader``."""
    return _pysam().AlignmentHeader.from_text(sam_header(aligner, command_line, read_group))


def to_pysam(query_name: bytes | str, query_seq: bytes | str, mappings: Iterable[Mapping], header,
             query_qual: bytes | str | None = None) -> list:
    """The records of one query as ``pysam.AlignedSegment`` objects under
    `header` (see `pysam_header`), with the fields and tags `SamWriter`
    writes. Raises ValueError for an already iterated `MappingIterator`, as
    `SamWriter.write` does."""
    pysam = _pysam()
    text = _io.format_sam(query_name, query_seq, _mappings(mappings, query_name), query_qual).decode()
    return [pysam.AlignedSegment.fromstring(line, header) for line in text.splitlines()]


class BamWriter:
    """Writes BAM: with htslib when this build has it (`bam_backend()`
    says), in bulk in the compiled core; else through pysam (an optional
    dependency). A path ending in ``.cram`` writes CRAM against the
    aligner's reference (htslib only).

    Args:
        path: the output file.
        aligner: the aligner whose targets make the header.
        command_line: the @PG command line (default: this program's).
        read_group: an @RG line, as for `SamWriter` (`write_sam_text` takes
            records as they are).
        sort: sort by coordinate (in bounded memory: sorted runs spill to
            temporary files beside the output) and write a .bai (CRAM:
            .crai) index on `close`; needs htslib.
        threads: compression threads (htslib).
        cram: CRAM rather than BAM (default: when `path` ends in ``.cram``).
    """

    def __init__(self, path: str | os.PathLike[str], aligner: Aligner, command_line: str | None = None,
                 read_group: str | Sequence[str] | None = None, *, sort: bool = False, threads: int = 1,
                 cram: bool | None = None) -> None:
        self._rg = _record_group(read_group)
        self._aligner, self._cl, self._rg_line = aligner, command_line, read_group
        if cram is None:
            cram = os.fspath(path).endswith(".cram")
        self._core: Any = None
        self._file: Any = None
        self._header: Any = None
        if bam_backend() == "htslib":
            self._core = _io.BamOutput(os.fspath(path), sam_header(aligner, command_line, read_group), sort=sort,
                                       threads=threads, aligner=aligner, cram=cram)
            return
        if cram:
            raise ValueError("CRAM needs a build with htslib (install libhts-dev and reinstall tessiqpy)")
        if sort:
            raise ValueError("sorted BAM needs a build with htslib (install libhts-dev and reinstall tessiqpy)")
        self._file = _pysam().AlignmentFile(os.fspath(path), "wb", header=self.header)

    @property
    def header(self) -> Any:
        """The header as a ``pysam.AlignmentHeader`` (needs pysam)."""
        if self._header is None:
            self._header = pysam_header(self._aligner, self._cl, self._rg_line)
        return self._header

    def write_sam_text(self, text: bytes) -> None:
        """Writes SAM records given as text (lines without the header)."""
        if self._core is not None:
            self._core.write_sam_text(text)
            return
        from_string = _pysam().AlignedSegment.fromstring
        for line in bytes(text).decode().splitlines():
            self._file.write(from_string(line, self.header))

    def write(self, query_name: bytes | str, query_seq: bytes | str, mappings: Iterable[Mapping],
              query_qual: bytes | str | None = None) -> None:
        """Writes every record of one query, as `SamWriter.write` does."""
        self.write_sam_text(_io.format_sam(query_name, query_seq, _mappings(mappings, query_name), query_qual,
                                           self._rg))

    def write_pair(self, query_name: bytes | str, query_seq1: bytes | str, query_seq2: bytes | str,
                   mappings1: Iterable[Mapping], mappings2: Iterable[Mapping],
                   query_qual1: bytes | str | None = None, query_qual2: bytes | str | None = None) -> None:
        """Writes the records of both mates of a pair, mate 1's first, as
        `SamWriter.write_pair` does (the pair's flags, mate places and
        template length). Raises ValueError, writing nothing, as `write`
        does."""
        self.write_sam_text(_io.format_sam_pair(query_name, query_seq1, query_seq2,
                                                _mappings(mappings1, query_name), _mappings(mappings2, query_name),
                                                query_qual1, query_qual2, self._rg))

    def close(self) -> None:
        if self._core is not None:
            self._core.close()
        else:
            self._file.close()

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def bam_backend() -> str:
    """What writes BAM in this build: "htslib" or "pysam"."""
    return "htslib" if _io.BamOutput.available() else "pysam"

