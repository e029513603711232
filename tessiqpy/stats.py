"""Statistics of a mapping run, as `tessiq map --stats` writes them: reads
in, mapped and unmapped, secondary and supplementary records, mapping
quality, identity and length histograms, coverage per target in bins of
10,000 bases, introns and their motifs, and for pairs the pair tally.

The command and `tessiqpy.dask.write_reads(stats=True)` gather them while
they write; in your own program, add each query's results:

>>> import random, tessiqpy
>>> from tessiqpy.stats import RunStats
>>> rng = random.Random(2)
>>> genome = bytes(rng.choice(b"ACGT") for _ in range(20000))
>>> aligner = tessiqpy.Aligner(tessiqpy.Index.build([(b"chr1", genome)]))
>>> stats = RunStats()
>>> for name, seq in [(b"r1", genome[100:1100]), (b"r2", genome[5000:6000])]:
...     stats.add(aligner, seq, aligner.map(name, seq))
>>> d = stats.to_dict(aligner)
>>> d["reads"], d["mapped"], d["targets"][0]["aligned_bases"]
(2, 2, [2000, 0])

Statistics merge in any order (`merge`) and pickle, so parts made in
other processes add up to one run's. The fields are described in the
docs (formats, run statistics).
"""

from __future__ import annotations

import json
from typing import Any, Iterable

from . import _tessiqpy
from ._tessiqpy import Aligner, Mapping

__all__ = ["RunStats"]


class RunStats:
    """A run's statistics so far."""

    def __init__(self) -> None:
        self._core = _tessiqpy._io.RunStats()

    @classmethod
    def _of(cls, core: Any) -> "RunStats":
        out = cls.__new__(cls)
        out._core = core
        return out

    @property
    def reads(self) -> int:
        return int(self._core.reads)

    @property
    def mapped(self) -> int:
        return int(self._core.mapped)

    def add(self, aligner: Aligner, query_seq: bytes | str, mappings: Iterable[Mapping]) -> None:
        """Adds one query and its mappings, best first as the aligner returns
        them (a list, or a MappingIterator not yet iterated)."""
        from .io import _mappings

        self._core.add(aligner, query_seq, _mappings(mappings, "this query"))

    def merge(self, other: "RunStats") -> None:
        """Adds the statistics of other queries (other batches or processes)."""
        self._core.merge(other._core)

    def to_json(self, aligner: Aligner) -> str:
        """The statistics as `tessiq map --stats` writes them; the aligner
        names the targets."""
        return str(self._core.to_json(aligner))

    def to_dict(self, aligner: Aligner) -> dict[str, Any]:
        return dict(json.loads(self.to_json(aligner)))
