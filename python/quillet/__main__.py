"""``python -m quillet``: the command line (see :mod:`quillet.cli`)."""

import sys

from .cli import main

sys.exit(main())
