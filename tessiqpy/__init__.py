"""tessiqpy: sequence mapping and alignment with a fast C++ core.

Every public member of the compiled module ``tessiqpy._tessiqpy`` is
re-exported here; the stand-alone sketchers are also in ``tessiqpy.sketch``,
output writers in ``tessiqpy.io``, columnar results in ``tessiqpy.table``
and the ``tessiq`` command in ``tessiqpy.cli``.
"""

try:
    from . import _tessiqpy
except ImportError as _exc:
    import os as _os

    _here = _os.path.dirname(_os.path.abspath(__file__))
    raise ImportError(
        f"tessiqpy's compiled module is missing from {_here}: this is the source folder, which "
        "shadows the installed package; run `pip install .` and start Python outside the "
        f"repository root ({_exc})"
    ) from None

from ._tessiqpy import *  # noqa: F401,F403,E402  (members grow with __all__)
from ._tessiqpy import FatalError  # noqa: E402

__all__ = list(_tessiqpy.__all__) + ["FatalError"]
__version__ = "0.1.0"
