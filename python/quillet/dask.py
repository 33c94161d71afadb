"""The column scan over a Dask array, on any Dask scheduler.

Columns are independent, so each column chunk of x is scored by its own
library call wherever the scheduler runs it (threads, processes or a
dask.distributed cluster) and the per-chunk results are concatenated. Rows
are not split: a column's sums run over all of its rows in order, so x is
rechunked to a single row chunk first when it has several.
"""

from __future__ import annotations

import dask
import dask.array as da
import numpy as np

from ._core import (ScanResult, _check_counts, _check_kind, _raw_calc_dev_binary, _vectors,
                    weighted_residuals)

__all__ = ["scan"]


def _score_block(block: np.ndarray, vectors: np.ndarray, penalty: np.ndarray) -> np.ndarray:
    """info, coef and dev of one column chunk, as a (3, chunk columns) array."""
    xf = np.asfortranarray(block, dtype=np.float64)
    n, p = xf.shape
    out = np.empty((3, p))
    resid_w = np.empty(n)
    _raw_calc_dev_binary(xf, *vectors, resid_w, penalty, out[0], out[1], out[2])
    return out


def scan(x, y, mu, eta, var_w, w, penalty, *, compute: bool = True, **compute_kwargs) -> ScanResult:
    """:func:`quillet.calc_dev_binary` over a Dask array x of n rows by p columns.

    x is used chunk by chunk along its columns (rows are merged into one chunk
    if they are split). The other arguments are in-memory arrays as for
    :func:`quillet.calc_dev_binary` (scalars broadcast the same way); they are
    put into the graph once and shared by every task.

    compute=True (default): runs the graph with the current scheduler (or
    ``compute_kwargs``, e.g. ``scheduler="threads"``) and returns NumPy arrays,
    bit for bit those of one in-memory call.
    compute=False: info, coef and dev are lazy Dask arrays chunked like x's
    columns; resid_w, which needs no column, is computed at once.
    """
    if not isinstance(x, da.Array):
        x = da.asarray(x)
    if x.ndim != 2:
        raise ValueError(f"x must be 2-D (n observations by p columns), got {x.ndim}-D "
                         f"with shape {x.shape}")
    _check_kind("x", x.dtype)
    n, p = x.shape
    if np.isnan(n) or np.isnan(p):
        raise ValueError("x must have known chunk sizes (call x.compute_chunk_sizes() first)")
    _check_counts(n, p)
    y_, mu_, eta_, var_w_, w_, penalty_ = _vectors(n, p, y, mu, eta, var_w, w, penalty)
    if x.dtype != np.float64:
        x = x.astype(np.float64)
    if x.numblocks[0] != 1:
        x = x.rechunk({0: -1})

    # resid_w is the same for every chunk: one local call with no columns.
    resid_w = np.empty(n)
    weighted_residuals(y_, mu_, eta_, var_w_, w_, resid_w)

    # One key for the per-row vectors, so each worker receives them once.
    vectors = dask.delayed(np.stack([y_, mu_, eta_, var_w_, w_]), pure=True)
    parts, start = [], 0
    for block, width in zip(x.to_delayed()[0], x.chunks[1]):
        pen = penalty_[start:start + width]
        part = dask.delayed(_score_block, pure=True)(block, vectors, pen)
        parts.append(da.from_delayed(part, shape=(3, width), dtype=np.float64))
        start += width
    stats = da.concatenate(parts, axis=1) if parts else da.zeros((3, 0), chunks=(3, 0))
    if compute:
        stats = stats.compute(**compute_kwargs)
    return ScanResult(resid_w, stats[0], stats[1], stats[2])
