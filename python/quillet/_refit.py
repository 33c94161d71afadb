"""Exact refits where the one-step statistic cannot vouch for a p-value.

The adjusted scan's one-step improvement is a lower bound on each column's
exact likelihood-ratio statistic, and :func:`quillet._adjust.upper_bound`
gives an upper bound. Together they decide, column by column, what the
table may report:

- a column whose upper bound leaves its p-value at or above the threshold
  cannot be significant at that level: it keeps the one-step figures;
- a column whose bounds pin -log10 p to within a small tolerance keeps them
  too: the exact statistic lies between them;
- every other column is refitted exactly (the model's columns plus this
  one), and reports the refit's coefficient, standard error and
  likelihood-ratio statistic.

For the common variants of a balanced study nearly every column is pinned by
the bounds; rare variants with large effects, where a single Newton step from
the current fit can overshoot or stop far short, are refitted.
"""

from __future__ import annotations

import numpy as np

from ._stats import chi2_log10_pvalue

ONESTEP, REFIT, FIRTH = "ONESTEP", "REFIT", "FIRTH"

# Bounds pin a column's -log10 p when they lie within this of each other:
# 0.02 plus 2% (a p-value of 0.010 against 0.0105, or 1.00e-8 against 1.45e-8).
PIN_ABSOLUTE = 0.02
PIN_RELATIVE = 0.02


def lower_bound(deviance: float, one_step_dev: np.ndarray) -> np.ndarray:
    """The one-step improvement, floored at 0: the exact improvement is never
    negative, and never less than that of the one-step fit, which is one
    member of the larger model. NaN stays NaN."""
    with np.errstate(invalid="ignore"):
        gain = deviance - one_step_dev
        return np.where(gain > 0.0, gain, np.where(np.isnan(gain), np.nan, 0.0))


def pinned(lower: np.ndarray, upper: np.ndarray) -> np.ndarray:
    """Columns whose bounds pin -log10 p within the tolerance."""
    top = chi2_log10_pvalue(upper)
    with np.errstate(invalid="ignore"):
        return top - chi2_log10_pvalue(lower) <= PIN_ABSOLUTE + PIN_RELATIVE * top


def could_pass(upper: np.ndarray, threshold: float) -> np.ndarray:
    """Columns whose p-value could lie below ``threshold`` by their upper bound
    (every column with a statistic when the threshold is 1 or more)."""
    finite = np.isfinite(upper)
    if threshold >= 1.0:
        return finite
    with np.errstate(invalid="ignore"):
        return finite & (chi2_log10_pvalue(upper) > -np.log10(threshold))


def check_threshold(threshold) -> float:
    value = float(threshold)
    if not 0.0 < value <= 1.0:
        raise ValueError(f"refit_below must lie in (0, 1] (1 refits every column), got {threshold!r}")
    return value
