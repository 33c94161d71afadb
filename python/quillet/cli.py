"""The ``quillet`` command: covariate-adjusted scans and forward selection over
genotype files, streamed from disk.

    quillet scan   --bfile PREFIX --pheno FILE [--covar FILE] --out OUT
    quillet select --bfile PREFIX --pheno FILE [--covar FILE] --max-steps K --out OUT

The options follow the habits of genetics tools (``--bfile``, ``--pheno``,
``--pheno-name``, ``--covar``, ``--covar-name``, ``--threads``, ``--memory``,
``--out``). Every output is written under a temporary name and renamed only
once all of them are complete, so a run that fails leaves nothing half
written. A problem with the inputs is one line on stderr naming the file and
the problem, and exit status 2.
"""

from __future__ import annotations

import argparse
import logging
import os
import re
import shlex
import sys
import time
from pathlib import Path
from typing import Any, Sequence

import numpy as np

from . import io
from ._adjust import chunk_columns
from ._core import default_threads
from ._stats import genomic_inflation
from ._version import __version__

log = logging.getLogger("quillet")

_SIZE = re.compile(r"^\s*([0-9]*\.?[0-9]+)\s*([KMGT]?)(i?B?)?\s*$", re.IGNORECASE)


class FileColumns:
    """The kept samples' columns of a genotype file, as a column source for
    the scans: ``shape`` and ``read(start, stop)``.

    The files pickle without their open handles (each process opens the file
    by its absolute path itself), which is what lets Dask workers read their
    own blocks from a path they share, and a scan read them in a process of
    its own (see :mod:`quillet._reader`).
    """

    read_in_process = True

    def __init__(self, files: Any, samples: np.ndarray):
        self.files, self.samples = files, samples
        self.shape = (len(samples), files.n_variants)
        # Every sample kept: reading them all is markedly faster than by index.
        self.everyone = len(samples) == files.n_samples and bool(
            np.array_equal(samples, np.arange(files.n_samples)))

    def read(self, start: int, stop: int) -> np.ndarray:
        return self.files.read(start, stop, None if self.everyone else self.samples)


def parse_size(text: str) -> int:
    """Bytes from "4G", "500M", "2GiB", "1048576" (K, M, G, T are powers of 1024)."""
    match = _SIZE.match(text)
    if not match:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (for example 4G or 500M)")
    value, unit = float(match.group(1)), match.group(2).upper()
    return int(value * 1024 ** " KMGT".index(unit or " "))


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def _threshold(text: str) -> str | float:
    if text.lower() == "bonferroni":
        return "bonferroni"
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"not 'bonferroni' or a p-value: {text!r}") from None
    if not 0.0 < value < 1.0:
        raise argparse.ArgumentTypeError(f"a p-value threshold lies in (0, 1), got {value}")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quillet", description="Covariate-adjusted logistic scans and forward selection "
        "over genotype files (PLINK .bed/.bim/.fam or a NumPy .npy matrix).")
    parser.add_argument("--version", action="version", version=f"quillet {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="{scan,select}")

    def common(p: argparse.ArgumentParser) -> None:
        src = p.add_mutually_exclusive_group(required=True)
        src.add_argument("--bfile", metavar="PREFIX",
                         help="PLINK 1 binary fileset PREFIX.bed/.bim/.fam")
        src.add_argument("--npy", metavar="FILE",
                         help="NumPy .npy matrix, samples x columns; row i is the sample "
                              "with FID and IID i (0-based) in the tables")
        p.add_argument("--pheno", metavar="FILE", required=True,
                       help="phenotype table: header FID IID NAME..., whitespace or tabs; "
                            "coded 0/1, or 1/2 (control/case) with 0, -9 or NA missing")
        p.add_argument("--pheno-name", metavar="COL", help="phenotype column (default: the first)")
        p.add_argument("--covar", metavar="FILE", help="covariate table, keyed like --pheno")
        p.add_argument("--covar-name", metavar="COLS",
                       help="covariate columns, comma-separated (default: all)")
        p.add_argument("--threads", type=_positive_int, default=None, metavar="N",
                       help="threads (default: every CPU available)")
        p.add_argument("--memory", type=parse_size, default=parse_size("2G"), metavar="SIZE",
                       help="memory budget for genotype blocks, e.g. 2G or 500M (default 2G)")
        p.add_argument("--penalty", type=float, default=1e-6,
                       help="added to each column's information in the one-step coefficient")
        p.add_argument("--missing", choices=("mean", "raise"), default="mean",
                       help="missing calls: fill with the variant's mean (default) or refuse")
        p.add_argument("--out", metavar="OUT", required=True, help="prefix of the output files")
        p.add_argument("--no-plots", action="store_true", help="write no PNG plots")
        p.add_argument("--no-progress", action="store_true", help="no progress bar")

    scan = sub.add_parser("scan", help="score every variant against the covariate model",
                          description="Fits the covariates-only model and scores every "
                          "variant with the covariate-adjusted one-step statistic. Writes "
                          "OUT.tsv (OUT.tsv.gz with --gzip), OUT.manhattan.png, OUT.qq.png "
                          "and OUT.log.")
    common(scan)
    scan.add_argument("--gzip", action="store_true", help="write OUT.tsv.gz")
    scan.add_argument("--dask", metavar="ADDRESS",
                      help="run the scan on this dask.distributed scheduler; the workers read "
                           "their own blocks from the same file paths")
    select = sub.add_parser("select", help="forward selection of variants",
                            description="Forward selection over the variants, covariates always "
                            "in the model. Writes OUT.selection.tsv, OUT.model.tsv, "
                            "OUT.path.png and OUT.log.")
    common(select)
    select.add_argument("--max-steps", type=_positive_int, required=True, metavar="K",
                        help="most variants to add")
    select.add_argument("--threshold", type=_threshold, default="bonferroni",
                        metavar="bonferroni|P",
                        help="stop when the best variant's likelihood-ratio p-value is above "
                             "this (default: Bonferroni, 0.05 over the variants)")
    return parser


class _Outputs:
    """Output files written under temporary names, renamed together at the end."""

    def __init__(self, out: str):
        self.out = out
        self.pending: list[tuple[Path, Path]] = []
        parent = Path(out).parent
        if not parent.is_dir():
            raise io.InputError(f"{out}: the output directory {parent} does not exist")

    def path(self, suffix: str) -> Path:
        final = Path(self.out + suffix)
        temp = final.with_name(f".{final.name}.tmp{os.getpid()}")
        self.pending.append((temp, final))
        return temp

    def commit(self) -> list[str]:
        for temp, final in self.pending:
            os.replace(temp, final)
        return [str(final) for _, final in self.pending]

    def discard(self) -> None:
        for temp, _ in self.pending:
            temp.unlink(missing_ok=True)


def _load(args) -> tuple[FileColumns, Any, Any, list[str]]:
    """The column source, the matched samples, the variant table and names."""
    import pandas as pd

    if args.bfile is not None:
        files = io.BedFileset(os.path.abspath(args.bfile))
        path, table = args.bfile, files.bim
        names = [str(v) for v in table["ID"]]
    else:
        files = io.NpyMatrix(os.path.abspath(args.npy))
        path = args.npy
        rows = [str(i) for i in range(files.n_samples)]
        files.fam = pd.DataFrame({"FID": rows, "IID": rows})  # row i is sample (i, i)
        names = [str(j) for j in range(files.n_variants)]
        table = pd.DataFrame({"CHROM": pd.NA, "POS": pd.NA, "ID": names, "A1": pd.NA,
                              "A2": pd.NA})
    covar_names = None
    if args.covar_name is not None:
        if args.covar is None:
            raise io.InputError("--covar-name needs --covar FILE")
        covar_names = [c for c in re.split(r"[,\s]+", args.covar_name) if c]
    matched = io.match_samples(files, args.pheno, args.pheno_name, args.covar, covar_names)
    source = FileColumns(files, matched.samples)
    try:
        chunk_columns(matched.n_samples, args.threads, args.memory)
    except ValueError as err:
        raise io.InputError(f"--memory: {err}") from None
    log.info("%s: %d samples, %d variants; %d samples kept", path, files.n_samples,
             files.n_variants, matched.n_samples)
    log.info("phenotype %s (coded %s): %d cases, %d controls; covariates: %s",
             matched.pheno_name, matched.coding, int(matched.y.sum()),
             int((matched.y == 0).sum()), ", ".join(matched.covariate_names) or "none")
    return source, matched, table, names


def _covariates(matched) -> Any:
    import pandas as pd

    if matched.covariates is None:
        return None
    return pd.DataFrame(matched.covariates, columns=matched.covariate_names)


def _client(address: str | None):
    if address is None:
        return None
    try:
        from distributed import Client
    except ImportError:
        raise io.InputError('--dask needs dask.distributed: pip install "quillet[dask]"') \
            from None
    try:
        return Client(address, timeout="10s")
    except (OSError, TimeoutError, ValueError) as err:
        raise io.InputError(f"--dask {address}: cannot reach the scheduler ({err})") from None


def _scan(args, outputs: _Outputs) -> None:
    import pandas as pd

    from .selection import adjusted_scan

    source, matched, table, names = _load(args)
    t0 = time.perf_counter()
    client = _client(args.dask)
    try:
        res = adjusted_scan(source, matched.y, covariates=_covariates(matched),
                            penalty=args.penalty, missing=args.missing, names=names,
                            threads=args.threads, progress=False if args.no_progress else None,
                            memory=args.memory, client=client)
    finally:
        if client is not None:
            client.close()
    seconds = time.perf_counter() - t0
    n = matched.n_samples
    p = source.shape[1]
    frame = pd.DataFrame({
        "CHROM": table["CHROM"].to_numpy(), "POS": table["POS"].to_numpy(),
        "ID": names, "A1": table["A1"].to_numpy(), "A2": table["A2"].to_numpy(),
        "N": n - res.n_missing, "A1_FREQ": res.mean / 2.0, "COEF": res.coef,
        "IMPROVEMENT": res.improvement, "P": res.pvalue})
    lam = genomic_inflation(res.improvement)
    log.info("scanned %d variants in %.2f s (%.1f ns per genotype); genomic inflation "
             "lambda_GC = %.4f", p, seconds, seconds / max(n * p, 1) * 1e9, lam)
    tsv = outputs.path(".tsv.gz" if args.gzip else ".tsv")
    frame.to_csv(tsv, sep="\t", index=False, na_rep="NA", float_format="%.6g",
                 compression="gzip" if args.gzip else None)
    if not args.no_plots:
        _scan_plots(args, outputs, res, table)


def _save_figure(outputs: _Outputs, suffix: str, size: tuple[float, float], draw) -> None:
    """A PNG output drawn by ``draw(ax)``. A bare Figure needs no pyplot and
    no backend choice, so the command leaves an embedding program's alone."""
    from matplotlib.figure import Figure

    fig = Figure(figsize=size)
    draw(fig.subplots())
    fig.tight_layout()
    fig.savefig(outputs.path(suffix), dpi=100, format="png")


def _scan_plots(args, outputs: _Outputs, res, table) -> None:
    from . import plot

    log10p = res.log10p
    chrom = None if table["CHROM"].isna().all() else table["CHROM"].to_numpy()
    pos = None if table["POS"].isna().all() else table["POS"].to_numpy(dtype=float)
    name = Path(args.out).name
    _save_figure(outputs, ".manhattan.png", (12, 4.5), lambda ax: plot.manhattan(
        log10p, chrom=chrom, pos=pos if chrom is not None else None, ax=ax,
        title=f"{name}: {len(log10p):,} variants"))
    _save_figure(outputs, ".qq.png", (5.5, 5.5), lambda ax: plot.qq(log10p, ax=ax, title=name))


def _select(args, outputs: _Outputs) -> None:
    from scipy.stats import chi2

    from .selection import forward_select

    source, matched, table, names = _load(args)
    threshold = None if args.threshold == "bonferroni" else float(chi2.isf(args.threshold, 1))
    t0 = time.perf_counter()
    res = forward_select(source, matched.y, args.max_steps, penalty=args.penalty,
                         min_improvement=threshold, covariates=_covariates(matched),
                         missing=args.missing, threads=args.threads, names=names,
                         progress=False if args.no_progress else None, memory=args.memory)
    log.info("selection: %d variant(s) in %.2f s; stopped: %s", len(res.steps),
             time.perf_counter() - t0, res.stop_reason)
    steps = res.to_frame().reset_index().rename(columns={"name": "ID", "column": "INDEX"})
    where = table.iloc[steps["INDEX"].to_numpy()]
    for k, col in enumerate(("CHROM", "POS")):
        steps.insert(1 + k, col, where[col].to_numpy())
    for col in ("A1", "A2"):
        steps.insert(steps.columns.get_loc("ID") + 1 + ("A1", "A2").index(col), col,
                     where[col].to_numpy())
    steps.to_csv(outputs.path(".selection.tsv"), sep="\t", index=False, na_rep="NA",
                 float_format="%.6g")
    res.summary().to_csv(outputs.path(".model.tsv"), sep="\t", na_rep="NA",
                         float_format="%.6g")
    if not args.no_plots:
        from . import plot

        _save_figure(outputs, ".path.png", (8, 5), lambda ax: plot.selection_path(
            res, ax=ax, title=f"{Path(args.out).name}: forward selection"))


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit status (2 for bad input)."""
    argv = list(sys.argv[1:] if argv is None else argv)
    args = _parser().parse_args(argv)
    threads = args.threads if args.threads is not None else default_threads()
    args.threads = threads
    outputs: _Outputs | None = None
    handler: logging.Handler | None = None
    console = logging.StreamHandler(sys.stderr)
    console.setFormatter(logging.Formatter("quillet: %(message)s"))
    console.addFilter(lambda record: not getattr(record, "file_only", False))
    log.addHandler(console)
    previous = log.level, log.propagate
    log.setLevel(logging.INFO)
    # The run's messages go to stderr and OUT.log, once: not also through
    # whatever handlers an embedding program gave the root logger.
    log.propagate = False
    try:
        outputs = _Outputs(args.out)
        log_path = outputs.path(".log")
        handler = logging.FileHandler(log_path, mode="w", encoding="utf-8")
        handler.setFormatter(logging.Formatter("%(asctime)s %(message)s", "%H:%M:%S"))
        log.addHandler(handler)
        # The command and the settings are for the log file; stderr stays free
        # for what happens, and a bad input there is its one error line.
        quiet = {"file_only": True}
        log.info("quillet %s: %s", __version__, shlex.join(["quillet"] + argv), extra=quiet)
        log.info("threads %d, memory budget %.0f MiB", threads, args.memory / 2**20,
                 extra=quiet)
        t0 = time.perf_counter()
        (_scan if args.command == "scan" else _select)(args, outputs)
        log.info("done in %.2f s; writing %s", time.perf_counter() - t0,
                 ", ".join(str(final) for _, final in outputs.pending))
        handler.close()
        log.removeHandler(handler)
        handler = None
        outputs.commit()
        return 0
    except BaseException as err:
        # Nothing of a failed run stays behind, its log included.
        if handler is not None:
            handler.close()
            log.removeHandler(handler)
        if outputs is not None:
            outputs.discard()
        if isinstance(err, (io.InputError, ValueError)):
            print(f"quillet: error: {err}", file=sys.stderr)
            return 2
        raise
    finally:
        log.removeHandler(console)
        log.setLevel(previous[0])
        log.propagate = previous[1]


if __name__ == "__main__":
    sys.exit(main())
