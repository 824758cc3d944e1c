#!/usr/bin/env python3
"""Runs and reports the measured message sets (bench/corpus.h): the image's
own engine under the emulator (pulsetrail_image_counts) against glibc
snprintf and stb_sprintf in an IA-32 process under callgrind
(pulsetrail_peers32), on the project's fixed set, the second fixed set and
COUNT generated messages of seed SEED.

Every message's text from the image, stb_sprintf and the engine's IA-32 host
build must equal snprintf's byte for byte; a mismatch is listed and fails
the run. The peers' figures are their callgrind counts less that of an
empty call made the same way (the driver's own call and the collection
switch); the image's are the emulator's, from FormatVariadic's first
instruction to its return.

Usage: generated_report.py --image-tool PATH --volume FV --peers PATH
                           [--seed N] [--count N] [--texts-only] [--markdown]
"""
import argparse
import glob
import math
import os
import subprocess
import sys
import tempfile

CATEGORIES = ["numbers", "64-bit", "strings", "literal", "status", "guid/time", "mixed"]
PEERS = ["snprintf", "stb_sprintf", "engine32"]
TRIGGER = "desc: Trigger: Client Request: "


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        raise SystemExit(f"generated_report: {' '.join(command)} failed ({result.returncode})")
    return result.stdout


def read_image(text):
    """(set, name) -> {category, instructions, stack, text, format}, in order."""
    rows = {}
    for line in text.splitlines():
        f = line.split("\t")
        if f[0] != "image":
            continue
        rows[(f[1], f[2])] = {"category": f[3], "instructions": int(f[4]), "stack": int(f[5]),
                              "text": f[7], "format": f[8]}
    return rows


def read_peer_texts(text):
    texts = {}
    for line in text.splitlines():
        f = line.split("\t")
        if f[0] == "text":
            texts[(f[1], f[2], f[3])] = f[5]
    return texts


def read_dumps(directory):
    """(contender, set, name) -> instructions of the one counted call."""
    counts = {}
    for path in glob.glob(os.path.join(directory, "cg.out.*")):
        name = total = None
        with open(path) as f:
            for line in f:
                if line.startswith(TRIGGER):
                    name = line[len(TRIGGER):].strip()
                elif line.startswith("summary:"):
                    total = int(line.split()[1])
                    break
        if name and total is not None:
            counts[tuple(name.split("/", 2))] = total
    return counts


def percentile(values, share):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(share * len(ordered)) - 1)]


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    return ordered[n // 2] if n % 2 else (ordered[n // 2 - 1] + ordered[n // 2]) / 2


def table(header, rows, markdown, right_from=1):
    if markdown:
        out = ["| " + " | ".join(header) + " |",
               "|" + "|".join("---" if i < right_from else "---:" for i in range(len(header))) + "|"]
        out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
        return "\n".join(out)
    widths = [max(len(str(x)) for x in col) for col in zip(header, *rows)]
    def line(r):
        return "  ".join(str(c).ljust(w) if i < right_from else str(c).rjust(w)
                         for i, (c, w) in enumerate(zip(r, widths)))
    return "\n".join([line(header)] + [line(r) for r in rows])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--image-tool", required=True)
    p.add_argument("--volume", required=True)
    p.add_argument("--peers", required=True)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--count", type=int, default=3000)
    p.add_argument("--texts-only", action="store_true",
                   help="compare the texts only, without callgrind")
    p.add_argument("--markdown", action="store_true")
    a = p.parse_args()
    if not 0 <= a.count <= 100000:
        raise SystemExit("generated_report: --count takes 0 to 100000")
    common = ["--seed", str(a.seed), "--count", str(a.count)]
    image = read_image(run([a.image_tool, a.volume] + common))
    with tempfile.TemporaryDirectory() as out:
        if a.texts_only:
            peers_out = run([a.peers] + common)
            counts = {}
        else:
            peers_out = run(["valgrind", "--tool=callgrind", "--collect-atstart=no",
                             "--dump-instr=no", "--dump-line=no",
                             f"--callgrind-out-file={out}/cg.out", a.peers] + common)
            counts = read_dumps(out)
    texts = read_peer_texts(peers_out)

    mismatches = []
    for (s, n), row in image.items():
        expected = texts.get(("snprintf", s, n))
        for who, got in [("image", row["text"])] + [(c, texts.get((c, s, n))) for c in PEERS[1:]]:
            if got != expected:
                mismatches.append(f"{who} on {s}/{n} \"{row['format']}\": "
                                  f"{bytes.fromhex(got or '')!r}, snprintf "
                                  f"{bytes.fromhex(expected or '')!r}")
    expected_messages = 22 + a.count
    if len(image) != expected_messages:
        mismatches.append(f"the image tool gave {len(image)} messages, not {expected_messages}")
    for m in mismatches[:50]:
        print("MISMATCH " + m, file=sys.stderr)
    if a.texts_only:
        print(f"{len(image)} messages (seed {a.seed}): "
              + ("every text the same as snprintf's" if not mismatches
                 else f"{len(mismatches)} mismatches"))
        return 1 if mismatches else 0

    def own(contender, s, n):
        return counts[(contender, s, n)] - counts[("null", s, n)]

    per = []
    for (s, n), row in image.items():
        per.append(dict(set=s, name=n, category=row["category"], image=row["instructions"],
                        stack=row["stack"], format=row["format"],
                        **{c: own(c, s, n) for c in PEERS}))
    for r in per:
        r["vs_stb"] = r["image"] / r["stb_sprintf"]
        r["vs_snprintf"] = r["image"] / r["snprintf"]

    print(f"Image engine against the peers, IA-32 instructions per message "
          f"(seed {a.seed}, {a.count} generated messages)\n")
    for set_name, title in [("project", "Project's fixed set"), ("unseen", "Second fixed set")]:
        rows = [(r["name"], r["category"], r["image"], r["engine32"], r["snprintf"], r["stb_sprintf"],
                 f"{r['vs_stb']:.2f}", f"{r['vs_snprintf']:.2f}")
                for r in per if r["set"] == set_name]
        tot = [r for r in per if r["set"] == set_name]
        si, se, sc, ss = (sum(r[k] for r in tot) for k in ("image", "engine32", "snprintf", "stb_sprintf"))
        rows.append(("whole set", "", si, se, sc, ss, f"{si / ss:.2f}", f"{si / sc:.2f}"))
        print(title + ":\n")
        print(table(["message", "category", "image", "host IA-32 build", "snprintf", "stb_sprintf",
                     "image ÷ stb", "image ÷ snprintf"], rows, a.markdown, right_from=2))
        print()

    gen = [r for r in per if r["set"] == "generated"]
    rows = []
    for cat in CATEGORIES + ["all"]:
        rs = [r for r in gen if cat in ("all", r["category"])]
        if not rs:
            continue
        st = [r["vs_stb"] for r in rs]
        sn = [r["vs_snprintf"] for r in rs]
        rows.append((cat, len(rs), f"{median(st):.2f}", f"{percentile(st, 0.9):.2f}", f"{max(st):.2f}",
                     f"{median(sn):.2f}", f"{percentile(sn, 0.9):.2f}", f"{max(sn):.2f}",
                     f"{sum(r['image'] for r in rs) / sum(r['stb_sprintf'] for r in rs):.2f}"))
    print("Generated set, image ÷ peer per message:\n")
    print(table(["category", "messages", "÷ stb median", "÷ stb p90", "÷ stb worst", "÷ snprintf median",
                 "÷ snprintf p90", "÷ snprintf worst", "sum ÷ stb"], rows, a.markdown))
    print()
    worst = sorted(gen, key=lambda r: -r["vs_snprintf"])[:5]
    print("Worst against snprintf: " + "; ".join(
        f"{r['name']} {r['category']} \"{r['format']}\" {r['image']} / {r['snprintf']} "
        f"({r['vs_snprintf']:.2f})" for r in worst))
    worst = sorted(gen, key=lambda r: -r["vs_stb"])[:5]
    print("Worst against stb_sprintf: " + "; ".join(
        f"{r['name']} {r['category']} \"{r['format']}\" {r['image']} / {r['stb_sprintf']} "
        f"({r['vs_stb']:.2f})" for r in worst))
    print(f"Peak stack of a generated message from the call: {max(r['stack'] for r in gen)} bytes")
    print()

    medians = {c: median([r["vs_stb"] for r in gen if r["category"] == c]) for c in CATEGORIES
               if any(r["category"] == c for r in gen)}
    above = [r for r in gen if r["vs_snprintf"] >= 1]
    fixed_behind = [r for r in per if r["set"] == "project" and r["vs_stb"] >= 1]
    def verdict(ok):
        return "met" if ok else "NOT met"
    print(f"Aim, every category's median below stb_sprintf: "
          f"{verdict(all(m < 1 for m in medians.values()))} "
          f"({', '.join(f'{c} {m:.2f}' for c, m in medians.items())})")
    by_category = ", ".join(f"{sum(1 for r in above if r['category'] == c)} {c}" for c in CATEGORIES
                            if any(r["category"] == c for r in above))
    print(f"Aim, no generated message above snprintf: {verdict(not above)} "
          f"({len(above)} at or above" + (f": {by_category})" if above else ")"))
    print(f"Aim, every message of the project's set below stb_sprintf: {verdict(not fixed_behind)}"
          + (f" (behind: {', '.join(r['name'] for r in fixed_behind)})" if fixed_behind else ""))
    return 1 if mismatches else 0


if __name__ == "__main__":
    sys.exit(main())
