"""The generated studies that tests, benchmarks and the demo share, and the
PLINK filesets written from them."""

import numpy as np
import pytest

from quillet import testing


def test_generator_is_reproducible():
    a = testing.make_genotypes(300, 2500, causal=4, seed=5)
    b = testing.make_genotypes(300, 2500, causal=4, seed=5)
    c = testing.make_genotypes(300, 2500, causal=4, seed=6)
    for name in ("x", "y", "covariates", "maf", "causal", "effects"):
        assert np.array_equal(getattr(a, name), getattr(b, name)), name
    assert not np.array_equal(a.x, c.x)


def test_generated_genotypes():
    d = testing.make_genotypes(4000, 1500, causal=10, seed=2)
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
    d = testing.make_genotypes(2000, 300, causal=3, seed=2, missing=0.01)
    share = np.isnan(d.x).mean()
    assert 0.008 < share < 0.012
    assert set(np.unique(d.x[~np.isnan(d.x)])) <= {0.0, 1.0, 2.0}


def test_written_fileset_reads_back(tmp_path):
    # The written fileset is the generated study, missing calls included, in
    # the coding genetics tools use.
    from quillet import io
    data = testing.make_genotypes(50, 30, causal=2, seed=3, missing=0.05)
    ids = testing.write_fileset(data, str(tmp_path / "g"), chromosomes=3)
    bed = io.BedFileset(tmp_path / "g")
    got = bed.read(0, 30)
    assert np.array_equal(np.isnan(got), np.isnan(data.x))
    assert np.array_equal(got[~np.isnan(got)], data.x[~np.isnan(data.x)])
    assert list(bed.bim["ID"]) == ids and sorted(set(bed.bim["CHROM"].astype(str))) == ["1", "2", "3"]
    matched = io.match_samples(bed, tmp_path / "g.pheno", covar=tmp_path / "g.covar")
    assert matched.coding == "1/2" and np.array_equal(matched.y, data.y)
    np.testing.assert_allclose(matched.covariates, data.covariates, atol=0.005)


def test_study_with_rare_variants_and_few_cases():
    d = testing.make_study(20000, 300, maf=(0.002, 0.05), case_share=0.03, causal=3,
                           causal_maf=(0.005, 0.01), causal_or=(4.0, 6.0), missing=0.01, seed=4)
    assert np.all((d.maf >= 0.002) & (d.maf <= 0.05))
    assert np.all((d.maf[d.causal] >= 0.005) & (d.maf[d.causal] <= 0.01))
    assert np.all((np.exp(d.effects) >= 4.0) & (np.exp(d.effects) <= 6.0))
    assert 0.02 < d.y.mean() < 0.045  # the causal variants add a few cases
    assert 0.009 < np.isnan(d.x).mean() < 0.011
    f = np.nanmean(d.x, axis=0) / 2
    assert np.all(np.abs(f - d.maf) < 5 * np.sqrt(d.maf / 20000) + 1e-4)
    # Carriers of a causal variant are cases far more often than others.
    for j in d.causal:
        carriers = d.x[:, j] > 0
        assert d.y[carriers].mean() > 2 * d.y[~carriers].mean()


def test_bed_writer_against_an_independent_reader(tmp_path):
    bed_reader = pytest.importorskip("bed_reader")
    rng = np.random.default_rng(9)
    x = rng.integers(0, 3, size=(13, 5)).astype(float)  # 13 samples: a partial last byte
    x[rng.random(x.shape) < 0.2] = np.nan
    testing.write_bed(tmp_path / "x.bed", x)
    assert (tmp_path / "x.bed").stat().st_size == 3 + 4 * 5
    got = bed_reader.open_bed(tmp_path / "x.bed", iid_count=13, sid_count=5,
                              count_A1=True).read(dtype="float64")
    np.testing.assert_array_equal(got, x)
    with pytest.raises(ValueError, match="allele counts must be 0, 1, 2 or NaN"):
        testing.write_bed(tmp_path / "y.bed", np.array([[0.0, 3.0]]))


def test_large_study_is_written_as_it_is_drawn(tmp_path):
    # Written a block at a time, read back by an independent reader: Hardy-
    # Weinberg counts with their missing share, and a phenotype the causal
    # variants drive.
    bed_reader = pytest.importorskip("bed_reader")
    from quillet import io

    causal = testing.write_large_study(str(tmp_path / "s"), 3000, 2500, causal=3, seed=4,
                                       missing=0.01)
    x = bed_reader.open_bed(tmp_path / "s.bed", count_A1=True).read(dtype="float64")
    assert x.shape == (3000, 2500) and 0.008 < np.isnan(x).mean() < 0.012
    m = io.match_samples(io.BedFileset(tmp_path / "s"), tmp_path / "s.pheno",
                         covar=tmp_path / "s.covar")
    assert m.coding == "1/2" and 0.3 < m.y.mean() < 0.5 and len(causal) == 3
    res = __import__("quillet").adjusted_scan(x[m.samples], m.y, covariates=m.covariates)
    assert set(np.argsort(-res.log10p)[:3]) == set(causal)
