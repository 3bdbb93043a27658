"""The benchmark charts are drawn from their CSV files: made-up numbers, no timing."""

import pathlib
import sys

import pytest

pytest.importorskip("matplotlib", reason="matplotlib (charts group) is not installed; it draws the charts")
Image = pytest.importorskip("PIL.Image", reason="Pillow is not installed; it reads the PNG files back")

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "benchmarks"))
import charts  # noqa: E402
from matplotlib.text import Text  # noqa: E402

ABOUT = "# date: 2026-01-02\n# cpu: Test CPU 9000\n# cores: 2\n# python: 3.11.0\n"

# Lines that start apart and end on one value: their labels must still be readable.
CHART_CSV = {
    "rows": ABOUT + "rows,vyn_lists,vyn_array,numpy,onnxruntime,vyn_run_into,numpy_into,onnxruntime_array,floor\n"
                    "1,900,700,8000,30000,600,7000,6000,5000\n1000,120,60,300,200,20,90,40,55\n"
                    "1000000,50,50,50,50,50,50,50,50\n",
    "load": ABOUT + "mib,load_model,read,read_crc32,readinto\n1,2.5,4,1.5,6\n64,3.1,3.2,0.9,3.3\n1024,3,3,1,3.1\n",
}


@pytest.mark.parametrize("kind", sorted(CHART_CSV))
def test_chart_drawn_from_csv_names_every_line_without_overlap(tmp_path, kind):
    csv_path, png_path = tmp_path / f"{kind}.csv", tmp_path / f"{kind}.png"
    csv_path.write_text(CHART_CSV[kind])

    fig = charts.DRAWERS[kind](str(csv_path), str(png_path))

    with Image.open(png_path) as image:
        image.verify()  # a broken or truncated PNG raises here
    with Image.open(png_path) as image:
        assert image.format == "PNG"
        assert 700 <= image.width <= 1000 and image.height >= 400, "readable at the width of a README"

    ax = fig.axes[0]
    series = charts.CHARTS[kind][1]
    labels = {t.get_text(): t for t in ax.texts}
    assert set(series.values()) <= set(labels), "every line named at its end"
    renderer = fig.canvas.get_renderer()
    # the text alone: an annotation's own extent includes its leader line
    boxes = [Text.get_window_extent(labels[name], renderer) for name in series.values()]
    assert not [(a, b) for i, a in enumerate(boxes) for b in boxes[i + 1:] if a.overlaps(b)]
    assert ax.get_xscale() == "log"
    assert ax.get_yscale() == ("log" if kind == "rows" else "linear"), "log only where the values span decades"
    assert "2 cores" in ax.get_title()
    assert any("Test CPU 9000" in t.get_text() and "2026-01-02" in t.get_text() for t in fig.texts)
