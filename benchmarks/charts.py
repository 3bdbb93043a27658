"""Charts of what _vyn_core costs: time per row by rows per call, and load throughput by file size.

Measuring writes the numbers of each chart to a CSV file; drawing reads only that file, so a chart
can be redrawn, or compared with another machine's, without timing anything (--draw). The timing
is bench.py's, contenders interleaved in one process, but each keeps its fastest round: on a
machine that others share, that is the one least disturbed by them.
"""

from __future__ import annotations

import argparse
import csv
import datetime
import math
import os
import platform
import sys
import tempfile

from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.ticker import FuncFormatter, LogLocator, NullLocator

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

OUT_DIR = os.path.join(bench.ROOT, "docs", "charts")

ROW_COUNTS = (1, 10, 100, 1_000, 10_000, 100_000, 1_000_000)
FILE_SIZES_MIB = (1, 4, 16, 64, 256, 1024)

# CSV column -> the label drawn at the end of its line, in drawing order.
# Lists out, then arrays out (vyn's run_into and numpy writing into arrays made beforehand, ONNX
# Runtime returning a new one); and numpy's tolist() of a ready result alone, what making the
# result lists costs a peer that computes into an array.
ROW_SERIES = {
    "vyn_lists": "vyn, lists in, lists out",
    "vyn_array": "vyn, array in, lists out",
    "numpy": "numpy, lists out",
    "onnxruntime": "onnxruntime, lists out",
    "vyn_run_into": "vyn run_into, array out",
    "numpy_into": "numpy, array out",
    "onnxruntime_array": "onnxruntime, array out",
    "floor": "numpy tolist() of a result",
}
DASHED = {"vyn_run_into", "numpy_into", "onnxruntime_array"}  # arrays out, apart from lists out
LOAD_SERIES = {
    "load_model": "vyn load_model",
    "read": "read",
    "read_crc32": "read + zlib.crc32",
    "readinto": "readinto a reused buffer",
}
# chart -> (file name without extension, its lines); what measures and draws it is at the end.
CHARTS = {"rows": ("per_row", ROW_SERIES), "load": ("load", LOAD_SERIES)}


# --- the CSV files: "# key: value" lines about the run, then a header and one row per x ----------

def machine() -> dict:
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return {"date": datetime.date.today().isoformat(), "cpu": cpu, "cores": str(os.cpu_count()),
            "python": platform.python_version()}


def write_csv(path: str, about: dict, header: list, rows: list) -> None:
    with open(path, "w", newline="") as f:
        for key, value in about.items():
            f.write(f"# {key}: {value}\n")
        out = csv.writer(f, lineterminator="\n")
        out.writerow(header)
        out.writerows([[f"{float(f'{v:.4g}'):g}" if isinstance(v, float) else v for v in row] for row in rows])


def read_csv(path: str) -> tuple:
    """(about, columns): the run's facts, and each column's values as floats by header name."""
    about, lines = {}, []
    with open(path, newline="") as f:
        for line in f:
            if line.startswith("#"):
                key, _, value = line[1:].partition(":")
                about[key.strip()] = value.strip()
            elif line.strip():
                lines.append(line)
    table = list(csv.reader(lines))
    columns = {name: [float(row[i]) for row in table[1:]] for i, name in enumerate(table[0])}
    return about, columns


# --- measuring --------------------------------------------------------------------------------

def rounds_for(n: int, quick: bool) -> tuple:
    """(rounds, calls per sample): about 2,000 rows a sample, short enough that some samples run
    between the time slices of other processes; fewer rounds where one call takes a second."""
    calls = max(1, 2_000 // n)
    if quick:
        return 3, calls
    return (41 if n <= 10_000 else 15 if n <= 100_000 else 9), calls


def measure_rows(workdir: str, quick: bool) -> list:
    """Nanoseconds per row of each contender of ROW_SERIES, one row per count of ROW_COUNTS."""
    import numpy as np

    _, engine = bench.small_model(workdir)
    funcs = bench.contenders(engine)
    table = []
    for n in ROW_COUNTS:
        rounds, calls = rounds_for(n, quick)
        lists = bench.make_rows(n)
        batch = np.asarray(lists, dtype=np.float32)
        # Lists in their own race: while they live, every full collection walks them, which would
        # slow the contenders given an array down as it never does for a user who holds one.
        times = bench.race({"vyn_lists": (funcs["vyn"], lists)}, rounds, calls, collector=True, summary=min)
        del lists
        # tolist() of a ready result alone: bench.py's floor also allocates it.
        result = np.zeros((n, bench.OUT), dtype=np.float32)
        into = bench.array_out_contenders(engine, n)
        racers = {"vyn_array": (funcs["vyn"], batch), "numpy": (funcs["numpy"], batch),
                  "onnxruntime": (funcs["onnxruntime"], batch), "vyn_run_into": (into["vyn"], batch),
                  "numpy_into": (into["numpy"], batch), "onnxruntime_array": (into["onnxruntime"], batch),
                  "floor": (np.ndarray.tolist, result)}
        times.update(bench.race(racers, rounds, calls, collector=True, summary=min))
        del batch, result, into, racers
        table.append([n] + [times[name] / n * 1e9 for name in ROW_SERIES])
        print(f"{n:>9,} rows:" + "".join(f"  {name} {v:.4g}" for name, v in zip(ROW_SERIES, table[-1][1:])) + " ns/row",
              flush=True)
    return table


def measure_load(workdir: str, quick: bool) -> list:
    """GiB/s of each contender of LOAD_SERIES, one row per size of FILE_SIZES_MIB.

    One file at a time, written just before its rounds and deleted after them; it is read from the
    page cache, as a model file loaded again is.
    """
    table = []
    for mib in FILE_SIZES_MIB[:4] if quick else FILE_SIZES_MIB:
        size = mib << 20
        path = os.path.join(workdir, "big.vyn")
        offset = bench.write_big_model(path, size)
        try:
            calls = max(1, (64 << 20) // size)  # at least 64 MiB a sample
            times = bench.race(bench.load_contenders(path, offset, size), 3 if quick else 9, calls, summary=min)
        finally:
            os.unlink(path)
        # bench.py's names for the contenders, in the order of LOAD_SERIES
        speeds = [size / 2**30 / times[name] for name in ("vyn", "read", "read+crc32", "readinto")]
        table.append([mib] + speeds)
        print(f"{mib:>5} MiB:" + "".join(f"  {name} {v:.3g}" for name, v in zip(LOAD_SERIES, speeds)) + " GiB/s",
              flush=True)
    return table


# --- drawing ----------------------------------------------------------------------------------

def plain_number(value: float, _pos=None) -> str:
    """Tick labels as numbers a reader knows (1, 10, 1,000, 0.5) rather than powers of ten."""
    return f"{value:,.0f}" if value >= 1 and value == round(value) else f"{value:g}"


def spread(values: list, gap: float, low: float, high: float) -> list:
    """Positions as close to values as possible, at least gap apart and within [low, high]."""
    order = sorted(range(len(values)), key=lambda i: values[i])
    placed = [max(values[i], low) for i in order]
    for k in range(1, len(placed)):
        placed[k] = max(placed[k], placed[k - 1] + gap)
    if placed and placed[-1] > high:
        placed[-1] = high
        for k in range(len(placed) - 2, -1, -1):
            placed[k] = min(placed[k], placed[k + 1] - gap)
    result = [0.0] * len(values)
    for k, i in enumerate(order):
        result[i] = placed[k]
    return result


def draw(kind: str, csv_path: str, png_path: str, title: str, xlabel: str, ylabel: str):
    """Draws one chart from its CSV file into png_path; returns the matplotlib Figure."""
    series = CHARTS[kind][1]
    about, columns = read_csv(csv_path)
    x = next(iter(columns.values()))  # the first column
    fig = Figure(figsize=(8, 4.8), dpi=110)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    fig.subplots_adjust(left=0.1, right=0.74, top=0.84, bottom=0.13)
    lines = {name: ax.plot(x, columns[name], marker="o", markersize=4, linewidth=1.8,
                           linestyle="--" if name in DASHED else "-")[0] for name in series}

    ys = [v for name in series for v in columns[name]]
    ax.set_xscale("log")
    ax.set_xticks(x)  # ticks where the measurements are
    ax.xaxis.set_minor_locator(NullLocator())
    ax.xaxis.set_major_formatter(FuncFormatter(plain_number))
    decades = math.log10(max(ys) / min(ys))
    if decades > 1:  # log scale only where the values span decades
        ax.set_yscale("log")
        if decades < 3:  # so few decades that 1, 10, 100 alone would leave the reader guessing
            ax.yaxis.set_major_locator(LogLocator(subs=(1, 2, 5)))
        ax.yaxis.set_major_formatter(FuncFormatter(plain_number))
        ylabel += ", log scale"
    else:
        ax.set_ylim(0, max(ys) * 1.1)
    ax.grid(True, which="major", alpha=0.35)
    ax.set_xlabel(xlabel + ", log scale")
    ax.set_ylabel(ylabel)
    ax.set_title(title.format(cores=about.get("cores", "?")), fontsize=11)

    # Each line is named at its right end, outside the axes; labels that would collide move apart
    # along y (in axes fractions, so log and linear scales alike) and keep a leader to their line.
    ax.set_ylim(ax.get_ylim())
    to_axes = ax.transAxes.inverted()
    ends = [to_axes.transform(ax.transData.transform((x[-1], columns[name][-1])))[1] for name in series]
    for name, y_label in zip(series, spread(ends, 0.075, 0.02, 0.98)):
        ax.annotate(series[name], xy=(x[-1], columns[name][-1]), xycoords="data", xytext=(1.03, y_label),
                    textcoords="axes fraction", va="center", fontsize=10, color=lines[name].get_color(),
                    annotation_clip=False,
                    arrowprops=dict(arrowstyle="-", color=lines[name].get_color(), linewidth=0.7, relpos=(0, 0.5),
                                    shrinkA=1, shrinkB=3))

    corner = f"{about.get('date', '?')} · {about.get('cpu', '?')} · Python {about.get('python', '?')}"
    fig.text(0.99, 0.01, corner, ha="right", va="bottom", fontsize=8, color="0.4")
    fig.savefig(png_path)
    return fig


def draw_rows(csv_path: str, png_path: str):
    return draw("rows", csv_path, png_path,
                "Time per row by batch size: vyn, numpy and onnxruntime, lists out and arrays out\n"
                "one thread each, collector on, {cores} cores",
                "rows per call", "time per row (ns)")


def draw_load(csv_path: str, png_path: str):
    return draw("load", csv_path, png_path,
                "Model file load throughput: vyn load_model, read, read + zlib.crc32, readinto\n"
                "one thread each, file in the page cache, machine with {cores} cores",
                "model file size (MiB)", "throughput (GiB/s)")


DRAWERS = {"rows": draw_rows, "load": draw_load}
# chart -> (what measures it, the header of its first column, what its values are)
MEASURES = {
    "rows": (measure_rows, "rows", "nanoseconds per row, fastest of interleaved rounds"),
    "load": (measure_load, "mib", "GiB per second, fastest of interleaved rounds"),
}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--draw", action="store_true", help="redraw the PNGs from the CSV files, measure nothing")
    parser.add_argument("--quick", action="store_true", help="fewer rounds and smaller files, for a smoke run")
    parser.add_argument("--only", nargs="+", choices=CHARTS, default=list(CHARTS), metavar="CHART",
                        help=f"only these charts: {', '.join(CHARTS)}")
    parser.add_argument("--out", default=OUT_DIR, help="folder of the CSV and PNG files (default docs/charts)")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    for kind in args.only:
        stem, series = CHARTS[kind]
        stem = os.path.join(args.out, stem)
        if not args.draw:
            measure, first, values = MEASURES[kind]
            load_before = os.getloadavg()[0]
            with tempfile.TemporaryDirectory() as workdir:
                rows = measure(workdir, args.quick)
            # How busy the machine was: other processes on the same cores lengthen every time.
            load = f"{load_before:.1f} before, {os.getloadavg()[0]:.1f} after"
            write_csv(stem + ".csv", {**machine(), "load average": load, "values": values}, [first] + list(series), rows)
        DRAWERS[kind](stem + ".csv", stem + ".png")
        print(f"drew {stem}.png from {stem}.csv")
    return 0


if __name__ == "__main__":
    sys.exit(main())
