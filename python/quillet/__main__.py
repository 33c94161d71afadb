"""The ``quillet`` command (``python -m quillet``, and the console script):
see :mod:`quillet.cli`."""

import os

# The command's BLAS work is small (the models' factorisations and products;
# the scan runs on the engine's threads), but OpenBLAS starts a thread per CPU
# as it loads, and each spins for a while after every call: 4.3 s of CPU time
# for a 1.2 s scan with --threads 2 on 15 CPUs, against 1.5 s with one
# thread, and 5% more wall time. It reads this as it loads, so it is set
# before anything imports NumPy; a value the user set stands.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from .cli import run  # noqa: E402

if __name__ == "__main__":
    run()
