"""Finding and loading libQuillet, and binding its two functions with ctypes.

Where the library is looked for, in this order:

1. ``QUILLET_LIBRARY`` in the environment: when set, it is the only place
   tried (an explicit choice is never silently replaced by another build).
2. Next to this package: ``libQuillet.so`` or ``libQuillet.so.1`` in the
   ``quillet`` directory itself (how a bundled copy is shipped).
3. The build trees of the repository the package sits in: ``build/release/src``
   first (the build CI tests), then every other ``build/*/src`` in name order.

A candidate that is missing, cannot be loaded or lacks either function is
passed over, and when no candidate works a single :class:`LibraryNotFoundError`
lists every place tried and what was wrong with each.

Builds with AddressSanitizer (or ThreadSanitizer) are skipped unless their
runtime is already in the process: loading one into a plain interpreter does
not fail politely, the sanitizer runtime kills the whole process.
"""

from __future__ import annotations

import ctypes
import os
import struct
import threading
from pathlib import Path

import numpy as np
from numpy.ctypeslib import ndpointer

ENV_VAR = "QUILLET_LIBRARY"
FILE_NAMES = ("libQuillet.so", "libQuillet.so.1")
SYMBOLS = ("pre_sum", "calc_dev_binary")

# Runtimes that insist on being loaded at process start; dlopen-ing a library
# that needs one of them aborts the interpreter instead of raising OSError.
_START_ONLY_RUNTIMES = ("libasan.so", "libtsan.so", "libmsan.so", "libhwasan.so")

_PACKAGE_DIR = Path(__file__).resolve().parent
_REPO_ROOT = _PACKAGE_DIR.parent.parent


class LibraryNotFoundError(OSError):
    """No usable libQuillet was found; the message lists every place tried."""

    __module__ = "quillet"  # where users import it from

    def __init__(self, attempts: list[tuple[str, str]], hint: str = ""):
        self.attempts = attempts
        lines = ["could not load libQuillet (needs the functions pre_sum and calc_dev_binary); tried:"]
        lines += [f"  {place}: {problem}" for place, problem in attempts]
        if hint:
            lines.append(hint)
        super().__init__("\n".join(lines))


def candidate_paths(env: dict | None = None, package_dir: Path | None = None,
                    repo_root: Path | None = None) -> tuple[list[Path], bool]:
    """The places to try, in order, and whether they came from QUILLET_LIBRARY."""
    env = os.environ if env is None else env
    explicit = env.get(ENV_VAR)
    if explicit:
        return [Path(explicit)], True
    package_dir = _PACKAGE_DIR if package_dir is None else Path(package_dir)
    repo_root = _REPO_ROOT if repo_root is None else Path(repo_root)
    dirs = [package_dir, repo_root / "build" / "release" / "src"]
    build = repo_root / "build"
    if build.is_dir():
        dirs += [d / "src" for d in sorted(build.iterdir())
                 if d.name != "release" and (d / "src").is_dir()]
    return [d / name for d in dirs for name in FILE_NAMES], False


def _needed_libraries(path: Path) -> list[str] | None:
    """DT_NEEDED entries of an ELF shared object, or None if it is not ELF.

    Only the section headers are read: enough to spot a sanitizer runtime
    before handing the file to the dynamic loader.
    """
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    if len(data) < 64 or data[:4] != b"\x7fELF":
        return None
    is64 = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    try:
        if is64:
            shoff, = struct.unpack_from(order + "Q", data, 0x28)
            shentsize, shnum = struct.unpack_from(order + "HH", data, 0x3A)
            sh_fmt, dyn_fmt = order + "IIQQQQIIQQ", order + "qQ"
        else:
            shoff, = struct.unpack_from(order + "I", data, 0x20)
            shentsize, shnum = struct.unpack_from(order + "HH", data, 0x2E)
            sh_fmt, dyn_fmt = order + "IIIIIIIIII", order + "iI"
        sections = [struct.unpack_from(sh_fmt, data, shoff + k * shentsize) for k in range(shnum)]
        needed = []
        for sec in sections:
            if sec[1] != 6:  # SHT_DYNAMIC
                continue
            strtab = sections[sec[6]]  # sh_link: the dynamic string table
            str_off = strtab[4]
            dyn_size = struct.calcsize(dyn_fmt)
            for k in range(sec[5] // dyn_size):
                tag, val = struct.unpack_from(dyn_fmt, data, sec[4] + k * dyn_size)
                if tag == 0:
                    break
                if tag == 1:  # DT_NEEDED
                    end = data.index(b"\0", str_off + val)
                    needed.append(data[str_off + val:end].decode("ascii", "replace"))
        return needed
    except (struct.error, IndexError, ValueError):
        return None


def _runtime_already_loaded(runtime: str) -> bool:
    try:
        with open("/proc/self/maps") as maps:
            return any(runtime in line for line in maps)
    except OSError:
        return False


def _bind(lib: ctypes.CDLL) -> ctypes.CDLL:
    vec = ndpointer(dtype=np.float64, ndim=1, flags="C_CONTIGUOUS")
    # x is any Fortran-ordered 2-D block; a contiguous column slice of a
    # Fortran array is itself Fortran-ordered, so blocks need no copy.
    mat = ndpointer(dtype=np.float64, ndim=2, flags="F_CONTIGUOUS")
    count = ctypes.POINTER(ctypes.c_int32)
    lib.pre_sum.argtypes = [mat, count, count, vec, vec, vec]
    lib.pre_sum.restype = None
    lib.calc_dev_binary.argtypes = [mat, count, count, vec, vec, vec, vec, vec,
                                    vec, vec, vec, vec, vec]
    lib.calc_dev_binary.restype = None
    return lib


def _try_load(path: Path) -> tuple[ctypes.CDLL | None, str]:
    if not path.exists():
        return None, "no such file"
    needed = _needed_libraries(path) or []
    for runtime in _START_ONLY_RUNTIMES:
        dep = next((d for d in needed if d.startswith(runtime)), None)
        if dep and not _runtime_already_loaded(runtime):
            return None, (f"skipped: built with a sanitizer whose runtime ({dep}) "
                          "must be preloaded (LD_PRELOAD) before Python starts")
    try:
        lib = ctypes.CDLL(str(path))
    except OSError as err:
        return None, f"cannot be loaded ({err})"
    missing = [name for name in SYMBOLS if not hasattr(lib, name)]
    if missing:
        return None, "loads but lacks " + " and ".join(missing)
    return _bind(lib), ""


def open_library(env: dict | None = None, package_dir: Path | None = None,
                 repo_root: Path | None = None) -> ctypes.CDLL:
    """Load and bind the first usable library among :func:`candidate_paths`."""
    paths, explicit = candidate_paths(env, package_dir, repo_root)
    attempts = []
    for path in paths:
        lib, problem = _try_load(path)
        if lib is not None:
            lib.quillet_path = str(path)
            return lib
        attempts.append((str(path), problem))
    hint = (f"{ENV_VAR} is set, so no other place was tried." if explicit else
            f"Build the library (scripts/build.sh build/release) or set {ENV_VAR} to its path.")
    raise LibraryNotFoundError(attempts, hint)


_lock = threading.Lock()
_lib: ctypes.CDLL | None = None


def library() -> ctypes.CDLL:
    """The process-wide library, loaded on first use."""
    global _lib
    if _lib is None:
        with _lock:
            if _lib is None:
                _lib = open_library()
    return _lib
