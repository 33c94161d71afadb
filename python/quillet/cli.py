"""The ``quillet`` command: covariate-adjusted scans and forward selection over
genotype files, streamed from disk.

    quillet scan   --bfile PREFIX --pheno FILE [--covar FILE] --out OUT
    quillet select --bfile PREFIX --pheno FILE [--covar FILE] [--max-steps K] --out OUT

The options follow the habits of genetics tools (``--bfile``, ``--pheno``,
``--pheno-name``, ``--covar``, ``--covar-name``, ``--threads``, ``--memory``,
``--out``). Every output is written under a temporary name and renamed only
once all of them are complete, so a run that fails leaves nothing behind.
Every failure is one line on stderr naming the file or the problem, and a
non-zero exit status: 2 for bad input or options, 1 for anything else (a
full disk, a missing package, an internal error). Interrupted (Ctrl-C), the
command says so, removes its files and dies of SIGINT, which shells report
as status 130 and which stops a script that ran it; :func:`main` returns 130.
Warnings go to the log and, once each, to stderr.
"""

from __future__ import annotations

import _thread
import argparse
import logging
import os
import re
import shlex
import signal
import sys
import threading
import time
import warnings
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Sequence

import numpy as np


from . import io
from ._adjust import chunk_columns
from ._core import default_threads
from ._progress import progress_bar
from ._stats import chi2_log10_pvalue, chi2_quantile, genomic_inflation
from ._version import __version__

log = logging.getLogger("quillet")

_SIZE = re.compile(r"^\s*([0-9]*\.?[0-9]+)\s*([KMGT]?)(i?B?)?\s*$", re.IGNORECASE)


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


def _refit_below(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a p-value: {text!r}") from None
    if not 0.0 < value <= 1.0:
        raise argparse.ArgumentTypeError(f"lies in (0, 1] (1 refits every variant), got {value}")
    return value


class _Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line, like every other error
    of the command (argparse's own print the usage first)."""

    def error(self, message: str):  # type: ignore[override]
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


_PHENO_HELP = ("phenotype table: header FID IID NAME..., whitespace or tabs; coded 0/1 "
               "(control/case), or 1/2 as PLINK codes it, in which case 0 is missing too; "
               "-9 and NA are missing under both")
DEFAULT_MAX_STEPS = 50


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="quillet", description="Covariate-adjusted logistic scans and forward selection "
        "over genotype files (PLINK .bed/.bim/.fam or a NumPy .npy matrix).")
    parser.add_argument("--version", action="version", version=f"quillet {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="{scan,select}",
                                parser_class=_Parser)

    def common(p: argparse.ArgumentParser) -> None:
        src = p.add_mutually_exclusive_group(required=True)
        src.add_argument("--bfile", metavar="PREFIX",
                         help="PLINK 1 binary fileset PREFIX.bed/.bim/.fam")
        src.add_argument("--npy", metavar="FILE",
                         help="NumPy .npy matrix, samples x columns; row i is the sample "
                              "with FID and IID i (0-based) in the tables")
        p.add_argument("--pheno", metavar="FILE", required=True, help=_PHENO_HELP)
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
                          "variant with the covariate-adjusted one-step statistic, then refits "
                          "exactly every variant whose p-value could lie below --refit-below "
                          "and whose bounds do not pin it (TEST = REFIT). Writes OUT.tsv "
                          "(OUT.tsv.gz with --gzip), OUT.manhattan.png, OUT.qq.png and OUT.log.")
    common(scan)
    scan.add_argument("--gzip", action="store_true", help="write OUT.tsv.gz")
    scan.add_argument("--dask", metavar="ADDRESS",
                      help="run the scan on this dask.distributed scheduler; the workers read "
                           "their own blocks from the same file paths")
    scan.add_argument("--refit-below", type=_refit_below, default=0.05, metavar="P",
                      help="refit exactly every variant whose p-value could lie below P "
                           "(default 0.05; 1 refits every variant)")
    scan.add_argument("--no-refits", action="store_true",
                      help="report the one-step statistic of every variant (fastest; the "
                           "p-values of rare or strong effects are then only bounds)")
    scan.add_argument("--firth", action="store_true",
                      help="refit with Firth's penalised likelihood and its likelihood-ratio "
                           "test (TEST = FIRTH): finite estimates where a variant's carriers "
                           "are all cases or all controls")
    select = sub.add_parser("select", help="forward selection of variants",
                            description="Forward selection over the variants, covariates always "
                            "in the model. Writes OUT.selection.tsv, OUT.model.tsv, "
                            "OUT.path.png and OUT.log.")
    common(select)
    select.add_argument("--max-steps", type=_positive_int, default=DEFAULT_MAX_STEPS,
                        metavar="K",
                        help=f"most variants to add (default {DEFAULT_MAX_STEPS}; the threshold "
                             "usually stops the selection first)")
    select.add_argument("--threshold", type=_threshold, default="bonferroni",
                        metavar="bonferroni|P",
                        help="stop when the best variant's likelihood-ratio p-value is above "
                             "this (default: Bonferroni, 0.05 over the variants)")
    return parser


class _Outputs:
    """Output files written under temporary names next to their final ones,
    renamed together once every one is complete.

    Every final name is checked before any work starts (the directory exists
    and can be written, no final name is a directory), so that the common
    ways of failing to write cost nothing; whatever still goes wrong later
    (a full disk) removes every file of the run, renamed ones included."""

    def __init__(self, out: str, suffixes: list[str]):
        self.out = out
        self.pending: list[tuple[Path, Path]] = []
        parent = Path(out).parent
        if not parent.is_dir():
            problem = "is not a directory" if parent.exists() else "does not exist"
            raise io.InputError(f"{out}: the output directory {parent} {problem}")
        if not os.access(parent, os.W_OK | os.X_OK):
            raise io.InputError(f"{out}: the output directory {parent} cannot be written "
                                "(permission denied)")
        for suffix in suffixes:
            final = Path(out + suffix)
            if final.is_dir():
                raise io.InputError(f"{final}: is a directory, so the output cannot be "
                                    "written there")

    def path(self, suffix: str) -> Path:
        final = Path(self.out + suffix)
        temp = final.with_name(f".{final.name}.tmp{os.getpid()}")
        self.pending.append((temp, final))
        return temp

    def final_name(self, path: str) -> str:
        """The final name of a temporary one (for messages), else ``path``."""
        for temp, final in self.pending:
            if str(temp) == str(path):
                return str(final)
        return str(path)

    def commit(self) -> list[str]:
        renamed: list[Path] = []
        try:
            for temp, final in self.pending:
                os.replace(temp, final)
                renamed.append(final)
        except BaseException:
            for final in renamed:
                final.unlink(missing_ok=True)
            raise
        return [str(final) for final in renamed]

    def discard(self) -> None:
        for temp, _ in self.pending:
            try:
                temp.unlink(missing_ok=True)
            except OSError:  # nothing more can be done about it here
                pass


def _load(args) -> tuple[Any, Any, Any]:
    """The column source over the matched samples, the matched samples, and
    the files (a BedFileset, or an NpyMatrix whose rows are samples 0, 1, ...)."""
    import pandas as pd

    if args.bfile is not None:
        files = io.BedFileset(os.path.abspath(args.bfile))
        path = args.bfile
    else:
        files = io.NpyMatrix(os.path.abspath(args.npy))
        path = args.npy
        rows = [str(i) for i in range(files.n_samples)]
        files.fam = pd.DataFrame({"FID": rows, "IID": rows})  # row i is sample (i, i)
    covar_names = None
    if args.covar_name is not None:
        if args.covar is None:
            raise io.InputError("--covar-name needs --covar FILE")
        covar_names = [c for c in re.split(r"[,\s]+", args.covar_name) if c]
    matched = io.match_samples(files, args.pheno, args.pheno_name, args.covar, covar_names)
    source = io.Subset(files, matched.samples)
    try:
        chunk_columns(matched.n_samples, args.memory)
    except ValueError as err:
        raise io.InputError(f"--memory: {err}") from None
    log.info("%s: %d samples, %d variants; %d samples kept", path, files.n_samples,
             files.n_variants, matched.n_samples)
    log.info("phenotype %s (coded %s): %d cases, %d controls; covariates: %s",
             matched.pheno_name, matched.coding, int(matched.y.sum()),
             int((matched.y == 0).sum()), ", ".join(matched.covariate_names) or "none")
    return source, matched, files


def _variant_table(files) -> Any:
    """CHROM, POS, ID, A1, A2 of every variant, as a pandas table (the .bim,
    or indices and NA for a .npy matrix)."""
    import pandas as pd

    if isinstance(files, io.BedFileset):
        return files.bim
    names = [str(j) for j in range(files.n_variants)]
    return pd.DataFrame({"CHROM": pd.NA, "POS": pd.NA, "ID": names, "A1": pd.NA, "A2": pd.NA})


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


def _log_refits(args, refits: int, seconds: float, separated: int, not_converged: int) -> None:
    if args.no_refits:
        log.info("refits off: every variant reports the one-step statistic")
        return
    counts = {"separated": separated, "not converged": not_converged}
    log.info("%d variant(s) refitted exactly%s in %.2f s (their p-value could lie below %g "
             "and the bounds did not pin it)%s", refits, " by Firth's method" if args.firth
             else "", seconds, args.refit_below,
             "".join(f"; {v} {k}" for k, v in counts.items() if v))
    if separated:
        log.warning("warning: %d variant(s) separate cases from controls (for example all "
                    "carriers are cases): their likelihood rises without bound, so BETA is "
                    "infinite and CHISQ that of the limit (ERRCODE SEPARATED)%s", separated,
                    "" if args.firth else "; --firth gives finite estimates")


# Variants per chunk of the command's scan: what is held of a scan at a time
# (a few dozen bytes a variant) stays small, whatever the variants' count.
_SCAN_CHUNK = 1 << 14

# The scan table's columns after the variant's own, and what fills them.
_SCAN_COLUMNS = ["A1_FREQ", "A1_CASE_FREQ", "A1_CTRL_FREQ", "OBS_CT", "MISS_CT", "TEST", "BETA",
                 "SE", "OR", "L95", "U95", "CHISQ", "LOG10P", "P", "ERRCODE"]


def _codes(values: np.ndarray) -> tuple:
    names, codes = np.unique(values.astype(str), return_inverse=True)
    return "label", codes.astype(np.int8), [str(v) for v in names]


def _scan_rows(res, start: int, files) -> list:
    """The table writer's columns for one chunk of the scan (see
    :mod:`quillet.results` for the figures)."""
    from .results import odds_ratio_interval

    m = len(res.beta)
    if isinstance(files, io.BedFileset):
        variant = [("bim", 0), ("bim", 3), ("bim", 1), ("bim", 4), ("bim", 5)]
    else:
        na = ("label", np.zeros(m, dtype=np.int8), ["NA"])
        variant = [na, na, ("int", np.arange(start, start + m, dtype=np.int64)), na, na]
    low, high = odds_ratio_interval(res.beta, res.se)
    log10p = res.log10p
    return variant + [
        ("float", res.mean / 2.0), ("float", res.case_mean / 2.0),
        ("float", res.control_mean / 2.0), ("int", np.full(m, res.n_obs, dtype=np.int64)),
        ("int", res.n_missing.astype(np.int64)), _codes(res.test), ("float", res.beta),
        ("float", res.se), ("float", res.odds_ratio), ("float", low), ("float", high),
        ("float", res.statistic), ("float", log10p), ("pvalue", res.pvalue, log10p),
        _codes(res.errcode)]


def _prefetch_plotting(args) -> None:
    """Imports matplotlib in a thread of its own while the engine, which holds
    no interpreter lock while it works, scans: the plots then start at once
    instead of waiting the better part of a second for the import."""
    if args.no_plots:
        return

    def load() -> None:
        try:
            import matplotlib.backends.backend_agg
            import matplotlib.figure
            del matplotlib
        except Exception:  # the plots meet it again, and report it
            pass

    threading.Thread(target=load, name="quillet-import", daemon=True).start()


def _open_table(path: Path, compressed: bool):
    """The scan table's file, written a chunk of rows at a time."""
    if compressed:
        import gzip

        # Level 6, zlib's default: level 9 (gzip's) takes twice as long for
        # a table a few per cent smaller.
        return gzip.open(path, "wb", compresslevel=6)
    return open(path, "wb")


def _scan(args, outputs: _Outputs) -> None:
    from ._library import engine
    from .selection import scan_chunks

    source, matched, files = _load(args)
    _prefetch_plotting(args)
    p = source.shape[1]
    statistic = np.empty(p)
    refits = refit_seconds = 0
    separated = not_converged = 0
    t0 = time.perf_counter()
    client = _client(args.dask)
    path = outputs.path(".tsv.gz" if args.gzip else ".tsv")
    writer = engine().TableWriter(str(files.bim_path) if isinstance(files, io.BedFileset)
                                  else None)
    bar = progress_bar(False if args.no_progress else None, total=p, desc="scan", unit="variant",
                       unit_scale=True)
    try:
        with _open_table(path, args.gzip) as out:
            out.write(("\t".join(["CHROM", "POS", "ID", "A1", "A2"] + _SCAN_COLUMNS)
                       + "\n").encode())
            for a, b, res in scan_chunks(
                    source, matched.y, chunk=_SCAN_CHUNK, covariates=_covariates(matched),
                    penalty=args.penalty, missing=args.missing, threads=args.threads,
                    progress=bar.update, memory=args.memory, client=client,
                    refits=not args.no_refits, refit_below=args.refit_below, firth=args.firth):
                out.write(writer.format(_scan_rows(res, a, files), b - a))
                statistic[a:b] = res.statistic
                refits += res.refits
                refit_seconds += res.refit_seconds
                separated += int((res.errcode == "SEPARATED").sum())
                not_converged += int((res.errcode == "NOT_CONVERGED").sum())
    finally:
        bar.close()
        if client is not None:
            client.close()
    seconds = time.perf_counter() - t0
    n = matched.n_samples
    lam = genomic_inflation(statistic)
    log.info("scanned %d variants in %.2f s (%.1f ns per genotype); genomic inflation "
             "lambda_GC = %.4f", p, seconds, seconds / max(n * p, 1) * 1e9, lam)
    _log_refits(args, refits, refit_seconds, separated, not_converged)
    if not args.no_plots:
        _scan_plots(args, outputs, chi2_log10_pvalue(statistic), files)


def _save_figure(outputs: _Outputs, suffix: str, size: tuple[float, float], draw) -> None:
    """A PNG output drawn by ``draw(ax)``. A bare Figure needs no pyplot and
    no backend choice, so the command leaves an embedding program's alone."""
    from matplotlib.figure import Figure

    fig = Figure(figsize=size)
    draw(fig.subplots())
    fig.tight_layout()
    fig.savefig(outputs.path(suffix), dpi=100, format="png")


def _scan_plots(args, outputs: _Outputs, log10p: np.ndarray, files) -> None:
    from . import plot

    chrom = pos = names = None
    if isinstance(files, io.BedFileset):
        chrom, names, pos = files.places
    name = Path(args.out).name
    _save_figure(outputs, ".manhattan.png", (12, 4.5), lambda ax: plot.manhattan(
        log10p, chrom=chrom, chrom_names=names, pos=pos, ax=ax,
        title=f"{name}: {len(log10p):,} variants"))
    _save_figure(outputs, ".qq.png", (5.5, 5.5), lambda ax: plot.qq(log10p, ax=ax, title=name))


_VARIANT_FIELDS = ("CHROM", "POS", "A1", "A2")


def _select(args, outputs: _Outputs) -> None:
    import pandas as pd
    from .results import format_p
    from .selection import forward_select

    source, matched, files = _load(args)
    _prefetch_plotting(args)
    table = _variant_table(files)
    names = [str(v) for v in table["ID"]]
    threshold = (None if args.threshold == "bonferroni"
                 else float(chi2_quantile(args.threshold)))
    t0 = time.perf_counter()
    res = forward_select(source, matched.y, max_steps=args.max_steps, penalty=args.penalty,
                         min_improvement=threshold, covariates=_covariates(matched),
                         missing=args.missing, threads=args.threads, names=names,
                         progress=False if args.no_progress else None, memory=args.memory)
    log.info("selection: %d variant(s) in %.2f s; stopped: %s", len(res.steps),
             time.perf_counter() - t0, res.stop_reason)
    steps = res.to_frame().reset_index()
    where = table.iloc[steps["INDEX"].to_numpy()]
    for k, col in enumerate(("CHROM", "POS")):
        steps.insert(2 + k, col, where[col].to_numpy())
    at = steps.columns.get_loc("ID") + 1
    for k, col in enumerate(("A1", "A2")):
        steps.insert(at + k, col, where[col].to_numpy())
    steps["P"] = format_p(steps["P"].to_numpy(dtype=float), steps["LOG10P"].to_numpy(dtype=float))
    steps.to_csv(outputs.path(".selection.tsv"), sep="\t", index=False, na_rep="NA",
                 float_format="%.6g")
    model = res.summary().reset_index()
    # The variant terms get their place in the genome; intercept and
    # covariates have none.
    chosen = dict(zip(res.columns, range(len(res.steps))))
    rows = [None] * (len(model) - len(chosen)) + [table.iloc[j] for j in chosen]
    for k, col in enumerate(_VARIANT_FIELDS):
        model.insert(1 + k, col, pd.Series([pd.NA if r is None else r[col] for r in rows],
                                           dtype=object))
    model.to_csv(outputs.path(".model.tsv"), sep="\t", index=False, na_rep="NA",
                 float_format="%.6g")
    if not args.no_plots:
        from . import plot

        _save_figure(outputs, ".path.png", (8, 5), lambda ax: plot.selection_path(
            res, ax=ax, title=f"{Path(args.out).name}: forward selection"))


def _one_line(text: str) -> str:
    return "; ".join(part.strip() for part in str(text).splitlines() if part.strip())


def _describe(err: BaseException, outputs: _Outputs | None) -> tuple[str, int]:
    """The one error line and exit status of a failed run."""
    if isinstance(err, KeyboardInterrupt):
        return "interrupted; nothing was written", 130
    if isinstance(err, (io.InputError, ValueError)):
        return f"error: {_one_line(err)}", 2
    if isinstance(err, ImportError):
        return (f"error: a package the command needs cannot be imported ({_one_line(err)}); "
                "reinstall quillet with pip"), 1
    if isinstance(err, MemoryError):
        return "error: out of memory (try a smaller --memory or fewer --threads)", 1
    if isinstance(err, OSError):
        name = getattr(err, "filename", None)
        reason = err.strerror or _one_line(err)
        if name is not None:
            shown = outputs.final_name(name) if outputs is not None else str(name)
            return f"error: {shown}: {reason}", 1
        return f"error: {_one_line(err)}", 1
    return (f"error: internal error ({type(err).__name__}: {_one_line(err)}); "
            "QUILLET_DEBUG=1 prints where"), 1


@contextmanager
def _warnings_logged():
    """Python warnings of the run as the log's warnings, each text once:
    plain words on stderr and in the log, not a source line."""
    seen: set[str] = set()

    def show(message, category, filename, lineno, file=None, line=None):
        text = _one_line(message)
        if text not in seen:
            seen.add(text)
            log.warning("warning: %s", text)

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        # Unclosed files are news for developers (Python hides them by
        # default): an import cut short by Ctrl-C leaves one behind.
        warnings.simplefilter("ignore", ResourceWarning)
        warnings.showwarning = show
        yield


# Set once Ctrl-C has come during a run of this process (see run()).
_SIGINT_SEEN = [False]


def _importing(frame) -> bool:
    """Whether Python's import machinery is on the stack of this frame."""
    while frame is not None:
        if frame.f_code.co_filename.startswith("<frozen importlib"):
            return True
        frame = frame.f_back
    return False


def _no_op() -> None:
    pass


class _Interrupts:
    """Ctrl-C during a run, raised as KeyboardInterrupt where it is safe to
    raise, and recorded.

    Python raises KeyboardInterrupt wherever the main thread is when the
    signal comes. Inside the import machinery that can leave an import lock
    held, and the run's next import then waits forever for the thread that
    loads the plotting library, which waits for the lock: a signal that comes
    during an import is delivered again a moment later instead. And a few
    places swallow the exception (a weakref callback, a __del__), so that the
    run would go on and commit its outputs as if never interrupted; the
    record makes the run discard them instead."""

    _RETRY_S = 0.02

    def __init__(self) -> None:
        self.seen = False
        self._lock = threading.Lock()
        self._over = False
        self._retry: threading.Timer | None = None

    def on_sigint(self, signum, frame) -> None:
        self.seen = _SIGINT_SEEN[0] = True
        if self._over:
            return
        if _importing(frame):
            self._retry = threading.Timer(self._RETRY_S, self._again)
            self._retry.daemon = True
            self._retry.start()
            return
        raise KeyboardInterrupt

    def _again(self) -> None:
        with self._lock:
            if not self._over:
                _thread.interrupt_main(signal.SIGINT)

    def close(self) -> None:
        """No signal is delivered again after this returns."""
        with self._lock:
            self._over = True
        if self._retry is not None:
            self._retry.join()
        # One delivered again just before is handled at the next call, here,
        # while this handler is still in place (and, the run over, ignored).
        _no_op()


@contextmanager
def _interrupts_recorded():
    """Ctrl-C during the run (see _Interrupts). Only Python's own handler is
    replaced, for the run's length: an ignored SIGINT stays ignored, and a
    handler an embedding program installed stays in place."""
    interrupts = _Interrupts()
    try:
        replaced = signal.getsignal(signal.SIGINT) is signal.default_int_handler
        if replaced:
            signal.signal(signal.SIGINT, interrupts.on_sigint)
    except ValueError:  # not the main thread, where no handler can be set
        replaced = False
    try:
        yield interrupts
    finally:
        if replaced:
            interrupts.close()
            signal.signal(signal.SIGINT, signal.default_int_handler)


_OUTPUTS = {"scan": [".tsv", ".tsv.gz", ".manhattan.png", ".qq.png", ".log"],
            "select": [".selection.tsv", ".model.tsv", ".path.png", ".log"]}


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the exit status (2 for bad input, 130
    when interrupted, 1 for other failures)."""
    argv = list(sys.argv[1:] if argv is None else argv)
    args = _parser().parse_args(argv)
    threads = args.threads if args.threads is not None else default_threads()
    args.threads = threads
    outputs: _Outputs | None = None
    handler: logging.Handler | None = None
    # What happens goes to stdout, as a log; stderr holds only warnings and
    # the one line of a failure.
    said = logging.StreamHandler(sys.stdout)
    said.addFilter(lambda record: record.levelno < logging.WARNING
                   and not getattr(record, "file_only", False))
    warned = logging.StreamHandler(sys.stderr)
    warned.setLevel(logging.WARNING)
    consoles = (said, warned)
    for console in consoles:
        console.setFormatter(logging.Formatter("quillet: %(message)s"))
        log.addHandler(console)
    previous = log.level, log.propagate
    log.setLevel(logging.INFO)
    # The run's messages go to stderr and OUT.log, once: not also through
    # whatever handlers an embedding program gave the root logger.
    log.propagate = False
    try:
        with _warnings_logged(), _interrupts_recorded() as interrupted:
            outputs = _Outputs(args.out, _OUTPUTS[args.command])
            log_path = outputs.path(".log")
            handler = logging.FileHandler(log_path, mode="w", encoding="utf-8")
            handler.setFormatter(logging.Formatter("%(asctime)s %(message)s", "%H:%M:%S"))
            log.addHandler(handler)
            # The command and the settings are for the log file only.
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
            if interrupted.seen:
                raise KeyboardInterrupt
            outputs.commit()
        return 0
    except BaseException as err:
        # Nothing of a failed run stays behind, its log included.
        if handler is not None:
            handler.close()
            log.removeHandler(handler)
        if outputs is not None:
            outputs.discard()
        if isinstance(err, SystemExit):
            raise
        line, status = _describe(err, outputs)
        if os.environ.get("QUILLET_DEBUG") and status != 2:
            import traceback

            traceback.print_exception(err)
        print(f"quillet: {line}", file=sys.stderr)
        return status
    finally:
        for console in consoles:
            log.removeHandler(console)
        log.setLevel(previous[0])
        log.propagate = previous[1]


def run() -> None:
    """The ``quillet`` command and ``python -m quillet``: :func:`main`, then
    its status as the process's. An interrupted run, once it has cleaned up
    and said so, dies of SIGINT, as shells expect of a program that stops on
    Ctrl-C. (CPython would also do so by itself, but only sometimes: when the
    KeyboardInterrupt passed through code that it ran for an import.)"""
    default_hook = sys.unraisablehook

    def unraisable(info):
        # Ctrl-C in the middle of an import leaves half-built objects whose
        # __del__ may fail when they are collected; after the interrupt, that
        # is noise under the one line, not news.
        if not _SIGINT_SEEN[0]:
            default_hook(info)

    sys.unraisablehook = unraisable
    status = main()
    if status == 130 and os.name == "posix":
        sys.stdout.flush()
        sys.stderr.flush()
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
    # The run is over and its outputs are in place (or gone): a Ctrl-C now,
    # while the interpreter shuts down, would only turn its status into a
    # death by signal.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    sys.exit(status)


if __name__ == "__main__":
    run()
