"""The library's formulas written out in NumPy, independently of the library.

Each sum runs over the rows one at a time, in increasing order, with all
columns at once: exactly the order the library promises, so every result
without exp or log comes out with the same bits. (np.sum would not do: it adds
pairwise, and its bits differ.)
"""

import numpy as np


def pre_sum(x, var_w, w):
    n, p = x.shape
    sums = np.zeros(p)
    for j in range(n):
        v = x[j, :]
        sums = sums + ((v * v) * w[j]) * var_w[j]
    return sums


def calc_dev_binary(x, y, mu, eta, var_w, w, penalty):
    # Division by zero, overflow and log(0) are part of what is compared.
    with np.errstate(all="ignore"):
        return _calc_dev_binary(x, y, mu, eta, var_w, w, penalty)


def _calc_dev_binary(x, y, mu, eta, var_w, w, penalty):
    n, p = x.shape
    info = pre_sum(x, var_w, w)
    resid_w = (y - mu) * w
    score = np.zeros(p)
    for j in range(n):
        score = score + x[j, :] * resid_w[j]
    coef = score * (1.0 / (info + penalty))
    dev = np.zeros(p)
    for j in range(n):
        t = -((x[j, :] * coef) + eta[j])
        m = 1.0 / (np.exp(t) + 1.0)
        q = m if y[j] == 1.0 else 1.0 - m
        dev = dev + (np.log(q) * -2.0) * w[j]
    return resid_w, info, coef, dev
