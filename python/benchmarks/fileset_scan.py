"""``quillet scan`` over a PLINK fileset: streamed from disk, in memory, and
against plink2 --glm, with the p-values of both held to exact refits.

    QUILLET_LIBRARY=/path/to/libQuillet.so PYTHONPATH=python \\
        python python/benchmarks/fileset_scan.py [--quick] [--samples 5000] \\
        [--variants 50000] [--threads 2] [--repeat 3] [--memory 256M 2G] [--workdir DIR]

Needs Debian's plink2 and /usr/bin/time (apt-get install -y plink2 time), and
bed-reader, pandas and statsmodels next to quillet.

1. Writes a fileset (PREFIX.bed/.bim/.fam, a phenotype table coded 1/2 and a
   covariate table with age and sex, both keyed by FID and IID) from
   quillet.demo.make_genotypes, with bed-reader's to_bed, into a work
   directory under /tmp named after the sizes; a complete one is reused.
2. Times, interleaved (the order rotates from round to round) and best of
   --repeat: the command line ``python -m quillet scan`` in a child process
   for each memory budget; quillet.adjusted_scan on the matrix already in
   this process's memory; Debian's plink2 --glm (logistic, Wald test). The
   children's peak resident memory comes from /usr/bin/time, the in-memory
   scan's from the kernel's high-water mark, reset just before it.
3. Held against exact likelihood-ratio p-values from statsmodels GLM refits
   of [1, age, sex, variant] (missing calls filled with the variant's mean,
   as quillet does): the strongest variants by plink2's p and a random
   sample of others. Checks that a streamed scan's table equals the
   in-memory scan's, and (in this process) that their numbers are the same
   bits.
4. Where the streamed scan's time goes: reading the fileset chunk by chunk
   as the scan does, against scoring the matrix in memory; the streamed scan
   in this process with its reads timed; how long a Python thread stalls
   while bed-reader reads a chunk (whether the read holds the GIL, which
   would keep the scoring threads from running beside it); how much slower
   a new process reads its first chunks, into memory it has never touched.

Timings come from a shared machine: every run is printed with the load
average before it and the CPU time it used over its wall time.
"""

from __future__ import annotations

import argparse
import io as _io
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

import numpy as np

import quillet
import quillet.io
from quillet._adjust import block_columns, chunk_columns
from quillet.cli import FileColumns, parse_size
from quillet.demo import quick_defaults
from quillet.testing import make_genotypes

PENALTY = 1e-6  # the command line's default
PHENO = "PHENO"
COVARIATES = ["age", "sex"]
N_CHROM = 22
TIME = "/usr/bin/time"


def load() -> str:
    one, five, fifteen = os.getloadavg()
    return f"{one:.2f} {five:.2f} {fifteen:.2f}"


# --------------------------------------------------------------------------
# The fileset


def fileset(args) -> tuple[Path, dict]:
    """Writes the fileset into the work directory unless a complete one with
    the same parameters is there already; returns its prefix and the
    generation's details."""
    work = Path(args.workdir)
    prefix = work / "geno"
    meta_path = work / "fileset.json"
    wanted = {"samples": args.samples, "variants": args.variants, "causal": args.causal,
              "seed": args.seed, "missing": args.missing}
    if meta_path.is_file():
        meta = json.loads(meta_path.read_text())
        if all(meta.get(k) == v for k, v in wanted.items()):
            meta["reused"] = True
            return prefix, meta
    work.mkdir(parents=True, exist_ok=True)
    meta_path.unlink(missing_ok=True)

    from bed_reader import to_bed

    t0 = time.perf_counter()
    data = make_genotypes(args.samples, args.variants, args.causal, args.seed, args.missing)
    n, p = data.x.shape
    t_gen = time.perf_counter() - t0
    iid = [f"s{i + 1}" for i in range(n)]
    fid = [f"f{i + 1}" for i in range(n)]
    chrom = 1 + (np.arange(p) * N_CHROM) // p
    first = np.searchsorted(chrom, chrom)  # index of each chromosome's first variant
    pos = 10_000 + 1_000 * (np.arange(p) - first)
    sex = data.covariates[:, 1]
    age = np.round(data.covariates[:, 0], 4)  # written with 4 decimals: the files are the truth
    t0 = time.perf_counter()
    to_bed(f"{prefix}.bed", data.x, properties={
        "fid": fid, "iid": iid, "sex": (sex + 1).astype(int).tolist(),
        "pheno": ["-9"] * n, "chromosome": [str(c) for c in chrom],
        "sid": [f"rs{j + 1}" for j in range(p)], "bp_position": pos.tolist(),
        "cm_position": [0.0] * p, "allele_1": ["A"] * p, "allele_2": ["G"] * p,
    }, count_A1=True, num_threads=args.threads)
    with open(work / "pheno.txt", "w") as fh:
        fh.write(f"FID\tIID\t{PHENO}\n")
        for f, i, v in zip(fid, iid, data.y):
            fh.write(f"{f}\t{i}\t{int(v) + 1}\n")
    with open(work / "covar.txt", "w") as fh:
        fh.write("FID\tIID\t" + "\t".join(COVARIATES) + "\n")
        for f, i, a, s in zip(fid, iid, age, sex):
            fh.write(f"{f}\t{i}\t{a:.4f}\t{int(s)}\n")
    t_write = time.perf_counter() - t0
    meta = dict(wanted, causal_columns=data.causal.tolist(), effects=data.effects.tolist(),
                cases=int(data.y.sum()), missing_share=float(np.isnan(data.x).mean()),
                generate_seconds=t_gen, write_seconds=t_write)
    meta_path.write_text(json.dumps(meta))
    meta["reused"] = False
    return prefix, meta


def tables(work: Path, fam_iid: list[str]) -> tuple[np.ndarray, "object"]:
    """y (0/1) and the covariates as written, in .fam order."""
    import pandas as pd

    pheno = pd.read_csv(work / "pheno.txt", sep="\t", dtype={"FID": str, "IID": str})
    covar = pd.read_csv(work / "covar.txt", sep="\t", dtype={"FID": str, "IID": str})
    pheno = pheno.set_index("IID").loc[fam_iid]
    covar = covar.set_index("IID").loc[fam_iid]
    y = (pheno[PHENO].to_numpy() == 2).astype(np.float64)
    return y, covar[COVARIATES].reset_index(drop=True).astype(np.float64)


# --------------------------------------------------------------------------
# Timed runs


class Child:
    """One child process: wall time, and CPU time and peak resident memory
    as /usr/bin/time reports them.

    Not wait4's own figure: Linux hands an exec'd child the high-water mark
    of the address space it was forked from, which here holds the whole
    matrix; /usr/bin/time forks its command from a small process of its own.
    """

    def __init__(self, cmd: list[str], env: dict | None, log_path: Path):
        self.cmd = cmd
        self.load = load()
        usage = log_path.with_suffix(".time")
        with open(log_path, "w") as out:
            t0 = time.perf_counter()
            proc = subprocess.run([TIME, "-f", "%M %U %S", "-o", str(usage)] + cmd,
                                  stdout=out, stderr=subprocess.STDOUT, env=env)
            self.wall = time.perf_counter() - t0
        if proc.returncode != 0:
            sys.exit(f"failed ({proc.returncode}): {' '.join(cmd)}\n"
                     + log_path.read_text()[-3000:])
        rss_kb, user, system = usage.read_text().split()[-3:]
        self.cpu = float(user) + float(system)
        self.rss_mb = int(rss_kb) / 1024.0


def _hwm_reset() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        return True
    except OSError:
        return False


def _hwm_mb() -> float:
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


class InMemory:
    """quillet.adjusted_scan on the matrix in this process's memory."""

    def __init__(self, x, y, cov, names, threads):
        self.load = load()
        reset = _hwm_reset()
        c0 = time.process_time()
        t0 = time.perf_counter()
        self.res = quillet.adjusted_scan(x, y, covariates=cov, penalty=PENALTY, names=names,
                                         threads=threads, progress=False)
        self.wall = time.perf_counter() - t0
        self.cpu = time.process_time() - c0
        self.rss_mb = _hwm_mb() if reset else float("nan")


def scan_seconds(log_path: Path) -> float:
    """The scan's own time, as the command line logs it (after reading the
    tables and before writing the results)."""
    m = re.search(r"scanned \d+ variants in ([0-9.]+) s", log_path.read_text())
    return float(m.group(1)) if m else float("nan")


def plink2_output(out: str) -> Path:
    found = sorted(Path(out).parent.glob(Path(out).name + f".{PHENO}.glm.logistic*"))
    if not found:
        sys.exit(f"plink2 wrote no {out}.{PHENO}.glm.logistic* file")
    return found[0]


# --------------------------------------------------------------------------
# Exact refits


def exact_refits(x, y, cov, columns):
    """For each column: the exact likelihood-ratio chi-squared of adding it
    (mean-filled missing calls, all samples), and the Wald z on the samples
    with a call (plink2's definition), both from statsmodels."""
    import statsmodels.api as sm

    binomial = sm.families.Binomial()
    n = len(y)
    z = np.column_stack([np.ones(n), cov])
    null = sm.GLM(y, z, family=binomial).fit(tol=1e-12)
    lrt, wald = [], []
    for j in columns:
        col = x[:, j].copy()
        miss = np.isnan(col)
        col[miss] = col[~miss].mean()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fit = sm.GLM(y, np.column_stack([z, col]), family=binomial).fit(tol=1e-12)
            keep = ~miss
            cc = sm.GLM(y[keep], np.column_stack([z[keep], col[keep]]),
                        family=binomial).fit(tol=1e-12)
        lrt.append(null.deviance - fit.deviance)
        wald.append(cc.params[-1] / cc.bse[-1])
    return np.array(lrt), np.array(wald)


def log10_chi2_sf(stat):
    from scipy.stats import chi2
    return chi2.logsf(np.maximum(stat, 0.0), 1) / np.log(10.0)


def log10_wald_p(zval):
    from scipy.stats import norm
    return (np.log(2.0) + norm.logsf(np.abs(zval))) / np.log(10.0)


# --------------------------------------------------------------------------
# Where the streamed scan's time goes


def read_only(prefix: Path, samples: np.ndarray, p: int, chunk: int, num_threads: int) -> float:
    """Seconds to read every variant, ``chunk`` at a time, as the scan's reader does."""
    from quillet.io import BedFileset

    files = BedFileset(prefix, num_threads=num_threads)
    t0 = time.perf_counter()
    for a in range(0, p, chunk):
        files.read(a, min(a + chunk, p), samples)
    return time.perf_counter() - t0


class TimedColumns:
    """A column source that adds up the time spent in its reads."""

    def __init__(self, source):
        self.source, self.shape, self.seconds = source, source.shape, 0.0

    def read(self, start: int, stop: int) -> np.ndarray:
        t0 = time.perf_counter()
        data = self.source.read(start, stop)
        self.seconds += time.perf_counter() - t0
        return data


def gil_stall(prefix: Path, samples: np.ndarray, width: int) -> tuple[float, float]:
    """(read seconds, longest wait of a Python thread during it) for one
    read of ``width`` variants: equal when the read holds the GIL throughout."""
    from quillet.io import BedFileset

    files = BedFileset(prefix, num_threads=1)
    files.read(0, 1, samples)  # opens the handle
    stop = threading.Event()
    worst = [0.0]

    def tick():
        last = time.perf_counter()
        while not stop.is_set():
            now = time.perf_counter()
            worst[0] = max(worst[0], now - last)
            last = now
            time.sleep(0)

    thread = threading.Thread(target=tick)
    thread.start()
    time.sleep(0.05)
    t0 = time.perf_counter()
    files.read(0, width, samples)
    seconds = time.perf_counter() - t0
    stop.set()
    thread.join()
    return seconds, worst[0]


_COLD = ("import sys, time, numpy as np\n"
         "from quillet.io import BedFileset\n"
         "files = BedFileset(sys.argv[1])\n"
         "rows = np.arange(files.n_samples, dtype=np.intp)\n"
         "chunk, p = int(sys.argv[2]), files.n_variants\n"
         "c = min(chunk, p)\n"
         "spans = [(0, c), (c, min(2 * c, p)) if c < p else (0, c)]\n"
         "out, keep = [], []\n"
         "for a, b in spans + spans[-1:]:\n"
         "    t0 = time.perf_counter(); data = files.read(a, b, rows)\n"
         "    out.append((time.perf_counter() - t0) / max(b - a, 1))\n"
         "    keep = keep[-1:] + [data]\n"
         "    del data\n"
         "print(*out)")


def cold_reads(prefix: Path, chunk: int, env: dict) -> list[float]:
    """In a new process, as each command-line run is: seconds per variant of
    the first chunk's read, the second's (the first still held, as in the
    scan), and the second's again. The first reads land in memory the
    process has never touched, so they pay its page faults."""
    out = subprocess.run([sys.executable, "-c", _COLD, str(prefix), str(chunk)],
                         capture_output=True, text=True, check=True, env=env).stdout.split()
    return [float(v) for v in out]


# --------------------------------------------------------------------------


def fmt_table(header: list[str], rows: list[list[str]]) -> str:
    widths = [max(len(h), *(len(r[k]) for r in rows)) for k, h in enumerate(header)]
    lines = ["  ".join(h.ljust(w) if k == 0 else h.rjust(w)
                       for k, (h, w) in enumerate(zip(header, widths)))]
    lines.append("  ".join("-" * w for w in widths))
    for r in rows:
        lines.append("  ".join(c.ljust(w) if k == 0 else c.rjust(w)
                               for k, (c, w) in enumerate(zip(r, widths))))
    return "\n".join(lines)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=5000)
    parser.add_argument("--variants", type=int, default=50000)
    parser.add_argument("--causal", type=int, default=10)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--missing", type=float, default=0.005,
                        help="share of calls left missing (default 0.005)")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--repeat", type=int, default=3, help="interleaved rounds (default 3)")
    parser.add_argument("--memory", nargs="+", default=["256M", "2G"],
                        help="memory budgets for the streamed scans (default 256M 2G)")
    parser.add_argument("--top", type=int, default=20,
                        help="strongest variants by plink2's p held to exact refits")
    parser.add_argument("--others", type=int, default=50,
                        help="random other variants held to exact refits")
    parser.add_argument("--workdir", default=None,
                        help="default /tmp/quillet_fileset_scan_NxP_sSEED_mMISSING")
    parser.add_argument("--plink2", default="plink2", help="plink2 executable")
    parser.add_argument("--quick", action="store_true",
                        help="2,000 samples x 5,000 variants, 2 rounds (given sizes still win)")
    args = parser.parse_args(argv)
    if args.quick:
        quick_defaults(args, argv, samples=2000, variants=5000, repeat=2)
    if args.workdir is None:
        args.workdir = (f"/tmp/quillet_fileset_scan_{args.samples}x{args.variants}"
                        f"_s{args.seed}_m{args.missing:g}")
    plink2 = shutil.which(args.plink2)
    if plink2 is None:
        sys.exit(f"{args.plink2} not found: apt-get install -y plink2")
    if not os.access(TIME, os.X_OK):
        sys.exit(f"{TIME} not found (it measures the children's peak memory): "
                 "apt-get install -y time")

    load_before = load()
    print(f"load average before: {load_before} ({os.cpu_count()} CPUs)")
    print(f"libQuillet: {quillet.library().quillet_path}; quillet {quillet.__version__}")
    version = subprocess.run([plink2, "--version"], capture_output=True, text=True).stdout.strip()
    print(f"plink2: {plink2}: {version}")

    prefix, meta = fileset(args)
    work = prefix.parent
    n, p = args.samples, args.variants
    bed_mb = (prefix.with_suffix(".bed")).stat().st_size / 2**20
    if meta["reused"]:
        print(f"\nfileset {prefix} reused: {n:,} samples x {p:,} variants, .bed {bed_mb:.1f} MiB")
    else:
        print(f"\nfileset {prefix}: {n:,} samples x {p:,} variants, .bed {bed_mb:.1f} MiB; "
              f"generated in {meta['generate_seconds']:.1f} s, written in "
              f"{meta['write_seconds']:.1f} s")
    print(f"  {meta['cases']:,} cases (phenotype coded 1/2), covariates age and sex, "
          f"{meta['missing_share']:.2%} missing calls, causal variants "
          + ", ".join(f"rs{c + 1}" for c in meta["causal_columns"]))

    # The matrix in memory, read whole once, as an in-memory user would have it.
    from bed_reader import open_bed
    t0 = time.perf_counter()
    with open_bed(f"{prefix}.bed", count_A1=True, num_threads=args.threads) as bed:
        fam_iid = [str(v) for v in bed.iid]
        names = [str(v) for v in bed.sid]
        x = bed.read(dtype="float64", order="F", num_threads=args.threads)
    t_full_read = time.perf_counter() - t0
    y, cov = tables(work, fam_iid)
    print(f"  read whole into memory by bed-reader ({args.threads} threads): "
          f"{t_full_read:.2f} s, {x.nbytes / 2**20:,.0f} MiB as float64")

    env = dict(os.environ)
    pkg_root = str(Path(quillet.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = pkg_root + os.pathsep + env.get("PYTHONPATH", "")
    env["MPLBACKEND"] = "Agg"
    if "QUILLET_LIBRARY" not in env:
        env["QUILLET_LIBRARY"] = str(quillet.library().quillet_path)
    budgets = [(m, parse_size(m)) for m in args.memory]

    def quillet_cmd(mem: str, out: Path) -> list[str]:
        return [sys.executable, "-m", "quillet", "scan", "--bfile", str(prefix),
                "--pheno", str(work / "pheno.txt"), "--covar", str(work / "covar.txt"),
                "--threads", str(args.threads), "--memory", mem, "--out", str(out),
                "--no-plots", "--no-progress"]

    def plink2_cmd(out: Path) -> list[str]:
        return [plink2, "--bfile", str(prefix), "--pheno", str(work / "pheno.txt"),
                "--covar", str(work / "covar.txt"), "--glm", "hide-covar",
                "--threads", str(args.threads), "--out", str(out)]

    print(f"\nquillet: {' '.join(quillet_cmd(budgets[0][0], work / 'q_MEM_rK'))}")
    print(f"plink2:  {' '.join(plink2_cmd(work / 'plink2_rK'))}")
    for mem, size in budgets:
        chunk = chunk_columns(n, args.threads, size)
        print(f"  budget {mem}: chunks of {chunk:,} variants "
              f"({-(-p // chunk)} chunk(s), {chunk * n * 8 / 2**20:.0f} MiB each as float64; "
              f"blocks of {block_columns(n)} variants)")

    labels = [f"quillet stream {m}" for m, _ in budgets] + ["quillet in-memory", "plink2"]
    runs: dict[str, list] = {k: [] for k in labels}
    print(f"\n{args.repeat} interleaved round(s); each run: wall s, CPU/wall, load before")
    for r in range(args.repeat):
        order = labels[r % len(labels):] + labels[:r % len(labels)]
        line = []
        for label in order:
            if label == "plink2":
                run = Child(plink2_cmd(work / f"plink2_r{r}"), None,
                            work / f"plink2_r{r}.stdout")
                run.out = work / f"plink2_r{r}"
            elif label == "quillet in-memory":
                run = InMemory(x, y, cov, names, args.threads)
            else:
                mem = label.split()[-1]
                out = work / f"q_{mem}_r{r}"
                run = Child(quillet_cmd(mem, out), env, work / f"q_{mem}_r{r}.stderr")
                run.out = out
                run.scan = scan_seconds(Path(f"{out}.log"))
            runs[label].append(run)
            line.append(f"{label} {run.wall:.2f} s ({run.cpu / run.wall:.2f}, {run.load.split()[0]})")
        print(f"  round {r + 1}: " + "; ".join(line))

    best = {k: min(v, key=lambda run: run.wall) for k, v in runs.items()}
    t_plink = best["plink2"].wall
    rows = []
    for label in labels:
        b = best[label]
        walls = [run.wall for run in runs[label]]
        scan = [getattr(run, "scan", run.wall) for run in runs[label]]
        rows.append([label, f"{b.wall:.2f}", f"{min(scan):.2f}" if label != "plink2" else "-",
                     f"{b.wall / (n * p) * 1e9:.2f}", f"{b.rss_mb:,.0f}",
                     f"{t_plink / b.wall:.2f}",
                     f"{max(walls) - min(walls):.2f}", ", ".join(f"{w:.2f}" for w in walls)])
    print(f"\nBest of {args.repeat} ({n:,} x {p:,} = {n * p / 1e6:,.0f}M genotypes, "
          f"{args.threads} threads):")
    print(fmt_table(["", "wall s", "scan s", "ns/genotype", "peak RSS MB", "vs plink2",
                     "spread s", "all runs s"], rows))
    print("  wall: the whole command (interpreter start, tables, null fit, scan, output) for "
          "the children; the call to adjusted_scan in memory.\n"
          "  scan: the scan alone as the command line logs it; ns/genotype from wall.\n"
          "  vs plink2: plink2's best wall over this row's (above 1: faster than plink2).\n"
          "  peak RSS of the in-memory scan includes the "
          f"{x.nbytes / 2**20:,.0f} MiB matrix already in memory.")
    mem_scan = best["quillet in-memory"].wall
    for mem, _ in budgets:
        runs_m = runs[f"quillet stream {mem}"]
        print(f"  streaming {mem} / in-memory throughput: scan alone "
              f"{mem_scan / min(run.scan for run in runs_m):.0%}, whole command "
              f"{mem_scan / min(run.wall for run in runs_m):.0%}")

    # ---- the streamed tables against the in-memory scan
    import pandas as pd

    res = best["quillet in-memory"].res
    frame = pd.DataFrame({"N": n - res.n_missing, "A1_FREQ": res.mean / 2.0, "COEF": res.coef,
                          "IMPROVEMENT": res.improvement, "P": res.pvalue})
    buf = _io.StringIO()
    frame.to_csv(buf, sep="\t", index=False, na_rep="NA", float_format="%.6g")
    mem_text = pd.read_csv(_io.StringIO(buf.getvalue()), sep="\t", dtype=str)
    cols = list(mem_text.columns)
    print("\nStreamed tables (OUT.tsv) against the in-memory scan's values formatted the same "
          "way (%.6g):")
    tsv = {}
    for mem, _ in budgets:
        for run in runs[f"quillet stream {mem}"]:
            table = pd.read_csv(f"{run.out}.tsv", sep="\t", dtype=str)
            tsv.setdefault(mem, table)
            diff = int((table[cols] != mem_text).any(axis=1).sum())
            same_ids = bool((table["ID"].to_numpy() == np.array(names)).all())
            print(f"  {run.out.name}.tsv: {diff} of {p:,} rows differ"
                  f"{'' if same_ids else ' (IDs out of order!)'}")
    size = budgets[0][1]
    source = FileColumns(quillet.io.BedFileset(prefix), np.arange(n, dtype=np.intp))
    streamed = quillet.adjusted_scan(source, y, covariates=cov, penalty=PENALTY,
                                     threads=args.threads, progress=False, memory=size)
    same = {k: np.array_equal(getattr(streamed, k), getattr(res, k), equal_nan=True)
            for k in ("coef", "dev", "info", "upper", "mean", "n_missing")}
    print(f"  in this process, streamed ({budgets[0][0]}) vs in memory, bit for bit: "
          + ", ".join(f"{k} {'same' if v else 'DIFFERENT'}" for k, v in same.items()))

    # ---- agreement with exact refits
    glm = pd.read_csv(plink2_output(str(best["plink2"].out)), sep="\t")
    glm = glm.rename(columns={"#CHROM": "CHROM"}).set_index("ID")
    plink_p = pd.to_numeric(glm["P"], errors="coerce").reindex(names).to_numpy()
    valid = np.flatnonzero(np.isfinite(plink_p))
    top = valid[np.argsort(plink_p[valid], kind="stable")[:args.top]]
    rest = np.setdiff1d(valid, top)
    rng = np.random.default_rng(args.seed + 1)
    others = np.sort(rng.choice(rest, size=min(args.others, rest.size), replace=False))
    chosen = np.concatenate([top, others])
    t0 = time.perf_counter()
    lrt, wald = exact_refits(x, y, cov.to_numpy(), chosen)
    t_refit = time.perf_counter() - t0
    exact = log10_chi2_sf(lrt)
    q_p = pd.to_numeric(tsv[budgets[0][0]]["P"]).to_numpy()[chosen]
    q_err = np.abs(np.log10(q_p) - exact)
    p_err = np.abs(np.log10(plink_p[chosen]) - exact)
    p_own = np.abs(np.log10(plink_p[chosen]) - log10_wald_p(wald))
    nobs = pd.to_numeric(glm["OBS_CT"], errors="coerce").reindex(names).to_numpy()[chosen] \
        if "OBS_CT" in glm.columns else None
    firth = int((glm["FIRTH?"] == "Y").sum()) if "FIRTH?" in glm.columns else 0
    n_na = int(p - valid.size)
    print(f"\nAgreement with exact likelihood-ratio p-values (statsmodels GLM Binomial refits of "
          f"[1, age, sex, variant], missing calls filled with the variant's mean, all {n:,} "
          f"samples; {len(chosen)} refits in {t_refit:.1f} s): the {len(top)} strongest variants "
          f"by plink2's p and {len(others)} others at random; |log10 p - log10 p_exact|")
    groups = [("strongest", slice(0, len(top))), ("others", slice(len(top), len(chosen))),
              ("all", slice(0, len(chosen)))]
    arows = []
    for label, err in [("quillet P (one-step deviance drop, chi2(1))", q_err),
                       ("plink2 P (Wald z, samples with a call)", p_err),
                       ("plink2 P vs exact Wald on samples with a call", p_own)]:
        arows.append([label] + [f"{np.median(err[g]):.2e} / {np.max(err[g]):.2e}"
                                for _, g in groups])
    print(fmt_table(["median / worst"] + [f"{k} ({len(chosen[g])})" for k, g in groups], arows))
    sig = top[:5]
    print("  strongest five: " + "; ".join(
        f"{names[j]} exact {-exact[k]:.3f}, quillet {-np.log10(q_p[k]):.3f}, "
        f"plink2 {-np.log10(plink_p[j]):.3f}" for k, j in enumerate(sig)) + " (-log10 p)")
    print("  quillet reports the chi-squared(1) p of the deviance drop of one Newton step from "
          "the covariates-only fit (a lower bound on the likelihood-ratio statistic, exact to "
          "second order); plink2 --glm reports a Wald test from its own fit, leaving out "
          "samples without a call"
          + (f" (observations per chosen variant: {int(nobs.min())} to {int(nobs.max())})"
             if nobs is not None else "")
          + f"; plink2 gave NA for {n_na} variant(s) and used Firth regression for {firth}.")

    # ---- where the streamed scan's time goes
    print("\nWhere a streamed scan's time goes (this process unless said, best of 2, "
          f"interleaved; load before: {load()}):")
    samples = np.arange(n, dtype=np.intp)
    reads: dict[str, list[float]] = {}
    streams: dict[str, list[tuple[float, float]]] = {}
    colds: dict[str, list[list[float]]] = {}
    stalls: dict[str, list[tuple[float, float]]] = {}
    for _ in range(2):
        for mem, size in budgets:
            chunk = chunk_columns(n, args.threads, size)
            for t in sorted({1, args.threads}):
                reads.setdefault((mem, t), []).append(read_only(prefix, samples, p, chunk, t))
            timed = TimedColumns(FileColumns(quillet.io.BedFileset(prefix), samples))
            t0 = time.perf_counter()
            quillet.adjusted_scan(timed, y, covariates=cov, penalty=PENALTY,
                                  threads=args.threads, progress=False, memory=size)
            streams.setdefault(mem, []).append((time.perf_counter() - t0, timed.seconds))
            stalls.setdefault(mem, []).append(gil_stall(prefix, samples, min(chunk, p)))
            colds.setdefault(mem, []).append(cold_reads(prefix, chunk, env))
    score = min(run.wall for run in runs["quillet in-memory"])
    print(f"  score the matrix in memory ({args.threads} threads): {score:.2f} s "
          f"({score / (n * p) * 1e9:.2f} ns/genotype)")
    wrows = []
    for mem, size in budgets:
        chunk = min(chunk_columns(n, args.threads, size), p)
        r = {t: min(reads[(mem, t)]) for t in sorted({1, args.threads})}
        scan_t, read_t = min(streams[mem])
        read_s, stall = min(stalls[mem])
        cold = np.min(colds[mem], axis=0) * min(chunk, p)
        cli = min(run.scan for run in runs[f"quillet stream {mem}"])
        wrows.append([mem, f"{chunk:,}", f"{r[1]:.2f}",
                      f"{r[args.threads]:.2f}" if args.threads > 1 else "-",
                      f"{scan_t:.2f}", f"{read_t:.2f}", f"{r[1] + score:.2f}", f"{cli:.2f}",
                      f"{stall * 1e3:.0f} of {read_s * 1e3:.0f}",
                      " / ".join(f"{c:.2f}" for c in cold)])
    print(fmt_table(["budget", "chunk", "read 1t s", f"read {args.threads}t s", "stream s",
                     "its reads s", "read+score s", "CLI scan s", "GIL stall ms",
                     "new process reads s"], wrows))
    print("  read 1t/2t: every variant read chunk by chunk (bed-reader, 1 or 2 threads; the "
          "scan's reader uses 1), no scoring.\n"
          "  stream: adjusted_scan over the fileset in this process; its reads: time inside "
          "them.\n"
          "  read+score: what the streamed scan would take if reading and scoring ran one "
          "after the other.\n"
          "  GIL stall: longest wait of a Python thread during one chunk's read, of the read's "
          "time (equal: the read holds the GIL throughout).\n"
          "  new process reads: one chunk's read in a new process, as each command-line run "
          "is: the first, the second (the first still\n"
          "    held), the second again. The first reads fill memory the process has never "
          "touched (page faults), as every chunk does\n"
          "    when a budget holds only one or two chunks.")

    print(f"\nload average before: {load_before}; after: {load()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
