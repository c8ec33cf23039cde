#!/usr/bin/python3
# Plots what a scrape costs the host's loop, before and after the render in
# slices, from the console output of bench_loop_gap run with repetitions
# (the _median rows): the longest gap of a 1 ms timer, its 99th percentile
# and the longest turn of the runtime, and the time of a whole scrape,
# against the series exposed, plain and gzip.
#
# usage: bench/plot_loop_gap.py BEFORE.txt AFTER.txt OUT.png
#        (Debian: python3-matplotlib)
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

SUFFIX = {"k": 1e3, "M": 1e6, "G": 1e9, "m": 1e-3, "u": 1e-6, "n": 1e-9}


def number(text):
    m = re.fullmatch(r"([-0-9.e+]+)([kMGmun]?)", text)
    return float(m.group(1)) * SUFFIX.get(m.group(2), 1.0)


def medians(path):
    """{(series, gzip): {counter: value}} of the single-client runs."""
    rows = {}
    for line in open(path):
        m = re.match(r"BM_loop_gap/series:(\d+)/gzip:(\d)/iterations:1_median\s", line)
        if not m:
            continue
        counters = dict(kv.split("=", 1) for kv in re.findall(r"\w+=\S+", line))
        rows[(int(m.group(1)), int(m.group(2)))] = {k: number(v) for k, v in counters.items()}
    return rows


def main():
    before, after = medians(sys.argv[1]), medians(sys.argv[2])
    fig, (gap, scrape) = plt.subplots(1, 2, figsize=(11, 4.2))
    lines = [
        (before, 0, "before, plain", "tab:red", "o-"),
        (after, 0, "after, plain", "tab:blue", "o-"),
        (after, 1, "after, gzip", "tab:green", "s--"),
    ]
    for rows, gz, label, color, style in lines:
        xs = sorted(s for s, g in rows if g == gz)
        gap.plot(xs, [rows[(s, gz)]["max_gap_ms"] for s in xs], style, color=color, label=label)
        scrape.plot(xs, [rows[(s, gz)]["scrape_ms"] for s in xs], style, color=color, label=label)
    for rows, gz, label, color in ((before, 0, "before, plain: 99th percentile", "tab:red"),
                                   (after, 0, "after, plain: 99th percentile", "tab:blue"),
                                   (after, 1, "after, gzip: 99th percentile", "tab:green")):
        xs = sorted(s for s, g in rows if g == gz)
        gap.plot(xs, [rows[(s, gz)]["p99_gap_ms"] for s in xs], ":", color=color, label=label)
    # The longest single turn of the runtime (after only: the bench before
    # did not measure it): the part of a gap that the library holds.
    for gz, label, color in ((0, "after, plain: longest turn", "tab:blue"),
                             (1, "after, gzip: longest turn", "tab:green")):
        xs = sorted(s for s, g in after if g == gz and "max_poll_ms" in after[(s, g)])
        gap.plot(xs, [after[(s, gz)]["max_poll_ms"] for s in xs], "x-.", color=color,
                 linewidth=0.8, label=label)
    gap.axhline(2, color="gray", linestyle="-.", linewidth=0.8, label="2 ms")
    gap.set_title("Gaps of a 1 ms timer on the loop, and the longest turn")
    scrape.set_title("Whole scrape, as the client sees it")
    for ax, unit in ((gap, "ms"), (scrape, "ms")):
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("counter series")
        ax.set_ylabel(unit)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(sys.argv[3], dpi=110)


if __name__ == "__main__":
    main()
