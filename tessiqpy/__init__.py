"""tessiqpy: sequence mapping and alignment with a fast C++ core.

Every public member of the compiled module ``tessiqpy._tessiqpy`` is
re-exported here; the stand-alone sketchers are also in ``tessiqpy.sketch``,
output writers in ``tessiqpy.io``, columnar results in ``tessiqpy.table``
and the ``tessiq`` command in ``tessiqpy.cli``.
"""

try:
    from . import _tessiqpy
except ImportError as _exc:
    import importlib.machinery as _machinery
    import os as _os

    _here = _os.path.dirname(_os.path.abspath(__file__))
    if not any(_os.path.exists(_os.path.join(_here, "_tessiqpy" + suffix))
               for suffix in _machinery.EXTENSION_SUFFIXES):
        # Python found this package's source folder (say, started in the
        # repository root) instead of the installed package.
        raise ImportError(
            f"{_here} is tessiqpy's source folder, without the compiled module: install the package "
            "with `pip install .` and run Python from another folder (the current folder comes first "
            "on the import path)"
        ) from None
    raise

from ._tessiqpy import *  # noqa: F401,F403,E402  (members grow with __all__)
from ._tessiqpy import FatalError  # noqa: E402
from . import io  # noqa: E402,F401  (tessiqpy.io without a separate import)

__all__ = list(_tessiqpy.__all__) + ["FatalError"]
__version__ = "0.1.0"
