"""The library's results against the formulas computed independently in NumPy.

Everything without exp or log must match bit for bit (the reference adds rows
in the same order); the deviance, whose exp and log may differ from NumPy's
by an ulp, to a tight relative tolerance, with every infinity and NaN in the
same place.
"""

import numpy as np
import pytest

import quillet
import numpy_reference as ref
from conftest import logistic_problem, same_bits, same_values


def assert_matches_reference(got, want, rtol=1e-12):
    for name, g, w in zip(("resid_w", "info", "coef"), got[:3], want[:3]):
        assert same_values(g, w), f"{name}: {g} != {w}"
    dev, want_dev = got.dev, want[3]
    assert np.array_equal(np.isnan(dev), np.isnan(want_dev)), (dev, want_dev)
    assert np.array_equal(np.isposinf(dev), np.isposinf(want_dev)), (dev, want_dev)
    assert np.array_equal(np.isneginf(dev), np.isneginf(want_dev)), (dev, want_dev)
    finite = np.isfinite(want_dev)
    np.testing.assert_allclose(dev[finite], want_dev[finite], rtol=rtol, atol=0)


def _odd_responses(rng):
    prob = logistic_problem(rng, 40, 9)
    # Only exactly 1.0 is an event in the deviance; the residual uses the value.
    prob["y"][:6] = [0.5, 2.0, -1.0, 1.0, 0.0, 1.0 + 2**-52]
    return prob


def _signed_weights(rng):
    prob = logistic_problem(rng, 53, 11)
    prob["w"][::4] = -prob["w"][::4]
    prob["w"][1::7] = 0.0
    return prob


def _non_finite_x(rng):
    prob = logistic_problem(rng, 30, 6, genotypes=False)
    prob["x"][3, 1] = np.inf
    prob["x"][7, 2] = -np.inf
    prob["x"][0, 4] = np.nan
    return prob


def _non_finite_vectors(rng):
    prob = logistic_problem(rng, 30, 5, genotypes=False)
    prob["eta"][2] = np.inf       # deviance terms only
    prob["var_w"][4] = np.nan     # information only
    prob["y"][6] = np.nan         # residual NaN, a non-event in the deviance
    return prob


def _extreme_predictors(rng):
    # Large entries push the updated predictor past where 1 - m rounds to 0
    # (about 36.7) and past exp overflow (about 709.8) for some rows.
    prob = logistic_problem(rng, 25, 4, genotypes=False)
    prob["x"][:, 1] *= 1e4
    prob["x"][:, 2] = np.linspace(-800.0, 800.0, 25)
    prob["penalty"][:] = 0.0
    return prob


def _degenerate_columns(rng):
    prob = logistic_problem(rng, 20, 4)
    prob["x"][:, 0] = 0.0
    prob["penalty"][0] = 0.0                # 0 / 0: NaN coefficient and deviance
    prob["x"][:, 1] = 0.0
    prob["penalty"][1] = 0.5                # coefficient +0, deviance of current fit
    info2 = ref.pre_sum(prob["x"], prob["var_w"], prob["w"])[2]
    prob["penalty"][2] = -info2             # information cancelled: infinite step
    return prob


def _special_values_everywhere(rng):
    # Zeros of both signs, infinities, NaN, subnormals, huge values and
    # predictors around where exp overflows or 1 - m vanishes, scattered
    # through x and eta.
    specials = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 5e-324, 1e-310, 1e300, -1e300,
                         40.0, -40.0, 710.0, -745.0, 1e-20])
    prob = logistic_problem(rng, 29, 23, genotypes=False)
    hit = rng.random(prob["x"].shape) < 0.08
    prob["x"][hit] = rng.choice(specials, hit.sum())
    hit = rng.random(29) < 0.1
    prob["eta"][hit] = rng.choice(specials, hit.sum())
    prob["y"][::5] = 0.5
    prob["penalty"] = rng.choice([0.0, 1e-6, 1.0, -1.0], 23)
    return prob


CASES = {
    "genotypes, ragged sizes": lambda rng: logistic_problem(rng, 37, 45),
    "real-valued columns": lambda rng: logistic_problem(rng, 203, 70, genotypes=False),
    "one observation": lambda rng: logistic_problem(rng, 1, 5),
    "one column": lambda rng: logistic_problem(rng, 64, 1),
    "responses other than 0 and 1": _odd_responses,
    "negative and zero weights": _signed_weights,
    "infinite and NaN entries of x": _non_finite_x,
    "non-finite eta, var_w and y": _non_finite_vectors,
    "extreme updated predictors": _extreme_predictors,
    "zero columns and cancelled information": _degenerate_columns,
    "special values everywhere": _special_values_everywhere,
}


@pytest.mark.parametrize("case", CASES)
def test_calc_dev_binary_matches_formulas(case, rng):
    prob = CASES[case](rng)
    got = quillet.calc_dev_binary(**prob)
    assert_matches_reference(got, ref.calc_dev_binary(**prob))


@pytest.mark.parametrize("case", ["genotypes, ragged sizes", "real-valued columns",
                                  "negative and zero weights", "infinite and NaN entries of x"])
def test_pre_sum_matches_formula_and_info(case, rng):
    prob = CASES[case](rng)
    sums = quillet.pre_sum(prob["x"], prob["var_w"], prob["w"])
    assert same_values(sums, ref.pre_sum(prob["x"], prob["var_w"], prob["w"]))
    assert same_values(sums, quillet.calc_dev_binary(**prob).info)


def test_zero_column_gives_deviance_of_current_fit(rng):
    prob = _degenerate_columns(rng)
    res = quillet.calc_dev_binary(**prob)
    assert np.isnan(res.coef[0]) and np.isnan(res.dev[0])
    assert same_bits(res.coef[1], 0.0)
    eta, y, w = prob["eta"], prob["y"], prob["w"]
    current = -2.0 * np.sum(w * np.where(y == 1.0, -np.logaddexp(0, -eta), -np.logaddexp(0, eta)))
    assert res.dev[1] == pytest.approx(current, rel=1e-12)
    assert np.isinf(res.coef[2])


def test_worked_example():
    res = quillet.calc_dev_binary([[0.0]], [1.0], [0.5], [0.0], [0.25], [1.0], [1.0])
    assert same_bits(res.resid_w, [0.5])
    assert same_bits(res.info, [0.0]) and same_bits(res.coef, [0.0])
    assert res.dev[0] == pytest.approx(2 * np.log(2), rel=2**-52)


def test_pre_sum_worked_examples():
    assert same_bits(quillet.pre_sum([[3.0]], [0.5], [2.0]), [9.0])
    assert same_bits(quillet.pre_sum(np.array([[1.0, 3.0], [2.0, 4.0]]), [1, 1], [1, 1]),
                     [5.0, 25.0])


def test_no_observations():
    # With no rows every sum is +0, so the step is +0 * (1 / penalty): its
    # sign follows the penalty, and a zero penalty gives NaN.
    res = quillet.calc_dev_binary(np.empty((0, 3)), [], [], [], [], [], [1.0, -1.0, 0.0])
    assert res.resid_w.shape == (0,)
    assert same_bits(res.info, [0.0, 0.0, 0.0])
    assert same_bits(res.dev, [0.0, 0.0, 0.0])
    assert same_bits(res.coef[:2], [0.0, -0.0]) and np.isnan(res.coef[2])
    assert same_bits(quillet.pre_sum(np.empty((0, 2)), [], []), [0.0, 0.0])


def test_no_columns_still_gives_residuals(rng):
    prob = logistic_problem(rng, 17, 0)
    res = quillet.calc_dev_binary(**prob)
    assert same_bits(res.resid_w, (prob["y"] - prob["mu"]) * prob["w"])
    assert res.info.shape == res.coef.shape == res.dev.shape == (0,)
    assert quillet.pre_sum(prob["x"], prob["var_w"], prob["w"]).shape == (0,)


def test_larger_problem_deviance_tolerance(rng):
    # Long sums: the deviance must stay within a few ulps per term of NumPy's.
    prob = logistic_problem(rng, 3001, 67, genotypes=False)
    assert_matches_reference(quillet.calc_dev_binary(**prob), ref.calc_dev_binary(**prob))
