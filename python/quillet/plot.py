"""Plots of scan and selection results: Manhattan, QQ and the selection path.

    from quillet.plot import manhattan, qq, selection_path
    lp = chi2_log10_pvalue(improvement)      # per column, from a scan
    manhattan(lp, chrom=chrom, pos=pos, highlight=chosen, label="selected")
    qq(lp)
    selection_path(deviances, labels)        # or a forward-selection result

matplotlib is optional: it is imported when a function is called, never when
this module is, and a missing matplotlib raises ImportError naming the extra
to install. The backend is left to the application (nothing here calls
``matplotlib.use``). Every function draws into ``ax`` when given, otherwise
into a new figure, and returns the Axes.

The functions take -log10 p rather than p-values: p-values of strong hits
underflow to 0 long before the statistic gets large (see :mod:`quillet._stats`).
p-values are accepted too (``pvalues=``); a p-value of 0 becomes an infinite
-log10 p, which is drawn as a triangle at the top of the plot instead of being
dropped, because those are the columns that matter most.

Drawing a million points stays fast: points go into one rasterized scatter per
colour, the QQ plot keeps every point of the tail but thins the bulk, and the
legend has a fixed place (matplotlib's "best" placement tests every point).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Iterable, Sequence

import numpy as np

from ._stats import genomic_inflation

if TYPE_CHECKING:  # pragma: no cover - only for the annotations
    from matplotlib.axes import Axes

__all__ = ["manhattan", "qq", "selection_path"]

_INSTALL_HINT = "it is a dependency of quillet: reinstall quillet with pip"

# Two shades of one colour alternate along the chromosomes (or column bands);
# the highlight colour must stand out against both.
_SHADES = ("#3a5f9c", "#93acd6")
_HIGHLIGHT = "#d62728"
_CLIPPED = "#111111"
_THRESHOLD = "#555555"

# Without chromosomes the columns are cut into this many equal bands of
# alternating colour.
_BANDS = 20
# The Manhattan plot's layout passes over the columns this many at a time.
_CHUNK = 1 << 16
# Manhattan plots of more columns than this draw the points of their dense
# bands once per half-pixel cell (see _ManhattanPoints).
_MANHATTAN_THIN_FROM = 200_000
# The QQ plot draws every one of this many smallest p-values and about as
# many points spread over the rest.
_QQ_TAIL = 10_000
_QQ_BULK = 10_000
# yscale="auto" turns to a linear-then-log axis when the highest point lies
# this many times above the top of the bulk.
_SYMLOG_FACTOR = 8.0
# Ranks of the QQ confidence band: every rank up to this one, then a
# log-spaced grid (the band is smooth, and a beta quantile per rank is not free).
_BAND_DENSE = 200
_BAND_SPARSE = 300

_LOG10P_LABEL = r"$-\log_{10}\,p$"


def _pyplot():
    try:
        import matplotlib.pyplot as plt
    except ImportError as exc:
        raise ImportError(f"quillet's plots need matplotlib: {_INSTALL_HINT}") from exc
    return plt


def _new_axes(ax, figsize):
    # pyplot (and the backend it picks) only when a figure must be made here.
    if ax is None:
        _, ax = _pyplot().subplots(figsize=figsize, layout="constrained")
    return ax


def _neg_log10p(log10p, pvalues) -> np.ndarray:
    """-log10 p as a 1-D float64 array from whichever of the two was passed."""
    if (log10p is None) == (pvalues is None):
        raise TypeError("pass -log10 p values or pvalues=, exactly one of them")
    if log10p is not None:
        y = np.asarray(log10p, dtype=np.float64)
        if y.ndim != 1:
            raise ValueError(f"-log10 p must be one-dimensional, got shape {y.shape}")
        if np.any(y == -np.inf):
            raise ValueError("-log10 p of -inf stands for no p-value")
        return y
    p = np.asarray(pvalues, dtype=np.float64)
    if p.ndim != 1:
        raise ValueError(f"pvalues must be one-dimensional, got shape {p.shape}")
    if np.any((p < 0.0) | (p > 1.0)):
        raise ValueError("pvalues must lie in [0, 1]")
    with np.errstate(divide="ignore"):
        # p = 0 gives +inf; adding 0.0 turns the -0.0 of p = 1 into +0.0.
        return -np.log10(p) + 0.0


def _clip_level(top: float) -> float:
    """Height at which infinite -log10 p are drawn: just above everything else."""
    return 1.08 * top if top > 0.0 else 1.0


def _nice_ceil(v: float) -> float:
    """Smallest of 1, 2, 5 times a power of ten that is at least v > 0."""
    k = np.floor(np.log10(v))
    return float(next(f * 10.0 ** k for f in (1.0, 2.0, 5.0, 10.0)
                      if f * 10.0 ** k >= v * (1.0 - 1e-12)))


def _check_yscale(yscale: str) -> None:
    if yscale not in ("auto", "linear", "symlog"):
        raise ValueError(f'yscale must be "auto", "linear" or "symlog", got {yscale!r}')


def _y_axis(ax, yscale: str, bulk_top: float, top: float, bottom: float,
            headroom: float) -> None:
    """Scale and range of the -log10 p axis.

    A single hit at -log10 p = 700 would squash every other column into the
    bottom pixel row of a linear axis. With ``yscale="auto"`` such a plot
    switches to a scale that is linear up to ``bulk_top`` (the threshold and
    the null columns stay readable) and logarithmic above it. ``headroom`` is
    the fraction of the plotted height left free above ``top`` for the legend.
    """
    # A threshold at or below 0 -log10 p (p = 1) leaves no bulk to speak of.
    bulk_top = _nice_ceil(max(bulk_top, 1.0))
    symlog = yscale == "symlog" or (yscale == "auto" and top > _SYMLOG_FACTOR * bulk_top)
    if symlog:
        decades = max(np.log10(max(top, bulk_top) / bulk_top), 1.0)
        # symlog's linscale is the linear part's length in decades times
        # (1 - 1/10); this puts about 60% of the height below bulk_top.
        ax.set_yscale("symlog", linthresh=bulk_top, linscale=1.35 * decades)
        ax.axhline(bulk_top, color="#bbbbbb", lw=0.6, ls=":", zorder=1, gid="scale_break")
        ax.text(0.995, bulk_top, "log scale above ", transform=ax.get_yaxis_transform(),
                ha="right", va="bottom", fontsize=7, color="#888888")
    # Headroom in display space, so that it is the same share of the height
    # on either scale.
    tr = ax.yaxis.get_transform()
    lo, hi = tr.transform([bottom, top])
    ylim_top = float(tr.inverted().transform(hi + headroom * (hi - lo)))
    ax.set_ylim(bottom, ylim_top)
    if symlog:
        _symlog_ticks(ax, bulk_top, bottom, ylim_top)


def _symlog_ticks(ax, linthresh: float, bottom: float, top: float) -> None:
    """Evenly spaced ticks on the linear part and 1-2-5 or decade ticks on
    the logarithmic part, written as plain numbers (symlog's own ticks are
    powers of ten only, which leaves the linear part with one or two)."""
    from matplotlib.ticker import FixedLocator, FuncFormatter, MaxNLocator, NullLocator

    ticks = [t for t in MaxNLocator(nbins=6, steps=[1, 2, 5, 10]).tick_values(0.0, linthresh)
             if bottom <= t <= linthresh]
    k0, k1 = int(np.floor(np.log10(linthresh))), int(np.floor(np.log10(top)))
    factors = (1.0, 2.0, 5.0) if k1 - k0 <= 1 else (1.0,)
    ticks += [f * 10.0 ** k for k in range(k0, k1 + 1) for f in factors
              if linthresh * 1.5 <= f * 10.0 ** k <= top]

    def label(v, _pos):
        if abs(v) >= 1e4 and float(np.log10(abs(v))).is_integer():
            return rf"$10^{{{int(round(np.log10(abs(v))))}}}$"
        return f"{v:g}"

    ax.yaxis.set_major_locator(FixedLocator(ticks))
    ax.yaxis.set_major_formatter(FuncFormatter(label))
    ax.yaxis.set_minor_locator(NullLocator())


# ---------------------------------------------------------------- Manhattan

# Sex chromosomes and mitochondria follow the autosomes in this order.
_NAMED_CHROMOSOMES = {"X": 0, "Y": 1, "XY": 2, "MT": 3, "M": 3}


def _chromosome_key(label) -> tuple[tuple, str] | None:
    """(sort key, display name) of a chromosome label; None for a missing one.

    Numbers sort numerically (so "10" comes after "9"), then X, Y, XY, MT, then
    anything else alphabetically. "chr" prefixes are dropped, so "chr1", "1"
    and 1 are one chromosome.
    """
    if isinstance(label, (float, np.floating)):
        if np.isnan(label):
            return None
        if float(label).is_integer():
            label = int(label)
    s = str(label).strip()
    if s[:3].lower() == "chr":
        s = s[3:]
    if s.isascii() and s.isdigit():
        return (0, int(s), ""), str(int(s))
    name = s.upper()
    if name in _NAMED_CHROMOSOMES:
        name = "MT" if name == "M" else name
        return (1, _NAMED_CHROMOSOMES[name], ""), name
    return (2, 0, s), s


def _chromosome_ranks(chrom: np.ndarray,
                      chrom_names: Sequence[Any] | None = None) -> tuple[np.ndarray, list[str]]:
    """Rank of each entry's chromosome in natural order (-1 when missing) and
    the display names by rank. With ``chrom_names``, chrom holds integer codes
    into it: a million variants' chromosomes need not be a million strings,
    and their ranks take two bytes each."""
    if chrom_names is not None:
        keys = [_chromosome_key(u) for u in chrom_names]
    else:
        try:
            uniq, inverse = np.unique(chrom, return_inverse=True)
        except TypeError:  # a mix of types that do not compare (ints and strings)
            uniq, inverse = np.unique(chrom.astype(str), return_inverse=True)
        keys = [_chromosome_key(u) for u in uniq.tolist()]
    ordered = sorted({k for k in keys if k is not None})
    rank_of = {k: r for r, k in enumerate(ordered)}
    unique_rank = np.array([rank_of[k] if k is not None else -1 for k in keys], dtype=np.int16)
    if chrom_names is not None:
        codes = np.asarray(chrom)
        if codes.size and (codes.min() < 0 or codes.max() >= len(keys)):
            raise ValueError(f"chrom holds codes outside [0, {len(keys)}) of chrom_names")
        return unique_rank[codes], [name for _, name in ordered]
    return unique_rank[inverse.ravel()], [name for _, name in ordered]


class _Layout:
    """Where the points go along the x axis: positions restart at each
    chromosome's smallest one, each chromosome starts a small gap after the
    previous one ends, and chromosomes alternate between two shades (without
    chromosomes: the positions or column indices, in bands of alternating
    shade). Decided from every kept column in passes of bounded memory;
    :meth:`place` then places any of them."""

    def __init__(self, chrom, chrom_names, pos, m: int, keep: np.ndarray):
        self.m, self.pos = m, pos
        self.centres = self.labels = None
        self.keep = keep
        if chrom is None:
            return
        self.ranks, names = _chromosome_ranks(chrom, chrom_names)
        self.keep = keep & (self.ranks >= 0)
        count = len(names)
        lows, highs = np.full(count, np.inf), np.full(count, -np.inf)
        sizes = np.zeros(count, dtype=np.int64)
        for a in range(0, m, _CHUNK):
            idx = a + np.flatnonzero(self.keep[a:a + _CHUNK])
            r = self.ranks[idx]
            sizes += np.bincount(r, minlength=count)
            if pos is not None:
                np.minimum.at(lows, r, pos[idx])
                np.maximum.at(highs, r, pos[idx])
        if pos is None:
            # Input order within each chromosome: a column's place is how
            # many kept columns of its chromosome come before it.
            self.local = np.empty(m, dtype=np.int64)
            for r in range(count):
                members = np.flatnonzero(self.keep & (self.ranks == r))
                self.local[members] = np.arange(members.size)
            lows = np.where(sizes > 0, 0.0, np.inf)
            highs = np.where(sizes > 0, sizes - 1.0, -np.inf)
        present = [r for r in range(count) if sizes[r]]
        spans = {r: highs[r] - lows[r] for r in present}
        total = sum(spans.values())
        # Every chromosome gets at least a quarter of the average width, so
        # that one covered by a single column (mitochondria, or a scan of a
        # few regions) is not a sliver its label cannot sit under.
        least = total / (4.0 * len(present)) if total > 0 else 1.0
        gap = 0.005 * total if total > 0 else 0.2
        self.origin = np.zeros(count)
        self.low = np.where(np.isfinite(lows), lows, 0.0)
        self.parity = np.zeros(count, dtype=np.int8)
        self.centres, self.labels, start = [], [], 0.0
        for i, r in enumerate(present):
            width = max(spans[r], least)
            self.origin[r] = start + 0.5 * (width - spans[r])
            self.parity[r] = i % 2
            self.centres.append(start + 0.5 * width)
            self.labels.append(names[r])
            start += width + gap

    def chunks(self, y: np.ndarray, clip: float):
        """x, height and shade of the kept columns, a chunk of columns at a
        time; an infinite height (p = 0) is given as ``clip``."""
        for a in range(0, self.m, _CHUNK):
            idx = a + np.flatnonzero(self.keep[a:a + _CHUNK])
            x, shade = self.place(idx)
            yk = y[idx]
            yield x, np.where(np.isfinite(yk), yk, clip), np.where(np.isfinite(yk), shade, -1)

    def place(self, idx: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """x and shade (0 or 1) of the kept columns ``idx``."""
        if self.centres is None:
            x = idx.astype(np.float64) if self.pos is None else self.pos[idx]
            return x, (idx * _BANDS // max(self.m, 1)) % 2
        r = self.ranks[idx]
        local = self.local[idx] if self.pos is None else self.pos[idx]
        return self.origin[r] + (local - self.low[r]), self.parity[r]


class _ManhattanPoints:
    """The points of a Manhattan plot, gathered a chunk at a time: each
    shade's, and the clipped ones (p = 0, shade -1).

    With ``thin``, a point is kept only where no earlier point of its shade
    lies in the same half-pixel cell of the Axes as they are laid out now: a
    million variants' points are mostly a band a few pixels high, drawn over
    and over, and what is kept is bounded by the Axes' size, not by the
    variants' count. Every point left out lies within half a pixel of one
    drawn in its shade; the drawn points are input points, not cell
    centres."""

    def __init__(self, ax, thin: bool):
        self.parts: dict[int, list] = {0: [], 1: [], -1: []}
        self.clipped = 0
        self.to_screen = None
        if thin:
            box = ax.get_window_extent()
            self.to_screen = ax.transData
            self.origin = (box.x0, box.y0)
            self.cells = (int(2 * box.width) + 2, int(2 * box.height) + 2)
            self.seen = np.zeros((2,) + self.cells, dtype=bool)

    def add(self, x: np.ndarray, yk: np.ndarray, shade: np.ndarray) -> None:
        for k in (0, 1):
            sel = shade == k
            xs, ys = x[sel], yk[sel]
            if self.to_screen is not None and xs.size:
                xs, ys = self._thin(k, xs, ys)
            self.parts[k].append((xs, ys))
        sel = shade < 0
        self.clipped += int(sel.sum())
        self.parts[-1].append((x[sel], yk[sel]))

    def _thin(self, k: int, xs: np.ndarray, ys: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        screen = self.to_screen.transform(np.column_stack([xs, ys]))
        ix = np.clip(((screen[:, 0] - self.origin[0]) * 2).astype(np.int64), 0, self.cells[0] - 1)
        iy = np.clip(((screen[:, 1] - self.origin[1]) * 2).astype(np.int64), 0, self.cells[1] - 1)
        cell = ix * self.cells[1] + iy
        seen = self.seen[k].reshape(-1)
        _, first = np.unique(cell, return_index=True)
        first = first[~seen[cell[first]]]
        seen[cell[first]] = True
        first.sort()
        return xs[first], ys[first]

    def shade(self, k: int | None) -> tuple[np.ndarray, np.ndarray]:
        parts = self.parts[-1 if k is None else k]
        return (np.concatenate([p[0] for p in parts]) if parts else np.empty(0),
                np.concatenate([p[1] for p in parts]) if parts else np.empty(0))


def _fit_tick_labels(ax, centres: Sequence[float], labels: Sequence[str],
                     fontsize: float) -> list[str]:
    """Blank the labels that would overlap the previous one shown.

    Chromosomes 13 to 22 of a real genome are narrow: at a usual figure width
    their numbers would run into each other. The label widths are estimated
    from the font size at the Axes' current size.
    """
    x0, x1 = ax.get_xlim()
    px_per_unit = ax.bbox.width / (x1 - x0) if x1 > x0 else 0.0
    char_px = 0.62 * fontsize * ax.figure.dpi / 72.0
    shown, last_right = [], -np.inf
    for c, label in zip(centres, labels):
        half = 0.5 * len(label) * char_px
        left = (c - x0) * px_per_unit - half
        if left >= last_right + 0.5 * char_px:
            shown.append(label)
            last_right = left + 2.0 * half
        else:
            shown.append("")
    return shown


def manhattan(log10p=None, *, pvalues=None, chrom=None, pos=None,
              names: Sequence[Any] | None = None, threshold: float | None = None,
              highlight=None, label: str | None = None, ax: "Axes | None" = None,
              title: str | None = None, yscale: str = "auto",
              chrom_names: Sequence[Any] | None = None) -> "Axes":
    """-log10 p of every column along the columns or along the genome.

    log10p:    -log10 p per column (``chi2_log10_pvalue`` of the deviance
               improvements); or pass ``pvalues=`` instead. NaN entries are
               skipped; +inf (p = 0) is drawn as a triangle at the top.
    chrom:     chromosome of each column (ints or strings, "chr" prefix
               optional). Chromosomes are laid out in natural order (1, 2, ...,
               10, ..., 22, X, Y, MT, then other labels sorted) with their
               names as x ticks. Without ``pos``, the columns of a chromosome
               keep their input order.
    pos:       base-pair position of each column; with ``chrom``, positions
               are offset chromosome after chromosome. Columns whose position
               is NaN are skipped.
    names:     name of each column, written next to the highlighted points.
    threshold: height of the dashed significance line, as -log10 p. Default:
               Bonferroni at 5% over the columns with a value,
               -log10(0.05 / m).
    highlight: column indices (or a boolean mask) to circle, e.g. the
               selected or the known causal columns; ``label`` names them in
               the legend.
    yscale:    "linear", "symlog" (linear up to about twice the threshold,
               logarithmic above) or "auto": symlog when the highest point
               would otherwise flatten all others.

    chrom_names: when given, ``chrom`` holds integer codes into it.

    Without ``chrom`` the x axis is the column index (or ``pos``), coloured in
    alternating bands of equal size.
    """
    _check_yscale(yscale)
    y = _neg_log10p(log10p, pvalues)
    m = y.size
    keep = ~np.isnan(y)
    if pos is not None:
        pos = np.asarray(pos, dtype=np.float64)
        if pos.shape != (m,):
            raise ValueError(f"pos has shape {pos.shape}, expected ({m},)")
        keep &= ~np.isnan(pos)
    if chrom is not None:
        chrom = np.asarray(chrom)
        if chrom.shape != (m,):
            raise ValueError(f"chrom has shape {chrom.shape}, expected ({m},)")
    if names is not None and len(names) != m:
        raise ValueError(f"names has length {len(names)}, expected {m}")
    hl = _highlight_indices(highlight, m)
    tested = int(np.count_nonzero(~np.isnan(y)))
    default_threshold = threshold is None
    if default_threshold:
        threshold = float(np.log10(max(tested, 1) / 0.05))
    elif not np.isfinite(threshold):
        raise ValueError(f"threshold must be finite, got {threshold}")
    ax = _new_axes(ax, (10.0, 4.0))

    layout = _Layout(chrom, chrom_names, pos, m, keep)
    shown = layout.keep & np.isfinite(y)
    top = max(float(np.max(y, where=shown, initial=0.0)) if shown.any() else 0.0,
              float(threshold))
    clip = _clip_level(top)
    del shown
    centres, labels = layout.centres, layout.labels

    # The axes first (their range from a pass over the kept columns), so that
    # the points can be placed on the screen as they are drawn.
    lo, hi, bottom = np.inf, -np.inf, 0.0
    for x, yk, _ in layout.chunks(y, clip):
        if x.size:
            lo, hi = min(lo, float(x.min())), max(hi, float(x.max()))
            bottom = min(bottom, float(yk.min()))
    if not lo <= hi:
        lo, hi = 0.0, 1.0
    pad = 0.01 * (hi - lo) if hi > lo else 1.0
    ax.set_xlim(lo - pad, hi + pad)
    # Room above the highest point for the one-row legend, and for the names
    # written above the highest points.
    named = hl is not None and names is not None
    _y_axis(ax, yscale, 2.0 * threshold, clip, bottom, 0.2 if named else 0.12)

    points = _ManhattanPoints(ax, thin=m > _MANHATTAN_THIN_FROM)
    for x, yk, shade in layout.chunks(y, clip):
        points.add(x, yk, shade)
    size = 6.0 if m <= 10_000 else 3.0 if m <= 200_000 else 1.5
    for k, colour in enumerate(_SHADES):
        x, yk = points.shade(k)
        ax.scatter(x, yk, s=size, c=colour, linewidths=0, rasterized=True, gid="points")

    entries = 0
    if points.clipped:
        x, yk = points.shade(None)
        ax.scatter(x, yk, s=28, marker="^", c=_CLIPPED, linewidths=0,
                   zorder=3, gid="clipped", label=r"$p = 0$ (drawn at the top)")
        entries += 1

    line_label = (f"Bonferroni 5% over {tested:,} columns" if default_threshold
                  else "threshold") + f" ({threshold:.2f})"
    ax.axhline(threshold, color=_THRESHOLD, ls="--", lw=1.0, zorder=2, gid="threshold",
               label=line_label)
    entries += 1

    if hl is not None:
        # The highlighted columns that are drawn (skipped ones, NaN or
        # without a position, have no point).
        hl = hl[layout.keep[hl]]
        x, _ = layout.place(hl)
        yk = np.where(np.isfinite(y[hl]), y[hl], clip)
        ax.scatter(x, yk, s=70, facecolors="none", edgecolors=_HIGHLIGHT,
                   linewidths=1.4, zorder=4, gid="highlight", label=label or "highlighted")
        entries += 1
        if names is not None:
            for j, xj, yj in zip(hl, x, yk):
                ax.annotate(str(names[j]), (xj, yj), xytext=(5, 4),
                            textcoords="offset points", fontsize=7, color=_HIGHLIGHT,
                            gid="name")

    ax.set_ylabel(_LOG10P_LABEL)
    if centres is not None:
        fontsize = 8.0
        ax.set_xticks(centres, _fit_tick_labels(ax, centres, labels, fontsize),
                      fontsize=fontsize)
        ax.tick_params(axis="x", length=0)
        ax.set_xlabel("chromosome")
    else:
        ax.set_xlabel("position" if pos is not None else "column")
    ax.legend(loc="upper right", fontsize=8, ncol=min(entries, 3), framealpha=0.9)
    if title is not None:
        ax.set_title(title)
    return ax


def _highlight_indices(highlight, m: int) -> np.ndarray | None:
    """Sorted distinct column indices from indices or a boolean mask."""
    if highlight is None:
        return None
    h = np.asarray(list(highlight) if isinstance(highlight, (set, frozenset)) else highlight)
    if h.dtype == bool:
        if h.shape != (m,):
            raise ValueError(f"a boolean highlight mask needs shape ({m},), got {h.shape}")
        return np.flatnonzero(h)
    h = h.ravel()
    if h.size == 0:
        return h.astype(np.intp)
    if not np.issubdtype(h.dtype, np.integer):
        raise TypeError(f"highlight must hold column indices or a boolean mask, got {h.dtype}")
    if h.min() < 0 or h.max() >= m:
        raise ValueError(f"highlight indices must lie in [0, {m}), got {h.min()}..{h.max()}")
    return np.unique(h.astype(np.intp))


# ----------------------------------------------------------------------- QQ

def _qq_ranks(m: int) -> np.ndarray:
    """0-based ranks (smallest p first) of the points a QQ plot draws: all of
    the tail, an even spread over the bulk, and the largest p-value."""
    if m <= _QQ_TAIL + _QQ_BULK:
        return np.arange(m)
    stride = -(-(m - _QQ_TAIL) // _QQ_BULK)
    ranks = np.concatenate([np.arange(_QQ_TAIL), np.arange(_QQ_TAIL, m, stride)])
    return ranks if ranks[-1] == m - 1 else np.append(ranks, m - 1)


def _band_ranks(m: int) -> np.ndarray:
    """1-based ranks at which the confidence band is evaluated."""
    if m <= _BAND_DENSE + _BAND_SPARSE:
        return np.arange(1, m + 1)
    sparse = np.geomspace(_BAND_DENSE + 1, m, _BAND_SPARSE)
    return np.unique(np.concatenate([np.arange(1, _BAND_DENSE + 1),
                                     np.round(sparse).astype(np.int64), [m]]))


def qq(log10p=None, *, pvalues=None, ax: "Axes | None" = None, title: str | None = None,
       band: bool = True, yscale: str = "auto") -> "Axes":
    """Observed against expected -log10 p under the uniform null.

    The i-th smallest of m p-values is drawn against -log10((i - 0.5) / m),
    with the line y = x and, when ``band``, the pointwise 95% interval of the
    i-th smallest of m uniform p-values (its distribution is
    Beta(i, m - i + 1)). The legend gives the genomic inflation factor
    lambda_GC of the p-values (:func:`quillet._stats.genomic_inflation`).

    Pass -log10 p, or ``pvalues=``. NaNs are skipped; +inf (p = 0) is drawn as
    a triangle at the top. For large m only the 10,000 smallest p-values and
    an even spread of about 10,000 of the others are drawn: the bulk lies on a
    smooth curve, and the points beyond it all matter. ``yscale`` is as for
    :func:`manhattan`; with "symlog" the axis is linear over the null band.
    """
    _check_yscale(yscale)
    y = _neg_log10p(log10p, pvalues)
    ax = _new_axes(ax, (5.0, 5.0))
    # One copy of the values, sorted in place: for a million variants the
    # plot holds nothing else of their size.
    y = y[~np.isnan(y)]
    m = y.size
    y.sort()
    if pvalues is not None:
        p = np.asarray(pvalues, dtype=np.float64)
        lam = genomic_inflation(pvalues=p[~np.isnan(p)])
    else:
        # The median statistic from the middle one or two of the sorted
        # values: what genomic_inflation makes of all of them.
        lam = genomic_inflation(pvalues=10.0 ** -y[(m - 1) // 2:m // 2 + 1])

    observed = y[::-1]  # largest -log10 p (smallest p) first
    ranks = _qq_ranks(m)
    expected = -np.log10((ranks + 0.5) / max(m, 1))
    shown = observed[ranks]
    finite = np.isfinite(shown)
    top = max(float(shown[finite].max()) if finite.any() else 0.0,
              float(expected[0]) if m else 1.0)
    # Where null p-values can reach: the expected range and the band.
    null_top = float(expected[0]) if m else 1.0

    if band and m:
        # The quantiles of Beta(i, m - i + 1), from scipy.special: importing
        # scipy.stats for them would take longer than drawing the plot.
        from scipy.special import betaincinv

        i = _band_ranks(m)
        bx = -np.log10((i - 0.5) / m)
        upper = -np.log10(betaincinv(i, m - i + 1, 0.025))
        lower = -np.log10(betaincinv(i, m - i + 1, 0.975))
        ax.fill_between(bx, lower, upper, color="#cccccc", alpha=0.6, linewidth=0,
                        gid="band", label="95% band under the null")
        null_top = max(null_top, float(upper.max()))
        top = max(top, null_top)
    clip = _clip_level(top)
    xmax = float(expected[0]) if m else 1.0
    ax.plot([0.0, xmax], [0.0, xmax], color=_THRESHOLD, lw=1.0, ls="--", gid="diagonal",
            label="$y = x$")
    ax.scatter(expected[finite], shown[finite], s=8, c=_SHADES[0], linewidths=0,
               rasterized=True, zorder=3, gid="points",
               label=rf"observed, $\lambda_{{GC}}$ = {lam:.3f}")
    if not finite.all():
        ax.scatter(expected[~finite], np.full(np.count_nonzero(~finite), clip), s=28,
                   marker="^", c=_CLIPPED, linewidths=0, zorder=4, gid="clipped",
                   label=r"$p = 0$ (drawn at the top)")
    ax.set_xlim(0.0, 1.04 * xmax)
    # -log10 p a little below 0 (p a rounding error above 1) stays in view.
    bottom = min(0.0, float(shown[finite].min())) if finite.any() else 0.0
    _y_axis(ax, yscale, 1.2 * null_top, clip, bottom, 0.04)
    ax.set_xlabel(r"expected $-\log_{10}\,p$")
    ax.set_ylabel(r"observed $-\log_{10}\,p$")
    ax.legend(loc="upper left", fontsize=8, framealpha=0.9)
    if title is not None:
        ax.set_title(title)
    return ax


# ----------------------------------------------------------- selection path

def selection_path(deviances, labels: Sequence[Any] | None = None, *,
                   improvements: Sequence[float] | None = None,
                   threshold: float | None = None, ax: "Axes | None" = None,
                   title: str | None = None,
                   highlight: Iterable[Any] | None = None,
                   start_label: str | None = None, note: str | None = None) -> "Axes":
    """Deviance of the starting model (step 0) and after each accepted step.

    deviances:    k + 1 values, the starting model's first; or a
                  :class:`quillet.SelectionResult`, which also supplies
                  ``labels`` (column names), ``improvements``, ``threshold``,
                  ``start_label`` (its intercept and covariates) and, when no
                  step was taken, a ``note`` saying why, unless they are given.
    labels:       k column labels, written next to the points of steps 1..k.
    improvements: k drops in deviance, drawn as bars against a second y axis
                  on the right, with ``threshold`` (the least improvement a
                  step had to make) as a dashed line there.
    highlight:    labels to draw in another colour (e.g. the true causal
                  columns of a simulation); compared as strings, so column
                  numbers match labels such as "17".
    start_label:  what the model of step 0 holds, for the x axis's label
                  (default "intercept only").
    note:         a line of text written in the plot (e.g. why no step was
                  taken).
    """
    if hasattr(deviances, "deviance_path") and hasattr(deviances, "steps"):
        result = deviances
        deviances = result.deviance_path
        if labels is None:
            labels = [s.name for s in result.steps]
        if improvements is None:
            improvements = [s.improvement for s in result.steps]
        if threshold is None:
            threshold = result.threshold
        if start_label is None:
            start_label = ", ".join(["intercept"] + list(getattr(result, "covariate_names", [])))
        reason = getattr(result, "stop_reason", "")
        if note is None and not result.steps:
            note = f"no column added: {reason}" if reason else "no column added"
    dev = np.asarray(deviances, dtype=np.float64)
    if dev.ndim != 1 or dev.size == 0:
        raise ValueError(f"deviances needs the null model's and one per step, got shape "
                         f"{dev.shape}")
    if not np.all(np.isfinite(dev)):
        raise ValueError("deviances must be finite")
    k = dev.size - 1
    if labels is not None and len(labels) != k:
        raise ValueError(f"labels has length {len(labels)}, expected one per step ({k})")
    if highlight is not None and labels is None:
        raise ValueError("highlight picks steps by label: pass labels too")
    imp = None
    if improvements is not None:
        imp = np.asarray(improvements, dtype=np.float64)
        if imp.shape != (k,):
            raise ValueError(f"improvements has shape {imp.shape}, expected ({k},)")
        if not np.all(np.isfinite(imp)):
            raise ValueError("improvements must be finite")
    elif threshold is not None:
        raise ValueError("the threshold is drawn against the improvements: pass them too")
    ax = _new_axes(ax, (6.4, 4.2))

    steps = np.arange(dev.size)
    marked = np.zeros(dev.size, dtype=bool)
    if highlight is not None:
        wanted = {str(h) for h in highlight}
        marked[1:] = [str(lab) in wanted for lab in labels]

    text = [str(lab) for lab in labels] if labels is not None else []
    # With bars the path keeps to the upper part of the plot, clear of them.
    bottom_share = 0.45 if imp is not None else 0.06
    layout = _PathLayout(ax, dev, text, bottom_share)

    ax.plot(steps, dev, "-", color=_SHADES[0], lw=1.5, zorder=2, gid="path")
    ax.scatter(steps[~marked], dev[~marked], s=layout.marker, c=_SHADES[0], zorder=3,
               gid="steps")
    if highlight is not None:
        ax.scatter(steps[marked], dev[marked], s=1.2 * layout.marker, c=_HIGHLIGHT, zorder=3,
                   gid="highlight", label="highlighted")
    for s, lab in enumerate(text, start=1):
        ax.annotate(lab, (s, dev[s]), xytext=(4, 5), textcoords="offset points",
                    fontsize=layout.fontsize, rotation=layout.angle, rotation_mode="anchor",
                    color=_HIGHLIGHT if marked[s] else "black", gid="label")

    if imp is not None:
        twin = ax.twinx()
        twin.bar(steps[1:], imp, width=0.5, color="#bbbbbb", zorder=1, gid="improvements",
                 label="improvement")
        bar_top = max(float(imp.max()) if k else 0.0,
                      threshold if threshold is not None else 0.0)
        if threshold is not None:
            twin.axhline(threshold, color=_THRESHOLD, ls="--", lw=1.0, gid="threshold",
                         label=f"least improvement ({threshold:.2f})")
        # The tallest bar reaches just below where the path's region starts.
        twin.set_ylim(0.0, (bar_top if bar_top > 0 else 1.0) / (bottom_share - 0.06))
        twin.set_ylabel("improvement in deviance", color="#777777")
        twin.tick_params(axis="y", colors="#777777")
        # Draw the path over the bars although the twin Axes comes later.
        ax.set_zorder(twin.get_zorder() + 1)
        ax.patch.set_visible(False)
        handles, names = twin.get_legend_handles_labels()
    else:
        handles, names = [], []
    h2, n2 = ax.get_legend_handles_labels()
    if handles + h2:
        # Below the Axes: inside, any corner can hold bars, labels or the path.
        ax.legend(handles + h2, names + n2, loc="upper center", ncol=len(handles + h2),
                  fontsize=8, frameon=False,
                  bbox_to_anchor=(0.5, 0.0), bbox_transform=_below_xlabel(ax))
    ax.set_xlim(-0.4, layout.right)
    ax.set_ylim(layout.bottom, layout.top)
    if k > 15:
        from matplotlib.ticker import MaxNLocator

        ticks = MaxNLocator(integer=True).tick_values(0, k)
        ax.set_xticks(ticks[(ticks >= 0) & (ticks <= k)])
    else:
        ax.set_xticks(steps)
    ax.set_xlabel(f"step (0 = {start_label or 'intercept only'})")
    if note is not None:
        ax.text(0.5, 0.5, note, transform=ax.transAxes, ha="center", va="center",
                fontsize=9, wrap=True, gid="note")
    ax.set_ylabel("deviance")
    if title is not None:
        ax.set_title(title)
    return ax


def _below_xlabel(ax):
    """Axes coordinates shifted down past the tick labels and the x label."""
    from matplotlib.transforms import offset_copy

    return offset_copy(ax.transAxes, fig=ax.figure, y=-30.0, units="points")


# Pixels kept free beyond each label's estimated extent: the estimate uses the
# Axes' size before a layout engine trims it for the title and legend.
_SLACK_PX = 10.0


class _PathLayout:
    """Label angle and size, and Axes limits, that keep the step labels of a
    selection path apart and inside the Axes at the Axes' current size.

    Labels are slanted: late steps change the deviance little, so level
    labels would run into each other. The closer the steps, the steeper
    the slant (up to vertical) and, at the last, the smaller the font. The
    top limit leaves room for the labels above their points, the right one
    for the last label.
    """

    def __init__(self, ax, dev: np.ndarray, labels: Sequence[str], bottom_share: float):
        k = dev.size - 1
        width = max(ax.bbox.width, 1.0)
        height = max(ax.bbox.height, 1.0)
        px_per_pt = ax.figure.dpi / 72.0
        self.fontsize = 8.0
        self.angle = 35.0
        self.right = k + 0.9
        for _ in range(2):  # the angle depends on the limits and back
            step_px = width / (self.right + 0.4)
            line_px = 1.3 * self.fontsize * px_per_pt
            if step_px < line_px:
                self.fontsize = max(6.0, self.fontsize * step_px / line_px)
                line_px = 1.3 * self.fontsize * px_per_pt
            self.angle = float(np.degrees(np.arcsin(min(1.0, line_px / step_px))))
            self.angle = min(max(self.angle, 35.0), 90.0)
            char_px = 0.6 * self.fontsize * px_per_pt
            sin, cos = np.sin(np.radians(self.angle)), np.cos(np.radians(self.angle))
            if labels:
                last = (len(labels[-1]) * char_px + 4.0 * px_per_pt) * cos + _SLACK_PX
                # The last point at x = k must leave ``last`` pixels to the right.
                share = max(1.0 - last / width, 0.5)
                self.right = max(k + 0.6, -0.4 + (k + 0.4) / share)

        lo, hi = float(dev.min()), float(dev.max())
        if hi <= lo:
            lo, hi = lo - max(abs(lo), 1.0) * 0.05, hi + max(abs(hi), 1.0) * 0.05
        # Where the top of the path (hi) sits as a share of the height: as high
        # as the labels allow.
        top_share = 0.93
        for s, lab in enumerate(labels, start=1):
            rise = (len(lab) * char_px + 5.0 * px_per_pt) * sin + _SLACK_PX
            r = (dev[s] - lo) / (hi - lo)
            if r > 0:
                top_share = min(top_share,
                                bottom_share + (1.0 - rise / height - bottom_share) / r)
        top_share = max(top_share, bottom_share + 0.2)
        # Markers no wider than about 70% of the distance between steps.
        step_pt = width / (self.right + 0.4) / px_per_pt
        self.marker = float(np.clip((0.7 * step_pt) ** 2, 6.0, 30.0))
        scale = (hi - lo) / (top_share - bottom_share)
        self.bottom = lo - bottom_share * scale
        self.top = self.bottom + scale
