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
    out_dir = tmp_path / "study"
    assert demo.main(["--quick", "--columns", "800", "--dir", str(out_dir), "--no-progress",
                      "--threads", "2"]) == 0
    out = capsys.readouterr().out
    for name in ("select.path.png", "scan.manhattan.png", "scan.qq.png"):
        assert (out_dir / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", name
    for name in ("genotypes.bed", "select.selection.tsv", "select.model.tsv", "scan.tsv"):
        assert (out_dir / name).stat().st_size > 0, name
    assert "Generated 4,000 samples x 800 variants" in out
    assert "$ quillet select --bfile" in out and "$ quillet scan --bfile" in out
    assert "Recovered 5 of 5 causal variants" in out
    assert "-> same path" in out
    assert out.count("-> agree (tolerance 1e-9)") == 2


def test_written_fileset_reads_back(tmp_path):
    # The demo's fileset is the generated study, missing calls included, in
    # the coding genetics tools use.
    from quillet import io
    data = demo.make_genotypes(50, 30, causal=2, seed=3, missing=0.05)
    ids = demo.write_fileset(data, str(tmp_path / "g"), chromosomes=3)
    bed = io.BedFileset(tmp_path / "g")
    got = bed.read(0, 30)
    assert np.array_equal(np.isnan(got), np.isnan(data.x))
    assert np.array_equal(got[~np.isnan(got)], data.x[~np.isnan(data.x)])
    assert list(bed.bim["ID"]) == ids and sorted(set(bed.bim["CHROM"].astype(str))) == ["1", "2", "3"]
    matched = io.match_samples(bed, tmp_path / "g.pheno", covar=tmp_path / "g.covar")
    assert matched.coding == "1/2" and np.array_equal(matched.y, data.y)
    np.testing.assert_allclose(matched.covariates, data.covariates, atol=0.005)


@pytest.mark.parametrize("argv, message", [
    (["--samples", "0"], "--samples must be at least 1"),
    (["--threads", "0"], "--threads must be at least 1"),
    (["--missing", "1"], "--missing must lie in [0, 1)"),
])
def test_bad_options(argv, message, capsys):
    with pytest.raises(SystemExit):
        demo.main(argv)
    assert message in capsys.readouterr().err
