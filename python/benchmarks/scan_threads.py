"""Wall time of one full column scan with 1 thread and with k threads.

    PYTHONPATH=python /usr/bin/python3 python/benchmarks/scan_threads.py \
        [--samples 5000] [--columns 50000] [--threads 2] [--repeat 5]

Runs are interleaved (1 thread, k threads, 1 thread, ...) so that a change in
the load of a shared machine hits both alike; the best of each is reported,
with the time per matrix entry. The CPU time of the process is shown too: on
a machine shared with other work, CPU time over wall time says how many
cores the scan actually got.
"""

import argparse
import time

import numpy as np

import quillet
from quillet._core import default_threads
from quillet.testing import make_genotypes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--samples", type=int, default=5000)
    parser.add_argument("--columns", type=int, default=50000)
    parser.add_argument("--threads", type=int, default=default_threads())
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    data = make_genotypes(args.samples, args.columns, seed=1)
    n, p = data.x.shape
    ybar = data.y.mean()
    mu = np.full(n, ybar)
    eta = np.full(n, np.log(ybar / (1 - ybar)))
    scan_args = (data.x, data.y, mu, eta, mu * (1 - mu), 1.0, 1e-6)
    quillet.scan(*scan_args, threads=args.threads)  # warm up: pages, library load

    counts = sorted({1, args.threads})
    times = {k: [] for k in counts}
    cpu = {k: [] for k in counts}
    for _ in range(args.repeat):
        for k in counts:
            c = time.process_time()
            t = time.perf_counter()
            quillet.scan(*scan_args, threads=k)
            times[k].append(time.perf_counter() - t)
            cpu[k].append(time.process_time() - c)
    print(f"library: {quillet.library().quillet_path}")
    print(f"{n:,} x {p:,} entries, best of {args.repeat} interleaved runs")
    for k in counts:
        best = min(times[k])
        print(f"  {k} thread(s): {best:.3f} s ({best / (n * p) * 1e9:.2f} ns per entry); "
              f"all runs {', '.join(f'{t:.3f}' for t in times[k])}; "
              f"CPU/wall {sum(cpu[k]) / sum(times[k]):.2f}")
    if len(counts) == 2:
        print(f"  speedup: {min(times[1]) / min(times[args.threads]):.2f}x")


if __name__ == "__main__":
    main()
