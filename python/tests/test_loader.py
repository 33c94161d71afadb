"""Finding the library: where it looks, in which order, and what it says when
nothing usable is there."""

import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import quillet
from quillet import _library
from quillet._library import LibraryNotFoundError, candidate_paths, open_library

REAL = Path(quillet.library().quillet_path).resolve()
# A real shared object that is not libQuillet: it loads, but lacks both functions.
OTHER_SO = Path(np.core._multiarray_umath.__file__)


def _fake_repo(tmp_path, builds):
    """An empty package directory and build/<name>/src/libQuillet.so for each
    (name, source file or None)."""
    pkg = tmp_path / "python" / "quillet"
    pkg.mkdir(parents=True)
    for name, source in builds:
        src = tmp_path / "build" / name / "src"
        src.mkdir(parents=True)
        if source is not None:
            shutil.copy(source, src / "libQuillet.so")
    return dict(env={}, package_dir=pkg, repo_root=tmp_path)


def test_search_order(tmp_path):
    where = _fake_repo(tmp_path, [("zeta", None), ("release", None), ("alpha", None)])
    (tmp_path / "build" / "notes.log").write_text("not a build tree")
    paths, explicit = candidate_paths(**where)
    assert not explicit
    dirs = [p.parent for p in paths[::2]]
    assert dirs == [where["package_dir"], tmp_path / "build/release/src",
                    tmp_path / "build/alpha/src", tmp_path / "build/zeta/src"]
    assert [p.name for p in paths[:2]] == ["libQuillet.so", "libQuillet.so.1"]


def test_environment_variable_wins(tmp_path):
    where = _fake_repo(tmp_path, [("release", REAL)])
    where["env"] = {"QUILLET_LIBRARY": str(tmp_path / "elsewhere.so")}
    assert candidate_paths(**where) == ([tmp_path / "elsewhere.so"], True)


def test_error_lists_every_place(tmp_path):
    where = _fake_repo(tmp_path, [("release", None), ("debug", OTHER_SO)])
    (tmp_path / "build/release/src/libQuillet.so").write_text("not a library")
    with pytest.raises(LibraryNotFoundError) as err:
        open_library(**where)
    msg = str(err.value)
    paths, _ = candidate_paths(**where)
    for path in paths:
        assert str(path) in msg
    assert len(err.value.attempts) == len(paths) == 6
    assert f"{tmp_path}/build/release/src/libQuillet.so: cannot be loaded" in msg
    assert f"{tmp_path}/build/debug/src/libQuillet.so: loads but lacks pre_sum and calc_dev_binary" in msg
    assert f"{where['package_dir']}/libQuillet.so: no such file" in msg
    assert "set QUILLET_LIBRARY to its path" in msg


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
    where = _fake_repo(tmp_path, [("a-debug", REAL), ("release", REAL)])
    lib = open_library(**where)
    assert lib.quillet_path == str(tmp_path / "build/release/src/libQuillet.so")


def test_falls_back_to_other_builds_and_package_dir(tmp_path):
    where = _fake_repo(tmp_path, [("release", OTHER_SO), ("debug", REAL)])
    assert open_library(**where).quillet_path == str(tmp_path / "build/debug/src/libQuillet.so")
    shutil.copy(REAL, where["package_dir"] / "libQuillet.so.1")
    assert open_library(**where).quillet_path == str(where["package_dir"] / "libQuillet.so.1")


def test_loaded_functions_are_bound(tmp_path):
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


def test_sanitizer_builds_are_skipped(tmp_path):
    # An AddressSanitizer build kills an interpreter that loads it, so this
    # runs in a child process: a regression fails the test, not the session.
    cc = shutil.which("cc")
    if cc is None:
        pytest.skip("needs a C compiler")
    source = tmp_path / "fake.c"
    source.write_text("void pre_sum(void) {}\nvoid calc_dev_binary(void) {}\n")
    for name, flags in (("asan", ["-fsanitize=address"]), ("plain", [])):
        out = tmp_path / "repo" / "build" / name / "src"
        out.mkdir(parents=True)
        built = subprocess.run([cc, "-shared", "-fPIC", *flags, "-o", str(out / "libQuillet.so"),
                                str(source)], capture_output=True, text=True)
        if built.returncode != 0:
            pytest.skip(f"cannot build a {name} test library: {built.stderr.strip()}")
    (tmp_path / "repo" / "pkg").mkdir()
    script = textwrap.dedent(f"""
        from pathlib import Path
        from quillet._library import open_library, LibraryNotFoundError
        repo = Path({str(tmp_path / 'repo')!r})
        print(open_library(env={{}}, package_dir=repo / "pkg", repo_root=repo).quillet_path)
        try:
            open_library(env={{"QUILLET_LIBRARY": str(repo / "build/asan/src/libQuillet.so")}})
        except LibraryNotFoundError as err:
            print(err)
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == str(tmp_path / "repo/build/plain/src/libQuillet.so")
    assert "skipped: built with a sanitizer whose runtime (libasan.so" in run.stdout
    assert "must be preloaded (LD_PRELOAD)" in run.stdout
