"""The package's version, and where a source checkout of it is.

The version has one home, the ``project(Quillet VERSION x.y.z)`` call of the
repository's CMakeLists.txt, which the wheel build copies into the package
metadata. So an installed package reads its metadata, and a package imported
straight from a checkout (``PYTHONPATH=python``) reads that line, which is
newer than whatever copy may also be installed in the same environment.

Importing this module never fails: when neither source answers, the version
is ``0+unknown``.
"""

from __future__ import annotations

import re
from pathlib import Path

__all__ = ["__version__", "project_version", "source_checkout"]

UNKNOWN = "0+unknown"
_PROJECT_VERSION = re.compile(r"project\(\s*Quillet\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)")


def source_checkout(package_dir: Path) -> Path | None:
    """The repository root when ``package_dir`` is ``python/quillet`` of a
    checkout of this project, else None (an installed copy, for one)."""
    package_dir = Path(package_dir)
    if package_dir.parent.name != "python":
        return None
    root = package_dir.parent.parent
    if project_version(root / "CMakeLists.txt") is None:
        return None
    return root


def project_version(cmakelists: Path) -> str | None:
    """The version in a CMakeLists.txt's ``project(Quillet VERSION ...)``
    call, or None when the file is missing, unreadable or another project's."""
    try:
        text = Path(cmakelists).read_text(encoding="utf-8", errors="replace")
    except OSError:
        return None
    match = _PROJECT_VERSION.search(text)
    return match.group(1) if match else None


def _find_version(package_dir: Path) -> str:
    root = source_checkout(package_dir)
    if root is not None:
        return project_version(root / "CMakeLists.txt") or UNKNOWN
    from importlib.metadata import PackageNotFoundError, version
    try:
        return version("quillet")
    except PackageNotFoundError:  # neither installed nor in a checkout
        return UNKNOWN
    except Exception:  # broken metadata of some other install must not break the import
        return UNKNOWN


__version__: str = _find_version(Path(__file__).resolve().parent)
