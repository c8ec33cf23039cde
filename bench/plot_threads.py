#!/usr/bin/python3
# Plots ns per update per thread against worker threads from the JSON of
# bench_threads (--benchmark_out_format=json with repetitions): the median of
# each loop, the spread (min to max of the repetitions) as error bars.
#
# usage: bench/plot_threads.py BENCH.json OUT.png   (Debian: python3-matplotlib)
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

SERIES = [
    ("BM_counter/{t}/manual_time", "counter"),
    ("BM_labelled/{t}/16/manual_time", "labelled, 16 children"),
    ("BM_labelled/{t}/10000/manual_time", "labelled, 10,000 children"),
    ("BM_child/{t}/manual_time", "child handle"),
    ("BM_histogram/{t}/manual_time", "histogram, 21 bounds"),
    ("BM_atomic_double_cas/{t}/manual_time", "std::atomic<double> CAS add (one shared cell)"),
    ("BM_atomic_u64_fetch_add/{t}/manual_time", "std::atomic<uint64_t> fetch_add (one shared cell)"),
]
THREADS = [1, 2, 4, 8]


def main():
    runs = json.load(open(sys.argv[1]))["benchmarks"]
    per_run = {}
    for r in runs:
        if r.get("run_type") == "iteration" and "ns_per_update" in r:
            per_run.setdefault(r["run_name"], []).append(r["ns_per_update"])
    fig, ax = plt.subplots(figsize=(8, 5))
    for pattern, label in SERIES:
        xs, med, lo, hi = [], [], [], []
        for t in THREADS:
            v = sorted(per_run.get(pattern.format(t=t), []))
            if not v:
                continue
            m = v[len(v) // 2]
            xs.append(t)
            med.append(m)
            lo.append(m - v[0])
            hi.append(v[-1] - m)
        if xs:
            style = "--" if "atomic" in pattern else "-"
            ax.errorbar(xs, med, yerr=[lo, hi], fmt=style + "o", capsize=3, label=label)
    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xticks(THREADS)
    ax.set_xticklabels([str(t) for t in THREADS])
    ax.set_xlabel("worker threads, each pinned to a core of its own")
    ax.set_ylabel("ns per update per thread (median, min-max)")
    ax.set_title("Updates from worker threads")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=100)


main()
