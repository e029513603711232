"""Columnar results (Aligner.map_table) against the Mapping objects of
map_batch, and their Arrow form."""

import random

import numpy as np
import pytest

from tessiqpy import Aligner, Index, Preset, Strand
from tessiqpy.table import MappingTable, StringColumn
from sam_model import revcomp
from gene_fixture import four_exon_gene

SCALARS = ["target_id", "target_len", "target_start", "target_end", "query_start", "query_end", "strand", "score",
           "mapq", "is_primary", "is_supplementary", "is_spliced", "trans_strand", "matches", "block_len",
           "edit_distance", "divergence"]
TEXTS = ["target_name", "cigar", "cs", "md"]


def rand_seq(rng, n):
    return bytes(rng.choice(b"ACGT") for _ in range(n))


@pytest.fixture(scope="module")
def setup():
    rng = random.Random(8)
    repeat = rand_seq(rng, 2000)
    c1 = rand_seq(rng, 30000)
    c1 = c1[:5000] + repeat + c1[7000:]
    c2 = rand_seq(rng, 20000)
    c2 = c2[:9000] + repeat + c2[11000:]
    index = Index.build([(b"chr1", c1), (b"chr2", c2)])
    reads = [(b"empty", b""), (b"none", rand_seq(rng, 300))]
    for i in range(40):
        src = (c1, c2)[i % 2]
        st = rng.randrange(len(src) - 1200)
        q = src[st : st + rng.randint(100, 1200)]
        reads.append((f"r{i}".encode(), revcomp(q) if i % 3 == 0 else q))
    reads.append((b"rep", c1[5200:6800]))
    reads.append((b"chim", c1[20000:21000] + c2[2000:3000]))
    return index, reads


def expected_rows(aligner, reads):
    rows = []
    for qi, it in enumerate(aligner.map_batch(reads)):
        for m in it:
            row = {"query_index": qi}
            for f in SCALARS:
                v = getattr(m, f)
                if f in ("strand", "trans_strand"):
                    v = -1 if v is None else int(v)
                row[f] = v
            for f in TEXTS:
                row[f] = getattr(m, f)
            rows.append(row)
    return rows


@pytest.mark.parametrize("do_cs, do_md", [(True, True), (False, False)])
def test_columns_equal_the_mapping_properties(setup, do_cs, do_md):
    index, reads = setup
    aligner = Aligner(index, do_cs=do_cs, do_md=do_md)
    table = aligner.map_table(reads)
    assert isinstance(table, MappingTable)
    want = expected_rows(aligner, reads)
    assert len(table) == len(want) > len(reads) - 2
    got = []
    for i in range(len(table)):
        row = {"query_index": int(table.query_index[i])}
        for f in SCALARS:
            v = table[f][i]
            row[f] = float(v) if f == "divergence" else bool(v) if v.dtype == bool else int(v)
        for f in TEXTS:
            row[f] = table[f][i]
        got.append(row)
    assert got == want
    # Texts as lists, absent values as None, and no row for unmapped queries.
    assert table.cigar.to_list() == [r["cigar"] for r in want]
    assert (table.cs.to_list()[0] is None) == (not do_cs)
    assert {0, 1}.isdisjoint(set(table.query_index.tolist()))
    assert np.all(np.diff(table.query_index.astype(np.int64)) >= 0)


def test_column_types_and_flags(setup):
    index, reads = setup
    table = Aligner(index).map_table(reads)
    kinds = {"query_index": np.uint64, "target_start": np.uint64, "strand": np.uint8, "score": np.int32,
             "mapq": np.int32, "is_primary": np.bool_, "trans_strand": np.int8, "edit_distance": np.uint32,
             "divergence": np.float64, "sam_flag": np.uint16}
    for name, dtype in kinds.items():
        assert table[name].dtype == dtype, name
    s = table.target_name
    assert isinstance(s, StringColumn) and s.offsets.dtype == np.int64 and s.data.dtype == np.uint8
    assert len(s.offsets) == len(table) + 1 and s.offsets[0] == 0 and s.offsets[-1] == len(s.data)
    # sam_flag: reverse, secondary, and supplementary for every non-secondary
    # row of a query after its first one.
    seen = set()
    for i in range(len(table)):
        q, flag = int(table.query_index[i]), int(table.sam_flag[i])
        assert bool(flag & 16) == bool(table.strand[i])
        assert bool(flag & 256) == (not table.is_primary[i])
        if table.is_primary[i]:
            assert bool(flag & 2048) == (q in seen)
            seen.add(q)
    assert (table.sam_flag & 256).any() and (table.sam_flag & 2048).any()


@pytest.mark.parametrize("queries", [[], [(b"a", b"ACGT")], "reads"])
def test_columns_are_the_compiled_schema(setup, queries):
    """The arrays map_table hands over are the schema's columns, in its
    order, with its dtypes (texts as offsets, bytes and validity), also for
    an empty table."""
    from tessiqpy import _tessiqpy

    index, reads = setup
    table = Aligner(index).map_table(reads if queries == "reads" else queries)
    schema = _tessiqpy._io.column_schema()
    assert table.column_names == [name for name, _, _ in schema]
    for name, dtype, kind in schema:
        col = table[name]
        if kind == "text":
            assert (col.offsets.dtype, col.data.dtype, col.valid.dtype) == (np.int64, np.uint8, np.bool_), name
            assert len(col) == len(table), name
        else:
            assert col.dtype == np.dtype(dtype) and col.shape == (len(table),), name
            if kind == "nullable":
                assert col.min(initial=-1) >= -1, name


@pytest.mark.parametrize("queries", [[], [(b"a", b"")], [(b"a", b"ACGT")]])
def test_empty_tables(setup, queries):
    table = Aligner(setup[0]).map_table(queries)
    assert len(table) == 0 and table.query_index.shape == (0,)
    assert table.cigar.to_list() == [] and table.target_name.offsets.tolist() == [0]


@pytest.mark.parametrize("bad, exc", [("AC", TypeError), ([(b"a", "ACGT")], TypeError),
                                      ([(b"a", b"AC", b"x")], ValueError)])
def test_bad_queries(setup, bad, exc):
    with pytest.raises(exc):
        Aligner(setup[0]).map_table(bad)


def test_arrays_outlive_the_aligner_and_table(setup):
    index, reads = setup
    table = Aligner(index).map_table(reads)
    starts, cig = table.target_start, table.cigar
    expected = cig.to_list()
    del table
    import gc

    gc.collect()
    assert cig.to_list() == expected and int(starts.sum()) > 0


def test_arrow_table(setup):
    pa = pytest.importorskip("pyarrow")
    index, reads = setup
    aligner = Aligner(index, do_cs=False)
    table = aligner.map_table(reads)
    t = table.to_arrow()
    assert t.num_rows == len(table) and t.column_names == table.column_names
    assert t.schema.field("cigar").type == pa.large_string()
    want = expected_rows(aligner, reads)
    assert t.column("cigar").to_pylist() == [r["cigar"].decode() for r in want]
    assert t.column("cs").null_count == len(table)
    assert t.column("target_name").to_pylist() == [r["target_name"].decode() for r in want]
    assert t.column("query_start").to_pylist() == [r["query_start"] for r in want]
    assert t.column("trans_strand").null_count == len(table)


def test_pandas_frame(setup):
    """to_pandas against the Mapping objects: the query's name, numbers in
    the table's dtypes, texts as strings (NA where absent); to_dict's texts
    are one value per cell."""
    pd = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    from tessiqpy.table import frame_dtypes

    index, reads = setup
    aligner = Aligner(index, do_cs=False)
    table = aligner.map_table(reads)
    want = expected_rows(aligner, reads)
    names = [n.decode() for n, _ in reads]
    for given in ([n for n, _ in reads], names):  # bytes or str
        df = table.to_pandas(given)
        assert df.dtypes.to_dict() == frame_dtypes(query_len=False)
        assert list(df.columns) == ["query_name"] + table.column_names
        assert df["query_name"].tolist() == [names[r["query_index"]] for r in want]
    for f in ["query_index"] + SCALARS:
        assert df[f].tolist() == [r[f] for r in want], f
    for f in TEXTS:
        assert [None if v is pd.NA else v.encode() for v in df[f]] == [r[f] for r in want], f
    assert df["cs"].isna().all() and df["trans_strand"].dtype == np.int8
    plain = table.to_pandas()
    assert list(plain.columns) == table.column_names and plain.equals(df.drop(columns="query_name"))
    # One name short of the queries mapped.
    with pytest.raises(ValueError, match=f"^query_names has {len(reads) - 2} values, "):
        table.to_pandas(names[:-2])
    with_len = table.to_pandas(names, [len(q) for _, q in reads])
    assert with_len.dtypes.to_dict() == frame_dtypes()
    assert with_len["query_len"].tolist() == [len(reads[r["query_index"]][1]) for r in want]
    with pytest.raises(ValueError, match="^query_lengths has 1 values"):
        table.to_pandas(None, [5])
    empty = aligner.map_table([]).to_pandas([])
    assert len(empty) == 0 and empty.dtypes.to_dict() == frame_dtypes(query_len=False)

    cells = pd.DataFrame(table.to_dict())
    for f in TEXTS:
        assert cells[f].tolist() == [r[f] for r in want], f
    assert cells["target_start"].dtype == np.uint64


def test_spliced_transcript_strand_column():
    g, tx = four_exon_gene()
    aligner = Aligner(Index.build([(b"chr", bytes(g))], k=15, w=5), preset=Preset.Splice)
    table = aligner.map_table([(b"t", tx)])
    m = next(iter(aligner.map(b"t", tx)))
    assert bool(table.is_spliced[0]) and table.cigar[0].count(b"N") == 3
    assert int(table.trans_strand[0]) == (-1 if m.trans_strand is None else int(m.trans_strand))
    assert m.trans_strand in (Strand.Forward, Strand.Reverse)


def test_docstring_examples_run():
    import doctest

    import tessiqpy.io
    import tessiqpy.stats
    import tessiqpy.table

    for module in (tessiqpy.table, tessiqpy.io, tessiqpy.stats):
        result = doctest.testmod(module)
        assert result.attempted > 0 and result.failed == 0, module.__name__
