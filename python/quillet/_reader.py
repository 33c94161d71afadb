"""Reading a column source in a process of its own.

bed-reader decodes while holding the interpreter's lock, for a whole call.
In a thread of the scanning process that stalls the scoring threads, which
need the lock between their lock-free calls, so that reading and scoring
take turns instead of overlapping. In a child process the decoding runs
beside the scoring for real. The child
writes each chunk into one of two shared-memory buffers that the parent
scores from, so no array is copied between the processes.

The child is a fresh interpreter (``python -m quillet._reader FD``) rather
than a fork or a multiprocessing child: a fork would copy a process that may
be running threads, and a multiprocessing child re-imports the caller's main
module, which for a script without a main guard runs the script again.
"""

from __future__ import annotations

import pickle
import socket
import subprocess
import sys
from multiprocessing.connection import Connection
from multiprocessing.shared_memory import SharedMemory
from typing import Any

import numpy as np


def _views(shms: list[SharedMemory], shape: tuple[int, int]) -> list[np.ndarray]:
    return [np.ndarray(shape, dtype=np.float64, order="F", buffer=s.buf) for s in shms]


def fill(source: Any, buf: np.ndarray, a: int, b: int, step: int) -> np.ndarray:
    """Columns [a, b) of ``source`` into ``buf``, ``step`` columns a call (a
    reader that holds the GIL then holds it in short spells); returns the
    filled view."""
    n = buf.shape[0]
    view = buf[:, :b - a]
    for s in range(a, b, step):
        e = min(b, s + step)
        data = source.read(s, e)
        if data.shape != (n, e - s):
            raise ValueError(f"the column source returned shape {data.shape} for columns "
                             f"[{s}, {e}), expected {(n, e - s)}")
        view[:, s - a:e - a] = data
    return view


class ProcessReader:
    """Fills chunk k of a picklable column source into shared buffer k % 2 in
    a child process: ``request(k, a, b)`` starts it, ``wait(k)`` returns the
    filled (n, b - a) view or raises what the child's read raised."""

    def __init__(self, source: Any, n: int, widest: int, step: int):
        self.shms: list[SharedMemory] = []
        self.buffers: list[np.ndarray] = []
        self.proc: subprocess.Popen | None = None
        self.conn: Connection | None = None
        self.chunks: dict[int, tuple[int, int]] = {}
        try:
            for _ in range(2):
                self.shms.append(SharedMemory(create=True, size=max(8 * n * widest, 8)))
            self.buffers = _views(self.shms, (n, widest))
            ours, theirs = socket.socketpair()
            with ours, theirs:
                # A session of its own keeps a terminal's Ctrl-C, which goes to
                # the whole foreground group, from the child (which may still
                # be importing): the parent stops it, through the connection.
                self.proc = subprocess.Popen(
                    [sys.executable, "-m", "quillet._reader", str(theirs.fileno())],
                    pass_fds=[theirs.fileno()], stdin=subprocess.DEVNULL,
                    start_new_session=True)
                self.conn = Connection(ours.detach())
            self.conn.send((source, [s.name for s in self.shms], (n, widest), step))
        except BaseException:
            self.close()
            raise

    def request(self, k: int, a: int, b: int) -> None:
        self.chunks[k] = (a, b)
        self.conn.send((k, a, b))

    def wait(self, k: int) -> np.ndarray:
        try:
            kind, payload = self.conn.recv()
        except (EOFError, OSError):
            code = self.proc.poll() if self.proc is not None else None
            raise RuntimeError(f"the reader process ended unexpectedly (exit status {code})") \
                from None
        if kind == "error":
            raise pickle.loads(payload)
        a, b = self.chunks.pop(k)
        return self.buffers[k % 2][:, :b - a]

    def close(self) -> None:
        if self.conn is not None:
            try:
                self.conn.send(None)
            except OSError:
                pass
            self.conn.close()
            self.conn = None
        if self.proc is not None:
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
        self.buffers = []
        for shm in self.shms:
            shm.close()
            shm.unlink()
        self.shms = []

    def __enter__(self) -> "ProcessReader":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _pickled(err: BaseException) -> bytes:
    try:
        return pickle.dumps(err)
    except Exception:
        return pickle.dumps(RuntimeError(f"{type(err).__name__}: {err}"))


def _serve(fd: int) -> None:
    conn = Connection(fd)
    try:
        source, names, shape, step = conn.recv()
    except EOFError:
        return
    except Exception as err:  # the source could not be rebuilt here (its file is gone)
        payload = _pickled(err)
        while True:
            try:
                msg = conn.recv()
            except EOFError:
                return
            if msg is None:
                return
            conn.send(("error", payload))
    shms = [SharedMemory(name=name) for name in names]
    # Before Python 3.13 attaching registers the segment with this process's
    # resource tracker, which would unlink it when this process ends; the
    # parent owns it.
    try:
        from multiprocessing import resource_tracker
        for shm in shms:
            resource_tracker.unregister(shm._name, "shared_memory")
    except (ImportError, AttributeError, KeyError):
        pass
    buffers = _views(shms, shape)
    try:
        while True:
            try:
                msg = conn.recv()
            except (EOFError, OSError):  # the parent is gone
                break
            if msg is None:
                break
            k, a, b = msg
            try:
                fill(source, buffers[k % 2], a, b, step)
            except Exception as err:  # raised again in the parent, where it waits
                reply = ("error", _pickled(err))
            else:
                reply = ("ok", None)
            try:
                conn.send(reply)
            except OSError:  # the parent stopped waiting (interrupted, or failed)
                break
    finally:
        del buffers
        for shm in shms:
            shm.close()


if __name__ == "__main__":
    _serve(int(sys.argv[1]))
