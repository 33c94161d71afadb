"""Forward selection and its logistic refits, checked against statsmodels."""

import numpy as np
import pytest
import statsmodels.api as sm
from scipy import stats

import quillet
import quillet.selection as selection
from quillet import ConvergenceWarning, fit_logistic, forward_select

CAUSAL = [17, 140, 262]
EFFECTS = [0.8, -0.7, 0.6]


@pytest.fixture(scope="module")
def genotypes():
    """1,500 samples by 300 allele-count columns, three of them causal."""
    rng = np.random.default_rng(99)
    n, p = 1500, 300
    maf = rng.uniform(0.05, 0.5, size=p)
    maf[CAUSAL] = 0.3
    x = rng.binomial(2, maf, size=(n, p)).astype(np.float64)
    eta = -0.4 + (x[:, CAUSAL] - 0.6) @ np.array(EFFECTS)
    y = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(np.float64)
    return np.asfortranarray(x), y


def glm(y, z, **kw):
    return sm.GLM(y, z, family=sm.families.Binomial(), **kw).fit(tol=1e-13, maxiter=200)


def test_recovers_the_causal_columns(genotypes):
    x, y = genotypes
    res = forward_select(x, y, max_steps=10, progress=False, threads=2)
    assert sorted(res.columns) == CAUSAL
    assert res.stop_reason.startswith("best next column")
    signs = {s.column: np.sign(s.coefficient) for s in res.steps}
    assert signs == {c: np.sign(e) for c, e in zip(CAUSAL, EFFECTS)}


def test_every_refit_matches_statsmodels(genotypes):
    x, y = genotypes
    res = forward_select(x, y, max_steps=4, min_improvement=0.0, progress=False)
    assert len(res.steps) == 4
    n = len(y)
    sm_null = glm(y, np.ones((n, 1)))
    assert res.null_deviance == pytest.approx(sm_null.deviance, rel=1e-12)
    previous = res.null_deviance
    for k, s in enumerate(res.steps, start=1):
        ref = glm(y, np.column_stack([np.ones(n), x[:, res.columns[:k]]]))
        assert s.deviance == pytest.approx(ref.deviance, rel=1e-11)
        assert s.coefficient == pytest.approx(ref.params[-1], rel=1e-7)
        assert s.improvement == pytest.approx(previous - ref.deviance, rel=1e-9)
        assert s.converged
        previous = ref.deviance
    final = glm(y, np.column_stack([np.ones(n), x[:, res.columns]]))
    np.testing.assert_allclose(res.fit.coef, final.params, rtol=1e-7)
    np.testing.assert_allclose(res.fit.mu, final.fittedvalues, rtol=1e-9)


def test_step_picks_smallest_one_step_deviance(genotypes):
    x, y = genotypes
    res = forward_select(x, y, max_steps=1, progress=False)
    ybar = y.mean()
    mu = np.full(len(y), ybar)
    scan = quillet.calc_dev_binary(x, y, mu, np.log(ybar / (1 - ybar)), mu * (1 - mu), 1.0, 1e-6)
    assert res.columns == [int(np.argmin(scan.dev))]
    np.testing.assert_allclose(res.first_scan.dev, scan.dev, rtol=1e-12)
    assert res.steps[0].one_step_deviance == pytest.approx(scan.dev.min(), rel=1e-12)


def test_chosen_columns_are_never_rescanned(genotypes, monkeypatch):
    x, y = genotypes
    scanned = []
    real = selection._scan_ranges

    def spy(xf, vecs, ranges, threads, out):
        scanned.append(set().union(*(range(a, b) for a, b in ranges)))
        real(xf, vecs, ranges, threads, out)

    monkeypatch.setattr(selection, "_scan_ranges", spy)
    res = forward_select(x, y, max_steps=4, min_improvement=0.0, progress=False)
    p = x.shape[1]
    for k, cols in enumerate(scanned):
        assert cols == set(range(p)) - set(res.columns[:k])


@pytest.mark.parametrize("p, chosen, want", [
    (10, [], [(0, 10)]),
    (10, [0, 9], [(1, 9)]),
    (10, [4, 2, 3], [(0, 2), (5, 10)]),
    (3, [0, 1, 2], []),
])
def test_remaining_runs(p, chosen, want):
    assert selection._remaining_runs(p, chosen) == want


@pytest.mark.parametrize("kwargs, steps, reason", [
    (dict(max_steps=2, min_improvement=0.0), 2, "reached max_steps = 2"),
    (dict(max_steps=0), 0, "reached max_steps = 0"),
    (dict(max_steps=10, min_improvement=1e9), 0, "improves the deviance by"),
])
def test_stopping_rules(genotypes, kwargs, steps, reason):
    x, y = genotypes
    res = forward_select(x, y, progress=False, **kwargs)
    assert len(res.steps) == steps
    assert reason in res.stop_reason
    assert len(res.deviance_path) == steps + 1


def test_runs_out_of_columns():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(200, 2))
    y = (rng.random(200) < 1 / (1 + np.exp(-x @ [1.0, -1.0]))).astype(float)
    res = forward_select(x, y, max_steps=5, min_improvement=-np.inf, progress=False)
    assert sorted(res.columns) == [0, 1]
    assert res.stop_reason == "no columns left"
    assert len(res.scan_seconds) == 2 and all(t >= 0 for t in res.scan_seconds)


def test_nan_columns_are_never_picked():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(300, 4))
    y = (rng.random(300) < 1 / (1 + np.exp(-2 * x[:, 2]))).astype(float)
    x[:, 2] = 0.0  # all zero with no penalty: a NaN deviance
    x[5, 1] = np.nan
    res = forward_select(x, y, max_steps=4, penalty=0.0, min_improvement=-np.inf, progress=False)
    assert sorted(res.columns) == [0, 3]
    assert res.stop_reason == "every remaining column has a NaN deviance"


def test_bonferroni_default_threshold(genotypes):
    x, y = genotypes
    res = forward_select(x, y, max_steps=0, progress=False)
    assert res.threshold == pytest.approx(stats.chi2.isf(0.05 / x.shape[1], df=1), rel=1e-9)
    assert quillet.bonferroni_threshold(50000, 0.01) == pytest.approx(
        stats.chi2.isf(0.01 / 50000, df=1), rel=1e-9)


def test_table_text(genotypes):
    x, y = genotypes
    names = [f"snp{i}" for i in range(x.shape[1])]
    res = forward_select(x, y, max_steps=2, min_improvement=0.0, progress=False, names=names)
    lines = res.table().splitlines()
    assert lines[0].split() == ["step", "column", "coef", "deviance", "improvement", "scan", "s",
                                "iter"]
    assert lines[2].split() == ["0", "(null)", f"{res.null_deviance:.4f}"]
    for line, s in zip(lines[3:5], res.steps):
        assert line.split() == [str(s.step), f"snp{s.column}", f"{s.coefficient:.4f}",
                                f"{s.deviance:.4f}", f"{s.improvement:.4f}",
                                f"{s.scan_seconds:.3f}", str(s.iterations)]
    assert lines[-1] == f"stopped: {res.stop_reason}"
    assert str(res) == res.table()


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(y=[0, 1, 2, 0, 1]), ValueError, "y must hold only 0 and 1"),
    (dict(y=[0, 1]), ValueError, "y has length 2, expected 5 (n = rows of x)"),
    (dict(w=np.ones(4)), ValueError, "w has length 4, expected 5 (n = rows of x)"),
    (dict(penalty=[1.0]), ValueError, "penalty has length 1, expected 3 (p = columns of x)"),
    (dict(names=["a"]), ValueError, "names has length 1, expected 3"),
    (dict(max_steps=-1), ValueError, "max_steps must be at least 0"),
    (dict(x=np.zeros(5)), ValueError, "x must be 2-D"),
])
def test_argument_errors(kwargs, error, message):
    args = dict(x=np.zeros((5, 3)), y=[0, 1, 0, 1, 1], max_steps=1, progress=False)
    args.update(kwargs)
    with pytest.raises(error, match=__import__("re").escape(message)):
        forward_select(**args)


def test_weighted_fit_matches_statsmodels():
    rng = np.random.default_rng(5)
    n = 400
    z = np.column_stack([np.ones(n), rng.normal(size=(n, 3))])
    y = (rng.random(n) < 1 / (1 + np.exp(-z @ [0.2, 1.0, -0.5, 0.0]))).astype(float)
    w = rng.integers(1, 4, size=n).astype(float)
    fit = fit_logistic(z, y, w)
    ref = glm(y, z, freq_weights=w)
    assert fit.converged
    np.testing.assert_allclose(fit.coef, ref.params, rtol=1e-8)
    assert fit.deviance == pytest.approx(ref.deviance, rel=1e-12)


def test_separation_warns_and_is_flagged():
    # y is 1 exactly when x > 0: the coefficient has no finite maximum.
    x = np.linspace(-1, 1, 40)[:, None]
    y = (x[:, 0] > 0).astype(float)
    with pytest.warns(ConvergenceWarning, match="IRLS did not converge in 8 iterations"):
        fit = fit_logistic(np.column_stack([np.ones(40), x]), y, max_iter=8)
    assert not fit.converged and fit.iterations == 8
    with pytest.warns(ConvergenceWarning):
        res = forward_select(x, y, max_steps=1, max_iter=8, min_improvement=0.0, progress=False)
    assert not res.steps[0].converged
    assert res.table().splitlines()[3].endswith("(not converged)")


def test_progress_bar_is_shown_on_request(genotypes, capsys):
    x, y = genotypes
    forward_select(x, y, max_steps=1, progress=True)
    assert "forward selection" in capsys.readouterr().err
    forward_select(x, y, max_steps=1, progress=False)
    assert capsys.readouterr().err == ""


def test_threshold_is_applied_to_the_refit_improvement(genotypes):
    x, y = genotypes
    free = forward_select(x, y, max_steps=4, min_improvement=0.0, progress=False)
    gains = [s.improvement for s in free.steps]
    # The first step whose improvement is below every earlier one: a
    # threshold just above it stops the selection exactly there.
    k = next(k for k in range(1, len(gains)) if gains[k] < min(gains[:k]))
    above = forward_select(x, y, max_steps=4, min_improvement=gains[k] * (1 + 1e-9), progress=False)
    assert above.columns == free.columns[:k]
    assert f"{gains[k]:.4g} < " in above.stop_reason
    below = forward_select(x, y, max_steps=k + 1, min_improvement=gains[k] * (1 - 1e-9),
                           progress=False)
    assert below.columns == free.columns[:k + 1]
