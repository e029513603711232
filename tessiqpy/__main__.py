"""``python -m tessiqpy``: the same as the ``tessiq`` command."""

from .cli import main

if __name__ == "__main__":
    raise SystemExit(main())
