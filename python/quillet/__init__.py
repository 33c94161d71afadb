"""Score every column of a design matrix as the next term of a logistic model.

Built on libQuillet, a C library whose two functions score each column of a
column-major matrix as a candidate for a one-coefficient update of a logistic
fit: its information, its penalised one-step coefficient and the deviance
after that step.

    import quillet
    res = quillet.adjusted_scan(x, y, covariates=cov)     # every column vs. the model
    res.to_frame().sort_values("LOG10P").tail()
    sel = quillet.forward_select(x, y, covariates=cov)    # exact forward selection
    print(sel.table()); sel.summary()

- :func:`adjusted_scan`, :func:`forward_select`: statistics adjusted for the
  model's columns (intercept, covariates, chosen columns), tables, p-values.
- :func:`fit_logistic`: the logistic fits behind them (IRLS).
- :func:`pre_sum`, :func:`calc_dev_binary`, :func:`scan`: checked wrappers of
  the two library functions, bit for bit one library call (scan: threaded).
- :mod:`quillet.dask`: the plain scan over a Dask array.
- :mod:`quillet.plot`: Manhattan, QQ and selection-path plots (matplotlib).
- :mod:`quillet.io`: PLINK filesets, .npy matrices, phenotype and covariate
  tables; the ``quillet`` command (:mod:`quillet.cli`) scans and selects
  over them, streamed from disk.
- :class:`ColumnSource`: what a scan reads columns from (arrays, filesets,
  anything with ``shape`` and ``read``).
- :mod:`quillet.testing`: generated studies whose truth is known, written as
  PLINK filesets.

Only NumPy and SciPy are needed to import the package; pandas (tables),
matplotlib (plots) and tqdm (progress bars), which the package installs, and
Dask are imported where they are used.
"""

from ._core import ScanResult, calc_dev_binary, check_threads, pre_sum, scan
from ._data import MissingDataWarning
from ._library import LibraryNotFoundError, library
from ._sources import ColumnSource
from ._stats import bonferroni_threshold, chi2_pvalue, genomic_inflation
from ._version import __version__
from .io import InputError
from .models import (ConvergenceWarning, LogisticFit, PerfectSeparationWarning,
                     binomial_deviance, firth_lr_test, fit_logistic)
from .results import AdjustedScanResult, SelectionResult, Step
from .selection import adjusted_scan, forward_select

__all__ = [
    "__version__",
    "ScanResult", "calc_dev_binary", "pre_sum", "scan", "check_threads",
    "LibraryNotFoundError", "library", "ColumnSource",
    "AdjustedScanResult", "SelectionResult", "Step", "adjusted_scan", "forward_select",
    "InputError",
    "ConvergenceWarning", "PerfectSeparationWarning", "MissingDataWarning",
    "LogisticFit", "binomial_deviance", "firth_lr_test", "fit_logistic",
    "bonferroni_threshold", "chi2_pvalue", "genomic_inflation",
]
