"""``quillet scan`` over PLINK filesets against Debian's plink2 --glm, and
where the scan's time goes.

    PYTHONPATH=python scripts/python.sh python/benchmarks/fileset_scan.py \\
        [--quick] [--threads 2] [--repeat 3] [--workdir DIR] [--skip-large]

Needs Debian's plink2 and /usr/bin/time (apt-get install -y plink2 time).

1. Writes filesets of the demo's kind (allele counts in Hardy-Weinberg
   proportions, 0.5% missing calls, age and sex as covariates, about 40%
   cases, ten causal variants) with quillet.testing.write_large_study:
   5,000 x 50,000, 10,000 x 100,000 and 10,000 x 400,000 (4x the variants,
   to show that memory does not grow with them); complete ones are reused.
2. End to end, side by side and interleaved, best of --repeat: the command
   ``quillet scan`` in a child process and plink2 --glm hide-covar (logistic,
   the same covariates), both with --threads; wall time and peak resident
   memory from /usr/bin/time.
3. Per genotype, in this process with --threads threads, on the same
   columns: the engine's scan from the .bed, from the matrix in memory as
   float64 and as int8, and the bare library call (calc_dev_binary on the
   residualised matrix, already in memory): the engine's share of the scan.
4. The Manhattan and QQ plots of a million variants: time and memory.
5. Forward selection on a rare-variant fileset (5,000 samples, 3% cases,
   20,000 variants of frequency 0.002-0.05, five causal): each step's scan,
   its refits and the step's cost against its scan.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import quillet
from quillet import _adjust
from quillet.io import BedFileset, match_samples
from quillet.testing import make_study, write_fileset, write_large_study

TIME = "/usr/bin/time"


def load() -> str:
    return "%.2f %.2f %.2f" % os.getloadavg()


def fileset(work: Path, n: int, p: int) -> str:
    prefix = work / f"g{n}x{p}"
    done = Path(f"{prefix}.json")
    if not done.exists():
        t0 = time.perf_counter()
        causal = write_large_study(str(prefix), n, p, causal=10, seed=1)
        done.write_text(json.dumps({"causal": causal}))
        print(f"wrote {prefix} ({n:,} x {p:,}) in {time.perf_counter() - t0:.1f} s")
    return str(prefix)


def timed(cmd: list[str], env: dict | None = None) -> tuple[float, float]:
    """Wall seconds and peak resident MB of a child process."""
    t0 = time.perf_counter()
    run = subprocess.run([TIME, "-f", "%M", *cmd], capture_output=True, text=True, env=env)
    wall = time.perf_counter() - t0
    if run.returncode != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{run.stdout[-3000:]}\n{run.stderr[-3000:]}")
    return wall, int(run.stderr.strip().splitlines()[-1]) / 1024.0


def end_to_end(prefix: str, threads: int, repeat: int) -> dict:
    out = Path(prefix).parent / "out"
    out.mkdir(exist_ok=True)
    env = {**os.environ, "MPLBACKEND": "Agg"}
    commands = {
        "quillet scan": [sys.executable, "-m", "quillet", "scan", "--bfile", prefix, "--pheno",
                         prefix + ".pheno", "--covar", prefix + ".covar", "--threads",
                         str(threads), "--no-progress", "--out", str(out / "q")],
        "plink2 --glm": ["plink2", "--bfile", prefix, "--pheno", prefix + ".pheno",
                         "--pheno-name", "case", "--covar", prefix + ".covar", "--glm",
                         "hide-covar", "--threads", str(threads), "--out", str(out / "plink")],
    }
    best = {name: (np.inf, 0.0) for name in commands}
    for rep in range(repeat):
        names = list(commands)
        for name in names[rep % 2:] + names[:rep % 2]:  # the order alternates
            wall, mb = timed(commands[name], env)
            if wall < best[name][0]:
                best[name] = (wall, mb)
    return best


def per_genotype(prefix: str, threads: int, columns: int, repeat: int) -> dict:
    """ns per genotype of the engine's scan from the .bed, from memory, and of
    the bare library call, on the fileset's first ``columns`` variants."""
    fs = BedFileset(prefix)
    m = match_samples(fs, prefix + ".pheno", covar=prefix + ".covar")
    n = len(m.samples)
    z = np.column_stack([np.ones(n), m.covariates])
    fit = quillet.fit_logistic(z, m.y)
    state = _adjust.ModelState.from_fit(z, m.y, np.ones(n), fit.eta, fit.mu, fit.deviance)
    penalty = np.full(columns, 1e-6)
    bed = fs.subset(m.samples)
    window = _WindowOf(bed, columns)
    x = fs.read(0, columns, samples=m.samples)
    x_int8 = np.where(np.isnan(x), 0, x).astype(np.int8)  # counts, no missing
    x_complete = np.where(np.isnan(x), 0.0, x)            # the same numbers as float64
    # The matrix the library scores: the residuals the engine makes.
    residual = np.asfortranarray(x_complete - state.basis @ (
        (state.weight * state.variance)[:, None] * state.basis).T @ x_complete)
    mu, eta, var_w = state.mu, state.eta, state.variance
    runs = {
        "engine, from the .bed": lambda: _adjust.scan(window, state, [(0, columns)], penalty,
                                                      threads=threads),
        "engine, float64 in memory": lambda: _adjust.scan(x, state, [(0, columns)], penalty,
                                                          threads=threads),
        "engine, int8 in memory": lambda: _adjust.scan(x_int8, state, [(0, columns)], penalty,
                                                       threads=threads),
        "library alone (calc_dev_binary on the residuals)": lambda: quillet.scan(
            residual, m.y, mu, eta, var_w, state.weight, penalty, threads=threads),
    }
    best = {name: np.inf for name in runs}
    for _ in range(repeat):
        for name, run in runs.items():
            t0 = time.perf_counter()
            run()
            best[name] = min(best[name], time.perf_counter() - t0)
    return {name: 1e9 * s / (n * columns) for name, s in best.items()}


class _WindowOf:
    """The first columns of a source."""

    def __init__(self, inner, columns):
        self.inner, self.shape = inner, (inner.shape[0], columns)

    def read(self, a, b):
        return self.inner.read(a, b)

    def engine_source(self):
        return self.inner.engine_source(columns=(0, self.shape[1]))


def selection(work: Path, threads: int, steps: int) -> list[dict]:
    prefix = str(work / "rare5000x20000")
    if not Path(prefix + ".bed").exists():
        write_fileset(make_study(5000, 20000, maf=(0.002, 0.05), case_share=0.03, causal=5,
                                 causal_maf=(0.005, 0.01), causal_or=(4.0, 6.6), missing=0.01,
                                 seed=12), prefix)
    fs = BedFileset(prefix)
    m = match_samples(fs, prefix + ".pheno", covar=prefix + ".covar")
    res = quillet.forward_select(fs.subset(m.samples), m.y, covariates=m.covariates,
                                 max_steps=steps, min_improvement=0.0, threads=threads,
                                 progress=False)
    return [{"step": s.step, "scan": s.scan_seconds, "refits": s.refits,
             "refit_seconds": s.refit_seconds} for s in res.steps]


def plots(m: int, work: Path) -> dict:
    """Seconds to draw and save the command's Manhattan and QQ plots of m
    null variants on 22 chromosomes, and the memory the drawing takes
    beyond the inputs (peak of Python's allocations)."""
    import tracemalloc

    from matplotlib.figure import Figure

    from quillet import plot

    rng = np.random.default_rng(3)
    log10p = -np.log10(rng.random(m))
    chrom = (np.arange(m) * 22 // m).astype(np.int8)
    pos = (np.arange(m) % (m // 22 + 1)) * 1000.0
    names = [str(c + 1) for c in range(22)]
    out = {}
    for name, size, draw in [
            ("Manhattan", (12, 4.5), lambda ax: plot.manhattan(
                log10p, chrom=chrom, chrom_names=names, pos=pos, ax=ax)),
            ("QQ", (5.5, 5.5), lambda ax: plot.qq(log10p, ax=ax))]:
        tracemalloc.start()
        t0 = time.perf_counter()
        fig = Figure(figsize=size)
        draw(fig.subplots())
        fig.tight_layout()
        fig.savefig(work / f"plot-{name}.png", dpi=100, format="png")
        out[name] = (time.perf_counter() - t0, tracemalloc.get_traced_memory()[1] / 2**20)
        tracemalloc.stop()
    return out


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--workdir", default="/tmp/quillet-bench")
    ap.add_argument("--quick", action="store_true", help="2,000 x 20,000 and 2,000 x 80,000")
    ap.add_argument("--skip-large", action="store_true", help="leave out 10,000 x 400,000")
    args = ap.parse_args(argv)
    work = Path(args.workdir)
    work.mkdir(parents=True, exist_ok=True)
    sizes = ([(2000, 20000), (2000, 80000)] if args.quick else
             [(5000, 50000), (10000, 100000)] + ([] if args.skip_large else [(10000, 400000)]))
    print(f"load {load()}; {args.threads} threads; best of {args.repeat}")
    print("\n| fileset | quillet scan | plink2 --glm | quillet's speed-up |")
    print("|---|---|---|---:|")
    for n, p in sizes:
        prefix = fileset(work, n, p)
        repeat = args.repeat if n * p <= 1e9 else 1
        best = end_to_end(prefix, args.threads, repeat)
        (q, qmb), (pl, plmb) = best["quillet scan"], best["plink2 --glm"]
        print(f"| {n:,} x {p:,} | {q:.2f} s, {qmb:.0f} MB | {pl:.2f} s, {plmb:.0f} MB | "
              f"{pl / q:.1f}x |", flush=True)

    n, p = sizes[0]
    columns = min(p, 20000 if not args.quick else p)
    cost = per_genotype(fileset(work, n, p), args.threads, columns, args.repeat)
    bare = cost["library alone (calc_dev_binary on the residuals)"]
    print(f"\nns per genotype, {n:,} samples x the first {columns:,} variants, "
          f"{args.threads} threads (load {load()}):\n")
    print("| scan | ns per genotype | against the library alone |")
    print("|---|---:|---:|")
    for name, ns in cost.items():
        print(f"| {name} | {ns:.2f} | {ns / bare:.2f}x |")

    m = 1_000_000
    print(f"\nplots of {m:,} variants (drawn and saved as PNG, as the command does):\n")
    print("| plot | seconds | memory beyond the inputs |")
    print("|---|---:|---:|")
    for name, (seconds, mb) in plots(m, work).items():
        print(f"| {name} | {seconds:.2f} | {mb:.0f} MB |")

    steps = selection(work, args.threads, 3)
    print("\nforward selection, 5,000 samples (3% cases) x 20,000 rare variants:\n")
    print("| step | scan | refits | refit time | step against its scan |")
    print("|---:|---:|---:|---:|---:|")
    for s in steps:
        print(f"| {s['step']} | {s['scan']:.2f} s | {s['refits']} | {s['refit_seconds']:.2f} s | "
              f"{(s['scan'] + s['refit_seconds']) / s['scan']:.2f}x |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
