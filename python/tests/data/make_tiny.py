"""Writes the tiny PLINK fileset the tests read: tiny.bed/.bim/.fam, tiny.pheno
and tiny.covar, from the literal tables below.

    python python/tests/data/make_tiny.py [OUTDIR]     # default: next to this file

The .bed is packed here, bit by bit, rather than by a library, so that the
test reading it checks the reader against the format itself (which allele is
counted, the bit order inside a byte) and not against another program's
reading of it. Output is byte-for-byte deterministic; the tests rerun this
script and compare, so a committed file cannot drift from these tables.
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

# A1 allele counts, samples x variants; -1 is a missing call.
GENOTYPES = np.array([
    [0, 1, 2, 0, 1, 0, 2, 1],
    [1, 1, 0, 0, 2, -1, 1, 0],
    [2, 0, 1, 1, 0, 0, 0, 1],
    [0, 2, 1, -1, 1, 1, 2, 2],
    [1, 0, 0, 0, 1, 0, -1, 1],
    [0, 1, 2, 1, 0, 2, 1, 0],
    [-1, 0, 1, 0, 0, 1, 0, 1],
    [2, 1, 0, 2, 1, 0, 1, 0],
    [1, 2, 1, 0, -1, 0, 2, 1],
    [0, 0, 0, 1, 1, 1, 0, 2],
    [1, 1, 2, 0, 0, 0, 1, -1],
    [0, 1, 1, 2, 2, 1, 0, 0],
], dtype=np.int8)

# (FID, IID) of the .fam's rows.
SAMPLES = [("fam1", "s01"), ("fam1", "s02"), ("fam2", "s03"), ("fam2", "s04"),
           ("fam3", "s05"), ("fam3", "s06"), ("fam4", "s07"), ("fam4", "s08"),
           ("fam5", "s09"), ("fam5", "s10"), ("fam6", "s11"), ("fam6", "s12")]

# CHROM, ID, CM, POS, A1, A2: two chromosomes.
VARIANTS = [("1", "rs101", 0.0, 10500, "A", "G"), ("1", "rs102", 0.1, 22010, "C", "T"),
            ("1", "rs103", 0.25, 30777, "G", "A"), ("1", "rs104", 0.4, 41002, "T", "C"),
            ("1", "rs105", 0.6, 58123, "A", "C"), ("2", "rs201", 0.0, 1200, "G", "T"),
            ("2", "rs202", 0.3, 9870, "C", "G"), ("2", "rs203", 0.5, 15001, "T", "A")]

# The phenotype in PLINK's 1/2 coding (2 = case), listed in another order
# than the .fam: s07 is missing (-9), s12 is absent and "fam9 s99" is in no
# fileset.
PHENO = """#FID IID case
fam6 s11 2
fam1 s02 1
fam1 s01 2
fam2 s04 2
fam2 s03 1
fam4 s07 -9
fam3 s06 1
fam3 s05 2
fam9 s99 1
fam4 s08 1
fam5 s10 2
fam5 s09 1
"""

# Tab-separated covariates; s05's age is missing.
COVAR = """FID\tIID\tage\tsex
fam1\ts01\t54\t1
fam1\ts02\t61\t2
fam2\ts03\t47\t2
fam2\ts04\t50\t1
fam3\ts05\tNA\t2
fam3\ts06\t66\t1
fam4\ts07\t59\t2
fam4\ts08\t43\t1
fam5\ts09\t71\t2
fam5\ts10\t38\t1
fam6\ts11\t52\t2
fam6\ts12\t49\t1
"""


def pack_bed(genotypes: np.ndarray) -> bytes:
    """The .bed bytes (variant-major) of a samples x variants A1-count matrix.

    Each sample takes two bits, the first sample in the lowest bits of a
    byte: 00 two A1 alleles, 10 one, 11 none, 01 missing; each variant's
    last byte is padded with zero bits.
    """
    code = {2: 0b00, 1: 0b10, 0: 0b11, -1: 0b01}
    out = bytearray(b"\x6c\x1b\x01")
    n = genotypes.shape[0]
    for column in genotypes.T:
        for first in range(0, n, 4):
            byte = 0
            for k, g in enumerate(column[first:first + 4]):
                byte |= code[int(g)] << (2 * k)
            out.append(byte)
    return bytes(out)


def write(outdir: Path) -> None:
    """Writes the five files into ``outdir``."""
    outdir.mkdir(parents=True, exist_ok=True)
    (outdir / "tiny.bed").write_bytes(pack_bed(GENOTYPES))
    (outdir / "tiny.fam").write_text("".join(f"{fid} {iid} 0 0 0 -9\n" for fid, iid in SAMPLES))
    (outdir / "tiny.bim").write_text("".join("\t".join(map(str, v)) + "\n" for v in VARIANTS))
    (outdir / "tiny.pheno").write_text(PHENO)
    (outdir / "tiny.covar").write_text(COVAR)


if __name__ == "__main__":
    write(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent)
