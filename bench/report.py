#!/usr/bin/env python3
"""Turns the benchmark's raw results into tables of figures and ratios.

Inputs: the callgrind dumps of pulsetrail_count32 (one per contender and
message, named "<contender>/<message>" by the driver) with the driver's own
output, and Google Benchmark's JSON from pulsetrail_bench. Prints, for each
measure, the figures per message, then the ratios against snprintf and
against the limit (a copy of the known result).
"""
import argparse
import glob
import json
import os
import re
import sys

CONTENDERS = ["engine", "snprintf", "stb_sprintf", "fmt", "limit"]


def read_counts(directory):
    """Instructions per call, keyed by (contender, message), and message order."""
    iterations = {}
    order = []
    with open(os.path.join(directory, "count.txt")) as f:
        for line in f:
            if line.startswith("MISMATCH"):
                print(line.rstrip(), file=sys.stderr)
            m = re.match(r"ok (\S+)/(\S+) (\d+)$", line.strip())
            if m:
                iterations[(m.group(1), m.group(2))] = int(m.group(3))
                if m.group(2) not in order:
                    order.append(m.group(2))
    counts = {}
    for path in glob.glob(os.path.join(directory, "cg.out.*")):
        name = total = None
        with open(path) as f:
            for line in f:
                if line.startswith("desc: Trigger: Client Request: "):
                    name = line[len("desc: Trigger: Client Request: "):].strip()
                elif line.startswith("totals:"):
                    total = int(line.split()[1])
        if name and total is not None:
            contender, message = name.split("/", 1)
            runs = iterations.get((contender, message))
            if runs:
                counts[(contender, message)] = total / runs
    return counts, order


def read_times(path):
    """Median nanoseconds per call, keyed by (contender, message)."""
    with open(path) as f:
        data = json.load(f)
    times = {}
    first = {}
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    for b in data["benchmarks"]:
        run = b.get("run_name", b["name"])
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        contender, message = run.split("/", 1)
        times[(contender, message)] = b["real_time"] * scale[b.get("time_unit", "ns")]
        # Repetitions may run interleaved: the registration order (message
        # by message) is the order of the set.
        index = b.get("family_index", len(first))
        first[message] = min(first.get(message, index), index)
    order = sorted(first, key=first.get)
    return times, order, data.get("context", {})


def table(title, values, order, digits, markdown):
    present = [c for c in CONTENDERS if any((c, m) in values for m in order)]
    rows = []
    for m in order:
        rows.append([m] + [values.get((c, m)) for c in present])
    totals = ["whole set"]
    for c in present:
        col = [values.get((c, m)) for m in order]
        totals.append(sum(col) if all(v is not None for v in col) else None)
    rows.append(totals)

    def cell(v, d):
        return "-" if v is None else f"{v:.{d}f}"

    def ratio_rows(base):
        out = []
        for r in rows:
            b = r[1 + present.index(base)] if base in present else None
            out.append([r[0]] + [None if (v is None or not b) else v / b for v in r[1:]])
        return out

    sections = [(title, rows, digits)]
    if "snprintf" in present:
        sections.append((f"{title}: ratio against snprintf", ratio_rows("snprintf"), 2))
    if "limit" in present:
        sections.append((f"{title}: ratio against the limit", ratio_rows("limit"), 1))
    text = []
    for heading, body, d in sections:
        header = ["message"] + present
        cells = [[r[0]] + [cell(v, d) for v in r[1:]] for r in body]
        if markdown:
            text.append(f"**{heading}**\n")
            text.append("| " + " | ".join(header) + " |")
            text.append("|---" + "|---:" * len(present) + "|")
            for c in cells:
                text.append("| " + " | ".join(c) + " |")
        else:
            text.append(heading)
            widths = [max(len(x[i]) for x in [header] + cells) for i in range(len(header))]
            fmt_row = lambda r: "  ".join(
                r[i].ljust(widths[i]) if i == 0 else r[i].rjust(widths[i]) for i in range(len(r)))
            text.append(fmt_row(header))
            for c in cells:
                text.append(fmt_row(c))
        text.append("")
    return "\n".join(text)


def aims(name, values, order):
    lines = []
    if all((c, m) in values for c in ("engine", "snprintf") for m in order):
        losing = [m for m in order if values[("engine", m)] >= values[("snprintf", m)]]
        lines.append(f"{name}: engine below snprintf on every message: "
                     + ("yes" if not losing else "no (" + ", ".join(losing) + ")"))
    if all((c, m) in values for c in ("engine", "stb_sprintf") for m in order):
        e = sum(values[("engine", m)] for m in order)
        s = sum(values[("stb_sprintf", m)] for m in order)
        lines.append(f"{name}: engine below stb_sprintf over the set: "
                     + ("yes" if e < s else "no") + f" ({e:.0f} against {s:.0f})")
        losing = [m for m in order if values[("engine", m)] >= values[("stb_sprintf", m)]]
        lines.append(f"{name}: engine below stb_sprintf on every message: "
                     + ("yes" if not losing else "no (" + ", ".join(losing) + ")"))
    return lines


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--callgrind", help="directory with count.txt and the cg.out.* dumps")
    p.add_argument("--time", help="Google Benchmark JSON output")
    p.add_argument("--markdown", action="store_true", help="write Markdown tables")
    a = p.parse_args()
    out = []
    summary = []
    if a.callgrind:
        counts, order = read_counts(a.callgrind)
        out.append(table("IA-32 instructions per message (callgrind)", counts, order, 0, a.markdown))
        summary += aims("instructions", counts, order)
    if a.time:
        times, order, context = read_times(a.time)
        out.append(table("Native time per message, ns (Google Benchmark, median)", times, order, 1,
                         a.markdown))
        summary += aims("time", times, order)
    print("\n".join(out))
    for s in summary:
        print(("- " if a.markdown else "") + s)


if __name__ == "__main__":
    main()
