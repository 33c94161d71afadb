"""What scans and selections return, and the tables made from them.

Every table the package writes names its columns as GWAS tools do (plink2,
REGENIE) where a column means the same: upper case, words joined by
underscores. The statistics:

- BETA: the log odds ratio per unit of the column (per A1 allele for
  genotypes). For TEST = REFIT (or FIRTH) the maximum-likelihood (Firth's
  penalised) estimate of the model with the column added; for ONESTEP the
  first Newton step from the current fit, which the bounds show is close
  enough for the p-value (it is shrunk a little for strong effects).
- SE: its standard error: the refit's, or 1 / sqrt(information) at the
  current fit for ONESTEP. OR = exp(BETA); L95 and U95 the Wald 95% interval
  of the odds ratio, exp(BETA -/+ 1.959964 SE).
- CHISQ: the likelihood-ratio statistic, the drop in deviance when the column
  joins the model (Firth's penalised likelihood-ratio statistic for FIRTH),
  referred to chi-squared with one degree of freedom for P; LOG10P is
  -log10 P, computed from the logarithm of the tail so that it stays right
  where P itself is below the smallest double (1e-308).
- A1_FREQ, A1_CASE_FREQ, A1_CTRL_FREQ: half the column's mean over the samples
  used (all, cases, controls), missing values left out: the A1 allele
  frequency when the column holds allele counts.
- OBS_CT: the samples in the fit; MISS_CT: how many of them had a missing
  value, filled with the column's mean.
- ERRCODE: "." when all is well; ALIASED (the column adds nothing to the
  model's columns: constant, or a combination of them), NO_CALLS (no value
  present), SEPARATED (the likelihood rises without bound as the coefficient
  runs to infinity: BETA is +/-inf and CHISQ that of the limit, which is
  finite), NOT_CONVERGED (the refit stopped at its iteration limit).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ._stats import chi2_log10_pvalue, chi2_pvalue
from .models import LogisticFit

# The normal quantile of a two-sided 95% interval.
_Z95 = 1.959963984540054

OK, ALIASED, NO_CALLS, SEPARATED, NOT_CONVERGED = (
    ".", "ALIASED", "NO_CALLS", "SEPARATED", "NOT_CONVERGED")


def odds_ratio_interval(beta: np.ndarray, se: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The Wald 95% interval of exp(beta)."""
    with np.errstate(over="ignore", invalid="ignore"):
        return np.exp(beta - _Z95 * se), np.exp(beta + _Z95 * se)


def format_p(p: np.ndarray, log10p: np.ndarray, digits: int = 6) -> np.ndarray:
    """P-values as text with ``digits`` significant digits, written from
    -log10 p where the double underflows or loses digits (below 1e-300), so
    that a strong association reads 1.58489e-973 rather than 0."""
    p = np.asarray(p, dtype=np.float64)
    log10p = np.asarray(log10p, dtype=np.float64)
    out = np.char.mod(f"%.{digits}g", p).astype(object)
    for k in np.flatnonzero(np.isfinite(log10p) & (log10p > 300.0)):
        exponent = np.ceil(log10p[k])
        mantissa = 10.0 ** (exponent - log10p[k])  # in [1, 10)
        text = f"{mantissa:.{digits}g}"
        if float(text) >= 10.0:  # rounded up to the next power of ten
            text, exponent = "1", exponent - 1.0
        out[k] = f"{text}e-{int(exponent)}"
    out[np.isnan(p)] = "NA"
    return out


@dataclass
class AdjustedScanResult:
    """Every column scored against one fitted model (see
    :func:`quillet.adjusted_scan`). Arrays have one entry per column of x;
    columns that were not scanned (already in the model) hold NaN, an empty
    TEST and ERRCODE.

    Reported statistics (see :mod:`quillet.results` for each):

    beta, se:      the coefficient and its standard error.
    statistic:     the likelihood-ratio statistic (also :attr:`improvement`).
    test:          per column ONESTEP, REFIT or FIRTH: where beta, se and
                   statistic come from.
    errcode:       "." or what went wrong.
    lower, upper:  bounds on the exact improvement (upper NaN without refits).

    What the scan engine computes for every column, the one-step figures
    among them:

    info:          information of the column beyond what the model carries.
    coef:          penalised one-step coefficient.
    dev:           deviance after the one-step update.
    info_model:    information the model's columns already carry of it.
    mean:          mean over the used rows, missing values left out (for
                   allele counts, twice the allele frequency).
    n_missing:     missing values filled in with that mean.
    xmax, t3, t4:  largest |residual| and weighted sums of its third and
                   fourth powers (for the upper bound).
    case_sum, case_n, control_sum, control_n: sums and counts of the values
                   present in cases and in controls.

    And: aliased (columns that add nothing to the model's columns), n_obs
    (rows in the fit), the model itself, the refits' count and time.
    """

    beta: np.ndarray
    se: np.ndarray
    statistic: np.ndarray
    test: np.ndarray
    errcode: np.ndarray
    lower: np.ndarray
    upper: np.ndarray
    info: np.ndarray
    coef: np.ndarray
    dev: np.ndarray
    info_model: np.ndarray
    mean: np.ndarray
    n_missing: np.ndarray
    xmax: np.ndarray
    t3: np.ndarray
    t4: np.ndarray
    case_sum: np.ndarray
    case_n: np.ndarray
    control_sum: np.ndarray
    control_n: np.ndarray
    aliased: np.ndarray
    model: LogisticFit
    n_obs: int = 0
    names: list[str] | None = None
    seconds: float = 0.0
    refits: int = 0
    refit_seconds: float = 0.0
    refit_below: float | None = None
    firth: bool = False

    @property
    def deviance(self) -> float:
        """Deviance of the model the columns were scored against."""
        return self.model.deviance

    @property
    def improvement(self) -> np.ndarray:
        """The reported likelihood-ratio statistic: the exact drop in deviance
        for refitted columns, the one-step drop (at least 0) for the others."""
        return self.statistic

    @property
    def one_step_improvement(self) -> np.ndarray:
        """Drop in deviance from the one-step update: a lower bound on what an
        exact refit with the column gains (it may be negative when the step
        overshoots)."""
        return self.deviance - self.dev

    @property
    def case_mean(self) -> np.ndarray:
        with np.errstate(invalid="ignore", divide="ignore"):
            return self.case_sum / self.case_n

    @property
    def control_mean(self) -> np.ndarray:
        with np.errstate(invalid="ignore", divide="ignore"):
            return self.control_sum / self.control_n

    @property
    def pvalue(self) -> np.ndarray:
        """Chi-squared(1) p-value of :attr:`statistic`."""
        return chi2_pvalue(self.statistic)

    @property
    def log10p(self) -> np.ndarray:
        """-log10 of :attr:`pvalue`, finite where the p-value underflows."""
        return chi2_log10_pvalue(self.statistic)

    @property
    def odds_ratio(self) -> np.ndarray:
        with np.errstate(over="ignore"):
            return np.exp(self.beta)

    def to_frame(self) -> Any:
        """A pandas DataFrame, one row per column, indexed by ID (the column
        names, or their indices), in the table's column names (see
        :mod:`quillet.results`)."""
        import pandas as pd

        ids = self.names if self.names is not None else np.arange(len(self.beta))
        low, high = odds_ratio_interval(self.beta, self.se)
        return pd.DataFrame({
            "A1_FREQ": self.mean / 2.0, "A1_CASE_FREQ": self.case_mean / 2.0,
            "A1_CTRL_FREQ": self.control_mean / 2.0,
            "OBS_CT": np.full(len(self.beta), self.n_obs), "MISS_CT": self.n_missing,
            "TEST": self.test, "BETA": self.beta, "SE": self.se, "OR": self.odds_ratio,
            "L95": low, "U95": high, "CHISQ": self.statistic, "LOG10P": self.log10p,
            "P": self.pvalue, "ERRCODE": self.errcode}, index=pd.Index(ids, name="ID"))

    def plot_manhattan(self, **kwargs: Any) -> Any:
        """Manhattan plot of -log10 p (see :func:`quillet.plot.manhattan`)."""
        from .plot import manhattan

        kwargs.setdefault("names", self.names)
        return manhattan(self.log10p, **kwargs)

    def plot_qq(self, **kwargs: Any) -> Any:
        """QQ plot of the p-values (see :func:`quillet.plot.qq`)."""
        from .plot import qq

        return qq(self.log10p, **kwargs)


@dataclass
class Step:
    """One accepted step of forward selection."""

    step: int
    column: int
    name: str
    coefficient: float         # the new column's coefficient in the refitted model
    std_err: float             # its standard error
    deviance: float            # deviance of the refitted model
    improvement: float         # exact drop in deviance against the previous model
    one_step_improvement: float  # what the adjusted scan predicted for this column
    refits: int                # candidates refitted exactly at this step
    scan_seconds: float        # wall time of this step's scan of all remaining columns
    refit_seconds: float       # wall time of this step's exact refits
    iterations: int            # IRLS iterations of the accepted refit
    converged: bool
    mean: float = float("nan")          # the column's mean over the used rows
    case_mean: float = float("nan")
    control_mean: float = float("nan")
    n_missing: int = 0                  # its missing values, filled with the mean
    n_obs: int = 0                      # rows in the fit

    @property
    def pvalue(self) -> float:
        """Chi-squared(1) p-value of the exact improvement (likelihood ratio)."""
        return float(chi2_pvalue(self.improvement))

    @property
    def log10p(self) -> float:
        return float(chi2_log10_pvalue(self.improvement))

    @property
    def one_step_deviance(self) -> float:
        return self.deviance + self.improvement - self.one_step_improvement


# Columns of SelectionResult.to_frame(), after STEP.
_STEP_COLUMNS = ["INDEX", "ID", "A1_FREQ", "A1_CASE_FREQ", "A1_CTRL_FREQ", "OBS_CT", "MISS_CT",
                 "BETA", "SE", "OR", "L95", "U95", "CHISQ", "LOG10P", "P", "DEVIANCE",
                 "ONESTEP_CHISQ", "REFITS", "SCAN_SECONDS", "REFIT_SECONDS", "ITERATIONS",
                 "CONVERGED"]


@dataclass
class SelectionResult:
    """Outcome of :func:`quillet.forward_select`."""

    steps: list[Step]
    null_deviance: float
    threshold: float
    fit: LogisticFit                 # final model: intercept, covariates, chosen columns
    null_fit: LogisticFit            # intercept and covariates only
    first_scan: AdjustedScanResult   # every column against the null model
    scan_seconds: list[float] = field(default_factory=list)  # every scan, incl. a last rejected one
    stop_reason: str = ""
    names: list[str] | None = None
    covariate_names: list[str] = field(default_factory=list)

    @property
    def columns(self) -> list[int]:
        return [s.column for s in self.steps]

    @property
    def deviance_path(self) -> np.ndarray:
        """Deviance of the null model and after each step."""
        return np.array([self.null_deviance] + [s.deviance for s in self.steps])

    def to_frame(self) -> Any:
        """The steps as a pandas DataFrame indexed by STEP, one row per
        accepted column: its INDEX among x's columns and ID, frequencies and
        counts, its coefficient in the refitted model with standard error,
        odds ratio and interval, the exact likelihood-ratio statistic CHISQ
        with LOG10P and P, the deviance after the step, what the one-step
        statistic predicted (ONESTEP_CHISQ), and the step's refits and
        times."""
        import pandas as pd

        rows = []
        for s in self.steps:
            low, high = odds_ratio_interval(np.array(s.coefficient), np.array(s.std_err))
            rows.append([s.column, s.name, s.mean / 2.0, s.case_mean / 2.0, s.control_mean / 2.0,
                         s.n_obs, s.n_missing, s.coefficient, s.std_err,
                         float(np.exp(s.coefficient)), float(low), float(high), s.improvement,
                         s.log10p, s.pvalue, s.deviance, s.one_step_improvement, s.refits,
                         s.scan_seconds, s.refit_seconds, s.iterations, s.converged])
        frame = pd.DataFrame(rows, columns=_STEP_COLUMNS,
                             index=pd.Index([s.step for s in self.steps], name="STEP"))
        return frame

    def summary(self, alpha: float = 0.05) -> Any:
        """The final model's coefficient table (see :meth:`LogisticFit.summary`)."""
        return self.fit.summary(alpha)

    def table(self) -> str:
        """The steps as a fixed-width text table."""
        name_width = max([6] + [len(s.name) for s in self.steps])
        head = (f"{'step':>4}  {'column':<{name_width}}  {'beta':>9}  {'deviance':>12}  "
                f"{'chisq':>11}  {'p':>9}  {'refits':>6}  {'scan s':>7}  {'iter':>4}")
        start = "(" + ", ".join(["intercept"] + self.covariate_names) + ")"
        lines = [head, "-" * len(head),
                 f"{0:>4}  {start:<{name_width}}  {'':>9}  {self.null_deviance:>12.4f}"]
        for s in self.steps:
            flag = "" if s.converged else "  (not converged)"
            lines.append(f"{s.step:>4}  {s.name:<{name_width}}  {s.coefficient:>9.4f}  "
                         f"{s.deviance:>12.4f}  {s.improvement:>11.4f}  {s.pvalue:>9.2e}  "
                         f"{s.refits:>6}  {s.scan_seconds:>7.3f}  {s.iterations:>4}{flag}")
        if self.stop_reason:
            lines.append(f"stopped: {self.stop_reason}")
        return "\n".join(lines)

    def __str__(self) -> str:
        return self.table()

    def plot_path(self, **kwargs: Any) -> Any:
        """The deviance along the path (see :func:`quillet.plot.selection_path`)."""
        from .plot import selection_path

        return selection_path(self, **kwargs)


def errcodes(aliased: np.ndarray, mean: np.ndarray, scanned: np.ndarray) -> np.ndarray:
    """ERRCODE of the one-step figures: ALIASED, NO_CALLS, "." where scanned,
    "" elsewhere."""
    out = np.full(len(aliased), "", dtype=object)
    out[scanned] = OK
    out[scanned & aliased] = ALIASED
    out[scanned & np.isnan(mean)] = NO_CALLS
    return out


__all__ = ["AdjustedScanResult", "SelectionResult", "Step", "format_p", "odds_ratio_interval"]
