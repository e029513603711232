import pathlib
import sys

import pytest

# The independent models the tests compare with, importable by name from
# every test folder (core, api, cli, cluster).
MODELS = pathlib.Path(__file__).resolve().parent / "models"
sys.path.insert(0, str(MODELS))

try:
    import tessiqpy._tessiqpy  # noqa: F401
except ImportError as exc:  # the source folder shadows the installed package
    raise pytest.UsageError(
        "tessiqpy is not installed (or the source folder shadows it): run `pip install .` "
        f"and start pytest with the `pytest` command from the repository root ({exc})"
    )


@pytest.fixture
def checkpointed_rows():
    """DP tracebacks from checkpoints (rows of a block recomputed), as large
    matrices have them, whatever the size; the threshold is restored after."""
    import tessiqpy._testing as T

    saved = T.dp_checkpoint_bytes()
    T.set_dp_checkpoint_bytes(0)
    yield
    T.set_dp_checkpoint_bytes(saved)
