"""The type stubs against the compiled module, and the README's examples
through a type checker (a user's editor sees what mypy sees)."""

import ast
import pathlib
import re
import subprocess
import sys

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
