"""docs/api.md's tables of the kinds of batch that Engine.run takes and refuses, checked against
the module and against the type stub: every example of the tables is run, and those written
without numpy are type-checked."""

import pathlib
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

import _vyn_core as vyn

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "benchmarks"))
import kinds  # noqa: E402

TEXT = (ROOT / "docs" / "api.md").read_text(encoding="utf-8")
ACCEPTED = kinds.table(TEXT, kinds.ACCEPTED_HEADER)
REFUSED = kinds.table(TEXT, kinds.REFUSED_HEADER)
ROWS = [[0.25 * i - 3.5 + j for i in range(10)] for j in range(4)]


@pytest.fixture
def names():
    return kinds.namespace(ROWS)


def plainly(batch):
    """The batch as lists of Python floats, read by Python's own iteration and float()."""
    return [[float(np.real(x)) for x in row] for row in batch]


@pytest.mark.parametrize("kind, example", [(kind, example) for kind, example, _ in ACCEPTED])
def test_each_kind_the_docs_list_runs_as_its_rows_would(engine, names, kind, example):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        expected = engine.run(plainly(eval(example, names)))
        assert engine.run(eval(example, names)) == expected
    assert len(expected) == len(ROWS)


@pytest.mark.parametrize("kind, example, raised", [(kind, example, cells[0]) for kind, example, cells in REFUSED])
def test_each_kind_the_docs_refuse_raises_what_they_say(engine, names, kind, example, raised):
    with pytest.raises(Exception) as refused:
        engine.run(eval(example, names))
    assert f"`{type(refused.value).__name__}`" == raised, refused.value


def test_a_dict_items_view_is_a_batch_of_pairs(engine):
    with pytest.raises(vyn.EngineException, match="Input row 0 has 2 values"):
        engine.run({0.5: 0.5}.items())


def test_the_tables_name_every_kind_the_rule_names(names):
    def types(table):
        return {type(eval(example, names)).__name__ for _, example, _ in table}

    assert {"ndarray", "list", "tuple", "deque", "generator", "map", "zip", "dict_keys", "dict_values",
            "list_iterator", "list_reverseiterator", "islice", "repeat", "_deque_iterator"
            } - types(ACCEPTED) == set()
    assert {"set", "dict", "str", "bytes", "memoryview", "ndarray"} - types(REFUSED) == set()


# The examples that need no numpy, each type-checked as the argument of run. A bytes row is left
# out: bytes is a sequence of integers to a type checker, so no stub can refuse it as a row.
TYPE_CHECKED = """\
import array
import collections
import itertools

import _vyn_core as vyn

engine = vyn.Engine(vyn.Device.CPU)
rows: list[list[float]] = [[0.5] * 10]
"""
UNTYPABLE = {"[bytes(10) for r in rows]"}


def python_examples(table):
    helpers = re.compile(r"\b(a|np|Sub|RowList|RowSequence|RowIterable|Point)\b")
    return [example for _, example, _ in table if not helpers.search(example) and example not in UNTYPABLE]


def test_type_checker_takes_each_python_kind_the_module_takes_and_flags_each_it_refuses(tmp_path):
    pytest.importorskip("mypy", reason="mypy (test group) is not installed")
    taken, refused = python_examples(ACCEPTED), python_examples(REFUSED)
    lines = [f"engine.run({example})" for example in taken + refused]
    script = TYPE_CHECKED + "\n".join(lines) + "\n"
    (tmp_path / "script.py").write_text(script, encoding="utf-8")
    (tmp_path / "_vyn_core.pyi").write_text((ROOT / "_vyn_core.pyi").read_text(encoding="utf-8"), encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "script.py",
         "_vyn_core.pyi"],
        cwd=tmp_path, capture_output=True, text=True,
    )
    first = TYPE_CHECKED.count("\n") + 1
    flagged = {lines[int(line) - first] for line in re.findall(r"^script\.py:(\d+): error:", done.stdout, re.MULTILINE)}
    assert "engine.run((r for r in rows))" in lines and "engine.run(set(map(tuple, rows)))" in lines
    assert flagged == {f"engine.run({example})" for example in refused}, done.stdout
