"""Exact refits where the one-step statistic cannot vouch for a p-value.

The adjusted scan's one-step improvement is a lower bound on each column's
exact likelihood-ratio statistic, and :func:`quillet._adjust.upper_bound`
gives an upper bound. Together they decide, column by column, what the
table may report:

- a column whose upper bound leaves its p-value at or above the threshold
  cannot be significant at that level: it keeps the one-step figures;
- a column whose bounds pin -log10 p to within a small tolerance keeps them
  too: the exact statistic lies between them;
- every other column is refitted exactly (the model's columns plus this
  one), and reports the refit's coefficient, standard error and
  likelihood-ratio statistic.

For the common variants of a balanced study nearly every column is pinned by
the bounds; rare variants with large effects, where a single Newton step from
the current fit can overshoot or stop far short, are refitted.
"""

from __future__ import annotations

import threading
import warnings
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Callable

import numpy as np

from ._stats import chi2_log10_pvalue
from .models import firth_lr_test, fit_logistic

ONESTEP, REFIT, FIRTH = "ONESTEP", "REFIT", "FIRTH"

# Bounds pin a column's -log10 p when they lie within this of each other:
# 0.02 plus 2% (a p-value of 0.010 against 0.0105, or 1.00e-8 against 1.45e-8).
PIN_ABSOLUTE = 0.02
PIN_RELATIVE = 0.02

# Status of one refit.
CONVERGED, NOT_CONVERGED, SEPARATED = 0, 1, 2


def lower_bound(deviance: float, one_step_dev: np.ndarray) -> np.ndarray:
    """The one-step improvement, floored at 0: the exact improvement is never
    negative, and never less than that of the one-step fit, which is one
    member of the larger model. NaN stays NaN."""
    with np.errstate(invalid="ignore"):
        gain = deviance - one_step_dev
        return np.where(gain > 0.0, gain, np.where(np.isnan(gain), np.nan, 0.0))


def pinned(lower: np.ndarray, upper: np.ndarray) -> np.ndarray:
    """Columns whose bounds pin -log10 p within the tolerance."""
    top = chi2_log10_pvalue(upper)
    with np.errstate(invalid="ignore"):
        return top - chi2_log10_pvalue(lower) <= PIN_ABSOLUTE + PIN_RELATIVE * top


def could_pass(upper: np.ndarray, threshold: float) -> np.ndarray:
    """Columns whose p-value could lie below ``threshold`` by their upper bound
    (every column with a statistic when the threshold is 1 or more)."""
    finite = np.isfinite(upper)
    if threshold >= 1.0:
        return finite
    with np.errstate(invalid="ignore"):
        return finite & (chi2_log10_pvalue(upper) > -np.log10(threshold))


def check_threshold(threshold) -> float:
    value = float(threshold)
    if not 0.0 < value <= 1.0:
        raise ValueError(f"refit_below must lie in (0, 1] (1 refits every column), got {threshold!r}")
    return value


@dataclass
class Refits:
    """Exact refits of some columns (arrays indexed like ``columns``).

    beta:       the column's coefficient in the refitted model (+/-inf where
                separated, in the direction it ran off).
    se:         its standard error (NaN where separated).
    statistic:  the likelihood-ratio statistic: the model's deviance minus the
                refit's (that of the limit where separated), or Firth's
                penalised likelihood-ratio statistic.
    iterations: of the refit.
    status:     CONVERGED, NOT_CONVERGED or SEPARATED.
    """

    columns: np.ndarray
    beta: np.ndarray
    se: np.ndarray
    statistic: np.ndarray
    iterations: np.ndarray
    status: np.ndarray
    firth: bool = False
    seconds: float = 0.0

    @classmethod
    def empty(cls, columns: np.ndarray, firth: bool = False) -> "Refits":
        m = len(columns)
        return cls(np.asarray(columns, dtype=np.int64), np.full(m, np.nan), np.full(m, np.nan),
                   np.full(m, np.nan), np.zeros(m, dtype=np.int64),
                   np.full(m, NOT_CONVERGED, dtype=np.int8), firth)


def refit_one(z: np.ndarray, col: np.ndarray, y: np.ndarray, w: np.ndarray,
              offset: np.ndarray | None, start: np.ndarray, deviance: float, *,
              firth: bool, tol: float, max_iter: int):
    """(beta, se, statistic, iterations, status) of the model z refitted with
    ``col`` added, from ``start`` (the model's coefficients) and 0."""
    design = np.column_stack([z, col])
    begin = np.append(start, 0.0)
    with warnings.catch_warnings():
        # The outcome is in the status; the caller reports it once.
        warnings.simplefilter("ignore")
        if firth:
            fit, stat = firth_lr_test(design, y, w, offset=offset, start=begin, tol=tol,
                                      max_iter=max_iter)
        else:
            fit = fit_logistic(design, y, w, offset=offset, start=begin, tol=tol,
                               max_iter=max_iter)
            stat = max(deviance - fit.deviance, 0.0)
    beta, se = float(fit.coef[-1]), float(fit.se[-1])
    if fit.separated:
        return np.copysign(np.inf, beta), np.nan, stat, fit.iterations, SEPARATED
    return beta, se, stat, fit.iterations, CONVERGED if fit.converged else NOT_CONVERGED


def refit_columns(columns: np.ndarray, read: Callable[[int], np.ndarray], z: np.ndarray,
                  y: np.ndarray, w: np.ndarray, offset: np.ndarray | None, start: np.ndarray,
                  deviance: float, *, firth: bool, tol: float, max_iter: int,
                  threads: int) -> Refits:
    """Refits ``columns`` (``read(j)`` gives column j as the scan saw it), in
    ``threads`` threads."""
    import time

    out = Refits.empty(columns, firth)
    t0 = time.perf_counter()
    lock = threading.Lock()

    def run(k: int) -> None:
        col = read(int(columns[k]))
        res = refit_one(z, col, y, w, offset, start, deviance, firth=firth, tol=tol,
                        max_iter=max_iter)
        with lock:
            (out.beta[k], out.se[k], out.statistic[k], out.iterations[k],
             out.status[k]) = res

    if threads <= 1 or len(columns) <= 1:
        for k in range(len(columns)):
            run(k)
    else:
        with ThreadPoolExecutor(max_workers=threads, thread_name_prefix="quillet-refit") as pool:
            for f in [pool.submit(run, k) for k in range(len(columns))]:
                f.result()
    out.seconds = time.perf_counter() - t0
    return out
