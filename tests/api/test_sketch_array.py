"""Sketches as NumPy arrays: the same records as `sketch`, in the same order."""

import random

import numpy as np
import pytest

import tessiqpy
from tessiqpy.sketch import MinimizerSketcher, RandstrobeSketcher, SyncmerSketcher
import models

SKETCHERS = [
    lambda: MinimizerSketcher(15, 10),
    lambda: MinimizerSketcher(5, 1),
    lambda: MinimizerSketcher(28, 255),
    lambda: SyncmerSketcher(15, 5),
    lambda: RandstrobeSketcher(12, 15, 30),
]


def seqs():
    rng = random.Random(6)
    yield b""
    yield b"ACGT"
    yield b"NNNNacgtNNNN" * 5
    yield bytes(rng.choice(b"ACGTN") for _ in range(3000))
    yield bytes(rng.choice(b"ACGTacgt") for _ in range(20000))


@pytest.mark.parametrize("make", SKETCHERS)
def test_words_and_decoded_columns_equal_the_records(make):
    sk = make()
    for seq in seqs():
        records = sk.sketch(seq)
        words = sk.sketch_array(seq)
        assert words.dtype == np.uint64 and words.shape == (len(records), 2)
        assert words.tolist() == [[m.x, m.y] for m in records]
        d = sk.sketch_array(seq, decoded=True)
        assert set(d) == {"hash", "span", "position", "strand"}
        assert d["hash"].tolist() == [m.x >> 8 for m in records]
        assert d["span"].tolist() == [m.x & 0xFF for m in records]
        assert d["position"].tolist() == [m.y >> 1 for m in records]
        assert d["strand"].tolist() == [m.y & 1 for m in records]
        assert (d["hash"].dtype, d["span"].dtype, d["position"].dtype, d["strand"].dtype) == (
            np.uint64, np.uint8, np.uint32, np.uint8)


def test_minimizers_against_the_plain_model():
    rng = random.Random(2)
    seq = bytes(rng.choice(b"ACGT") for _ in range(2000))
    words = MinimizerSketcher(11, 7).sketch_array(seq)
    assert [tuple(r) for r in words.tolist()] == models.minimizers(seq, 7, 11)


def test_array_owns_its_memory():
    sk = MinimizerSketcher(15, 10)
    seq = bytes(random.Random(1).choice(b"ACGT") for _ in range(5000))
    a = sk.sketch_array(seq)
    expected = a.tolist()
    del sk, seq
    assert a.tolist() == expected
    a[0, 0] = 1  # writable, and its own
    assert a[0, 0] == 1


@pytest.mark.parametrize("call, exc", [
    (lambda: MinimizerSketcher(15, 10).sketch_array("ACGT"), TypeError),
    (lambda: MinimizerSketcher(15, 10).sketch_array(b"ACGT", decoded=1), TypeError),
    (lambda: MinimizerSketcher(29, 10).sketch_array(b"ACGT" * 20), tessiqpy.FatalError),
    (lambda: MinimizerSketcher(15, 0).sketch_array(b"ACGT" * 20, decoded=True), tessiqpy.FatalError),
])
def test_argument_errors(call, exc):
    with pytest.raises(exc):
        call()
