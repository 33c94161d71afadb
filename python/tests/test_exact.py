"""p-values that equal exact likelihood-ratio refits where they matter.

A study of the kind that breaks one-step statistics: rare variants, 5% cases,
a few strong effects, missing calls, age and sex as covariates. Every
column is refitted by statsmodels (the model's columns plus the column,
missing calls filled with the column's mean) for the exact likelihood-ratio
statistic, which the scan's bounds must enclose and its reported p-values
must match wherever they could be significant.
"""

import warnings

import numpy as np
import pytest
import statsmodels.api as sm

import quillet
from quillet.testing import make_study

THRESHOLD = 0.05


def _glm(y, z):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return sm.GLM(y, z, family=sm.families.Binomial()).fit(tol=1e-13, maxiter=300)


def _filled(x):
    x = x.copy()
    for j in range(x.shape[1]):
        miss = np.isnan(x[:, j])
        x[miss, j] = x[~miss, j].mean()
    return x


@pytest.fixture(scope="module")
def study():
    st = make_study(3000, 400, maf=(0.002, 0.05), case_share=0.05, causal=4,
                    causal_maf=(0.005, 0.02), causal_or=(3.0, 6.0), missing=0.01, seed=3)
    x = st.x.copy()
    # All five carriers of column 0 are cases: the likelihood rises without
    # bound as its coefficient grows.
    cases = np.flatnonzero(st.y == 1.0)
    x[:, 0] = 0.0
    x[cases[:5], 0] = 1.0
    z = np.column_stack([np.ones(len(st.y)), st.covariates])
    null = _glm(st.y, z)
    xf = _filled(x)
    exact = np.array([null.deviance - _glm(st.y, np.column_stack([z, xf[:, j]])).deviance
                      for j in range(x.shape[1])])
    res = quillet.adjusted_scan(x, st.y, covariates=st.covariates, threads=2, progress=False)
    return st, x, xf, z, exact, res


def _log10p(stat):
    from scipy.stats import chi2
    return -chi2.logsf(np.maximum(stat, 0.0), 1) / np.log(10)


def test_bounds_enclose_the_exact_statistic(study):
    _, _, _, _, exact, res = study
    slack = 1e-7 * res.deviance
    ok = np.isfinite(res.lower)
    assert ok.sum() >= 390
    assert np.all(res.lower[ok] <= exact[ok] + slack)
    assert np.all(res.upper[ok] >= exact[ok] - slack)
    # Rare variants are what the one-step cannot vouch for: they get refitted.
    assert res.refits >= 10


def test_reported_p_matches_the_exact_test_where_it_matters(study):
    _, _, _, _, exact, res = study
    want, got = _log10p(exact), res.log10p
    close = np.abs(got - want) <= np.maximum(0.1 * want, 0.05)
    matters = want > -np.log10(THRESHOLD)
    assert matters.sum() >= 10
    assert np.all(close[matters]), np.flatnonzero(matters & ~close)
    # Nothing significant at 1% is reported as above 5%.
    assert not np.any((want > 2.0) & (got < -np.log10(THRESHOLD)))
    # What keeps its one-step figures is pinned by its bounds, or could not
    # reach the threshold.
    onestep = (res.test == "ONESTEP") & np.isfinite(res.lower)
    up, low = _log10p(res.upper), _log10p(res.lower)
    vouched = (up - low <= 0.02 + 0.02 * up + 1e-12) | (up <= -np.log10(THRESHOLD))
    assert np.all(vouched[onestep])
    assert np.all(res.statistic[onestep] == res.lower[onestep])


def test_refits_report_the_refit(study):
    st, _, xf, z, _, res = study
    refit = np.flatnonzero((res.test == "REFIT") & (res.errcode == "."))
    assert refit.size >= 10
    for j in refit[:15]:
        fit = _glm(st.y, np.column_stack([z, xf[:, j]]))
        assert res.beta[j] == pytest.approx(fit.params[-1], rel=1e-6, abs=1e-9)
        # Rare variants can have flat likelihoods (standard errors of 10 and
        # more), where the inverse information amplifies rounding.
        assert res.se[j] == pytest.approx(fit.bse[-1], rel=1e-5)


def test_separated_variant_reports_the_limit(study):
    st, _, _, z, _, res = study
    assert res.errcode[0] == "SEPARATED" and res.test[0] == "REFIT"
    assert res.beta[0] == np.inf and np.isnan(res.se[0])
    # In the limit the carriers are predicted exactly; everyone else is
    # fitted by the covariate model alone.
    rest = study[1][:, 0] == 0
    limit = _glm(st.y[rest], z[rest]).deviance
    assert res.statistic[0] == pytest.approx(res.deviance - limit, rel=1e-8)
    assert np.isfinite(res.log10p[0]) and res.log10p[0] > 2


def test_refit_options(study):
    st, x, _, _, _, res = study
    cols = x[:, :40]
    every = quillet.adjusted_scan(cols, st.y, covariates=st.covariates, refit_below=1.0)
    scanned = ~every.aliased
    assert every.refits == scanned.sum() and set(every.test[scanned]) == {"REFIT"}
    none = quillet.adjusted_scan(cols, st.y, covariates=st.covariates, refits=False)
    assert none.refits == 0 and set(none.test) == {"ONESTEP"}
    np.testing.assert_array_equal(none.statistic, none.lower)
    assert none.refit_below is None
    # The same one-step figures either way.
    np.testing.assert_array_equal(every.dev, none.dev)
    for bad in (0.0, 1.5, -1):
        with pytest.raises(ValueError, match="refit_below must lie in"):
            quillet.adjusted_scan(cols, st.y, refit_below=bad)
    with pytest.raises(ValueError, match="firth=True needs refits"):
        quillet.adjusted_scan(cols, st.y, refits=False, firth=True)


def test_firth_scan_reports_the_penalised_test(study):
    st, x, xf, z, _, _ = study
    cols = x[:, :30]
    res = quillet.adjusted_scan(cols, st.y, covariates=st.covariates, firth=True)
    firth = np.flatnonzero(res.test == "FIRTH")
    assert 0 in firth and np.isfinite(res.beta[0]) and res.errcode[0] == "."
    for j in firth[:8]:
        fit, stat = quillet.firth_lr_test(np.column_stack([z, xf[:, j]]), st.y)
        assert res.statistic[j] == pytest.approx(stat, rel=1e-7, abs=1e-10)
        assert res.beta[j] == pytest.approx(fit.coef[-1], rel=1e-6, abs=1e-9)
