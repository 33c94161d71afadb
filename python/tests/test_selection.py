"""Forward selection: the exact path, the model it fits, its inputs and its errors."""

import re

import numpy as np
import pytest
import statsmodels.api as sm

import quillet
from quillet import _adjust, forward_select
from quillet import selection
from quillet.testing import exact_forward
from conftest import breast_cancer

CAUSAL = [17, 140, 262]
EFFECTS = [0.8, -0.7, 0.6]


@pytest.fixture(scope="module")
def genotypes():
    """1,500 samples by 300 allele-count columns, three of them causal, and two
    covariates that shift the outcome too."""
    rng = np.random.default_rng(99)
    n, p = 1500, 300
    maf = rng.uniform(0.05, 0.5, size=p)
    maf[CAUSAL] = 0.3
    x = rng.binomial(2, maf, size=(n, p)).astype(np.float64)
    cov = np.column_stack([rng.normal(size=n), rng.integers(0, 2, n)])
    eta = -0.4 + 0.5 * cov[:, 0] - 0.4 * cov[:, 1] + (x[:, CAUSAL] - 0.6) @ np.array(EFFECTS)
    y = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(np.float64)
    return np.asfortranarray(x), y, cov


def glm(y, z, **kw):
    return sm.GLM(y, z, family=sm.families.Binomial(), **kw).fit(tol=1e-13, maxiter=200)


@pytest.mark.parametrize("standardise", [False, True], ids=["as shipped", "standardised"])
def test_breast_cancer_path_is_exact(standardise):
    x, y = breast_cancer(standardise)
    want, devs = exact_forward(x, y, 6)
    res = forward_select(x, y, max_steps=6, min_improvement=0.0, progress=False)
    assert res.columns == want
    np.testing.assert_allclose([s.deviance for s in res.steps], devs, rtol=1e-10)
    assert [s.name for s in res.steps] == [str(j) for j in want]


def test_genotype_path_with_covariates(genotypes):
    x, y, cov = genotypes
    res = forward_select(x, y, covariates=cov, progress=False, threads=2)
    assert sorted(res.columns) == CAUSAL
    assert res.stop_reason.startswith("best next column")
    want, devs = exact_forward(x, y, 4, base=cov)
    free = forward_select(x, y, max_steps=4, min_improvement=0.0, covariates=cov,
                          progress=False)
    assert free.columns == want
    np.testing.assert_allclose([s.deviance for s in free.steps], devs, rtol=1e-10)
    # Weak effects: the adjusted one-step improvement is the exact one to a few
    # per mille, so one refit per step settles it.
    for s in res.steps:
        assert s.one_step_improvement == pytest.approx(s.improvement, rel=0.03)
        assert s.one_step_improvement <= s.improvement * (1 + 1e-9)
    assert max(s.refits for s in res.steps) <= 3


def test_final_model_matches_statsmodels(genotypes):
    x, y, cov = genotypes
    res = forward_select(x, y, max_steps=3, covariates=cov, progress=False)
    z = np.column_stack([np.ones(len(y)), cov, x[:, res.columns]])
    ref = glm(y, z)
    np.testing.assert_allclose(res.fit.coef, ref.params, rtol=1e-9)
    np.testing.assert_allclose(res.fit.se, ref.bse, rtol=1e-8)
    assert res.null_deviance == pytest.approx(glm(y, z[:, :3]).deviance, rel=1e-11)
    table = res.summary()
    assert list(table.index) == ["intercept", "cov1", "cov2"] + [str(c) for c in res.columns]
    np.testing.assert_allclose(table["P"], ref.pvalues, rtol=1e-6)
    for k, s in enumerate(res.steps, start=1):
        at_step = glm(y, z[:, :3 + k])
        assert s.coefficient == pytest.approx(at_step.params[-1], rel=1e-9)
        assert s.std_err == pytest.approx(at_step.bse[-1], rel=1e-8)


def test_every_scan_starts_from_the_current_fit(genotypes, monkeypatch):
    # Each step's scan must see the model refitted with every column chosen so
    # far: its mu, eta and weights, not a previous step's.
    x, y, cov = genotypes
    seen = []
    real = _adjust.scan

    def spy(xs, state, *args, **kwargs):
        seen.append(state)
        return real(xs, state, *args, **kwargs)

    monkeypatch.setattr(_adjust, "scan", spy)
    res = forward_select(x, y, max_steps=3, min_improvement=0.0, covariates=cov,
                         progress=False)
    assert len(seen) == 3
    for k, state in enumerate(seen):
        ref = glm(y, np.column_stack([np.ones(len(y)), cov, x[:, res.columns[:k]]]))
        np.testing.assert_allclose(state.mu, ref.fittedvalues, rtol=1e-9)
        np.testing.assert_allclose(state.eta, ref.predict(which="linear"), rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(state.variance, ref.fittedvalues * (1 - ref.fittedvalues),
                                   rtol=1e-9)
        assert state.deviance == pytest.approx(ref.deviance, rel=1e-11)


def test_weights_count_rows(genotypes):
    x, y, cov = genotypes
    w = np.random.default_rng(2).integers(0, 4, len(y))
    rep = np.repeat(np.arange(len(y)), w)
    weighted = forward_select(x, y, max_steps=3, min_improvement=0.0, covariates=cov,
                              w=w.astype(float), progress=False)
    repeated = forward_select(x[rep], y[rep], max_steps=3, min_improvement=0.0,
                              covariates=cov[rep], progress=False)
    assert weighted.columns == repeated.columns
    np.testing.assert_allclose(weighted.deviance_path, repeated.deviance_path, rtol=1e-10)
    np.testing.assert_allclose(weighted.fit.coef, repeated.fit.coef, rtol=1e-8)


def test_offset_is_kept(genotypes):
    x, y, cov = genotypes
    off = 0.3 * cov[:, 0]
    res = forward_select(x, y, max_steps=2, min_improvement=0.0, offset=off, progress=False)
    ref = glm(y, np.column_stack([np.ones(len(y)), x[:, res.columns]]), offset=off)
    np.testing.assert_allclose(res.fit.coef, ref.params, rtol=1e-9)


def test_chosen_columns_are_never_rescanned(genotypes, monkeypatch):
    x, y, _ = genotypes
    scanned = []
    real = _adjust.scan

    def spy(xs, state, ranges, *args, **kwargs):
        scanned.append(set().union(*(range(a, b) for a, b in ranges)))
        return real(xs, state, ranges, *args, **kwargs)

    monkeypatch.setattr(_adjust, "scan", spy)
    res = forward_select(x, y, max_steps=4, min_improvement=0.0, progress=False)
    for k, cols in enumerate(scanned):
        assert cols == set(range(x.shape[1])) - set(res.columns[:k])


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
    (dict(max_steps=None), 3, "improves the deviance by"),
])
def test_stopping_rules(genotypes, kwargs, steps, reason):
    x, y, cov = genotypes
    res = forward_select(x, y, covariates=cov, progress=False, **kwargs)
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


def test_unusable_and_separating_columns_are_passed_over():
    rng = np.random.default_rng(4)
    n = 300
    x = rng.normal(size=(n, 4))
    y = (rng.random(n) < 1 / (1 + np.exp(-1.5 * x[:, 3]))).astype(float)
    x[:, 0] = 1.0                       # the intercept again: nothing to add
    x[:, 2] = np.where(y == 1, 1.0, -1.0) + 0.01 * rng.normal(size=n)  # predicts y exactly
    with pytest.warns(quillet.PerfectSeparationWarning, match=r"refits with column\(s\) 2 "):
        res = forward_select(x, y, max_steps=4, min_improvement=-np.inf, progress=False)
    assert res.columns == [3, 1]
    assert res.stop_reason == "every candidate left separates the classes"


def test_a_separating_first_candidate_does_not_hide_the_best():
    # Column 1 is carried by half the cases and no control: its one-step
    # improvement (about 850) is far above the upper bound of column 4, the
    # real effect (about 35). Its refit separates, so column 4 must still be
    # found, though the first candidate's lower bound had ruled it out.
    rng = np.random.default_rng(11)
    n = 2000
    x = (rng.random((n, 6)) < 0.2).astype(float)
    y = (rng.random(n) < 1 / (1 + np.exp(1.0 - 0.8 * x[:, 4]))).astype(float)
    x[:, 1] = np.where((y == 1) & (rng.random(n) < 0.5), 1.0, 0.0)
    first = quillet.adjusted_scan(x, y, refits=False)
    assert first.lower[1] > first.upper[4] > first.lower[4] > first.upper[[0, 2, 3, 5]].max()
    with pytest.warns(quillet.PerfectSeparationWarning, match=r"refits with column\(s\) 1 "):
        res = forward_select(x, y, max_steps=1, min_improvement=-np.inf, progress=False)
    assert res.columns == [4]
    want = glm(y, np.ones((n, 1))).deviance - glm(y, np.column_stack([np.ones(n), x[:, 4]])).deviance
    assert res.steps[0].improvement == pytest.approx(want, rel=1e-9)


def test_bonferroni_default_threshold(genotypes):
    from scipy import stats
    x, y, _ = genotypes
    res = forward_select(x, y, max_steps=0, progress=False)
    assert res.threshold == pytest.approx(stats.chi2.isf(0.05 / x.shape[1], df=1), rel=1e-9)
    res = forward_select(x, y, max_steps=0, alpha=0.01, progress=False)
    assert res.threshold == pytest.approx(stats.chi2.isf(0.01 / x.shape[1], df=1), rel=1e-9)


def test_tables(genotypes):
    import pandas as pd
    from scipy import stats
    x, y, cov = genotypes
    df = pd.DataFrame(x, columns=[f"snp{i}" for i in range(x.shape[1])])
    res = forward_select(df, y, max_steps=2, min_improvement=0.0, progress=False,
                         covariates=pd.DataFrame(cov, columns=["pc1", "batch"]))
    lines = res.table().splitlines()
    assert lines[0].split() == ["step", "column", "beta", "deviance", "chisq", "p",
                                "refits", "scan", "s", "iter"]
    # Step 0 is the model every step starts from: the intercept and covariates.
    assert lines[2].split()[:2] == ["0", "(intercept,"] and "pc1, batch)" in lines[2]
    for line, s in zip(lines[3:5], res.steps):
        assert line.split()[:5] == [str(s.step), f"snp{s.column}", f"{s.coefficient:.4f}",
                                    f"{s.deviance:.4f}", f"{s.improvement:.4f}"]
    assert lines[-1] == f"stopped: {res.stop_reason}" and str(res) == res.table()
    frame = res.to_frame()
    assert frame.index.name == "STEP" and list(frame.index) == [1, 2]
    assert list(frame["ID"]) == [f"snp{c}" for c in res.columns]
    assert list(frame["INDEX"]) == res.columns
    np.testing.assert_allclose(frame["CHISQ"], -np.diff(res.deviance_path))
    np.testing.assert_allclose(frame["P"], stats.chi2.sf(frame["CHISQ"], 1), rtol=1e-10)
    np.testing.assert_allclose(frame["OR"], np.exp(frame["BETA"]))
    chosen = x[:, res.columns]
    np.testing.assert_allclose(frame["A1_FREQ"], chosen.mean(axis=0) / 2)
    np.testing.assert_allclose(frame["A1_CASE_FREQ"], chosen[y == 1].mean(axis=0) / 2)
    assert (frame["OBS_CT"] == len(y)).all() and (frame["MISS_CT"] == 0).all()
    assert list(res.summary().index) == ["intercept", "pc1", "batch"] + list(frame["ID"])
    assert list(res.first_scan.to_frame().index[:2]) == ["snp0", "snp1"]


def test_progress_bar(genotypes, capsys, monkeypatch):
    x, y, _ = genotypes
    forward_select(x, y, max_steps=1, progress=True)
    assert "forward selection" in capsys.readouterr().err
    forward_select(x, y, max_steps=1, progress=False)
    assert capsys.readouterr().err == ""
    monkeypatch.setitem(__import__("sys").modules, "tqdm.auto", None)
    with pytest.raises(ImportError, match="tqdm, a dependency of quillet"):
        forward_select(x, y, max_steps=1, progress=True)
    forward_select(x, y, max_steps=1)  # the default does without


ARGUMENT_ERRORS = [
    (dict(y=[0, 1, 2, 0, 1]), ValueError, "y must hold only 0 and 1 (NaN marks a missing "
                                          "response); row 2 holds 2.0"),
    (dict(y=[1, 1, 1, 1, 1]), ValueError, "y is 1 in every used row"),
    (dict(y=[0, 1]), ValueError, "y has length 2, expected 5 (n = rows of x)"),
    (dict(w=np.ones(4)), ValueError, "w has length 4, expected 5 (n = rows of x)"),
    (dict(w=[1, 1, -1, 1, 1]), ValueError, "w must not be negative: row 2 has weight -1.0"),
    (dict(w=[1, 1, np.inf, 1, 1]), ValueError, "w has an infinite value (row 2)"),
    (dict(offset=[0, 0, 0, np.inf, 0]), ValueError, "offset has an infinite value (row 3)"),
    (dict(covariates=np.ones((5, 1))), ValueError, "covariates are collinear: cov1 is"),
    (dict(covariates=np.arange(10.0).reshape(5, 2)), ValueError, "covariates are collinear"),
    (dict(covariates=np.zeros((4, 1))), ValueError, "covariates have 4 rows, expected 5"),
    (dict(penalty=[1.0]), ValueError, "penalty has length 1, expected 3 (p = columns of x)"),
    (dict(names=["a"]), ValueError, "names has length 1, expected 3"),
    (dict(max_steps=-1), ValueError, "max_steps must be at least 0"),
    (dict(max_steps=1.5), TypeError, "max_steps must be an integer of at least 0, or None (until"),
    (dict(missing="zero"), ValueError, "missing must be one of ('mean', 'raise')"),
    (dict(missing_rows="keep"), ValueError, "missing_rows must be one of ('drop', 'raise')"),
    (dict(x=np.zeros(5)), ValueError, "x must be 2-D"),
    (dict(threads=0), ValueError, "threads must be at least 1"),
    (dict(threads=-1), ValueError, "threads must be at least 1"),
    (dict(threads=2.7), TypeError, "threads must be an integer of at least 1, or None"),
    (dict(threads=True), TypeError, "got True of type bool"),
]


@pytest.mark.parametrize("kwargs, error, message", ARGUMENT_ERRORS,
                         ids=[m[:40] for _, _, m in ARGUMENT_ERRORS])
@pytest.mark.parametrize("entry", [forward_select, quillet.adjusted_scan])
def test_argument_errors(entry, kwargs, error, message):
    rng = np.random.default_rng(0)
    args = dict(x=rng.normal(size=(5, 3)), y=[0, 1, 0, 1, 1], progress=False,
                covariates=None)
    args.update(kwargs)
    if entry is quillet.adjusted_scan:
        if "max_steps" in kwargs:
            pytest.skip("forward_select only")
    else:
        args.setdefault("max_steps", 1)
    with pytest.raises(error, match=re.escape(message)):
        entry(**args)


def test_sparse_input_is_refused_by_name():
    sparse = pytest.importorskip("scipy.sparse")
    x = sparse.random(20, 5, density=0.3, format="csr", random_state=1)
    y = np.arange(20) % 2
    for call in (lambda: forward_select(x, y, max_steps=1),
                 lambda: quillet.adjusted_scan(x, y),
                 lambda: quillet.scan(x, y, 0.5, 0.0, 0.25, 1.0, 1.0)):
        with pytest.raises(TypeError, match=r"x is a sparse matrix \(scipy\.sparse\..*csr"):
            call()


def test_dropped_rows_are_as_if_removed(genotypes):
    # Rows without a response take no part, whatever x holds there; missing
    # calls in the other rows are filled with the mean over the used rows.
    x, y, cov = genotypes
    x = x.copy()
    y = y.copy()
    drop = np.zeros(len(y), dtype=bool)
    drop[::11] = True
    y[drop] = np.nan
    x[drop, :] = np.nan
    x[5::17, CAUSAL[0]] = np.nan
    with pytest.warns(quillet.MissingDataWarning):
        got = forward_select(x, y, max_steps=3, min_improvement=0.0, covariates=cov,
                             progress=False)
    keep = ~drop
    kept = x[keep]
    col = kept[:, CAUSAL[0]]
    col[np.isnan(col)] = np.nanmean(col)
    want = forward_select(kept, y[keep], max_steps=3, min_improvement=0.0,
                          covariates=cov[keep], progress=False)
    assert got.columns == want.columns and CAUSAL[0] in got.columns
    np.testing.assert_allclose(got.deviance_path, want.deviance_path, rtol=1e-10)
    np.testing.assert_allclose(got.fit.coef, want.fit.coef, rtol=1e-8)
