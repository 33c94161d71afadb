"""What a scan reads its columns from.

A column source is anything with ``shape`` (rows, columns) and
``read(start, stop)``, which returns columns [start, stop) as a
(rows, stop - start) array of numbers, NaN marking a missing value: a
genotype file, a matrix too large for memory, a database. The scan engine
reads some sources itself, without Python between its blocks: NumPy arrays
of float64, float32 or int8 (any layout), PLINK filesets and .npy files (a
source says so by offering ``engine_source()``). Any other source is read a
chunk at a time in Python and each chunk handed to the engine.
"""

from __future__ import annotations

from typing import Any, Protocol, runtime_checkable

import numpy as np

from ._library import engine

# Element types the engine reads from memory as they are.
_ENGINE_DTYPES = (np.dtype(np.float64), np.dtype(np.float32), np.dtype(np.int8))


@runtime_checkable
class ColumnSource(Protocol):
    """Columns read a block at a time (see the module docstring)."""

    @property
    def shape(self) -> tuple[int, int]: ...

    def read(self, start: int, stop: int) -> np.ndarray: ...


def is_source(x: Any) -> bool:
    """Whether x is a column source rather than an array."""
    return not isinstance(x, np.ndarray) and isinstance(x, ColumnSource)


def engine_source(x: Any):
    """The engine's own source for x, or None when x must be read in Python."""
    if isinstance(x, np.ndarray):
        if x.ndim == 2 and x.dtype in _ENGINE_DTYPES:
            return engine().ArraySource(x)
        return None
    make = getattr(x, "engine_source", None)
    return make() if callable(make) else None


class ArrayColumns:
    """A 2-D array of any real dtype as a column source whose chunks are
    converted to float64 as they are read (the whole is never copied)."""

    def __init__(self, array: np.ndarray):
        self.array = array
        self.shape = tuple(int(v) for v in array.shape)

    def read(self, start: int, stop: int) -> np.ndarray:
        return np.asarray(self.array[:, start:stop], dtype=np.float64)
