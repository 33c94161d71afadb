"""Manhattan, QQ and selection-path plots: what the artists carry, not how
they look. Points are read back from the Axes and matched to the inputs."""

import io
import re
import subprocess
import sys
from types import SimpleNamespace

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from scipy import stats  # noqa: E402

from quillet import plot  # noqa: E402
from quillet._stats import bonferroni_threshold, chi2_log10_pvalue, genomic_inflation  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def drawn(ax, gid):
    """Offsets of every collection with this gid, stacked (n by 2)."""
    parts = [np.asarray(c.get_offsets()) for c in ax.collections if c.get_gid() == gid]
    return np.concatenate(parts) if parts else np.empty((0, 2))


def lines(ax, gid):
    return [ln for ln in ax.get_lines() if ln.get_gid() == gid]


def legend_texts(ax):
    return [t.get_text() for t in ax.get_legend().get_texts()]


def column_of(points, y):
    """Column of each drawn point, found by its height (the fixtures give
    every column a distinct value)."""
    order = np.argsort(y)
    found = order[np.searchsorted(y[order], points[:, 1])]
    assert np.array_equal(y[found], points[:, 1])
    return found


# ------------------------------------------------------------------ manhattan

def test_manhattan_columns_skip_nan_and_alternate_in_bands():
    m = 200
    y = np.linspace(0.1, 3.0, m)
    y[[3, 57, 199]] = np.nan
    ax = plot.manhattan(y)
    pts = drawn(ax, "points")
    kept = np.flatnonzero(~np.isnan(y))
    order = np.argsort(pts[:, 0])
    assert np.array_equal(pts[order, 0], kept)
    assert np.array_equal(pts[order, 1], y[kept])
    # Equal bands of alternating colour: the colour changes 19 times along
    # the columns, every 10 columns.
    shade = np.concatenate([np.full(len(c.get_offsets()), k) for k, c in
                            enumerate(c for c in ax.collections if c.get_gid() == "points")])
    switches = np.flatnonzero(np.diff(shade[order]) != 0) + 1
    assert np.array_equal(pts[order, 0][switches], np.arange(10, m, 10))


@pytest.mark.parametrize("chrom, order", [
    (["10", "9", "X", "2", "chr1", "10", "9", "1", "Un", "2", "X", "9"],
     ["1", "2", "9", "10", "X", "Un"]),
    ([10, 9, 2, 1, 10, 9, 1, 2, 22, 3], ["1", "2", "3", "9", "10", "22"]),
    ([10, "9", "chrX", 2, "1", "MT", "Y", 9], ["1", "2", "9", "10", "X", "Y", "MT"]),
    (np.array([2.0, 11.0, 1.0, 2.0, 11.0]), ["1", "2", "11"]),
], ids=["strings", "ints", "mixed", "floats"])
@pytest.mark.parametrize("with_pos", [True, False], ids=["pos", "no-pos"])
def test_manhattan_genome_layout(rng, chrom, order, with_pos):
    m = len(chrom)
    y = rng.permutation(m) * 0.25 + 0.5
    pos = rng.permutation(m) * 1000.0 + 5e6
    ax = plot.manhattan(y, chrom=chrom, pos=pos if with_pos else None)
    pts = drawn(ax, "points")
    col = column_of(pts, y)
    assert sorted(col) == list(range(m))
    fig = ax.figure
    fig.canvas.draw()
    assert [t.get_text() for t in ax.get_xticklabels()] == order

    name = np.array([str(c).removeprefix("chr").removesuffix(".0") for c in np.asarray(
        chrom, dtype=object)])
    x = pts[:, 0]
    for a, b in zip(order, order[1:]):
        assert x[name[col] == a].max() < x[name[col] == b].min(), (a, b)
    for centre, c in zip(ax.get_xticks(), order):
        mine = x[name[col] == c]
        assert mine.min() <= centre <= mine.max()
        cols = col[name[col] == c]
        if with_pos:
            # Positions are shifted, not rescaled.
            assert np.allclose(np.diff(mine), np.diff(pos[cols]))
        else:
            # Input order within a chromosome.
            assert np.array_equal(np.argsort(mine), np.argsort(cols))


def test_manhattan_chromosome_labels_never_overlap():
    # One long chromosome and fifteen tiny ones crowd the right-hand end.
    chrom = np.repeat(np.arange(1, 17), [2000] + [3] * 15)
    ax = plot.manhattan(np.linspace(0, 2, chrom.size), chrom=chrom)
    ax.figure.canvas.draw()
    labels = ax.get_xticklabels()
    shown = [t for t in labels if t.get_text()]
    assert shown[0].get_text() == "1" and len(shown) < len(labels)
    boxes = sorted((t.get_window_extent() for t in shown), key=lambda b: b.x0)
    assert all(a.x1 <= b.x0 for a, b in zip(boxes, boxes[1:]))

    # Equal chromosomes with room to spare keep every label.
    ax = plot.manhattan(np.linspace(0, 2, 2200), chrom=np.repeat(np.arange(1, 23), 100))
    ax.figure.canvas.draw()
    assert all(t.get_text() for t in ax.get_xticklabels())


def test_manhattan_pos_without_chrom_and_nan_positions():
    y = np.array([1.0, 2.0, 3.0, 4.0])
    pos = np.array([500.0, np.nan, 100.0, 300.0])
    ax = plot.manhattan(y, pos=pos)
    pts = drawn(ax, "points")
    col = column_of(pts, y)
    assert sorted(col) == [0, 2, 3]
    assert np.array_equal(pts[:, 0], pos[col])


def test_manhattan_threshold_line():
    y = np.linspace(0.0, 2.0, 400)
    y[::7] = np.nan
    m = np.count_nonzero(~np.isnan(y))
    (line,) = lines(plot.manhattan(y), "threshold")
    # Bonferroni at 5% over the columns with a value, on the -log10 p scale.
    want = float(chi2_log10_pvalue(bonferroni_threshold(m)))
    assert np.allclose(line.get_ydata(), want, rtol=1e-9)
    assert f"{m:,}" in line.get_label()

    ax = plot.manhattan(y, threshold=3.5)
    (line,) = lines(ax, "threshold")
    assert np.allclose(line.get_ydata(), 3.5)
    assert any("3.50" in t for t in legend_texts(ax))


@pytest.mark.parametrize("kind", ["pvalues", "log10p"])
def test_manhattan_infinite_clipped_to_top_and_marked(kind):
    p = np.array([0.5, 0.0, 1e-30, 0.2, 0.0, np.nan])
    with np.errstate(divide="ignore"):
        lp = -np.log10(p)
    ax = plot.manhattan(pvalues=p) if kind == "pvalues" else plot.manhattan(lp)
    finite = drawn(ax, "points")
    clipped = drawn(ax, "clipped")
    assert sorted(finite[:, 0]) == [0, 2, 3]
    assert np.array_equal(clipped[:, 0], [1, 4])
    top = clipped[0, 1]
    assert np.all(clipped[:, 1] == top) and np.isfinite(top)
    assert top > finite[:, 1].max()
    assert top <= ax.get_ylim()[1]
    assert any("p = 0" in t for t in legend_texts(ax))


def test_manhattan_highlight_and_names():
    y = np.arange(1.0, 11.0)
    y[6] = np.nan
    names = [f"rs{i}" for i in range(10)]
    ax = plot.manhattan(y, highlight=[8, 2, 6], names=names, label="causal")
    circles = drawn(ax, "highlight")
    # Column 6 has no value, so nothing to circle or name.
    assert np.array_equal(circles, [[2, y[2]], [8, y[8]]])
    notes = sorted((t.get_text(), t.xy) for t in ax.texts if t.get_gid() == "name")
    assert notes == [("rs2", (2.0, y[2])), ("rs8", (8.0, y[8]))]
    assert "causal" in legend_texts(ax)

    mask = np.zeros(10, dtype=bool)
    mask[[2, 8]] = True
    assert np.array_equal(drawn(plot.manhattan(y, highlight=mask), "highlight"), circles)


def test_manhattan_highlight_of_an_infinite_point_circles_it_at_the_top():
    y = np.array([1.0, np.inf, 2.0])
    ax = plot.manhattan(y, highlight=[1])
    assert np.array_equal(drawn(ax, "highlight"), drawn(ax, "clipped"))


def test_manhattan_y_scale_stays_readable_with_an_extreme_hit():
    y = np.linspace(0.0, 3.0, 1000)
    y[500] = 700.0
    thr = float(np.log10(1000 / 0.05))
    auto = plot.manhattan(y)
    assert auto.get_yscale() == "symlog"
    # The threshold and the bulk sit on the linear part; every point fits.
    linthresh = auto.yaxis.get_transform().linthresh
    assert 3.0 < thr < linthresh < 700.0
    assert auto.get_ylim()[1] >= 700.0
    assert any(t.get_gid() == "scale_break" for t in auto.get_lines())
    assert all(t.get_text() for t in auto.get_yticklabels())

    linear = plot.manhattan(y, yscale="linear")
    assert linear.get_yscale() == "linear"
    assert np.array_equal(drawn(linear, "points"), drawn(auto, "points"))
    assert plot.manhattan(np.linspace(0, 3, 1000)).get_yscale() == "linear"


def test_manhattan_all_nan_draws_an_empty_plot():
    ax = plot.manhattan(np.full(5, np.nan), highlight=[1, 4])
    assert drawn(ax, "points").shape == (0, 2)
    assert drawn(ax, "highlight").shape == (0, 2)
    (line,) = lines(ax, "threshold")
    assert np.allclose(line.get_ydata(), np.log10(1 / 0.05))


# ------------------------------------------------------------------------ QQ

def expected_quantiles(m):
    return -np.log10((np.arange(1, m + 1) - 0.5) / m)


@pytest.mark.parametrize("kind", ["pvalues", "log10p"])
def test_qq_points_and_lambda(rng, kind):
    # Statistics inflated by 1.4: lambda_GC well away from 1.
    stat = rng.chisquare(1, 300) * 1.4
    lp = chi2_log10_pvalue(stat)
    lp[[5, 77]] = np.nan
    p = 10.0 ** -lp
    ax = plot.qq(pvalues=p) if kind == "pvalues" else plot.qq(lp)
    pts = drawn(ax, "points")
    m = 298
    assert np.allclose(pts[:, 0], expected_quantiles(m))
    assert np.allclose(pts[:, 1], np.sort(lp[~np.isnan(lp)])[::-1])

    (text,) = [t for t in legend_texts(ax) if "lambda" in t]
    shown = float(re.search(r"= ([0-9.]+)", text).group(1))
    want = genomic_inflation(pvalues=p[~np.isnan(p)])
    assert want > 1.2
    assert shown == pytest.approx(want, abs=5e-4)

    (diag,) = lines(ax, "diagonal")
    assert np.array_equal(diag.get_xdata(), diag.get_ydata())
    assert diag.get_xdata()[-1] == pytest.approx(expected_quantiles(m)[0])


def test_qq_band_is_the_order_statistic_interval():
    m = 40
    ax = plot.qq(pvalues=np.linspace(0.01, 1.0, m))
    (band,) = [c for c in ax.collections if c.get_gid() == "band"]
    vertices = np.concatenate([p.vertices for p in band.get_paths()])
    i = np.arange(1, m + 1)
    for x, lo, hi in zip(expected_quantiles(m),
                         -np.log10(stats.beta.ppf(0.975, i, m - i + 1)),
                         -np.log10(stats.beta.ppf(0.025, i, m - i + 1))):
        at_x = vertices[np.isclose(vertices[:, 0], x), 1]
        assert np.isclose(at_x, lo).any() and np.isclose(at_x, hi).any()

    no_band = plot.qq(pvalues=np.linspace(0.01, 1.0, m), band=False)
    assert not [c for c in no_band.collections if c.get_gid() == "band"]


def test_qq_thins_the_bulk_but_keeps_the_tail(rng):
    m = 200_000
    p = rng.random(m)
    ax = plot.qq(pvalues=p)
    pts = drawn(ax, "points")
    observed = np.sort(-np.log10(p))[::-1]
    assert len(pts) < 25_000
    # Every one of the 10,000 smallest p-values, and the largest.
    assert np.array_equal(pts[:10_000, 1], observed[:10_000])
    assert pts[-1, 1] == observed[-1]
    # Thinned points stay on the curve: each at its own rank's quantile.
    rank = m - np.searchsorted(observed[::-1], pts[:, 1], side="right")
    assert np.allclose(pts[:, 0], expected_quantiles(m)[rank])


def test_qq_infinite_clipped_to_top():
    p = np.array([0.0, 0.0, 1e-5, 0.3, 0.6, 0.9])
    ax = plot.qq(pvalues=p)
    clipped = drawn(ax, "clipped")
    finite = drawn(ax, "points")
    assert np.allclose(clipped[:, 0], expected_quantiles(6)[:2])
    assert np.all(clipped[:, 1] > finite[:, 1].max())
    assert clipped[0, 1] <= ax.get_ylim()[1]


# ------------------------------------------------------------ selection path

DEV = np.array([700.0, 640.0, 610.0, 598.0, 594.0])
LABELS = ["rs7", 12, "rs3", "rs9"]


def test_selection_path_points_labels_and_highlight():
    ax = plot.selection_path(DEV, LABELS, highlight={"12", "rs9"})
    (path,) = lines(ax, "path")
    assert np.array_equal(path.get_xdata(), np.arange(5))
    assert np.array_equal(path.get_ydata(), DEV)
    notes = [(t.get_text(), t.xy) for t in ax.texts if t.get_gid() == "label"]
    assert notes == [(str(lab), (s, DEV[s])) for s, lab in enumerate(LABELS, start=1)]
    # The int label 12 matches "12".
    assert np.array_equal(drawn(ax, "highlight"), [[2, 610.0], [4, 594.0]])
    assert np.array_equal(drawn(ax, "steps"), [[0, 700.0], [1, 640.0], [3, 598.0]])
    red = {t.get_text() for t in ax.texts if t.get_gid() == "label"
           and matplotlib.colors.same_color(t.get_color(), "#d62728")}
    assert red == {"12", "rs9"}


def test_selection_path_improvements_on_a_second_axis():
    imp = -np.diff(DEV)
    ax = plot.selection_path(DEV, LABELS, improvements=imp, threshold=10.0)
    (twin,) = [a for a in ax.figure.axes if a is not ax]
    bars = [p for p in twin.patches if p.get_gid() == "improvements"]
    assert np.allclose([b.get_height() for b in bars], imp)
    assert np.allclose([b.get_x() + b.get_width() / 2 for b in bars], [1, 2, 3, 4])
    (line,) = lines(twin, "threshold")
    assert np.allclose(line.get_ydata(), 10.0)
    assert twin.get_ylim()[1] > imp.max()
    # The path stays above the bars' Axes so it is not hidden behind them.
    assert ax.get_zorder() > twin.get_zorder()
    assert any("10.00" in t for t in legend_texts(ax))


def test_selection_path_takes_a_selection_result():
    steps = [SimpleNamespace(name=str(lab), improvement=float(d))
             for lab, d in zip(LABELS, -np.diff(DEV))]
    res = SimpleNamespace(steps=steps, deviance_path=DEV, threshold=3.0)
    ax = plot.selection_path(res)
    assert np.array_equal(lines(ax, "path")[0].get_ydata(), DEV)
    assert [t.get_text() for t in ax.texts if t.get_gid() == "label"] == [str(s) for s in LABELS]
    (twin,) = [a for a in ax.figure.axes if a is not ax]
    assert np.allclose(lines(twin, "threshold")[0].get_ydata(), 3.0)


@pytest.mark.parametrize("k, bars", [(4, False), (25, True), (60, False)])
def test_selection_path_labels_stay_inside_the_axes(rng, k, bars):
    dev = 9000.0 - np.cumsum(np.r_[0.0, np.sort(rng.exponential(30.0, k))[::-1] + 10.0])
    labels = [f"chr{rng.integers(1, 23)}:{rng.integers(10**8, 2 * 10**8)}" for _ in range(k)]
    ax = plot.selection_path(dev, labels, improvements=-np.diff(dev) if bars else None,
                             title="path")
    fig = ax.figure
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    box = ax.get_window_extent(renderer)
    for t in ax.texts:
        ext = t.get_window_extent(renderer)
        assert ext.x1 <= box.x1 and ext.y1 <= box.y1, t.get_text()
    ticks = ax.get_xticks()
    assert ticks.min() >= 0 and ticks.max() <= k


def test_selection_path_null_model_only():
    ax = plot.selection_path([512.0])
    assert np.array_equal(drawn(ax, "steps"), [[0, 512.0]])
    assert ax.get_xlabel() == "step (0 = intercept only)"


def test_selection_path_names_the_starting_model_and_says_why_nothing_was_added():
    res = SimpleNamespace(steps=[], deviance_path=np.array([512.0]), threshold=30.0,
                          covariate_names=["age", "sex"],
                          stop_reason="best next column rs7 improves the deviance by 2.1 < 30")
    ax = plot.selection_path(res)
    assert ax.get_xlabel() == "step (0 = intercept, age, sex)"
    (note,) = [t.get_text() for t in ax.texts if t.get_gid() == "note"]
    assert note == "no column added: best next column rs7 improves the deviance by 2.1 < 30"


# ------------------------------------------------------------- common rules

ALL = [
    ("manhattan", lambda ax: plot.manhattan(np.linspace(0.1, 5, 50), ax=ax)),
    ("qq", lambda ax: plot.qq(np.linspace(0.1, 5, 50), ax=ax)),
    ("selection_path", lambda ax: plot.selection_path(DEV, LABELS, ax=ax)),
]


@pytest.mark.parametrize("draw", [d for _, d in ALL], ids=[n for n, _ in ALL])
def test_draws_into_the_given_axes_and_saves_png(draw):
    fig, (left, right) = plt.subplots(1, 2)
    assert draw(right) is right
    assert right.has_data() and not left.has_data()
    assert plt.get_fignums() == [fig.number]

    own = draw(None)
    assert own.figure is not fig
    buf = io.BytesIO()
    own.figure.savefig(buf, format="png")
    assert buf.getvalue()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("call, error, match", [
    (lambda: plot.manhattan(), TypeError, "exactly one"),
    (lambda: plot.manhattan([1.0], pvalues=[0.1]), TypeError, "exactly one"),
    (lambda: plot.manhattan([[1.0]]), ValueError, "one-dimensional"),
    (lambda: plot.manhattan([1.0, -np.inf]), ValueError, "-inf"),
    (lambda: plot.manhattan(pvalues=[0.5, 1.5]), ValueError, r"\[0, 1\]"),
    (lambda: plot.manhattan(pvalues=[0.5, -0.1]), ValueError, r"\[0, 1\]"),
    (lambda: plot.manhattan([1.0, 2.0], chrom=[1]), ValueError, "chrom"),
    (lambda: plot.manhattan([1.0, 2.0], pos=[1.0]), ValueError, "pos"),
    (lambda: plot.manhattan([1.0, 2.0], names=["a"]), ValueError, "names"),
    (lambda: plot.manhattan([1.0, 2.0], highlight=[2]), ValueError, "highlight"),
    (lambda: plot.manhattan([1.0, 2.0], highlight=[-1]), ValueError, "highlight"),
    (lambda: plot.manhattan([1.0, 2.0], highlight=[0.5]), TypeError, "highlight"),
    (lambda: plot.manhattan([1.0, 2.0], highlight=[True]), ValueError, "mask"),
    (lambda: plot.manhattan([1.0, 2.0], threshold=np.inf), ValueError, "threshold"),
    (lambda: plot.manhattan([1.0], yscale="log"), ValueError, "yscale"),
    (lambda: plot.qq(pvalues=[2.0]), ValueError, r"\[0, 1\]"),
    (lambda: plot.qq([1.0], yscale="log"), ValueError, "yscale"),
    (lambda: plot.selection_path([]), ValueError, "deviances"),
    (lambda: plot.selection_path(DEV, LABELS[:2]), ValueError, "labels"),
    (lambda: plot.selection_path([700.0, np.nan]), ValueError, "finite"),
    (lambda: plot.selection_path(DEV, improvements=[1.0, np.nan, 2.0, 3.0]), ValueError,
     "finite"),
    (lambda: plot.selection_path(DEV, improvements=[1.0]), ValueError, "improvements"),
    (lambda: plot.selection_path(DEV, threshold=1.0), ValueError, "improvements"),
    (lambda: plot.selection_path(DEV, highlight={"rs7"}), ValueError, "labels"),
])
def test_bad_input_is_refused_before_drawing(call, error, match):
    with pytest.raises(error, match=match):
        call()
    assert plt.get_fignums() == []


@pytest.mark.parametrize("draw", [d for _, d in ALL], ids=[n for n, _ in ALL])
def test_missing_matplotlib_names_the_extra(monkeypatch, draw):
    for name in [n for n in sys.modules if n == "matplotlib" or n.startswith("matplotlib.")]:
        monkeypatch.setitem(sys.modules, name, None)
    with pytest.raises(ImportError, match="plots need matplotlib: it is a dependency of quillet"):
        draw(None)


def test_importing_the_module_leaves_matplotlib_alone():
    code = "import sys, quillet.plot; print('matplotlib' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True)
    assert out.stdout.strip() == "False"


def test_manhattan_takes_chromosomes_as_codes():
    # A million variants' chromosomes as small integer codes into their names
    # draw what the names themselves draw.
    rng = np.random.default_rng(4)
    names = ["X", "2", "10", "1", "chr9"]
    codes = rng.integers(0, len(names), 500)
    y = rng.random(500) * 4
    pos = rng.integers(1, 10**6, 500).astype(float)
    by_code = plot.manhattan(y, chrom=codes, chrom_names=names, pos=pos)
    by_name = plot.manhattan(y, chrom=np.asarray(names, dtype=object)[codes], pos=pos)
    for gid in ("points", "threshold"):
        assert np.array_equal(drawn(by_code, gid) if gid == "points" else
                              lines(by_code, gid)[0].get_ydata(),
                              drawn(by_name, gid) if gid == "points" else
                              lines(by_name, gid)[0].get_ydata())
    assert list(by_code.get_xticks()) == list(by_name.get_xticks())
    with pytest.raises(ValueError, match="codes outside"):
        plot.manhattan(y, chrom=codes + 3, chrom_names=names)


def test_manhattan_of_many_columns_draws_each_half_pixel_once(monkeypatch):
    # 300,000 null columns on two chromosomes and a few hits: the drawn
    # points are input points, far fewer than the columns, every hit among
    # them, and every column left out lies within half a pixel of a drawn
    # point of its own shade (the plot drawn without thinning says where
    # each column goes).
    rng = np.random.default_rng(5)
    m = 300_000
    y = -np.log10(rng.random(m))
    y[[17, 150_001, 299_999]] = [12.0, 30.0, np.inf]
    chrom = (np.arange(m) >= m // 2).astype(np.int8)
    pos = np.tile(np.arange(m // 2) * 10.0, 2)

    def shades(ax):
        return [np.asarray(c.get_offsets()) for c in ax.collections if c.get_gid() == "points"]

    ax = plot.manhattan(y, chrom=chrom, chrom_names=["1", "2"], pos=pos)
    monkeypatch.setattr(plot, "_MANHATTAN_THIN_FROM", m)
    every = plot.manhattan(y, chrom=chrom, chrom_names=["1", "2"], pos=pos)
    assert len(np.concatenate(shades(every))) == m - 1
    assert ax.get_xlim() == every.get_xlim() and ax.get_ylim() == every.get_ylim()
    pts = np.concatenate(shades(ax))
    assert len(pts) < m // 3
    columns = column_of(pts, y)
    assert len(np.unique(columns)) == len(pts)
    assert {17, 150_001} <= set(columns.tolist())
    assert np.array_equal(drawn(ax, "clipped"), drawn(every, "clipped"))
    to_screen = ax.transData.transform
    for part, full in zip(shades(ax), shades(every)):
        have, want = to_screen(part), to_screen(full)
        # The nearest drawn point of each column, by a sort along x and a
        # window of drawn points around it.
        have = have[np.argsort(have[:, 0])]
        at = np.searchsorted(have[:, 0], want[:, 0])
        best = np.full(len(want), np.inf)
        for shift in range(-40, 41):
            j = np.clip(at + shift, 0, len(have) - 1)
            best = np.minimum(best, np.abs(have[j] - want).max(axis=1))
        assert best.max() <= 0.5 + 1e-9
