"""The main job: a generated genotype study run through the command line as a
user would run it, then checks against exact refits on real data.

    python -m quillet.demo [--quick] [--dir DIR]

1. Generates a case/control study: n samples by p variants of allele counts
   0/1/2 in Hardy-Weinberg proportions with a few missing calls, two
   covariates (age and sex, both shifting the risk) and a few causal
   variants of moderate effect, and writes it as genetics tools keep it: a
   PLINK fileset (.bed/.bim/.fam), a phenotype table coded 1/2 and a
   covariate table. Runs ``quillet select`` (forward selection adjusted for
   age and sex) and ``quillet scan`` on it, and shows the selected variants,
   how many causal ones were recovered, the strongest variants of the scan
   and where the tables and plots are.
2. On scikit-learn's breast-cancer data (as shipped) runs the selection and
   exact forward selection by statsmodels refits side by side, and checks the
   library's one-step coefficient and deviance of every column against
   statsmodels' score, information and deviance.

The exit status is 1 when a run or a statsmodels check fails.
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

from ._core import calc_dev_binary, default_threads
from ._library import library
from .models import expit
from .selection import forward_select
from .testing import exact_forward, make_genotypes, write_fileset

def run_fileset(args) -> bool:
    """Writes a generated fileset, runs ``quillet select`` and ``quillet scan``
    on it as a user would, and reports what they found; True if they ran."""
    import pandas as pd

    from .cli import main as quillet

    t0 = time.perf_counter()
    data = make_genotypes(args.samples, args.columns, args.causal, args.seed, args.missing)
    n, p = data.x.shape
    out = Path(args.dir)
    out.mkdir(parents=True, exist_ok=True)
    prefix = str(out / "genotypes")
    ids = write_fileset(data, prefix)
    print(f"Generated {n:,} samples x {p:,} variants ({np.isnan(data.x).mean():.2%} missing "
          f"calls), {int(data.y.sum()):,} cases, covariates age and sex, {len(data.causal)} "
          f"causal variants, seed {args.seed}; wrote {prefix}.bed/.bim/.fam, .pheno, .covar "
          f"in {time.perf_counter() - t0:.1f} s")
    causal = {ids[c]: (data.maf[c], e) for c, e in zip(data.causal, data.effects)}
    print("causal variants: " + ", ".join(f"{v} (maf {m:.2f}, log OR {e:+.2f})"
                                           for v, (m, e) in causal.items()))
    common = ["--bfile", prefix, "--pheno", prefix + ".pheno", "--covar", prefix + ".covar",
              "--threads", str(args.threads)] + (["--no-progress"] if args.no_progress else [])
    steps = ["select", *common, "--max-steps", str(args.max_steps),
             "--out", str(out / "select")]
    scan = ["scan", *common, "--out", str(out / "scan")]
    for argv in (steps, scan):
        print(f"\n$ quillet {' '.join(argv)}")
        t0 = time.perf_counter()
        if quillet(argv) != 0:
            return False
        print(f"({time.perf_counter() - t0:.1f} s)")

    chosen = pd.read_csv(out / "select.selection.tsv", sep="\t")
    print("\nSelected variants (select.selection.tsv):")
    print(chosen[["STEP", "CHROM", "POS", "ID", "A1_FREQ", "BETA", "SE", "CHISQ", "P",
                  "ONESTEP_CHISQ", "REFITS", "SCAN_SECONDS"]].to_string(index=False))
    found = sorted(set(chosen["ID"]) & set(causal))
    print(f"Recovered {len(found)} of {len(causal)} causal variants; "
          f"{len(chosen) - len(found)} other variant(s) selected")
    if len(chosen):
        ratio = chosen["ONESTEP_CHISQ"] / chosen["CHISQ"]
        print(f"Adjusted one-step improvement / exact refit improvement: {ratio.min():.4f} to "
              f"{ratio.max():.4f}")
    table = pd.read_csv(out / "scan.tsv", sep="\t")
    top = table.nlargest(5, "LOG10P")
    print("\nStrongest variants of the scan (scan.tsv):")
    print(top[["CHROM", "POS", "ID", "A1_FREQ", "TEST", "BETA", "SE", "CHISQ", "LOG10P",
               "P"]].to_string(index=False))
    print(f"{int((table.TEST == 'REFIT').sum())} of {len(table)} variants refitted exactly "
          "(their p-value could lie below 0.05 and the one-step bounds did not pin it)")
    print(f"\nOutputs in {out}/: select.selection.tsv, select.model.tsv, select.path.png, "
          "scan.tsv, scan.manhattan.png, scan.qq.png, and a .log for each run")
    return True


def _library_check(x, y, cols) -> float:
    """Largest relative difference between the library's coef and dev and
    statsmodels' for every column, at the fit of [1, x[:, cols]]."""
    import statsmodels.api as sm

    n = len(y)
    binomial = sm.families.Binomial()
    z = np.column_stack([np.ones(n), x[:, cols]])
    fit = sm.GLM(y, z, family=binomial).fit(tol=1e-13)
    eta = z @ fit.params
    mu = expit(eta)
    penalty = 1e-3
    lib = calc_dev_binary(x, y, mu, eta, mu * (1 - mu), 1.0, penalty)
    worst = 0.0
    # The model's own columns have a score of zero at its fit, up to rounding:
    # their coefficients are noise, and they are not candidates anyway.
    for j in sorted(set(range(x.shape[1])) - set(cols)):
        # The one-column model with the current fit as offset: its score and
        # information at 0 give the step, its deviance the updated fit's.
        one = sm.GLM(y, x[:, [j]], family=binomial, offset=eta)
        score = one.score(np.zeros(1))[0]
        info = -one.hessian(np.zeros(1))[0, 0]
        coef = score / (info + penalty)
        dev = binomial.deviance(y, expit(eta + coef * x[:, j]))
        worst = max(worst, abs(lib.coef[j] - coef) / abs(coef), abs(lib.dev[j] - dev) / dev)
    return worst


def run_breast_cancer(args) -> bool:
    """Selection on the breast-cancer data and the statsmodels checks; True if
    they pass."""
    from sklearn.datasets import load_breast_cancer

    data = load_breast_cancer()
    x = np.asarray(data.data, dtype=np.float64)
    y = np.asarray(data.target, dtype=np.float64)  # 1 = benign
    n, p = x.shape
    steps = args.cancer_steps
    print(f"\nBreast-cancer data as shipped: {n} samples x {p} columns, {int(y.sum())} benign")
    res = forward_select(x, y, max_steps=steps, min_improvement=0.0, threads=args.threads,
                         progress=False, names=list(data.feature_names))
    print(res.table())
    t0 = time.perf_counter()
    exact, _ = exact_forward(x, y, steps)
    same = res.columns == exact
    print(f"Exact forward selection by statsmodels refits ({time.perf_counter() - t0:.1f} s): "
          f"columns {exact}; quillet: {res.columns} -> {'same path' if same else 'DIFFERENT'}")
    ok = same
    for cols in ([], res.columns[:2]):
        worst = _library_check(x, y, cols)
        good = worst <= 1e-9
        ok &= good
        print(f"Library coef and one-step deviance of the {p - len(cols)} other columns at the fit of "
              f"[1{''.join(', ' + str(c) for c in cols)}] against statsmodels: largest relative "
              f"difference {worst:.1e} -> {'agree' if good else 'DISAGREE'} (tolerance 1e-9)")
    return ok


def quick_defaults(args: argparse.Namespace, argv, **sizes) -> None:
    """Sets each option in ``sizes`` to its --quick value unless the command
    line gave it (argv None: sys.argv)."""
    given = {a.split("=")[0] for a in (sys.argv[1:] if argv is None else argv)}
    for name, value in sizes.items():
        if f"--{name.replace('_', '-')}" not in given:
            setattr(args, name, value)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m quillet.demo", description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=5000, help="samples (rows), default 5000")
    parser.add_argument("--columns", type=int, default=50000, help="columns, default 50000")
    parser.add_argument("--causal", type=int, default=10, help="causal columns, default 10")
    parser.add_argument("--seed", type=int, default=1, help="random seed, default 1")
    parser.add_argument("--max-steps", type=int, default=20,
                        help="most selection steps, default 20")
    parser.add_argument("--cancer-steps", type=int, default=5,
                        help="most selection steps on the breast-cancer data, default 5")
    parser.add_argument("--penalty", type=float, default=1e-6,
                        help="penalty added to each column's information, default 1e-6")
    parser.add_argument("--threads", type=int, default=default_threads(),
                        help="scan threads, default: the CPUs available")
    parser.add_argument("--missing", type=float, default=0.005,
                        help="share of genotype calls left missing, default 0.005")
    parser.add_argument("--dir", default="quillet_demo",
                        help="where the fileset and the outputs go, default ./quillet_demo")
    parser.add_argument("--quick", action="store_true",
                        help="small run: 4,000 samples x 2,000 columns, 5 causal (sizes given "
                             "explicitly still win)")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    args = parser.parse_args(argv)
    if args.quick:
        quick_defaults(args, argv, samples=4000, columns=2000, causal=5)
    for name in ("samples", "columns", "threads"):
        if getattr(args, name) < 1:
            parser.error(f"--{name} must be at least 1")
    if not 0.0 <= args.missing < 1.0:
        parser.error("--missing must lie in [0, 1)")

    print(f"libQuillet: {library().quillet_path}")
    ran = run_fileset(args)
    ok = run_breast_cancer(args)
    return 0 if ran and ok else 1


if __name__ == "__main__":
    sys.exit(main())
