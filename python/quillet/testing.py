"""Generated studies whose truth is known, and PLINK filesets written from them.

The package's tests, benchmarks and demo share these, so that a study is
written once: genotypes in Hardy-Weinberg proportions, age and sex as
covariates, a chosen share of cases and a few causal variants of chosen
frequency and effect, written as genetics tools keep them (a PLINK 1 binary
fileset, a phenotype table coded 1/2 and a covariate table).

    from quillet.testing import make_study, write_fileset
    study = make_study(5000, 20000, maf=(0.002, 0.05), case_share=0.03,
                       causal=5, causal_maf=(0.005, 0.01), causal_or=(4, 6.6))
    ids = write_fileset(study, "/tmp/rare")      # /tmp/rare.bed/.bim/.fam/.pheno/.covar
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np

# Columns are generated in blocks of this many so that the stream of random
# numbers, and hence the data, depends on the seed and the size only.
_GEN_BLOCK = 1024

COVARIATE_NAMES = ["age", "sex"]

# PLINK 1 .bed: magic bytes and variant-major mode; 2-bit codes per call for
# 0, 1 and 2 copies of A1 and for a missing call.
_BED_MAGIC = b"\x6c\x1b\x01"
_CODE_FOR_COUNT = np.array([3, 2, 0], dtype=np.uint8)
_CODE_MISSING = 1


@dataclass
class GenotypeData:
    x: np.ndarray           # (n, p) Fortran-ordered float64 allele counts, NaN = missing call
    y: np.ndarray           # 0/1 case status
    covariates: np.ndarray  # (n, 2): age in years, sex (0/1)
    maf: np.ndarray         # minor-allele frequency of each column
    causal: np.ndarray      # indices of the causal columns, sorted
    effects: np.ndarray     # their log odds ratios per allele


def _hardy_weinberg(rng: np.random.Generator, n: int, maf: np.ndarray) -> np.ndarray:
    """(n, p) Fortran-ordered allele counts drawn column block by block."""
    p = len(maf)
    x = np.empty((n, p), order="F")
    for a in range(0, p, _GEN_BLOCK):
        b = min(a + _GEN_BLOCK, p)
        f = maf[a:b, None].astype(np.float32)
        # Single-precision uniforms are plenty to split [0, 1) at two
        # thresholds, and halve the time of the largest step.
        u = rng.random((b - a, n), dtype=np.float32)
        # P(2 copies) = f^2, P(at least 1) = 1 - (1 - f)^2.
        block = x[:, a:b].T  # the transpose of a Fortran block is C-ordered rows
        np.less(u, 1.0 - (1.0 - f) ** 2, out=block, casting="unsafe")
        block += u < f * f
    return x


def _drop_calls(rng: np.random.Generator, x: np.ndarray, missing: float) -> None:
    if missing <= 0.0:
        return
    for a in range(0, x.shape[1], _GEN_BLOCK):
        block = x[:, a:a + _GEN_BLOCK]
        block[rng.random(block.shape, dtype=np.float32) < missing] = np.nan


def _common_variants(rng: np.random.Generator, p: int, causal: int):
    """Frequencies skewed towards rare variants, and the causal columns with
    their log odds ratios (see :func:`make_genotypes`)."""
    maf = 0.01 + 0.49 * rng.beta(1.0, 2.0, size=p)
    k = min(causal, p)
    causal_idx = np.sort(rng.choice(p, size=k, replace=False))
    maf[causal_idx] = rng.uniform(0.2, 0.5, size=k)
    effects = rng.uniform(0.3, 0.5, size=k) * rng.choice([-1.0, 1.0], size=k)
    return maf, causal_idx, effects


def make_genotypes(n: int, p: int, causal: int = 10, seed: int = 1,
                   missing: float = 0.0) -> GenotypeData:
    """A balanced study of common variants with ``causal`` causal columns.

    Minor-allele frequencies follow a distribution skewed towards rare variants
    (0.01 + 0.49 * Beta(1, 2)), as in real marker panels. Causal columns get a
    common allele (frequency 0.2 to 0.5) and a log odds ratio of 0.3 to 0.5 per
    allele with a random sign: odds ratios 1.35 to 1.65, each detectable at
    n = 5,000 but none dominant. Age (40 to 80) and sex raise the risk too,
    by 0.03 per year and 0.4. About 40% of samples are cases. A share
    ``missing`` of the calls is then set to NaN, as genotyping leaves them.
    """
    rng = np.random.default_rng(seed)
    maf, causal_idx, effects = _common_variants(rng, p, causal)
    x = _hardy_weinberg(rng, n, maf)
    age = rng.uniform(40.0, 80.0, size=n)
    sex = rng.integers(0, 2, size=n).astype(np.float64)
    centred = x[:, causal_idx] - 2.0 * maf[causal_idx]
    eta = np.log(0.4 / 0.6) + centred @ effects + 0.03 * (age - 60.0) + 0.4 * (sex - 0.5)
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-eta))).astype(np.float64)
    _drop_calls(rng, x, missing)
    return GenotypeData(x, y, np.column_stack([age, sex]), maf, causal_idx, effects)


def _intercept_for_share(eta: np.ndarray, share: float) -> float:
    """The intercept that makes the expected share of cases ``share``."""
    lo, hi = -40.0, 40.0
    for _ in range(200):  # bisection: the mean of expit rises with the intercept
        mid = 0.5 * (lo + hi)
        if np.mean(1.0 / (1.0 + np.exp(-(eta + mid)))) < share:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def make_study(n: int, p: int, *, maf: tuple[float, float] = (0.002, 0.05),
               case_share: float = 0.03, causal: int = 0,
               causal_maf: tuple[float, float] = (0.005, 0.01),
               causal_or: tuple[float, float] = (4.0, 6.6), missing: float = 0.01,
               seed: int = 1) -> GenotypeData:
    """A case/control study with rare variants and few cases, as real ones are.

    Minor-allele frequencies are uniform on ``maf``; ``causal`` columns get a
    frequency uniform on ``causal_maf`` and an odds ratio per allele uniform on
    ``causal_or`` (risk-raising). Age (40 to 80, 0.03 per year) and sex (0.4)
    shift the risk; the intercept is set so that the expected share of cases
    is ``case_share``. A share ``missing`` of the calls is left missing.
    """
    rng = np.random.default_rng(seed)
    freq = rng.uniform(maf[0], maf[1], size=p)
    k = min(causal, p)
    causal_idx = np.sort(rng.choice(p, size=k, replace=False))
    freq[causal_idx] = rng.uniform(causal_maf[0], causal_maf[1], size=k)
    effects = np.log(rng.uniform(causal_or[0], causal_or[1], size=k))
    x = _hardy_weinberg(rng, n, freq)
    age = rng.uniform(40.0, 80.0, size=n)
    sex = rng.integers(0, 2, size=n).astype(np.float64)
    eta = x[:, causal_idx] @ effects + 0.03 * (age - 60.0) + 0.4 * (sex - 0.5)
    eta += _intercept_for_share(eta, case_share)
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-eta))).astype(np.float64)
    _drop_calls(rng, x, missing)
    return GenotypeData(x, y, np.column_stack([age, sex]), freq, causal_idx, effects)


def _packed(counts: np.ndarray) -> bytes:
    """Variant-major .bed bytes of (variants, samples) A1 counts, -1 missing."""
    m, n = counts.shape
    width = (n + 3) // 4
    codes = np.zeros((m, 4 * width), dtype=np.uint8)
    codes[:, :n] = np.where(counts < 0, _CODE_MISSING, _CODE_FOR_COUNT[np.maximum(counts, 0)])
    quads = codes.reshape(m, width, 4)
    return (quads[..., 0] | (quads[..., 1] << 2) | (quads[..., 2] << 4)
            | (quads[..., 3] << 6)).astype(np.uint8).tobytes()


def write_bed(path: str | Path, x: np.ndarray) -> None:
    """Writes allele counts (n samples by p variants: 0, 1, 2, NaN missing) as
    a PLINK 1 variant-major .bed, the count being of the .bim's A1 allele."""
    n, p = x.shape
    with open(path, "wb") as f:
        f.write(_BED_MAGIC)
        for a in range(0, p, _GEN_BLOCK):
            block = np.asarray(x[:, a:a + _GEN_BLOCK], dtype=np.float64).T  # (variants, samples)
            missing = np.isnan(block)
            counts = np.where(missing, 0, block)
            if ((counts != 0) & (counts != 1) & (counts != 2)).any():
                raise ValueError("allele counts must be 0, 1, 2 or NaN")
            f.write(_packed(np.where(missing, -1, counts).astype(np.int8)))


def write_large_study(prefix: str, n: int, p: int, causal: int = 10, seed: int = 1,
                      missing: float = 0.005, chromosomes: int = 22) -> list[int]:
    """The study of :func:`make_genotypes` (the same model, other draws),
    written straight to PREFIX.bed/.bim/.fam/.pheno/.covar a block of
    variants at a time, so that filesets larger than memory can be made.
    Returns the causal variants' indices."""
    rng = np.random.default_rng(seed)
    maf, causal_idx, effects = _common_variants(rng, p, causal)
    age = rng.uniform(40.0, 80.0, size=n)
    sex = rng.integers(0, 2, size=n).astype(np.float64)
    eta = np.log(0.4 / 0.6) + 0.03 * (age - 60.0) + 0.4 * (sex - 0.5)
    with open(prefix + ".bed", "wb") as f:
        f.write(_BED_MAGIC)
        for a in range(0, p, _GEN_BLOCK):
            b = min(a + _GEN_BLOCK, p)
            freq = maf[a:b, None].astype(np.float32)
            u = rng.random((b - a, n), dtype=np.float32)
            counts = (u < 1.0 - (1.0 - freq) ** 2).astype(np.int8)
            counts += u < freq * freq
            for j in np.flatnonzero((causal_idx >= a) & (causal_idx < b)):
                c = causal_idx[j]
                eta += effects[j] * (counts[c - a] - 2.0 * maf[c])
            if missing > 0.0:
                counts[rng.random((b - a, n), dtype=np.float32) < missing] = -1
            f.write(_packed(counts))
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-eta))).astype(np.float64)
    study = GenotypeData(np.empty((n, 0)), y, np.column_stack([age, sex]), maf, causal_idx,
                         effects)
    _write_tables(study, prefix, p, chromosomes, bed=False)
    return [int(c) for c in causal_idx]


def write_fileset(data: GenotypeData, prefix: str, chromosomes: int = 22) -> list[str]:
    """Writes ``data`` as genetics tools keep it: PREFIX.bed/.bim/.fam (PLINK 1
    binary fileset, missing calls as missing), PREFIX.pheno (case/control
    coded 1/2, PLINK's habit) and PREFIX.covar (age, sex), both keyed by FID
    and IID. Variants are spread over ``chromosomes`` chromosomes in
    increasing position. Returns the variant IDs."""
    return _write_tables(data, prefix, data.x.shape[1], chromosomes, bed=True)


def _write_tables(data: GenotypeData, prefix: str, p: int, chromosomes: int,
                  bed: bool) -> list[str]:
    n = len(data.y)
    fid = [f"fam{i // 2 + 1}" for i in range(n)]  # two samples a family
    iid = [f"s{i + 1}" for i in range(n)]
    chrom = 1 + (np.arange(p) * chromosomes) // max(p, 1)
    first = np.searchsorted(chrom, chrom)          # each chromosome's first variant
    pos = 10_000 + 20_000 * (np.arange(p) - first)
    ids = [f"rs{100_000 + j}" for j in range(p)]
    rng = np.random.default_rng(0)
    alleles = np.array(list("ACGT"))
    a1 = alleles[rng.integers(0, 4, p)]
    a2 = alleles[(np.searchsorted(alleles, a1) + rng.integers(1, 4, p)) % 4]
    if bed:
        write_bed(prefix + ".bed", data.x)
    with open(prefix + ".bim", "w") as f:
        f.writelines(f"{c}\t{v}\t0\t{q}\t{x1}\t{x2}\n"
                     for c, v, q, x1, x2 in zip(chrom, ids, pos, a1, a2))
    sex = (data.covariates[:, 1] + 1).astype(int)
    with open(prefix + ".fam", "w") as f:
        f.writelines(f"{a} {b} 0 0 {s} -9\n" for a, b, s in zip(fid, iid, sex))
    with open(prefix + ".pheno", "w") as f:
        f.write("FID\tIID\tcase\n")
        f.writelines(f"{a}\t{b}\t{int(v) + 1}\n" for a, b, v in zip(fid, iid, data.y))
    with open(prefix + ".covar", "w") as f:
        f.write("FID\tIID\tage\tsex\n")
        f.writelines(f"{a}\t{b}\t{age:.2f}\t{int(s)}\n"
                     for a, b, (age, s) in zip(fid, iid, data.covariates))
    return ids


def exact_forward(x, y, steps: int, base=None) -> tuple[list[int], list[float]]:
    """Exact forward selection by statsmodels refits, the reference the
    package's selection is held to: from the intercept and the columns of
    ``base``, refit every candidate and keep the one with the smallest
    deviance. Returns the columns chosen and the deviance after each step."""
    import statsmodels.api as sm

    n, p = x.shape
    z = np.ones((n, 1)) if base is None else np.column_stack([np.ones(n), base])
    chosen, deviances = [], []
    for _ in range(steps):
        best = None
        for j in range(p):
            if j in chosen:
                continue
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                dev = sm.GLM(y, np.column_stack([z, x[:, j]]), family=sm.families.Binomial()
                             ).fit(tol=1e-13, maxiter=200).deviance
            if best is None or dev < best[1]:
                best = (j, dev)
        chosen.append(best[0])
        deviances.append(best[1])
        z = np.column_stack([z, x[:, best[0]]])
    return chosen, deviances
