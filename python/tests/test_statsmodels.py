"""The library's deviance for a zero column is the deviance of the current fit:
it must agree with statsmodels' GLM Binomial deviance of that fit."""

import numpy as np
import pytest
import statsmodels.api as sm

import conftest
import quillet


@pytest.fixture(scope="module", name="breast_cancer")
def standardised_breast_cancer():
    return conftest.breast_cancer(standardise=True)


def zero_column_deviance(y, mu, eta, w=1.0):
    zero = np.zeros((len(y), 1), order="F")
    return quillet.calc_dev_binary(zero, y, mu, eta, mu * (1 - mu), w, 0.5).dev[0]


@pytest.mark.parametrize("covariates", [[], [27], [27, 20, 21]],
                         ids=["intercept only", "one column", "three columns"])
def test_current_fit_deviance(breast_cancer, covariates):
    x, y = breast_cancer
    z = np.column_stack([np.ones(len(y)), x[:, covariates]])
    ref = sm.GLM(y, z, family=sm.families.Binomial()).fit(tol=1e-12)
    eta = z @ ref.params
    dev = zero_column_deviance(y, 1 / (1 + np.exp(-eta)), eta)
    assert dev == pytest.approx(ref.deviance, rel=1e-10)


def test_first_step_of_selection(breast_cancer):
    # The intercept-only model the selection starts from, fitted by quillet.
    x, y = breast_cancer
    null = quillet.fit_logistic(np.ones((len(y), 1)), y)
    ref = sm.GLM(y, np.ones((len(y), 1)), family=sm.families.Binomial()).fit()
    assert zero_column_deviance(y, null.mu, null.eta) == pytest.approx(ref.deviance, rel=1e-10)
    res = quillet.forward_select(x, y, max_steps=1, progress=False)
    assert res.null_deviance == pytest.approx(ref.deviance, rel=1e-10)


def test_frequency_weights():
    rng = np.random.default_rng(11)
    n = 300
    z = np.column_stack([np.ones(n), rng.normal(size=n)])
    y = (rng.random(n) < 1 / (1 + np.exp(-z @ [0.3, 0.9]))).astype(float)
    w = rng.integers(1, 5, size=n).astype(float)
    ref = sm.GLM(y, z, family=sm.families.Binomial(), freq_weights=w).fit(tol=1e-12)
    eta = z @ ref.params
    dev = zero_column_deviance(y, 1 / (1 + np.exp(-eta)), eta, w)
    assert dev == pytest.approx(ref.deviance, rel=1e-10)
