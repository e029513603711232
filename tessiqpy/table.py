"""Mapping results as columns: what `Aligner.map_table` returns.

One row per mapping, queries in input order, as NumPy arrays that the
compiled core filled directly (no Python object per mapping). Texts are kept
as Arrow-style large binary columns (offsets, one byte buffer, validity), so
`to_arrow` hands them to pyarrow without copying the bytes.

>>> import random, tessiqpy
>>> rng = random.Random(3)
>>> genome = bytes(rng.choice(b"ACGT") for _ in range(20000))
>>> aligner = tessiqpy.Aligner(tessiqpy.Index.build([(b"chr1", genome)]))
>>> table = aligner.map_table([(b"r0", genome[5000:6000]), (b"r1", b"ACGT")])
>>> len(table), int(table.query_index[0]), int(table.target_start[0]), table.cigar[0]
(1, 0, 5000, b'1000M')
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Sequence, Union

import numpy as np
import numpy.typing as npt

from . import _tessiqpy

if TYPE_CHECKING:
    import pandas as pd
    import pyarrow as pa

__all__ = ["MappingTable", "StringColumn", "frame_dtypes"]

# The columns as the compiled core lays them out: (name, dtype, kind) in
# order, kind "scalar", "nullable" (-1 where the value is unknown) or "text".
COLUMN_SCHEMA: tuple[tuple[str, str, str], ...] = tuple(tuple(c) for c in _tessiqpy._io.column_schema())
SCALAR_COLUMNS = tuple(name for name, _, kind in COLUMN_SCHEMA if kind != "text")
STRING_COLUMNS = tuple(name for name, _, kind in COLUMN_SCHEMA if kind == "text")
SCALAR_DTYPES = {name: np.dtype(dtype) for name, dtype, kind in COLUMN_SCHEMA if kind != "text"}
_NULLABLE = frozenset(name for name, _, kind in COLUMN_SCHEMA if kind == "nullable")

# What `MappingTable.to_dict` gives for a column.
ColumnValues = Union[npt.NDArray[Any], "list[bytes | None]"]


def frame_dtypes(query_name: bool = True, query_len: bool = True) -> dict[str, Any]:
    """The columns of a pandas frame of mappings and their dtypes, in order:
    query_name and query_len (when asked for), then the table's columns.
    `MappingTable.to_pandas` and the Dask frame (`tessiqpy.dask.map_reads`)
    both have exactly these: numbers keep the table's dtypes (trans_strand
    and mate_strand are int8 with -1 where unknown), texts are pandas'
    ``string`` dtype with ``pd.NA`` where absent."""
    import pandas as pd

    text = pd.StringDtype("pyarrow")
    dtypes: dict[str, Any] = {}
    if query_name:
        dtypes["query_name"] = text
    if query_len:
        dtypes["query_len"] = np.dtype(np.uint64)
    dtypes.update(SCALAR_DTYPES)
    dtypes.update((name, text) for name in STRING_COLUMNS)
    return dtypes


def text_series(array: pa.Array) -> pd.Series:
    """A pyarrow text array as a pandas column of the frames' text dtype."""
    import pandas as pd
    import pyarrow as pa

    return pd.Series(array.cast(pa.large_string()).to_pandas(types_mapper={
        pa.large_string(): pd.StringDtype("pyarrow")}.get))


def pandas_frame(table: MappingTable, leading: dict[str, pd.Series], query_index_offset: int = 0) -> pd.DataFrame:
    """The frame of `table` after the `leading` columns (query_name,
    query_len), with the dtypes `frame_dtypes` gives; `query_index_offset`
    is added to query_index."""
    import pandas as pd

    cols = dict(leading)
    for name in SCALAR_COLUMNS:
        cols[name] = pd.Series(table[name])
    if query_index_offset:
        cols["query_index"] += np.uint64(query_index_offset)
    for name in STRING_COLUMNS:
        cols[name] = text_series(table[name].to_arrow())
    # A no-op where the columns have their dtypes already: makes sure the
    # frame has them whatever pandas infers.
    return pd.DataFrame(cols).astype(frame_dtypes("query_name" in leading, "query_len" in leading))


class StringColumn:
    """Texts of one column: row i is ``data[offsets[i]:offsets[i + 1]]``, or
    None where ``valid[i]`` is False."""

    __slots__ = ("offsets", "data", "valid")

    def __init__(self, offsets: np.ndarray, data: np.ndarray, valid: np.ndarray) -> None:
        self.offsets = offsets
        self.data = data
        self.valid = valid

    def __len__(self) -> int:
        return len(self.valid)

    def __getitem__(self, i: int) -> bytes | None:
        if not self.valid[i]:
            return None
        return self.data[self.offsets[i] : self.offsets[i + 1]].tobytes()

    def to_list(self) -> list[bytes | None]:
        """Every row as bytes (None where absent); makes one object per row."""
        raw = self.data.tobytes()
        bounds = self.offsets.tolist()
        return [raw[bounds[i] : bounds[i + 1]] if ok else None for i, ok in enumerate(self.valid.tolist())]

    def to_arrow(self) -> pa.LargeStringArray:
        """A pyarrow ``large_string`` array over the same buffers."""
        import pyarrow as pa

        n = len(self.valid)
        nulls = n - int(np.count_nonzero(self.valid))
        validity = pa.py_buffer(np.packbits(self.valid, bitorder="little")) if nulls else None
        return pa.Array.from_buffers(
            pa.large_string(), n, [validity, pa.py_buffer(self.offsets), pa.py_buffer(self.data)], null_count=nulls
        )

    def __repr__(self) -> str:
        return f"<StringColumn: {len(self)} rows, {len(self.data)} bytes>"


class MappingTable:
    """Columns of mapping results (see `Aligner.map_table`).

    Columns are named like the `Mapping` properties, with query_index (the
    query's position in the batch) first and sam_flag (the flag the SAM
    writer gives the record) after the other numbers. Numbers are NumPy
    arrays: strand is 0 forward, 1 reverse, and trans_strand the same or
    -1 where unknown. Texts are `StringColumn` objects. `COLUMN_SCHEMA`
    (from the compiled core) lists every column with its dtype; the
    annotations below are the same for type checkers.

    `to_pandas` makes a pandas DataFrame (with the query names when given),
    `to_arrow` a pyarrow Table, `to_dict` plain arrays and lists.
    """

    # Checked against the compiled core's schema by the tests.
    query_index: npt.NDArray[np.uint64]
    target_id: npt.NDArray[np.uint64]
    target_len: npt.NDArray[np.uint64]
    target_start: npt.NDArray[np.uint64]
    target_end: npt.NDArray[np.uint64]
    query_start: npt.NDArray[np.uint64]
    query_end: npt.NDArray[np.uint64]
    strand: npt.NDArray[np.uint8]
    score: npt.NDArray[np.int32]
    mapq: npt.NDArray[np.int32]
    is_primary: npt.NDArray[np.bool_]
    is_supplementary: npt.NDArray[np.bool_]
    is_spliced: npt.NDArray[np.bool_]
    trans_strand: npt.NDArray[np.int8]
    matches: npt.NDArray[np.uint64]
    block_len: npt.NDArray[np.uint64]
    edit_distance: npt.NDArray[np.uint32]
    divergence: npt.NDArray[np.float64]
    mate: npt.NDArray[np.int8]
    is_proper_pair: npt.NDArray[np.bool_]
    mate_target_start: npt.NDArray[np.uint64]
    mate_strand: npt.NDArray[np.int8]
    template_len: npt.NDArray[np.int64]
    sam_flag: npt.NDArray[np.uint16]
    target_name: StringColumn
    cigar: StringColumn
    cs: StringColumn
    md: StringColumn
    mate_target_name: StringColumn

    def __init__(self, columns: dict[str, npt.NDArray[Any]], rows: int) -> None:
        self._columns: dict[str, npt.NDArray[Any] | StringColumn]
        self._columns = {name: columns[name] for name in SCALAR_COLUMNS}
        for name in STRING_COLUMNS:
            self._columns[name] = StringColumn(
                columns[name + "_offsets"], columns[name + "_data"], columns[name + "_valid"]
            )
        self._rows = rows

    @property
    def column_names(self) -> list[str]:
        return list(self._columns)

    def __len__(self) -> int:
        return self._rows

    def __getattr__(self, name: str) -> Any:
        try:
            return self.__dict__["_columns"][name]
        except KeyError:
            raise AttributeError(name) from None

    def __getitem__(self, name: str) -> Any:
        return self._columns[name]

    def to_dict(self) -> dict[str, ColumnValues]:
        """Column name to values: numbers as NumPy arrays, texts as lists of
        bytes (None where absent), so that ``pd.DataFrame(table.to_dict())``
        has one value per cell."""
        return {name: col.to_list() if isinstance(col, StringColumn) else col
                for name, col in self._columns.items()}

    def to_pandas(self, query_names: Sequence[bytes | str] | None = None,
                  query_lengths: Sequence[int] | np.ndarray | None = None) -> pd.DataFrame:
        """The table as a ``pandas.DataFrame`` (needs pandas and pyarrow),
        with the columns and dtypes of the Dask frame (`frame_dtypes`):
        query_name first when `query_names` (the batch's names, in the order
        of the queries given to the aligner; bytes are read as UTF-8) are
        given, query_len when `query_lengths` (their lengths, in that order)
        are, then every column of the table: with both, the Dask frame's
        columns. Texts are pandas' ``string`` dtype (``pd.NA`` where
        absent).

        Raises ValueError when `query_names` or `query_lengths` has fewer
        values than the table's queries."""
        import pyarrow as pa

        leading: dict[str, pd.Series] = {}
        qi = self._columns["query_index"]
        assert isinstance(qi, np.ndarray)
        last = int(qi.max()) if len(qi) else -1
        for arg, given in (("query_names", query_names), ("query_lengths", query_lengths)):
            if given is not None and last >= len(given):
                raise ValueError(f"{arg} has {len(given)} values, but the table has rows of query {last} "
                                 "(counted from 0): give one for every query mapped")
        if query_names is not None:
            names = [n.decode() if isinstance(n, bytes) else n for n in query_names]
            leading["query_name"] = text_series(pa.array(names, pa.large_string()).take(pa.array(qi)))
        if query_lengths is not None:
            import pandas

            leading["query_len"] = pandas.Series(np.asarray(query_lengths, dtype=np.uint64)[qi])
        return pandas_frame(self, leading)

    def to_arrow(self) -> pa.Table:
        """The table as a ``pyarrow.Table`` (needs pyarrow); nullable columns
        (trans_strand) are null where unknown, texts are ``large_string``."""
        import pyarrow as pa

        arrays, names = [], []
        for name, col in self._columns.items():
            if isinstance(col, StringColumn):
                arrays.append(col.to_arrow())
            elif name in _NULLABLE:
                arrays.append(pa.array(col, mask=col < 0))
            else:
                arrays.append(pa.array(col))
            names.append(name)
        return pa.Table.from_arrays(arrays, names=names)

    def __repr__(self) -> str:
        return f"<MappingTable: {self._rows} rows, {len(self._columns)} columns>"
