"""NumPy bindings for libQuillet: score every column of a design matrix as a
candidate for a one-coefficient update of a logistic-regression fit.

    import numpy as np, quillet
    x = np.asfortranarray(genotypes, dtype=np.float64)   # n rows by p columns
    res = quillet.scan(x, y, mu, eta, mu * (1 - mu), 1.0, 1e-6, threads=2)
    best = np.nanargmin(res.dev)

- :func:`pre_sum`, :func:`calc_dev_binary`: checked wrappers of the two
  library functions.
- :func:`scan`: calc_dev_binary over column blocks in several threads.
- :mod:`quillet.dask`: the same scan over a Dask array.
- :func:`forward_select`: forward stepwise logistic regression built on scan.

The library is found through QUILLET_LIBRARY, next to this package, or in the
build tree of the repository (see :mod:`quillet._library`).
"""

from ._core import ScanResult, calc_dev_binary, pre_sum, scan
from ._library import LibraryNotFoundError, library
from .selection import (ConvergenceWarning, LogisticFit, SelectionResult, Step,
                        bonferroni_threshold, fit_logistic, forward_select)

__all__ = [
    "ScanResult", "calc_dev_binary", "pre_sum", "scan",
    "LibraryNotFoundError", "library",
    "ConvergenceWarning", "LogisticFit", "SelectionResult", "Step",
    "bonferroni_threshold", "fit_logistic", "forward_select",
]
