"""The demo: its data generator and a small end-to-end run."""

import numpy as np
import pytest

from quillet import demo


def test_generator_is_reproducible():
    a = demo.make_genotypes(300, 2500, causal=4, seed=5)
    b = demo.make_genotypes(300, 2500, causal=4, seed=5)
    c = demo.make_genotypes(300, 2500, causal=4, seed=6)
    for name in ("x", "y", "covariates", "maf", "causal", "effects"):
        assert np.array_equal(getattr(a, name), getattr(b, name)), name
    assert not np.array_equal(a.x, c.x)


def test_generated_genotypes():
    d = demo.make_genotypes(4000, 1500, causal=10, seed=2)
    assert d.x.shape == (4000, 1500) and d.x.flags.f_contiguous and d.x.dtype == np.float64
    assert set(np.unique(d.x)) <= {0.0, 1.0, 2.0}
    assert np.all((d.maf >= 0.01) & (d.maf <= 0.5))
    # Hardy-Weinberg allele counts: mean 2f and variance 2f(1 - f) per column,
    # within five standard errors.
    f = d.maf
    mean_se = np.sqrt(2 * f * (1 - f) / 4000)
    assert np.all(np.abs(d.x.mean(axis=0) - 2 * f) < 5 * mean_se)
    hom = (d.x == 2).mean(axis=0)
    assert np.all(np.abs(hom - f * f) < 5 * np.sqrt(f * f * (1 - f * f) / 4000) + 1e-3)
    assert len(d.causal) == 10 and np.all(np.diff(d.causal) > 0)
    assert np.all((np.abs(d.effects) >= 0.3) & (np.abs(d.effects) <= 0.5))
    assert 0.3 < d.y.mean() < 0.5
    age, sex = d.covariates.T
    assert age.min() >= 40 and age.max() <= 80 and set(np.unique(sex)) == {0.0, 1.0}


def test_missing_calls():
    d = demo.make_genotypes(2000, 300, causal=3, seed=2, missing=0.01)
    share = np.isnan(d.x).mean()
    assert 0.008 < share < 0.012
    assert set(np.unique(d.x[~np.isnan(d.x)])) <= {0.0, 1.0, 2.0}


def test_quick_run(tmp_path, capsys):
    png = tmp_path / "out" / "demo.png"
    png.parent.mkdir()
    assert demo.main(["--quick", "--columns", "800", "--png", str(png), "--no-progress",
                      "--threads", "2"]) == 0
    out = capsys.readouterr().out
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "4,000 samples x 800 columns" in out
    assert "Recovered " in out and " of 5 causal columns" in out
    assert "-> same path" in out
    assert out.count("-> agree (tolerance 1e-9)") == 2
    assert "Scans (" in out and "Final model:" in out


@pytest.mark.parametrize("argv, message", [
    (["--samples", "0"], "--samples must be at least 1"),
    (["--threads", "0"], "--threads must be at least 1"),
    (["--missing", "1"], "--missing must lie in [0, 1)"),
])
def test_bad_options(argv, message, capsys):
    with pytest.raises(SystemExit):
        demo.main(argv)
    assert message in capsys.readouterr().err
