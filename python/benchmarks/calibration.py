"""Calibration and power on rare variants in unbalanced case-control studies:
``quillet scan`` (refits on and off, Firth on and off) beside Debian's plink2
--glm and exact likelihood-ratio refits by statsmodels, on the same filesets.

    PYTHONPATH=python scripts/python.sh python/benchmarks/calibration.py \\
        [--quick] [--samples 5000] [--variants 20000] [--threads 2] [--workdir DIR]

Needs Debian's plink2 and /usr/bin/time (apt-get install -y plink2 time), and
statsmodels next to quillet.

1. Writes two filesets with quillet.testing.make_study (5,000 samples, minor
   allele frequencies 0.002 to 0.05, 1% missing calls, age and sex as
   covariates): a null one with about 3.3% cases and no causal variant, and a
   spiked one whose phenotype five rare variants drive (frequency 0.5-1%, odds
   ratios 4 to 6.6). A complete fileset in the work directory is reused.
2. Runs, side by side and each once per fileset, ``quillet scan`` as a user
   would (default refits; --no-refits; --firth), plink2 --glm hide-covar
   (logistic with Firth fallback, Wald p-values), and refits every variant
   exactly with statsmodels (the model [1, age, sex, variant], missing calls
   filled with the variant's mean as quillet does), in two processes.
3. Prints, per tool and fileset: the share of p-values below 1e-2, 1e-3 and
   1e-4, lambda_GC, agreement with the exact test on the tool's own 30
   smallest p-values (median and worst relative error of -log10 p, share
   within max(10%, 0.05)), the spiked variants' p-values and ranks, wall time
   and peak memory; then checks the bars the scan must meet and exits 1 when
   one fails.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
import warnings
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np

from quillet.testing import make_study, write_fileset

TIME = "/usr/bin/time"
TOP = 30


def exact_chunk(args):
    """Exact likelihood-ratio statistics of columns [a, b) by statsmodels."""
    prefix, a, b = args
    import statsmodels.api as sm

    from quillet.io import BedFileset, match_samples

    with BedFileset(prefix) as fs:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            m = match_samples(fs, prefix + ".pheno", covar=prefix + ".covar")
        x = fs.read(a, b, samples=m.samples)
    z = np.column_stack([np.ones(len(m.y)), m.covariates])
    fam = sm.families.Binomial()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        null = sm.GLM(m.y, z, family=fam).fit(tol=1e-12).deviance
        out = np.empty(b - a)
        for k in range(b - a):
            col = x[:, k].copy()
            miss = np.isnan(col)
            col[miss] = col[~miss].mean()
            out[k] = null - sm.GLM(m.y, np.column_stack([z, col]), family=fam).fit(
                tol=1e-12, maxiter=200).deviance
    return a, np.maximum(out, 0.0)


def exact(prefix: str, p: int, workers: int) -> tuple[np.ndarray, float]:
    cache = Path(prefix + ".exact.npy")
    if cache.exists():
        return np.load(cache), float("nan")
    t0 = time.perf_counter()
    stat = np.empty(p)
    step = 500
    with ProcessPoolExecutor(workers) as pool:
        for a, part in pool.map(exact_chunk, [(prefix, a, min(a + step, p))
                                             for a in range(0, p, step)]):
            stat[a:a + len(part)] = part
    np.save(cache, stat)
    return stat, time.perf_counter() - t0


def log10p_of(stat: np.ndarray) -> np.ndarray:
    from scipy.stats import chi2
    return -chi2.logsf(np.maximum(stat, 0.0), 1) / np.log(10.0)


def timed(cmd: list[str]) -> tuple[float, float]:
    """Wall seconds and peak resident MB of a child process."""
    t0 = time.perf_counter()
    run = subprocess.run([TIME, "-f", "%M", *cmd], capture_output=True, text=True)
    wall = time.perf_counter() - t0
    if run.returncode != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{run.stdout[-2000:]}\n{run.stderr[-2000:]}")
    return wall, int(run.stderr.strip().splitlines()[-1]) / 1024.0


def run_quillet(prefix: str, out: str, threads: int, extra: list[str]) -> dict:
    import pandas as pd

    wall, mb = timed([sys.executable, "-m", "quillet", "scan", "--bfile", prefix, "--pheno",
                      prefix + ".pheno", "--covar", prefix + ".covar", "--threads", str(threads),
                      "--no-plots", "--no-progress", "--out", out, *extra])
    table = pd.read_csv(out + ".tsv", sep="\t")
    return {"log10p": table["LOG10P"].to_numpy(float), "wall": wall, "mb": mb,
            "refits": int((table["TEST"] != "ONESTEP").sum())}


def run_plink2(prefix: str, out: str, threads: int) -> dict:
    import pandas as pd

    wall, mb = timed(["plink2", "--bfile", prefix, "--pheno", prefix + ".pheno",
                      "--pheno-name", "case", "--covar", prefix + ".covar", "--glm", "hide-covar",
                      "--threads", str(threads), "--out", out])
    files = sorted(Path(out).parent.glob(Path(out).name + ".case.glm.logistic*"))
    table = pd.read_csv(files[0], sep="\t", na_values=["NA", "."])
    table = table[table["TEST"] == "ADD"]
    ids = pd.read_csv(prefix + ".bim", sep="\t", header=None)[1]
    p = pd.Series(table["P"].to_numpy(float), index=table["ID"]).reindex(ids).to_numpy()
    with np.errstate(divide="ignore"):
        return {"log10p": -np.log10(p), "wall": wall, "mb": mb, "refits": 0}


def summarise(name: str, res: dict, want: np.ndarray, spiked: np.ndarray) -> dict:
    from scipy.stats import chi2

    lp = res["log10p"]
    ok = np.isfinite(lp)
    p = 10.0 ** -lp[ok]
    top = np.argsort(-np.where(ok, lp, -np.inf))[:TOP]
    err = np.abs(lp[top] - want[top]) / np.maximum(want[top], 1e-12)
    within = np.abs(lp[top] - want[top]) <= np.maximum(0.1 * want[top], 0.05)
    rank = np.argsort(np.argsort(-np.where(ok, lp, -np.inf)))
    return {"tool": name,
            "share": [float(np.mean(p < t)) for t in (1e-2, 1e-3, 1e-4)],
            "lambda": float(chi2.isf(np.median(p), 1) / chi2.ppf(0.5, 1)),
            "top_median_err": float(np.median(err)), "top_worst_err": float(err.max()),
            "top_within": float(within.mean()),
            "spiked": [(float(lp[j]), int(rank[j]) + 1) for j in spiked],
            "wall": res["wall"], "mb": res["mb"], "refits": res["refits"], "missing": int((~ok).sum())}


def show(rows: list[dict], label: str) -> None:
    print(f"\n### {label}\n")
    print("| tool | p < 1e-2 | p < 1e-3 | p < 1e-4 | lambda_GC | 30 smallest p vs exact: median, "
          "worst error of -log10 p (within max(10%, 0.05)) | spiked variants: -log10 p (rank) "
          "| refits | time | peak memory |")
    print("|---|---:|---:|---:|---:|---|---|---:|---:|---:|")
    for r in rows:
        spiked = ", ".join(f"{lp:.2f} ({rank})" for lp, rank in r["spiked"]) or "-"
        top = (f"{100 * r['top_median_err']:.1f}%, {100 * r['top_worst_err']:.1f}% "
               f"({100 * r['top_within']:.0f}%)") if r["tool"] != "exact LRT" else "-"
        print(f"| {r['tool']} | {r['share'][0]:.4f} | {r['share'][1]:.4f} | {r['share'][2]:.5f} | "
              f"{r['lambda']:.3f} | {top} | {spiked} | {r['refits']} | {r['wall']:.1f} s | "
              f"{r['mb']:.0f} MB |")


def check_bars(null: dict, spiked: dict) -> list[str]:
    """The scan's bars; returns what failed."""
    failed = []
    q, want = null["quillet"]["log10p"], null["exact"]
    tops = set(np.argsort(-q)[:TOP]) | set(np.argsort(-np.nan_to_num(null["plink2"]["log10p"],
                                                                      nan=-1))[:TOP])
    for j in sorted(tops):
        if abs(q[j] - want[j]) > max(0.1 * want[j], 0.05):
            failed.append(f"null: variant {j} -log10 p {q[j]:.3f}, exact {want[j]:.3f}")
    bad = (want > 2.0) & (q < -np.log10(0.05))
    if bad.any():
        failed.append(f"null: {int(bad.sum())} variant(s) with exact p < 0.01 reported above 0.05")
    share = float(np.mean(q > 3.0))
    if share > 0.003:
        failed.append(f"null: share of p < 1e-3 is {share:.4f} > 0.003")
    q, want = spiked["quillet"]["log10p"], spiked["exact"]
    for j in spiked["causal"]:
        if want[j] > 4.0 and abs(q[j] - want[j]) > max(0.1 * want[j], 0.05):
            failed.append(f"spiked: causal variant {j} -log10 p {q[j]:.3f}, exact {want[j]:.3f}")
    return failed


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--variants", type=int, default=20000)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--workdir", default="/tmp/quillet-calibration")
    ap.add_argument("--quick", action="store_true", help="5,000 x 4,000")
    args = ap.parse_args(argv)
    if args.quick:
        args.variants = 4000
    work = Path(args.workdir) / f"{args.samples}x{args.variants}"
    work.mkdir(parents=True, exist_ok=True)
    print(f"load {os.getloadavg()[0]:.2f}; work directory {work}")
    kinds = {"null": dict(causal=0, case_share=0.033, seed=11),
             "spiked": dict(causal=5, case_share=0.033, seed=12)}
    results = {}
    for kind, opts in kinds.items():
        prefix = str(work / kind)
        meta = Path(prefix + ".json")
        if meta.exists():
            causal = json.loads(meta.read_text())["causal"]
        else:
            st = make_study(args.samples, args.variants, maf=(0.002, 0.05), missing=0.01,
                            causal_maf=(0.005, 0.01), causal_or=(4.0, 6.6), **opts)
            write_fileset(st, prefix)
            causal = [int(j) for j in st.causal]
            meta.write_text(json.dumps({"causal": causal, "cases": int(st.y.sum())}))
        cases = json.loads(meta.read_text())["cases"]
        print(f"{kind}: {args.samples} samples ({cases} cases), {args.variants} variants, "
              f"causal {causal}")
        runs = {
            "quillet": run_quillet(prefix, prefix + ".q", args.threads, []),
            "quillet --no-refits": run_quillet(prefix, prefix + ".q0", args.threads,
                                               ["--no-refits"]),
            "quillet --firth": run_quillet(prefix, prefix + ".qf", args.threads, ["--firth"]),
            "plink2 --glm": run_plink2(prefix, prefix + ".plink", args.threads),
        }
        stat, seconds = exact(prefix, args.variants, args.threads)
        want = log10p_of(stat)
        runs["exact LRT"] = {"log10p": want, "wall": seconds, "mb": float("nan"), "refits": 0}
        rows = [summarise(name, res, want, np.array(causal, dtype=int))
                for name, res in runs.items()]
        show(rows, f"{kind}: {args.samples:,} samples ({cases} cases), {args.variants:,} "
                   "variants of frequency 0.002-0.05" + (f", {len(causal)} causal" if causal else ""))
        results[kind] = {"quillet": runs["quillet"], "plink2": runs["plink2 --glm"],
                         "exact": want, "causal": causal}
    failed = check_bars(results["null"], results["spiked"])
    print("\nbars: " + ("all met" if not failed else "FAILED\n  " + "\n  ".join(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
