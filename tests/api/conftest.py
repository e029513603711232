"""What the sequence-file tests share."""

import pytest

from tessiqpy import _testing

INFLATERS = ["zlib"] + (["isa-l"] if _testing.inflater_name() == "isa-l" else [])


@pytest.fixture(params=[(i, t) for i in INFLATERS for t in (False, True)],
                ids=lambda p: f"{p[0]}-{'thread' if p[1] else 'inline'}")
def inflater(request):
    """Runs a test once per gzip inflater built in (zlib is always there),
    inflating inline and on a thread of its own."""
    name, threaded = request.param
    _testing.set_force_zlib(name == "zlib")
    _testing.set_inflate_thread(threaded)
    assert _testing.inflater_name() == name
    yield name
    _testing.set_force_zlib(False)
    _testing.set_inflate_thread(True)
