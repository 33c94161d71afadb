"""Finding the library: where it looks, in which order, and what it says when
nothing usable is there; and the version the package reports."""

import ctypes.util
import importlib.metadata
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import quillet
from quillet import _library, _version
from quillet._library import SONAME, LibraryNotFoundError, candidate_paths, open_library

REPO = Path(__file__).resolve().parents[2]
REAL = Path(quillet.library().quillet_path).resolve()
# A real shared object that is not libQuillet: it loads, but lacks both functions.
OTHER_SO = Path(np.linalg._umath_linalg.__file__)
# A name the dynamic loader cannot resolve. Inside this process the real
# SONAME always resolves, to the copy the package already loaded, so the
# in-process tests of the later steps use this one or none.
ABSENT_NAME = "libQuillet-absent.so.1"


def _checkout(root, builds=(), project="Quillet"):
    """A source checkout at ``root``: CMakeLists.txt naming ``project``, an
    empty python/quillet, and build/<name>/src/libQuillet.so for each (name,
    file to copy or None). Returns python/quillet."""
    pkg = root / "python" / "quillet"
    pkg.mkdir(parents=True)
    (root / "CMakeLists.txt").write_text(
        f"cmake_minimum_required(VERSION 3.25)\nproject({project}\n  VERSION 2.3.4\n  LANGUAGES C)\n")
    for name, source in builds:
        src = root / "build" / name / "src"
        src.mkdir(parents=True)
        if source is not None:
            shutil.copy(source, src / "libQuillet.so")
    return pkg


def _in(directory):
    return [directory / "libQuillet.so", directory / "libQuillet.so.1"]


def test_search_order(tmp_path):
    pkg = _checkout(tmp_path, [("zeta", None), ("release", None), ("alpha", None)])
    (tmp_path / "build" / "notes.log").write_text("not a build tree")
    places, explicit = candidate_paths(env={}, package_dir=pkg)
    assert not explicit
    build = tmp_path / "build"
    assert places == [*_in(pkg), SONAME, *_in(build / "release/src"), *_in(build / "alpha/src"),
                      *_in(build / "zeta/src")]


def _site_packages(tmp):
    pkg = tmp / "lib" / "python3" / "site-packages" / "quillet"
    pkg.mkdir(parents=True)
    (tmp / "build" / "release" / "src").mkdir(parents=True)
    return pkg


def _other_project(tmp):
    pkg = _checkout(tmp, [("release", None)], project="Quilletish")
    return pkg


def _no_cmakelists(tmp):
    pkg = _checkout(tmp, [("release", None)])
    (tmp / "CMakeLists.txt").unlink()
    return pkg


def _not_under_python(tmp):
    _checkout(tmp, [("release", None)])
    pkg = tmp / "src" / "quillet"
    pkg.mkdir(parents=True)
    return pkg


@pytest.mark.parametrize("layout", [_site_packages, _other_project, _no_cmakelists,
                                    _not_under_python])
def test_build_trees_only_in_a_checkout(tmp_path, layout):
    # An installed package must never pick up some unrelated build/ next to
    # where it happens to be installed.
    pkg = layout(tmp_path)
    assert candidate_paths(env={}, package_dir=pkg) == ([*_in(pkg), SONAME], False)
    assert _version.source_checkout(pkg) is None


def test_environment_variable_wins(tmp_path):
    pkg = _checkout(tmp_path, [("release", REAL)])
    shutil.copy(REAL, pkg / "libQuillet.so.1")
    env = {"QUILLET_LIBRARY": str(tmp_path / "elsewhere.so")}
    assert candidate_paths(env=env, package_dir=pkg) == ([tmp_path / "elsewhere.so"], True)
    with pytest.raises(LibraryNotFoundError):
        open_library(env=env, package_dir=pkg)


def test_error_lists_every_place(tmp_path):
    pkg = _checkout(tmp_path, [("release", None), ("debug", OTHER_SO)])
    (tmp_path / "build/release/src/libQuillet.so").write_text("not a library")
    with pytest.raises(LibraryNotFoundError) as err:
        open_library(env={}, package_dir=pkg, system_name=ABSENT_NAME)
    msg = str(err.value)
    places, _ = candidate_paths(env={}, package_dir=pkg, system_name=ABSENT_NAME)
    assert [place for place, _ in err.value.attempts] == [str(p) for p in places]
    assert len(places) == 7
    assert f"  {pkg}/libQuillet.so.1: no such file" in msg
    assert f"  {ABSENT_NAME}: not found by the dynamic loader (LD_LIBRARY_PATH" in msg
    assert f"  {tmp_path}/build/release/src/libQuillet.so: cannot be loaded" in msg
    assert f"  {tmp_path}/build/debug/src/libQuillet.so: loads but lacks pre_sum and calc_dev_binary" in msg
    assert "pip install ." in msg and "set QUILLET_LIBRARY to its path" in msg


@pytest.mark.parametrize("target, problem", [
    (lambda tmp: tmp / "missing.so", "no such file"),
    (lambda tmp: OTHER_SO, "loads but lacks pre_sum and calc_dev_binary"),
    (lambda tmp: tmp, "cannot be loaded"),  # a directory
])
def test_bad_environment_path(tmp_path, target, problem):
    path = target(tmp_path)
    with pytest.raises(LibraryNotFoundError) as err:
        open_library(env={"QUILLET_LIBRARY": str(path)})
    lines = str(err.value).splitlines()
    assert lines[0] == "could not load libQuillet (needs the functions pre_sum and calc_dev_binary); tried:"
    assert lines[1].startswith(f"  {path}: {problem}")
    assert lines[2:] == ["QUILLET_LIBRARY is set, so no other place was tried."]


def test_release_build_preferred(tmp_path):
    pkg = _checkout(tmp_path, [("a-debug", REAL), ("release", REAL)])
    lib = open_library(env={}, package_dir=pkg, system_name=ABSENT_NAME)
    assert lib.quillet_path == str(tmp_path / "build/release/src/libQuillet.so")


def test_falls_back_to_other_builds_then_prefers_package_dir(tmp_path):
    pkg = _checkout(tmp_path, [("release", OTHER_SO), ("debug", REAL)])
    assert (open_library(env={}, package_dir=pkg, system_name=None).quillet_path
            == str(tmp_path / "build/debug/src/libQuillet.so"))
    shutil.copy(REAL, pkg / "libQuillet.so.1")
    assert open_library(env={}, package_dir=pkg, system_name=None).quillet_path == str(pkg / "libQuillet.so.1")


def test_loaded_functions_are_bound():
    lib = open_library(env={"QUILLET_LIBRARY": str(REAL)})
    assert lib.pre_sum.restype is None and len(lib.pre_sum.argtypes) == 6
    assert lib.calc_dev_binary.restype is None and len(lib.calc_dev_binary.argtypes) == 13
    # The bound prototypes refuse what the library must never see.
    one = np.ones(1)
    count = _library.ctypes.byref(_library.ctypes.c_int32(1))
    with pytest.raises(_library.ctypes.ArgumentError):
        lib.pre_sum(np.ones((2, 2), order="C")[:, :1].T, count, count, one, one, one)
    with pytest.raises(_library.ctypes.ArgumentError):
        lib.pre_sum(np.ones((1, 1), dtype=np.float32), count, count, one, one, one)


def _child(script, **env_changes):
    """Runs a script in a fresh interpreter (which has loaded no libQuillet
    yet) and returns its standard output. The child imports the same quillet
    as this process: the installed one, or the checkout through PYTHONPATH."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUILLET_LIBRARY", "LD_LIBRARY_PATH", "LD_PRELOAD")}
    env.update(env_changes)
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True,
                         text=True, timeout=120, env=env)
    assert run.returncode == 0, run.stderr
    return run.stdout


SONAME_SCRIPT = """
    from quillet._library import open_library, LibraryNotFoundError
    try:
        print(open_library(env={{}}, package_dir={pkg!r}).quillet_path)
    except LibraryNotFoundError as err:
        print(err)
"""


@pytest.mark.parametrize("in_package, on_path, found", [
    (False, True, "system"),    # cmake --install + LD_LIBRARY_PATH (or ldconfig)
    (True, True, "package"),    # the bundled copy wins over the system's
    (False, False, None),
])
def test_system_loader_by_soname(tmp_path, in_package, on_path, found):
    pkg = tmp_path / "site-packages" / "quillet"  # no checkout: no build trees
    pkg.mkdir(parents=True)
    system = tmp_path / "prefix" / "lib"
    system.mkdir(parents=True)
    shutil.copy(REAL, system / SONAME)
    if in_package:
        shutil.copy(REAL, pkg / SONAME)
    env = {"LD_LIBRARY_PATH": str(system)} if on_path else {}
    if not on_path and ctypes.util.find_library("Quillet"):
        pytest.skip("this machine has a libQuillet installed system-wide")
    out = _child(SONAME_SCRIPT.format(pkg=str(pkg)), **env)
    if found is None:
        assert f"  {SONAME}: not found by the dynamic loader" in out
        assert str(system) not in out
    else:
        # A library found by name is reported as the file the loader mapped.
        assert out.splitlines() == [str({"system": system, "package": pkg}[found] / SONAME)]


def test_sanitizer_builds_are_skipped(tmp_path):
    # An AddressSanitizer build kills an interpreter that loads it, so this
    # runs in a child process: a regression fails the test, not the session.
    cc = shutil.which("cc")
    if cc is None:
        pytest.skip("needs a C compiler")
    repo = tmp_path / "repo"
    pkg = _checkout(repo, [("asan", None), ("plain", None)])
    source = tmp_path / "fake.c"
    source.write_text("void pre_sum(void) {}\nvoid calc_dev_binary(void) {}\n")
    for name, flags in (("asan", ["-fsanitize=address"]), ("plain", [])):
        out = repo / "build" / name / "src" / "libQuillet.so"
        built = subprocess.run([cc, "-shared", "-fPIC", *flags, "-o", str(out), str(source)],
                               capture_output=True, text=True)
        if built.returncode != 0:
            pytest.skip(f"cannot build a {name} test library: {built.stderr.strip()}")
    out = _child(f"""
        from quillet._library import open_library, LibraryNotFoundError
        print(open_library(env={{}}, package_dir={str(pkg)!r}, system_name=None).quillet_path)
        try:
            open_library(env={{"QUILLET_LIBRARY": {str(repo / 'build/asan/src/libQuillet.so')!r}}})
        except LibraryNotFoundError as err:
            print(err)
    """)
    lines = out.splitlines()
    assert lines[0] == str(repo / "build/plain/src/libQuillet.so")
    assert "skipped: built with a sanitizer whose runtime (libasan.so" in out
    assert "must be preloaded (LD_PRELOAD)" in out


@pytest.mark.parametrize("text, version", [
    ("project(Quillet VERSION 1.0.0 LANGUAGES C CXX)", "1.0.0"),
    ("project(Quillet\n  VERSION 12.3\n  DESCRIPTION \"x\")", "12.3"),
    ("project(QuilletTools VERSION 3.0.0)", None),
    ("project(Other VERSION 3.0.0)", None),
    ("project(Quillet LANGUAGES C)", None),
])
def test_project_version(tmp_path, text, version):
    cmakelists = tmp_path / "CMakeLists.txt"
    cmakelists.write_text("cmake_minimum_required(VERSION 3.25)\n" + text + "\n")
    assert _version.project_version(cmakelists) == version


def test_version_comes_from_cmakelists():
    # One home for the version: an installed package's metadata was copied
    # from this repository's project() line at build time, and a checkout
    # reads the line itself.
    want = _version.project_version(REPO / "CMakeLists.txt")
    assert want is not None
    assert _version.__version__ == want
    if _version.source_checkout(Path(_version.__file__).resolve().parent) is None:
        assert importlib.metadata.version("quillet") == want
