"""Checked NumPy front ends for the two library functions, and the threaded scan.

The library trusts its caller completely: a short array, a wrong dtype or a
C-ordered matrix would make it read past the end of a buffer or compute from
the wrong elements, silently. Every check therefore happens here, before the
first byte is handed over, and nothing is allocated or written when a check
fails.
"""

from __future__ import annotations

import ctypes
import os
import threading
from concurrent.futures import ThreadPoolExecutor, as_completed
from contextlib import contextmanager
from typing import Callable, NamedTuple

import numpy as np

from ._library import library

INT32_MAX = 2**31 - 1
_F64 = np.dtype(np.float64)
# Real dtypes that convert to float64 without surprise: bool, signed and
# unsigned integers and the floating types. Complex numbers would lose their
# imaginary part, and objects or strings have no numeric meaning here.
_CONVERTIBLE_KINDS = "biuf"


class ScanResult(NamedTuple):
    """Outputs of :func:`calc_dev_binary` (and of the scans built on it).

    resid_w: (y - mu) * w per observation, length n.
    info:    information of each column, length p.
    coef:    penalised one-step coefficient of each column, length p.
    dev:     binomial deviance after adding that column's step, length p.
    """

    resid_w: np.ndarray
    info: np.ndarray
    coef: np.ndarray
    dev: np.ndarray


def _check_kind(name: str, dtype: np.dtype) -> None:
    if dtype.kind not in _CONVERTIBLE_KINDS:
        raise TypeError(f"{name} must hold real numbers (float64, or bool/int/float to convert), "
                        f"got dtype {dtype}")


def _refuse_sparse(x) -> None:
    # np.asarray of a scipy.sparse matrix is a 0-D object array, which would
    # give a baffling "got 0-D"; name the type and the remedy instead.
    module = type(x).__module__ or ""
    if module.startswith("scipy.sparse") or hasattr(x, "tocsc"):
        raise TypeError(f"x is a sparse matrix ({type(x).__module__}.{type(x).__name__}); "
                        "the library scans dense columns: pass x.toarray(), or dense blocks "
                        "of columns one after another")


def _as_matrix(x) -> np.ndarray:
    """x as an (n, p) array, checked for dimensions, dtype and 32-bit size."""
    _refuse_sparse(x)
    arr = x if isinstance(x, np.ndarray) else np.asarray(x)
    if arr.ndim != 2:
        raise ValueError(f"x must be 2-D (n observations by p columns), got {arr.ndim}-D "
                         f"with shape {arr.shape}")
    _check_kind("x", arr.dtype)
    _check_counts(*arr.shape)
    return arr


def _check_counts(n: int, p: int) -> None:
    # The library takes both counts as int32; larger ones would wrap.
    for label, value in (("n (rows of x)", n), ("p (columns of x)", p)):
        if value > INT32_MAX:
            raise ValueError(f"{label} = {value} does not fit a 32-bit signed count "
                             f"(at most {INT32_MAX})")


def _as_vector(name: str, value, length: int, what: str) -> np.ndarray:
    """A contiguous float64 vector of the given length (scalars broadcast)."""
    arr = value if isinstance(value, np.ndarray) else np.asarray(value)
    _check_kind(name, arr.dtype)
    if arr.ndim == 0:
        return np.full(length, arr, dtype=_F64)
    if arr.ndim != 1:
        raise ValueError(f"{name} must be 1-D (or a scalar), got shape {arr.shape}")
    if arr.shape[0] != length:
        raise ValueError(f"{name} has length {arr.shape[0]}, expected {length} ({what})")
    return np.ascontiguousarray(arr, dtype=_F64)


def _fortran(arr: np.ndarray) -> np.ndarray:
    # Copies only when needed: a float64 Fortran-ordered array passes through.
    return np.asfortranarray(arr, dtype=_F64)


def _vectors(n: int, p: int, y, mu, eta, var_w, w, penalty):
    rows = "n = rows of x"
    return (_as_vector("y", y, n, rows), _as_vector("mu", mu, n, rows),
            _as_vector("eta", eta, n, rows), _as_vector("var_w", var_w, n, rows),
            _as_vector("w", w, n, rows), _as_vector("penalty", penalty, p, "p = columns of x"))


def _count(value: int) -> ctypes.c_int32:
    return ctypes.c_int32(value)


def _raw_calc_dev_binary(xf, y, mu, eta, var_w, w, resid_w, penalty, info, coef, dev) -> None:
    """One library call on already checked arrays (xf Fortran-ordered)."""
    n, p = xf.shape
    library().calc_dev_binary(xf, ctypes.byref(_count(n)), ctypes.byref(_count(p)), y, mu, eta,
                              var_w, w, resid_w, penalty, info, coef, dev)


def pre_sum(x, var_w, w) -> np.ndarray:
    """Weighted squared sum of every column: sum_j ((x[j,i]**2) * w[j]) * var_w[j].

    Sums run over rows in increasing order, exactly as the library forms them.

    x:     (n, p) real array. Pass ``np.asfortranarray(x, dtype=np.float64)``
           to avoid the Fortran-ordered float64 copy made otherwise.
    var_w: length n, or a scalar that stands for a constant vector.
    w:     length n, or a scalar.
    """
    arr = _as_matrix(x)
    n, p = arr.shape
    var_w_ = _as_vector("var_w", var_w, n, "n = rows of x")
    w_ = _as_vector("w", w, n, "n = rows of x")
    xf = _fortran(arr)
    sums = np.empty(p, dtype=_F64)
    library().pre_sum(xf, ctypes.byref(_count(n)), ctypes.byref(_count(p)), var_w_, w_, sums)
    return sums


def calc_dev_binary(x, y, mu, eta, var_w, w, penalty) -> ScanResult:
    """Information, penalised one-step coefficient and deviance of every column.

    For the current logistic fit (linear predictor ``eta``, probabilities
    ``mu``, variance factors ``var_w``, weights ``w``), each column i of x is
    scored as a candidate: ``info[i]`` is its weighted sum of squares,
    ``coef[i]`` the one-step coefficient ``score * (1 / (info + penalty))``
    and ``dev[i]`` the binomial deviance with ``eta + x[:, i] * coef[i]``.
    Only y == 1.0 counts as an event in the deviance.

    x:        (n, p) real array (bool, int and float dtypes are converted to
              float64). It is used column-major; pass
              ``np.asfortranarray(x, dtype=np.float64)`` to avoid a copy.
    y, mu, eta, var_w, w: length n each.
    penalty:  length p.
    Any vector argument may also be a scalar, standing for a vector of that
    value (a single penalty for every column, unit weights, ...).

    Non-finite values are not rejected; they propagate by IEEE 754 rules.
    Returns a :class:`ScanResult` of new arrays.
    """
    arr = _as_matrix(x)
    n, p = arr.shape
    vecs = _vectors(n, p, y, mu, eta, var_w, w, penalty)
    xf = _fortran(arr)
    out = _empty_result(n, p)
    _raw_calc_dev_binary(xf, *vecs[:5], out.resid_w, vecs[5], out.info, out.coef, out.dev)
    return out


def _empty_result(n: int, p: int) -> ScanResult:
    return ScanResult(np.empty(n, dtype=_F64), np.empty(p, dtype=_F64),
                      np.empty(p, dtype=_F64), np.empty(p, dtype=_F64))


def default_threads() -> int:
    """The number of CPUs this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def check_integer(name: str, value, minimum: int, none_means: str) -> int | None:
    """The package's one rule for counts given by users (threads, steps): an
    integer of at least ``minimum``, or None (meaning ``none_means``).

    bool is refused although it is an int subclass (``threads=True`` is a
    mistake, not a request for one thread), and so is anything that would
    need rounding: 2.7 threads has no meaning.
    """
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer of at least {minimum}, or None "
                        f"({none_means}), got {value!r} of type {type(value).__name__}")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum} (or None for {none_means}), "
                         f"got {value}")
    return int(value)


@contextmanager
def blas_threads(threads: int):
    """BLAS held to ``threads`` threads for the block's length, then as it
    was. The package's own BLAS work is small (the models' factorisations and
    products), but after each call OpenBLAS keeps a thread spinning on every
    CPU for a while: the command's 1 s scan with --threads 2 on 15 CPUs took
    5.2 s of CPU time, and 4.0 s under this limit (the rest is the threads
    OpenBLAS starts as it loads: see quillet/__main__.py). scipy brings a BLAS
    of its own, loaded with scipy.linalg, which is loaded first so that the
    limit reaches it too."""
    import scipy.linalg  # noqa: F401
    from threadpoolctl import threadpool_limits

    with threadpool_limits(limits=threads, user_api="blas"):
        yield


def check_threads(threads) -> int:
    """A thread count: a positive integer, or None for every CPU this process
    may use (see :func:`check_integer`)."""
    count = check_integer("threads", threads, 1, "all CPUs")
    return default_threads() if count is None else count


def split_columns(start: int, stop: int, parts: int) -> list[tuple[int, int]]:
    """[start, stop) cut into at most ``parts`` contiguous near-equal blocks."""
    size = stop - start
    parts = max(1, min(parts, size))
    bounds = [start + (size * k) // parts for k in range(parts + 1)]
    return [(a, b) for a, b in zip(bounds[:-1], bounds[1:]) if b > a]


def weighted_residuals(y, mu, eta, var_w, w, out: np.ndarray) -> None:
    """(y - mu) * w into ``out``, by the library: a call with no columns runs
    only that phase, so every scan's resid_w has the library's bits."""
    none = np.empty(0)
    _raw_calc_dev_binary(np.empty((len(out), 0), order="F"), y, mu, eta, var_w, w, out,
                         none, none, none, none)


def run_blocks(run: Callable[[tuple[int, int]], int], blocks: list[tuple[int, int]],
               threads: int, on_block: Callable[[int], None] | None = None) -> None:
    """``run(block)`` for every block, in ``threads`` threads (here when one
    is enough); ``on_block`` gets each return value, in this thread, as
    blocks finish. The first exception of any block is raised here, and the
    blocks not yet started are then dropped."""
    if threads <= 1 or len(blocks) <= 1:
        for block in blocks:
            done = run(block)
            if on_block is not None:
                on_block(done)
        return
    with ThreadPoolExecutor(max_workers=threads, thread_name_prefix="quillet") as pool:
        futures = [pool.submit(run, blk) for blk in blocks]
        try:
            for f in as_completed(futures):
                done = f.result()
                if on_block is not None:
                    on_block(done)
        finally:
            for f in futures:
                f.cancel()


def _scan_ranges(xf: np.ndarray, vecs, ranges, threads: int, out: ScanResult) -> None:
    """Fills ``out`` for the columns in ``ranges`` (others untouched).

    Each block is one library call on a column slice of xf, which is a view:
    no copy. Calls run concurrently; they only share read-only inputs, and
    each writes its own slices of info/coef/dev. resid_w is the one output
    every call writes, so it is computed once up front (a call with no
    columns runs only that phase) and the blocks write theirs into a scratch
    buffer owned by their thread.
    """
    y, mu, eta, var_w, w, penalty = vecs
    n = xf.shape[0]
    weighted_residuals(y, mu, eta, var_w, w, out.resid_w)
    blocks = [blk for a, b in ranges for blk in split_columns(a, b, threads)]
    scratch = threading.local()

    def run(block):
        a, b = block
        buf = getattr(scratch, "resid_w", None)
        if buf is None:
            buf = scratch.resid_w = np.empty(n, dtype=_F64)
        _raw_calc_dev_binary(xf[:, a:b], y, mu, eta, var_w, w, buf, penalty[a:b],
                             out.info[a:b], out.coef[a:b], out.dev[a:b])
        return b - a

    run_blocks(run, blocks, threads)


def scan(x, y, mu, eta, var_w, w, penalty, threads: int | None = None) -> ScanResult:
    """:func:`calc_dev_binary` spread over ``threads`` threads.

    The columns are split into contiguous blocks, one per thread, and each
    block is scored by its own library call (the library releases the GIL and
    is re-entrant). Every column's results depend on that column alone, so the
    output is bit for bit that of a single call. Arguments as for
    :func:`calc_dev_binary`; ``threads`` defaults to the number of CPUs this
    process may run on. x is split without copying when it is already a
    Fortran-ordered float64 array.
    """
    arr = _as_matrix(x)
    n, p = arr.shape
    vecs = _vectors(n, p, y, mu, eta, var_w, w, penalty)
    threads = check_threads(threads)
    xf = _fortran(arr)
    out = _empty_result(n, p)
    _scan_ranges(xf, vecs, [(0, p)], threads, out)
    return out
