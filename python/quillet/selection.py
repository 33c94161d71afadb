"""Covariate-adjusted scans and forward selection for logistic models.

:func:`adjusted_scan` fits the model of the always-included columns (an
intercept, covariates, an offset) and scores every candidate column against
it with the adjusted statistic of :mod:`quillet._adjust`.

:func:`forward_select` repeats that step by step. Each step ranks every
remaining column by the adjusted scan, then refits candidates exactly (the
model so far plus that one column) in order of their upper bound on the
improvement, until no unrefitted column's bound reaches the best exact
improvement found. The column it adds is therefore the one exact forward
selection (refit every candidate, keep the smallest deviance) would add,
while the refits stay few: the bound is tight for the weak effects that make
up nearly all of a scan.
"""

from __future__ import annotations

import logging
import time
from contextlib import ExitStack
import warnings
from dataclasses import dataclass, field
from typing import Any, Sequence

import numpy as np

from . import _adjust
from ._core import _as_matrix, _as_vector, _check_counts, check_integer, check_threads
from ._data import Prepared, column_names, missing_x_rule, prepare
from ._progress import progress_bar
from ._stats import bonferroni_threshold, chi2_log10_pvalue, chi2_pvalue
from .models import (ConvergenceWarning, LogisticFit, PerfectSeparationWarning, fit_logistic)

log = logging.getLogger("quillet")


def _name(names: Sequence[str] | None, j: int) -> str:
    return str(names[j]) if names is not None else str(j)


@dataclass
class AdjustedScanResult:
    """Every column scored against one fitted model (see :func:`adjusted_scan`).

    Arrays have one entry per column of x; columns that were not scanned
    (already in the model) hold NaN.

    info:       information of the column beyond what the model carries.
    coef:       penalised one-step coefficient of the column.
    dev:        deviance after the one-step update.
    upper:      upper bound on the exact improvement of a refit (the scans of
                :func:`forward_select`; NaN from :func:`adjusted_scan`,
                which leaves out the pass it needs).
    n_missing:  missing values filled in (column mean), per column.
    mean:       column mean over the used rows, missing values left out
                (for allele counts, twice the allele frequency).
    aliased:    columns that are (up to rounding) combinations of the model's
                columns; their statistics are NaN.
    model:      the fit the columns were scored against.
    """

    info: np.ndarray
    coef: np.ndarray
    dev: np.ndarray
    upper: np.ndarray
    n_missing: np.ndarray
    mean: np.ndarray
    aliased: np.ndarray
    model: LogisticFit
    names: list[str] | None = None
    seconds: float = 0.0

    @property
    def deviance(self) -> float:
        """Deviance of the model the columns were scored against."""
        return self.model.deviance

    @property
    def improvement(self) -> np.ndarray:
        """Drop in deviance from the one-step update of each column: a lower
        bound on what an exact refit with the column gains, and close to it
        for weak effects."""
        return self.deviance - self.dev

    @property
    def pvalue(self) -> np.ndarray:
        """Chi-squared(1) p-value of the one-step improvement."""
        return chi2_pvalue(self.improvement)

    @property
    def log10p(self) -> np.ndarray:
        """-log10 of :attr:`pvalue`, finite where the p-value underflows."""
        return chi2_log10_pvalue(self.improvement)

    def to_frame(self) -> Any:
        """A pandas DataFrame, one row per column (indexed by name): one-step
        coefficient, its odds ratio, one-step deviance, improvement, p-value,
        information and the count of filled-in missing values."""
        import pandas as pd

        index = pd.Index(self.names if self.names is not None else np.arange(len(self.dev)),
                         name="column")
        return pd.DataFrame({"coef": self.coef, "odds_ratio": np.exp(self.coef),
                             "one_step_deviance": self.dev, "improvement": self.improvement,
                             "p": self.pvalue, "info": self.info, "n_missing": self.n_missing},
                            index=index)

    def plot_manhattan(self, **kwargs: Any) -> Any:
        """Manhattan plot of -log10 p (see :func:`quillet.plot.manhattan`)."""
        from .plot import manhattan

        kwargs.setdefault("names", self.names)
        return manhattan(self.log10p, **kwargs)

    def plot_qq(self, **kwargs: Any) -> Any:
        """QQ plot of the p-values (see :func:`quillet.plot.qq`)."""
        from .plot import qq

        return qq(self.log10p, **kwargs)


@dataclass
class Step:
    """One accepted step of forward selection."""

    step: int
    column: int
    name: str
    coefficient: float         # the new column's coefficient in the refitted model
    std_err: float             # its standard error
    deviance: float            # deviance of the refitted model
    improvement: float         # exact drop in deviance against the previous model
    one_step_improvement: float  # what the adjusted scan predicted for this column
    refits: int                # candidates refitted exactly at this step
    scan_seconds: float        # wall time of this step's scan of all remaining columns
    refit_seconds: float       # wall time of this step's exact refits
    iterations: int            # IRLS iterations of the accepted refit
    converged: bool

    @property
    def pvalue(self) -> float:
        """Chi-squared(1) p-value of the exact improvement (likelihood ratio)."""
        return float(chi2_pvalue(self.improvement))

    @property
    def one_step_deviance(self) -> float:
        return self.deviance + self.improvement - self.one_step_improvement


@dataclass
class SelectionResult:
    """Outcome of :func:`forward_select`."""

    steps: list[Step]
    null_deviance: float
    threshold: float
    fit: LogisticFit                 # final model: intercept, covariates, chosen columns
    null_fit: LogisticFit            # intercept and covariates only
    first_scan: AdjustedScanResult   # every column against the null model
    scan_seconds: list[float] = field(default_factory=list)  # every scan, incl. a last rejected one
    stop_reason: str = ""
    names: list[str] | None = None

    @property
    def columns(self) -> list[int]:
        return [s.column for s in self.steps]

    @property
    def deviance_path(self) -> np.ndarray:
        """Deviance of the null model and after each step."""
        return np.array([self.null_deviance] + [s.deviance for s in self.steps])

    def to_frame(self) -> Any:
        """The steps as a pandas DataFrame, one row per accepted column."""
        import pandas as pd

        rows = [{"step": s.step, "column": s.column, "name": s.name, "coef": s.coefficient,
                 "std_err": s.std_err, "odds_ratio": float(np.exp(s.coefficient)),
                 "deviance": s.deviance, "improvement": s.improvement, "p": s.pvalue,
                 "one_step_improvement": s.one_step_improvement, "refits": s.refits,
                 "scan_seconds": s.scan_seconds, "refit_seconds": s.refit_seconds,
                 "converged": s.converged} for s in self.steps]
        cols = ["step", "column", "name", "coef", "std_err", "odds_ratio", "deviance",
                "improvement", "p", "one_step_improvement", "refits", "scan_seconds",
                "refit_seconds", "converged"]
        return pd.DataFrame(rows, columns=cols).set_index("step")

    def summary(self, alpha: float = 0.05) -> Any:
        """The final model's coefficient table (see :meth:`LogisticFit.summary`)."""
        return self.fit.summary(alpha)

    def table(self) -> str:
        """The steps as a fixed-width text table."""
        name_width = max([6] + [len(s.name) for s in self.steps])
        head = (f"{'step':>4}  {'column':<{name_width}}  {'coef':>9}  {'deviance':>12}  "
                f"{'improvement':>11}  {'p':>9}  {'refits':>6}  {'scan s':>7}  {'iter':>4}")
        lines = [head, "-" * len(head),
                 f"{0:>4}  {'(null)':<{name_width}}  {'':>9}  {self.null_deviance:>12.4f}"]
        for s in self.steps:
            flag = "" if s.converged else "  (not converged)"
            lines.append(f"{s.step:>4}  {s.name:<{name_width}}  {s.coefficient:>9.4f}  "
                         f"{s.deviance:>12.4f}  {s.improvement:>11.4f}  {s.pvalue:>9.2e}  "
                         f"{s.refits:>6}  {s.scan_seconds:>7.3f}  {s.iterations:>4}{flag}")
        if self.stop_reason:
            lines.append(f"stopped: {self.stop_reason}")
        return "\n".join(lines)

    def __str__(self) -> str:
        return self.table()

    def plot_path(self, **kwargs: Any) -> Any:
        """The deviance along the path (see :func:`quillet.plot.selection_path`)."""
        from .plot import selection_path

        return selection_path(self.deviance_path, [s.name for s in self.steps], **kwargs)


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


class _Model:
    """The current model of a selection: its design, its fit and the state
    the adjusted scan needs."""

    def __init__(self, prep: Prepared, z: np.ndarray, names: list[str], fit: LogisticFit):
        self.prep, self.z, self.names, self.fit = prep, z, names, fit
        self.state = _adjust.ModelState.from_fit(z, prep.y, prep.w, fit.eta, fit.mu,
                                                 fit.deviance)

    def refit(self, col: np.ndarray, name: str, tol: float, max_iter: int) -> LogisticFit:
        """The model with ``col`` added, fitted exactly from the current
        coefficients and 0 for the new one."""
        return fit_logistic(np.column_stack([self.z, col]), self.prep.y, self.prep.w,
                            offset=self.prep.offset, start=np.append(self.fit.coef, 0.0),
                            tol=tol, max_iter=max_iter, names=self.names + [name])

    def extend(self, col: np.ndarray, name: str, fit: LogisticFit) -> "_Model":
        return _Model(self.prep, np.column_stack([self.z, col]), self.names + [name], fit)


def _candidate_column(arr: np.ndarray, j: int, state: _adjust.ModelState,
                      missing: str) -> np.ndarray:
    """Column j of x as the scan saw it: missing values filled in, rows that
    take no part zeroed."""
    col = arr.read(j, j + 1) if _is_source(arr) else arr[:, j:j + 1]
    buf = np.array(col, dtype=np.float64, order="F")
    buf[state.unused] = 0.0
    _adjust.fill_missing(buf, state, np.array([j]), missing, np.zeros(j + 1, dtype=np.int64))
    return buf[:, 0]


def _scan(arr: Any, model: _Model, runs, penalty: np.ndarray, threads: int,
          missing: str, names, on_block=None, memory: int | None = None,
          client=None, bounds: bool = True) -> AdjustedScanResult:
    t0 = time.perf_counter()
    arrays = _adjust.scan_adjusted(arr, model.state, runs, penalty, threads, missing,
                                   on_block=on_block, memory=memory, client=client,
                                   bounds=bounds)
    alias = _adjust.aliased(arrays)
    for a in (arrays.info, arrays.coef, arrays.dev):
        a[alias] = np.nan
    upper = (_adjust.upper_bound(arrays, penalty, model.fit.deviance) if bounds
             else np.full(len(arrays.dev), np.nan))
    return AdjustedScanResult(arrays.info, arrays.coef, arrays.dev, upper, arrays.n_missing,
                              arrays.mean, alias, model.fit, names, time.perf_counter() - t0)


def _is_source(x: Any) -> bool:
    return not isinstance(x, np.ndarray) and hasattr(x, "read") and hasattr(x, "shape")


def _prepare_inputs(x, y, covariates, offset, w, penalty, missing, missing_rows, names):
    if _is_source(x):  # a column source, e.g. a genotype file: read block by block
        arr = x
        n, p = (int(v) for v in x.shape)
        _check_counts(n, p)
    else:
        arr = _as_matrix(x)
        n, p = arr.shape
    missing = missing_x_rule(missing)
    prep = prepare(n, y, covariates=covariates, offset=offset, w=w, missing_rows=missing_rows)
    penalty_ = _as_vector("penalty", penalty, p, "p = columns of x")
    return arr, prep, penalty_, column_names(x, names, p), missing


def _null_model(prep: Prepared, tol: float, max_iter: int) -> _Model:
    fit = fit_logistic(prep.z, prep.y, prep.w, offset=prep.offset, tol=tol, max_iter=max_iter,
                       names=prep.z_names)
    return _Model(prep, prep.z, list(prep.z_names), fit)


def adjusted_scan(x: Any, y: Any, *, covariates: Any = None, offset: Any = None, w: Any = None,
                  penalty: Any = 1e-6, missing: str = "mean", missing_rows: str = "drop",
                  names: Sequence[str] | None = None, threads: int | None = None,
                  progress: bool | None = None, tol: float = 1e-10,
                  max_iter: int = 100, memory: int | None = None,
                  client: Any = None) -> AdjustedScanResult:
    """Scores every column of x as the next term of the logistic model of y on
    an intercept and ``covariates`` (with ``offset`` and weights ``w``).

    Each column is residualised against the fitted model's columns in the
    metric of its weights, then scored by the library: one-step coefficient,
    deviance after that step, and the improvement over the model's deviance,
    referred to chi-squared(1) for a p-value (see :class:`AdjustedScanResult`).

    x:            (n, p) array or DataFrame (column names become ``names``); any
                  real dtype and layout; it is read a block of columns at a
                  time and never copied whole. Or a column source (``shape``
                  and ``read(start, stop)``, e.g. :class:`quillet.io.BedFileset`
                  columns), read chunk by chunk within ``memory`` bytes
                  while the previous chunk is scored.
    y:            0/1 (or bool) per row; NaN marks a missing response.
    covariates:   (n, k) array or DataFrame of columns always in the model.
    offset, w:    per-row offset and non-negative weights.
    penalty:      added to each column's information in the one-step
                  coefficient (scalar or per column).
    missing:      "mean" fills NaNs in x with the column's mean over the used
                  rows; "raise" refuses them.
    missing_rows: "drop" leaves out rows with a missing response, covariate,
                  offset or weight (with a :class:`MissingDataWarning`);
                  "raise" refuses them.
    threads:      a positive integer, or None for every CPU.
    progress:     progress bar over the columns (None: on a terminal only).
    memory:       bytes for the chunks of a column source (default 256 blocks).
    client:       a dask.distributed Client: a column source's chunks are then
                  read and scored by the cluster's workers (see
                  :func:`quillet._adjust.scan_adjusted`); same results.
    """
    threads = check_threads(threads)
    arr, prep, penalty_, names_, missing = _prepare_inputs(
        x, y, covariates, offset, w, penalty, missing, missing_rows, names)
    model = _null_model(prep, tol, max_iter)
    p = arr.shape[1]
    bar = progress_bar(progress, total=p, desc="adjusted scan", unit="col", unit_scale=True)
    try:
        with _adjust.single_threaded_blas():
            return _scan(arr, model, [(0, p)], penalty_, threads, missing, names_, bar.update,
                         memory, client, bounds=False)
    finally:
        bar.close()


def _check_steps(max_steps: Any) -> int | None:
    return check_integer("max_steps", max_steps, 0, "until the threshold stops the selection")


@dataclass
class _Choice:
    column: int = -1
    fit: LogisticFit | None = None
    improvement: float = -np.inf
    refits: int = 0
    separated: list[int] = field(default_factory=list)


def _best_by_refits(arr, model: _Model, scan: AdjustedScanResult, penalty: np.ndarray,
                    missing: str, names, tol: float, max_iter: int) -> _Choice:
    """The candidate whose exact refit lowers the deviance most.

    Candidates are refitted in decreasing order of their upper bound (the
    likeliest winner, by one-step improvement, first), and refitting stops
    when the next bound cannot reach the best exact improvement found: no
    column left out could have won. A bound that survives the cheap test is
    first tightened with the exact dual bound, which costs one pass over the
    column instead of a refit. Candidates whose refit separates the classes
    have no finite estimate and are passed over.
    """
    d0 = model.fit.deviance
    lower = scan.improvement
    ok = np.isfinite(lower) & np.isfinite(scan.upper)
    cand = np.flatnonzero(ok)
    choice = _Choice()
    if cand.size == 0:
        return choice
    # Rounding in the fits and in the bound: a column is left out only when
    # its bound falls short of the best by more than this.
    slack = 1e-9 * (1.0 + abs(d0))
    first = cand[np.argmax(lower[cand])]
    order = cand[np.argsort(-scan.upper[cand], kind="stable")]
    order = np.concatenate([[first], order[order != first]])
    for j in order:
        j = int(j)
        if j != first and scan.upper[j] + slack < choice.improvement:
            break
        col = _candidate_column(arr, j, model.state, missing)
        if j != first and choice.fit is not None:
            xr = col.copy()[:, None]
            xr = np.asfortranarray(xr)
            _adjust.residualise(model.state, xr)
            score = scan.coef[j] * (scan.info[j] + penalty[j])
            if _adjust.dual_bound(model.state, xr[:, 0], score, scan.info[j]) + slack \
                    < choice.improvement:
                continue
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            fit = model.refit(col, _name(names, j), tol, max_iter)
        choice.refits += 1
        if fit.separated:
            choice.separated.append(j)
            continue
        for wrn in caught:
            if issubclass(wrn.category, ConvergenceWarning):
                warnings.warn(wrn.message, wrn.category, stacklevel=4)
        gain = d0 - fit.deviance
        if gain > choice.improvement:
            choice.column, choice.fit, choice.improvement = j, fit, gain
    return choice


def forward_select(x: Any, y: Any, max_steps: int | None = None, penalty: Any = 1e-6,
                   tol: float = 1e-10, min_improvement: float | None = None, *,
                   covariates: Any = None, offset: Any = None, w: Any = None,
                   alpha: float = 0.05, missing: str = "mean", missing_rows: str = "drop",
                   max_iter: int = 100, threads: int | None = None,
                   progress: bool | None = None,
                   names: Sequence[str] | None = None,
                   memory: int | None = None) -> SelectionResult:
    """Forward selection of columns of x for a logistic model of 0/1 y.

    The model starts with an intercept, ``covariates`` (always in the model,
    never candidates), ``offset`` and weights ``w``. Each step scans every
    column not yet chosen with the adjusted statistic, refits candidates
    exactly until the best one is certain (see the module docstring), and
    adds it when its exact deviance improvement reaches ``min_improvement``
    (default: the Bonferroni threshold at level ``alpha`` over the p
    columns). Stops after ``max_steps`` steps (None: until the threshold
    stops it), when no column is left, or when no candidate has a usable
    statistic.

    Inputs are as for :func:`adjusted_scan` (a column source is read again at
    every step, chunk by chunk); ``tol`` and ``max_iter`` govern
    the refits (:func:`quillet.fit_logistic`). Refits of candidates that
    separate the classes (a perfectly predictive column) have no estimate;
    they are passed over, with a :class:`PerfectSeparationWarning`.
    """
    threads = check_threads(threads)
    max_steps = _check_steps(max_steps)
    arr, prep, penalty_, names_, missing = _prepare_inputs(
        x, y, covariates, offset, w, penalty, missing, missing_rows, names)
    n, p = arr.shape
    threshold = (bonferroni_threshold(p, alpha) if min_improvement is None
                 else float(min_improvement))
    null = _null_model(prep, tol, max_iter)
    model = null
    chosen: list[int] = []
    steps: list[Step] = []
    scan_times: list[float] = []
    first_scan: AdjustedScanResult | None = None
    stop_reason = f"reached max_steps = {max_steps}"
    log.info("forward selection: %d rows used of %d, %d columns, %d covariate(s), "
             "threshold %.4g", prep.n_used, n, p, len(prep.z_names) - 1, threshold)

    bar = progress_bar(progress, total=max_steps, desc="forward selection", unit="step")
    with ExitStack() as cleanup:
        cleanup.callback(bar.close)
        cleanup.enter_context(_adjust.single_threaded_blas())
        step = 0
        while max_steps is None or step < max_steps:
            step += 1
            runs = _remaining_runs(p, chosen)
            if not runs:
                stop_reason = "no columns left"
                break
            scan = _scan(arr, model, runs, penalty_, threads, missing, names_, memory=memory)
            scan_times.append(scan.seconds)
            if first_scan is None:
                first_scan = scan
            t0 = time.perf_counter()
            choice = _best_by_refits(arr, model, scan, penalty_, missing, names_, tol, max_iter)
            refit_seconds = time.perf_counter() - t0
            if choice.separated:
                warnings.warn(PerfectSeparationWarning(
                    f"step {step}: refits with column(s) "
                    f"{', '.join(_name(names_, j) for j in choice.separated[:5])}"
                    f"{' ...' if len(choice.separated) > 5 else ''} separate the classes "
                    "(no finite estimate); passed over"), stacklevel=2)
            if choice.fit is None:
                stop_reason = ("no remaining column has a usable statistic"
                               if not choice.separated else
                               "every candidate left separates the classes")
                break
            j, fit = choice.column, choice.fit
            name = _name(names_, j)
            log.info("step %d: best column %s, improvement %.6g (one-step %.6g); %d of %d "
                     "candidates refitted, scan %.3f s, refits %.3f s", step, name,
                     choice.improvement, scan.improvement[j], choice.refits,
                     int(np.isfinite(scan.dev).sum()), scan.seconds, refit_seconds)
            if choice.improvement < threshold:
                stop_reason = (f"best next column {name} improves the deviance by "
                               f"{choice.improvement:.4g} < {threshold:.4g}")
                break
            chosen.append(j)
            col = _candidate_column(arr, j, model.state, missing)
            model = model.extend(col, name, fit)
            steps.append(Step(step, j, name, float(fit.coef[-1]), float(fit.se[-1]),
                              fit.deviance, choice.improvement, float(scan.improvement[j]),
                              choice.refits, scan.seconds, refit_seconds, fit.iterations,
                              fit.converged))
            bar.update(1)
            bar.set_postfix(column=name, deviance=f"{fit.deviance:.2f}")
    if first_scan is None:
        p_nan = np.full(p, np.nan)
        first_scan = AdjustedScanResult(p_nan, p_nan.copy(), p_nan.copy(), p_nan.copy(),
                                        np.zeros(p, dtype=np.int64), p_nan.copy(),
                                        np.zeros(p, dtype=bool), null.fit, names_)
    return SelectionResult(steps, null.fit.deviance, threshold, model.fit, null.fit, first_scan,
                           scan_times, stop_reason, names_)
