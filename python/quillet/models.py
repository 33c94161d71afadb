"""Logistic-regression fits by iteratively reweighted least squares.

The selection refits a handful of small models (intercept, covariates, the
columns chosen so far and one candidate) at every step, each warm-started
next to its optimum. A few NumPy Newton steps on an n x k design do that in a
fraction of the time a general GLM front end takes for model set-up alone,
and converge to the same optimum: the tests hold these fits to statsmodels'
GLM Binomial fits at a tight tolerance, deviance and coefficients to 1e-10.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np

# Fitted probabilities this close to the observed 0 or 1 count as perfectly
# predicted (the tolerance statsmodels uses for the same check).
_PERFECT = 1e-8


class ConvergenceWarning(RuntimeWarning):
    """A fit stopped before meeting its tolerance."""

    __module__ = "quillet"


class PerfectSeparationWarning(ConvergenceWarning):
    """Some combination of the columns predicts the response perfectly, so the
    maximum-likelihood estimate does not exist (coefficients run off to
    infinity) and the fit is reported as not converged."""

    __module__ = "quillet"


def _log1pexp(t: np.ndarray) -> np.ndarray:
    return np.logaddexp(0.0, t)


def expit(eta: np.ndarray) -> np.ndarray:
    """1 / (1 + exp(-eta)) without overflow in either tail."""
    return np.exp(-_log1pexp(-eta))


def binomial_deviance(y: np.ndarray, eta: np.ndarray, w: np.ndarray) -> float:
    """-2 * weighted log-likelihood of 0/1 responses y at linear predictor eta.

    Written with log(1 + exp(.)) so that neither tail loses precision:
    -log(mu) = log1pexp(-eta) and -log(1 - mu) = log1pexp(eta).
    """
    return float(2.0 * np.sum(w * np.where(y == 1.0, _log1pexp(-eta), _log1pexp(eta))))


@dataclass
class LogisticFit:
    """A fitted logistic model.

    coef:       coefficients, one per column of the design (intercept first
                when the design has one).
    eta, mu:    linear predictor (offset included) and fitted probabilities.
    deviance:   -2 * weighted log-likelihood at the fit.
    cov:        estimated covariance of ``coef``: the inverse of the Fisher
                information Z' W Z at the fit.
    converged:  the deviance and the coefficients settled within the
                tolerance; False after the iteration limit and under
                separation.
    separated:  the fit did not settle while some rows are predicted
                perfectly (fitted probability within 1e-8 of the observed
                outcome), or all rows are: the estimate does not exist.
                ``deviance`` is then that of the limit the fit runs off
                towards (the rows predicted perfectly contribute nothing to
                it, the others are fitted by the rest of the model), and
                ``coef`` the last iterate on the way.
    firth:      fitted by Firth's penalised likelihood (see
                :func:`fit_logistic`); ``penalized_deviance`` is then
                -2 times the penalised log-likelihood at the fit.
    names:      names of the design's columns.
    """

    coef: np.ndarray
    eta: np.ndarray
    mu: np.ndarray
    deviance: float
    iterations: int
    converged: bool
    separated: bool = False
    cov: np.ndarray | None = None
    names: list[str] | None = None
    nobs: int = 0
    firth: bool = False
    penalized_deviance: float = float("nan")

    @property
    def se(self) -> np.ndarray:
        """Standard errors of the coefficients (Wald)."""
        if self.cov is None:
            return np.full(len(self.coef), np.nan)
        return np.sqrt(np.diag(self.cov))

    def summary(self, alpha: float = 0.05) -> Any:
        """Coefficient table as a pandas DataFrame indexed by TERM: BETA (the
        log odds ratio), SE, Z_STAT (Wald), its two-sided P, OR = exp(BETA)
        and the (1 - alpha) Wald confidence interval of the odds ratio (L95
        and U95 for the default alpha)."""
        import pandas as pd
        from scipy.special import ndtr, ndtri

        se = self.se
        z = self.coef / se
        half = -ndtri(alpha / 2.0) * se
        names = self.names or [f"x{k}" for k in range(len(self.coef))]
        level = f"{100 * (1 - alpha):g}".replace(".", "_")
        return pd.DataFrame({"BETA": self.coef, "SE": se, "Z_STAT": z,
                             "P": 2.0 * ndtr(-np.abs(z)), "OR": np.exp(self.coef),
                             f"L{level}": np.exp(self.coef - half),
                             f"U{level}": np.exp(self.coef + half)},
                            index=pd.Index(names, name="TERM"))


def _solve(hess: np.ndarray, grad: np.ndarray) -> np.ndarray:
    from scipy.linalg import LinAlgError, cho_factor, cho_solve

    try:
        return cho_solve(cho_factor(hess, check_finite=False), grad, check_finite=False)
    except LinAlgError:
        return np.linalg.lstsq(hess, grad, rcond=None)[0]


def _inverse(hess: np.ndarray) -> np.ndarray:
    try:
        return np.linalg.inv(hess)
    except np.linalg.LinAlgError:
        return np.linalg.pinv(hess)


def _log_det(hess: np.ndarray) -> float:
    sign, logdet = np.linalg.slogdet(hess)
    return float(logdet) if sign > 0 else -np.inf


def _firth_terms(z: np.ndarray, y: np.ndarray, w: np.ndarray, eta: np.ndarray,
                 free: np.ndarray) -> tuple[float, np.ndarray, np.ndarray]:
    """Penalised deviance -2 (l + log det(Z'WZ) / 2), the modified score of
    the ``free`` coefficients and their block of the information, at eta.

    The penalty's derivative is sum_i h_i (1/2 - mu_i) z_i, h the diagonal of
    the weighted hat matrix W^1/2 Z (Z'WZ)^-1 Z' W^1/2; it always uses the
    whole design, also when some coefficients are held fixed (the restricted
    fit of the penalised likelihood-ratio test)."""
    mu = expit(eta)
    working = w * (mu * (1.0 - mu))
    hess = z.T @ (working[:, None] * z)
    pen = _log_det(hess)
    dev = binomial_deviance(y, eta, w) - pen
    h = working * np.einsum("ij,ij->i", z @ _inverse(hess), z)
    score = z[:, free].T @ (w * (y - mu) + h * (0.5 - mu))
    return dev, score, hess[np.ix_(free, free)]


def _fit_firth(z, y, w, off, b, free, tol, max_iter):
    """Fisher scoring on the penalised likelihood, step halving on it; only
    the ``free`` coefficients move. Returns (b, eta, penalised deviance,
    iterations, converged, last change)."""
    eta = off + z @ b
    dev, score, info = _firth_terms(z, y, w, eta, free)
    converged, it, change = False, 0, np.inf
    for it in range(1, max_iter + 1):
        delta = _solve(info, score)
        step = 1.0
        for _ in range(40):
            b_new = b.copy()
            b_new[free] += step * delta
            eta_new = off + z @ b_new
            dev_new, score_new, info_new = _firth_terms(z, y, w, eta_new, free)
            if dev_new <= dev + 1e-12 * abs(dev) + 1e-300 or not np.isfinite(dev):
                break
            step *= 0.5
        change = abs(dev - dev_new)
        moved = np.max(np.abs(step * delta) / (np.abs(b_new[free]) + 1.0)) if free.size else 0.0
        b, eta, dev, score, info = b_new, eta_new, dev_new, score_new, info_new
        # Fisher scoring on the penalised likelihood converges linearly, not
        # quadratically: the step itself must be as small as the accuracy
        # wanted of the coefficients.
        if change <= tol * (abs(dev) + 0.1) and moved <= tol ** 0.75:
            converged = True
            break
    return b, eta, dev, it, converged, change


def _newton(z, y, w, off, b, tol, max_iter):
    """Newton-Raphson on the deviance with step halving. Returns (b, eta,
    deviance, iterations, converged, separated, last change).

    Under separation the deviance settles (the perfectly predicted rows'
    share of it vanishes geometrically) while the coefficients keep running
    off along the separating direction by about the same step every
    iteration. A fit whose deviance has settled while its steps have not,
    with rows predicted perfectly, three iterations running, is separated:
    no further iteration would change anything but the size of the
    coefficients. A finite fit that converges quadratically never shows that
    pattern for more than one iteration.
    """
    eta = off + z @ b
    dev = binomial_deviance(y, eta, w)
    used = w > 0
    converged = separated = False
    it, change, runaway = 0, np.inf, 0
    k = z.shape[1]
    for it in range(1, max_iter + 1):
        mu = expit(eta)
        working = w * (mu * (1.0 - mu))
        # Newton step: (Z' W Z) delta = Z' w (y - mu).
        hess = z.T @ (working[:, None] * z)
        grad = z.T @ (w * (y - mu))
        delta = _solve(hess, grad)
        step = 1.0
        for _ in range(40):
            b_new = b + step * delta
            eta_new = off + z @ b_new
            dev_new = binomial_deviance(y, eta_new, w)
            if dev_new <= dev * (1.0 + 1e-12) + 1e-300 or not np.isfinite(dev):
                break
            step *= 0.5
        change = abs(dev - dev_new)
        moved = np.max(np.abs(step * delta) / (np.abs(b_new) + 1.0)) if k else 0.0
        b, eta, dev = b_new, eta_new, dev_new
        settled = change <= tol * (abs(dev) + 0.1)
        if settled and moved <= np.sqrt(tol):
            converged = True
            break
        perfect = np.abs(expit(eta) - y)[used] <= _PERFECT
        runaway = runaway + 1 if settled and perfect.any() else 0
        if runaway >= 3:
            separated = True
            break
    return b, eta, dev, it, converged, separated, change


def _limit_deviance(z, y, w, off, b, tol, max_iter, depth: int = 0) -> float:
    """Deviance of the limit a separated fit runs off towards: the rows it
    predicts perfectly contribute nothing in the limit, and the rest are
    fitted by the model on their own (possibly separated again, possibly
    with fewer estimable directions, which the least-squares fallback of
    the Newton solve takes care of)."""
    eta = off + z @ b
    perfect = (np.abs(expit(eta) - y) <= _PERFECT) & (w > 0)
    rest = np.where(perfect, 0.0, w)
    if not (rest > 0).any():
        return 0.0
    b2, eta2, dev2, _, _, separated, _ = _newton(z, y, rest, off, b, tol, max_iter)
    if separated and depth < 3:
        return _limit_deviance(z, y, rest, off, b2, tol, max_iter, depth + 1)
    return dev2


def fit_logistic(z: Any, y: Any, w: Any = None, *, offset: Any = None,
                 start: np.ndarray | None = None, tol: float = 1e-10, max_iter: int = 100,
                 names: Sequence[str] | None = None, firth: bool = False,
                 fixed: Sequence[int] = ()) -> LogisticFit:
    """Logistic regression of 0/1 y on the columns of z by Newton's method
    (IRLS), with optional weights w (frequency weights: a weight of 2 counts a
    row twice) and offset.

    Converged when the deviance changes by at most ``tol * (|deviance| + 0.1)``
    between iterations and the last step moved no coefficient by more than
    ``sqrt(tol)`` relative to its size; Newton's method converges
    quadratically, so the coefficients are then accurate to about ``tol``. A
    step that would raise the deviance is halved until it does not.

    Without convergence after ``max_iter`` iterations a
    :class:`ConvergenceWarning` is issued and the last iterate returned with
    ``converged=False``. When the fit predicts rows perfectly (separation:
    the estimate does not exist) a :class:`PerfectSeparationWarning` is
    issued, the fit is never reported as converged, and its deviance is that
    of the limit (see :class:`LogisticFit`).

    ``firth=True`` maximises Firth's penalised likelihood instead, the
    log-likelihood plus half the log-determinant of the information Z'WZ,
    whose estimate is finite also under separation and less biased for rare
    events; ``fixed`` then names coefficients held at their ``start`` values
    (the penalty still taken from the whole design): the restricted fit of
    the penalised likelihood-ratio test (see :func:`firth_lr_test`).
    """
    z = np.asarray(z, dtype=np.float64)
    if z.ndim == 1:
        z = z[:, None]
    y = np.asarray(y, dtype=np.float64)
    n, k = z.shape
    w = np.ones(n) if w is None else np.asarray(w, dtype=np.float64)
    off = np.zeros(n) if offset is None else np.asarray(offset, dtype=np.float64)
    if fixed and not firth:
        raise ValueError("fixed coefficients are for the penalised (firth=True) fit")
    if start is None:
        start = np.zeros(k)
        ybar = np.sum(w * y) / np.sum(w)
        if offset is None and 0.0 < ybar < 1.0 and np.all(z[w > 0, 0] == 1.0):
            start[0] = np.log(ybar / (1.0 - ybar))
    b = np.array(start, dtype=np.float64)
    used = w > 0
    separated = False
    penalized = float("nan")
    if firth:
        free = np.setdiff1d(np.arange(k), np.asarray(fixed, dtype=np.intp))
        b, eta, penalized, it, converged, change = _fit_firth(z, y, w, off, b, free, tol,
                                                              max_iter)
        dev = binomial_deviance(y, eta, w)
    else:
        b, eta, dev, it, converged, separated, change = _newton(z, y, w, off, b, tol, max_iter)
        perfect = np.abs(expit(eta) - y)[used] <= _PERFECT
        # Strong predictors legitimately fit some rows to within 1e-8, so a
        # perfectly fitted row alone proves nothing; at a fit that did not
        # settle, or with every row fitted perfectly, it means separation.
        separated = separated or bool(perfect.all() or (not converged and perfect.any()))
        if separated:
            converged = False
            whole = bool(perfect.all())
            dev = 0.0 if whole else _limit_deviance(z, y, w, off, b, tol, max_iter)
            warnings.warn(PerfectSeparationWarning(
                ("perfect separation: the model predicts every row's outcome exactly"
                 if whole else
                 f"quasi-separation: the model predicts {int(perfect.sum())} of "
                 f"{int(used.sum())} rows' outcomes exactly") +
                "; the maximum-likelihood estimate does not exist (coefficients grow without "
                "bound), so the fit is not converged"), stacklevel=2)
    if not converged and not separated:
        warnings.warn(ConvergenceWarning(
            f"{'Firth fit' if firth else 'IRLS'} did not converge in {max_iter} iterations: "
            f"the deviance still changed by {change:.3g} (tolerance {tol:g} relative); "
            f"coefficients {np.array2string(b, precision=4)}"), stacklevel=2)
    mu = expit(eta)
    working = w * (mu * (1.0 - mu))
    cov = _inverse(z.T @ (working[:, None] * z)) if k else np.empty((0, 0))
    return LogisticFit(b, eta, mu, float(dev), it, converged, separated, cov,
                       list(names) if names is not None else None, int(used.sum()),
                       firth, float(penalized))


def firth_lr_test(z: Any, y: Any, w: Any = None, *, offset: Any = None, column: int = -1,
                  start: np.ndarray | None = None, tol: float = 1e-10,
                  max_iter: int = 100) -> tuple[LogisticFit, float]:
    """Firth's penalised fit of z and the penalised likelihood-ratio statistic
    for one of its coefficients (default the last): twice the difference of
    the penalised log-likelihood at the fit and at its maximum with that
    coefficient held at 0, the penalty of both taken from the whole design
    (Heinze and Schemper's test). Refer it to chi-squared(1)."""
    z = np.asarray(z, dtype=np.float64)
    k = z.shape[1]
    col = column % k
    start = np.zeros(k) if start is None else np.array(start, dtype=np.float64)
    full = fit_logistic(z, y, w, offset=offset, start=start, tol=tol, max_iter=max_iter,
                        firth=True)
    rest = full.coef.copy()
    rest[col] = 0.0
    restricted = fit_logistic(z, y, w, offset=offset, start=rest, tol=tol, max_iter=max_iter,
                              firth=True, fixed=[col])
    return full, max(restricted.penalized_deviance - full.penalized_deviance, 0.0)
