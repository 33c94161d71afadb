"""Finding and loading libQuillet, and binding its two functions with ctypes.

Where the library is looked for, in this order:

1. ``QUILLET_LIBRARY`` in the environment: when set, it is the only place
   tried (an explicit choice is never silently replaced by another build).
2. Inside this package: ``libQuillet.so`` or ``libQuillet.so.1`` in the
   ``quillet`` directory itself. A wheel (``pip install .``) ships the library
   there as ``libQuillet.so.1``, so an installed package always finds the copy
   it was built with.
3. The system's dynamic loader, by SONAME: ``libQuillet.so.1`` through
   ``LD_LIBRARY_PATH``, the ``ldconfig`` cache and the system directories, as
   after ``cmake --install`` into a system prefix.
4. Only when this package is ``python/quillet`` of a source checkout of the
   project: the checkout's build trees, ``build/release/src`` first (the build
   CI tests), then every other ``build/*/src`` in name order.

A candidate that is missing, cannot be loaded or lacks either function is
passed over, and when no candidate works a single :class:`LibraryNotFoundError`
lists every place tried and what was wrong with each.

Builds with AddressSanitizer (or ThreadSanitizer) are skipped unless their
runtime is already in the process: loading one into a plain interpreter does
not fail politely, the sanitizer runtime kills the whole process. That check
reads the file before loading it, so it covers every candidate but the SONAME
lookup, whose file only the loader knows; never install a sanitizer build.
"""

from __future__ import annotations

import ctypes
import os
import struct
import threading
from collections.abc import Mapping
from pathlib import Path
from typing import Union

import numpy as np
from numpy.ctypeslib import ndpointer

from ._version import source_checkout

ENV_VAR = "QUILLET_LIBRARY"
#: The name the dynamic loader knows the library by (its DT_SONAME).
SONAME = "libQuillet.so.1"
# In a build tree the unversioned link always points at the current build,
# while a SONAME link left behind by an older major version may not, so it
# comes first.
FILE_NAMES = ("libQuillet.so", SONAME)
SYMBOLS = ("pre_sum", "calc_dev_binary")

#: One place to try: a file (a :class:`~pathlib.Path`), or a bare name (a
#: ``str``) that the system's dynamic loader resolves on its own.
Candidate = Union[Path, str]

# Runtimes that insist on being loaded at process start; dlopen-ing a library
# that needs one of them aborts the interpreter instead of raising OSError.
_START_ONLY_RUNTIMES = ("libasan.so", "libtsan.so", "libmsan.so", "libhwasan.so")

_PACKAGE_DIR = Path(__file__).resolve().parent


class LibraryNotFoundError(OSError):
    """No usable libQuillet was found; the message lists every place tried."""

    __module__ = "quillet"  # where users import it from

    def __init__(self, attempts: list[tuple[str, str]], hint: str = "") -> None:
        self.attempts = attempts
        lines = ["could not load libQuillet (needs the functions pre_sum and calc_dev_binary); tried:"]
        lines += [f"  {place}: {problem}" for place, problem in attempts]
        if hint:
            lines.append(hint)
        super().__init__("\n".join(lines))


def candidate_paths(env: Mapping[str, str] | None = None, package_dir: Path | None = None,
                    system_name: str | None = SONAME) -> tuple[list[Candidate], bool]:
    """The places to try, in order, and whether they came from QUILLET_LIBRARY.

    A place is a file (:class:`~pathlib.Path`) or a name for the system's
    dynamic loader (``str``). ``env`` defaults to the process environment and
    ``package_dir`` to this package's directory; build trees are added only
    when ``package_dir`` is ``python/quillet`` of a checkout of this project.
    ``system_name`` is the name handed to the dynamic loader, or None to skip
    that step.
    """
    env = os.environ if env is None else env
    explicit = env.get(ENV_VAR)
    if explicit:
        return [Path(explicit)], True
    package_dir = _PACKAGE_DIR if package_dir is None else Path(package_dir)
    places: list[Candidate] = [package_dir / name for name in FILE_NAMES]
    if system_name:
        places.append(system_name)
    root = source_checkout(package_dir)
    if root is not None:
        build = root / "build"
        dirs = [build / "release" / "src"]
        if build.is_dir():
            dirs += [d / "src" for d in sorted(build.iterdir())
                     if d.name != "release" and (d / "src").is_dir()]
        places += [d / name for d in dirs for name in FILE_NAMES]
    return places, False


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


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def _loaded_from(lib: ctypes.CDLL, fallback: str) -> str:
    """The file the dynamic loader mapped for ``lib`` (dladdr on one of its
    functions), so that a library found by name reports where it really is."""
    try:
        dladdr = ctypes.CDLL(None).dladdr  # in libc since glibc 2.34
    except (OSError, AttributeError):
        return fallback
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
    dladdr.restype = ctypes.c_int
    info = _DlInfo()
    address = ctypes.cast(getattr(lib, SYMBOLS[0]), ctypes.c_void_p)
    if dladdr(address, ctypes.byref(info)) == 0 or not info.dli_fname:
        return fallback
    return os.fsdecode(info.dli_fname)


def _try_load(place: Candidate) -> tuple[ctypes.CDLL | None, str, str]:
    """The bound library, or None and what was wrong; then the file it came from."""
    if isinstance(place, str):
        where = place
        try:
            lib = ctypes.CDLL(place)
        except OSError as err:
            if "cannot open shared object file" in str(err):
                return None, ("not found by the dynamic loader (LD_LIBRARY_PATH, "
                              "the ldconfig cache, the system directories)"), where
            return None, f"cannot be loaded ({err})", where
    else:
        where = str(place)
        if not place.exists():
            return None, "no such file", where
        needed = _needed_libraries(place) or []
        for runtime in _START_ONLY_RUNTIMES:
            dep = next((d for d in needed if d.startswith(runtime)), None)
            if dep and not _runtime_already_loaded(runtime):
                return None, (f"skipped: built with a sanitizer whose runtime ({dep}) "
                              "must be preloaded (LD_PRELOAD) before Python starts"), where
        try:
            lib = ctypes.CDLL(where)
        except OSError as err:
            return None, f"cannot be loaded ({err})", where
    missing = [name for name in SYMBOLS if not hasattr(lib, name)]
    if missing:
        return None, "loads but lacks " + " and ".join(missing), where
    if isinstance(place, str):
        where = _loaded_from(lib, place)
    return _bind(lib), "", where


def open_library(env: Mapping[str, str] | None = None, package_dir: Path | None = None,
                 system_name: str | None = SONAME) -> ctypes.CDLL:
    """Load and bind the first usable library among :func:`candidate_paths`
    (same arguments).

    The returned handle has ``pre_sum`` and ``calc_dev_binary`` with their
    argument types set, and ``quillet_path``: the file it was loaded from.
    Raises :class:`LibraryNotFoundError` when no candidate works.
    """
    places, explicit = candidate_paths(env, package_dir, system_name)
    attempts = []
    for place in places:
        lib, problem, where = _try_load(place)
        if lib is not None:
            lib.quillet_path = where
            return lib
        attempts.append((str(place), problem))
    hint = (f"{ENV_VAR} is set, so no other place was tried." if explicit else
            f"Install the package with its library (pip install . from the repository), "
            f"build it (scripts/build.sh build/release) or set {ENV_VAR} to its path.")
    raise LibraryNotFoundError(attempts, hint)


_lock = threading.Lock()
_lib: ctypes.CDLL | None = None


def library() -> ctypes.CDLL:
    """The process-wide library, loaded on first use by :func:`open_library`.

    ``library().quillet_path`` is the file in use.
    """
    global _lib
    if _lib is None:
        with _lock:
            if _lib is None:
                _lib = open_library()
    return _lib


_engine_module = None


def engine():
    """The scan engine's extension module, ``quillet._engine``.

    An installed package carries it next to its copy of the library. A
    package imported from a checkout (``PYTHONPATH=python``) takes the build
    tree's (``scripts/build.sh build/dev -DQUILLET_BUILD_PYTHON=ON``), which
    finds its libQuillet through its RPATH.
    """
    global _engine_module
    if _engine_module is not None:
        return _engine_module
    with _lock:
        if _engine_module is None:
            _engine_module = _load_engine()
    return _engine_module


def _load_engine():
    import importlib
    import importlib.machinery
    import importlib.util
    import sys

    try:
        return importlib.import_module("quillet._engine")
    except ImportError as err:
        problem = err
    root = source_checkout(_PACKAGE_DIR)
    tried = []
    if root is not None and (root / "build").is_dir():
        suffixes = importlib.machinery.EXTENSION_SUFFIXES
        # The most recently built module first: a checkout often has several
        # trees (build/demo, build/dev), and the one just rebuilt is the one
        # meant.
        found = [tree / "engine" / "python" / f"_engine{suffix}"
                 for tree in (root / "build").iterdir() for suffix in suffixes]
        found = [path for path in found if path.is_file()]
        for path in sorted(found, key=lambda path: path.stat().st_mtime, reverse=True):
            tried.append(str(path))
            spec = importlib.util.spec_from_file_location("quillet._engine", path)
            module = importlib.util.module_from_spec(spec)
            sys.modules["quillet._engine"] = module
            try:
                spec.loader.exec_module(module)
            except ImportError:
                del sys.modules["quillet._engine"]
                continue
            return module
    where = f"; tried {', '.join(tried)}" if tried else ""
    raise ImportError(f"quillet's scan engine (quillet._engine) cannot be imported ({problem}){where}: "
                      "reinstall quillet with pip, or in a checkout build it with "
                      "scripts/build.sh build/dev -DQUILLET_BUILD_PYTHON=ON") from None
