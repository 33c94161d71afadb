"""quillet.io: PLINK 1 filesets, .npy matrices, phenotype and covariate tables.

Filesets are written by bed-reader's own writer from generated genotypes;
the committed tiny fileset under data/ is packed bit by bit by
data/make_tiny.py instead, so reading it checks the reader against the
format (which allele is counted, bit order) and not only against bed-reader.
"""

import importlib.util
import subprocess
import sys
from pathlib import Path

import warnings

import numpy as np
import pytest

pytest.importorskip("pandas")
bed_reader = pytest.importorskip("bed_reader")

from quillet.io import (BedFileset, InputError, NpyMatrix, match_samples,  # noqa: E402
                        read_table)

DATA = Path(__file__).resolve().parent / "data"
N, P = 13, 11  # 13 samples: each variant's last .bed byte is padded


def _load_make_tiny():
    spec = importlib.util.spec_from_file_location("make_tiny", DATA / "make_tiny.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


make_tiny = _load_make_tiny()


@pytest.fixture(scope="module")
def genotypes():
    """A1 counts with about one call in eight missing."""
    rng = np.random.default_rng(7)
    g = rng.integers(0, 3, size=(N, P)).astype(np.float64)
    g[rng.random((N, P)) < 0.12] = np.nan
    assert np.isnan(g).any() and (g == 2).any()
    return g


# FIDs with leading zeros and IIDs repeated across families: matching must
# keep IDs as written and use both.
FIDS = [f"{i // 2:03d}" for i in range(N)]
IIDS = [str(i % 2 + 1) for i in range(N)]


def _write_fileset(path: Path, g: np.ndarray) -> Path:
    bed_reader.to_bed(path.with_suffix(".bed"), g, properties={"fid": FIDS, "iid": IIDS},
                      count_A1=True)
    return path


@pytest.fixture
def prefix(tmp_path, genotypes):
    return _write_fileset(tmp_path / "geno", genotypes)


def _write(path: Path, text: str) -> Path:
    path.write_text(text)
    return path


def _table(header: str, rows) -> str:
    return header + "\n" + "".join(" ".join(map(str, r)) + "\n" for r in rows)


# --- reading genotypes -------------------------------------------------------

@pytest.fixture(params=["bed", "npy C order", "npy F order"])
def source(request, prefix, genotypes, tmp_path):
    """The same genotypes behind each reader."""
    if request.param == "bed":
        with BedFileset(prefix) as fs:
            yield fs
        return
    order = "C" if "C order" in request.param else "F"
    np.save(tmp_path / "g.npy", np.array(genotypes, order=order))
    with NpyMatrix(tmp_path / "g.npy") as m:
        yield m


READS = [  # start, stop, samples
    (0, P, None),
    (3, 7, None),
    (P - 1, P, None),
    (0, P, np.arange(N)[::-1]),
    (2, 9, [12, 0, 5, 5, 7]),  # any order, repeats allowed
    (4, 4, None),
    (0, 3, np.array([], dtype=np.int64)),
    (1, 5, np.array([3, 1], dtype=np.uint32)),
]


@pytest.mark.parametrize("start, stop, samples", READS)
def test_read_returns_the_written_counts(source, genotypes, start, stop, samples):
    got = source.read(start, stop, samples=samples)
    rows = slice(None) if samples is None else np.asarray(samples, dtype=np.intp)
    want = genotypes[rows, start:stop]
    assert got.dtype == np.float64 and got.flags.f_contiguous
    assert got.shape == want.shape
    np.testing.assert_array_equal(got, want)  # NaN where NaN


def test_sizes(source):
    assert (source.n_samples, source.n_variants) == (N, P)


def test_pickled_readers_reopen_where_they_land(source, genotypes):
    # How a Dask worker gets its reader: without the open handle or a copy of
    # the data, reading the same counts after unpickling.
    import pickle
    source.read(0, 2)  # an open handle must not travel
    blob = pickle.dumps(source)
    if isinstance(source, NpyMatrix):  # the path, not the mapped matrix
        assert len(blob) < genotypes.nbytes // 2
    back = pickle.loads(blob)
    np.testing.assert_array_equal(back.read(1, 6, [4, 2]), genotypes[[4, 2], 1:6])
    assert (back.n_samples, back.n_variants) == (N, P)
    if isinstance(source, BedFileset):  # the tables come back when asked for
        assert back.bim.equals(source.bim) and back.fam.equals(source.fam)


@pytest.mark.parametrize("start, stop, samples, error, match", [
    (-1, 2, None, ValueError, "not within"),
    (3, 2, None, ValueError, "not within"),
    (0, P + 1, None, ValueError, "not within"),
    (0.0, 2, None, TypeError, "integers"),
    (0, 2, [0, N], ValueError, f"row {N}"),
    (0, 2, [-1], ValueError, "row -1"),
    (0, 2, np.ones(N, dtype=bool), TypeError, "boolean mask"),
    (0, 2, [[0, 1]], TypeError, "1-D"),
    (0, 2, [0.0, 1.0], TypeError, "integer"),
])
def test_read_refuses_bad_arguments(source, start, stop, samples, error, match):
    with pytest.raises(error, match=match):
        source.read(start, stop, samples=samples)


def test_fileset_tables_and_reopening(prefix, genotypes):
    with BedFileset(prefix.with_suffix(".bed")) as fs:  # a file's path works as the prefix
        assert list(fs.fam.FID) == FIDS and list(fs.fam.IID) == IIDS
        assert list(fs.bim.columns) == ["CHROM", "ID", "CM", "POS", "A1", "A2"]
        assert fs.bim.POS.dtype == np.int64 and fs.bim.CM.dtype == np.float64
        first = fs.read(0, P)
    # close() only lets the handle go; reading again opens a new one.
    np.testing.assert_array_equal(fs.read(0, P), first)
    np.testing.assert_array_equal(first, genotypes)


def test_int8_npy_reads_as_float(tmp_path, genotypes):
    counts = np.nan_to_num(genotypes, nan=0).astype(np.int8)
    np.save(tmp_path / "g.npy", counts)
    got = NpyMatrix(tmp_path / "g.npy").read(2, 5, samples=[1, 0])
    assert got.dtype == np.float64 and got.flags.f_contiguous
    np.testing.assert_array_equal(got, counts[[1, 0], 2:5])


def test_closed_npy_matrix_says_so(tmp_path, genotypes):
    np.save(tmp_path / "g.npy", genotypes)
    m = NpyMatrix(tmp_path / "g.npy")
    m.close()
    with pytest.raises(ValueError, match="closed"):
        m.read(0, 1)


def _replace(path: Path, data) -> None:
    if isinstance(data, str):
        path.write_text(data)
    else:
        path.write_bytes(data)


def _bed_bytes(prefix: Path) -> bytes:
    return prefix.with_suffix(".bed").read_bytes()


# Each: how to spoil a good fileset, the file the message must name, and what
# it must say.
BAD_FILESETS = {
    "no .bed": (lambda p: p.with_suffix(".bed").unlink(), ".bed", "no such .bed file"),
    "no .bim": (lambda p: p.with_suffix(".bim").unlink(), ".bim", "no such .bim file"),
    "no .fam": (lambda p: p.with_suffix(".fam").unlink(), ".fam", "no such .fam file"),
    "sample-major .bed": (
        lambda p: _replace(p.with_suffix(".bed"), b"\x6c\x1b\x00" + _bed_bytes(p)[3:]),
        ".bed", r"not a PLINK 1 variant-major \.bed file \(magic bytes 0x6c 0x1b 0x00"),
    "not a .bed": (lambda p: _replace(p.with_suffix(".bed"), b"GIF89a" + bytes(40)), ".bed",
                   "magic bytes 0x47 0x49 0x46"),
    "empty .bed": (lambda p: _replace(p.with_suffix(".bed"), b""), ".bed",
                   "magic bytes none"),
    "truncated .bed": (lambda p: _replace(p.with_suffix(".bed"), _bed_bytes(p)[:-1]), ".bed",
                       f"size is {3 + 4 * P - 1} bytes.*imply {3 + 4 * P}"),
    ".bed too long": (lambda p: _replace(p.with_suffix(".bed"), _bed_bytes(p) + b"\0"),
                      ".bed", f"size is {3 + 4 * P + 1} bytes"),
    ".bim has an extra line": (
        lambda p: _replace(p.with_suffix(".bim"),
                           p.with_suffix(".bim").read_text() + "1\textra\t0\t99\tA\tC\n"),
        ".bed", f"{P + 1} variants, {N} samples"),
    ".fam lacks a line": (
        lambda p: _replace(p.with_suffix(".fam"),
                           "".join(p.with_suffix(".fam").read_text().splitlines(True)[1:])),
        ".bed", f"{P} variants, {N - 1} samples"),
    ".fam has 5 columns": (
        lambda p: _replace(p.with_suffix(".fam"), "a b 0 0 1\n" * N), ".fam",
        "has 6 columns, this one has 5"),
    ".fam has a short line": (
        lambda p: _replace(p.with_suffix(".fam"), "a b 0 0 1 1\n\nc d 0 0 1\n" + "e f 0 0 1 1\n"
                           * (N - 2)), ".fam", "line 3 has 5 fields, expected 6"),
    ".fam has a long line": (
        lambda p: _replace(p.with_suffix(".fam"), "a b 0 0 1 1\nc d 0 0 1 1 7\n"), ".fam",
        "line 2, saw 7"),
    ".bim position is not an integer": (
        lambda p: _replace(p.with_suffix(".bim"), "1 rs1 0 12.5 A C\n" * P), ".bim",
        "line 1 has POS '12.5', which is not an integer"),
    ".bim is empty": (lambda p: _replace(p.with_suffix(".bim"), ""), ".bim", "empty"),
}


@pytest.mark.parametrize("spoil, file, match", BAD_FILESETS.values(), ids=BAD_FILESETS.keys())
def test_bad_filesets_are_refused(prefix, spoil, file, match):
    spoil(prefix)
    with pytest.raises(InputError, match=match) as err:
        BedFileset(prefix)
    message = str(err.value)
    assert message.startswith(str(prefix.with_suffix(file)) + ":") and "\n" not in message


@pytest.mark.parametrize("write, match", [
    (lambda p: None, "no such .npy file"),
    (lambda p: p.write_text("FID IID\n"), "not a NumPy .npy file"),
    (lambda p: np.save(p, np.zeros(5)), r"shape \(5,\)"),
    (lambda p: np.save(p, np.array([["a", "b"]])), "expected numbers"),
], ids=["missing", "text", "1-D", "strings"])
def test_bad_npy_files_are_refused(tmp_path, write, match):
    path = tmp_path / "m.npy"
    write(path)
    with pytest.raises(InputError, match=match) as err:
        NpyMatrix(path)
    assert str(err.value).startswith(f"{path}:")


# --- tables ------------------------------------------------------------------

def test_read_table_keeps_ids_and_raw_values(tmp_path):
    path = _write(tmp_path / "t.txt", "#FID\tIID  a b   c\n"
                  "007 1\tNA -9 yes\n\n"
                  "7 1 1.5 nan -9\n"
                  "7 2 2 3 NA\n")
    t = read_table(path)
    assert list(t.index) == [("007", "1"), ("7", "1"), ("7", "2")]
    assert list(t.index.names) == ["FID", "IID"]
    np.testing.assert_array_equal(t["a"].to_numpy(), [np.nan, 1.5, 2.0])
    np.testing.assert_array_equal(t["b"].to_numpy(), [-9.0, np.nan, 3.0])
    assert list(t["c"]) == ["yes", "-9", "NA"]  # not numeric: every value as written
    assert t.attrs["path"] == str(path)
    picked = read_table(path, columns=["b", "a"])
    assert list(picked.columns) == ["b", "a"]
    assert list(read_table(path, columns="c").columns) == ["c"]


# A fileset sample's phenotype under each coding: (values in .fam order, y
# with NaN where the sample is dropped, coding).
CODINGS = {
    "0/1 with NA and -9": (["0", "1", "NA", "-9", "1", "0", "nan"],
                           [0, 1, np.nan, np.nan, 1, 0, np.nan], "0/1"),
    "1/2 with -9 and NA": (["1", "2", "NA", "-9", "2", "NA", "1"],
                           [0, 1, np.nan, np.nan, 1, np.nan, 0], "1/2"),
    "-9 is missing next to 0/1": (["-9", "1", "0", "0", "1", "1", "0"],
                                  [np.nan, 1, 0, 0, 1, 1, 0], "0/1"),
    # As PLINK reads it: a 2 makes the column 1/2-coded, and then 0 is missing.
    "0 is missing next to 1/2": (["1", "2", "0", "1", "0", "2", "-9"],
                                 [0, 1, np.nan, 0, np.nan, 1, np.nan], "1/2"),
}


@pytest.mark.parametrize("values, y, coding", CODINGS.values(), ids=CODINGS.keys())
def test_binary_codings(prefix, tmp_path, values, y, coding):
    k = len(values)
    pheno = _write(tmp_path / "p.txt", _table("FID IID trait",
                                              zip(FIDS[:k], IIDS[:k], values)))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        m = match_samples(BedFileset(prefix), pheno)
    said = " ".join(str(w.message) for w in caught)
    zeros = values.count("0") if coding == "1/2" else 0
    assert (f"its {zeros} value(s) 0 are read as missing" in said) == bool(zeros)
    y = np.array(y, dtype=float)
    kept = np.flatnonzero(~np.isnan(y))
    np.testing.assert_array_equal(m.samples, kept)
    np.testing.assert_array_equal(m.y, y[kept])
    assert m.coding == coding and m.pheno_name == "trait"
    assert m.dropped == {"not in phenotype file": N - k,
                         "missing phenotype": int(np.isnan(y).sum()),
                         "missing covariate": 0}
    assert m.covariates is None and m.covariate_names == []


def test_samples_are_matched_by_fid_and_iid_in_fileset_order(prefix, tmp_path, genotypes):
    rng = np.random.default_rng(3)
    status = rng.integers(0, 2, size=N).astype(float)
    status[:2] = [0, 1]
    age = rng.uniform(20, 80, size=N).round(1)
    pc1 = rng.normal(size=N).round(4)
    # Phenotypes in reverse order, without samples 4 and 9, with a sample in
    # no fileset and one whose IID exists but under another FID.
    rows = [(FIDS[i], IIDS[i], 9.5, int(status[i])) for i in reversed(range(N)) if i not in (4, 9)]
    rows += [("999", "1", 1.0, 1), ("006", "2", 1.0, 0)]
    pheno = _write(tmp_path / "p.txt", _table("FID IID height status", rows))
    # Covariates shuffled, without sample 2, and a missing PC for sample 6.
    order = rng.permutation(N)
    crow = [(FIDS[i], IIDS[i], age[i], "NA" if i == 6 else pc1[i], "b") for i in order if i != 2]
    covar = _write(tmp_path / "c.txt", _table("FID\tIID\tage\tpc1\tbatch", crow))

    fs = BedFileset(prefix)
    m = match_samples(fs, pheno, pheno_name="status", covar=covar, covar_names=["pc1", "age"])
    kept = np.array([i for i in range(N) if i not in (2, 4, 6, 9)])
    np.testing.assert_array_equal(m.samples, kept)
    np.testing.assert_array_equal(m.y, status[kept])
    np.testing.assert_array_equal(m.covariates, np.column_stack([pc1[kept], age[kept]]))
    assert m.covariate_names == ["pc1", "age"] and m.n_samples == len(kept)
    assert m.dropped == {"not in phenotype file": 2, "missing phenotype": 0,
                         "missing covariate": 2}
    np.testing.assert_array_equal(fs.read(0, P, samples=m.samples), genotypes[kept])

    # Tables already read work as well as paths.
    again = match_samples(fs, read_table(pheno), "status", read_table(covar, ["pc1", "age"]))
    np.testing.assert_array_equal(again.covariates, m.covariates)


def test_a_sample_is_dropped_once_under_its_first_reason(prefix, tmp_path):
    pheno = _write(tmp_path / "p.txt", _table("FID IID t", [(FIDS[i], IIDS[i], v) for i, v in
                                                             enumerate([0, 1, "NA", 1, 0])]))
    # Sample 2 lacks both phenotype and covariate: counted once, as the former.
    covar = _write(tmp_path / "c.txt", _table("FID IID x", [
        (FIDS[i], IIDS[i], "NA" if i in (2, 3) else 0.5) for i in range(5)]))
    m = match_samples(BedFileset(prefix), pheno, covar=covar)
    np.testing.assert_array_equal(m.samples, [0, 1, 4])
    assert m.dropped == {"not in phenotype file": N - 5, "missing phenotype": 1,
                         "missing covariate": 1}


def test_committed_tiny_fileset_is_what_its_script_writes(tmp_path):
    make_tiny.write(tmp_path)
    for name in ("tiny.bed", "tiny.bim", "tiny.fam", "tiny.pheno", "tiny.covar"):
        assert (tmp_path / name).read_bytes() == (DATA / name).read_bytes(), name

    want = make_tiny.GENOTYPES.astype(np.float64)
    want[want < 0] = np.nan
    with BedFileset(DATA / "tiny") as fs:
        np.testing.assert_array_equal(fs.read(0, fs.n_variants), want)
        np.testing.assert_array_equal(fs.read(5, 8, samples=[11, 3]), want[[11, 3], 5:8])
        assert list(fs.bim.CHROM) == [v[0] for v in make_tiny.VARIANTS]
        assert list(fs.bim.A1) == [v[4] for v in make_tiny.VARIANTS]
        assert list(zip(fs.fam.FID, fs.fam.IID)) == make_tiny.SAMPLES

        m = match_samples(fs, DATA / "tiny.pheno", covar=DATA / "tiny.covar")
    # s05: no age; s07: phenotype -9; s12: not in tiny.pheno. 1/2 coding.
    np.testing.assert_array_equal(m.samples, [0, 1, 2, 3, 5, 7, 8, 9, 10])
    np.testing.assert_array_equal(m.y, [1, 0, 0, 1, 0, 0, 0, 1, 1])
    np.testing.assert_array_equal(m.covariates[:, 0], [54, 61, 47, 50, 66, 43, 71, 38, 52])
    assert m.covariate_names == ["age", "sex"] and m.coding == "1/2"
    assert m.dropped == {"not in phenotype file": 1, "missing phenotype": 1,
                         "missing covariate": 1}


# Each: phenotype text, covariate text (or None), match_samples arguments,
# which file the message names, what it says.
OK = _table("FID IID t", [(FIDS[i], IIDS[i], i % 2) for i in range(N)])
BAD_TABLES = {
    "0/1/2/3": (_table("FID IID t", [(FIDS[i], IIDS[i], i % 4) for i in range(N)]),
                None, {}, "pheno",
                r"phenotype t is not binary: found values 0, 1, 2, 3 \(expected 0/1, or 1/2 "
                "with 0 missing"),
    "quantitative": (_table("FID IID t", [(FIDS[i], IIDS[i], 1.5 * i) for i in range(N)]),
                     None, {}, "pheno", r"not binary: found values 0, 1\.5, 3, .*\(13 distinct\)"),
    "words": (_table("FID IID t", [(FIDS[i], IIDS[i], "case") for i in range(N)]), None, {},
              "pheno", "not binary: found values 'case'"),
    "unknown phenotype": (OK, None, {"pheno_name": "T"}, "pheno",
                          "no phenotype column 'T'; the file has t"),
    "unknown covariate": (OK, _table("FID IID a b", [("1", "1", 0, 0)]),
                          {"covar_names": ["a", "c"]}, "covar",
                          "no covariate column 'c'; the file has a, b"),
    "duplicate sample": (OK + f"{FIDS[3]} {IIDS[3]} 1\n", None, {}, "pheno",
                         f"FID '{FIDS[3]}' IID '{IIDS[3]}' appears twice \\(lines 5 and 15\\)"),
    "no header": (OK.split("\n", 1)[1], None, {}, "pheno",
                  "needs a header starting with FID"),
    "header without IID": ("FID t\n1 0\n", None, {}, "pheno", "needs a header"),
    "repeated column": ("FID IID t t\n1 1 0 1\n", None, {}, "pheno", "repeats column 't'"),
    "a line longer than the header": ("FID IID t\n000 1 0\n000 2 1 1\n", None, {}, "pheno",
                                      "Expected 3 fields in line 3, saw 4"),
    "every line longer than the header": ("FID IID t\n000 1 0 1\n000 2 1 1\n", None, {},
                                          "pheno", "line 2 has more fields than the header's 3"),
    "no phenotype column": ("FID IID\n000 1\n", None, {}, "pheno", "no phenotype column"),
    "no sample overlap": (_table("FID IID t", [(f"x{i}", IIDS[i], i % 2) for i in range(N)]),
                          None, {}, "pheno", "none of its samples"),
    "every phenotype missing": (_table("FID IID t", [(FIDS[i], IIDS[i], "NA")
                                                     for i in range(N)]),
                                None, {}, "pheno", "no sample .* is left"),
    "only cases": (_table("FID IID t", [(FIDS[i], IIDS[i], 2) for i in range(N)]), None, {},
                   "pheno", "only cases among the 13 matched samples"),
    "non-numeric covariate": (OK, _table("FID IID age", [(FIDS[i], IIDS[i],
                                                         "fifty" if i == 4 else 40 + i)
                                                        for i in range(N)]),
                              {}, "covar", f"covariate age is not numeric: 'fifty' on line 6 "
                              f"\\(sample FID '{FIDS[4]}' IID '{IIDS[4]}'\\) is not a number"),
    "empty phenotype file": ("", None, {}, "pheno", "empty"),
    "infinite covariate": (OK, _table("FID IID age", [(FIDS[i], IIDS[i], "inf" if i == 3 else 1)
                                                      for i in range(N)]),
                           {}, "covar", f"covariate age is infinite for sample FID '{FIDS[3]}'"),
}


@pytest.mark.parametrize("pheno_text, covar_text, kwargs, file, match", BAD_TABLES.values(),
                         ids=BAD_TABLES.keys())
def test_bad_tables_are_refused(prefix, tmp_path, pheno_text, covar_text, kwargs, file, match):
    paths = {"pheno": _write(tmp_path / "p.txt", pheno_text)}
    if covar_text is not None:
        paths["covar"] = _write(tmp_path / "c.txt", covar_text)
    fs = BedFileset(prefix)
    with pytest.raises(InputError, match=match) as err:
        match_samples(fs, paths["pheno"], covar=paths.get("covar"), **kwargs)
    message = str(err.value)
    assert message.startswith(f"{paths[file]}:") and "\n" not in message


def test_missing_table_files_are_named(prefix, tmp_path):
    ok = _write(tmp_path / "p.txt", OK)
    for pheno, covar, what in ((tmp_path / "nope.txt", None, "phenotype"),
                               (ok, tmp_path / "nocov.txt", "covariate")):
        with pytest.raises(InputError, match=f"(nope|nocov)\\.txt: no such {what} file"):
            match_samples(BedFileset(prefix), pheno, covar=covar)


def test_duplicate_fam_samples_cannot_be_matched(tmp_path, genotypes):
    prefix = _write_fileset(tmp_path / "dup", genotypes)
    lines = prefix.with_suffix(".fam").read_text().splitlines(True)
    lines[5] = lines[4]
    prefix.with_suffix(".fam").write_text("".join(lines))
    pheno = _write(tmp_path / "p.txt", OK)
    with pytest.raises(InputError, match=r"dup\.fam: sample FID '002' IID '1' appears twice"):
        match_samples(BedFileset(prefix), pheno)


@pytest.mark.parametrize("module", ["pandas"])
def test_a_missing_dependency_names_the_extra(monkeypatch, prefix, module):
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError, match="it is a dependency of quillet: reinstall"):
        BedFileset(prefix).read(0, 1)


def test_importing_io_leaves_pandas_and_bed_reader_alone():
    code = ("import sys, quillet.io; "
            "print('pandas' in sys.modules, 'bed_reader' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True)
    assert out.stdout.split() == ["False", "False"]


def test_filesets_and_their_subsets_are_column_sources(prefix, genotypes, tmp_path):
    # What the scans read from, written once: shape and read(start, stop),
    # with the engine reading files itself.
    import quillet

    np.save(tmp_path / "g.npy", genotypes)
    for files in (BedFileset(prefix), NpyMatrix(tmp_path / "g.npy")):
        keep = np.array([5, 0, 9])
        for source, rows in ((files, slice(None)), (files.subset(keep), keep)):
            assert isinstance(source, quillet.ColumnSource)
            assert source.shape == (len(genotypes[rows]), P)
            np.testing.assert_array_equal(source.read(2, 6), genotypes[rows, 2:6])
            assert source.engine_source().shape == source.shape
