#!/usr/bin/python3
"""NumPy peer of quillet_bench: the same formulas, vectorised over the matrix.

The matrix is stored column after column (a Fortran-ordered n x p array, as
the library takes it) and processed in blocks of whole columns, so that the
temporaries stay near 16 MB whatever the workload. Every formula keeps the
library's order of operations; only the sums differ (NumPy sums pairwise, and
the score sum is a BLAS matrix-vector product).

The workloads have the shapes and distributions of quillet_bench's (the values
themselves come from NumPy's generator). Times are process CPU time, best of
the repetitions; out-of-cache workloads evict the caches before each call by
reading a 256 MB buffer. With --ref-tsv (quillet_bench --tsv output of the same
run) the speedup column is against the straightforward C loop.

    bench/numpy_peer.py [--workloads gauss_10000x2000,in_cache_1000x200] [--reps N] [--quick]
                        [--ref-tsv FILE]
"""

import argparse
import csv
import math
import os
import sys
import time

import numpy as np

# name, n, p, kind, cold, tiny, quick, description (as in quillet_bench's
# workloads.cc)
SHAPES = [
    ("gauss_10000x2000", 10000, 2000, "gauss", True, False, False, "Gaussian x"),
    ("genotype_10000x2000", 10000, 2000, "genotype", True, False, False,
     "genotype x in {0,1,2}, ~70% zeros"),
    ("short_100x100000", 100, 100000, "gauss", True, False, False, "Gaussian x, short columns"),
    ("long_1000000x16", 1000000, 16, "gauss", True, False, True, "Gaussian x, long columns"),
    ("in_cache_1000x200", 1000, 200, "gauss", False, False, True, "Gaussian x, in cache"),
    ("tiny_8x4", 8, 4, "gauss", False, True, True, "tiny"),
    ("tiny_1x1", 1, 1, "gauss", False, True, True, "tiny"),
]
QUICK = ",".join(shape[0] for shape in SHAPES if shape[6])
NAME_WIDTH = max(len(shape[0]) for shape in SHAPES)

BLOCK_ENTRIES = 1 << 21  # 16 MB of doubles per temporary


class Workload:
    """A logistic fit in progress, as quillet_bench makes it."""

    def __init__(self, shape):
        self.name, self.n, self.p, kind, self.cold, self.tiny, _, self.what = shape
        n, p = self.n, self.p
        rng = np.random.default_rng(20261214 + n * 7 + p)
        z = rng.standard_normal((3, n))
        self.eta = -0.5 + 0.6 * z[0] - 0.4 * z[1] + 0.3 * z[2]
        self.mu = 1.0 / (1.0 + np.exp(-self.eta))
        self.var_w = self.mu * (1.0 - self.mu)
        self.w = np.ones(n)
        self.y = (rng.random(n) < self.mu).astype(np.float64)
        self.penalty = np.full(p, 0.01)
        # Generated as p rows of n, i.e. column after column; .T is the
        # Fortran-ordered n x p view the formulas work on.
        if kind == "gauss":
            cols = rng.standard_normal((p, n))
        else:
            f = 0.05 + 0.23 * rng.random((p, 1))
            u = rng.random((p, n))
            p0 = (1 - f) ** 2
            cols = np.where(u < p0, 0.0, np.where(u < p0 + 2 * f * (1 - f), 1.0, 2.0))
        self.x = cols.T
        assert self.x.flags.f_contiguous
        self.event = self.y == 1.0
        self.block = max(1, BLOCK_ENTRIES // max(n, 1))


def pre_sum(wl):
    x, w, var_w = wl.x, wl.w[:, None], wl.var_w[:, None]
    sums = np.empty(wl.p)
    for a in range(0, wl.p, wl.block):
        xc = x[:, a:a + wl.block]
        t = xc * xc
        t *= w
        t *= var_w
        sums[a:a + wl.block] = t.sum(axis=0)
    return sums


def deviance(wl, coef):
    x, eta, w = wl.x, wl.eta[:, None], wl.w[:, None]
    non_event = ~wl.event[:, None]
    dev = np.empty(wl.p)
    for a in range(0, wl.p, wl.block):
        xc = x[:, a:a + wl.block]
        t = xc * coef[a:a + wl.block]           # x * coef
        t += eta                                 # + eta
        np.negative(t, out=t)                    # t = -(...)
        np.exp(t, out=t)                         # e
        t += 1.0
        np.divide(1.0, t, out=t)                 # m = 1 / (e + 1)
        q = np.subtract(1.0, t, out=t, where=np.broadcast_to(non_event, t.shape))
        np.log(q, out=q)
        q *= -2.0
        q *= w
        dev[a:a + wl.block] = q.sum(axis=0)
    return dev


def calc_dev_binary(wl):
    info = pre_sum(wl)
    resid_w = (wl.y - wl.mu) * wl.w
    coef = np.empty(wl.p)
    for a in range(0, wl.p, wl.block):
        s = resid_w @ wl.x[:, a:a + wl.block]
        coef[a:a + wl.block] = s * (1.0 / (info[a:a + wl.block] + wl.penalty[a:a + wl.block]))
    return resid_w, info, coef, deviance(wl, coef)


def scalar_reference(wl, cols):
    """The straightforward loop in plain Python on the first columns."""
    n = wl.n
    x = wl.x
    resid = [(wl.y[j] - wl.mu[j]) * wl.w[j] for j in range(n)]
    info, coef, dev = [], [], []
    for i in range(cols):
        col = x[:, i].tolist()
        s = 0.0
        for j in range(n):
            s = s + ((col[j] * col[j]) * wl.w[j]) * wl.var_w[j]
        info.append(s)
        s = 0.0
        for j in range(n):
            s = s + col[j] * resid[j]
        coef.append(s * (1.0 / (info[i] + wl.penalty[i])))
        d = 0.0
        for j in range(n):
            t = -((col[j] * coef[i]) + wl.eta[j])
            m = 1.0 / (math.exp(t) + 1.0)
            q = m if wl.y[j] == 1.0 else 1.0 - m
            d = d + ((math.log(q) * -2.0) * wl.w[j])
        dev.append(d)
    return np.array(info), np.array(coef), np.array(dev)


def max_rel(a, b):
    return float(np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-300)))


class Evictor:
    """Reads a buffer larger than the caches, as the C++ flush does."""

    def __init__(self):
        self.buf = np.ones(32 * 1024 * 1024)  # 256 MB

    def __call__(self):
        self.buf.sum()


def best_time(fn, wl, reps, evict):
    """Best per-call process CPU time: one call per sample when cold, else
    batches of about 5 ms."""
    fn()
    calls = 1
    if not wl.cold:
        while True:
            t0 = time.process_time_ns()
            for _ in range(calls):
                fn()
            ns = time.process_time_ns() - t0
            if ns > 1_000_000:
                calls = max(1, int(calls * 5e6 / ns))
                break
            calls *= 4
    best = math.inf
    for _ in range(reps if wl.cold else reps * 4):
        if wl.cold:
            evict()
        t0 = time.process_time_ns()
        for _ in range(calls):
            fn()
        best = min(best, (time.process_time_ns() - t0) / calls)
    return best


def fmt_time(ns):
    for unit, scale in (("ns", 1), ("us", 1e3), ("ms", 1e6)):
        if ns < 1000 * scale:
            return f"{ns / scale:.1f} {unit}" if unit == "ns" else f"{ns / scale:.2f} {unit}"
    return f"{ns / 1e9:.3f} s"


def load_ref(path):
    ref = {}
    if not path or not os.path.exists(path):
        return ref
    with open(path, newline="") as f:
        for r in csv.DictReader(f, delimiter="\t"):
            if r["variant"] == "loop":
                ref[(r["workload"], r["function"])] = float(r["ns_per_entry"])
    return ref


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--workloads", default="", help="comma-separated subset (default: all)")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--quick", action="store_true", help=f"--reps 2 --workloads {QUICK}")
    ap.add_argument("--ref-tsv", default="", help="quillet_bench --tsv output, for speedups")
    args = ap.parse_args()
    if args.quick:
        args.reps = 2
        args.workloads = args.workloads or QUICK
    chosen = [w for w in args.workloads.split(",") if w]
    unknown = [w for w in chosen if w != "none" and w not in (shape[0] for shape in SHAPES)]
    if unknown:
        ap.error(f"unknown workload {unknown[0]}; one of {', '.join(s[0] for s in SHAPES)}")
    ref = load_ref(args.ref_tsv)

    cfg = np.core._multiarray_umath
    usable = [f for f in cfg.__cpu_dispatch__ if cfg.__cpu_features__.get(f)]
    simd = usable[-1] if usable else cfg.__cpu_baseline__[-1]
    print(f"\nnumpy peer: NumPy {np.__version__} on Python {sys.version.split()[0]}, "
          f"SIMD up to {simd}")
    print(f"process CPU time, best of {args.reps} repetitions (x4 batches when warm); "
          f"speedup against the C loop{'' if ref else ' (no --ref-tsv: not shown)'}")
    evict = Evictor()
    header = (f"{'workload':<{NAME_WIDTH}} {'function':<17} {'variant':<9} {'target':<13} {'ns/entry':>10} "
              f"{'per call':>10} {'speedup':>9}  check")
    for shape in SHAPES:
        if chosen and shape[0] not in chosen:
            continue
        wl = Workload(shape)
        entries = wl.n * wl.p
        print(f"\n{wl.name}: n={wl.n} p={wl.p}, {wl.what}, "
              f"{'caches evicted before each call' if wl.cold else 'warm'}")
        print(header)
        # The first columns against the plain-Python loop (skipped where it
        # would take seconds).
        check_cols = min(2, wl.p)
        checks = {}
        if wl.n * check_cols <= 200_000:
            r_info, r_coef, r_dev = scalar_reference(wl, check_cols)
            _, info, coef, dev = calc_dev_binary(wl)
            sums = pre_sum(wl)
            checks["pre_sum"] = f"rel {max_rel(sums[:check_cols], r_info):.1e}"
            checks["calc_dev_binary"] = (f"info rel {max_rel(info[:check_cols], r_info):.0e}, "
                                         f"dev rel {max_rel(dev[:check_cols], r_dev):.1e}")
        coef = calc_dev_binary(wl)[2]
        rows = [("pre_sum", lambda: pre_sum(wl)),
                ("calc_dev_binary", lambda: calc_dev_binary(wl))]
        if not wl.tiny:
            rows.append(("deviance", lambda: deviance(wl, coef)))
        for function, fn in rows:
            ns = best_time(fn, wl, args.reps, evict)
            per = ns / entries
            loop = ref.get((wl.name, function))
            speed = f"{loop / per:.2f}x" if loop else "-"
            print(f"{wl.name:<{NAME_WIDTH}} {function:<17} {'numpy':<9} {simd.lower():<13} {per:>10.3f} "
                  f"{fmt_time(ns):>10} {speed:>9}  {checks.get(function, '')}", flush=True)
        del wl


if __name__ == "__main__":
    main()
