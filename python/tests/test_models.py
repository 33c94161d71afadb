"""The logistic fits behind the selection, held to statsmodels' GLM."""

import numpy as np
import pytest
import statsmodels.api as sm

from conftest import breast_cancer
from quillet import ConvergenceWarning, PerfectSeparationWarning, fit_logistic


def glm(y, z, **kw):
    return sm.GLM(y, z, family=sm.families.Binomial(), **kw).fit(tol=1e-14, maxiter=300)


def _breast_cancer(cols):
    x, y = breast_cancer()
    return np.column_stack([np.ones(len(y)), x[:, cols]]), y


def _weighted_offset():
    rng = np.random.default_rng(5)
    n = 400
    z = np.column_stack([np.ones(n), rng.normal(size=(n, 3))])
    off = rng.normal(0, 0.5, n)
    y = (rng.random(n) < 1 / (1 + np.exp(-(z @ [0.2, 1.0, -0.5, 0.0] + off)))).astype(float)
    w = rng.integers(1, 4, size=n).astype(float)
    return z, y, dict(w=w, offset=off), dict(freq_weights=w, offset=off)


CASES = {
    # columns on scales from 1e-2 to 1e3, strong effects
    "breast cancer as shipped": lambda: (*_breast_cancer([22, 24, 21, 10]), {}, {}),
    "weights and offset": _weighted_offset,
}


@pytest.mark.parametrize("case", CASES)
def test_agrees_with_statsmodels(case):
    z, y, ours, theirs = CASES[case]()
    fit = fit_logistic(z, y, ours.get("w"), offset=ours.get("offset"))
    ref = glm(y, z, **theirs)
    assert fit.converged and not fit.separated
    assert fit.deviance == pytest.approx(ref.deviance, rel=1e-10)
    np.testing.assert_allclose(fit.coef, ref.params, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(fit.se, ref.bse, rtol=1e-8)


def test_weights_count_rows():
    rng = np.random.default_rng(8)
    n = 300
    z = np.column_stack([np.ones(n), rng.normal(size=(n, 2))])
    y = (rng.random(n) < 1 / (1 + np.exp(-z @ [0.1, 0.8, -0.4]))).astype(float)
    w = rng.integers(0, 4, size=n)
    weighted = fit_logistic(z, y, w.astype(float))
    rep = np.repeat(np.arange(n), w)
    repeated = fit_logistic(z[rep], y[rep])
    np.testing.assert_allclose(weighted.coef, repeated.coef, rtol=1e-10)
    assert weighted.deviance == pytest.approx(repeated.deviance, rel=1e-11)
    np.testing.assert_allclose(weighted.cov, repeated.cov, rtol=1e-8)


def test_summary_table():
    z, y, _, _ = _weighted_offset()
    fit = fit_logistic(z, y, names=["intercept", "a", "b", "c"])
    ref = glm(y, z)
    table = fit.summary()
    assert list(table.index) == ["intercept", "a", "b", "c"]
    np.testing.assert_allclose(table["coef"], ref.params, rtol=1e-9)
    np.testing.assert_allclose(table["std err"], ref.bse, rtol=1e-8)
    np.testing.assert_allclose(table["z"], ref.tvalues, rtol=1e-8)
    np.testing.assert_allclose(table["p"], ref.pvalues, rtol=1e-6)
    ci = ref.conf_int()
    np.testing.assert_allclose(table["[0.025"], ci[:, 0], rtol=1e-8)
    np.testing.assert_allclose(table["0.975]"], ci[:, 1], rtol=1e-8)
    np.testing.assert_allclose(table["odds ratio"], np.exp(ref.params), rtol=1e-9)


_TIES = np.r_[np.linspace(-1, -0.05, 18), [0.0] * 4, np.linspace(0.05, 1, 18)]


@pytest.mark.parametrize("kind, x, y", [
    ("complete", np.linspace(-1, 1, 40), (np.linspace(-1, 1, 40) > 0).astype(float)),
    # ties at x = 0 take both outcomes: quasi-complete separation
    ("quasi", _TIES, np.r_[np.zeros(18), [0.0, 1.0, 0.0, 1.0], np.ones(18)]),
])
# statsmodels' own fit of the complete case overflows exp() on its way.
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_separation_is_never_converged(kind, x, y):
    z = np.column_stack([np.ones(40), x])
    with pytest.warns(PerfectSeparationWarning, match="maximum-likelihood estimate does not exist"):
        fit = fit_logistic(z, y)
    assert fit.separated and not fit.converged
    # statsmodels says the same of the complete case.
    if kind == "complete":
        with pytest.warns(Warning, match="[Pp]erfect separation"):
            glm(y, z)


def test_strong_but_finite_fit_is_not_separation():
    # Some rows fitted within 1e-8 of their outcome, yet the estimate exists.
    z, y = _breast_cancer([22, 24, 21, 10, 28, 15])
    fit = fit_logistic(z, y)
    assert fit.converged and not fit.separated
    assert np.min(np.abs(fit.mu - y)) < 1e-8


def test_iteration_limit_warns():
    z, y = _breast_cancer([22, 24])
    with pytest.warns(ConvergenceWarning, match="did not converge in 2 iterations"):
        fit = fit_logistic(z, y, max_iter=2)
    assert not fit.converged and fit.iterations == 2
