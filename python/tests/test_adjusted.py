"""The covariate-adjusted scan: what it computes, its bounds, and its inputs."""

import re
import warnings

import numpy as np
import pytest
import statsmodels.api as sm

import quillet
from quillet import _adjust
from conftest import breast_cancer, same_bits


def glm(y, z, **kw):
    return sm.GLM(y, z, family=sm.families.Binomial(), **kw).fit(tol=1e-13, maxiter=200)


@pytest.fixture(scope="module")
def genotypes():
    """Weak effects on 0/1/2 allele counts with two covariates (age-like and
    sex-like) that also shift the outcome."""
    rng = np.random.default_rng(42)
    n, p = 2000, 400
    maf = rng.uniform(0.05, 0.5, size=p)
    x = rng.binomial(2, maf, size=(n, p)).astype(np.float64)
    cov = np.column_stack([rng.normal(50, 10, n), rng.integers(0, 2, n)])
    eta = -0.5 + 0.02 * (cov[:, 0] - 50) + 0.3 * cov[:, 1] + 0.25 * (x[:, 7] - 2 * maf[7])
    y = (rng.random(n) < 1 / (1 + np.exp(-eta))).astype(np.float64)
    return np.asfortranarray(x), y, cov


def test_equals_library_call_on_residualised_columns(genotypes):
    # The definition, written out independently: residualise each column
    # against [1, covariates] in the metric w * mu * (1 - mu) of the null fit
    # (by weighted least squares), then one plain library call.
    x, y, cov = genotypes
    w = np.random.default_rng(1).uniform(0.5, 2.0, len(y))
    res = quillet.adjusted_scan(x, y, covariates=cov, w=w, penalty=0.0, threads=2)
    z = np.column_stack([np.ones(len(y)), cov])
    ref = glm(y, z, var_weights=w)
    mu = ref.fittedvalues
    ww = w * mu * (1 - mu)
    beta = np.linalg.solve(z.T @ (ww[:, None] * z), z.T @ (ww[:, None] * x))
    xr = np.asfortranarray(x - z @ beta)
    eta = z @ ref.params
    plain = quillet.calc_dev_binary(xr, y, mu, eta, mu * (1 - mu), w, 0.0)
    np.testing.assert_allclose(res.info, plain.info, rtol=1e-9)
    np.testing.assert_allclose(res.coef, plain.coef, rtol=1e-7, atol=1e-12)
    np.testing.assert_allclose(res.dev, plain.dev, rtol=1e-11)
    assert res.deviance == pytest.approx(ref.deviance, rel=1e-11)


def _exact_improvements(x, y, z, cols):
    base = glm(y, z).deviance
    return np.array([base - glm(y, np.column_stack([z, x[:, j]])).deviance for j in cols])


def test_weak_effects_match_the_likelihood_ratio(genotypes):
    x, y, cov = genotypes
    res = quillet.adjusted_scan(x, y, covariates=cov, threads=2)
    cols = np.arange(0, 400, 7)
    exact = _exact_improvements(x, y, np.column_stack([np.ones(len(y)), cov]), cols)
    big = exact > 1.0  # where a ratio means something
    ratio = res.improvement[cols][big] / exact[big]
    assert big.sum() >= 10
    assert np.all(np.abs(ratio - 1) < 0.05), ratio
    # The unadjusted library statistic (intercept-only fit, raw columns) is
    # what the adjustment mends: it is far off on uncentred columns.
    null = quillet.fit_logistic(np.ones(len(y)), y)
    raw = quillet.calc_dev_binary(x[:, cols], y, null.mu, null.eta, null.mu * (1 - null.mu),
                                  1.0, 1e-6)
    assert np.median((null.deviance - raw.dev)[big] / exact[big]) < 0.9


@pytest.mark.parametrize("standardise", [False, True], ids=["as shipped", "standardised"])
def test_bounds_hold_on_real_data(standardise):
    # lower (one-step) <= exact refit improvement <= upper bound, for every
    # column of a data set with strong effects, at the null model and after
    # two columns are in.
    x, y = breast_cancer(standardise)
    n = len(y)
    for chosen in ([], [22, 24]):
        z = np.column_stack([np.ones(n)] + [x[:, j] for j in chosen])
        fit = quillet.fit_logistic(z, y)
        state = _adjust.ModelState.from_fit(z, y, np.ones(n), fit.eta, fit.mu, fit.deviance)
        others = [j for j in range(x.shape[1]) if j not in chosen]
        cols = np.asfortranarray(x[:, others])
        figures = _adjust.scan(cols, state, [(0, len(others))], np.zeros(len(others)), threads=1)
        lower = fit.deviance - figures["dev"]
        upper = _bound(figures, np.zeros(len(others)), fit.deviance)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            exact = _exact_improvements(x, y, z, others)
        slack = 1e-7 * fit.deviance
        assert np.all(lower <= exact + slack), (lower - exact).max()
        assert np.all(exact <= upper + slack), (exact - upper).max()


def _bound(figures, penalty, deviance):
    return _adjust.upper_bound(figures["info"], figures["coef"], figures["xmax"], figures["t3"],
                               figures["t4"], penalty, deviance)


def test_bounds_hold_with_an_offset_and_weights(genotypes):
    x, y, cov = genotypes
    rng = np.random.default_rng(3)
    off = rng.normal(0, 0.5, len(y))
    w = rng.integers(1, 4, len(y)).astype(float)
    z = np.column_stack([np.ones(len(y)), cov])
    fit = quillet.fit_logistic(z, y, w, offset=off)
    state = _adjust.ModelState.from_fit(z, y, w, fit.eta, fit.mu, fit.deviance)
    cols = np.arange(0, 400, 13)
    figures = _adjust.scan(np.asfortranarray(x[:, cols]), state, [(0, len(cols))],
                           np.zeros(len(cols)), threads=2)
    base = glm(y, z, offset=off, freq_weights=w).deviance
    exact = np.array([base - glm(y, np.column_stack([z, x[:, j]]), offset=off,
                                 freq_weights=w).deviance for j in cols])
    lower = fit.deviance - figures["dev"]
    upper = _bound(figures, np.zeros(len(cols)), fit.deviance)
    assert np.all(lower <= exact + 1e-7) and np.all(exact <= upper + 1e-7)


@pytest.mark.parametrize("holes", [False, True], ids=["complete", "missing calls"])
def test_threads_and_layouts_give_the_same_bits(genotypes, holes):
    x, y, cov = genotypes
    if holes:  # some blocks with missing values, some without
        x = x.copy()
        x[::37, 50:90] = np.nan
        x[5, 300] = np.nan
    one = quillet.adjusted_scan(x, y, covariates=cov, threads=1)
    variants = [dict(threads=3), dict(threads=2, x=np.ascontiguousarray(x))]
    if not holes:
        variants.append(dict(threads=2, x=x.astype(np.int8)))
    for variant in variants:
        got = quillet.adjusted_scan(**{"x": x, "y": y, "covariates": cov, **variant})
        for name in ("info", "coef", "dev", "mean"):
            assert same_bits(getattr(got, name), getattr(one, name)), (variant.keys(), name)


class Columns:
    """A column source as a file reader presents one: fresh arrays per read;
    counts the chunks alive at once."""

    def __init__(self, x):
        self.x, self.shape = x, x.shape
        self.reads, self.alive, self.most_alive = [], 0, 0

    def read(self, start, stop):
        import weakref
        self.reads.append((start, stop))
        data = np.array(self.x[:, start:stop], order="F")
        self.alive += 1
        self.most_alive = max(self.most_alive, self.alive)
        weakref.finalize(data, self._gone)
        return data

    def _gone(self):
        self.alive -= 1


@pytest.mark.parametrize("memory_mib", [4, None])
def test_column_source_gives_the_in_memory_bits(genotypes, memory_mib):
    x, y, cov = genotypes
    x = x.copy()
    x[::41, 100:130] = np.nan
    want = quillet.adjusted_scan(x, y, covariates=cov, threads=2, refits=False)
    source = Columns(x)
    memory = None if memory_mib is None else memory_mib << 20
    got = quillet.adjusted_scan(source, y, covariates=cov, threads=2, memory=memory,
                                refits=False)
    for name in ("info", "coef", "dev", "mean", "n_missing", "case_mean", "control_mean"):
        assert same_bits(getattr(got, name), getattr(want, name)), name
    # Chunks cover the columns once, in order, each read fresh into memory
    # with its float64 copy (a chunk is let go before the next is read).
    assert [a for a, _ in source.reads] == sorted(a for a, _ in source.reads)
    assert sum(b - a for a, b in source.reads) == x.shape[1]
    assert source.most_alive <= 1
    if memory is not None:
        chunk = source.reads[0][1] - source.reads[0][0]
        assert 2 * chunk * len(y) * 8 <= memory and len(source.reads) > 1
    # Refits read their columns again, and report what they report for the
    # matrix in memory.
    cols = x[:, 90:140]
    refitted = quillet.adjusted_scan(Columns(cols), y, covariates=cov, threads=2, memory=memory,
                                     refit_below=1.0)
    in_memory = quillet.adjusted_scan(cols, y, covariates=cov, threads=2, refit_below=1.0)
    assert refitted.refits == in_memory.refits == cols.shape[1]
    for name in ("beta", "se", "statistic", "lower", "upper"):
        assert same_bits(getattr(refitted, name), getattr(in_memory, name)), name


def test_memory_budget_too_small(genotypes):
    x, y, cov = genotypes
    with pytest.raises(ValueError, match="memory budget of 10000 bytes is too small for 2000 rows: at least 32000"):
        quillet.adjusted_scan(Columns(x), y, covariates=cov, memory=10_000)


def test_missing_values_in_x_are_mean_imputed(genotypes):
    x, y, cov = genotypes
    holes = x[:, :30].copy()
    rng = np.random.default_rng(5)
    rows = rng.choice(len(y), 40, replace=False)
    holes[rows, 3] = np.nan
    holes[rows[:5], 17] = np.nan
    filled = holes.copy()
    for j in (3, 17):
        nan = np.isnan(filled[:, j])
        filled[nan, j] = filled[~nan, j].mean()
    got = quillet.adjusted_scan(holes, y, covariates=cov)
    want = quillet.adjusted_scan(filled, y, covariates=cov)
    np.testing.assert_allclose(got.dev, want.dev, rtol=1e-12)
    assert list(got.n_missing[[3, 17, 4]]) == [40, 5, 0]
    np.testing.assert_allclose(got.mean, np.nanmean(holes, axis=0), rtol=1e-12)
    with pytest.raises(ValueError, match=re.escape("missing value (NaN; fill it with the column "
                                                   "mean with missing='mean') in column 3")):
        quillet.adjusted_scan(holes, y, covariates=cov, missing="raise")
    holes[7, 20] = np.inf
    with pytest.raises(ValueError, match=re.escape("infinite value (only NaN may mark a missing "
                                                   "value) in column 20 (row 7)")):
        quillet.adjusted_scan(holes, y, covariates=cov)


@pytest.mark.parametrize("what", ["response", "covariate", "weight", "offset"])
def test_rows_with_missing_values_count_as_dropped(genotypes, what):
    x, y, cov = genotypes
    x = x[:, :40]
    n = len(y)
    drop = np.zeros(n, dtype=bool)
    drop[::9] = True
    inputs = dict(y=y.copy(), covariates=cov.copy(), w=np.ones(n), offset=np.zeros(n))
    target = {"response": inputs["y"], "covariate": inputs["covariates"][:, 1],
              "weight": inputs["w"], "offset": inputs["offset"]}[what]
    target[drop] = np.nan
    x_holes = x.copy()
    x_holes[drop, 5] = np.nan  # missing in dropped rows only: nothing to impute
    with pytest.warns(quillet.MissingDataWarning,
                      match=f"{drop.sum()} of {n} rows left out for missing values "
                            f"\\({what} missing in {drop.sum()}\\)"):
        got = quillet.adjusted_scan(x_holes, **inputs)
    keep = ~drop
    want = quillet.adjusted_scan(x[keep], y[keep], covariates=cov[keep])
    np.testing.assert_allclose(got.dev, want.dev, rtol=1e-10)
    np.testing.assert_allclose(got.coef, want.coef, rtol=1e-8)
    assert got.n_missing[5] == 0 and got.model.nobs == keep.sum()
    with pytest.raises(ValueError, match=f"{drop.sum()} of {n} rows have missing values"):
        quillet.adjusted_scan(x_holes, **inputs, missing_rows="raise")


def test_aliased_and_constant_columns_have_no_statistic(genotypes):
    x, y, cov = genotypes
    cols = np.column_stack([x[:, :3], np.full(len(y), 2.0), cov[:, 0] * 3 - 1, x[:, 3]])
    res = quillet.adjusted_scan(cols, y, covariates=cov)
    assert list(res.aliased) == [False, False, False, True, True, False]
    assert np.isnan(res.dev[[3, 4]]).all() and np.isfinite(res.dev[[0, 1, 2, 5]]).all()


def test_to_frame(genotypes):
    x, y, cov = genotypes
    import pandas as pd
    from scipy import stats
    x = x[:, :25].copy()
    x[::50, 4] = np.nan
    df = pd.DataFrame(x, columns=[f"rs{k}" for k in range(25)])
    res = quillet.adjusted_scan(df, y, covariates=pd.DataFrame(cov, columns=["age", "sex"]))
    frame = res.to_frame()
    assert list(frame.index[:3]) == ["rs0", "rs1", "rs2"] and frame.index.name == "ID"
    assert list(frame.columns) == ["A1_FREQ", "A1_CASE_FREQ", "A1_CTRL_FREQ", "OBS_CT",
                                   "MISS_CT", "TEST", "BETA", "SE", "OR", "L95", "U95", "CHISQ",
                                   "LOG10P", "P", "ERRCODE"]
    np.testing.assert_allclose(frame["A1_FREQ"], np.nanmean(x, axis=0) / 2, rtol=1e-12)
    cases = y == 1
    np.testing.assert_allclose(frame["A1_CASE_FREQ"], np.nanmean(x[cases], axis=0) / 2,
                               rtol=1e-12)
    np.testing.assert_allclose(frame["A1_CTRL_FREQ"], np.nanmean(x[~cases], axis=0) / 2,
                               rtol=1e-12)
    assert (frame["OBS_CT"] == len(y)).all() and frame["MISS_CT"]["rs4"] == len(y[::50])
    assert set(frame["TEST"]) <= {"ONESTEP", "REFIT"} and (frame["ERRCODE"] == ".").all()
    np.testing.assert_allclose(frame["P"], stats.chi2.sf(frame["CHISQ"], 1), rtol=1e-10)
    np.testing.assert_allclose(frame["LOG10P"], -np.log10(frame["P"]), rtol=1e-10)
    np.testing.assert_allclose(frame["OR"], np.exp(frame["BETA"]))
    np.testing.assert_allclose(np.log(frame["U95"] / frame["L95"]),
                               2 * stats.norm.ppf(0.975) * frame["SE"], rtol=1e-9)
    onestep = (frame["TEST"] == "ONESTEP").to_numpy()
    np.testing.assert_array_equal(frame["BETA"][onestep], res.coef[onestep])
    np.testing.assert_allclose(frame["SE"][onestep], 1 / np.sqrt(res.info[onestep]))
    assert res.model.names == ["intercept", "age", "sex"]


def _blas_threads():
    from threadpoolctl import threadpool_info

    return {i["filepath"]: i["num_threads"] for i in threadpool_info() if i["user_api"] == "blas"}


def test_blas_keeps_to_the_thread_budget_while_a_chunk_is_scanned(genotypes):
    # OpenBLAS otherwise runs (and, after each call, spins) a thread on every
    # CPU; between the chunks, where the caller's own work runs, it is as the
    # caller left it.
    import scipy.linalg  # noqa: F401  (its BLAS is loaded for the figures below)

    x, y, cov = genotypes
    before = _blas_threads()
    during = []
    between = []

    def progress(columns):
        during.append(max(_blas_threads().values()))

    for a, b, res in quillet.selection.scan_chunks(x, y, chunk=150, covariates=cov, threads=1,
                                                   progress=progress):
        between.append(_blas_threads())
    assert during and max(during) == 1
    assert len(between) == 3 and all(seen == before for seen in between)
