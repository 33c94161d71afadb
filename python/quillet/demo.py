"""Forward selection on genotype-like data and on a real clinical data set.

    PYTHONPATH=python /usr/bin/python3 -m quillet.demo [--quick] [--png PATH]

1. Generates a case/control data set: n samples by p columns of allele counts
   0/1/2 in Hardy-Weinberg proportions, with a few causal columns of moderate
   effect on the log-odds of being a case. Runs forward selection with the
   threaded scan, prints the step table, how many causal columns were found
   and how long each scan took, and draws the first scan (per-column deviance
   improvement, Manhattan style) and the deviance along the selection path.
2. Runs the same selection on scikit-learn's breast-cancer data (standardised
   columns) and checks the library's deviance of the intercept-only model,
   read off a zero column, against statsmodels' GLM Binomial fit.

The exit status is 1 when the statsmodels check fails.
"""

from __future__ import annotations

import argparse
import sys
import time
from dataclasses import dataclass

import numpy as np

from ._core import calc_dev_binary, default_threads, scan
from ._library import library
from .selection import SelectionResult, bonferroni_threshold, fit_logistic, forward_select

# Columns are generated in blocks of this many so that the stream of random
# numbers, and hence the data, depends on the seed and the size only.
_GEN_BLOCK = 1024
# Pseudo-chromosomes for the Manhattan plot: alternate colours along the columns.
_CHROMOSOMES = 22


@dataclass
class GenotypeData:
    x: np.ndarray          # (n, p) Fortran-ordered float64 allele counts
    y: np.ndarray          # 0/1 case status
    maf: np.ndarray        # minor-allele frequency of each column
    causal: np.ndarray     # indices of the causal columns, sorted
    effects: np.ndarray    # their log odds ratios per allele


def make_genotypes(n: int, p: int, causal: int = 10, seed: int = 1) -> GenotypeData:
    """Reproducible genotype-like data with ``causal`` causal columns.

    Minor-allele frequencies follow a distribution skewed towards rare variants
    (0.01 + 0.49 * Beta(1, 2)), as in real marker panels. Causal columns get a
    common allele (frequency 0.2 to 0.5) and a log odds ratio of 0.3 to 0.5 per
    allele with a random sign: odds ratios 1.35 to 1.65, each detectable at
    n = 5,000 but none dominant. About 40% of samples are cases.
    """
    rng = np.random.default_rng(seed)
    maf = 0.01 + 0.49 * rng.beta(1.0, 2.0, size=p)
    k = min(causal, p)
    causal_idx = np.sort(rng.choice(p, size=k, replace=False))
    maf[causal_idx] = rng.uniform(0.2, 0.5, size=k)
    effects = rng.uniform(0.3, 0.5, size=k) * rng.choice([-1.0, 1.0], size=k)

    x = np.empty((n, p), order="F")
    for a in range(0, p, _GEN_BLOCK):
        b = min(a + _GEN_BLOCK, p)
        f = maf[a:b, None].astype(np.float32)
        # Single-precision uniforms are plenty to split [0, 1) at two
        # thresholds, and halve the time of the largest step of the demo.
        u = rng.random((b - a, n), dtype=np.float32)
        # Hardy-Weinberg: P(2 copies) = f^2, P(at least 1) = 1 - (1 - f)^2.
        block = x[:, a:b].T  # the transpose of a Fortran block is C-ordered rows
        np.less(u, 1.0 - (1.0 - f) ** 2, out=block, casting="unsafe")
        block += u < f * f

    centred = x[:, causal_idx] - 2.0 * maf[causal_idx]
    eta = np.log(0.4 / 0.6) + centred @ effects
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-eta))).astype(np.float64)
    return GenotypeData(x, y, maf, causal_idx, effects)


def _first_scan_improvement(res: SelectionResult) -> np.ndarray:
    return res.null_deviance - res.first_scan.dev


def plot(res: SelectionResult, data: GenotypeData, path: str) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    p = data.x.shape[1]
    gain = _first_scan_improvement(res)
    idx = np.arange(p)
    chrom = (idx * _CHROMOSOMES) // max(p, 1)
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(13, 4.8), gridspec_kw={"width_ratios": [2.2, 1]})
    for parity, colour in ((0, "#4c72b0"), (1, "#8fa8d0")):
        sel = chrom % 2 == parity
        ax1.scatter(idx[sel], gain[sel], s=2, c=colour, rasterized=True, linewidths=0)
    ax1.scatter(data.causal, gain[data.causal], s=60, facecolors="none", edgecolors="#d62728",
                linewidths=1.5, label="causal column")
    if res.columns:
        ax1.scatter(res.columns, gain[res.columns], s=30, marker="x", c="black",
                    label="selected")
    ax1.axhline(res.threshold, color="#555555", ls="--", lw=1,
                label=f"threshold for a refit ({res.threshold:.1f})")
    ax1.set_xlim(-0.005 * p, 1.005 * p)
    finite = gain[np.isfinite(gain)]
    top = max(finite.max() if finite.size else 0.0, res.threshold)
    ax1.set_ylim(0, 1.25 * top)  # headroom for the legend above the highest point
    ax1.set_xlabel("column")
    ax1.set_ylabel("deviance improvement of one-step update")
    ax1.set_title(f"First scan: {p:,} columns, {data.x.shape[0]:,} samples")
    ax1.legend(loc="upper center", ncol=3, fontsize=8)

    path_dev = res.deviance_path
    ax2.plot(np.arange(len(path_dev)), path_dev, "o-", color="#4c72b0")
    causal = set(data.causal.tolist())
    for s in res.steps:
        hit = s.column in causal
        ax2.annotate(s.name, (s.step, s.deviance), textcoords="offset points", xytext=(4, 4),
                     fontsize=7, color="#d62728" if hit else "black")
    ax2.set_xlabel("step (0 = intercept only)")
    ax2.set_ylabel("deviance of refitted model")
    ax2.set_title("Selection path (red: causal)")
    ax2.set_xticks(np.arange(len(path_dev)))
    ax2.set_xlim(-0.4, len(path_dev) - 0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def run_genotypes(args) -> None:
    t0 = time.perf_counter()
    data = make_genotypes(args.samples, args.columns, args.causal, args.seed)
    n, p = data.x.shape
    print(f"Genotype-like data: {n:,} samples x {p:,} columns ({data.x.nbytes / 2**30:.2f} GiB), "
          f"{int(data.y.sum()):,} cases, {len(data.causal)} causal columns, seed {args.seed} "
          f"(generated in {time.perf_counter() - t0:.1f} s)")
    print("causal columns: " + ", ".join(
        f"{c} (maf {data.maf[c]:.2f}, log OR {e:+.2f})" for c, e in zip(data.causal, data.effects)))

    if args.time_threads:
        _time_threads(data, args.threads)

    threshold = bonferroni_threshold(p)
    print(f"\nForward selection, up to {args.max_steps} steps, {args.threads} threads; a column "
          f"must lower the deviance by {threshold:.2f} (Bonferroni, 5% over {p:,} columns)")
    res = forward_select(data.x, data.y, args.max_steps, penalty=args.penalty,
                         threads=args.threads, progress=not args.no_progress)
    print(res.table())
    found = sorted(set(res.columns) & set(data.causal.tolist()))
    false = [c for c in res.columns if c not in set(data.causal.tolist())]
    print(f"\nRecovered {len(found)} of {len(data.causal)} causal columns"
          f"{': ' + ', '.join(map(str, found)) if found else ''}; "
          f"{len(false)} other column(s) selected{': ' + ', '.join(map(str, false)) if false else ''}")
    times = res.scan_seconds
    print(f"Scan times ({len(times)} scans of up to {n:,} x {p:,}): "
          + ", ".join(f"{t:.3f}" for t in times) + " s"
          + (f"; mean {np.mean(times):.3f} s, {np.mean(times) / (n * p) * 1e9:.2f} ns per entry"
             if times else ""))
    plot(res, data, args.png)
    print(f"Wrote {args.png}")


def _time_threads(data: GenotypeData, threads: int) -> None:
    """Wall time of one full scan of the null model, 1 thread against ``threads``."""
    n, p = data.x.shape
    ybar = data.y.mean()
    mu = np.full(n, ybar)
    eta = np.full(n, np.log(ybar / (1.0 - ybar)))
    args = (data.x, data.y, mu, eta, mu * (1.0 - mu), 1.0, 1e-6)
    best = {}
    for k in (1, threads):
        runs = []
        for _ in range(3):
            t = time.perf_counter()
            scan(*args, threads=k)
            runs.append(time.perf_counter() - t)
        best[k] = min(runs)
    print(f"One full scan, best of 3: 1 thread {best[1]:.3f} s, {threads} threads "
          f"{best[threads]:.3f} s, speedup {best[1] / best[threads]:.2f}x")


def run_breast_cancer(args) -> bool:
    """Selection on the breast-cancer data and the statsmodels check; True if it passes."""
    import statsmodels.api as sm
    from sklearn.datasets import load_breast_cancer

    data = load_breast_cancer()
    x = np.asarray(data.data, dtype=np.float64)
    x = (x - x.mean(axis=0)) / x.std(axis=0)
    y = np.asarray(data.target, dtype=np.float64)  # 1 = benign
    n, p = x.shape
    print(f"\nBreast-cancer data: {n} samples x {p} standardised columns, {int(y.sum())} benign")

    # The current model of the first step: intercept only, fitted by our IRLS.
    null = fit_logistic(np.ones((n, 1)), y)
    zero = np.zeros((n, 1), order="F")
    lib_dev = calc_dev_binary(zero, y, null.mu, null.eta, null.mu * (1 - null.mu), 1.0, 1.0).dev[0]
    sm_dev = sm.GLM(y, np.ones((n, 1)), family=sm.families.Binomial()).fit().deviance
    rel = abs(lib_dev - sm_dev) / abs(sm_dev)
    ok = rel <= 1e-10
    print("Intercept-only deviance: library (zero column, penalty 1) "
          f"{lib_dev:.12f}, statsmodels GLM Binomial {sm_dev:.12f}, relative difference "
          f"{rel:.2e} -> {'agree' if ok else 'DISAGREE'} (tolerance 1e-10)")

    res = forward_select(x, y, args.cancer_steps, penalty=args.penalty, threads=args.threads,
                         progress=False, names=list(data.feature_names))
    print(res.table())
    if res.steps:
        first = res.steps[0]
        z = np.column_stack([np.ones(n), x[:, first.column]])
        sm_first = sm.GLM(y, z, family=sm.families.Binomial()).fit().deviance
        print(f"Step 1 refit ({first.name}): deviance {first.deviance:.10f}, statsmodels "
              f"{sm_first:.10f}, relative difference {abs(first.deviance - sm_first) / sm_first:.1e}")
    return ok


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m quillet.demo", description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=5000, help="samples (rows), default 5000")
    parser.add_argument("--columns", type=int, default=50000, help="columns, default 50000")
    parser.add_argument("--causal", type=int, default=10, help="causal columns, default 10")
    parser.add_argument("--seed", type=int, default=1, help="random seed, default 1")
    parser.add_argument("--max-steps", type=int, default=20, help="most selection steps, default 20")
    parser.add_argument("--cancer-steps", type=int, default=5,
                        help="most selection steps on the breast-cancer data, default 5")
    parser.add_argument("--penalty", type=float, default=1e-6,
                        help="penalty added to each column's information, default 1e-6")
    parser.add_argument("--threads", type=int, default=default_threads(),
                        help="scan threads, default: the CPUs available")
    parser.add_argument("--png", default="quillet_demo.png", help="plot path, default quillet_demo.png")
    parser.add_argument("--quick", action="store_true",
                        help="small run: 4,000 samples x 2,000 columns, 5 causal (sizes given "
                             "explicitly still win)")
    parser.add_argument("--time-threads", action="store_true",
                        help="also time one full scan with 1 thread and with --threads")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    if args.quick:
        given = set(a.split("=")[0] for a in (argv if argv is not None else sys.argv[1:]))
        if "--samples" not in given:
            args.samples = 4000
        if "--columns" not in given:
            args.columns = 2000
        if "--causal" not in given:
            args.causal = 5
    for name in ("samples", "columns", "threads"):
        if getattr(args, name) < 1:
            parser.error(f"--{name} must be at least 1")

    print(f"libQuillet: {library().quillet_path}")
    run_genotypes(args)
    ok = run_breast_cancer(args)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
