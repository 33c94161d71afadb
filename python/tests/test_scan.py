"""The threaded scan: the same bits as one library call, without copying x."""

import threading

import numpy as np
import pytest

import quillet
import quillet._core as core
from conftest import assert_same_result, logistic_problem


@pytest.mark.parametrize("n, p", [(61, 97), (8, 1), (33, 2), (0, 5), (19, 0)])
@pytest.mark.parametrize("threads", [1, 2, 3, 8, 200])
def test_threads_give_one_call_bits(n, p, threads, rng):
    prob = logistic_problem(rng, n, p, genotypes=False)
    prob["x"][n // 2:, p // 3:p // 2] = np.nan  # special values in some blocks
    assert_same_result(quillet.scan(**prob, threads=threads), quillet.calc_dev_binary(**prob))


def test_default_thread_count(rng):
    prob = logistic_problem(rng, 50, 40)
    assert_same_result(quillet.scan(**prob), quillet.calc_dev_binary(**prob))


@pytest.fixture
def recorded_calls(monkeypatch):
    """Every library call of a scan: its x block and the thread it ran on."""
    calls = []
    real = core._raw_calc_dev_binary

    def spy(xf, *args):
        calls.append((xf, threading.get_ident()))
        real(xf, *args)

    monkeypatch.setattr(core, "_raw_calc_dev_binary", spy)
    return calls


def test_fortran_input_is_split_without_copies(recorded_calls, rng):
    prob = logistic_problem(rng, 300, 120)
    x = prob["x"]
    quillet.scan(**prob, threads=3)
    blocks = [xf for xf, _ in recorded_calls if xf.shape[1] > 0]
    assert len(blocks) == 3
    assert sum(b.shape[1] for b in blocks) == 120
    for b in blocks:
        assert b.base is x or b.base is x.base
        assert np.shares_memory(b, x)


def test_blocks_run_on_several_threads(recorded_calls, rng):
    prob = logistic_problem(rng, 64, 64)
    quillet.scan(**prob, threads=4)
    main = threading.get_ident()
    workers = {tid for xf, tid in recorded_calls if xf.shape[1] > 0}
    assert main not in workers and len(workers) >= 1


@pytest.mark.parametrize("start, stop, parts, want", [
    (0, 10, 3, [(0, 3), (3, 6), (6, 10)]),
    (5, 7, 4, [(5, 6), (6, 7)]),
    (0, 0, 2, []),
    (0, 4, 1, [(0, 4)]),
])
def test_split_columns(start, stop, parts, want):
    assert core.split_columns(start, stop, parts) == want


def test_concurrent_scans_do_not_interfere(rng):
    # Scans of different problems at once from several Python threads: each
    # must still get exactly its own single-call result.
    probs = [logistic_problem(rng, 80 + k, 50 + 3 * k, genotypes=False) for k in range(4)]
    want = [quillet.calc_dev_binary(**p) for p in probs]
    got = [None] * 4

    def work(k):
        for _ in range(5):
            got[k] = quillet.scan(**probs[k], threads=2)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for g, w in zip(got, want):
        assert_same_result(g, w)
