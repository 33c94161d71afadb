"""The engine's Python binding, quillet._engine: sources against bed-reader,
the scan against a NumPy residualisation scored by the library, refits
against fit_logistic, argument checks, the GIL and Ctrl-C."""

import _thread
import os
import signal
import threading
import time

import numpy as np
import pytest

if os.environ.get("QUILLET_TEST_INSTALLED") == "1":
    from quillet import _engine as E  # the wheel must carry it
else:  # a checkout: the build tree's copy
    from quillet._library import engine

    E = engine()

import quillet
from quillet.models import fit_logistic


def _model(rng, n, *, unused=0.05):
    """Covariates, the covariates-only fit, and the engine's model for it."""
    z = np.column_stack([np.ones(n), rng.normal(size=n), rng.integers(0, 2, size=n)])
    w = np.where(rng.random(n) < unused, 0.0, rng.uniform(0.5, 2.0, size=n))
    eta0 = z @ np.array([-0.5, 0.4, 0.3])
    y = np.where(w > 0, (rng.random(n) < 1 / (1 + np.exp(-eta0))), 0).astype(np.float64)
    fit = fit_logistic(z, y, w)
    mu = fit.mu
    var_w = mu * (1 - mu)
    ww = w * var_w
    _, r = np.linalg.qr(np.sqrt(ww)[:, None] * z)
    basis = np.linalg.solve(r.T, z.T).T
    basis[w == 0] = 0.0
    eta = np.where(w > 0, fit.eta, 0.0)
    mu = np.where(w > 0, mu, 0.5)
    var_w = mu * (1 - mu)
    return dict(z=z, y=y, w=w, mu=mu, eta=eta, var_w=var_w, basis=np.asfortranarray(basis),
                deviance=fit.deviance)


def _engine_model(m):
    return E.Model(m["basis"], m["y"], m["mu"], m["eta"], m["var_w"], m["w"], m["deviance"])


def _genotypes(rng, n, p, missing=0.03):
    x = (rng.random((n, p)) < 0.3).astype(np.float64) + (rng.random((n, p)) < 0.3)
    x[rng.random((n, p)) < missing] = np.nan
    return np.asfortranarray(x)


def _residualise(m, x):
    """x_f and x_r in NumPy, as the engine defines them."""
    used = m["w"] > 0
    xf = np.where(used[:, None], x, 0.0)
    present = used[:, None] & ~np.isnan(x)
    mean = np.where(present, x, 0.0).sum(axis=0) / present.sum(axis=0)
    xf = np.where(used[:, None] & np.isnan(x), mean, np.nan_to_num(xf))
    proj = (m["w"] * m["var_w"])[:, None] * m["basis"]
    p = proj.T @ xf
    xr = xf - m["basis"] @ p
    xr[~used] = 0.0
    return xf, np.asfortranarray(xr), (p * p).sum(axis=0), mean


@pytest.fixture
def problem(rng):
    m = _model(rng, 301)
    x = _genotypes(rng, 301, 40)
    return m, x


def test_bed_source_decodes_as_bed_reader_does(tmp_path, rng):
    from bed_reader import open_bed, to_bed

    n, p = 13, 7  # a sample count that is not a multiple of 4
    x = _genotypes(rng, n, p, missing=0.2)
    path = tmp_path / "g.bed"
    to_bed(path, x)
    with open_bed(path) as bed:
        want_all = bed.read(dtype="float64")
        samples = np.array([12, 3, 0, 7, 7, 5])
        want_sub = bed.read(index=np.s_[samples, :], dtype="float64")
    ones = np.ones(n)
    for keep, want in ((None, want_all), (samples, want_sub)):
        rows = want.shape[0]
        src = E.BedSource(str(path), n, p, samples=keep)
        assert src.shape == (rows, p)
        model = E.Model(np.zeros((rows, 0)), np.zeros(rows), np.full(rows, 0.5), np.zeros(rows),
                        np.full(rows, 0.25), np.ones(rows), 0.0)
        got = E.read_columns(src, model, np.arange(p))
        present = ~np.isnan(want)
        assert np.array_equal(got[present], want[present])
        fill = np.nanmean(want, axis=0)
        np.testing.assert_allclose(got[~present], np.broadcast_to(fill, want.shape)[~present],
                                   rtol=1e-15)
        res = E.scan(src, model, np.ones(p))
        assert np.array_equal(res["n_missing"], np.isnan(want).sum(axis=0))
    del ones


def test_scan_matches_numpy_residuals_scored_by_the_library(problem):
    m, x = problem
    p = x.shape[1]
    penalty = np.linspace(0.1, 2.0, p)
    res = E.scan(E.ArraySource(x), _engine_model(m), penalty, threads=2, block_columns=3)
    xf, xr, info_model, mean = _residualise(m, x)
    want = quillet.calc_dev_binary(xr, m["y"], m["mu"], m["eta"], m["var_w"], m["w"], penalty)
    for name, w in (("info", want.info), ("coef", want.coef), ("dev", want.dev),
                    ("info_model", info_model), ("mean", mean)):
        np.testing.assert_allclose(res[name], w, rtol=1e-12, err_msg=name)
    used = m["w"] > 0
    np.testing.assert_allclose(res["xmax"], np.abs(xr[used]).max(axis=0), rtol=1e-10)
    case = used & (m["y"] == 1)
    present = ~np.isnan(x)
    assert np.array_equal(res["case_n"], (present & case[:, None]).sum(axis=0))
    assert np.array_equal(res["control_n"], (present & (used & ~case)[:, None]).sum(axis=0))
    for arr in res.values():
        assert arr.flags.owndata or arr.base is not None and arr.flags.writeable


def test_scan_gives_the_same_bits_from_every_source(tmp_path, problem):
    m, x = problem
    n, p = x.shape
    model = _engine_model(m)
    penalty = np.linspace(0.1, 2.0, p)
    np.save(tmp_path / "f.npy", x)
    np.save(tmp_path / "c.npy", np.ascontiguousarray(x))
    np.save(tmp_path / "f4.npy", x.astype(np.float32))
    from bed_reader import to_bed
    to_bed(tmp_path / "g.bed", x)
    sources = {
        "F": E.ArraySource(x),
        "C": E.ArraySource(np.ascontiguousarray(x)),
        "slice": E.ArraySource(np.hstack([x, x])[:, p:]),
        "float32": E.ArraySource(x.astype(np.float32)),
        "npy F": E.NpySource(str(tmp_path / "f.npy")),
        "npy C": E.NpySource(str(tmp_path / "c.npy")),
        "npy f4": E.NpySource(str(tmp_path / "f4.npy")),
        "bed": E.BedSource(str(tmp_path / "g.bed"), n, p),
    }
    base = E.scan(sources["F"], model, penalty)
    for name, src in sources.items():
        got = E.scan(src, model, penalty, [(20, p), (0, 20)], threads=3, block_columns=7)
        for key in base:
            assert np.array_equal(got[key].view(np.uint8), base[key].view(np.uint8)), (name, key)


def test_scan_leaves_columns_outside_the_ranges_empty(problem):
    m, x = problem
    p = x.shape[1]
    res = E.scan(E.ArraySource(x), _engine_model(m), np.ones(p), (5, 9))
    scanned = np.zeros(p, dtype=bool)
    scanned[5:9] = True
    assert np.isnan(res["dev"][~scanned]).all() and not np.isnan(res["dev"][scanned]).any()
    assert (res["case_n"][~scanned] == 0).all()


def test_refit_matches_fit_logistic(problem):
    m, x = problem
    cols = np.array([0, 5, 11, 5])
    res = E.refit(E.ArraySource(x), _engine_model(m), cols, threads=2)
    xf, _, _, _ = _residualise(m, x)
    for c, j in enumerate(cols):
        fit = fit_logistic(np.column_stack([m["z"], xf[:, j]]), m["y"], m["w"])
        assert res["status"][c] == E.CONVERGED
        np.testing.assert_allclose(res["beta"][c], fit.coef[-1], rtol=1e-8)
        np.testing.assert_allclose(res["deviance"][c], fit.deviance, rtol=1e-8)
        np.testing.assert_allclose(res["se"][c], fit.se[-1], rtol=1e-7)
    assert np.isnan(res["restricted_deviance"]).all()


def test_refit_reports_separation(rng):
    m = _model(rng, 200, unused=0.0)
    x = _genotypes(rng, 200, 1, missing=0.0)
    m["y"] = np.where(x[:, 0] > 0, 1.0, m["y"])  # every carrier is a case
    res = E.refit(E.ArraySource(x), _engine_model(m), [0])
    assert res["status"][0] == E.SEPARATED
    assert res["beta"][0] == np.inf and np.isnan(res["se"][0])
    keep = x[:, 0] == 0
    limit = fit_logistic(m["z"][keep], m["y"][keep], m["w"][keep])
    np.testing.assert_allclose(res["deviance"][0], limit.deviance, rtol=1e-8)
    firth = E.refit(E.ArraySource(x), _engine_model(m), [0], firth=True)
    assert firth["status"][0] == E.CONVERGED and np.isfinite(firth["beta"][0])
    assert firth["restricted_deviance"][0] > firth["deviance"][0]


def _carrier_bound(m, xf):
    """The carrier bound of one filled column, from its definition in NumPy:
    the smaller of the dual points that fit the carriers perfectly and by
    their own one-coefficient fit (the root of its score, by scipy), each with the other rows
    balancing the model's score."""
    from scipy.optimize import brentq
    from scipy.special import expit, xlogy

    used = m["w"] > 0
    q = m["basis"]
    ww = m["w"] * m["var_w"]
    r = m["w"] * (m["y"] - m["mu"])
    d = -2.0 * m["w"] * np.log(np.where(m["y"] == 1, m["mu"], 1.0 - m["mu"]))
    half = used.sum() / 2.0
    if ((xf == 0) & used).sum() >= half:
        x0 = 0.0
    elif ((xf == 2) & used).sum() >= half:
        x0 = 2.0
    else:
        return np.inf
    s = used & (xf != x0)
    rest = used & ~s
    m_ = (ww[rest, None] * q[rest]).T @ q[rest]  # sum over R of W Q Q' (= I - A)
    if np.linalg.eigvalsh(m_).min() <= 0:
        return m["deviance"]
    qmax = np.linalg.norm(q[used], axis=1).max()

    def balanced(part, score):
        delta = np.linalg.solve(m_, score)
        rho = min(np.linalg.norm(delta) * qmax, np.abs(delta) @ np.abs(q[used]).max(axis=0))
        if rho >= 0.1:  # the largest move itself
            rho = np.abs(q[used] @ delta).max()
        return np.inf if rho >= 1 else part + score @ delta / (1.0 - rho) ** 2

    s_r = q[rest].T @ r[rest]
    bound = min(m["deviance"], balanced(d[s].sum(), s_r))
    ys, ws, eta, dx, mu = m["y"][s], m["w"][s], m["eta"][s], xf[s] - x0, m["mu"][s]
    if 0 < ys.sum() < len(ys):  # the carriers' fit has a finite maximum
        def score(g):
            return np.sum(ws * (ys - expit(eta + g * dx)) * dx)

        g = brentq(score, -50.0, 50.0, xtol=1e-15, rtol=4 * np.finfo(float).eps)
        mf = expit(eta + g * dx)
        kl = xlogy(mf, mf / mu) + xlogy(1 - mf, (1 - mf) / (1 - mu))
        bound = min(bound, balanced(2 * np.sum(ws * kl), s_r + q[s].T @ (ws * (ys - mf))))
    return bound


def test_refit_bound_and_skip_below(rng):
    n, p = 600, 8
    m = _model(rng, n)
    m["y"] = np.where(rng.random(n) < 0.85, 0.0, m["y"])  # few cases, as in rare-variant studies
    fit = fit_logistic(m["z"], m["y"], m["w"])
    m = dict(m, mu=np.where(m["w"] > 0, fit.mu, 0.5), eta=np.where(m["w"] > 0, fit.eta, 0.0),
             deviance=fit.deviance)
    m["var_w"] = m["mu"] * (1 - m["mu"])
    ww = m["w"] * m["var_w"]
    _, rr = np.linalg.qr(np.sqrt(ww)[:, None] * m["z"])
    m["basis"] = np.asfortranarray(np.where((m["w"] > 0)[:, None], np.linalg.solve(rr.T, m["z"].T).T, 0.0))
    # Rare carriers (1 or 2) with missing calls; the last column has no
    # dominant value.
    x = np.where(rng.random((n, p)) < np.linspace(0.005, 0.04, p), 1.0 + (rng.random((n, p)) < 0.1), 0.0)
    x[rng.random((n, p)) < 0.01] = np.nan
    x[:, -1] = np.arange(n) % 3
    x = np.asfortranarray(x)
    src, model, cols = E.ArraySource(x), _engine_model(m), np.arange(p)
    xf, _, _, _ = _residualise(m, x)
    want = np.array([_carrier_bound(m, xf[:, j]) for j in cols])
    every = E.refit(src, model, cols, skip_below=-1e300)
    np.testing.assert_allclose(every["bound"], want, rtol=1e-9)
    assert every["bound"][-1] == np.inf
    fitted = every["status"] != E.BOUNDED
    assert fitted.all()
    assert (every["bound"][:-1] >= m["deviance"] - every["deviance"][:-1] - 1e-9).all()
    assert np.isnan(E.refit(src, model, cols)["bound"]).all()
    threshold = np.median(want[:-1])
    some = E.refit(src, model, cols, skip_below=threshold)
    skipped = some["bound"] < threshold
    assert skipped.any() and not skipped.all()
    assert (some["status"][skipped] == E.BOUNDED).all()
    assert np.isnan(some["deviance"][skipped]).all() and (some["iterations"][skipped] == 0).all()
    np.testing.assert_array_equal(some["deviance"][~skipped], every["deviance"][~skipped])


def test_read_columns_is_fortran_ordered_and_owns_its_data(problem):
    m, x = problem
    got = E.read_columns(E.ArraySource(x), _engine_model(m), [3, 1])
    xf, _, _, _ = _residualise(m, x)
    assert got.shape == (x.shape[0], 2) and got.flags.f_contiguous and got.dtype == np.float64
    np.testing.assert_allclose(got, xf[:, [3, 1]], rtol=1e-15)


def test_an_array_source_keeps_its_array_alive(problem):
    m, x = problem
    want = E.scan(E.ArraySource(x), _engine_model(m), np.ones(x.shape[1]))
    src = E.ArraySource(np.array(x, order="F"))  # the only reference is the source's
    import gc
    gc.collect()
    got = E.scan(src, _engine_model(m), np.ones(x.shape[1]))
    assert np.array_equal(got["dev"], want["dev"])


def test_read_only_arrays_are_accepted(tmp_path, problem):
    m, x = problem
    want = E.scan(E.ArraySource(x), _engine_model(m), np.ones(x.shape[1]))
    np.save(tmp_path / "x.npy", x)
    mapped = np.load(tmp_path / "x.npy", mmap_mode="r")
    frozen = {key: value.copy() for key, value in m.items() if isinstance(value, np.ndarray)}
    for value in frozen.values():
        value.flags.writeable = False
    model = E.Model(frozen["basis"], frozen["y"], frozen["mu"], frozen["eta"], frozen["var_w"],
                    frozen["w"], m["deviance"])
    got = E.scan(E.ArraySource(mapped), model, np.ones(x.shape[1]))
    assert np.array_equal(got["dev"], want["dev"], equal_nan=True)
    column = np.broadcast_to(x[:, :1], x.shape)  # read-only, column stride 0
    got = E.scan(E.ArraySource(column), model, np.ones(x.shape[1]))
    assert (got["dev"] == want["dev"][0]).all()


def _bad_calls(m, x):
    n, p = x.shape
    src = E.ArraySource(x)
    model = _engine_model(m)
    ok = np.ones(p)
    good = dict(basis=m["basis"], y=m["y"], mu=m["mu"], eta=m["eta"], var_w=m["var_w"], w=m["w"],
                deviance=1.0)

    def model_with(**change):
        args = dict(good, **change)
        return lambda: E.Model(**args)

    return [
        ("array dtype", lambda: E.ArraySource(np.zeros((n, p), np.int32)), TypeError, "int32"),
        ("array 1-D", lambda: E.ArraySource(x[:, 0]), ValueError, "2-D"),
        ("samples float", lambda: E.ArraySource(x, samples=np.array([0.5])), TypeError, "samples"),
        ("samples range", lambda: E.ArraySource(x, samples=[0, n]), ValueError, "samples[1]"),
        ("basis dtype", model_with(basis=m["basis"].astype(np.float32)), TypeError, "basis"),
        ("y length", model_with(y=m["y"][:-1]), ValueError, "y has length"),
        ("mu 2-D", model_with(mu=m["mu"][:, None]), ValueError, "mu must be 1-D"),
        ("w negative", model_with(w=-m["w"]), ValueError, "w["),
        ("penalty length", lambda: E.scan(src, model, ok[:-1]), ValueError, "penalty has length"),
        ("penalty dtype", lambda: E.scan(src, model, ok.astype(np.float32)), TypeError, "penalty"),
        ("range", lambda: E.scan(src, model, ok, (0, p + 1)), ValueError, "range"),
        ("ranges type", lambda: E.scan(src, model, ok, "all"), TypeError, "ranges"),
        ("threads", lambda: E.scan(src, model, ok, threads=0), ValueError, "threads"),
        ("missing", lambda: E.scan(src, model, ok, missing="drop"), ValueError, "missing"),
        ("progress", lambda: E.scan(src, model, ok, progress=3), TypeError, "progress"),
        ("columns range", lambda: E.refit(src, model, [p]), ValueError, "columns[0]"),
        ("columns dtype", lambda: E.refit(src, model, [0.0]), TypeError, "columns"),
        ("tol", lambda: E.refit(src, model, [0], tol=0.0), ValueError, "tol"),
        ("skip_below NaN", lambda: E.refit(src, model, [0], skip_below=np.nan), ValueError,
         "skip_below"),
        ("skip_below type", lambda: E.refit(src, model, [0], skip_below="1"), TypeError,
         "skip_below"),
        ("rows", lambda: E.scan(E.ArraySource(x[:-1]), model, ok), ValueError, "rows"),
        ("read columns", lambda: E.read_columns(src, model, [-1]), ValueError, "columns[0]"),
    ]


def test_wrong_arguments_raise_naming_them(problem):
    m, x = problem
    for what, call, exc, text in _bad_calls(m, x):
        with pytest.raises(exc, match=None) as info:
            call()
        assert text in str(info.value), (what, str(info.value))


def test_input_problems_raise_input_error_naming_the_file(tmp_path, problem):
    m, x = problem
    assert issubclass(E.InputError, ValueError)
    bad = tmp_path / "bad.bed"
    bad.write_bytes(b"\x6c\x1b\x00" + bytes(10))
    with pytest.raises(E.InputError, match="bad.bed.*magic"):
        E.BedSource(str(bad), 40, 1)
    short = tmp_path / "short.bed"
    short.write_bytes(b"\x6c\x1b\x01" + bytes(10))
    with pytest.raises(E.InputError, match="short.bed.*does not match 41 samples x 2 variants"):
        E.BedSource(str(short), 41, 2)
    npy = tmp_path / "i4.npy"
    np.save(npy, np.nan_to_num(x).astype(np.int32))
    with pytest.raises(E.InputError, match="i4.npy.*dtype '<i4'"):
        E.NpySource(str(npy))
    y = x.copy()
    y[7, 3] = np.inf
    with pytest.raises(E.InputError, match=r"column 3 \(row 7\)"):
        E.scan(E.ArraySource(y), _engine_model(m), np.ones(x.shape[1]))
    with pytest.raises(E.InputError, match="missing value"):
        E.scan(E.ArraySource(x), _engine_model(m), np.ones(x.shape[1]), missing="raise")


def _long_scan(n=4000, p=400_000):
    """A scan that takes seconds: one column repeated through a zero stride."""
    rng = np.random.default_rng(5)
    m = _model(rng, n)
    col = (rng.random(n) < 0.3).astype(np.float64)
    x = np.lib.stride_tricks.as_strided(col, shape=(n, p), strides=(8, 0))
    return E.ArraySource(x), _engine_model(m), np.ones(p)


def test_progress_counts_columns_and_the_gil_is_released():
    src, model, pen = _long_scan(p=60_000)
    seen = []
    spins = 0
    done = threading.Event()

    def work():
        E.scan(src, model, pen, threads=1, progress=seen.append)
        done.set()

    t = threading.Thread(target=work)
    t.start()
    while not done.is_set():  # Python keeps running while the scan does
        spins += 1
    t.join()
    assert seen and seen[-1] == 60_000 and seen == sorted(seen)
    assert spins > 1000


def test_ctrl_c_stops_a_scan_within_a_second():
    src, model, pen = _long_scan()
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        _thread.interrupt_main()  # as a SIGINT would

    # interrupt_main() does nothing while SIGINT is ignored, as it is in a
    # process a shell started in the background.
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.3, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            E.scan(src, model, pen, threads=2)
    finally:
        signal.signal(signal.SIGINT, handler)
    stopped = time.monotonic()
    timer.join()
    assert sent and stopped - sent[0] < 1.0
