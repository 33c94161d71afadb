"""The demo: a small end-to-end run and its options."""

import pytest

from quillet import demo


def test_quick_run(tmp_path, capsys):
    out_dir = tmp_path / "study"
    assert demo.main(["--quick", "--columns", "800", "--dir", str(out_dir), "--no-progress",
                      "--threads", "2"]) == 0
    out = capsys.readouterr().out
    for name in ("select.path.png", "scan.manhattan.png", "scan.qq.png"):
        assert (out_dir / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n", name
    for name in ("genotypes.bed", "select.selection.tsv", "select.model.tsv", "scan.tsv"):
        assert (out_dir / name).stat().st_size > 0, name
    assert "Generated 4,000 samples x 800 variants" in out
    assert "$ quillet select --bfile" in out and "$ quillet scan --bfile" in out
    assert "Recovered 5 of 5 causal variants" in out
    assert "-> same path" in out
    assert out.count("-> agree (tolerance 1e-9)") == 2


@pytest.mark.parametrize("argv, message", [
    (["--samples", "0"], "--samples must be at least 1"),
    (["--threads", "0"], "--threads must be at least 1"),
    (["--missing", "1"], "--missing must lie in [0, 1)"),
])
def test_bad_options(argv, message, capsys):
    with pytest.raises(SystemExit):
        demo.main(argv)
    assert message in capsys.readouterr().err
