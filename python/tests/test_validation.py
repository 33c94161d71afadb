"""Argument checking and conversion of the NumPy front ends.

The library itself checks nothing, so every mistake must be caught here with
a message that names the argument; every accepted input must give the same
results as the equivalent Fortran-ordered float64 call.
"""

import re

import dask.array as da
import numpy as np
import pytest

import quillet
import quillet.dask
from conftest import assert_same_result, logistic_problem, same_bits

N, P = 5, 3


def _args(**changes):
    rng = np.random.default_rng(7)
    prob = logistic_problem(rng, N, P)
    prob.update(changes)
    return prob


def _dask_scan(x, *args, **kwargs):
    x = np.asarray(x)
    return quillet.dask.scan(da.from_array(x, chunks=2), *args, **kwargs)


ENTRY_POINTS = {
    "calc_dev_binary": quillet.calc_dev_binary,
    "scan": lambda *a, **k: quillet.scan(*a, threads=2, **k),
    "dask.scan": _dask_scan,
}

VECTOR_ERRORS = [
    (name, np.zeros(N + 1), ValueError, f"{name} has length {N + 1}, expected {N} (n = rows of x)")
    for name in ("y", "mu", "eta", "var_w", "w")
] + [
    ("penalty", np.zeros(P - 1), ValueError,
     f"penalty has length {P - 1}, expected {P} (p = columns of x)"),
    ("y", np.zeros((N, 1)), ValueError, "y must be 1-D (or a scalar), got shape (5, 1)"),
    ("penalty", np.zeros((1, P)), ValueError, "penalty must be 1-D (or a scalar), got shape (1, 3)"),
    ("w", np.ones(N, dtype=complex), TypeError, "w must hold real numbers"),
    ("mu", np.array([0.5] * N, dtype=object), TypeError, "mu must hold real numbers"),
    ("eta", np.array(["0"] * N), TypeError, "eta must hold real numbers"),
]

X_ERRORS = [
    (np.zeros(N), ValueError, "x must be 2-D (n observations by p columns), got 1-D with shape (5,)"),
    (np.zeros((N, P, 1)), ValueError, "x must be 2-D (n observations by p columns), got 3-D"),
    (np.zeros((N, P), dtype=complex), TypeError, "x must hold real numbers (float64, or bool/int/"
                                                 "float to convert), got dtype complex128"),
    (np.zeros((N, P), dtype=object), TypeError, "x must hold real numbers"),
    (np.full((N, P), "1"), TypeError, "x must hold real numbers"),
]


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("name, value, error, message", VECTOR_ERRORS,
                         ids=[f"{e[0]}-{e[3][:30]}" for e in VECTOR_ERRORS])
def test_vector_errors(entry, name, value, error, message):
    with pytest.raises(error, match=re.escape(message)):
        ENTRY_POINTS[entry](**_args(**{name: value}))


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("x, error, message", X_ERRORS, ids=[e[2][:40] for e in X_ERRORS])
def test_matrix_errors(entry, x, error, message):
    with pytest.raises(error, match=re.escape(message)):
        ENTRY_POINTS[entry](**_args(x=x))


@pytest.mark.parametrize("x, message", [
    (np.broadcast_to(np.zeros((1, 1)), (2**31, 1)),
     "n (rows of x) = 2147483648 does not fit a 32-bit signed count (at most 2147483647)"),
    (np.broadcast_to(np.zeros((1, 1)), (1, 2**31 + 5)),
     "p (columns of x) = 2147483653 does not fit a 32-bit signed count"),
])
@pytest.mark.parametrize("entry", ["calc_dev_binary", "scan", "pre_sum", "dask.scan"])
def test_counts_must_fit_int32(entry, x, message):
    # Zero-stride views: the check must come before any conversion or copy,
    # which here would need 16 GiB.
    n, p = x.shape
    calls = {
        "calc_dev_binary": lambda: quillet.calc_dev_binary(x, 0, 0, 0, 0, 1, 0),
        "scan": lambda: quillet.scan(x, 0, 0, 0, 0, 1, 0),
        "pre_sum": lambda: quillet.pre_sum(x, 1, 1),
        "dask.scan": lambda: quillet.dask.scan(da.zeros((n, p), chunks=2**20), 0, 0, 0, 0, 1, 0),
    }
    with pytest.raises(ValueError, match=re.escape(message)):
        calls[entry]()


@pytest.mark.parametrize("name, value, message", [
    ("x", np.zeros(N), "x must be 2-D"),
    ("var_w", np.zeros(N - 1), "var_w has length 4, expected 5 (n = rows of x)"),
    ("w", np.zeros(N, dtype=complex), "w must hold real numbers"),
])
def test_pre_sum_errors(name, value, message):
    args = dict(x=np.zeros((N, P)), var_w=np.ones(N), w=np.ones(N))
    args[name] = value
    with pytest.raises((ValueError, TypeError), match=re.escape(message)):
        quillet.pre_sum(**args)


@pytest.mark.parametrize("threads, error, message", [
    (0, ValueError, "threads must be at least 1 (or None for all CPUs), got 0"),
    (-2, ValueError, "threads must be at least 1"),
    (2.7, TypeError, "threads must be an integer of at least 1, or None (all CPUs), got 2.7 of type float"),
    (True, TypeError, "got True of type bool"),
    ("2", TypeError, "got '2' of type str"),
])
def test_thread_count_rule(threads, error, message):
    with pytest.raises(error, match=re.escape(message)):
        quillet.scan(**_args(), threads=threads)


def test_numpy_integers_are_thread_counts():
    assert quillet.check_threads(np.int64(3)) == 3 and quillet.check_threads(None) >= 1


def test_import_needs_only_numpy_and_scipy(tmp_path):
    # With pandas, matplotlib, tqdm and dask unimportable, the package still
    # imports, scans and selects, and pulls none of them in on its own.
    import subprocess
    import sys
    import textwrap
    script = textwrap.dedent("""
        import sys
        for name in ("pandas", "matplotlib", "tqdm", "dask", "distributed", "statsmodels"):
            sys.modules[name] = None
        import numpy as np
        import quillet
        rng = np.random.default_rng(0)
        x = rng.normal(size=(200, 30))
        y = (rng.random(200) < 1 / (1 + np.exp(-2 * x[:, 4]))).astype(float)
        res = quillet.forward_select(x, y, max_steps=2, progress=None)
        print(res.columns[0], quillet.adjusted_scan(x, y).pvalue.shape[0])
        try:
            res.to_frame()
        except ImportError:
            print("to_frame needs pandas")
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["4", "30", "to_frame", "needs", "pandas"]


def test_dask_scan_needs_known_chunks():
    x = da.from_array(np.zeros((N, P)))
    x = x[x[:, 0] == 0]  # row count unknown until computed
    with pytest.raises(ValueError, match="known chunk sizes"):
        quillet.dask.scan(x, 0, 0, 0, 0, 1, 0)


@pytest.mark.parametrize("dtype", [np.int8, np.int64, np.uint16, np.bool_, np.float32,
                                   np.dtype(">f8"), np.float16])
def test_real_dtypes_are_converted(dtype, rng):
    prob = logistic_problem(rng, 23, 9)
    x = (prob["x"] if dtype != np.bool_ else prob["x"] > 1).astype(dtype)
    want = quillet.calc_dev_binary(**{**prob, "x": np.asfortranarray(x.astype(np.float64))})
    got = quillet.calc_dev_binary(**{**prob, "x": x})
    assert_same_result(got, want)
    assert same_bits(quillet.pre_sum(x, prob["var_w"], prob["w"]), want.info)


def test_vector_dtypes_are_converted(rng):
    prob = logistic_problem(rng, 23, 9)
    y_int = prob["y"].astype(np.int32)
    w_bool = np.ones(23, dtype=bool)
    mu32 = prob["mu"].astype(np.float32)
    want = quillet.calc_dev_binary(**{**prob, "y": y_int.astype(float), "w": np.ones(23),
                                      "mu": mu32.astype(float)})
    got = quillet.calc_dev_binary(**{**prob, "y": y_int, "w": w_bool, "mu": mu32})
    assert_same_result(got, want)


@pytest.mark.parametrize("layout", ["C order", "row and column strides", "reversed columns",
                                    "nested lists"])
@pytest.mark.parametrize("entry", ["calc_dev_binary", "scan"])
def test_any_layout_gives_the_fortran_result(layout, entry, rng):
    big = rng.normal(size=(40, 30))
    view = {
        "C order": lambda: np.ascontiguousarray(big),
        "row and column strides": lambda: big[::2, 1::3],
        "reversed columns": lambda: big[:, ::-1],
        "nested lists": lambda: big.tolist(),
    }[layout]()
    x = np.asfortranarray(np.asarray(view))
    prob = logistic_problem(rng, x.shape[0], x.shape[1])
    want = quillet.calc_dev_binary(**{**prob, "x": x})
    got = ENTRY_POINTS[entry](**{**prob, "x": view})
    assert_same_result(got, want)


@pytest.mark.parametrize("name", ["y", "mu", "eta", "var_w", "w", "penalty"])
def test_scalars_stand_for_constant_vectors(name, rng):
    prob = logistic_problem(rng, 12, 4)
    length = 4 if name == "penalty" else 12
    want = quillet.calc_dev_binary(**{**prob, name: np.full(length, 0.375)})
    got = quillet.calc_dev_binary(**{**prob, name: 0.375})
    assert_same_result(got, want)


def test_strided_vectors_are_read_by_element(rng):
    prob = logistic_problem(rng, 12, 4)
    strided = np.repeat(prob["w"], 2)[::2]  # same values, stride 16 bytes
    assert_same_result(quillet.calc_dev_binary(**{**prob, "w": strided}),
                       quillet.calc_dev_binary(**prob))


def test_inputs_are_left_alone(rng):
    prob = logistic_problem(rng, 12, 4)
    copies = {k: v.copy() for k, v in prob.items()}
    quillet.scan(**prob, threads=2)
    for k in prob:
        assert same_bits(prob[k], copies[k]), k
