"""Turning a user's response, covariates, offset and weights into checked arrays.

Rows with a missing response, covariate, offset or weight take no part in any
fit or scan. They are not cut out of the arrays: cutting would mean copying
the candidate matrix, which may be the largest object in the process. Instead
such a row gets weight 0, response 0 and covariates 0, which removes it from
every sum the fits and the library form (each term is multiplied by the
weight) without touching x.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass, field
from typing import Any, Sequence

import numpy as np

from ._core import _as_vector

_MISSING_ROWS = ("drop", "raise")
_MISSING_X = ("mean", "raise")


class MissingDataWarning(UserWarning):
    """Rows were dropped because their response, covariates, offset or weight
    are missing."""

    __module__ = "quillet"


@dataclass
class Prepared:
    """Response, weights, offset and the always-in-model columns, row-aligned
    with x; unused rows carry weight 0 (see the module docstring)."""

    y: np.ndarray
    w: np.ndarray
    offset: np.ndarray | None
    z: np.ndarray                 # intercept, then covariates; (n, k)
    z_names: list[str]
    used: np.ndarray              # bool: rows that take part
    dropped: dict[str, int] = field(default_factory=dict)

    @property
    def n_used(self) -> int:
        return int(self.used.sum())


def _values(obj: Any) -> np.ndarray:
    # pandas objects, lists, arrays: anything with a numeric array inside.
    if hasattr(obj, "to_numpy"):
        return obj.to_numpy()
    return np.asarray(obj)


def _numeric(name: str, arr: np.ndarray) -> np.ndarray:
    if arr.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold numbers (bool, int or float), got dtype {arr.dtype}")
    return arr.astype(np.float64)


def vector(name: str, value: Any, n: int) -> np.ndarray:
    """A length-n float64 copy of a per-row input (scalars broadcast), checked
    as the library's own wrappers check theirs; a copy, because rows that take
    no part are overwritten in it."""
    return np.array(_as_vector(name, _values(value), n, "n = rows of x"), copy=True)


def column_names(x: Any, names: Sequence[str] | None, p: int) -> list[str] | None:
    """Names of x's columns: ``names`` when given, else a DataFrame's columns."""
    if names is not None:
        names = [str(s) for s in names]
        if len(names) != p:
            raise ValueError(f"names has length {len(names)}, expected {p} (p = columns of x)")
        return names
    cols = getattr(x, "columns", None)
    if cols is not None and len(cols) == p:
        return [str(c) for c in cols]
    return None


def _covariate_matrix(covariates: Any, n: int) -> tuple[np.ndarray, list[str]]:
    if covariates is None:
        return np.empty((n, 0)), []
    cols = getattr(covariates, "columns", None)
    if cols is not None:  # DataFrame: check each column, so the error can name it
        names = [str(c) for c in cols]
        for c in cols:
            kind = covariates[c].to_numpy().dtype.kind
            if kind not in "biuf":
                raise TypeError(f"covariate {c!r} is not numeric (dtype {covariates[c].dtype}); "
                                "encode it as numbers first, e.g. with pandas.get_dummies")
    else:
        names = None
    arr = _values(covariates)
    if arr.ndim == 1:
        arr = arr[:, None]
        if names is None:
            names = [str(getattr(covariates, "name", None) or "cov1")]
    if arr.ndim != 2:
        raise ValueError(f"covariates must be 1-D or 2-D (rows of x by covariates), "
                         f"got shape {arr.shape}")
    if arr.shape[0] != n:
        raise ValueError(f"covariates have {arr.shape[0]} rows, expected {n} (n = rows of x)")
    if names is None:
        names = [f"cov{k + 1}" for k in range(arr.shape[1])]
    return _numeric("covariates", arr), names


def _no_infinity(name: str, arr: np.ndarray) -> None:
    bad = np.isinf(arr)
    if bad.any():
        row = int(np.argwhere(bad)[0][0])
        raise ValueError(f"{name} has an infinite value (row {row}); only NaN may mark a "
                         "missing value")


def prepare(n: int, y: Any, *, covariates: Any = None, offset: Any = None, w: Any = None,
            missing_rows: str = "drop") -> Prepared:
    """Checks and aligns everything but x; see the module docstring for how
    rows with missing values are taken out."""
    if missing_rows not in _MISSING_ROWS:
        raise ValueError(f"missing_rows must be one of {_MISSING_ROWS}, got {missing_rows!r}")
    y_ = vector("y", y, n)
    miss = {"response": np.isnan(y_)}
    ok = miss["response"] | (y_ == 0.0) | (y_ == 1.0)
    if not ok.all():
        row = int(np.flatnonzero(~ok)[0])
        raise ValueError(f"y must hold only 0 and 1 (NaN marks a missing response); "
                         f"row {row} holds {float(y_[row])!r}")

    z_cov, cov_names = _covariate_matrix(covariates, n)
    _no_infinity("covariates", z_cov)
    miss["covariate"] = np.isnan(z_cov).any(axis=1)

    if offset is not None:
        off = vector("offset", offset, n)
        _no_infinity("offset", off)
        miss["offset"] = np.isnan(off)
    else:
        off = None

    if w is not None:
        w_ = vector("w", w, n)
        _no_infinity("w", w_)
        neg = w_ < 0.0
        if neg.any():
            row = int(np.flatnonzero(neg)[0])
            raise ValueError(f"w must not be negative: row {row} has weight {float(w_[row])!r}")
        miss["weight"] = np.isnan(w_)
    else:
        w_ = np.ones(n)

    missing = np.zeros(n, dtype=bool)
    dropped = {}
    for what, rows in miss.items():
        count = int((rows & ~missing).sum())  # each row counted once, under its first reason
        if count:
            dropped[what] = count
        missing |= rows
    if missing.any():
        detail = ", ".join(f"{k} missing in {v}" for k, v in dropped.items())
        if missing_rows == "raise":
            raise ValueError(f"{int(missing.sum())} of {n} rows have missing values ({detail}); "
                             "pass missing_rows='drop' to leave them out")
        warnings.warn(MissingDataWarning(
            f"{int(missing.sum())} of {n} rows left out for missing values ({detail})"),
            stacklevel=3)
    used = ~missing & (w_ > 0.0)
    y_[missing] = 0.0
    w_[missing] = 0.0
    z_cov[missing] = 0.0
    if off is not None:
        off[missing] = 0.0

    if not used.any():
        raise ValueError("no rows left: every row has a missing value or weight 0")
    if np.all(y_[used] == y_[used][0]):
        raise ValueError(f"y is {y_[used][0]:g} in every used row: a logistic model needs "
                         "both outcomes")
    z = np.column_stack([np.ones(n), z_cov])
    names = ["intercept"] + cov_names
    _check_full_rank(z, used, names)
    return Prepared(y_, w_, off, z, names, used, dropped)


def _check_full_rank(z: np.ndarray, used: np.ndarray, names: list[str]) -> None:
    # A covariate that is constant, or a combination of the others, has no
    # estimable coefficient; say which one rather than fit a singular model.
    from scipy.linalg import qr

    zu = z[used]
    scale = np.sqrt((zu * zu).sum(axis=0))
    scale[scale == 0.0] = 1.0
    _, r, piv = qr(zu / scale, mode="economic", pivoting=True)
    diag = np.abs(np.diag(r))
    rank = int((diag > 1e-10 * diag[0]).sum())
    if rank < z.shape[1]:
        bad = [names[k] for k in piv[rank:]]
        raise ValueError(f"covariates are collinear: {', '.join(bad)} "
                         f"{'is' if len(bad) == 1 else 'are'} (up to rounding) a combination "
                         "of the intercept and the other covariates over the used rows")


def missing_x_rule(missing: str) -> str:
    if missing not in _MISSING_X:
        raise ValueError(f"missing must be one of {_MISSING_X}, got {missing!r}")
    return missing
