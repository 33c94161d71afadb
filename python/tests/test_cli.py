"""The quillet command on a generated cohort: a PLINK fileset written by
bed-reader, a 1/2-coded phenotype and a covariate table listed in other
sample orders, two variants with real effects.

The scan's table is checked against adjusted_scan run on the same genotypes
held in memory, number by number as written; the selection's final model
against statsmodels. Every way a run can fail on its inputs must end with
status 2, one error line naming the culprit, and nothing left in the output
directory.
"""

import gzip
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import warnings
from dataclasses import dataclass
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
bed_reader = pytest.importorskip("bed_reader")

import quillet.selection  # noqa: E402
from conftest import same_values  # noqa: E402
from quillet import cli  # noqa: E402
from quillet.selection import adjusted_scan, scan_chunks  # noqa: E402

N, P = 600, 900
N_CHROM1 = 500
CAUSAL = {150: 1.0, 700: -1.0}  # variant index: log odds ratio per A1 allele
NO_PHENOTYPE = [3, 41, 77, 388]  # coded -9
NO_COVARIATES = 10  # absent from the covariate table
THREADS = "2"
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
SCAN_OUTPUTS = {"res.tsv", "res.log", "res.manhattan.png", "res.qq.png"}


@dataclass
class Cohort:
    dir: Path              # holds the fileset and both tables
    prefix: Path
    pheno: Path
    covar: Path
    g: np.ndarray          # A1 counts, NaN missing, .fam order
    keep: np.ndarray       # rows that have a phenotype and covariates
    y: np.ndarray          # 0/1 for every row (meaningless where coded -9)
    codes: np.ndarray      # the phenotype as written: 1/2, -9 missing
    covariates: "pd.DataFrame"
    bim: list              # the .bim's fields, line by line

    def base_args(self, command, out, *extra):
        return [command, "--bfile", self.prefix, "--pheno", self.pheno, "--covar", self.covar,
                "--threads", THREADS, "--no-progress", "--out", out, *extra]


@pytest.fixture(scope="module")
def cohort(tmp_path_factory):
    rng = np.random.default_rng(31)
    d = tmp_path_factory.mktemp("cohort")
    freq = rng.uniform(0.1, 0.5, P)
    freq[list(CAUSAL)] = 0.3
    g = rng.binomial(2, freq, size=(N, P)).astype(np.float64)
    g[rng.random((N, P)) < 0.01] = np.nan
    age = rng.integers(35, 75, N).astype(np.float64)
    sex = rng.integers(1, 3, N).astype(np.float64)
    eta = -0.4 + 0.04 * (age - 55) + 0.3 * (sex - 1.5)
    for j, beta in CAUSAL.items():
        eta += beta * np.nan_to_num(g[:, j] - 2 * freq[j])
    y = (rng.random(N) < 1 / (1 + np.exp(-eta))).astype(np.float64)

    fid = [f"F{i // 3:03d}" for i in range(N)]
    iid = [f"I{i:03d}" for i in range(N)]
    alleles = rng.choice(["A", "C", "G", "T"], size=(P, 2), replace=True)
    alleles[alleles[:, 0] == alleles[:, 1], 1] = "N"
    chrom = ["1"] * N_CHROM1 + ["2"] * (P - N_CHROM1)
    pos = np.r_[np.arange(N_CHROM1) * 1000 + 1000, np.arange(P - N_CHROM1) * 1500 + 700]
    ids = [f"rs{10000 + 7 * j}" for j in range(P)]
    prefix = d / "geno"
    bed_reader.to_bed(prefix.with_suffix(".bed"), g, count_A1=True, properties={
        "fid": fid, "iid": iid, "chromosome": chrom, "sid": ids, "bp_position": pos.tolist(),
        "allele_1": alleles[:, 0].tolist(), "allele_2": alleles[:, 1].tolist()})

    code = np.where(y == 1, 2, 1)
    code[NO_PHENOTYPE] = -9
    rows = [f"{fid[i]} {iid[i]} {code[i]}" for i in rng.permutation(N)]
    rows.insert(5, "F999 I999 2")  # in no fileset: ignored
    pheno = d / "geno.pheno"
    pheno.write_text("FID IID case\n" + "\n".join(rows) + "\n")
    covar = d / "geno.covar"
    covar.write_text("#FID\tIID\tage\tsex\n" + "".join(
        f"{fid[i]}\t{iid[i]}\t{age[i]:.0f}\t{sex[i]:.0f}\n"
        for i in rng.permutation(N) if i != NO_COVARIATES))

    keep = np.setdiff1d(np.arange(N), NO_PHENOTYPE + [NO_COVARIATES])
    bim = [line.split() for line in prefix.with_suffix(".bim").read_text().splitlines()]
    return Cohort(d, prefix, pheno, covar, g, keep, y, code,
                  pd.DataFrame({"age": age, "sex": sex}), bim)


def run(*argv):
    return cli.main([str(a) for a in argv])


def read_tsv(path):
    """Every field as the text written."""
    return pd.read_csv(path, sep="\t", dtype=str, keep_default_na=False)


def formatted(values):
    """Numbers as the command writes them."""
    return ["NA" if np.isnan(v) else "%.6g" % v for v in np.asarray(values, dtype=float)]


def close_to_written(written, want):
    """A number written with six significant digits is within half a unit
    of its sixth digit of the value, give or take 1e-6."""
    got = np.asarray(written, dtype=float)
    return np.all(np.abs(got - want) <= 5e-6 * np.abs(want) + 1e-6)


def is_png(path):
    return path.read_bytes()[:8] == PNG_MAGIC


@pytest.fixture(scope="module")
def in_memory(cohort):
    """adjusted_scan on the kept samples' genotypes, covariates and phenotype,
    taken straight from the generated arrays."""
    x = np.asfortranarray(cohort.g[cohort.keep])
    res = adjusted_scan(x, cohort.y[cohort.keep],
                        covariates=cohort.covariates.iloc[cohort.keep].reset_index(drop=True),
                        names=[v[1] for v in cohort.bim], threads=int(THREADS), progress=False)
    return x, res


SCAN_FIELDS = ("coef", "dev", "info", "mean", "n_missing", "beta", "se", "statistic",
               "case_mean", "control_mean", "test", "errcode")


def run_scan(*argv):
    """Runs the command and returns what its scan computed, chunk after chunk
    put together: the table carries six digits, this carries every bit."""
    chunks = []

    def kept(*args, **kwargs):
        for a, b, res in scan_chunks(*args, **kwargs):
            chunks.append(res)
            yield a, b, res

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(quillet.selection, "scan_chunks", kept)
        assert run(*argv) == 0
    return SimpleNamespace(**{name: np.concatenate([getattr(c, name) for c in chunks])
                              for name in SCAN_FIELDS})


def assert_same_scan(got, want):
    for name in SCAN_FIELDS[:-2]:
        assert same_values(getattr(got, name), getattr(want, name)), name
    assert list(got.test) == list(want.test) and list(got.errcode) == list(want.errcode)


@pytest.fixture(scope="module")
def scanned(cohort, in_memory, tmp_path_factory):
    """One plain scan, the reference for the runs that must write the same."""
    out = tmp_path_factory.mktemp("scan")
    assert_same_scan(run_scan(*cohort.base_args("scan", out / "res")), in_memory[1])
    return out


# --- quillet scan ------------------------------------------------------------

SCAN_COLUMNS = ["CHROM", "POS", "ID", "A1", "A2", "A1_FREQ", "A1_CASE_FREQ", "A1_CTRL_FREQ",
                "OBS_CT", "MISS_CT", "TEST", "BETA", "SE", "OR", "L95", "U95", "CHISQ",
                "LOG10P", "P", "ERRCODE"]


def test_scan_table_is_the_in_memory_scan(cohort, in_memory, scanned):
    from scipy import stats

    from quillet.results import format_p

    x, res = in_memory
    table = read_tsv(scanned / "res.tsv")
    assert list(table.columns) == SCAN_COLUMNS
    assert len(table) == P
    bim = np.array(cohort.bim)
    for col, field in (("CHROM", 0), ("ID", 1), ("POS", 3), ("A1", 4), ("A2", 5)):
        assert table[col].tolist() == bim[:, field].tolist(), col
    assert set(table.CHROM) == {"1", "2"}

    # The same numbers as the scan of the in-memory matrix, as written.
    frame = res.to_frame()
    for col in ("A1_FREQ", "A1_CASE_FREQ", "A1_CTRL_FREQ", "BETA", "SE", "OR", "L95", "U95",
                "CHISQ", "LOG10P"):
        assert table[col].tolist() == formatted(frame[col]), col
    assert table.P.tolist() == list(format_p(res.pvalue, res.log10p))
    assert table.TEST.tolist() == list(res.test) and table.ERRCODE.tolist() == list(res.errcode)
    assert set(res.test) == {"ONESTEP", "REFIT"}

    # Counts and frequencies against the matrix itself.
    present = ~np.isnan(x)
    assert np.isnan(x).any()
    assert (table.OBS_CT.astype(int) == len(x)).all()
    np.testing.assert_array_equal(table.MISS_CT.astype(int), (~present).sum(axis=0))
    assert close_to_written(table.A1_FREQ, np.nanmean(x, axis=0) / 2)
    cases = cohort.y[cohort.keep] == 1
    assert close_to_written(table.A1_CASE_FREQ, np.nanmean(x[cases], axis=0) / 2)
    assert close_to_written(table.A1_CTRL_FREQ, np.nanmean(x[~cases], axis=0) / 2)
    assert close_to_written(table.P.astype(float), stats.chi2.sf(table.CHISQ.astype(float), 1))

    top = table.P.astype(float).nsmallest(len(CAUSAL)).index
    assert set(top) == set(CAUSAL)
    assert np.sign(table.BETA.astype(float)[list(CAUSAL)]).tolist() == \
        np.sign(list(CAUSAL.values())).tolist()


def test_scan_writes_plots_and_log_and_nothing_else(cohort, in_memory, scanned):
    from scipy.stats import chi2

    assert {p.name for p in scanned.iterdir()} == SCAN_OUTPUTS
    assert is_png(scanned / "res.manhattan.png") and is_png(scanned / "res.qq.png")
    log = (scanned / "res.log").read_text()
    assert f"quillet scan --bfile {cohort.prefix} --pheno {cohort.pheno}" in log
    kept = len(cohort.keep)
    assert f"{N} samples, {P} variants; {kept} samples kept" in log
    assert f"{len(NO_PHENOTYPE)} missing phenotype, 1 missing covariate" in log
    cases = int(cohort.y[cohort.keep].sum())
    assert f"{cases} cases, {kept - cases} controls" in log
    lam = np.median(in_memory[1].statistic) / chi2.ppf(0.5, 1)
    assert f"lambda_GC = {lam:.4f}" in log
    refits = in_memory[1].refits
    assert refits >= 1 and f"{refits} variant(s) refitted exactly in " in log


def test_gzip_writes_the_same_table(cohort, scanned, tmp_path):
    assert run(*cohort.base_args("scan", tmp_path / "res", "--gzip", "--no-plots")) == 0
    assert {p.name for p in tmp_path.iterdir()} == {"res.tsv.gz", "res.log"}
    with gzip.open(tmp_path / "res.tsv.gz", "rt") as fh:
        assert fh.read() == (scanned / "res.tsv").read_text()


@pytest.mark.parametrize("chunk", [128, 1])
def test_scanned_a_chunk_at_a_time_writes_the_same_table(cohort, in_memory, scanned, tmp_path,
                                                          monkeypatch, chunk):
    # 900 variants in chunks of 128, the last of 4 (or one at a time): each
    # chunk a window of the file with its own outputs, its rows written from
    # the .bim in step.
    monkeypatch.setattr(cli, "_SCAN_CHUNK", chunk)
    got = run_scan(*cohort.base_args("scan", tmp_path / "res", "--no-plots"))
    assert_same_scan(got, in_memory[1])
    assert (tmp_path / "res.tsv").read_text() == (scanned / "res.tsv").read_text()


def test_memory_budget_changes_nothing_written(cohort, in_memory, scanned, tmp_path):
    got = run_scan(*cohort.base_args("scan", tmp_path / "res", "--memory", "8M"))
    assert_same_scan(got, in_memory[1])
    assert (tmp_path / "res.tsv").read_text() == (scanned / "res.tsv").read_text()


def test_npy_input_gives_the_same_numbers(cohort, scanned, tmp_path):
    np.save(tmp_path / "g.npy", cohort.g)
    # Row i of the matrix is the sample with FID = IID = i; the tables list
    # the rows backwards.
    rows = [str(i) for i in range(N)][::-1]
    (tmp_path / "p.txt").write_text("FID IID case\n" + "".join(
        f"{r} {r} {cohort.codes[int(r)]}\n" for r in rows))
    (tmp_path / "c.txt").write_text("FID IID age sex\n" + "".join(
        f"{r} {r} {cohort.covariates.age[int(r)]:.0f} {cohort.covariates.sex[int(r)]:.0f}\n"
        for r in rows if int(r) != NO_COVARIATES))
    out = tmp_path / "out"
    out.mkdir()
    assert run("scan", "--npy", tmp_path / "g.npy", "--pheno", tmp_path / "p.txt",
               "--covar", tmp_path / "c.txt", "--threads", THREADS, "--no-progress",
               "--out", out / "res") == 0
    assert {p.name for p in out.iterdir()} == SCAN_OUTPUTS
    got, want = read_tsv(out / "res.tsv"), read_tsv(scanned / "res.tsv")
    numbers = SCAN_COLUMNS[5:]
    pd.testing.assert_frame_equal(got[numbers], want[numbers])
    assert got.ID.tolist() == [str(j) for j in range(P)]
    assert (got[["CHROM", "POS", "A1", "A2"]] == "NA").all().all()
    assert is_png(out / "res.manhattan.png")


@pytest.mark.parametrize("change", ["removed", "truncated"])
def test_a_fileset_that_changes_after_it_was_opened_is_named(cohort, tmp_path, change):
    import quillet
    from quillet.io import BedFileset

    prefix = _fileset_copy(cohort, tmp_path)
    fs = BedFileset(prefix)
    bed = prefix.with_suffix(".bed")
    if change == "removed":
        bed.unlink()
    else:
        bed.write_bytes(bed.read_bytes()[:-7])
    with pytest.raises(ValueError, match=str(bed)):
        quillet.adjusted_scan(fs.subset(cohort.keep), cohort.y[cohort.keep], threads=2)


# --- quillet select ----------------------------------------------------------

def test_select_finds_the_causal_variants_and_fits_the_model(cohort, tmp_path):
    import statsmodels.api as sm

    assert run(*cohort.base_args("select", tmp_path / "res", "--max-steps", "3")) == 0
    assert {p.name for p in tmp_path.iterdir()} == {"res.selection.tsv", "res.model.tsv",
                                                    "res.path.png", "res.log"}
    assert is_png(tmp_path / "res.path.png")
    steps = read_tsv(tmp_path / "res.selection.tsv")
    chosen = steps.INDEX.astype(int).tolist()
    assert 1 <= len(chosen) <= 3 and set(chosen[:len(CAUSAL)]) == set(CAUSAL)
    bim = np.array(cohort.bim)[chosen]
    for col, field in (("CHROM", 0), ("ID", 1), ("POS", 3), ("A1", 4), ("A2", 5)):
        assert steps[col].tolist() == bim[:, field].tolist(), col

    x = cohort.g[cohort.keep][:, chosen]
    x = np.where(np.isnan(x), np.nanmean(x, axis=0), x)
    z = np.column_stack([np.ones(len(x)), cohort.covariates.to_numpy()[cohort.keep], x])
    fit = sm.GLM(cohort.y[cohort.keep], z, family=sm.families.Binomial()).fit(tol=1e-12)
    assert close_to_written(steps.BETA, fit.params[3:][:len(chosen)]) or len(chosen) < 3
    model = read_tsv(tmp_path / "res.model.tsv")
    assert list(model.columns) == ["TERM", "CHROM", "POS", "A1", "A2", "BETA", "SE", "Z_STAT",
                                   "P", "OR", "L95", "U95"]
    assert model.TERM.tolist() == ["intercept", "age", "sex"] + steps.ID.tolist()
    assert model.CHROM.tolist() == ["NA"] * 3 + steps.CHROM.tolist()
    assert model.A1.tolist() == ["NA"] * 3 + steps.A1.tolist()
    assert close_to_written(model.BETA, fit.params)
    assert close_to_written(model.SE, fit.bse)
    assert list(steps.columns[:8]) == ["STEP", "INDEX", "CHROM", "POS", "ID", "A1", "A2",
                                       "A1_FREQ"]
    assert close_to_written(steps.A1_FREQ, np.nanmean(cohort.g[cohort.keep][:, chosen], 0) / 2)


def test_select_with_unreachable_threshold_writes_an_empty_selection(cohort, tmp_path):
    assert run(*cohort.base_args("select", tmp_path / "res", "--max-steps", "3",
                                 "--threshold", "1e-300")) == 0
    steps = read_tsv(tmp_path / "res.selection.tsv")
    assert len(steps) == 0 and {"ID", "INDEX", "BETA", "CHISQ", "P"} <= set(steps.columns)
    assert read_tsv(tmp_path / "res.model.tsv").TERM.tolist() == ["intercept", "age", "sex"]
    assert is_png(tmp_path / "res.path.png")


# --- quillet scan --dask -----------------------------------------------------

def _worker_quillet():
    import quillet
    import quillet._library
    return os.getpid(), quillet.__file__, quillet._library._engine_module is not None


def local_cluster(workers: int):
    """Worker processes on loopback: tasks are pickled, shipped and run in
    other interpreters."""
    distributed = pytest.importorskip("distributed")
    return distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                    host="127.0.0.1", dashboard_address=None, silence_logs=40)


def _finished_scan_tasks(dask_scheduler):
    return sum(prefix.state_counts.get("memory", 0)
               for name, prefix in dask_scheduler.task_prefixes.items() if "score_task" in name)


# The Tornado under some dask.distributed releases warns about its own use.
@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_dask_scan_runs_in_the_workers_and_writes_the_same_table(cohort, in_memory, scanned,
                                                                 tmp_path):
    import quillet

    distributed = pytest.importorskip("distributed")
    with local_cluster(2) as cluster, distributed.Client(cluster) as client:
        before = client.run(_worker_quillet)
        # The workers run in other interpreters, which must find this quillet
        # by themselves, and have not loaded the engine yet.
        assert {f for _, f, _ in before.values()} == {quillet.__file__}
        assert not any(loaded for _, _, loaded in before.values())
        got = run_scan(*cohort.base_args("scan", tmp_path / "res", "--memory", "2M",
                                         "--dask", cluster.scheduler_address))
        after = client.run(_worker_quillet)
        tasks = client.run_on_scheduler(_finished_scan_tasks)
    assert_same_scan(got, in_memory[1])
    assert (tmp_path / "res.tsv").read_text() == (scanned / "res.tsv").read_text()
    assert {p.name for p in tmp_path.iterdir()} == SCAN_OUTPUTS
    pids = [pid for pid, _, loaded in after.values() if loaded]
    assert pids and os.getpid() not in pids
    assert tasks >= 4  # one per chunk of the memory budget


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_dask_scan_with_relative_paths_from_another_directory(cohort, scanned, tmp_path,
                                                               monkeypatch):
    with local_cluster(1) as cluster:
        # Workers started here; the command runs where the fileset is.
        monkeypatch.chdir(cohort.dir)
        status = run("scan", "--bfile", cohort.prefix.name, "--pheno", cohort.pheno.name,
                     "--covar", cohort.covar.name, "--threads", THREADS, "--no-progress",
                     "--no-plots", "--out", tmp_path / "res", "--dask",
                     cluster.scheduler_address)
    assert status == 0
    assert (tmp_path / "res.tsv").read_text() == (scanned / "res.tsv").read_text()


def test_unreachable_scheduler_is_an_input_error(cohort, tmp_path, capsys):
    # Slow by nature: the client retries a refused connection until the
    # command's 10 s timeout.
    with socket.socket() as s:  # a port nothing listens on
        s.bind(("127.0.0.1", 0))
        address = f"tcp://127.0.0.1:{s.getsockname()[1]}"
    assert run(*cohort.base_args("scan", tmp_path / "res", "--dask", address)) == 2
    err = error_lines(capsys.readouterr().err)
    assert len(err) == 1 and "--dask" in err[0] and address in err[0]
    assert list(tmp_path.iterdir()) == []


# --- input errors ------------------------------------------------------------

def error_lines(stderr):
    """The error lines; the last line of stderr must be the only one."""
    lines = stderr.splitlines()
    errors = [line for line in lines if line.startswith("quillet: error: ")]
    assert lines and lines[-1] in errors
    return errors


def only_line(stderr):
    """stderr's one line."""
    lines = stderr.splitlines()
    assert len(lines) == 1, lines
    return lines[0]


def _fileset_copy(cohort, tmp):
    for suffix in (".bed", ".bim", ".fam"):
        shutil.copy(cohort.prefix.with_suffix(suffix), tmp / f"geno{suffix}")
    return tmp / "geno"


def _table(path, header, rows):
    path.write_text(header + "\n" + "".join(" ".join(map(str, r)) + "\n" for r in rows))
    return path


def _fam(cohort):
    return [line.split()[:2] for line in
            cohort.prefix.with_suffix(".fam").read_text().splitlines()]


def _spoiled(change):
    """Arguments for a copy of the fileset after change(prefix), and the file
    the message must name."""
    def build(cohort, tmp):
        prefix = _fileset_copy(cohort, tmp)
        named = change(prefix)
        return ["--bfile", prefix, "--pheno", cohort.pheno], str(named)
    return build


def _pheno(values):
    def build(cohort, tmp):
        path = _table(tmp / "bad.pheno", "FID IID trait",
                      [(f, i, values[k % len(values)]) for k, (f, i) in enumerate(_fam(cohort))])
        return ["--bfile", cohort.prefix, "--pheno", path], str(path)
    return build


def _no_overlap(cohort, tmp):
    path = _table(tmp / "other.pheno", "FID IID case",
                  [(f"X{f}", i, 1 + k % 2) for k, (f, i) in enumerate(_fam(cohort))])
    return ["--bfile", cohort.prefix, "--pheno", path], str(path)


def _drop_first_bim_line(prefix):
    bim = prefix.with_suffix(".bim")
    bim.write_text("".join(bim.read_text().splitlines(keepends=True)[1:]))
    return prefix.with_suffix(".bed")


def _bad_magic(prefix):
    bed = prefix.with_suffix(".bed")
    bed.write_bytes(b"\x6c\x1b\x00" + bed.read_bytes()[3:])
    return bed


def _unlink(suffix):
    def change(prefix):
        prefix.with_suffix(suffix).unlink()
        return prefix.with_suffix(suffix)
    return change


def _plain(*args, named=None):
    """The cohort's own files with extra arguments; "@covar" and "@pheno"
    stand for its tables, in the arguments and as the file to name."""
    def build(cohort, tmp):
        files = {"@pheno": cohort.pheno, "@covar": cohort.covar}
        return (["--bfile", cohort.prefix, "--pheno", cohort.pheno,
                 *[files.get(a, a) for a in args]],
                None if named is None else str(files[named]))
    return build


# Each: the inputs (arguments, and the file the message must name, if any),
# and what the message must say.
BAD_INPUTS = {
    "no .bed": (_spoiled(_unlink(".bed")), "no such .bed file"),
    "no .bim": (_spoiled(_unlink(".bim")), "no such .bim file"),
    "no .fam": (_spoiled(_unlink(".fam")), "no such .fam file"),
    "sample-major magic bytes": (_spoiled(_bad_magic), "magic bytes 0x6c 0x1b 0x00"),
    ".bed size against .bim": (_spoiled(_drop_first_bim_line), f"({P - 1} variants, {N} samples)"),
    "no phenotype file": (
        lambda cohort, tmp: (["--bfile", cohort.prefix, "--pheno", tmp / "none.pheno"],
                             str(tmp / "none.pheno")), "no such phenotype file"),
    "phenotype coded 0/1/2/3": (_pheno([0, 1, 2, 3]), "phenotype trait is not binary"),
    "non-numeric covariate": (
        lambda cohort, tmp: (["--bfile", cohort.prefix, "--pheno", cohort.pheno, "--covar",
                              _table(tmp / "bad.covar", "FID IID age",
                                     [(f, i, "fifty" if k == 7 else 50)
                                      for k, (f, i) in enumerate(_fam(cohort))])],
                             str(tmp / "bad.covar")),
        "covariate age is not numeric: 'fifty' on line 9"),
    "quantitative phenotype": (_pheno([0.5, 1.25, 3.0]), "phenotype trait is not binary"),
    "no sample has a phenotype": (_no_overlap, "none of its samples"),
    "unknown --pheno-name": (_plain("--pheno-name", "bmi", named="@pheno"),
                             "no phenotype column 'bmi'"),
    "unknown --covar-name": (_plain("--covar", "@covar", "--covar-name", "age,height",
                                    named="@covar"), "no covariate column 'height'"),
    "--covar-name without --covar": (_plain("--covar-name", "age"), "--covar-name needs --covar"),
    "--memory too small": (_plain("--memory", "1K", "--threads", "1"), "--memory: a memory budget"),
}


@pytest.mark.parametrize("command", ["scan", "select"])
@pytest.mark.parametrize("case", BAD_INPUTS)
def test_bad_input_is_one_error_line_and_leaves_no_file(command, case, cohort, tmp_path,
                                                        capsys):
    build, says = BAD_INPUTS[case]
    (tmp_path / "in").mkdir()
    out = tmp_path / "out"
    out.mkdir()
    args, named = build(cohort, tmp_path / "in")
    extra = ["--max-steps", "2"] if command == "select" else []
    assert run(command, *args, *extra, "--no-progress", "--out", out / "res") == 2
    stderr = capsys.readouterr().err
    err = error_lines(stderr)
    assert len(err) == 1 and says in err[0]
    if case != "--memory too small":  # found before the warning of samples left out
        assert stderr.splitlines() == err
    if named is not None:
        assert err[0].startswith(f"quillet: error: {named}")
    assert list(out.iterdir()) == []


def test_missing_output_directory(cohort, tmp_path, capsys):
    out = tmp_path / "nowhere" / "res"
    assert run(*cohort.base_args("scan", out)) == 2
    err = error_lines(capsys.readouterr().err)
    assert len(err) == 1 and "output directory" in err[0] and str(out.parent) in err[0]
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args, option", [
    (["scan"], "--out"),
    (["scan", "--threads", "0", "--out", "OUT"], "--threads"),
    (["select", "--max-steps", "2", "--threshold", "2", "--out", "OUT"], "--threshold"),
    (["select", "--max-steps", "2", "--threshold", "small", "--out", "OUT"], "--threshold"),
    (["scan", "--memory", "lots", "--out", "OUT"], "--memory"),
])
def test_bad_options_exit_2(cohort, tmp_path, capsys, args, option):
    args = [a.replace("OUT", str(tmp_path / "res")) for a in args]
    with pytest.raises(SystemExit) as exc:
        run(*args, "--bfile", cohort.prefix, "--pheno", cohort.pheno)
    assert exc.value.code == 2
    last = capsys.readouterr().err.splitlines()[-1]
    assert "error:" in last and option in last
    assert list(tmp_path.iterdir()) == []


# --- python -m quillet -------------------------------------------------------

def test_module_runs_as_a_command(cohort, scanned, tmp_path):
    # The environment decides which quillet the interpreter imports: the
    # installed package, or the checkout on PYTHONPATH.
    env = {**os.environ, "MPLBACKEND": "Agg"}
    helped = subprocess.run([sys.executable, "-m", "quillet", "--help"], capture_output=True,
                            text=True, env=env, timeout=120)
    assert helped.returncode == 0 and "scan" in helped.stdout and "select" in helped.stdout
    done = subprocess.run([sys.executable, "-m", "quillet",
                           *map(str, cohort.base_args("scan", tmp_path / "res"))],
                          capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "res.tsv").read_text() == (scanned / "res.tsv").read_text()
    assert {p.name for p in tmp_path.iterdir()} == SCAN_OUTPUTS


def test_committed_tiny_fileset_gives_its_expected_table(tmp_path):
    # data/tiny.scan.tsv was written by this command once and checked against
    # independent computations: the ONESTEP rows against mean-imputed calls
    # residualised on [1, age, sex] by weighted least squares at statsmodels'
    # null fit, the one-step deviance by statsmodels' Binomial family; the
    # REFIT rows against statsmodels' refits (below). This keeps the whole
    # road, files to table, where it was.
    import statsmodels.api as sm

    from quillet.io import BedFileset, match_samples

    data = Path(__file__).resolve().parent / "data"
    out = tmp_path / "tiny"
    assert run("scan", "--bfile", data / "tiny", "--pheno", data / "tiny.pheno",
               "--covar", data / "tiny.covar", "--threads", "1", "--no-plots",
               "--no-progress", "--out", out) == 0
    got, want = read_tsv(out.with_suffix(".tsv")), read_tsv(data / "tiny.scan.tsv")
    text = ["CHROM", "POS", "ID", "A1", "A2", "OBS_CT", "MISS_CT", "TEST", "ERRCODE"]
    pd.testing.assert_frame_equal(got[text], want[text])
    for col in SCAN_COLUMNS:
        if col not in text:
            np.testing.assert_allclose(got[col].replace("NA", "nan").astype(float),
                                       want[col].replace("NA", "nan").astype(float),
                                       rtol=2e-6, err_msg=col)

    with BedFileset(data / "tiny") as fs:
        m = match_samples(fs, data / "tiny.pheno", covar=data / "tiny.covar")
        x = fs.read(0, fs.n_variants, samples=m.samples)
    x = np.where(np.isnan(x), np.nanmean(x, axis=0), x)
    z = np.column_stack([np.ones(len(m.y)), m.covariates])
    binomial = sm.families.Binomial()
    null = sm.GLM(m.y, z, family=binomial).fit(tol=1e-13)
    for j in np.flatnonzero(want.TEST == "REFIT"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fit = sm.GLM(m.y, np.column_stack([z, x[:, j]]), family=binomial).fit(
                tol=1e-13, maxiter=500)
        if want.ERRCODE[j] == "SEPARATED":
            # Every row is predicted perfectly in the limit: its deviance is 0.
            assert fit.deviance < 1e-6 and float(want.CHISQ[j]) == pytest.approx(
                null.deviance, rel=1e-5)
        else:
            assert float(want.CHISQ[j]) == pytest.approx(null.deviance - fit.deviance, rel=1e-5)
            assert float(want.BETA[j]) == pytest.approx(fit.params[-1], rel=1e-5)


# --- failures after the start: one line, nothing left ------------------------

@pytest.fixture(scope="module")
def complete(cohort, tmp_path_factory):
    """The cohort with every sample's phenotype and covariates: a run warns
    of nothing, so stderr holds only what a failure prints."""
    d = tmp_path_factory.mktemp("complete")
    pheno = _table(d / "all.pheno", "FID IID case",
                   [(f, i, 2 if cohort.y[k] == 1 else 1) for k, (f, i) in enumerate(_fam(cohort))])
    covar = _table(d / "all.covar", "FID IID age sex",
                   [(f, i, int(cohort.covariates.age[k]), int(cohort.covariates.sex[k]))
                    for k, (f, i) in enumerate(_fam(cohort))])
    return ["--bfile", cohort.prefix, "--pheno", pheno, "--covar", covar, "--threads", THREADS,
            "--no-progress"]


# The output directory of the failing run, and what it showed under final
# names when the failure struck: outputs are written under temporary names,
# so a run interrupted there (or killed) leaves no half-written file that
# looks finished, and an earlier run's files stand until the new ones are all
# complete.
FAILING = {"dir": None, "visible": None}


def _strike(err):
    if FAILING["dir"] is not None and FAILING["visible"] is None:
        FAILING["visible"] = sorted(p.name for p in FAILING["dir"].iterdir()
                                    if not p.name.startswith("."))
    raise err


def _raise(err):
    def fail(*args, **kwargs):
        _strike(err)
    return fail


def _disk_full_in(name):
    """to_csv failing as a full disk makes it, once it has started the file."""
    real = pd.DataFrame.to_csv

    def to_csv(self, path, *args, **kwargs):
        if name in str(path):
            Path(path).write_text("half a table")
            _strike(OSError(28, "No space left on device", str(path)))
        return real(self, path, *args, **kwargs)
    return to_csv


class _FullDisk:
    """A file on a disk that fills up after the first write."""

    def __init__(self, path):
        self.path, self.file = path, open(path, "wb")

    def write(self, data):
        if self.file.tell():
            _strike(OSError(28, "No space left on device", str(self.path)))
        return self.file.write(data)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.file.close()


def _rename_fails_at(k):
    real = os.replace
    calls = []

    def replace(src, dst):
        calls.append(dst)
        if len(calls) == k:
            raise OSError(5, "Input/output error", str(dst))
        return real(src, dst)
    return replace


# Each: command, what is patched (object, attribute, replacement), the exit
# status and what the one line on stderr says.
FAILURES = {
    "interrupted during the scan": (
        "scan", (quillet.selection, "scan_chunks", _raise(KeyboardInterrupt())), 130,
        "quillet: interrupted; nothing was written"),
    "disk full writing the table": (
        "scan", (cli, "_open_table", lambda path, compressed: _FullDisk(path)), 1,
        "res.tsv: No space left on device"),
    "a plot fails after the table": (
        "scan", (cli, "_scan_plots", _raise(OSError(28, "No space left on device",
                                                    "res.manhattan.png"))), 1,
        "res.manhattan.png: No space left on device"),
    "matplotlib missing at the plots": (
        "scan", (cli, "_scan_plots", _raise(ImportError("No module named 'matplotlib'"))), 1,
        "a package the command needs cannot be imported (No module named 'matplotlib')"),
    "internal error after the table": (
        "scan", (cli, "_scan_plots", _raise(RuntimeError("something broke\nacross lines"))), 1,
        "internal error (RuntimeError: something broke; across lines)"),
    "rename of the second output fails": (
        "scan", (os, "replace", _rename_fails_at(2)), 1, "Input/output error"),
    "rename of the last output fails": (
        "scan", (os, "replace", _rename_fails_at(4)), 1, "Input/output error"),
    "select: disk full at the model table": (
        "select", (pd.DataFrame, "to_csv", _disk_full_in("res.model.tsv")), 1,
        "res.model.tsv: No space left on device"),
}


@pytest.mark.parametrize("case", FAILURES)
def test_a_failed_run_prints_one_line_and_leaves_nothing(case, complete, tmp_path, capsys,
                                                         monkeypatch):
    command, (where, name, replacement), status, says = FAILURES[case]
    monkeypatch.setattr(where, name, replacement)
    monkeypatch.setitem(FAILING, "dir", tmp_path)
    monkeypatch.setitem(FAILING, "visible", None)
    extra = ["--max-steps", "2"] if command == "select" else []
    assert run(command, *complete, *extra, "--out", tmp_path / "res") == status
    line = only_line(capsys.readouterr().err)
    assert line.startswith("quillet: ") and says in line
    assert list(tmp_path.iterdir()) == []
    assert FAILING["visible"] in (None, [])


@pytest.fixture
def python_sigint():
    """Python's own SIGINT handler for the test's length: a shell that runs
    the tests in the background ignores SIGINT."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_a_ctrl_c_that_python_swallows_still_discards_the_run(complete, tmp_path, capsys,
                                                              monkeypatch, python_sigint):
    # Python raises KeyboardInterrupt wherever the main thread is when the
    # signal comes, and a weakref callback or a __del__ prints it and goes on:
    # the run went on to commit its outputs and exit 0.
    def swallowed(*args, **kwargs):
        try:
            signal.raise_signal(signal.SIGINT)
        except KeyboardInterrupt:
            pass

    monkeypatch.setattr(cli, "_scan_plots", swallowed)
    assert run("scan", *complete, "--out", tmp_path / "res") == 130
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    assert only_line(capsys.readouterr().err) == "quillet: interrupted; nothing was written"
    assert list(tmp_path.iterdir()) == []


def test_a_ctrl_c_during_an_import_is_raised_after_it(tmp_path, monkeypatch, python_sigint):
    # Raised inside the import machinery, it could leave an import lock held
    # and hang the run's next import.
    (tmp_path / "slow_to_import.py").write_text(
        "import signal, time\n"
        "signal.raise_signal(signal.SIGINT)\n"
        "time.sleep(0.05)\n"
        "finished = True\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    try:
        with pytest.raises(KeyboardInterrupt):
            with cli._interrupts_recorded():
                import slow_to_import  # noqa: F401

                deadline = time.monotonic() + 5
                while time.monotonic() < deadline:
                    time.sleep(0.001)
        # The import ran to its end; a failed one leaves no module behind.
        assert sys.modules["slow_to_import"].finished
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    finally:
        sys.modules.pop("slow_to_import", None)


def test_the_same_runs_succeed_unpatched(complete, tmp_path, capsys):
    # The failures above are the patches' doing: the runs themselves are fine
    # and print nothing on stderr.
    assert run("scan", *complete, "--out", tmp_path / "res") == 0
    assert run("select", *complete, "--max-steps", "2", "--out", tmp_path / "sel") == 0
    assert capsys.readouterr().err == ""
    assert {p.name for p in tmp_path.iterdir()} == SCAN_OUTPUTS | {
        "sel.selection.tsv", "sel.model.tsv", "sel.path.png", "sel.log"}


@pytest.mark.parametrize("case", ["table name is a directory", "directory cannot be written",
                                  "parent is a file"])
def test_output_paths_that_cannot_be_written(case, complete, tmp_path, capsys, monkeypatch):
    out = tmp_path / "res"
    if case == "table name is a directory":
        (tmp_path / "res.tsv").mkdir()
        says = f"{out}.tsv: is a directory"
    elif case == "directory cannot be written":
        # Root writes anywhere, so the check is shown the answer a user gets.
        real = os.access
        monkeypatch.setattr(os, "access", lambda p, mode: False if Path(p) == tmp_path
                            else real(p, mode))
        says = f"the output directory {tmp_path} cannot be written"
    else:
        (tmp_path / "file").write_text("")
        out = tmp_path / "file" / "res"
        says = f"the output directory {tmp_path / 'file'} is not a directory"
    before = sorted(tmp_path.iterdir())
    assert run("scan", *complete, "--out", out) == 2
    line = only_line(capsys.readouterr().err)
    assert line.startswith("quillet: error: ") and says in line
    assert sorted(tmp_path.iterdir()) == before


def test_warnings_are_plain_lines_once_and_in_the_log(cohort, tmp_path, capsys):
    # Two variants whose carriers are all cases: the refits separate, the
    # selection passes them over and says so, once each, without Python's
    # warning format.
    g = cohort.g.copy()
    cases = np.flatnonzero(cohort.y[cohort.keep] == 1)
    for j in (3, 4):
        g[:, j] = 0.0
        g[cohort.keep[cases[:4 + j]], j] = 2.0
    prefix = tmp_path / "sep"
    for suffix in (".bim", ".fam"):
        shutil.copy(cohort.prefix.with_suffix(suffix), prefix.with_suffix(suffix))
    bed_reader.to_bed(prefix.with_suffix(".bed"), g, count_A1=True,
                      properties={"iid": [v[1] for v in _fam(cohort)]})
    shutil.copy(cohort.prefix.with_suffix(".fam"), prefix.with_suffix(".fam"))
    assert run("select", "--bfile", prefix, "--pheno", cohort.pheno, "--covar", cohort.covar,
               "--threads", THREADS, "--no-progress", "--max-steps", "3", "--threshold", "0.5",
               "--out", tmp_path / "res") == 0
    err = capsys.readouterr().err.splitlines()
    assert all(line.startswith("quillet: warning: ") for line in err)
    assert len(err) == len(set(err))
    separated = [line for line in err if "separate the classes" in line]
    assert separated and "Warning" not in " ".join(err) and ".py" not in " ".join(err)
    log = (tmp_path / "res.log").read_text()
    assert all(line[len("quillet: "):] in log for line in err)


@pytest.mark.parametrize("environment", [{}, {"OPENBLAS_NUM_THREADS": "3"}])
def test_the_command_starts_one_blas_thread_unless_told(environment):
    # OpenBLAS starts a thread per CPU as it loads, and each spins after every
    # call; it reads the count as it loads, so the command sets it before
    # anything imports NumPy (importing the package imports nothing heavy).
    code = ("import os, sys, quillet; assert 'numpy' not in sys.modules; "
            "import quillet.__main__, scipy.linalg; "
            "from threadpoolctl import threadpool_info; "
            "print(os.environ['OPENBLAS_NUM_THREADS'], *sorted({i['num_threads'] "
            "for i in threadpool_info() if i['user_api'] == 'blas'}))")
    env = {k: v for k, v in os.environ.items() if k != "OPENBLAS_NUM_THREADS"}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, env={**env, **environment})
    variable, *counts = out.stdout.split()
    if environment:
        # The user's count stands (OpenBLAS caps it at the CPUs it sees).
        assert variable == "3"
    else:
        assert variable == "1" and counts == ["1"]


def test_ctrl_c_stops_a_scan_with_one_line_and_nothing_left(tmp_path):
    # Ctrl-C in a terminal signals the whole foreground process group.
    from quillet.testing import make_genotypes, write_fileset

    write_fileset(make_genotypes(3000, 40000, causal=2, seed=4, missing=0.01),
                  str(tmp_path / "big"))
    out = tmp_path / "out"
    out.mkdir()
    env = {**os.environ, "MPLBACKEND": "Agg"}
    # A shell that runs the tests in the background ignores SIGINT, and an
    # ignored signal stays ignored in children: the child gets Python's own
    # handler only if this process handles the signal when it starts it.
    handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    proc = subprocess.Popen([sys.executable, "-m", "quillet", "scan", "--bfile", tmp_path / "big",
                             "--pheno", tmp_path / "big.pheno", "--covar", tmp_path / "big.covar",
                             "--threads", THREADS, "--no-progress", "--out", out / "res"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            start_new_session=True)
    signal.signal(signal.SIGINT, handler)
    # Signalled early in the work: the second line (the phenotype's) comes
    # before the covariate fit and the scan, which take over half a second
    # here; wherever the signal lands, the outcome is the same. (Half a second
    # after the first line, a fast machine had sometimes finished the whole
    # run, and exited 0.)
    for _ in range(2):
        assert proc.stdout.readline().startswith("quillet: ")
    time.sleep(0.1)
    os.killpg(proc.pid, signal.SIGINT)
    signalled = time.monotonic()
    stdout, stderr = proc.communicate(timeout=60)
    stopped = time.monotonic() - signalled
    # It dies of the signal once it has cleaned up, as shells expect (they
    # show status 130); main() itself returns 130 (the table above).
    assert proc.returncode == -signal.SIGINT, stderr
    assert stderr.splitlines() == ["quillet: interrupted; nothing was written"]
    assert list(out.iterdir()) == []
    assert stopped < 5.0, stopped
