"""Does forward_select follow exact forward selection, and what does it cost?

    QUILLET_LIBRARY=/path/to/libQuillet.so PYTHONPATH=python \\
        python python/benchmarks/selection_agreement.py [--quick] [--steps 6] [--threads 2]

For each data set (scikit-learn's breast cancer as shipped and standardised,
digits split into 0 vs. rest and odd vs. even, wine class 0 vs. rest, and
generated genotypes without and with the age/sex covariates) three paths of
``--steps`` steps are taken, none stopped by a threshold:

  exact  refit the model plus each remaining column and keep the smallest
         deviance (quillet.fit_logistic, warm-started at the current fit;
         held against statsmodels' GLM on the real data and on the
         genotypes' chosen models);
  old    one plain library scan of the raw columns at the current fit, then
         one refit of the column with the smallest one-step deviance;
  new    quillet.forward_select (covariate-adjusted scan, refits in order of
         the upper bound).

It prints the column lists, how many leading steps agree with exact, the
deviances, how well each scan predicted the chosen column's exact
improvement, whether the adjusted scan's lower and upper bounds hold for
every column refitted by exact selection, the adjusted one-step improvement
against the exact likelihood ratio on a sample of genotype columns, and the
time per step of old and new (interleaved repetitions, best kept), also on
the demo's full size (5,000 x 50,000, timing only).

Timings come from whatever machine runs this: on a shared machine they move
with the load, which is why repetitions alternate between old and new and
the load average and the CPU/wall ratio are printed beside them.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
import warnings
from dataclasses import dataclass, field

import numpy as np

import quillet
from quillet.testing import make_genotypes

PENALTY = 1e-6      # the package's default, for the old scan and forward_select alike
TOL = 1e-10         # refit tolerance, the package's default


@dataclass
class Dataset:
    name: str
    x: np.ndarray                  # Fortran-ordered float64
    y: np.ndarray
    covariates: np.ndarray | None
    real: bool                     # small real data: full statsmodels exact path
    causal: np.ndarray | None = None


@dataclass
class Path:
    """A selection path: per step the chosen column, the deviance after it,
    the predicted and exact improvement of that column, refits, times."""

    columns: list[int] = field(default_factory=list)
    deviance: list[float] = field(default_factory=list)
    predicted: list[float] = field(default_factory=list)
    improvement: list[float] = field(default_factory=list)
    refits: list[int] = field(default_factory=list)
    scan_seconds: list[float] = field(default_factory=list)
    refit_seconds: list[float] = field(default_factory=list)
    scan_entries: list[int] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    null_deviance: float = np.nan
    cpu_seconds: float = 0.0
    wall_seconds: float = 0.0


@dataclass
class ExactStep:
    gains: np.ndarray              # exact improvement of every column (NaN: chosen or separated)
    separated: list[int]
    d0: float                      # deviance before the step


def design(n: int, covariates: np.ndarray | None, chosen_cols: np.ndarray | None = None):
    parts = [np.ones((n, 1))]
    if covariates is not None:
        parts.append(covariates)
    if chosen_cols is not None:
        parts.append(chosen_cols)
    return np.column_stack(parts)


def refit(z: np.ndarray, col: np.ndarray, y: np.ndarray, fit: quillet.LogisticFit):
    """The current model plus one column, started at the current fit; warnings
    (separation, non-convergence) are the caller's to judge from the fit."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return quillet.fit_logistic(np.column_stack([z, col]), y,
                                    start=np.append(fit.coef, 0.0), tol=TOL)


def null_fit(z: np.ndarray, y: np.ndarray) -> quillet.LogisticFit:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return quillet.fit_logistic(z, y, tol=TOL)


# --------------------------------------------------------------------------
# The three selections

def exact_path(ds: Dataset, steps: int) -> tuple[Path, list[ExactStep]]:
    """Refit every remaining column at every step; keep the smallest deviance.
    Columns whose refit separates the classes have no estimate and are
    passed over, as forward_select does."""
    n, p = ds.x.shape
    z = design(n, ds.covariates)
    fit = null_fit(z, ds.y)
    path = Path(null_deviance=fit.deviance)
    detail = []
    for _ in range(steps):
        gains = np.full(p, np.nan)
        separated = []
        best_fit, best_j = None, -1
        t0 = time.perf_counter()
        for j in range(p):
            if j in path.columns:
                continue
            f = refit(z, ds.x[:, j], ds.y, fit)
            if f.separated:
                separated.append(j)
                continue
            gains[j] = fit.deviance - f.deviance
            if best_fit is None or gains[j] > gains[best_j]:
                best_fit, best_j = f, j
        if best_fit is None:
            path.notes.append("every remaining column separates the classes")
            break
        detail.append(ExactStep(gains, separated, fit.deviance))
        path.refit_seconds.append(time.perf_counter() - t0)
        path.refits.append(p - len(path.columns))
        path.columns.append(best_j)
        path.deviance.append(best_fit.deviance)
        path.improvement.append(float(gains[best_j]))
        z = np.column_stack([z, ds.x[:, best_j]])
        fit = best_fit
    return path, detail


def old_path(ds: Dataset, steps: int, threads: int) -> Path:
    """One plain library scan of the raw columns at the current fit, then a
    refit of the column with the smallest one-step deviance."""
    n, p = ds.x.shape
    c0, t0 = time.process_time(), time.perf_counter()
    z = design(n, ds.covariates)
    fit = null_fit(z, ds.y)
    path = Path(null_deviance=fit.deviance)
    for _ in range(steps):
        t = time.perf_counter()
        res = quillet.scan(ds.x, ds.y, fit.mu, fit.eta, fit.mu * (1.0 - fit.mu), 1.0, PENALTY,
                           threads)
        path.scan_seconds.append(time.perf_counter() - t)
        path.scan_entries.append(n * p)
        dev = np.where(np.isfinite(res.dev), res.dev, np.inf)
        dev[path.columns] = np.inf
        j = int(np.argmin(dev))
        if not np.isfinite(dev[j]):
            path.notes.append("no column has a finite one-step deviance")
            break
        t = time.perf_counter()
        f = refit(z, ds.x[:, j], ds.y, fit)
        path.refit_seconds.append(time.perf_counter() - t)
        if f.separated:
            path.notes.append(f"step {len(path.columns) + 1}: refit with column {j} separates")
        path.refits.append(1)
        path.columns.append(j)
        path.deviance.append(f.deviance)
        path.predicted.append(fit.deviance - float(res.dev[j]))
        path.improvement.append(fit.deviance - f.deviance)
        z = np.column_stack([z, ds.x[:, j]])
        fit = f
    path.cpu_seconds = time.process_time() - c0
    path.wall_seconds = time.perf_counter() - t0
    return path


def new_path(ds: Dataset, steps: int, threads: int) -> Path:
    n, p = ds.x.shape
    c0, t0 = time.process_time(), time.perf_counter()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = quillet.forward_select(ds.x, ds.y, max_steps=steps, penalty=PENALTY, tol=TOL,
                                     min_improvement=0.0, covariates=ds.covariates,
                                     threads=threads, progress=False)
    path = Path(null_deviance=res.null_deviance)
    path.cpu_seconds = time.process_time() - c0
    path.wall_seconds = time.perf_counter() - t0
    for k, s in enumerate(res.steps):
        path.columns.append(s.column)
        path.deviance.append(s.deviance)
        path.predicted.append(s.one_step_improvement)
        path.improvement.append(s.improvement)
        path.refits.append(s.refits)
        path.scan_seconds.append(s.scan_seconds)
        path.refit_seconds.append(s.refit_seconds)
        path.scan_entries.append(n * (p - k))
        if not s.converged:
            path.notes.append(f"step {s.step}: refit not converged")
    if len(res.steps) < steps:
        path.notes.append(f"stopped: {res.stop_reason}")
    # One warning per step that met separating candidates: "step k: refits ...".
    sep = [str(wrn.message).split(":")[0].split()[-1] for wrn in caught
           if issubclass(wrn.category, quillet.PerfectSeparationWarning)]
    if sep:
        path.notes.append(f"candidates whose refit separates the classes passed over at "
                          f"step(s) {', '.join(sep)}")
    return path


# --------------------------------------------------------------------------
# Checks against statsmodels and of the adjusted scan's bounds

def sm_deviance(z: np.ndarray, y: np.ndarray):
    """statsmodels' GLM deviance, or None when it reports separation."""
    import statsmodels.api as sm
    from statsmodels.tools.sm_exceptions import PerfectSeparationWarning

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            dev = sm.GLM(y, z, family=sm.families.Binomial()).fit(tol=1e-13, maxiter=200).deviance
        except Exception:  # older statsmodels raise on separation
            return None
    if any(issubclass(w.category, PerfectSeparationWarning) for w in caught):
        return None
    return float(dev)


def statsmodels_exact(ds: Dataset, steps: int) -> Path:
    n, p = ds.x.shape
    z = design(n, ds.covariates)
    path = Path(null_deviance=sm_deviance(z, ds.y))
    for _ in range(steps):
        best = None
        for j in range(p):
            if j in path.columns:
                continue
            dev = sm_deviance(np.column_stack([z, ds.x[:, j]]), ds.y)
            if dev is not None and (best is None or dev < best[1]):
                best = (j, dev)
        if best is None:
            break
        path.columns.append(best[0])
        path.deviance.append(best[1])
        z = np.column_stack([z, ds.x[:, best[0]]])
    return path


def statsmodels_check(ds: Dataset, exact: Path, detail: list[ExactStep], steps: int) -> str:
    if ds.real:
        sm_path = statsmodels_exact(ds, steps)
        agree = leading_agreement(sm_path.columns, exact.columns)
        worst = max_rel_diff(sm_path.deviance, exact.deviance, agree)
        same = sm_path.columns == exact.columns
        return (f"statsmodels exact path {sm_path.columns}: "
                f"{'same' if same else f'DIFFERENT after {agree} step(s)'}, largest relative "
                f"deviance difference {fmt_rel(worst)}")
    # Wide data: statsmodels for each step's chosen model and its runner-up.
    n = ds.x.shape[0]
    worst = 0.0
    for k, st in enumerate(detail):
        z = design(n, ds.covariates, ds.x[:, exact.columns[:k]])
        order = np.argsort(-np.nan_to_num(st.gains, nan=-np.inf))[:2]
        for j in order:
            dev = sm_deviance(np.column_stack([z, ds.x[:, j]]), ds.y)
            ours = st.d0 - st.gains[j]
            worst = max(worst, abs(dev - ours) / ours) if dev is not None else np.inf
    return (f"statsmodels refits of each step's best and runner-up column: largest relative "
            f"deviance difference {fmt_rel(worst)}")


def bound_check(ds: Dataset, exact: Path, detail: list[ExactStep], threads: int):
    """At each exact step, scores every column with adjusted_scan against the
    exact path's model so far and compares with the exact improvements:
    the one-step improvement must not exceed the exact one (lower bound) and
    the exact one must not exceed the upper bound. Returns per step
    (lower violations, upper violations, worst excess, columns whose upper
    bound reaches the best exact improvement, the scan)."""
    n = ds.x.shape[0]
    out = []
    for k, st in enumerate(detail):
        cov = design(n, ds.covariates, ds.x[:, exact.columns[:k]])[:, 1:]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            scan = quillet.adjusted_scan(ds.x, ds.y, covariates=cov if cov.shape[1] else None,
                                         penalty=PENALTY, tol=TOL, threads=threads,
                                         progress=False)
        slack = 1e-7 * (1.0 + st.d0)
        ok = np.isfinite(st.gains) & np.isfinite(scan.improvement)
        g, lo, up = st.gains[ok], scan.improvement[ok], scan.upper[ok]
        low_bad = int(np.sum(lo > g + slack))
        up_bad = int(np.sum(g > up + slack))
        excess = float(max(np.max(lo - g, initial=0.0), np.max(g - up, initial=0.0)))
        reach = int(np.sum(scan.upper[np.isfinite(scan.upper)] + slack >= np.nanmax(st.gains)))
        out.append((low_bad, up_bad, excess, reach, scan))
    return out


# --------------------------------------------------------------------------
# Formatting

def leading_agreement(a: list[int], b: list[int]) -> int:
    k = 0
    while k < min(len(a), len(b)) and a[k] == b[k]:
        k += 1
    return k


def max_rel_diff(dev: list[float], ref: list[float], steps: int) -> float:
    if steps == 0:
        return np.nan
    return max(abs(dev[k] - ref[k]) / abs(ref[k]) for k in range(steps))


def fmt_rel(v: float) -> str:
    return "-" if not np.isfinite(v) else f"{v:.1e}"


def fmt_cols(cols: list[int]) -> str:
    return "[" + ", ".join(map(str, cols)) + "]"


def table(head: list[str], rows: list[list[str]], right: set[int] | None = None) -> str:
    right = set(range(1, len(head))) if right is None else right
    widths = [max(len(str(r[i])) for r in [head] + rows) for i in range(len(head))]

    def line(r):
        return "  ".join(str(v).rjust(w) if i in right else str(v).ljust(w)
                         for i, (v, w) in enumerate(zip(r, widths))).rstrip()
    return "\n".join([line(head), "-" * len(line(head))] + [line(r) for r in rows])


# --------------------------------------------------------------------------
# Data

def real_datasets(which: list[str]) -> list[Dataset]:
    from sklearn.datasets import load_breast_cancer, load_digits, load_wine

    out = []

    def f(a):
        return np.asfortranarray(a, dtype=np.float64)

    if "cancer" in which:
        bc = load_breast_cancer()
        x = f(bc.data)
        out.append(Dataset("breast cancer, as shipped", x, bc.target.astype(float), None, True))
        out.append(Dataset("breast cancer, standardised", f((x - x.mean(0)) / x.std(0)),
                           bc.target.astype(float), None, True))
    if "digits" in which:
        dg = load_digits()
        x = f(dg.data)  # three pixel columns are 0 in every image
        out.append(Dataset("digits, 0 vs rest", x, (dg.target == 0).astype(float), None, True))
        out.append(Dataset("digits, odd vs even", x, (dg.target % 2).astype(float), None, True))
    if "wine" in which:
        wn = load_wine()
        out.append(Dataset("wine, class 0 vs rest", f(wn.data), (wn.target == 0).astype(float),
                           None, True))
    return out


def genotype_datasets(n: int, p: int, seed: int) -> list[Dataset]:
    g = make_genotypes(n, p, 10, seed)
    return [Dataset(f"genotypes {n}x{p}", g.x, g.y, None, False, g.causal),
            Dataset(f"genotypes {n}x{p} + age, sex", g.x, g.y, g.covariates, False, g.causal)]


# --------------------------------------------------------------------------
# Sections

def agreement(datasets: list[Dataset], steps: int, threads: int, statsmodels: bool):
    """Sections 1 to 3: the paths, their agreement and the improvement ratios."""
    ratio_rows, findings = [], []
    for ds in datasets:
        n, p = ds.x.shape
        t0 = time.perf_counter()
        exact, detail = exact_path(ds, steps)
        t_exact = time.perf_counter() - t0
        old = old_path(ds, steps, threads)
        new = new_path(ds, steps, threads)
        bounds = bound_check(ds, exact, detail, threads)
        print(f"\n=== {ds.name}: {n} x {p}, {int(ds.y.sum())} of y = 1, "
              f"{'no covariates' if ds.covariates is None else f'{ds.covariates.shape[1]} covariates'}"
              f"; null deviance {exact.null_deviance:.4f}; exact selection took {t_exact:.1f} s")
        rows = []
        for label, path in (("exact", exact), ("old", old), ("new", new)):
            agree = leading_agreement(path.columns, exact.columns)
            rows.append([label, fmt_cols(path.columns),
                         "-" if path is exact else f"{agree}/{len(exact.columns)}",
                         "-" if path is exact else fmt_rel(max_rel_diff(path.deviance,
                                                                        exact.deviance, agree)),
                         f"{path.deviance[-1]:.4f}" if path.deviance else "-",
                         " ".join(map(str, path.refits))])
        print(table(["path", "columns", "agree", "max rel dev diff", "final deviance",
                     "refits per step"], rows, right={2, 3, 4}))
        rows = []
        for k, st in enumerate(detail):
            gains = np.nan_to_num(st.gains, nan=-np.inf)
            second = np.sort(gains)[-2] if np.sum(np.isfinite(gains)) > 1 else np.nan
            low_bad, up_bad, excess, reach, _ = bounds[k]
            rows.append([str(k + 1), str(exact.columns[k]), f"{exact.deviance[k]:.4f}",
                         f"{exact.improvement[k]:.4f}", f"{exact.improvement[k] - second:.4g}",
                         str(len(st.separated)), f"{low_bad}/{up_bad}", f"{excess:.1e}",
                         str(reach), str(new.refits[k]) if k < len(new.refits) else "-"])
        print(table(["step", "exact col", "deviance", "improvement", "margin to 2nd",
                     "separated", "bound violations lo/up", "worst breach",
                     "upper >= best", "new refits"], rows))
        for label, path in (("old", old), ("new", new)):
            for note in path.notes:
                print(f"  {label}: {note}")
        if statsmodels:
            print("  " + statsmodels_check(ds, exact, detail, steps))
        findings += disagreement(ds, exact, detail, new, bounds)
        ratio_rows.append([ds.name] + ratio_cells(old) + ratio_cells(new))
    print("\n=== Predicted / exact improvement of the chosen column, over each path's own steps")
    print("old: raw one-step improvement at the current fit; new: adjusted one-step improvement")
    print(table(["data set", "old min", "old max", "new min", "new max"], ratio_rows))
    return findings


def ratio_cells(path: Path) -> list[str]:
    r = [a / b for a, b in zip(path.predicted, path.improvement) if b > 0]
    return [f"{min(r):.4f}", f"{max(r):.4f}"] if r else ["-", "-"]


def disagreement(ds: Dataset, exact: Path, detail: list[ExactStep], new: Path, bounds) -> list[str]:
    """Where forward_select leaves the exact path: the step, both columns and
    their exact deviances at that step's (common) model."""
    k = leading_agreement(new.columns, exact.columns)
    if k == min(len(new.columns), len(exact.columns)):
        if len(new.columns) != len(exact.columns):
            return [f"{ds.name}: new path has {len(new.columns)} steps, exact "
                    f"{len(exact.columns)}"]
        return []
    st, scan = detail[k], bounds[k][4]
    a, b = exact.columns[k], new.columns[k]
    gb = st.gains[b]
    return [f"{ds.name}: step {k + 1}: exact chooses column {a} (deviance {exact.deviance[k]:.10g}, "
            f"improvement {st.gains[a]:.10g}; adjusted one-step {scan.improvement[a]:.6g}, "
            f"upper bound {scan.upper[a]:.6g}); forward_select chooses column {b} (deviance "
            f"{new.deviance[k]:.10g}, improvement {new.improvement[k]:.10g}; exact refit of {b}: "
            + ("separates" if not np.isfinite(gb) else f"deviance {st.d0 - gb:.10g}")
            + f"); deviance before the step {st.d0:.10g}"]


def sample_errors(datasets: list[Dataset], sample: int, seed: int, threads: int):
    """Section 4: adjusted one-step vs. exact improvement at the null model."""
    print(f"\n=== One-step vs. exact (likelihood-ratio) improvement at the null model: "
          f"{sample} random columns, and the causal ones")
    print("relative error = (exact - one-step) / exact, over columns with exact improvement > 1")
    rows = []
    rng = np.random.default_rng(seed)
    for ds in datasets:
        n, p = ds.x.shape
        cols = np.sort(rng.choice(p, size=min(sample, p), replace=False))
        z = design(n, ds.covariates)
        fit = null_fit(z, ds.y)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            adj = quillet.adjusted_scan(ds.x, ds.y, covariates=ds.covariates, penalty=PENALTY,
                                        tol=TOL, threads=threads, progress=False)
        raw = quillet.scan(ds.x, ds.y, fit.mu, fit.eta, fit.mu * (1.0 - fit.mu), 1.0, PENALTY,
                           threads)
        for label, idx in (("random", cols), ("causal", ds.causal)):
            exact = np.array([fit.deviance - refit(z, ds.x[:, j], ds.y, fit).deviance
                              for j in idx])
            big = exact > 1.0
            new_err = (exact - adj.improvement[idx]) / exact
            old_err = (exact - (fit.deviance - raw.dev[idx])) / exact
            low_bad = int(np.sum(adj.improvement[idx] > exact + 1e-7 * fit.deviance))
            up_bad = int(np.sum(exact > adj.upper[idx] + 1e-7 * fit.deviance))
            cells = [f"{ds.name}", f"{label} {len(idx)}", str(int(big.sum())),
                     f"{exact[big].max():.2f}" if big.any() else "-"]
            for err in (new_err, old_err):
                e = np.abs(err[big])
                cells += [f"{np.median(e):.2%}", f"{e.max():.2%}"] if big.any() else ["-", "-"]
            cells.append(f"{low_bad}/{up_bad}")
            rows.append(cells)
    print(table(["data set", "columns", "exact > 1", "max exact", "new median", "new worst",
                 "old median", "old worst", "bound violations lo/up"], rows, right={2, 3, 4, 5, 6, 7, 8}))


def timing(datasets: list[tuple[Dataset, int]], threads: int, repeat: int):
    """Section 5: time per step of old and new, repetitions interleaved."""
    print(f"\n=== Time per step, old (plain scan + 1 refit) vs. new (adjusted scan + shortlist "
          f"refits): {threads} threads, best of {repeat} interleaved repetitions")
    print(f"load average before: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    rows, notes = [], []
    for ds, steps in datasets:
        n, p = ds.x.shape
        runs = {"old": [], "new": []}
        for _ in range(repeat):
            runs["old"].append(old_path(ds, steps, threads))
            runs["new"].append(new_path(ds, steps, threads))
        best = {}
        for label, paths in runs.items():
            path = min(paths, key=lambda q: sum(q.scan_seconds) + sum(q.refit_seconds))
            best[label] = path
            k = len(path.columns)
            scan, ref = sum(path.scan_seconds), sum(path.refit_seconds)
            totals = ", ".join(f"{sum(q.scan_seconds) + sum(q.refit_seconds):.3f}" for q in paths)
            rows.append([ds.name, label, str(k), f"{(scan + ref) / k:.4f}", f"{scan / k:.4f}",
                         f"{ref / k:.4f}", f"{scan / sum(path.scan_entries) * 1e9:.2f}",
                         " ".join(map(str, path.refits)), totals,
                         f"{path.cpu_seconds / path.wall_seconds:.2f}"])
        agree = leading_agreement(best["old"].columns, best["new"].columns)
        notes.append(f"{ds.name}: old and new agree for {agree} of {steps} steps"
                     + ("" if agree == steps else
                        f" (old {fmt_cols(best['old'].columns)}, new {fmt_cols(best['new'].columns)})"))
    print(table(["data set", "path", "steps", "s/step", "scan s", "refit s", "scan ns/entry",
                 "refits per step", "all runs, total s", "CPU/wall"], rows,
                right={2, 3, 4, 5, 6, 8, 9}))
    for note in notes:
        print("  " + note)
    print(f"load average after: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=6, help="steps of each path, default 6")
    parser.add_argument("--samples", type=int, default=3000,
                        help="genotype rows for the exact comparison, default 3000")
    parser.add_argument("--columns", type=int, default=5000,
                        help="genotype columns for the exact comparison, default 5000")
    parser.add_argument("--full-samples", type=int, default=5000,
                        help="genotype rows for timing only, default 5000 (the demo's)")
    parser.add_argument("--full-columns", type=int, default=50000,
                        help="genotype columns for timing only, default 50000 (the demo's)")
    parser.add_argument("--full-steps", type=int, default=10,
                        help="steps of the timing-only run, default 10")
    parser.add_argument("--no-full", action="store_true", help="skip the timing-only run")
    parser.add_argument("--sample", type=int, default=200,
                        help="genotype columns sampled for one-step vs. exact, default 200")
    parser.add_argument("--repeat", type=int, default=2, help="timing repetitions, default 2")
    parser.add_argument("--threads", type=int, default=2, help="scan threads, default 2")
    parser.add_argument("--seed", type=int, default=1, help="genotype seed, default 1")
    parser.add_argument("--no-statsmodels", action="store_true",
                        help="skip the statsmodels checks of the exact paths")
    parser.add_argument("--quick", action="store_true",
                        help="breast cancer only, genotypes 1000 x 1000, timing-only run "
                             "2000 x 10000 (sizes given explicitly still win)")
    args = parser.parse_args(argv)
    if args.quick:
        given = {a.split("=")[0] for a in (argv if argv is not None else sys.argv[1:])}
        for name, value in (("samples", 1000), ("columns", 1000), ("full_samples", 2000),
                            ("full_columns", 10000)):
            if "--" + name.replace("_", "-") not in given:
                setattr(args, name, value)
    for name in ("steps", "samples", "columns", "full_samples", "full_columns", "full_steps",
                 "sample", "repeat", "threads"):
        if getattr(args, name) < 1:
            parser.error(f"--{name.replace('_', '-')} must be at least 1")

    start = time.perf_counter()
    print(f"libQuillet: {quillet.library().quillet_path}; {args.threads} threads; "
          f"{os.cpu_count()} CPUs; load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print(f"{args.steps} steps per path, no stopping threshold; penalty {PENALTY:g}, "
          f"refit tolerance {TOL:g}")
    real = real_datasets(["cancer"] if args.quick else ["cancer", "digits", "wine"])
    genos = genotype_datasets(args.samples, args.columns, args.seed)
    findings = agreement(real + genos, args.steps, args.threads, not args.no_statsmodels)
    sample_errors(genos, args.sample, args.seed, args.threads)

    timed = [(ds, args.steps) for ds in real + genos]
    if not args.no_full:
        t0 = time.perf_counter()
        full = make_genotypes(args.full_samples, args.full_columns, 10, args.seed)
        print(f"\n(generated {args.full_samples} x {args.full_columns} genotypes in "
              f"{time.perf_counter() - t0:.1f} s)")
        timed.append((Dataset(f"genotypes {args.full_samples}x{args.full_columns} + age, sex",
                              full.x, full.y, full.covariates, False), args.full_steps))
    timing(timed, args.threads, args.repeat)

    print("\n=== forward_select against exact forward selection")
    print("\n".join(findings) if findings else "forward_select followed the exact path on every data set")
    print(f"\nTotal time {time.perf_counter() - start:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
