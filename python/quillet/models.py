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

    @property
    def se(self) -> np.ndarray:
        """Standard errors of the coefficients (Wald)."""
        if self.cov is None:
            return np.full(len(self.coef), np.nan)
        return np.sqrt(np.diag(self.cov))

    def summary(self, alpha: float = 0.05) -> Any:
        """Coefficient table as a pandas DataFrame: estimate, standard error,
        z, two-sided p-value, the (1 - alpha) Wald confidence interval and the
        odds ratio exp(coef), indexed by column name."""
        import pandas as pd
        from scipy.special import ndtr, ndtri

        se = self.se
        z = self.coef / se
        half = -ndtri(alpha / 2.0) * se
        names = self.names or [f"x{k}" for k in range(len(self.coef))]
        lo, hi = f"[{alpha / 2:g}", f"{1 - alpha / 2:g}]"
        return pd.DataFrame({"coef": self.coef, "std err": se, "z": z,
                             "p": 2.0 * ndtr(-np.abs(z)), lo: self.coef - half,
                             hi: self.coef + half, "odds ratio": np.exp(self.coef)},
                            index=pd.Index(names, name="term"))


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


def fit_logistic(z: Any, y: Any, w: Any = None, *, offset: Any = None,
                 start: np.ndarray | None = None, tol: float = 1e-10, max_iter: int = 100,
                 names: Sequence[str] | None = None) -> LogisticFit:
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
    issued and the fit is never reported as converged.
    """
    z = np.asarray(z, dtype=np.float64)
    if z.ndim == 1:
        z = z[:, None]
    y = np.asarray(y, dtype=np.float64)
    n, k = z.shape
    w = np.ones(n) if w is None else np.asarray(w, dtype=np.float64)
    off = np.zeros(n) if offset is None else np.asarray(offset, dtype=np.float64)
    if start is None:
        start = np.zeros(k)
        ybar = np.sum(w * y) / np.sum(w)
        if offset is None and 0.0 < ybar < 1.0 and np.all(z[w > 0, 0] == 1.0):
            start[0] = np.log(ybar / (1.0 - ybar))
    b = np.array(start, dtype=np.float64)
    eta = off + z @ b
    dev = binomial_deviance(y, eta, w)
    converged = False
    it = 0
    change = np.inf
    for it in range(1, max_iter + 1):
        mu = expit(eta)
        ww = w * (mu * (1.0 - mu))
        # Newton step: (Z' W Z) delta = Z' w (y - mu).
        hess = z.T @ (ww[:, None] * z)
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
        if change <= tol * (abs(dev) + 0.1) and moved <= np.sqrt(tol):
            converged = True
            break
    mu = expit(eta)
    used = w > 0
    perfect = np.abs(mu - y)[used] <= _PERFECT
    # Strong predictors legitimately fit some rows to within 1e-8, so a
    # perfectly fitted row alone proves nothing. Under separation, though,
    # Newton's method never settles: every step pushes the coefficients
    # further along the separating direction by about the same amount, so the
    # relative-step criterion is never met. Perfectly fitted rows at a fit
    # that did not settle, or all rows fitted perfectly, mean separation.
    separated = bool(perfect.all() or (not converged and perfect.any()))
    if separated:
        converged = False
        whole = bool(perfect.all())
        warnings.warn(PerfectSeparationWarning(
            ("perfect separation: the model predicts every row's outcome exactly"
             if whole else
             f"quasi-separation: the model predicts {int(perfect.sum())} of {int(used.sum())} "
             "rows' outcomes exactly") +
            "; the maximum-likelihood estimate does not exist (coefficients grow without "
            "bound), so the fit is not converged"), stacklevel=2)
    elif not converged:
        warnings.warn(ConvergenceWarning(
            f"IRLS did not converge in {max_iter} iterations: the deviance still changed by "
            f"{change:.3g} (tolerance {tol:g} relative); coefficients "
            f"{np.array2string(b, precision=4)}"), stacklevel=2)
    ww = w * (mu * (1.0 - mu))
    cov = _inverse(z.T @ (ww[:, None] * z)) if k else np.empty((0, 0))
    return LogisticFit(b, eta, mu, dev, it, converged, separated, cov,
                       list(names) if names is not None else None, int(used.sum()))
