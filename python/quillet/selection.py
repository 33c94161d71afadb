"""Covariate-adjusted scans and forward selection for logistic models.

:func:`adjusted_scan` fits the model of the always-included columns (an
intercept, covariates, an offset) and scores every candidate column against
it with the adjusted statistic of :mod:`quillet._adjust`, then refits
exactly the columns whose p-values the one-step statistic cannot vouch for
(see :mod:`quillet._refit`).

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
import warnings
from contextlib import ExitStack
from dataclasses import dataclass, field
from typing import Any, Iterator, Sequence

import numpy as np

from . import _adjust, _refit
from ._core import (_as_matrix, _as_vector, _check_counts, blas_threads, check_integer,
                    check_threads)
from ._data import Prepared, column_names, missing_x_rule, prepare
from ._library import engine
from ._progress import progress_bar
from ._sources import ArrayColumns, engine_source, is_source
from ._stats import bonferroni_threshold, chi2_quantile
from .models import ConvergenceWarning, LogisticFit, PerfectSeparationWarning, fit_logistic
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
    the scan and the refits need."""

    def __init__(self, prep: Prepared, z: np.ndarray, names: list[str], fit: LogisticFit):
        self.prep, self.z, self.names, self.fit = prep, z, names, fit
        self.state = _adjust.ModelState.from_fit(z, prep.y, prep.w, fit.eta, fit.mu,
                                                 fit.deviance)

    def extend(self, col: np.ndarray, name: str, tol: float, max_iter: int) -> "_Model":
        """The model with ``col`` added, fitted exactly from the current
        coefficients and 0 for the new one."""
        z = np.column_stack([self.z, col])
        fit = fit_logistic(z, self.prep.y, self.prep.w, offset=self.prep.offset,
                           start=np.append(self.fit.coef, 0.0), tol=tol, max_iter=max_iter,
                           names=self.names + [name])
        return _Model(self.prep, z, self.names + [name], fit)


@dataclass
class _Options:
    """What every scan of a call shares."""

    penalty: np.ndarray
    threads: int
    missing: str
    names: list[str] | None
    tol: float
    max_iter: int
    memory: int | None = None
    client: Any = None


def _scan(arr: Any, model: _Model, runs, opts: _Options, progress=None,
          bounds: bool = True) -> AdjustedScanResult:
    """The one-step figures of the columns in ``runs``, reported as such
    (TEST = ONESTEP), with the bounds on each column's exact improvement."""
    t0 = time.perf_counter()
    figures = _adjust.scan(arr, model.state, runs, opts.penalty, threads=opts.threads,
                           missing=opts.missing, progress=progress, memory=opts.memory,
                           client=opts.client)
    alias = _adjust.aliased(figures["info"], figures["info_model"])
    for name in ("info", "coef", "dev"):
        figures[name][alias] = np.nan
    d0 = model.fit.deviance
    p = len(figures["dev"])
    scanned = np.zeros(p, dtype=bool)
    for a, b in runs:
        scanned[a:b] = True
    lower = _refit.lower_bound(d0, figures["dev"])
    upper = (_adjust.upper_bound(figures["info"], figures["coef"], figures["xmax"],
                                 figures["t3"], figures["t4"], opts.penalty, d0)
             if bounds else np.full(p, np.nan))
    with np.errstate(divide="ignore", invalid="ignore"):
        se = 1.0 / np.sqrt(figures["info"])
    return AdjustedScanResult(
        beta=figures["coef"].copy(), se=se, statistic=lower.copy(),
        test=np.where(scanned, _refit.ONESTEP, "").astype(object),
        errcode=errcodes(alias, figures["mean"], scanned), lower=lower, upper=upper,
        aliased=alias, model=model.fit, n_obs=model.prep.n_used, names=opts.names,
        seconds=time.perf_counter() - t0, **figures)


def _statistic(model: _Model, refits: dict[str, np.ndarray], firth: bool) -> np.ndarray:
    """The likelihood-ratio statistic of each refit (Firth's penalised one)."""
    if firth:
        gain = refits["restricted_deviance"] - refits["deviance"]
    else:
        gain = model.fit.deviance - refits["deviance"]
    return np.maximum(gain, 0.0)


def _refit_where_needed(arr, model: _Model, scan: AdjustedScanResult, opts: _Options,
                        refit_below: float, firth: bool) -> None:
    """Refits every column whose p-value could lie below ``refit_below`` and
    whose bounds do not pin it, and reports the refits' figures for them
    (see :mod:`quillet._refit`)."""
    t0 = time.perf_counter()
    could = _refit.could_pass(scan.upper, refit_below) & ~scan.aliased
    if firth or refit_below >= 1.0:
        # The bounds are those of the plain likelihood ratio; Firth's
        # statistic is another, so every column that could pass is refitted.
        todo = np.flatnonzero(could)
        skip = None
    else:
        todo = np.flatnonzero(could & ~_refit.pinned(scan.lower, scan.upper))
        # A column whose carrier bound leaves its p-value at or above the
        # threshold keeps its one-step figures: that bound vouches for them.
        skip = chi2_quantile(refit_below)
    if todo.size:
        done = _adjust.refit(arr, model.state, todo, threads=opts.threads, firth=firth,
                             tol=opts.tol, max_iter=opts.max_iter, skip_below=skip)
        status = done["status"]
        if skip is not None:
            scan.upper[todo] = np.fmin(scan.upper[todo], done["bound"])
            fitted = status != engine().BOUNDED
            todo, status = todo[fitted], status[fitted]
            done = {name: values[fitted] for name, values in done.items()}
        scan.beta[todo] = done["beta"]
        scan.se[todo] = done["se"]
        scan.statistic[todo] = _statistic(model, done, firth)
        scan.test[todo] = _refit.FIRTH if firth else _refit.REFIT
        scan.errcode[todo[status == engine().SEPARATED]] = SEPARATED
        scan.errcode[todo[status == engine().NOT_CONVERGED]] = NOT_CONVERGED
    scan.refits = int(todo.size)
    scan.refit_seconds = time.perf_counter() - t0
    scan.refit_below = refit_below
    scan.firth = firth
    scan.seconds += scan.refit_seconds


def _prepare_inputs(x, y, covariates, offset, w, penalty, missing, missing_rows, names):
    if is_source(x):  # a column source, e.g. a genotype file: read block by block
        arr = x
        n, p = (int(v) for v in x.shape)
        _check_counts(n, p)
    else:
        arr = _as_matrix(x)
        n, p = arr.shape
        if engine_source(arr) is None:  # a dtype the engine does not read as it is
            arr = ArrayColumns(arr)
    missing = missing_x_rule(missing)
    prep = prepare(n, y, covariates=covariates, offset=offset, w=w, missing_rows=missing_rows)
    penalty_ = _as_vector("penalty", penalty, p, "p = columns of x")
    return arr, prep, penalty_, column_names(x, names, p), missing


def _null_model(prep: Prepared, tol: float, max_iter: int) -> _Model:
    fit = fit_logistic(prep.z, prep.y, prep.w, offset=prep.offset, tol=tol, max_iter=max_iter,
                       names=prep.z_names)
    return _Model(prep, prep.z, list(prep.z_names), fit)


def _check_refits(refit_below: float, refits: bool, firth: bool) -> float:
    refit_below = _refit.check_threshold(refit_below)
    if firth and not refits:
        raise ValueError("firth=True needs refits (Firth's test is computed by refitting)")
    return refit_below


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
                  real dtype and layout (float64, float32 and int8 are read as
                  they are, others a chunk at a time as float64; never copied
                  whole). Or a column source (:class:`quillet.ColumnSource`,
                  e.g. :class:`quillet.io.BedFileset`).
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
    memory:       bytes for the chunks of a column source that is read in
                  Python (see :mod:`quillet._sources`).
    client:       a dask.distributed Client: a column source's chunks are then
                  read and scored by the cluster's workers; same results.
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
    refit_below = _check_refits(refit_below, refits, firth)
    with blas_threads(threads):
        arr, prep, penalty_, names_, missing = _prepare_inputs(
            x, y, covariates, offset, w, penalty, missing, missing_rows, names)
        opts = _Options(penalty_, threads, missing, names_, tol, max_iter, memory, client)
        model = _null_model(prep, tol, max_iter)
        p = arr.shape[1]
        bar = progress_bar(progress, total=p, desc="adjusted scan", unit="col", unit_scale=True)
        try:
            res = _scan(arr, model, [(0, p)], opts, bar.update)
            if refits:
                _refit_where_needed(arr, model, res, opts, refit_below, firth)
        finally:
            bar.close()
    return res


def scan_chunks(x: Any, y: Any, *, chunk: int, covariates: Any = None, penalty: Any = 1e-6,
                missing: str = "mean", threads: int | None = None, progress: Any = None,
                tol: float = 1e-10, max_iter: int = 100, memory: int | None = None,
                client: Any = None, refit_below: float = 0.05, refits: bool = True,
                firth: bool = False) -> Iterator[tuple[int, int, AdjustedScanResult]]:
    """:func:`adjusted_scan` a chunk of ``chunk`` columns at a time, for scans
    too wide to keep whole: yields (start, stop, result), the result's arrays
    covering columns [start, stop) alone, with the same figures that
    :func:`adjusted_scan` gives those columns. The model is fitted once.
    ``progress(columns)`` is called as columns finish."""
    threads = check_threads(threads)
    refit_below = _check_refits(refit_below, refits, firth)
    # BLAS is held back while a chunk is computed, not across the yields,
    # where the caller's own work runs.
    with blas_threads(threads):
        arr, prep, penalty_, _, missing = _prepare_inputs(
            x, y, covariates, None, None, penalty, missing, "drop", None)
        model = _null_model(prep, tol, max_iter)
    p = arr.shape[1]
    for a in range(0, p, chunk):
        b = min(a + chunk, p)
        view = _ColumnWindow(arr, a, b)
        opts = _Options(penalty_[a:b], threads, missing, None, tol, max_iter, memory, client)
        with blas_threads(threads):
            res = _scan(view, model, [(0, b - a)], opts, progress)
            if refits:
                _refit_where_needed(view, model, res, opts, refit_below, firth)
        yield a, b, res


class _ColumnWindow:
    """Columns [start, stop) of a source or array, as a source of their own."""

    def __init__(self, inner: Any, start: int, stop: int):
        self.inner, self.start, self.stop = inner, start, stop
        self.shape = (int(inner.shape[0]), stop - start)

    def read(self, a: int, b: int) -> np.ndarray:
        if isinstance(self.inner, np.ndarray):
            return self.inner[:, self.start + a:self.start + b]
        return self.inner.read(self.start + a, self.start + b)

    def engine_source(self):
        if isinstance(self.inner, np.ndarray):
            return engine_source(self.inner[:, self.start:self.stop])
        make = getattr(self.inner, "engine_source", None)
        if not callable(make):
            return None
        return make(columns=(self.start, self.stop))


def _check_steps(max_steps: Any) -> int | None:
    return check_integer("max_steps", max_steps, 0, "until the threshold stops the selection")


@dataclass
class _Choice:
    column: int = -1
    improvement: float = -np.inf
    refits: int = 0
    bounded: int = 0  # candidates whose carrier bound spared them a refit
    separated: list[int] = field(default_factory=list)
    not_converged: list[int] = field(default_factory=list)


def _best_by_refits(arr, model: _Model, scan: AdjustedScanResult, opts: _Options) -> _Choice:
    """The candidate whose exact refit lowers the deviance most.

    Candidates are refitted in decreasing order of their upper bound (the
    likeliest winner, by one-step improvement, first), a batch at a time on
    the engine's threads, and refitting stops when the next bound cannot
    reach the best exact improvement found: no column left out could have
    won. Batches start with one column (for weak effects the first candidate
    nearly always wins) and double. Candidates whose refit separates the
    classes have no finite estimate and are passed over.
    """
    d0 = model.fit.deviance
    lower = scan.lower
    cand = np.flatnonzero(np.isfinite(lower) & np.isfinite(scan.upper))
    choice = _Choice()
    if cand.size == 0:
        return choice
    # Rounding in the fits and in the bound: a column is left out only when
    # its bound falls short of the best by more than this.
    slack = 1e-9 * (1.0 + abs(d0))
    first = cand[np.argmax(lower[cand])]
    order = cand[np.argsort(-scan.upper[cand], kind="stable")]
    order = np.concatenate([[first], order[order != first]])
    at, size = 0, 1
    while at < order.size:
        batch = order[at:at + size]
        if at > 0:
            batch = batch[scan.upper[batch] + slack >= choice.improvement]
            if batch.size == 0:
                break
        # Once a best is known, a candidate whose carrier bound cannot reach
        # it is not fitted.
        skip = choice.improvement - slack if np.isfinite(choice.improvement) else None
        done = _adjust.refit(arr, model.state, batch, threads=opts.threads, tol=opts.tol,
                             max_iter=opts.max_iter, skip_below=skip)
        gains = d0 - done["deviance"]
        for k, j in enumerate(batch):
            status = done["status"][k]
            if status == engine().BOUNDED:
                choice.bounded += 1
                continue
            choice.refits += 1
            if status == engine().SEPARATED:
                choice.separated.append(int(j))
                continue
            if status == engine().NOT_CONVERGED:
                choice.not_converged.append(int(j))
            if gains[k] > choice.improvement:
                choice.column, choice.improvement = int(j), float(gains[k])
        at += size
        size = min(2 * size if at > 1 else 2 * opts.threads, 256)
        if at < order.size and scan.upper[order[at]] + slack < choice.improvement:
            break
    return choice


def forward_select(x: Any, y: Any, *, max_steps: int | None = None, penalty: Any = 1e-6,
                   tol: float = 1e-10, min_improvement: float | None = None,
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
    every step); ``tol`` and ``max_iter`` govern the refits
    (:func:`quillet.fit_logistic`). Refits of candidates that separate the
    classes (a perfectly predictive column) have no estimate; they are passed
    over, with a :class:`PerfectSeparationWarning`.
    """
    threads = check_threads(threads)
    max_steps = _check_steps(max_steps)
    with blas_threads(threads):
        arr, prep, penalty_, names_, missing = _prepare_inputs(
            x, y, covariates, offset, w, penalty, missing, missing_rows, names)
        opts = _Options(penalty_, threads, missing, names_, tol, max_iter, memory)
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
            step = 0
            while max_steps is None or step < max_steps:
                step += 1
                runs = _remaining_runs(p, chosen)
                if not runs:
                    stop_reason = "no columns left"
                    break
                scan = _scan(arr, model, runs, opts)
                scan_times.append(scan.seconds)
                if first_scan is None:
                    first_scan = scan
                t0 = time.perf_counter()
                choice = _best_by_refits(arr, model, scan, opts)
                refit_seconds = time.perf_counter() - t0
                if choice.separated:
                    warnings.warn(PerfectSeparationWarning(
                        f"step {step}: refits with column(s) "
                        f"{', '.join(_name(names_, j) for j in choice.separated[:5])}"
                        f"{' ...' if len(choice.separated) > 5 else ''} separate the classes "
                        "(no finite estimate); passed over"), stacklevel=2)
                if choice.not_converged:
                    warnings.warn(ConvergenceWarning(
                        f"step {step}: refits with column(s) "
                        f"{', '.join(_name(names_, j) for j in choice.not_converged[:5])} did not "
                        f"converge in {max_iter} iterations"), stacklevel=2)
                if choice.column < 0:
                    stop_reason = ("no remaining column has a usable statistic"
                                   if not choice.separated else
                                   "every candidate left separates the classes")
                    break
                j = choice.column
                name = _name(names_, j)
                log.info("step %d: best column %s, improvement %.6g (one-step %.6g); %d of %d "
                         "candidates refitted (%d more settled by their carriers' bound), scan "
                         "%.3f s, refits %.3f s", step, name, choice.improvement,
                         scan.one_step_improvement[j], choice.refits,
                         int(np.isfinite(scan.dev).sum()), choice.bounded, scan.seconds,
                         refit_seconds)
                if choice.improvement < threshold:
                    stop_reason = (f"best next column {name} improves the deviance by "
                                   f"{choice.improvement:.4g} < {threshold:.4g}")
                    break
                chosen.append(j)
                col = _adjust.read_columns(arr, model.state, [j])[:, 0]
                model = model.extend(col, name, tol, max_iter)
                fit = model.fit
                steps.append(Step(step, j, name, float(fit.coef[-1]), float(fit.se[-1]),
                                  fit.deviance, _step_gain(steps, null, fit),
                                  float(scan.one_step_improvement[j]), choice.refits, scan.seconds,
                                  refit_seconds, fit.iterations, fit.converged,
                                  mean=float(scan.mean[j]), case_mean=float(scan.case_mean[j]),
                                  control_mean=float(scan.control_mean[j]),
                                  n_missing=int(scan.n_missing[j]), n_obs=prep.n_used))
                bar.update(1)
                bar.set_postfix(column=name, deviance=f"{fit.deviance:.2f}")
        if first_scan is None:  # max_steps = 0, or no column at all
            first_scan = _scan(arr, null, [], opts)
        return SelectionResult(steps, null.fit.deviance, threshold, model.fit, null.fit, first_scan,
                               scan_times, stop_reason, names_, list(prep.z_names[1:]))


def _step_gain(steps: list[Step], null: _Model, fit: LogisticFit) -> float:
    """The exact drop in deviance of the latest step: against the previous
    step's refitted model (the null model at the first step)."""
    before = steps[-1].deviance if steps else null.fit.deviance
    return before - fit.deviance
