"""Test setup: the package under test and small shared helpers.

The tests import ``quillet`` as any user would: the copy installed in the
environment (what CI tests, from a wheel, with the library bundled inside),
or a checkout put first on the path by the caller
(``PYTHONPATH=python scripts/python.sh -m pytest python/tests``, which finds
the library in this repository's build trees). Nothing here touches sys.path,
so the tests cannot quietly run against a different copy than the one meant,
and subprocesses (dask.distributed workers, loader checks) import the same
one by themselves.

With QUILLET_TEST_INSTALLED=1 the session refuses to start unless ``quillet``
comes from the environment's site-packages and has loaded the library bundled
in it.
"""

import os
import sysconfig
from pathlib import Path

import numpy as np
import pytest

try:
    import quillet
except ImportError as err:  # pragma: no cover - a setup problem, not a test result
    raise pytest.UsageError(
        f"cannot import quillet ({err}): install it (pip install . from the repository root) "
        "or put the checkout first on the path (PYTHONPATH=python)") from err


def _installed_package_problems() -> list[str]:
    """Why the imported quillet is not an installed copy using its own library."""
    problems = []
    package = Path(quillet.__file__).resolve().parent
    site = {Path(sysconfig.get_paths()[key]).resolve() for key in ("purelib", "platlib")}
    if package.parent not in site:
        problems.append(f"quillet is imported from {package}, not from site-packages "
                        f"({', '.join(sorted(map(str, site)))})")
    if os.environ.get("QUILLET_LIBRARY"):
        problems.append("QUILLET_LIBRARY is set, so the bundled library would not be used")
    bundled = package / "libQuillet.so.1"
    used = Path(quillet.library().quillet_path)
    if used != bundled:
        problems.append(f"the library in use is {used}, not the bundled {bundled}")
    if not (package / "py.typed").is_file():
        problems.append(f"{package} has no py.typed")
    return problems


def pytest_configure(config):
    if os.environ.get("QUILLET_TEST_INSTALLED") == "1":
        problems = _installed_package_problems()
        if problems:
            raise pytest.UsageError("QUILLET_TEST_INSTALLED=1, but:\n  " + "\n  ".join(problems))


def same_bits(a, b) -> bool:
    """True when two float64 arrays hold identical bit patterns (NaNs, signed
    zeros and all)."""
    a = np.ascontiguousarray(a, dtype=np.float64)
    b = np.ascontiguousarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def same_values(a, b) -> bool:
    """Identical bits except that any NaN matches any NaN: IEEE 754 leaves
    open which NaN an operation on NaNs returns (x86 keeps the first
    operand's, and a compiler may order a product either way)."""
    a = np.where(np.isnan(a), np.nan, np.asarray(a, dtype=np.float64))
    b = np.where(np.isnan(b), np.nan, np.asarray(b, dtype=np.float64))
    return same_bits(a, b)


def assert_same_result(got, want):
    for name, g, w in zip(("resid_w", "info", "coef", "dev"), got, want):
        assert same_bits(g, w), f"{name} differs"


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


def logistic_problem(rng, n, p, *, genotypes=True):
    """A current logistic fit and candidate columns, as the scans take them."""
    if genotypes:
        x = rng.integers(0, 3, size=(n, p)).astype(np.float64)
    else:
        x = rng.normal(size=(n, p)) * rng.uniform(0.1, 3.0, size=p)
    eta = rng.normal(-0.3, 0.8, size=n)
    mu = 1.0 / (1.0 + np.exp(-eta))
    y = (rng.random(n) < mu).astype(np.float64)
    w = rng.uniform(0.5, 2.0, size=n)
    penalty = rng.uniform(0.0, 1.0, size=p)
    return dict(x=np.asfortranarray(x), y=y, mu=mu, eta=eta, var_w=mu * (1 - mu), w=w,
                penalty=penalty)


def breast_cancer(standardise: bool = False):
    """scikit-learn's breast-cancer data: 569 rows by 30 columns on scales from
    1e-3 to 1e3 (or each column standardised), and y = 1 for benign."""
    from sklearn.datasets import load_breast_cancer

    data = load_breast_cancer()
    x = np.asarray(data.data, dtype=np.float64)
    if standardise:
        x = (x - x.mean(axis=0)) / x.std(axis=0)
    return x, data.target.astype(np.float64)
