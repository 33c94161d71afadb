"""The covariate-adjusted column scan.

The library updates one coefficient with everything else held where it is.
For a column that is correlated with the model's columns (any column with a
non-zero mean is correlated with the intercept) that charges the shared part
to the candidate and understates what adding it would achieve. The adjusted
scan first replaces each candidate column x by its residual against the
model's columns Z in the metric of the current weights W = w * mu * (1 - mu):

    x_r = x - Z (Z' W Z)^-1 Z' W x

and then scores x_r with the library. At the current fit's optimum the score
of x_r equals that of x (Z' w (y - mu) = 0); its information is the part of
x's information that Z does not already carry, and its one-step deviance is
that of a step that moves the new coefficient and re-balances the old ones
together: the first Newton step of the refit with x added.

Two bounds per column come out of the same pass (see :func:`upper_bound`):
the one-step improvement is never more than the exact refit's improvement,
because the one-step fit is one particular member of the model with x added,
and a dual argument bounds the exact improvement from above. The selection
refits candidates exactly until no unrefitted column's upper bound reaches
the best exact improvement found, so its step is the exact best.

x is residualised one block of columns at a time in each thread, into a
buffer of that thread's own: no copy of x is ever made.
"""

from __future__ import annotations

import threading
from contextlib import contextmanager
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Callable, Iterator, Sequence

import numpy as np

from ._core import _raw_calc_dev_binary, run_blocks, weighted_residuals

# Columns per block. Each block costs a dozen NumPy calls whose Python side
# holds the GIL, so blocks must be large enough for that to be small next to
# their arithmetic, or the scan's threads queue for the GIL instead of
# scaling. The column cap keeps the per-thread scratch small next to a
# memory budget when rows are few.
_BLOCK_BYTES = 4 << 20
_MIN_BLOCK, _MAX_BLOCK = 8, 256
# Blocks per read from a column source (see scan_adjusted), and the most
# bytes a chunk of a column source may take: a larger chunk only makes the
# first read, which nothing overlaps, longer.
_READ_BLOCKS = 4
_MAX_CHUNK_BYTES = 128 << 20
# A column whose information left after residualising is below this share of
# its raw information lies (up to rounding) in the span of the model: it has
# nothing to add, and its residual is rounding noise.
_ALIASED = 1e-9


@contextmanager
def single_threaded_blas() -> Iterator[None]:
    """Keeps BLAS to one thread while the scan's own threads run.

    The residualising products are small (a few model columns by one block),
    and a multi-threaded BLAS wakes its whole thread pool for each of them,
    which costs more than the product itself; the scan's own threads are the
    parallelism. The limit is process-wide while it lasts (BLAS libraries
    know no other kind) and is lifted on exit.
    """
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:  # without it, BLAS keeps its own setting
        yield
        return
    with threadpool_limits(1, user_api="blas"):
        yield


@dataclass(frozen=True)
class ModelState:
    """What the adjusted scan needs of the current fit; rows that take no part
    carry weight 0 and are zeroed in every residual."""

    y: np.ndarray
    w: np.ndarray
    eta: np.ndarray
    mu: np.ndarray
    var_w: np.ndarray       # mu * (1 - mu)
    basis: np.ndarray       # (n, k) Fortran-ordered: spans Z, basis' W basis = I
    basis_w: np.ndarray     # W[:, None] * basis, W = w * var_w
    project: np.ndarray     # [basis_w, used / used rows]: projections and the column mean
    unused: np.ndarray      # indices of rows with weight 0
    deviance: float
    powers: np.ndarray      # (2, n): row weights of the third and fourth powers (see power_sums)
    groups: np.ndarray      # (n, 2): used controls, used cases, as 0/1 columns

    @classmethod
    def from_fit(cls, z: np.ndarray, y: np.ndarray, w: np.ndarray, eta: np.ndarray,
                 mu: np.ndarray, deviance: float) -> "ModelState":
        from scipy.linalg import qr, solve_triangular

        var_w = mu * (1.0 - mu)
        ww = w * var_w
        # QR of W^(1/2) Z gives R with Z' W Z = R' R, so Z R^-1 is W-orthonormal;
        # orthonormal columns keep the residuals accurate even when the model's
        # columns are strongly correlated with one another.
        _, r = qr(np.sqrt(ww)[:, None] * z, mode="economic")
        basis = np.asfortranarray(solve_triangular(r, z.T, trans="T").T)
        basis_w = np.asfortranarray(ww[:, None] * basis)
        used = (w > 0.0).astype(np.float64)
        project = np.asfortranarray(np.column_stack([basis_w, used / used.sum()]))
        unused = np.flatnonzero(w == 0.0)
        powers = np.stack([ww * (1.0 - 2.0 * mu), ww * ((1.0 - mu) ** 3 + mu ** 3)])
        groups = np.column_stack([used * (y != 1.0), used * (y == 1.0)])
        return cls(y, w, np.where(w > 0.0, eta, 0.0), mu, var_w, basis, basis_w, project,
                   unused, float(deviance), powers, groups)


@dataclass
class AdjustedArrays:
    """Per-column outputs of an adjusted scan (length p; NaN where a column
    was not scanned)."""

    info: np.ndarray        # information of the residualised column
    coef: np.ndarray        # penalised one-step coefficient
    dev: np.ndarray         # deviance after the one-step update
    info_raw: np.ndarray    # information of the column itself
    xmax: np.ndarray        # largest |residual| over the used rows
    n_missing: np.ndarray   # missing values filled in, per column
    mean: np.ndarray        # mean over the used rows, missing values left out
    resid_w: np.ndarray     # (y - mu) * w, per row
    t3: np.ndarray          # sum of w mu (1 - mu) (1 - 2 mu) x_r^3 (see upper_bound)
    t4: np.ndarray          # sum of w mu (1 - mu) ((1 - mu)^3 + mu^3) x_r^4
    group_sum: np.ndarray   # (2, p): sum of the values present in used controls, cases
    group_n: np.ndarray     # (2, p): how many values are present there

    @classmethod
    def empty(cls, n: int, p: int) -> "AdjustedArrays":
        def nan():
            return np.full(p, np.nan)
        return cls(nan(), nan(), nan(), nan(), nan(), np.zeros(p, dtype=np.int64), nan(),
                   np.empty(n), nan(), nan(), np.full((2, p), np.nan),
                   np.zeros((2, p), dtype=np.int64))


def residualise(state: ModelState, buf: np.ndarray, source: np.ndarray | None = None,
                tmp: np.ndarray | None = None) -> np.ndarray:
    """Writes into ``buf`` (Fortran-ordered float64) the residuals against the
    model of the columns of ``source``, or of ``buf`` itself when None (then
    its unused rows must be zero). Returns, per column, Z' W x in the basis
    (whose squared norm is the information the model already carries) and,
    as the last row, the column's mean over the used rows.
    ``tmp``, when given, is scratch of buf's shape.

    Every product here goes through NumPy's matmul, which releases the GIL,
    so that the scan's threads residualise side by side.
    """
    if source is not None and state.unused.size == 0:
        full = state.project.T @ source
        # NaNs (missing values) pass through; the caller looks for them in proj.
        with np.errstate(invalid="ignore", over="ignore"):
            np.matmul(state.basis, full[:-1], out=buf)
            np.subtract(source, buf, out=buf)
        return full
    if source is not None:
        np.copyto(buf, source)
        # Rows that take no part may hold anything, NaN included; zero them
        # so that they reach neither the products nor the library.
        buf[state.unused, :] = 0.0
    full = state.project.T @ buf
    if tmp is None:
        buf -= state.basis @ full[:-1]
    else:
        np.matmul(state.basis, full[:-1], out=tmp)
        buf -= tmp
    if state.unused.size:
        buf[state.unused, :] = 0.0
    return full


def fill_missing(buf: np.ndarray, state: ModelState, columns: np.ndarray, missing: str,
                 n_missing: np.ndarray) -> bool:
    """Mean-imputes NaNs in the columns of ``buf`` over the used rows, as
    genetics tools do for missing calls, or refuses them; infinities are
    always refused. The unused rows of buf must be zero. ``columns`` are
    buf's columns' indices in x, for the messages and for ``n_missing``.
    Returns whether anything was missing."""
    nan = np.isnan(buf)
    counts = nan.sum(axis=0)
    with np.errstate(invalid="ignore", over="ignore"):
        sums = np.where(nan, 0.0, buf).sum(axis=0) if counts.any() else buf.sum(axis=0)
    # A column sum is non-finite when the column holds an infinity (or
    # overflows, which the closer look sorts out).
    for j in np.flatnonzero(~np.isfinite(sums)):
        inf = np.flatnonzero(np.isinf(buf[:, j]))
        if inf.size:
            raise ValueError(f"x has an infinite value in column {columns[j]} (row {inf[0]}); "
                             "only NaN may mark a missing value")
    if not counts.any():
        return False
    if missing == "raise":
        j = int(np.flatnonzero(counts)[0])
        row = int(np.flatnonzero(nan[:, j])[0])
        raise ValueError(f"x has a missing value (NaN) in column {columns[j]} (row {row}); "
                         "pass missing='mean' to fill missing values with the column mean")
    present = buf.shape[0] - state.unused.size - counts
    with np.errstate(invalid="ignore", divide="ignore"):
        # A column with no value at all gets NaN, and so no statistic.
        means = sums / present
    np.copyto(buf, np.broadcast_to(means, buf.shape), where=nan)
    n_missing[columns] = counts
    return True


class _Scratch:
    """One thread's buffers, and whether its last block had missing values."""

    def __init__(self, n: int, width: int):
        self.buf = np.empty((n, width), order="F")
        self.tmp = np.empty((n, width), order="F")
        self.resid = np.empty(n)
        self.dirty = False


def _score_block(state: ModelState, src: np.ndarray, a: int, penalty: np.ndarray,
                 missing: str, out: AdjustedArrays, scratch: _Scratch,
                 bounds: bool = True) -> None:
    """Scores the columns ``src`` (x's columns a, a + 1, ...) into ``out``."""
    b = a + src.shape[1]
    buf, tmp = scratch.buf[:, :b - a], scratch.tmp[:, :b - a]
    cols = np.arange(a, b)
    # Complete float64 Fortran-ordered columns are the common case and cost
    # no copy: a NaN or an infinity in a column shows up in its projection.
    # Anything else, or a block with one, goes through the copy: missing
    # values filled in first, then residualised in place. Both ways hand
    # BLAS the same float64 Fortran-ordered operand of the block's shape, so
    # a column gets the same bits whichever way its block went (which may
    # depend on what its thread met before).
    with np.errstate(invalid="ignore"):
        present = ~np.isnan(src) if src.dtype.kind == "f" else np.ones(src.shape, dtype=bool)
        out.group_n[:, a:b] = state.groups.T @ present
        out.group_sum[:, a:b] = state.groups.T @ np.where(present, src, 0.0)
    direct = (not scratch.dirty and not state.unused.size and src.dtype == np.float64
              and src.flags.f_contiguous)
    if direct:
        full = residualise(state, buf, src)
        direct = bool(np.isfinite(full).all())
    if not direct:
        np.copyto(buf, src)
        if state.unused.size:
            buf[state.unused, :] = 0.0
        scratch.dirty = fill_missing(buf, state, cols, missing, out.n_missing)
        full = residualise(state, buf, tmp=tmp)
    proj = full[:-1]
    out.mean[a:b] = full[-1]
    if bounds:  # passes over the block that only the bounds on the exact improvement need
        out.xmax[a:b] = np.maximum(buf.max(axis=0), -buf.min(axis=0))
        squares = buf * buf
        out.t3[a:b] = state.powers[0] @ (squares * buf)
        out.t4[a:b] = state.powers[1] @ (squares * squares)
    _raw_calc_dev_binary(buf, state.y, state.mu, state.eta, state.var_w, state.w, scratch.resid,
                         penalty[a:b], out.info[a:b], out.coef[a:b], out.dev[a:b])
    out.info_raw[a:b] = out.info[a:b] + np.einsum("kj,kj->j", proj, proj)


def block_columns(n: int) -> int:
    """Columns per block for n rows (see _BLOCK_BYTES)."""
    return int(min(_MAX_BLOCK, max(_MIN_BLOCK, _BLOCK_BYTES // max(8 * n, 1))))


def grid_blocks(ranges: Sequence[tuple[int, int]], width: int) -> list[tuple[int, int]]:
    """``ranges`` cut at every multiple of ``width``.

    A block's results may depend on its width (the BLAS kernels that
    residualise a block sum in an order that can depend on its shape), so
    blocks sit on one grid fixed by the column index alone: whether x is in
    memory or read from a file chunk by chunk, each column is scored in the
    same block and gets the same bits.
    """
    blocks = []
    for a, b in ranges:
        edge = a
        while edge < b:
            nxt = min(b, (edge // width + 1) * width)
            blocks.append((edge, nxt))
            edge = nxt
    return blocks


def chunk_columns(n: int, threads: int, memory: int | None) -> int | None:
    """Columns per chunk read from a file for a memory budget in bytes (None:
    no budget). Two chunks are alive at a time, the one being scanned and the
    next being read, next to each thread's scratch (two blocks); chunks hold
    whole blocks of the grid and at most _MAX_CHUNK_BYTES."""
    width = block_columns(n)
    column = 8 * max(n, 1)
    most = max(1, _MAX_CHUNK_BYTES // (width * column)) * width
    if memory is None:
        return most
    scratch = threads * 2 * width * column
    per_chunk = (memory - scratch) // 2
    blocks = per_chunk // (width * column)
    if blocks < 1:
        need = scratch + 2 * width * column
        raise ValueError(f"a memory budget of {memory / 2**20:.1f} MiB is too small for {n} rows "
                         f"and {threads} threads: at least {need / 2**20:.1f} MiB")
    return int(min(blocks * width, most))


def scan_adjusted(x, state: ModelState, ranges: Sequence[tuple[int, int]],
                  penalty: np.ndarray, threads: int, missing: str = "mean",
                  out: AdjustedArrays | None = None,
                  on_block: Callable[[int], None] | None = None,
                  memory: int | None = None, client=None,
                  bounds: bool = True) -> AdjustedArrays:
    """Scores the columns of x in ``ranges`` against ``state``.

    x is a 2-D real array (column slices of a Fortran-ordered float64 array
    cost least to copy), or a column source: an object with ``shape`` and
    ``read(start, stop)`` returning those columns as an (n, stop - start)
    array, such as a genotype file. A source is read a chunk at a time (see
    :func:`chunk_columns` for ``memory``), the next chunk in a thread of its
    own while the current one is scored, so reading and scoring overlap and
    memory does not grow with the number of columns. The results are the
    same bits either way. ``on_block(columns)`` is called from this thread
    after each block.

    With a dask.distributed ``client``, each chunk of a column source is a
    task that reads its own columns where it runs (the source is pickled,
    not its data) and scores them in one thread; only the model state and
    the per-column results cross the network. The bits are those of a
    local scan.

    ``bounds=False`` leaves out what only :func:`upper_bound` needs (the
    largest residual of each column, one pass over each block)."""
    n, p = x.shape
    if out is None:
        out = AdjustedArrays.empty(n, p)
    weighted_residuals(state.y, state.mu, state.eta, state.var_w, state.w, out.resid_w)
    width = block_columns(n)
    if isinstance(x, np.ndarray):
        _scan_chunk(lambda a, b: x[:, a:b], 0, grid_blocks(ranges, width), state, penalty,
                    threads, missing, out, on_block, width, bounds)
        return out
    chunk = chunk_columns(n, threads, memory)
    chunks = [(a, b) for a, b in grid_blocks(ranges, chunk)]
    if not chunks:
        return out
    if client is not None:
        _scan_distributed(client, x, chunks, state, penalty, missing, out, on_block, bounds)
        return out
    # Two chunk buffers, allocated once and taken in turn: chunk k + 1 is read
    # into one while chunk k is scored from the other. Reusing them spares
    # the operating system handing over fresh pages for every chunk.
    from ._reader import ProcessReader, fill

    widest = max(b - a for a, b in chunks)
    step = _READ_BLOCKS * width
    if getattr(x, "read_in_process", False):
        with ProcessReader(x, n, widest, step) as reader:
            reader.request(0, *chunks[0])
            for k, (a, b) in enumerate(chunks):
                data = reader.wait(k)
                if k + 1 < len(chunks):
                    reader.request(k + 1, *chunks[k + 1])
                _scan_chunk(lambda s, e, data=data, a=a: data[:, s - a:e - a], a,
                            grid_blocks([(a, b)], width), state, penalty, threads, missing,
                            out, on_block, width, bounds)
                del data
        return out
    buffers = [np.empty((n, widest), order="F") for _ in range(min(2, len(chunks)))]
    with ThreadPoolExecutor(max_workers=1, thread_name_prefix="quillet-read") as reader:
        pending = reader.submit(lambda k: fill(x, buffers[k % 2], *chunks[k], step), 0)
        for k, (a, b) in enumerate(chunks):
            data = pending.result()
            if k + 1 < len(chunks):
                pending = reader.submit(lambda k: fill(x, buffers[k % 2], *chunks[k], step),
                                        k + 1)
            _scan_chunk(lambda s, e, data=data, a=a: data[:, s - a:e - a], a,
                        grid_blocks([(a, b)], width), state, penalty, threads, missing, out,
                        on_block, width, bounds)
    return out


_RESULTS = ("info", "coef", "dev", "info_raw", "xmax", "n_missing", "mean", "t3", "t4")
_GROUP_RESULTS = ("group_sum", "group_n")


def _score_task(source, a: int, b: int, state: ModelState, penalty: np.ndarray,
                missing: str, bounds: bool) -> dict:
    """One chunk of a distributed scan, run where the scheduler places it."""
    data = source.read(a, b)
    part = scan_adjusted(np.asarray(data), state, [(0, b - a)], penalty, 1, missing,
                         bounds=bounds)
    return {name: getattr(part, name) for name in _RESULTS + _GROUP_RESULTS}


def _scan_distributed(client, source, chunks, state: ModelState, penalty: np.ndarray,
                      missing: str, out: AdjustedArrays,
                      on_block: Callable[[int], None] | None, bounds: bool) -> None:
    from distributed import as_completed as finished

    # Chunks start on the block grid, so a task's blocks, counted from its
    # first column, are the blocks a local scan would make.
    shared = client.scatter(state, broadcast=True)
    where = {}
    for a, b in chunks:
        future = client.submit(_score_task, source, a, b, shared, penalty[a:b], missing,
                               bounds, pure=False)
        where[future] = (a, b)
    for future in finished(list(where)):
        a, b = where[future]
        part = future.result()
        for name in _RESULTS:
            getattr(out, name)[a:b] = part[name]
        for name in _GROUP_RESULTS:
            getattr(out, name)[:, a:b] = part[name]
        if on_block is not None:
            on_block(b - a)


def _scan_chunk(columns: Callable[[int, int], np.ndarray], first: int,
                blocks: list[tuple[int, int]], state: ModelState, penalty: np.ndarray,
                threads: int, missing: str, out: AdjustedArrays,
                on_block: Callable[[int], None] | None, width: int, bounds: bool = True) -> None:
    """Scores ``blocks`` (absolute column ranges) of the columns that
    ``columns(start, stop)`` returns, in ``threads`` threads."""
    n = out.resid_w.shape[0]
    local = threading.local()

    def run(block):
        a, b = block
        if getattr(local, "scratch", None) is None:
            local.scratch = _Scratch(n, width)
        _score_block(state, columns(a, b), a, penalty, missing, out, local.scratch, bounds)
        return b - a

    run_blocks(run, blocks, threads, on_block)


def aliased(arrays: AdjustedArrays) -> np.ndarray:
    """Columns that (up to rounding) lie in the span of the model's columns."""
    with np.errstate(invalid="ignore"):
        return arrays.info <= _ALIASED * arrays.info_raw


def upper_bound(arrays: AdjustedArrays, penalty: np.ndarray, deviance: float) -> np.ndarray:
    """An upper bound on each column's exact improvement (deviance of the
    current fit minus that of the refit with the column added).

    For 0/1 responses the maximised log-likelihood of the larger model is at
    most sum(w * (y - m) * offset) - sum(w * H(m)) for any m in [0, 1]^n that
    satisfies its score equations [Z x]' w (y - m) = 0 (H is the binary
    entropy; this is the Fenchel dual of log(1 + e^eta)). Against the current
    fit that bounds the improvement by 2 sum_i w_i KL(m_i || mu_i). The point
    m = mu + d, d = c mu (1 - mu) x_r, with c = U / I the unpenalised one-step
    coefficient (score U, residual information I), satisfies the score
    equations at the current optimum. With lam = |c| max_i |x_r,i|, no row's
    m moves further than lam times its distance to the nearer end, and two
    bounds on the divergence follow:

        U^2 / I / (1 - lam)^2                                 (second order)
        U^2 / I - c^3 t3 / 3 + c^4 t4 / (6 (1 - lam)^3)        (third order)

    the second from KL's Taylor series to third order with the fourth-order
    remainder bounded over the interval (t3 and t4 are the column's weighted
    sums of x_r^3 and x_r^4, see :class:`AdjustedArrays`). The third-order
    bound agrees with the exact improvement (and with the one-step lower
    bound) up to fourth-order terms, so it pins the weak effects that make up
    most of a scan. Where lam >= 1 the bound is the current deviance itself
    (no model does better than deviance 0).
    """
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        score = arrays.coef * (arrays.info + penalty)
        c = score / arrays.info
        stat = score * c
        lam = np.abs(c) * arrays.xmax
        inside = lam < 1.0
        second = np.where(inside, stat / (1.0 - lam) ** 2, deviance)
        third = np.where(inside, stat - c ** 3 * arrays.t3 / 3.0
                         + c ** 4 * arrays.t4 / (6.0 * (1.0 - lam) ** 3), deviance)
        # Either may be NaN for a column without information; the other then is too.
        bound = np.fmin(second, third)
    return np.minimum(bound, deviance)


def dual_bound(state: ModelState, xr: np.ndarray, score: float, info: float) -> float:
    """The bound of :func:`upper_bound` for one residualised column, with the
    entropy evaluated exactly instead of bounded: tighter, at the cost of a
    pass with logarithms over the column."""
    from scipy.special import entr

    if not info > 0.0:
        return state.deviance
    step = (score / info) * state.var_w * xr
    m = state.mu + step
    used = state.w > 0.0
    if np.any((m[used] < 0.0) | (m[used] > 1.0)):
        return state.deviance
    # H(mu) - H(m) = eta * step + (the remainder that bounds the gain); the
    # linear part is taken off row by row rather than trusted to cancel in
    # the sum, which also takes care of an offset.
    gain = 2.0 * np.sum(state.w * (entr(state.mu) + entr(1.0 - state.mu)
                                   - entr(m) - entr(1.0 - m) - state.eta * step))
    return float(min(max(gain, 0.0), state.deviance))
