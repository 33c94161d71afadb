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

from ._version import __version__

# Each public name and the module that defines it, imported on first use: the
# package itself imports nothing heavy, so that the quillet command can tell
# BLAS how many threads to start before NumPy loads it (quillet/__main__.py).
_EXPORTS = {
    "ScanResult": "_core", "calc_dev_binary": "_core", "check_threads": "_core",
    "pre_sum": "_core", "scan": "_core",
    "MissingDataWarning": "_data",
    "LibraryNotFoundError": "_library", "library": "_library",
    "ColumnSource": "_sources",
    "bonferroni_threshold": "_stats", "chi2_pvalue": "_stats", "genomic_inflation": "_stats",
    "InputError": "io",
    "ConvergenceWarning": "models", "LogisticFit": "models",
    "PerfectSeparationWarning": "models", "binomial_deviance": "models",
    "firth_lr_test": "models", "fit_logistic": "models",
    "AdjustedScanResult": "results", "SelectionResult": "results", "Step": "results",
    "adjusted_scan": "selection", "forward_select": "selection",
}

__all__ = ["__version__", *_EXPORTS]


def __getattr__(name: str):
    from importlib import import_module

    if name in _EXPORTS:
        value = getattr(import_module(f".{_EXPORTS[name]}", __name__), name)
        globals()[name] = value
        return value
    # A submodule (quillet.io, quillet.selection, ...), as after its import.
    try:
        return import_module(f".{name}", __name__)
    except ModuleNotFoundError as err:
        if err.name != f"{__name__}.{name}":
            raise
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None


def __dir__():
    return sorted(set(globals()) | set(_EXPORTS))
