"""The type stubs against the compiled module, and the README's examples
through a type checker (a user's editor sees what mypy sees)."""

import ast
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import tessiqpy
import tessiqpy._tessiqpy as compiled

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = pathlib.Path(tessiqpy.__file__).with_name("_tessiqpy.pyi")


def stub_tree():
    return ast.parse(STUB.read_text())


def test_stub_all_is_the_compiled_modules():
    tree = stub_tree()
    listed = next(
        ast.literal_eval(node.value) for node in tree.body
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "__all__" for t in node.targets)
    )
    assert listed == list(compiled.__all__)
    defined = {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    assert set(compiled.__all__) <= defined
    # everything public the stub defines exists in the module
    assert {n for n in defined if not n.startswith("_")} <= set(dir(compiled))


def test_stub_classes_have_the_compiled_members():
    """Every public method, property and constant of a stub class exists on
    the compiled class, and the other way round (members inherited from a
    base class such as BaseException aside)."""
    differ = {}
    for node in stub_tree().body:
        if not isinstance(node, ast.ClassDef) or node.name.startswith("_"):
            continue
        cls = getattr(compiled, node.name)
        stub = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        stub |= {n.target.id for n in node.body if isinstance(n, ast.AnnAssign) and isinstance(n.target, ast.Name)}
        stub |= {t.id for n in node.body if isinstance(n, ast.Assign) for t in n.targets if isinstance(t, ast.Name)}
        inherited = set().union(*(dir(base) for base in cls.__mro__[1:]))
        real = {m for m in dir(cls) if m not in inherited or m in vars(cls)}
        public = lambda names: {m for m in names if not m.startswith("_")}  # noqa: E731
        if public(stub) != public(real):
            differ[node.name] = (sorted(public(stub) - public(real)), sorted(public(real) - public(stub)))
    assert differ == {}


def readme_python_blocks():
    return re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)


def test_readme_examples_type_check(tmp_path):
    pytest.importorskip("mypy")
    blocks = readme_python_blocks()
    assert blocks
    # one script: later examples use the names the first one makes
    script = tmp_path / "readme_examples.py"
    script.write_text("\n".join(blocks))
    # run outside the repository so that the installed package (with its
    # stubs) is checked, as a user's checker sees it
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--ignore-missing-imports", str(script)],
        cwd=tmp_path, capture_output=True, text=True,
    )
    assert out.returncode == 0, out.stdout + out.stderr


def stub_class(name):
    return next(n for n in stub_tree().body if isinstance(n, ast.ClassDef) and n.name == name)


def compiled_properties(cls):
    """Property name to return type, as the compiled signature gives it, in
    definition order."""
    out = {}
    for name, member in vars(cls).items():
        if isinstance(member, property):
            sig = member.fget.__nb_signature__[0][0]
            out[name] = sig.rsplit("->", 1)[1].strip()
    return out


def test_mapping_stub_properties_are_the_compiled_ones_in_order_with_their_types():
    stub = {
        n.name: ast.unparse(n.returns) for n in stub_class("Mapping").body
        if isinstance(n, ast.FunctionDef) and any(getattr(d, "id", None) == "property" for d in n.decorator_list)
    }
    assert list(stub.items()) == list(compiled_properties(compiled.Mapping).items())


# What a column of each kind and dtype holds as a Mapping property.
PROPERTY_TYPE = {("scalar", "bool"): "bool", ("scalar", "float64"): "float", ("scalar", "uint8"): "Strand",
                 ("nullable", "int8"): "Strand | None", ("text", "bytes"): ("bytes", "bytes | None")}
TABLE_ONLY = ("query_index", "sam_flag")  # the query's position in its batch; the flag the SAM writer gives


def test_columns_follow_the_mapping_fields_and_the_table_annotations():
    schema = [tuple(c) for c in compiled._io.column_schema()]
    names = [n for n, _, _ in schema]
    kinds = [k for _, _, k in schema]
    assert len(set(names)) == len(names) and set(kinds) <= {"scalar", "nullable", "text"}
    # numbers (query_index first, sam_flag last), then texts
    assert names[0] == "query_index" and names[kinds.index("text") - 1] == "sam_flag"
    assert kinds == sorted(kinds, key=lambda k: k == "text")
    for _, dtype, kind in schema:
        if kind != "text":
            np.dtype(dtype)

    # A column per field of the record, in the record's order, and no other
    # (cigar_ops is the CIGAR column seen as elements).
    props = compiled_properties(compiled.Mapping)
    fields = [n for n in props if n != "cigar_ops"]
    columns = [n for n in names if n not in TABLE_ONLY]
    assert sorted(columns) == sorted(fields)
    numbers = [n for n, _, k in schema if k != "text" and n not in TABLE_ONLY]
    assert [n for n in fields if n in numbers] == numbers
    assert [n for n in fields if n not in numbers] == [n for n, _, k in schema if k == "text"]
    for name, dtype, kind in schema:
        if name in TABLE_ONLY:
            continue
        want = PROPERTY_TYPE.get((kind, dtype), "int")
        assert props[name] in (want if isinstance(want, tuple) else (want,)), name
        if want == "int":
            assert kind == "scalar" and np.issubdtype(np.dtype(dtype), np.integer), name

    # The annotations type checkers read: the same columns, dtypes and order.
    from tessiqpy.table import COLUMN_SCHEMA, MappingTable

    assert list(COLUMN_SCHEMA) == schema
    annotated = list(MappingTable.__annotations__.items())
    assert [n for n, _ in annotated] == names
    for (name, note), (_, dtype, kind) in zip(annotated, schema):
        if kind == "text":
            assert note == "StringColumn", name
        else:
            m = re.fullmatch(r"npt\.NDArray\[np\.(\w+)\]", note)
            assert m and np.dtype(getattr(np, m.group(1))) == np.dtype(dtype), (name, note)


# What a user's checker should infer for the public API (strict mode, no
# error): assert_type fails the check when a stub or annotation says less.
API_TYPES = '''
import io
import sys

import dask.dataframe as dd
import numpy as np
import numpy.typing as npt
import pyarrow as pa
from typing_extensions import assert_type

import tessiqpy
import tessiqpy.dask as td
from tessiqpy import Aligner, FastxReader, Index, Mapping, MappingIterator, Record
from tessiqpy.table import MappingTable, StringColumn

sketcher = tessiqpy.MinimizerSketcher(k=5, w=3)
assert_type(sketcher.sketch_array(b"ACGTACGT"), npt.NDArray[np.uint64])
assert_type(sketcher.sketch_array(b"ACGTACGT", decoded=False), npt.NDArray[np.uint64])
columns = sketcher.sketch_array(b"ACGTACGT", decoded=True)
assert_type(columns["hash"], npt.NDArray[np.uint64])
assert_type(columns["position"], npt.NDArray[np.uint32])
assert_type(tessiqpy.SyncmerSketcher(k=5, s=3).sketch_array(b"ACGT", decoded=True)["strand"], npt.NDArray[np.uint8])
assert_type(tessiqpy.RandstrobeSketcher(k=5, w_min=2, w_max=4).sketch_array(b"ACGT"), npt.NDArray[np.uint64])

aligner = Aligner(Index.build([(b"chr1", b"ACGT" * 500)]))
it = aligner.map(b"q", b"ACGTACGT")
assert_type(it.consumed, bool)
assert_type(list(it), list[Mapping])
assert_type(aligner.map_batch([(b"q", b"ACGT")]), list[MappingIterator])
table = aligner.map_table([(b"q", b"ACGT")])
assert_type(table, MappingTable)
assert_type(table.target_start, npt.NDArray[np.uint64])
assert_type(table.trans_strand, npt.NDArray[np.int8])
assert_type(table.divergence, npt.NDArray[np.float64])
assert_type(table.cigar, StringColumn)
assert_type(table.cigar.to_list(), list[bytes | None])
assert_type(table.to_arrow(), pa.Table)
assert_type(table.to_dict()["cigar"], npt.NDArray[Any] | list[bytes | None])

with FastxReader("reads.fq") as reader:
    assert_type(reader, FastxReader)
    for record in reader:
        assert_type(record, Record)

with tessiqpy.io.SamWriter(sys.stdout, aligner) as sam:
    sam.write(b"q", b"ACGT", [])
with tessiqpy.io.PafWriter(io.BytesIO()) as paf:
    paf.write(b"q", b"ACGT", aligner.map(b"q", b"ACGT"))

frame = td.map_reads("ref.tmi", ["reads.fq"], preset="map-ont")
assert_type(frame, dd.DataFrame)
summary = td.write_reads("ref.tmi", "reads.fq", "out.paf", preset=tessiqpy.Preset.MapOnt)
assert_type(summary, dict[str, Any])
assert_type(td.aligner_loads(), dict[td.AlignerSetup, int])
'''


def test_public_api_types_in_strict_mode(tmp_path):
    pytest.importorskip("mypy")
    pytest.importorskip("dask")
    script = tmp_path / "api_types.py"
    script.write_text("from typing import Any\n" + API_TYPES)
    out = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--strict", "--ignore-missing-imports", str(script)],
        cwd=tmp_path, capture_output=True, text=True,
    )
    assert out.returncode == 0, out.stdout + out.stderr
