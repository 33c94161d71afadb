"""The covariate-adjusted column scan, the refits and the bounds between them.

The library updates one coefficient with everything else held where it is.
For a column that is correlated with the model's columns (any column with a
non-zero mean is correlated with the intercept) that charges the shared part
to the candidate and understates what adding it would achieve. The adjusted
scan therefore scores each candidate column x through its residual against
the model's columns Z in the metric of the current weights
W = w * mu * (1 - mu):

    x_r = x - Z (Z' W Z)^-1 Z' W x

At the current fit's optimum the score of x_r equals that of x
(Z' w (y - mu) = 0); its information is the part of x's information that Z
does not already carry, and its one-step deviance is that of a step that
moves the new coefficient and re-balances the old ones together: the first
Newton step of the refit with x added.

The per-entry work (decoding a genotype file, filling missing values,
residualising, scoring with the library) happens in the scan engine, in C++,
on threads of its own with the interpreter's lock released; this module
hands it a source and the model's state and gets per-column arrays back.
The same engine refits columns exactly (the model's columns plus one).

Two bounds per column come out of the scan (see :func:`upper_bound`): the
one-step improvement is never more than the exact refit's improvement,
because the one-step fit is one particular member of the model with x added,
and a dual argument bounds the exact improvement from above.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable, Sequence

import numpy as np

from ._library import engine
from ._sources import engine_source

# A column whose information left after residualising is below this share of
# its raw information lies (up to rounding) in the span of the model: it has
# nothing to add, and its residual is rounding noise.
_ALIASED = 1e-9
# Columns per chunk when a source the engine cannot read itself (a Python
# object with a read method) is read for it, without a memory budget.
_CHUNK_COLUMNS = 4096

# What the engine's scan writes for every column (see the engine's header).
SCAN_FIELDS = ("info", "coef", "dev", "info_model", "mean", "n_missing", "xmax", "t3", "t4",
               "case_sum", "case_n", "control_sum", "control_n")


@dataclass
class ModelState:
    """What the scan and the refits need of the current fit; rows that take
    no part carry weight 0 (see :mod:`quillet._data`).

    basis:  (n, k) Fortran-ordered, spanning the model's columns Z, with
            basis' W basis = I for the working weights W = w mu (1 - mu).
    """

    y: np.ndarray
    weight: np.ndarray
    eta: np.ndarray
    mu: np.ndarray
    variance: np.ndarray     # mu (1 - mu)
    basis: np.ndarray
    deviance: float
    _engine_model: Any = field(default=None, repr=False, compare=False)

    @classmethod
    def from_fit(cls, z: np.ndarray, y: np.ndarray, weight: np.ndarray, eta: np.ndarray,
                 mu: np.ndarray, deviance: float) -> "ModelState":
        from scipy.linalg import qr, solve_triangular

        used = weight > 0.0
        variance = mu * (1.0 - mu)
        working = weight * variance
        # QR of W^(1/2) Z gives R with Z' W Z = R' R, so Z R^-1 is W-orthonormal;
        # orthonormal columns keep the residuals accurate even when the model's
        # columns are strongly correlated with one another.
        _, r = qr(np.sqrt(working)[:, None] * z, mode="economic")
        basis = solve_triangular(r, z.T, trans="T").T
        basis[~used] = 0.0
        return cls(y, weight, np.where(used, eta, 0.0), np.where(used, mu, 0.5),
                   np.where(used, variance, 0.25), np.asfortranarray(basis), float(deviance))

    def engine_model(self):
        """The engine's copy of this state (made once, on first use)."""
        if self._engine_model is None:
            self._engine_model = engine().Model(self.basis, self.y, self.mu, self.eta,
                                                self.variance, self.weight, self.deviance)
        return self._engine_model

    def __getstate__(self) -> dict:
        # Sent to Dask workers without the engine's copy, which each worker
        # makes for itself.
        state = dict(self.__dict__)
        state["_engine_model"] = None
        return state


def _empty(p: int) -> dict[str, np.ndarray]:
    out = {name: np.full(p, np.nan) for name in SCAN_FIELDS}
    for name in ("n_missing", "case_n", "control_n"):
        out[name] = np.zeros(p, dtype=np.int64)
    return out


def chunk_columns(n: int, memory: int | None) -> int:
    """Columns per chunk of a source read in Python for the engine: what
    ``memory`` bytes hold as float64 (two chunks alive at once, the one read
    and its float64 copy), at least one."""
    if memory is None:
        return _CHUNK_COLUMNS
    per_column = 16 * max(n, 1)
    if memory < per_column:
        raise ValueError(f"a memory budget of {memory} bytes is too small for {n} rows: at "
                         f"least {per_column} (one column and its float64 copy)")
    return int(memory // per_column)


def _chunks(ranges: Sequence[tuple[int, int]], width: int) -> list[tuple[int, int]]:
    return [(a, min(a + width, b)) for start, b in ranges for a in range(start, b, width)]


def _read_chunk(source, a: int, b: int, n: int) -> np.ndarray:
    data = np.asarray(source.read(a, b))
    if data.shape != (n, b - a):
        raise ValueError(f"the column source returned shape {data.shape} for columns "
                         f"[{a}, {b}), expected {(n, b - a)}")
    if data.dtype not in (np.float64, np.float32, np.int8):
        data = data.astype(np.float64)
    return data


def scan(x, state: ModelState, ranges: Sequence[tuple[int, int]], penalty: np.ndarray, *,
         threads: int, missing: str = "mean", progress: Callable[[int], None] | None = None,
         memory: int | None = None, client=None) -> dict[str, np.ndarray]:
    """The engine's per-column figures (:data:`SCAN_FIELDS`) of the columns of
    x in ``ranges``; columns outside them hold NaN (counts 0).

    x is a 2-D array or a column source (see :mod:`quillet._sources`). Arrays
    of float64, float32 or int8, PLINK filesets and .npy files are read by the
    engine itself; any other source is read here a chunk at a time (sized to
    ``memory``) and each chunk handed over. The results are the same bits
    either way: a column's figures depend on that column and the model alone.
    ``progress(columns)`` is called from this thread as columns finish.

    With a dask.distributed ``client``, each chunk of a column source is a
    task that reads and scores its own columns where it runs (the source is
    pickled, not its data); only the model state and the per-column results
    cross the network.
    """
    n, p = (int(v) for v in x.shape)
    ranges = [(int(a), int(b)) for a, b in ranges if b > a]
    if client is not None and not isinstance(x, np.ndarray):
        return _scan_distributed(client, x, state, ranges, penalty, missing, memory, progress)
    native = engine_source(x)
    if native is not None:
        seen = [0]

        def report(done: int) -> None:
            if progress is not None and done > seen[0]:
                progress(done - seen[0])
                seen[0] = done

        if not ranges:
            return _empty(p)
        return engine().scan(native, state.engine_model(), penalty, ranges, threads=threads,
                             missing=missing, progress=report)
    out = _empty(p)
    for a, b in _chunks(ranges, chunk_columns(n, memory)):
        part = engine().scan(engine().ArraySource(_read_chunk(x, a, b, n)),
                             state.engine_model(), penalty[a:b], threads=threads,
                             missing=missing)
        for name in SCAN_FIELDS:
            out[name][a:b] = part[name]
        if progress is not None:
            progress(b - a)
    return out


def _score_task(source, a: int, b: int, state: ModelState, penalty: np.ndarray,
                missing: str) -> dict[str, np.ndarray]:
    """Columns [a, b) of a distributed scan, run where the scheduler places it."""
    part = scan(source, state, [(a, b)], penalty, threads=1, missing=missing)
    return {name: part[name][a:b] for name in SCAN_FIELDS}


def _scan_distributed(client, source, state: ModelState, ranges, penalty: np.ndarray,
                      missing: str, memory: int | None,
                      progress: Callable[[int], None] | None) -> dict[str, np.ndarray]:
    from distributed import as_completed as finished

    n, p = (int(v) for v in source.shape)
    out = _empty(p)
    width = chunk_columns(n, memory) if memory is not None else max(_CHUNK_COLUMNS, 1)
    # The state and the per-column penalty travel once to every worker; each
    # task indexes the penalty by the global column, as a local scan does.
    shared_state = client.scatter(state, broadcast=True)
    shared_penalty = client.scatter(penalty, broadcast=True)
    where = {}
    for a, b in _chunks(ranges, width):
        future = client.submit(_score_task, source, a, b, shared_state, shared_penalty, missing,
                               pure=False)
        where[future] = (a, b)
    for future in finished(list(where)):
        a, b = where[future]
        part = future.result()
        for name in SCAN_FIELDS:
            out[name][a:b] = part[name]
        if progress is not None:
            progress(b - a)
    return out


def refit(x, state: ModelState, columns: np.ndarray, *, threads: int, firth: bool = False,
          tol: float = 1e-10, max_iter: int = 100,
          skip_below: float | None = None) -> dict[str, np.ndarray]:
    """The engine's exact refits of the model plus each of ``columns`` (one
    entry per listed column): beta, se, deviance (Firth: -2 times the
    penalised log-likelihood, and restricted_deviance with the column's
    coefficient held at 0), iterations, status (the engine's CONVERGED,
    NOT_CONVERGED, SEPARATED, BOUNDED).

    With ``skip_below``, each column's carrier bound on its improvement (from
    the rows where it differs from its dominant value; see the engine's
    header) comes first, in ``bound``, and a column whose bound is below
    ``skip_below`` is not fitted (BOUNDED): rare variants whose scan bound
    says nothing are mostly settled that way, at the cost of a pass over
    their carriers."""
    columns = np.asarray(columns, dtype=np.int64)
    native = engine_source(x)
    if native is None:
        # Only the listed columns, read here and handed over together.
        n = int(x.shape[0])
        block = np.empty((n, len(columns)), order="F")
        for k, j in enumerate(columns):
            block[:, k] = _read_chunk(x, int(j), int(j) + 1, n)[:, 0]
        native, columns = engine().ArraySource(block), np.arange(len(columns))
    return engine().refit(native, state.engine_model(), columns, threads=threads, firth=firth,
                          tol=tol, max_iter=max_iter, skip_below=skip_below)


def read_columns(x, state: ModelState, columns: Sequence[int]) -> np.ndarray:
    """Columns of x as the scan and the refits see them: missing values filled
    with the column's mean over the used rows, unused rows 0; (n, len)."""
    columns = np.asarray(columns, dtype=np.int64)
    native = engine_source(x)
    if native is None:
        n = int(x.shape[0])
        block = np.column_stack([_read_chunk(x, int(j), int(j) + 1, n)[:, 0]
                                 for j in columns]) if len(columns) else np.empty((n, 0))
        native, columns = engine().ArraySource(np.asfortranarray(block)), np.arange(len(columns))
    return engine().read_columns(native, state.engine_model(), columns)


def aliased(info: np.ndarray, info_model: np.ndarray) -> np.ndarray:
    """Columns that (up to rounding) lie in the span of the model's columns."""
    with np.errstate(invalid="ignore"):
        return info <= _ALIASED * (info + info_model)


def upper_bound(info: np.ndarray, coef: np.ndarray, xmax: np.ndarray, t3: np.ndarray,
                t4: np.ndarray, penalty: np.ndarray, deviance: float) -> np.ndarray:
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
    sums of x_r^3 and x_r^4 from the scan). The third-order bound agrees with
    the exact improvement (and with the one-step lower bound) up to
    fourth-order terms, so it pins the weak effects that make up most of a
    scan. Where lam >= 1 the bound is the current deviance itself (no model
    does better than deviance 0).
    """
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        score = coef * (info + penalty)
        c = score / info
        stat = score * c
        lam = np.abs(c) * xmax
        inside = lam < 1.0
        second = np.where(inside, stat / (1.0 - lam) ** 2, deviance)
        third = np.where(inside, stat - c ** 3 * t3 / 3.0
                         + c ** 4 * t4 / (6.0 * (1.0 - lam) ** 3), deviance)
        # Either may be NaN for a column without information; the other then is too.
        bound = np.fmin(second, third)
    return np.minimum(bound, deviance)
