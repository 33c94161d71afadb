"""``python -m quillet``: the command line (see :mod:`quillet.cli`)."""

from .cli import run

if __name__ == "__main__":
    run()
