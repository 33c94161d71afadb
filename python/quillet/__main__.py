"""``python -m quillet``: the command line (see :mod:`quillet.cli`)."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
