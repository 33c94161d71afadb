"""The Dask scan: any chunking, any scheduler, the bits of the in-memory scan."""

import os

import dask
import dask.array as da
import numpy as np
import pytest

import quillet
import quillet.dask
from conftest import assert_same_result, logistic_problem, same_bits


@pytest.fixture
def problem(rng):
    prob = logistic_problem(rng, 151, 230, genotypes=False)
    prob["x"][7, 11] = np.inf
    return prob


CHUNKINGS = {
    "column chunks": lambda x: da.from_array(x, chunks=(-1, 37)),
    "one chunk": lambda x: da.from_array(x, chunks=-1),
    "rows split too": lambda x: da.from_array(x, chunks=(40, 50)),
    "C-ordered source": lambda x: da.from_array(np.ascontiguousarray(x), chunks=(-1, 64)),
    "one column per chunk": lambda x: da.from_array(x[:, :20], chunks=(-1, 1)),
    "integer array": lambda x: da.from_array(
        np.where(np.isfinite(x), np.round(x), 0).astype(np.int16), chunks=(-1, 99)),
    "built lazily": lambda x: da.from_array(x, chunks=(-1, 60)) * 1.0,
}


def in_memory(xd, prob):
    return quillet.scan(**{**prob, "x": xd.compute()}, threads=2)


@pytest.mark.parametrize("chunking", CHUNKINGS)
@pytest.mark.parametrize("scheduler", ["threads", "sync"])
def test_matches_in_memory_scan(chunking, scheduler, problem):
    xd = CHUNKINGS[chunking](problem["x"])
    prob = {**problem, "penalty": problem["penalty"][:xd.shape[1]]}
    got = quillet.dask.scan(**{**prob, "x": xd}, scheduler=scheduler)
    assert_same_result(got, in_memory(xd, prob))


def test_lazy_result(problem):
    xd = da.from_array(problem["x"], chunks=(-1, 50))
    lazy = quillet.dask.scan(**{**problem, "x": xd}, compute=False)
    assert isinstance(lazy.dev, da.Array) and lazy.dev.chunks == ((50, 50, 50, 50, 30),)
    want = in_memory(xd, problem)
    assert same_bits(lazy.resid_w, want.resid_w)
    info, coef, dev = dask.compute(lazy.info, lazy.coef, lazy.dev)
    assert_same_result((lazy.resid_w, info, coef, dev), want)


def test_no_columns(problem):
    x = da.zeros((151, 0), chunks=(151, 1))
    got = quillet.dask.scan(**{**problem, "x": x, "penalty": np.empty(0)})
    assert same_bits(got.resid_w, (problem["y"] - problem["mu"]) * problem["w"])
    assert got.dev.shape == (0,)


# The Tornado that dask.distributed 2022.12 runs on warns about its own use.
@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_distributed_cluster(problem):
    # Two worker processes on loopback: tasks are pickled, shipped and run in
    # other interpreters, which load the library themselves.
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  silence_logs=40) as cluster, \
            distributed.Client(cluster) as client:
        xd = da.from_array(problem["x"], chunks=(-1, 23))
        got = quillet.dask.scan(**{**problem, "x": xd})
        assert_same_result(got, in_memory(xd, problem))
        # The work ran in the worker processes, not here.
        loaded = client.run(_library_loaded_here)
        assert len(loaded) == 2
        pids = [pid for pid, was_loaded in loaded.values() if was_loaded]
        assert pids and os.getpid() not in pids


def _library_loaded_here():
    import quillet._library
    return os.getpid(), quillet._library._lib is not None


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_adjusted_scan_on_a_cluster_gives_the_local_bits(tmp_path):
    # Every task scores its own columns of a file with their own penalties:
    # a task handed another chunk's penalties, or the chunk's penalties
    # shifted, shows in coef and in what follows from it.
    distributed = pytest.importorskip("distributed")
    from quillet.io import NpyMatrix
    from quillet.testing import make_study

    st = make_study(800, 300, maf=(0.01, 0.3), case_share=0.2, missing=0.02, seed=8)
    np.save(tmp_path / "x.npy", st.x)
    keep = np.flatnonzero(np.arange(800) % 7 != 3)
    source = NpyMatrix(tmp_path / "x.npy").subset(keep)
    penalty = np.random.default_rng(1).uniform(0.0, 50.0, 300)
    args = dict(covariates=st.covariates[keep], penalty=penalty, threads=2)
    local = quillet.adjusted_scan(source, st.y[keep], **args)
    with distributed.Client(processes=False, n_workers=2, threads_per_worker=1,
                            dashboard_address=None) as client:
        remote = quillet.adjusted_scan(source, st.y[keep], client=client,
                                       memory=16 * 800 * 40, **args)
    for name in ("coef", "dev", "info", "beta", "statistic", "mean", "case_sum"):
        assert same_bits(getattr(remote, name), getattr(local, name)), name
