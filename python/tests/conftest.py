"""Test setup: import the package from this checkout and share small helpers.

The library is found the way users find it: QUILLET_LIBRARY when set,
otherwise the build tree of this repository.
"""

import os
import sys
from pathlib import Path

import numpy as np
import pytest

PYTHON_DIR = Path(__file__).resolve().parents[1]
if str(PYTHON_DIR) not in sys.path:
    sys.path.insert(0, str(PYTHON_DIR))
# Worker processes (dask.distributed, subprocess checks) must import the same
# package.
os.environ["PYTHONPATH"] = os.pathsep.join(
    [str(PYTHON_DIR)] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])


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
