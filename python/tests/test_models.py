"""The logistic fits behind the selection, held to statsmodels' GLM."""

import numpy as np
import pytest
import statsmodels.api as sm

from conftest import breast_cancer
from quillet import ConvergenceWarning, PerfectSeparationWarning, firth_lr_test, fit_logistic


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
    assert table.index.name == "TERM"
    np.testing.assert_allclose(table["BETA"], ref.params, rtol=1e-9)
    np.testing.assert_allclose(table["SE"], ref.bse, rtol=1e-8)
    np.testing.assert_allclose(table["Z_STAT"], ref.tvalues, rtol=1e-8)
    np.testing.assert_allclose(table["P"], ref.pvalues, rtol=1e-6)
    ci = ref.conf_int()
    np.testing.assert_allclose(table["L95"], np.exp(ci[:, 0]), rtol=1e-8)
    np.testing.assert_allclose(table["U95"], np.exp(ci[:, 1]), rtol=1e-8)
    np.testing.assert_allclose(table["OR"], np.exp(ref.params), rtol=1e-9)
    assert list(fit.summary(alpha=0.1).columns[-2:]) == ["L90", "U90"]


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


def _rare_variant(carrier_outcome):
    """Intercept and a covariate, plus a variant carried by five samples
    who all have the same outcome: the likelihood rises without bound as
    the variant's coefficient runs to +inf (all cases) or -inf (all
    controls)."""
    rng = np.random.default_rng(21)
    n = 300
    cov = rng.normal(size=n)
    y = (rng.random(n) < 1 / (1 + np.exp(-(-1.0 + 0.7 * cov)))).astype(float)
    x = np.zeros(n)
    carriers = np.flatnonzero(y == carrier_outcome)[:5]
    x[carriers] = [1, 1, 2, 1, 1]
    return np.column_stack([np.ones(n), cov, x]), y, carriers


@pytest.mark.parametrize("outcome", [0.0, 1.0])
def test_separated_fit_reports_the_limit(outcome):
    z, y, carriers = _rare_variant(outcome)
    with pytest.warns(PerfectSeparationWarning, match="quasi-separation"):
        fit = fit_logistic(z, y)
    assert fit.separated and not fit.converged
    assert np.sign(fit.coef[-1]) == (1 if outcome == 1.0 else -1) and abs(fit.coef[-1]) > 10
    # In the limit the carriers are predicted exactly; everyone else is fitted
    # by the intercept and the covariate alone.
    rest = np.setdiff1d(np.arange(len(y)), carriers)
    limit = glm(y[rest], z[rest, :2]).deviance
    assert fit.deviance == pytest.approx(limit, rel=1e-9)
    # The improvement over the model without the variant is that of the limit.
    null = fit_logistic(z[:, :2], y)
    assert null.deviance - fit.deviance > 0


def _penalised_loglik(b, z, y):
    eta = z @ b
    mu = 1 / (1 + np.exp(-eta))
    info = z.T @ ((mu * (1 - mu))[:, None] * z)
    return np.sum(y * eta - np.logaddexp(0, eta)) + 0.5 * np.linalg.slogdet(info)[1]


def _firth_reference(z, y, col):
    """Firth's estimate and penalised likelihood-ratio statistic straight from
    the definition, by a general-purpose optimiser with numerical gradients."""
    from scipy.optimize import minimize

    k = z.shape[1]

    def best(free):
        def neg(v):
            b = np.zeros(k)
            b[free] = v
            return -_penalised_loglik(b, z, y)
        res = minimize(neg, np.zeros(len(free)), method="BFGS",
                       options={"gtol": 1e-10, "maxiter": 10_000})
        return res.x, -res.fun

    full, top = best(np.arange(k))
    _, restricted = best(np.setdiff1d(np.arange(k), [col]))
    return full, 2 * (top - restricted)


@pytest.mark.parametrize("case", ["separated rare variant", "ordinary data"])
def test_firth_matches_its_definition(case):
    if case == "separated rare variant":
        z, y, _ = _rare_variant(1.0)
    else:
        z, y, _, _ = _weighted_offset()
        z, y = z[:120], y[:120]
    fit, stat = firth_lr_test(z, y)
    coef, ref_stat = _firth_reference(z, y, z.shape[1] - 1)
    assert fit.firth and fit.converged and np.isfinite(fit.coef).all()
    np.testing.assert_allclose(fit.coef, coef, rtol=1e-5, atol=1e-6)
    assert stat == pytest.approx(ref_stat, rel=1e-5, abs=1e-8)
    assert fit.penalized_deviance == pytest.approx(-2 * _penalised_loglik(fit.coef, z, y),
                                                   rel=1e-12)
