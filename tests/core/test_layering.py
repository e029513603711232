"""Dependencies run one way: the core's layers include only the layers below
them (a reader of the chaining code never needs to know the facade), and
the sequence-file units do not include each other in a circle."""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "core" / "src"
# Lowest first. fasta and align are side by side: neither needs the other.
LAYERS = {"util": 0, "config": 1, "fasta": 2, "align": 2, "api": 3, "io": 4}


def includes():
    for path in sorted(SRC.rglob("*")):
        if path.suffix in (".h", ".cpp"):
            for line_no, inc in enumerate(re.findall(r'^#include "([^"]+)"', path.read_text(), re.M)):
                yield path.relative_to(SRC), inc


def test_every_source_is_in_a_layer():
    dirs = {p.relative_to(SRC).parts[0] for p in SRC.rglob("*") if p.suffix in (".h", ".cpp")}
    assert dirs <= set(LAYERS)


def test_no_layer_includes_a_higher_one():
    upward = []
    for path, inc in includes():
        own, other = path.parts[0], inc.split("/")[0]
        if other in LAYERS and LAYERS[other] > LAYERS[own]:
            upward.append(f"{path} includes {inc}")
        elif own in ("fasta", "align") and other in ("fasta", "align") and other != own:
            upward.append(f"{path} includes {inc}")
    assert upward == []


def unit_graph(directory):
    graph = {}
    for path, inc in includes():
        if path.parts[0] != directory or not inc.startswith(directory + "/"):
            continue
        unit, dep = str(path.with_suffix("")), str(pathlib.Path(inc).with_suffix(""))
        if unit != dep:
            graph.setdefault(unit, set()).add(dep)
    return graph


def cycle_in(graph):
    state = {}

    def visit(v, trail):
        state[v] = 1
        for w in graph.get(v, ()):
            if state.get(w) == 1:
                return trail[trail.index(w):] + [w] if w in trail else [v, w]
            if w not in state:
                found = visit(w, trail + [w])
                if found:
                    return found
        state[v] = 2
        return None

    for v in list(graph):
        if v not in state:
            found = visit(v, [v])
            if found:
                return found
    return None


@pytest.mark.parametrize("directory", ["util", "config", "fasta"])
def test_units_do_not_include_each_other_in_a_circle(directory):
    # a unit is a header and its source; a circle means two units that can
    # only be understood (and changed) together
    assert cycle_in(unit_graph(directory)) is None


PACKAGE = SRC.parents[1] / "tessiqpy"


def package_imports():
    """{module: the package's modules it imports}, function-level imports
    included (they hid a circle between the command and the Dask module)."""
    import ast

    graph = {}
    for path in PACKAGE.glob("*.py"):
        deps = set()
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                if node.module:
                    deps.add(node.module.split(".")[0])
                else:
                    deps.update(alias.name for alias in node.names)
        graph[path.stem] = deps & {p.stem for p in PACKAGE.glob("*.py")} - {path.stem}
    return graph


def test_python_modules_do_not_import_each_other_in_a_circle():
    graph = package_imports()
    assert cycle_in(graph) is None
    # the command is a top: only `python -m tessiqpy` starts it
    assert {m for m, deps in graph.items() if "cli" in deps} <= {"__main__"}
