"""Time of one logistic refit: quillet's IRLS (warm-started as the selection
starts it, and cold) against statsmodels' GLM Binomial, on the same design,
with the agreement of the two.

    python python/benchmarks/refits.py

The selection's candidate refits run in the scan engine (C++, batched on its
threads; engine/bench/engine_bench --refits times them); this IRLS fits the
model itself, once at the start and once a step, and is the reference the
engine's refits are held to in the tests.
"""

import time

import numpy as np
import statsmodels.api as sm

import quillet


def main():
    rng = np.random.default_rng(1)
    for n, k in ((569, 6), (5000, 13), (50000, 13)):
        z = np.column_stack([np.ones(n), rng.normal(size=(n, k - 1))])
        y = (rng.random(n) < 1 / (1 + np.exp(-(z @ rng.normal(0, 0.3, k))))).astype(float)
        base = quillet.fit_logistic(z[:, :-1], y)
        fits = {
            "quillet warm": lambda: quillet.fit_logistic(z, y, start=np.append(base.coef, 0.0)),
            "quillet cold": lambda: quillet.fit_logistic(z, y),
            "statsmodels": lambda: sm.GLM(y, z, family=sm.families.Binomial()).fit(tol=1e-10),
        }
        best = {}
        for _ in range(3):  # interleaved, best of three
            for name, fit in fits.items():
                t = time.perf_counter()
                fit()
                best[name] = min(best.get(name, np.inf), time.perf_counter() - t)
        ours, theirs = fits["quillet warm"](), fits["statsmodels"]()
        print(f"n={n:>6} k={k:>2}: "
              + ", ".join(f"{name} {sec * 1e3:.2f} ms" for name, sec in best.items())
              + f"; deviance rel. diff {abs(ours.deviance - theirs.deviance) / theirs.deviance:.1e},"
              f" largest coef rel. diff "
              f"{np.max(np.abs(ours.coef - theirs.params) / np.abs(theirs.params)):.1e}")


if __name__ == "__main__":
    main()
