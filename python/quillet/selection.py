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

from . import _adjust, _refit
from ._core import _as_matrix, _as_vector, _check_counts, check_integer, check_threads
from ._data import Prepared, column_names, missing_x_rule, prepare
from ._progress import progress_bar
from ._stats import bonferroni_threshold
from .models import (ConvergenceWarning, LogisticFit, PerfectSeparationWarning, fit_logistic)
from .results import (NOT_CONVERGED, SEPARATED, AdjustedScanResult, SelectionResult, Step,
                      errcodes)

log = logging.getLogger("quillet")


def _name(names: Sequence[str] | None, j: int) -> str:
    return str(names[j]) if names is not None else str(j)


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
    """The one-step figures of the columns in ``runs``, reported as such
    (TEST = ONESTEP), with the bounds on each column's exact improvement when
    ``bounds``."""
    t0 = time.perf_counter()
    arrays = _adjust.scan_adjusted(arr, model.state, runs, penalty, threads, missing,
                                   on_block=on_block, memory=memory, client=client,
                                   bounds=bounds)
    alias = _adjust.aliased(arrays)
    for a in (arrays.info, arrays.coef, arrays.dev):
        a[alias] = np.nan
    d0 = model.fit.deviance
    p = len(arrays.dev)
    scanned = np.zeros(p, dtype=bool)
    for a, b in runs:
        scanned[a:b] = True
    lower = _refit.lower_bound(d0, arrays.dev)
    upper = (_adjust.upper_bound(arrays, penalty, d0) if bounds else np.full(p, np.nan))
    with np.errstate(divide="ignore", invalid="ignore"):
        se = 1.0 / np.sqrt(arrays.info)
        means = arrays.group_sum / arrays.group_n
    test = np.where(scanned, _refit.ONESTEP, "").astype(object)
    return AdjustedScanResult(
        beta=arrays.coef.copy(), se=se, statistic=lower.copy(), test=test,
        errcode=errcodes(alias, arrays.mean, scanned), info=arrays.info, coef=arrays.coef,
        dev=arrays.dev, lower=lower, upper=upper, n_missing=arrays.n_missing,
        mean=arrays.mean, case_mean=means[1], control_mean=means[0], aliased=alias,
        model=model.fit, n_obs=model.prep.n_used, names=names,
        seconds=time.perf_counter() - t0)


def _tighter_bounds(arr, model: _Model, scan: AdjustedScanResult, penalty: np.ndarray,
                    columns: np.ndarray, missing: str) -> np.ndarray:
    """The exact dual bound (:func:`quillet._adjust.dual_bound`) of ``columns``,
    which also evaluates the entropy where the scan's bound expands it: a pass
    over each column instead of a refit."""
    out = np.empty(len(columns))
    for k, j in enumerate(columns):
        xr = np.asfortranarray(_candidate_column(arr, int(j), model.state, missing)[:, None])
        _adjust.residualise(model.state, xr)
        score = scan.coef[j] * (scan.info[j] + penalty[j])
        out[k] = min(scan.upper[j], _adjust.dual_bound(model.state, xr[:, 0], score,
                                                       scan.info[j]))
    return out


def _refit_where_needed(arr, model: _Model, scan: AdjustedScanResult, penalty: np.ndarray,
                        missing: str, threads: int, refit_below: float, firth: bool,
                        tol: float, max_iter: int) -> None:
    """Refits every column whose p-value could lie below ``refit_below`` and
    whose bounds do not pin it, and reports the refits' figures for them
    (see :mod:`quillet._refit`)."""
    t0 = time.perf_counter()
    could = _refit.could_pass(scan.upper, refit_below) & ~scan.aliased
    if firth or refit_below >= 1.0:
        # The bounds are those of the plain likelihood ratio; Firth's
        # statistic is another, so every column that could pass is refitted.
        todo = np.flatnonzero(could)
    else:
        todo = np.flatnonzero(could & ~_refit.pinned(scan.lower, scan.upper))
        if todo.size:
            scan.upper[todo] = _tighter_bounds(arr, model, scan, penalty, todo, missing)
            todo = todo[_refit.could_pass(scan.upper[todo], refit_below)
                        & ~_refit.pinned(scan.lower[todo], scan.upper[todo])]
    state = model.state

    def read(j: int) -> np.ndarray:
        return _candidate_column(arr, j, state, missing)

    done = _refit.refit_columns(todo, read, model.z, model.prep.y, model.prep.w,
                                model.prep.offset, model.fit.coef, model.fit.deviance,
                                firth=firth, tol=tol, max_iter=max_iter, threads=threads)
    scan.beta[todo] = done.beta
    scan.se[todo] = done.se
    scan.statistic[todo] = done.statistic
    scan.test[todo] = _refit.FIRTH if firth else _refit.REFIT
    scan.errcode[todo[done.status == _refit.SEPARATED]] = SEPARATED
    scan.errcode[todo[done.status == _refit.NOT_CONVERGED]] = NOT_CONVERGED
    scan.refits = int(todo.size)
    scan.refit_seconds = time.perf_counter() - t0
    scan.refit_below = refit_below
    scan.firth = firth
    scan.seconds += scan.refit_seconds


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
                  client: Any = None, refit_below: float = 0.05, refits: bool = True,
                  firth: bool = False) -> AdjustedScanResult:
    """Scores every column of x as the next term of the logistic model of y on
    an intercept and ``covariates`` (with ``offset`` and weights ``w``).

    Each column is residualised against the fitted model's columns in the
    metric of its weights, then scored by the library: one-step coefficient,
    deviance after that step, and the improvement over the model's deviance,
    with a lower and an upper bound on the exact likelihood-ratio statistic.
    Every column whose p-value could lie below ``refit_below`` and whose
    bounds do not pin it is then refitted exactly (the model's columns plus
    this one), so that its coefficient, standard error and p-value are the
    exact likelihood-ratio test's; the rest keep the one-step figures, which
    their bounds vouch for. See :class:`AdjustedScanResult` and
    :mod:`quillet.results` for what is reported.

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
    refit_below:  p-value below which a column's p-value must be exact (1
                  refits every column).
    refits:       False reports the one-step figures of every column (faster;
                  the p-values of strong or rare effects are then only
                  bounds).
    firth:        refit with Firth's penalised likelihood and report its
                  penalised likelihood-ratio test (TEST = FIRTH): finite
                  estimates also where a variant's carriers are all cases or
                  all controls.
    """
    threads = check_threads(threads)
    refit_below = _refit.check_threshold(refit_below)
    if firth and not refits:
        raise ValueError("firth=True needs refits (Firth's test is computed by refitting)")
    arr, prep, penalty_, names_, missing = _prepare_inputs(
        x, y, covariates, offset, w, penalty, missing, missing_rows, names)
    model = _null_model(prep, tol, max_iter)
    p = arr.shape[1]
    bar = progress_bar(progress, total=p, desc="adjusted scan", unit="col", unit_scale=True)
    try:
        with _adjust.single_threaded_blas():
            res = _scan(arr, model, [(0, p)], penalty_, threads, missing, names_, bar.update,
                        memory, client, bounds=refits)
            if refits:
                _refit_where_needed(arr, model, res, penalty_, missing, threads, refit_below,
                                    firth, tol, max_iter)
    finally:
        bar.close()
    return res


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
    lower = scan.lower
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
                     choice.improvement, scan.one_step_improvement[j], choice.refits,
                     int(np.isfinite(scan.dev).sum()), scan.seconds, refit_seconds)
            if choice.improvement < threshold:
                stop_reason = (f"best next column {name} improves the deviance by "
                               f"{choice.improvement:.4g} < {threshold:.4g}")
                break
            chosen.append(j)
            col = _candidate_column(arr, j, model.state, missing)
            model = model.extend(col, name, fit)
            steps.append(Step(step, j, name, float(fit.coef[-1]), float(fit.se[-1]),
                              fit.deviance, choice.improvement,
                              float(scan.one_step_improvement[j]), choice.refits, scan.seconds,
                              refit_seconds, fit.iterations, fit.converged,
                              mean=float(scan.mean[j]), case_mean=float(scan.case_mean[j]),
                              control_mean=float(scan.control_mean[j]),
                              n_missing=int(scan.n_missing[j]), n_obs=prep.n_used))
            bar.update(1)
            bar.set_postfix(column=name, deviance=f"{fit.deviance:.2f}")
    if first_scan is None:  # max_steps = 0, or no column at all
        first_scan = _scan(arr, null, [], penalty_, threads, missing, names_)
    return SelectionResult(steps, null.fit.deviance, threshold, model.fit, null.fit, first_scan,
                           scan_times, stop_reason, names_, list(prep.z_names[1:]))
