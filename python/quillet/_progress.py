"""Progress bars when tqdm is there and wanted; nothing otherwise."""

from __future__ import annotations

import sys
from typing import Any


class _NoBar:
    def update(self, n: int = 1) -> None:
        pass

    def set_postfix(self, **kwargs: Any) -> None:
        pass

    def close(self) -> None:
        pass


def progress_bar(progress: bool | None, **kwargs: Any) -> Any:
    """A tqdm bar on stderr, or an object that ignores the same calls.

    progress=None shows a bar only on an interactive terminal and only if
    tqdm is installed; True insists on one (ImportError naming the extra when
    tqdm is missing); False never shows one.
    """
    if progress is False:
        return _NoBar()
    if progress is None and not (hasattr(sys.stderr, "isatty") and sys.stderr.isatty()):
        return _NoBar()
    try:
        from tqdm.auto import tqdm
    except ImportError:
        if progress:
            raise ImportError("progress bars need tqdm, a dependency of quillet: reinstall "
                              "quillet with pip") from None
        return _NoBar()
    return tqdm(file=sys.stderr, **kwargs)
