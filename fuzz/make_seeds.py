#!/usr/bin/env python3
"""Writes the seed inputs of the two fuzz harnesses into fuzz/corpus/<harness>/.

Each seed is a few bytes in the layout that fuzz_problem.h decodes: n, p, the
counts byte, then values (a kind byte and its payload). Bytes past the end of
a seed come from a generator seeded by the seed itself, so a three-byte seed
already describes a full problem of its shape. The seeds cover the shapes and
value families worth starting from; the fuzzer finds the rest.

Run from anywhere: python3 fuzz/make_seeds.py
"""
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent

# Counts byte: low nibble for n, high nibble for p. 0-3 keep the real count;
# 4 gives 0, 5 gives -1, 6 gives -count, 7 gives INT32_MIN.
REAL, ZERO, MINUS_ONE, NEGATED, INT32_MIN = 0, 4, 5, 6, 7


def counts(n_choice, p_choice):
    return bytes([n_choice | p_choice << 4])


def positive(v):
    """Role kPositive, kind < 112: (payload + 1) * 2^-14, payload big-endian."""
    return bytes([0]) + struct.pack(">H", round(v * 2**14) - 1)


def moderate(i16, scale_kind=0):
    """An int16 times 2^-(8 + scale_kind): kinds 16.. for x, 144.. for others."""
    return bytes([16 * 10 + scale_kind]) + struct.pack(">h", i16)


def special(which):
    """Special(which) for x (kinds 0-15); sign bytes where a kind reads one."""
    payload = {0: b"\0", 5: b"\0", 6: b"\x01\x02\x03\x04\x05\x06\x07\x00", 7: b"\0", 8: b"\0",
               9: b"\x12\x34\x05\x00", 10: b"\x12\x34\x05\x00", 15: b"\x7f\xf0\0\0\0\0\0\x01"}
    return bytes([which]) + payload.get(which, b"")


def eta_edge(index, ulps=0):
    """Role kEta, kind < 64: kEtaEdges[index] moved by ulps (-4..4)."""
    return bytes([index, ulps + 4])


def response(event):
    return bytes([1 if event else 0])


def calc_seeds():
    one, quarter, half = positive(1.0), positive(0.25), positive(0.5)
    seeds = {
        # The worked example of the header: n = p = 1, x = 0, y = 1, mu = 0.5,
        # eta = 0, var_w = 0.25, w = 1, penalty = 1.
        "worked_example": bytes([1, 1]) + counts(REAL, REAL) + response(True) + half +
        eta_edge(22) + quarter + one + one + special(3),
        # Shapes that leave partial row blocks and column groups for every
        # lane width, filled by the generator.
        "ordinary_13x37": bytes([13, 37]) + counts(REAL, REAL),
        "largest_40x70": bytes([40, 70]) + counts(REAL, REAL),
        # Counts of 0 or less for the exported function.
        "no_rows_exported": bytes([9, 11]) + counts(ZERO, REAL),
        "no_columns_exported": bytes([9, 11]) + counts(REAL, MINUS_ONE),
        "negative_counts_exported": bytes([5, 3]) + counts(NEGATED, INT32_MIN),
    }
    # Every edge of the deviance's evaluation, one per row, a column of ones
    # and zeros; events and non-events alternate.
    rows = b""
    for j in range(27):
        rows += response(j % 2 == 0) + half + eta_edge(j, (j % 3) - 1) + quarter + one
    seeds["eta_edges"] = bytes([27, 2]) + counts(REAL, REAL) + rows + one + one + \
        b"".join(special(11) for _ in range(27)) + b"".join(special(3) for _ in range(27))
    return seeds


def pre_sum_seeds():
    one = positive(1.0)
    seeds = {
        # The header's example: x = {1, 2, 3, 4}, weights 1: sums = {5, 25}.
        "worked_example": bytes([2, 2]) + counts(REAL, REAL) + one + one + one + one +
        special(11) + special(12) + moderate(768) + moderate(1024),
        "ordinary_13x37": bytes([13, 37]) + counts(REAL, REAL),
        "largest_40x70": bytes([40, 70]) + counts(REAL, REAL),
        "no_rows_exported": bytes([9, 11]) + counts(MINUS_ONE, REAL),
        "no_columns_exported": bytes([9, 11]) + counts(REAL, INT32_MIN),
    }
    # Every special value in one column of 16 rows.
    seeds["specials"] = bytes([16, 3]) + counts(REAL, REAL) + one * 32 + \
        b"".join(special(k) for k in range(16))
    return seeds


def main():
    for harness, seeds in (("calc_dev_binary", calc_seeds()), ("pre_sum", pre_sum_seeds())):
        out = HERE / "corpus" / harness
        out.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (out / name).write_bytes(data)
        print(f"{out}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
