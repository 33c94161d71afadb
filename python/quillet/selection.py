"""Forward stepwise logistic regression over many candidate columns.

Each step scores every remaining column with one threaded library scan (a
one-step update of the current fit per column), takes the column whose
updated fit has the smallest deviance, and refits the logistic model on the
intercept plus all chosen columns by iteratively reweighted least squares.
The scan is what makes this affordable for tens of thousands of columns: the
exact refit is done for the winner only.
"""

from __future__ import annotations

import time
import warnings
from dataclasses import dataclass, field
from statistics import NormalDist
from typing import Sequence

import numpy as np
from tqdm import tqdm

from ._core import (ScanResult, _as_matrix, _as_vector, _empty_result, _fortran, _scan_ranges,
                    default_threads)


class ConvergenceWarning(RuntimeWarning):
    """IRLS stopped at its iteration limit before meeting its tolerance."""


@dataclass
class LogisticFit:
    """A logistic-regression fit: coefficients (intercept first) and its state."""

    coef: np.ndarray
    eta: np.ndarray
    mu: np.ndarray
    deviance: float
    iterations: int
    converged: bool


def _log1pexp(t: np.ndarray) -> np.ndarray:
    return np.logaddexp(0.0, t)


def binomial_deviance(y: np.ndarray, eta: np.ndarray, w: np.ndarray) -> float:
    """-2 * weighted log-likelihood of 0/1 responses y at linear predictor eta.

    Written with log(1 + exp(.)) so that neither tail loses precision:
    -log(mu) = log1pexp(-eta) and -log(1 - mu) = log1pexp(eta).
    """
    return float(2.0 * np.sum(w * np.where(y == 1.0, _log1pexp(-eta), _log1pexp(eta))))


def _expit(eta: np.ndarray) -> np.ndarray:
    return np.exp(-_log1pexp(-eta))


def fit_logistic(z: np.ndarray, y: np.ndarray, w: np.ndarray | None = None, *,
                 start: np.ndarray | None = None, tol: float = 1e-10,
                 max_iter: int = 100) -> LogisticFit:
    """Logistic regression of 0/1 y on the columns of z by IRLS (Newton's method).

    Converged when the deviance changes by at most ``tol * (|deviance| + 0.1)``
    between iterations. When that has not happened after ``max_iter``
    iterations, a :class:`ConvergenceWarning` is issued and the last iterate is
    returned with ``converged=False`` (typically a sign of separation: some
    combination of columns predicts y perfectly and a coefficient runs off to
    infinity). A step that would raise the deviance is halved until it does not.
    """
    z = np.asarray(z, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    w = np.ones_like(y) if w is None else np.asarray(w, dtype=np.float64)
    if start is None:
        start = np.zeros(z.shape[1])
        ybar = np.sum(w * y) / np.sum(w)
        if 0.0 < ybar < 1.0 and np.all(z[:, 0] == 1.0):
            start[0] = np.log(ybar / (1.0 - ybar))
    b = np.array(start, dtype=np.float64)
    eta = z @ b
    dev = binomial_deviance(y, eta, w)
    change = np.inf
    for it in range(1, max_iter + 1):
        mu = _expit(eta)
        ww = w * (mu * (1.0 - mu))
        # Newton step: (Z' W Z) delta = Z' w (y - mu).
        hess = z.T @ (ww[:, None] * z)
        grad = z.T @ (w * (y - mu))
        try:
            delta = np.linalg.solve(hess, grad)
        except np.linalg.LinAlgError:
            delta = np.linalg.lstsq(hess, grad, rcond=None)[0]
        step = 1.0
        for _ in range(30):
            b_new = b + step * delta
            eta_new = z @ b_new
            dev_new = binomial_deviance(y, eta_new, w)
            if dev_new <= dev * (1.0 + 1e-12) or not np.isfinite(dev):
                break
            step *= 0.5
        change = abs(dev - dev_new)
        b, eta, dev = b_new, eta_new, dev_new
        if change <= tol * (abs(dev) + 0.1):
            return LogisticFit(b, eta, _expit(eta), dev, it, True)
    warnings.warn(ConvergenceWarning(
        f"IRLS did not converge in {max_iter} iterations: the deviance still changed by "
        f"{change:.3g} (tolerance {tol:g} relative); coefficients {np.array2string(b, precision=4)}"),
        stacklevel=2)
    return LogisticFit(b, eta, _expit(eta), dev, max_iter, False)


def bonferroni_threshold(columns: int, alpha: float = 0.05) -> float:
    """Deviance improvement a single added column must exceed to be significant
    at level ``alpha`` after a Bonferroni correction for ``columns`` candidates
    (the upper alpha/columns point of the chi-squared distribution with 1 df)."""
    a = alpha / max(columns, 1)
    return NormalDist().inv_cdf(a / 2.0) ** 2


@dataclass
class Step:
    """One accepted step of forward selection."""

    step: int
    column: int
    name: str
    coefficient: float       # the new column's coefficient in the refitted model
    deviance: float          # deviance of the refitted model
    improvement: float       # drop in deviance against the previous model
    one_step_deviance: float  # what the scan predicted for this column
    scan_seconds: float      # wall time of this step's scan of all remaining columns
    iterations: int          # IRLS iterations of the refit
    converged: bool


@dataclass
class SelectionResult:
    steps: list[Step]
    null_deviance: float
    threshold: float
    fit: LogisticFit                 # final model: intercept then chosen columns
    first_scan: ScanResult           # scan of the intercept-only model, every column
    scan_seconds: list[float] = field(default_factory=list)  # every scan, incl. a last rejected one
    stop_reason: str = ""

    @property
    def columns(self) -> list[int]:
        return [s.column for s in self.steps]

    @property
    def deviance_path(self) -> np.ndarray:
        """Deviance of the null model and after each step."""
        return np.array([self.null_deviance] + [s.deviance for s in self.steps])

    def table(self) -> str:
        """The steps as a fixed-width text table."""
        name_width = max([6] + [len(s.name) for s in self.steps])
        head = (f"{'step':>4}  {'column':<{name_width}}  {'coef':>9}  {'deviance':>12}  "
                f"{'improvement':>11}  {'scan s':>7}  {'iter':>4}")
        lines = [head, "-" * len(head),
                 f"{0:>4}  {'(null)':<{name_width}}  {'':>9}  {self.null_deviance:>12.4f}  "
                 f"{'':>11}  {'':>7}  {'':>4}"]
        for s in self.steps:
            flag = "" if s.converged else "  (not converged)"
            lines.append(f"{s.step:>4}  {s.name:<{name_width}}  {s.coefficient:>9.4f}  "
                         f"{s.deviance:>12.4f}  {s.improvement:>11.4f}  {s.scan_seconds:>7.3f}  "
                         f"{s.iterations:>4}{flag}")
        if self.stop_reason:
            lines.append(f"stopped: {self.stop_reason}")
        return "\n".join(lines)

    def __str__(self) -> str:
        return self.table()


def _remaining_runs(p: int, chosen: Sequence[int]) -> list[tuple[int, int]]:
    """Contiguous column ranges of [0, p) with the chosen columns cut out, so
    that chosen columns are never scanned again and no column is copied."""
    runs, start = [], 0
    for c in sorted(chosen):
        if c > start:
            runs.append((start, c))
        start = c + 1
    if start < p:
        runs.append((start, p))
    return runs


def forward_select(x, y, max_steps: int, penalty=1e-6, tol: float = 1e-10,
                   min_improvement: float | None = None, *, w=None, max_iter: int = 100,
                   threads: int | None = None, progress: bool = True,
                   names: Sequence[str] | None = None) -> SelectionResult:
    """Forward selection of columns of x for a logistic model of 0/1 y.

    Starting from the intercept-only fit, each step scans every column not yet
    chosen, picks the one whose one-step update gives the smallest deviance
    (columns whose deviance is NaN are never picked), refits intercept plus
    chosen columns by IRLS (:func:`fit_logistic` with ``tol`` and
    ``max_iter``) and updates mu, eta and var_w = mu * (1 - mu) for the next
    scan. Stops after ``max_steps`` steps, when no column is left, or when the
    refit lowers the deviance by less than ``min_improvement`` (that column is
    then not added). ``min_improvement=None`` uses
    :func:`bonferroni_threshold` over the p columns at level 0.05.

    penalty: added to each column's information in the one-step coefficient;
             a scalar for every column or a length-p vector. A small positive
             value keeps an all-zero column from giving 0/0.
    w:       observation weights (default 1).
    x:       pass a Fortran-ordered float64 array to avoid one copy of it.
    progress: show a tqdm progress bar over the steps (on stderr).
    """
    arr = _as_matrix(x)
    n, p = arr.shape
    rows = "n = rows of x"
    y_ = _as_vector("y", y, n, rows)
    if not np.all((y_ == 0.0) | (y_ == 1.0)):
        raise ValueError("y must hold only 0 and 1 for forward selection")
    w_ = _as_vector("w", 1.0 if w is None else w, n, rows)
    penalty_ = _as_vector("penalty", penalty, p, "p = columns of x")
    if max_steps < 0:
        raise ValueError(f"max_steps must be at least 0, got {max_steps}")
    if names is not None and len(names) != p:
        raise ValueError(f"names has length {len(names)}, expected {p} (p = columns of x)")
    threads = default_threads() if threads is None else threads
    threshold = bonferroni_threshold(p) if min_improvement is None else float(min_improvement)
    xf = _fortran(arr)

    ones = np.ones((n, 1))
    current = fit_logistic(ones, y_, w_, tol=tol, max_iter=max_iter)
    null_deviance = current.deviance
    chosen: list[int] = []
    steps: list[Step] = []
    scan_times: list[float] = []
    first_scan = None
    stop_reason = f"reached max_steps = {max_steps}"

    bar = tqdm(total=max_steps, desc="forward selection", unit="step", disable=not progress)
    try:
        for step in range(1, max_steps + 1):
            runs = _remaining_runs(p, chosen)
            if not runs:
                stop_reason = "no columns left"
                break
            out = _empty_result(n, p)
            for arr_ in out[1:]:
                arr_.fill(np.nan)  # chosen columns are not scanned: never candidates
            vecs = (y_, current.mu, current.eta, current.mu * (1.0 - current.mu), w_, penalty_)
            t0 = time.perf_counter()
            _scan_ranges(xf, vecs, runs, threads, out)
            seconds = time.perf_counter() - t0
            scan_times.append(seconds)
            if first_scan is None:
                first_scan = out
            if np.all(np.isnan(out.dev)):
                stop_reason = "every remaining column has a NaN deviance"
                break
            best = int(np.nanargmin(out.dev))
            cols = chosen + [best]
            z = np.column_stack([ones, xf[:, cols]])
            start = np.append(current.coef, out.coef[best])
            fit = fit_logistic(z, y_, w_, start=start, tol=tol, max_iter=max_iter)
            improvement = current.deviance - fit.deviance
            name = str(names[best]) if names is not None else str(best)
            if improvement < threshold:
                stop_reason = (f"best next column {name} improves the deviance by "
                               f"{improvement:.4g} < {threshold:.4g}")
                break
            chosen.append(best)
            current = fit
            steps.append(Step(step, best, name, float(fit.coef[-1]), fit.deviance, improvement,
                              float(out.dev[best]), seconds, fit.iterations, fit.converged))
            bar.update(1)
            bar.set_postfix(column=name, deviance=f"{fit.deviance:.2f}")
    finally:
        bar.close()
    if first_scan is None:
        first_scan = _empty_result(n, p)
        for arr_ in first_scan:
            arr_.fill(np.nan)
    return SelectionResult(steps, null_deviance, threshold, current, first_scan, scan_times,
                           stop_reason)
