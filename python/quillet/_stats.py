"""Distribution functions the result tables and plots share.

Deviance improvements from adding one column are referred to the chi-squared
distribution with one degree of freedom. Strong associations give p-values far
below the smallest double (an improvement of 1,500 already gives about
1e-328), so tables and plots work with -log10 p computed from the log of the
survival function, which stays finite where the p-value itself underflows.
"""

from __future__ import annotations

import numpy as np

# Median of the chi-squared distribution with one degree of freedom: the
# genomic inflation factor divides the observed median statistic by it.
CHI2_1_MEDIAN = 0.45493642311957283


def _as_statistic(stat) -> np.ndarray:
    s = np.asarray(stat, dtype=np.float64)
    # A one-step update can make the deviance a little worse (a negative
    # improvement); for a test that is no evidence at all, p = 1.
    return np.where(s > 0.0, s, np.where(np.isnan(s), np.nan, 0.0))


def chi2_pvalue(stat) -> np.ndarray:
    """Upper tail P(X > stat) for X chi-squared with 1 df; NaN stays NaN."""
    from scipy.special import erfc

    s = _as_statistic(stat)
    return erfc(np.sqrt(s / 2.0))


def chi2_log10_pvalue(stat) -> np.ndarray:
    """-log10 of :func:`chi2_pvalue`, finite even where the p-value underflows."""
    from scipy.special import log_ndtr

    s = _as_statistic(stat)
    # P(chi2_1 > s) = 2 * Phi(-sqrt(s)).
    # Adding 0.0 turns the -0.0 of p = 1 into +0.0.
    return -(np.log(2.0) + log_ndtr(-np.sqrt(s))) / np.log(10.0) + 0.0


def genomic_inflation(stat=None, *, pvalues=None) -> float:
    """Median observed chi-squared(1) statistic over its expected median.

    Pass the statistics themselves, or p-values (converted back through the
    inverse survival function). NaNs are ignored; NaN when nothing is left.
    Values near 1 say the bulk of the columns behave as null columns should;
    values well above 1 point at confounding (population structure, batch)
    that the covariates do not absorb.
    """
    if (stat is None) == (pvalues is None):
        raise TypeError("pass either the statistics or pvalues=, not both")
    if stat is None:
        from scipy.special import erfcinv

        p = np.asarray(pvalues, dtype=np.float64)
        p = p[~np.isnan(p)]
        s = 2.0 * erfcinv(p) ** 2
    else:
        s = _as_statistic(stat)
        s = s[~np.isnan(s)]
    if s.size == 0:
        return float("nan")
    return float(np.median(s) / CHI2_1_MEDIAN)


def chi2_quantile(p: float) -> float:
    """The chi-squared(1) statistic whose upper tail is ``p``."""
    from scipy.special import erfcinv

    return float(2.0 * erfcinv(p) ** 2)


def bonferroni_threshold(columns: int, alpha: float = 0.05) -> float:
    """Chi-squared(1) statistic a single column must exceed to be significant
    at level ``alpha`` after a Bonferroni correction over ``columns`` tests."""
    if not 0.0 < alpha < 1.0:
        raise ValueError(f"alpha must lie strictly between 0 and 1, got {alpha}")
    return chi2_quantile(alpha / max(int(columns), 1))
