"""Reading genotypes, phenotypes and covariates from the files people keep them in.

- :class:`BedFileset`: a PLINK 1 binary fileset (``PREFIX.bed``, ``.bim``,
  ``.fam``), decoded by the scan engine a block of variants at a time as A1
  allele counts.
- :class:`NpyMatrix`: a NumPy ``.npy`` matrix (samples x columns), memory-mapped,
  read through the same interface.
- :func:`read_table`: a phenotype or covariate table keyed by FID and IID.
- :func:`match_samples`: lines a phenotype (and covariates) up with a
  fileset's samples and codes a case/control phenotype as 0/1.

    fs = BedFileset("cohort")
    m = match_samples(fs, "cohort.pheno", covar="cohort.covar")
    x = fs.read(0, 1000, samples=m.samples)   # (len(m.samples), 1000), F order

Every problem found in a user's file raises :class:`InputError`, whose message
names the file. pandas is imported only when a function needs it, so
``import quillet`` keeps needing nothing beyond NumPy and SciPy.
"""

from __future__ import annotations

import logging
import operator
import os
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Sequence, Union

import numpy as np

from ._data import MissingDataWarning

if TYPE_CHECKING:  # pragma: no cover - typing only
    import pandas as pd

log = logging.getLogger("quillet")

PathLike = Union[str, "os.PathLike[str]"]

# First three bytes of a PLINK 1 .bed: two magic bytes, then 0x01 for
# variant-major storage (each variant's samples packed together), the layout
# PLINK writes and the one a block of variants can be read from directly;
# 0x00 marks the old sample-major layout, which is not read here.
_BED_MAGIC = b"\x6c\x1b\x01"
_FAM_COLUMNS = ["FID", "IID", "father", "mother", "sex", "phenotype"]
_BIM_COLUMNS = ["CHROM", "ID", "CM", "POS", "A1", "A2"]
# Spellings of a missing value in a table, compared in lower case.
_NA_STRINGS = frozenset({"na", "nan"})
# Both PLINK phenotype codings take -9 as missing.
_PLINK_MISSING = -9.0

DROP_NOT_IN_PHENOTYPE = "not in phenotype file"
DROP_MISSING_PHENOTYPE = "missing phenotype"
DROP_MISSING_COVARIATE = "missing covariate"


_INSTALL_HINT = "it is a dependency of quillet: reinstall quillet with pip"


def _pandas() -> Any:
    try:
        import pandas
    except ImportError as exc:
        raise ImportError(f"quillet.io reads text tables with pandas: {_INSTALL_HINT}") from exc
    return pandas


class InputError(ValueError):
    """A user's input file is missing or malformed; the message names the
    file and the problem on one line."""

    __module__ = "quillet"


def _path(value: PathLike, name: str) -> Path:
    if not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"{name} must be a path (str or os.PathLike), "
                        f"got {type(value).__name__}")
    return Path(value)


def _require_file(path: Path, what: str) -> None:
    if not path.is_file():
        problem = "is a directory, not a file" if path.is_dir() else f"no such {what} file"
        raise InputError(f"{path}: {problem}")


def _line_number(path: Path, row: int, header: bool) -> int:
    """1-based line of the file holding data row ``row``. pandas skips blank
    lines, so its row numbers are not line numbers; only error paths call
    this, so one more pass over the file costs nothing that matters."""
    target = row + (1 if header else 0)
    seen = -1
    with open(path, encoding="utf-8", errors="replace") as fh:
        for number, line in enumerate(fh, start=1):
            if line.strip():
                seen += 1
                if seen == target:
                    return number
    return -1  # pragma: no cover - the row came from this file


def _header_width(path: Path) -> int:
    with open(path, encoding="utf-8", errors="replace") as fh:
        return len(next(line for line in fh if line.strip()).split())


def _first_line_longer(path: Path, width: int) -> int:
    with open(path, encoding="utf-8", errors="replace") as fh:
        for number, line in enumerate(fh, start=1):
            if len(line.split()) > width:
                return number
    return -1  # pragma: no cover - pandas found one


def _read_text_table(path: Path, *, header: bool, names: Sequence[str] | None,
                     width: int | None, what: str) -> "pd.DataFrame":
    """Whitespace-separated text, every field kept as the string written, so
    that IDs such as ``007`` survive and the caller decides what is missing."""
    pd = _pandas()

    try:
        # Names are set afterwards: given to read_csv, they would make it
        # drop the extra fields of a file with too many columns. It does the
        # same to lines longer than a header, with only a warning: make that
        # an error.
        with warnings.catch_warnings():
            warnings.simplefilter("error", pd.errors.ParserWarning)
            table = pd.read_csv(path, sep=r"\s+", header=0 if header else None, dtype=str,
                                keep_default_na=False, na_filter=False, skip_blank_lines=True,
                                index_col=False, engine="c")
    except pd.errors.ParserWarning:
        width = _header_width(path)
        line = _first_line_longer(path, width)
        raise InputError(f"{path}: line {line} has more fields than the header's "
                         f"{width}") from None
    except pd.errors.EmptyDataError:
        raise InputError(f"{path}: the {what} file is empty") from None
    except pd.errors.ParserError as err:
        # pandas words this as "Expected 6 fields in line 3, saw 7", which
        # already names the line; keep its text after the file name.
        detail = str(err).replace("Error tokenizing data. C error: ", "").strip()
        raise InputError(f"{path}: cannot parse the {what} file: {detail}") from None
    except UnicodeDecodeError as err:
        raise InputError(f"{path}: the {what} file is not text ({err.reason} at byte "
                         f"{err.start})") from None
    if width is not None and table.shape[1] != width:
        raise InputError(f"{path}: a {what} file has {width} columns, this one has "
                         f"{table.shape[1]}")
    if len(table) and table.shape[1]:
        # A short line leaves empty strings in the last fields (with
        # na_filter off); a field that was written is never empty.
        short = (table.iloc[:, -1] == "").to_numpy()
        if short.any():
            row = int(np.flatnonzero(short)[0])
            count = int((table.iloc[row] != "").sum())
            raise InputError(f"{path}: line {_line_number(path, row, header)} has {count} "
                             f"fields, expected {table.shape[1]}")
    if names is not None:
        table.columns = list(names)
    return table


class BedFileset:
    """A PLINK 1 binary fileset: ``PREFIX.bed`` (genotypes), ``PREFIX.bim``
    (one line per variant) and ``PREFIX.fam`` (one line per sample).

    Opening reads the .fam, indexes the .bim (every line checked; the
    variants' chromosomes and positions kept, not their names) and checks the
    .bed's header and size against them, so that a mismatched or truncated
    fileset fails here rather than part-way through a scan. Genotypes are
    decoded by the scan engine on demand, a block of variants at a time
    (:meth:`read`), as counts of the A1 allele: the allele in the .bim's fifth
    column, which PLINK reports effects for. A fileset is a column source
    (``shape`` and ``read``) over all of its samples; :meth:`subset` gives
    one over some of them.

    ``prefix`` may also be the path of any of the three files.
    """

    def __init__(self, prefix: PathLike) -> None:
        base = _path(prefix, "prefix")
        if base.suffix in (".bed", ".bim", ".fam"):
            base = base.with_suffix("")
        self.prefix = base
        self.bed_path = Path(f"{base}.bed")
        self.bim_path = Path(f"{base}.bim")
        self.fam_path = Path(f"{base}.fam")
        for path, what in ((self.bed_path, ".bed"), (self.bim_path, ".bim"),
                           (self.fam_path, ".fam")):
            _require_file(path, what)

        self._fam = _read_text_table(self.fam_path, header=False, names=_FAM_COLUMNS,
                                     width=6, what=".fam")
        self._index: dict | None = _index_bim(self.bim_path)
        self._bim = None
        self._counts = (len(self._fam), int(self._index["variants"]))
        self._check_bed()

    def _read_bim(self) -> "pd.DataFrame":
        pd = _pandas()

        bim = _read_text_table(self.bim_path, header=False, names=_BIM_COLUMNS, width=6,
                               what=".bim")
        # The index checked the numbers when the fileset was opened.
        bim["CM"] = pd.to_numeric(bim["CM"]).astype("float64")
        bim["POS"] = pd.to_numeric(bim["POS"]).astype("int64")
        return bim

    def _check_bed(self) -> None:
        with open(self.bed_path, "rb") as fh:
            magic = fh.read(3)
        if magic != _BED_MAGIC:
            found = " ".join(f"0x{b:02x}" for b in magic) or "none, the file is empty"
            raise InputError(f"{self.bed_path}: not a PLINK 1 variant-major .bed file "
                             f"(magic bytes {found}, expected 0x6c 0x1b 0x01)")
        # Each variant takes ceil(n/4) bytes (two bits per sample, the last
        # byte padded), so the size pins down both counts' product exactly.
        expected = 3 + (self.n_samples + 3) // 4 * self.n_variants
        size = self.bed_path.stat().st_size
        if size != expected:
            raise InputError(f"{self.bed_path}: size is {size} bytes, but the .bim and .fam "
                             f"({self.n_variants} variants, {self.n_samples} samples) imply "
                             f"{expected}")

    @property
    def n_samples(self) -> int:
        """Samples: lines of the .fam, rows of what :meth:`read` returns."""
        return self._counts[0]

    @property
    def n_variants(self) -> int:
        """Variants: lines of the .bim."""
        return self._counts[1]

    @property
    def shape(self) -> tuple[int, int]:
        """(samples, variants): the shape of :meth:`read` over every variant."""
        return self._counts

    @property
    def fam(self) -> "pd.DataFrame":
        """The .fam as strings: FID, IID, father, mother, sex, phenotype."""
        if self._fam is None:  # unpickled: read again on demand
            self._fam = _read_text_table(self.fam_path, header=False, names=_FAM_COLUMNS,
                                         width=6, what=".fam")
        return self._fam

    @property
    def bim(self) -> "pd.DataFrame":
        """The .bim: CHROM, ID, A1, A2 as strings, CM (float) and POS (int),
        read when first asked for."""
        if self._bim is None:
            self._bim = self._read_bim()
        return self._bim

    @property
    def places(self) -> tuple[np.ndarray, list[str], np.ndarray]:
        """Every variant's chromosome, as a code into the list of chromosome
        names that comes second (in order of first appearance), and its
        base-pair position: what a plot needs, without the variants' names."""
        if self._index is None:  # unpickled
            self._index = _index_bim(self.bim_path)
        return self._index["chrom"], list(self._index["chrom_names"]), self._index["pos"]

    def engine_source(self, samples: Any = None, columns: tuple[int, int] | None = None):
        """The scan engine's reader of this fileset (the kept ``samples``, in
        that order; None for all; ``columns`` (start, stop) for those variants
        alone), which decodes the .bed itself."""
        from ._library import engine

        rows = _check_samples(samples, self.n_samples)
        if rows is not None and rows.size == 0:
            raise ValueError("no samples to read: the engine takes no samples as all of them")
        source = engine().BedSource(str(self.bed_path), self.n_samples, self.n_variants, rows)
        return source if columns is None else source.window(*columns)

    def subset(self, samples: Any) -> "Subset":
        """The kept ``samples``' columns as a column source of their own."""
        return Subset(self, samples)

    def read(self, start: int, stop: int, samples: Any = None) -> np.ndarray:
        """Variants [start, stop) as a Fortran-ordered float64 array of A1
        allele counts (0, 1, 2; NaN for a missing call), one row per sample.

        ``samples``: integer indices into the .fam's rows, giving the rows of
        the result in that order (e.g. :attr:`MatchedSamples.samples`); None
        reads every sample in .fam order.
        """
        start, stop = _check_range(start, stop, self.n_variants)
        rows = _check_samples(samples, self.n_samples)
        if rows is not None and rows.size == 0:
            return np.empty((0, stop - start), order="F")
        try:
            return self.engine_source(rows).read(start, stop)
        except ValueError as err:  # the engine's InputError: the file changed
            raise InputError(str(err)) from None

    def close(self) -> None:
        """Nothing to release: every read opens the .bed for itself."""

    def __getstate__(self) -> dict:
        # Pickled with the paths and the counts only: a Dask worker reads
        # genotypes, for which the counts are all it needs, without loading
        # pandas or reading the text files again (the tables come back on
        # demand if asked for).
        state = dict(self.__dict__)
        state.update(_fam=None, _bim=None, _index=None)
        return state

    def __enter__(self) -> "BedFileset":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return (f"BedFileset({str(self.prefix)!r}: {self.n_samples} samples, "
                f"{self.n_variants} variants)")


def _index_bim(path: Path) -> dict:
    from ._library import engine

    try:
        index = engine().index_bim(str(path))
    except ValueError as err:  # the engine's InputError names the file and line
        raise InputError(str(err)) from None
    if index["variants"] == 0:
        raise InputError(f"{path}: the .bim file is empty")
    return index


class NpyMatrix:
    """A NumPy ``.npy`` matrix, samples x columns, memory-mapped rather than
    loaded, so a matrix larger than memory can be scanned a block at a time.

    Same reading interface as :class:`BedFileset`; the columns have no names
    but their indices. Any numeric dtype is accepted (int8 holds allele
    counts in an eighth of the space), and NaN in a float file marks a
    missing value.
    """

    def __init__(self, path: PathLike) -> None:
        self.path = _path(path, "path")
        _require_file(self.path, ".npy")
        try:
            data = np.load(self.path, mmap_mode="r", allow_pickle=False)
        except (ValueError, OSError, EOFError) as err:
            raise InputError(f"{self.path}: not a NumPy .npy file ({err})") from None
        if not isinstance(data, np.ndarray):  # an .npz archive loads as a mapping
            raise InputError(f"{self.path}: not a NumPy .npy file (an .npz archive?)")
        if data.ndim != 2:
            raise InputError(f"{self.path}: holds an array of shape {data.shape}, expected a "
                             "2-D matrix (samples x columns)")
        if data.dtype.kind not in "biuf":
            raise InputError(f"{self.path}: holds dtype {data.dtype}, expected numbers "
                             "(bool, int or float)")
        self._data: np.ndarray | None = data

    @property
    def n_samples(self) -> int:
        """Rows of the matrix."""
        return int(self._matrix().shape[0])

    @property
    def n_variants(self) -> int:
        """Columns of the matrix."""
        return int(self._matrix().shape[1])

    @property
    def shape(self) -> tuple[int, int]:
        """(samples, columns) of the matrix."""
        return self.n_samples, self.n_variants

    def _matrix(self) -> np.ndarray:
        if self._data is None:
            raise ValueError(f"{self.path}: NpyMatrix is closed")
        return self._data

    def read(self, start: int, stop: int, samples: Any = None) -> np.ndarray:
        """Columns [start, stop) as a Fortran-ordered float64 array, all rows
        or those given by ``samples`` (integer row indices, in that order)."""
        data = self._matrix()
        start, stop = _check_range(start, stop, data.shape[1])
        rows = _check_samples(samples, data.shape[0])
        n_rows = data.shape[0] if rows is None else len(rows)
        out = np.empty((n_rows, stop - start), dtype=np.float64, order="F")
        # Assigning into the F-ordered result converts and reorders in one
        # pass; only a sample subset needs the intermediate copy that NumPy's
        # fancy indexing makes (in the file's dtype, often one byte a value).
        out[...] = data[:, start:stop] if rows is None else data[rows, start:stop]
        return out

    def engine_source(self, samples: Any = None, columns: tuple[int, int] | None = None):
        """The scan engine's reader of this matrix (rows ``samples``, in that
        order; None for all; ``columns`` (start, stop) for those alone), which
        reads the file itself. Its dtype must be
        float64, float32 or int8 for that; None otherwise (the scans then read
        it here)."""
        if self._matrix().dtype not in (np.float64, np.float32, np.int8):
            return None
        from ._library import engine

        rows = _check_samples(samples, self.n_samples)
        if rows is not None and rows.size == 0:
            raise ValueError("no samples to read: the engine takes no samples as all of them")
        source = engine().NpySource(str(self.path), rows)
        return source if columns is None else source.window(*columns)

    def subset(self, samples: Any) -> "Subset":
        """The kept ``samples``' columns as a column source of their own."""
        return Subset(self, samples)

    def close(self) -> None:
        """Drops the memory map (unmapped once no array read from it refers to it)."""
        self._data = None

    def __getstate__(self) -> dict:
        # Pickling the memory map would copy the whole matrix; the path is
        # enough to map it again wherever this is unpickled.
        return {"path": self.path, "open": self._data is not None}

    def __setstate__(self, state: dict) -> None:
        self.path = state["path"]
        self._data = (np.load(self.path, mmap_mode="r", allow_pickle=False)
                      if state["open"] else None)

    def __enter__(self) -> "NpyMatrix":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        shape = "closed" if self._data is None else f"{self.n_samples} x {self.n_variants}"
        return f"NpyMatrix({str(self.path)!r}: {shape})"


class Subset:
    """Some samples' columns of a :class:`BedFileset` or :class:`NpyMatrix`,
    as a column source: ``shape`` (samples kept, columns) and
    ``read(start, stop)``. It pickles with the file's path and the samples'
    indices, so that a Dask worker reads its own columns of the file."""

    def __init__(self, files: Any, samples: Any):
        self.files = files
        self.samples = _check_samples(samples, files.n_samples)
        if self.samples is None:
            self.samples = np.arange(files.n_samples, dtype=np.intp)
        self.shape = (len(self.samples), files.n_variants)
        # Every sample kept, in order: reading them all is markedly faster
        # than by index.
        self._everyone = len(self.samples) == files.n_samples and bool(
            np.array_equal(self.samples, np.arange(files.n_samples)))

    def read(self, start: int, stop: int) -> np.ndarray:
        return self.files.read(start, stop, None if self._everyone else self.samples)

    def engine_source(self, columns: tuple[int, int] | None = None):
        return self.files.engine_source(None if self._everyone else self.samples, columns)


def _check_range(start: Any, stop: Any, count: int) -> tuple[int, int]:
    try:
        start, stop = operator.index(start), operator.index(stop)
    except TypeError:
        raise TypeError(f"start and stop must be integers, got {start!r} and {stop!r}") from None
    if not 0 <= start <= stop <= count:
        raise ValueError(f"variant range [{start}, {stop}) is not within [0, {count}]")
    return start, stop


def _check_samples(samples: Any, count: int) -> np.ndarray | None:
    if samples is None:
        return None
    rows = np.asarray(samples)
    if rows.dtype.kind == "b":
        raise TypeError("samples must be integer row indices, not a boolean mask "
                        "(use numpy.flatnonzero(mask))")
    if rows.ndim != 1 or (rows.size and rows.dtype.kind not in "iu"):
        raise TypeError(f"samples must be a 1-D array of integer row indices, got "
                        f"shape {rows.shape} and dtype {rows.dtype}")
    if rows.size and (rows.min() < 0 or rows.max() >= count):
        bad = rows[(rows < 0) | (rows >= count)][0]
        raise ValueError(f"samples holds row {int(bad)}, outside [0, {count})")
    return rows.astype(np.intp, copy=False)


def _is_na(values: "pd.Series") -> np.ndarray:
    return values.str.lower().isin(_NA_STRINGS).to_numpy()


def read_table(path: PathLike, columns: str | Sequence[str] | None = None,
               what: str = "phenotype") -> "pd.DataFrame":
    """A phenotype or covariate table as a DataFrame indexed by (FID, IID).

    The file is whitespace- or tab-separated text with a header whose first
    two columns are FID (or ``#FID``) and IID. IDs stay strings. A column
    whose every value is a number or NA/nan becomes float, NA and nan
    becoming NaN; -9 and every other value is kept as written, since whether
    it marks a missing value depends on what the column is. Other columns
    stay strings.

    ``columns`` keeps only those columns, in that order (None: all);
    ``what`` names the kind of file in error messages. The path is kept in
    the result's ``attrs["path"]`` so later errors can name the file.
    """
    file = _path(path, "path")
    _require_file(file, what)
    table = _read_text_table(file, header=True, names=None, width=None, what=what)
    header = [str(c) for c in table.columns]
    if len(header) < 2 or header[0].upper() not in ("FID", "#FID") or header[1].upper() != "IID":
        first = " ".join(header[:3])
        raise InputError(f"{file}: a {what} file needs a header starting with FID (or #FID) "
                         f"and IID; its first line starts with {first!r}")
    names = header[2:]
    # pandas renames a repeated column ("x", "x.1"), so look at the raw line.
    with open(file, encoding="utf-8", errors="replace") as fh:
        raw = next(line for line in fh if line.strip()).split()
    repeated = sorted({c for c in raw if raw.count(c) > 1})
    if repeated:
        raise InputError(f"{file}: the header repeats column {repeated[0]!r}")

    if columns is not None:
        wanted = [columns] if isinstance(columns, str) else [str(c) for c in columns]
        unknown = [c for c in wanted if c not in names]
        if unknown:
            raise InputError(f"{file}: no {what} column {unknown[0]!r}; the file has "
                             f"{', '.join(names) if names else 'no columns after FID and IID'}")
        names = wanted

    pd = _pandas()

    fid, iid = table.iloc[:, 0], table.iloc[:, 1]
    index = pd.MultiIndex.from_arrays([fid.to_numpy(), iid.to_numpy()], names=["FID", "IID"])
    dup = index.duplicated()
    if dup.any():
        row = int(np.flatnonzero(dup)[0])
        first = int(np.flatnonzero(index == index[row])[0])
        raise InputError(f"{file}: sample FID {fid.iloc[row]!r} IID {iid.iloc[row]!r} appears "
                         f"twice (lines {_line_number(file, first, True)} and "
                         f"{_line_number(file, row, True)})")

    out = {}
    for name in names:
        raw_col = table[name]
        na = _is_na(raw_col)
        numbers = pd.to_numeric(raw_col.mask(na), errors="coerce")
        if not (numbers.isna().to_numpy() & ~na).any():
            out[name] = numbers.astype("float64").to_numpy()
        else:
            out[name] = raw_col.to_numpy()
    result = pd.DataFrame(out, index=index, columns=names)
    result.attrs["path"] = str(file)
    return result


@dataclass
class MatchedSamples:
    """A fileset's samples lined up with a phenotype and covariates.

    samples:          indices into the fileset's rows (ascending, .fam order) of
                      the samples kept; pass to ``read(..., samples=)``.
    y:                the phenotype of each kept sample, 0 (control) or 1 (case).
    covariates:       (len(samples), k) float array, or None without covariates.
    covariate_names:  the k covariate columns, in order.
    dropped:          samples of the fileset left out, by reason (each counted
                      under its first): not in phenotype file, missing
                      phenotype, missing covariate.
    pheno_name:       the phenotype column used.
    coding:           how the file codes it: "0/1" or "1/2" (1 control, 2 case).
    """

    samples: np.ndarray
    y: np.ndarray
    covariates: np.ndarray | None
    covariate_names: list[str]
    dropped: dict[str, int] = field(default_factory=dict)
    pheno_name: str = ""
    coding: str = "0/1"

    @property
    def n_samples(self) -> int:
        """Samples kept."""
        return len(self.samples)


def _describe_values(values: np.ndarray, shown: int = 8) -> str:
    uniq = sorted({v for v in values.tolist() if not (isinstance(v, float) and np.isnan(v))},
                  key=lambda v: (isinstance(v, str), v))
    text = ", ".join(f"{v:g}" if isinstance(v, float) else repr(v) for v in uniq[:shown])
    if len(uniq) > shown:
        text += f", ... ({len(uniq)} distinct)"
    return text


def _binary_coding(values: np.ndarray, source: str, name: str) -> tuple[np.ndarray, str]:
    """0/1 (NaN missing) from a column coded 0/1 or 1/2, with the coding's name.

    The coding is decided from the whole column, not from the samples that
    match the fileset, so one file always means the same thing: a column
    with a 2 in it is coded 1/2 (1 control, 2 case) and its 0s are missing,
    as PLINK reads such a column; a column of 0s and 1s alone is coded 0/1.
    -9 is missing under both.
    """
    if values.dtype.kind != "f":
        raise InputError(f"{source}: phenotype {name} is not binary: found values "
                         f"{_describe_values(values)} (expected 0/1, or 1/2 with 0 missing; "
                         "-9 and NA mark missing values)")
    seen = set(np.unique(values[~np.isnan(values)]).tolist()) - {_PLINK_MISSING}
    if seen <= {0.0, 1.0}:
        y = values.copy()
        y[y == _PLINK_MISSING] = np.nan
        return y, "0/1"
    if seen <= {0.0, 1.0, 2.0}:
        y = np.full(values.shape, np.nan)
        y[values == 1.0] = 0.0
        y[values == 2.0] = 1.0
        zeros = int((values == 0.0).sum())
        if zeros:
            warnings.warn(MissingDataWarning(
                f"{source}: phenotype {name} is coded 1/2 (1 control, 2 case), so its "
                f"{zeros} value(s) 0 are read as missing, as PLINK reads them; write 0/1 "
                "without any 2 for 0 to mean control"), stacklevel=3)
        return y, "1/2"
    raise InputError(f"{source}: phenotype {name} is not binary: found values "
                     f"{_describe_values(values)} (expected 0/1, or 1/2 with 0 missing; "
                     "-9 and NA mark missing values)")


def _as_table(table: Any, columns: Sequence[str] | None, what: str) -> "pd.DataFrame":
    pd = _pandas()

    if isinstance(table, pd.DataFrame):
        if table.index.nlevels != 2:
            raise ValueError(f"the {what} table must be indexed by (FID, IID), as read_table "
                             f"returns it; its index has {table.index.nlevels} level(s)")
        if not table.index.is_unique:
            raise InputError(f"{_source(table, what)}: the index has repeated (FID, IID) pairs")
        if columns is not None:
            missing = [c for c in columns if c not in table.columns]
            if missing:
                raise InputError(f"{_source(table, what)}: no {what} column {missing[0]!r}; it "
                                 f"has {', '.join(map(str, table.columns))}")
            table = table[list(columns)]
        return table
    return read_table(table, columns, what=what)


def _first_non_number(table: "pd.DataFrame", column: str, source: str) -> str:
    """Where a column read as text fails to be numeric: its first value that
    is neither a number nor NA, and (for a file) the line holding it."""
    pd = _pandas()

    raw = pd.Series(table[column].to_numpy(), dtype=object).astype(str)
    bad = pd.to_numeric(raw.mask(_is_na(raw)), errors="coerce").isna().to_numpy() \
        & ~_is_na(raw)
    if not bad.any():  # a table built in code with another dtype
        return f"found values {_describe_values(table[column].to_numpy())}"
    row = int(np.flatnonzero(bad)[0])
    where = ""
    path = table.attrs.get("path")
    if path is not None:
        where = f" on line {_line_number(Path(path), row, True)}"
    return (f"{raw.iloc[row]!r}{where} (sample FID {table.index[row][0]!r} IID "
            f"{table.index[row][1]!r}) is not a number; encode categories as numbers first")


def _source(table: "pd.DataFrame", what: str) -> str:
    return str(table.attrs.get("path", f"{what} table"))


def match_samples(fileset: BedFileset, pheno: PathLike | "pd.DataFrame",
                  pheno_name: str | None = None,
                  covar: PathLike | "pd.DataFrame" | None = None,
                  covar_names: str | Sequence[str] | None = None) -> MatchedSamples:
    """Lines the phenotype (and covariates) up with the fileset's samples.

    ``pheno`` and ``covar`` are paths of tables (see :func:`read_table`) or
    tables it returned. ``pheno_name`` picks the phenotype column (None: the
    first); it must be coded 0/1 or, as PLINK does, 1/2 (1 control, 2 case,
    0 missing), -9 and NA being missing under both. ``covar_names`` picks
    covariate columns (None: all), which must be numeric.

    A fileset sample is kept when it appears in the phenotype file with a
    phenotype and, given covariates, appears in that file with no covariate
    missing. Samples only in the tables are ignored. Kept samples stay in
    .fam order. ``fileset`` may be anything with a ``fam`` DataFrame holding
    FID and IID columns.
    """
    pd = _pandas()

    fam = fileset.fam
    fam_source = getattr(fileset, "fam_path", "the fileset's samples")
    keys = pd.MultiIndex.from_arrays([fam["FID"].to_numpy(), fam["IID"].to_numpy()])
    dup = keys.duplicated()
    if dup.any():
        row = int(np.flatnonzero(dup)[0])
        raise InputError(f"{fam_source}: sample FID {keys[row][0]!r} IID {keys[row][1]!r} "
                         "appears twice, so it cannot be matched to one phenotype")

    ptable = _as_table(pheno, None if pheno_name is None else [pheno_name], "phenotype")
    psource = _source(ptable, "phenotype")
    if pheno_name is None:
        if ptable.shape[1] == 0:
            raise InputError(f"{psource}: no phenotype column after FID and IID")
        pheno_name = str(ptable.columns[0])
    values = ptable[pheno_name].to_numpy()
    if values.dtype.kind in "biu":  # a table built in code rather than read_table's floats
        values = values.astype(np.float64)
    coded, coding = _binary_coding(values, psource, pheno_name)

    n = len(keys)
    at = ptable.index.get_indexer(keys)
    in_pheno = at >= 0
    y = np.full(n, np.nan)
    y[in_pheno] = coded[at[in_pheno]]
    if not in_pheno.any():
        raise InputError(f"{psource}: none of its samples is in {fam_source} (FID and IID "
                         "must both match)")

    if covar is None:
        if covar_names is not None:
            raise ValueError("covar_names was given without a covariate file (covar)")
        cov, cov_names = None, []
        cov_missing = np.zeros(n, dtype=bool)
    else:
        names = [covar_names] if isinstance(covar_names, str) else covar_names
        ctable = _as_table(covar, names, "covariate")
        csource = _source(ctable, "covariate")
        cov_names = [str(c) for c in ctable.columns]
        for c in ctable.columns:
            if ctable[c].to_numpy().dtype.kind not in "biuf":
                raise InputError(f"{csource}: covariate {c} is not numeric: "
                                 f"{_first_non_number(ctable, c, csource)}")
        cat = ctable.index.get_indexer(keys)
        cov = np.full((n, len(cov_names)), np.nan)
        cov[cat >= 0] = ctable.to_numpy(dtype=np.float64)[cat[cat >= 0]]
        cov_missing = np.isnan(cov).any(axis=1)
        infinite = np.isinf(cov)
        if infinite.any():
            row, col = (int(i) for i in np.argwhere(infinite)[0])
            raise InputError(f"{csource}: covariate {cov_names[col]} is infinite for sample "
                             f"FID {keys[row][0]!r} IID {keys[row][1]!r}")

    reasons = ((DROP_NOT_IN_PHENOTYPE, ~in_pheno), (DROP_MISSING_PHENOTYPE, np.isnan(y)),
               (DROP_MISSING_COVARIATE, cov_missing))
    out = np.zeros(n, dtype=bool)
    dropped = {}
    for reason, rows in reasons:
        dropped[reason] = int((rows & ~out).sum())
        out |= rows
    keep = np.flatnonzero(~out)
    if keep.size == 0:
        detail = ", ".join(f"{v} {k}" for k, v in dropped.items() if v)
        raise InputError(f"{psource}: no sample of {fam_source} is left ({detail})")
    y_kept = y[keep]
    if np.all(y_kept == y_kept[0]):
        label = "case" if y_kept[0] == 1.0 else "control"
        raise InputError(f"{psource}: phenotype {pheno_name} has only {label}s among the "
                         f"{keep.size} matched samples; a logistic model needs both")
    if any(dropped.values()):
        warnings.warn(MissingDataWarning(
            f"{n - keep.size} of {n} samples of {fam_source} left out: "
            + ", ".join(f"{v} {k}" for k, v in dropped.items() if v)), stacklevel=2)
    return MatchedSamples(samples=keep.astype(np.intp), y=y_kept,
                          covariates=None if cov is None else cov[keep],
                          covariate_names=cov_names, dropped=dropped, pheno_name=pheno_name,
                          coding=coding)


__all__ = ["InputError", "BedFileset", "NpyMatrix", "Subset", "MatchedSamples", "read_table",
           "match_samples"]
