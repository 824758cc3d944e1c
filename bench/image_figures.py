#!/usr/bin/env python3
"""Figures of the built firmware image: bytes per TE section, FFS bytes, and
what the image does on the emulated platform (instructions, peak stack, the
pulse's overshoot), all read from `pulsetrail inspect --json` and
`pulsetrail emulate --json`.

Usage: image_figures.py PULSETRAIL FIRMWARE_DIR [--markdown]
"""
import json
import os
import subprocess
import sys

TE_HEADER_BYTES = 40
SECTION_HEADER_BYTES = 40


def run_json(*command):
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def only_step(run):
    return run["boots"][0]["steps"][0]


def wait_loop_instructions(step, platform):
    """Instructions spent spinning on the counter: from the first counter
    read (the start of the wait) to the last one. The emulator folds the
    reads into one event: the first read's instruction index, the number of
    reads and the tick of the last one. Between the first and the last read
    every round but the last executes one PAUSE, which costs pause_ticks on
    top of its instruction tick."""
    reads = [e for e in step.get("events", []) if e["kind"] == "rdtsc"]
    if not reads:
        return 0
    r = reads[0]
    per_instruction = platform["ticks_per_instruction"]
    pauses = max(r["count"] - 2, 0)
    last_tick = r["last_tick"] - step["tick_start"]
    last_instruction = (last_tick - pauses * platform["pause_ticks"]) // per_instruction
    return last_instruction - r["instruction"]


def main():
    if len(sys.argv) < 3 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) > 1 else 2
    tool, firmware = sys.argv[1], sys.argv[2]
    markdown = "--markdown" in sys.argv[3:]
    te_path = os.path.join(firmware, "pulsetrail.te")
    ffs_path = os.path.join(firmware, "pulsetrail.ffs")
    fv_path = os.path.join(firmware, "pulsetrail.fv")

    te = run_json(tool, "inspect", "--json", te_path)
    sizes = [("TE header", TE_HEADER_BYTES),
             ("section headers", SECTION_HEADER_BYTES * len(te["sections"]))]
    for s in te["sections"]:
        sizes.append((s["name"], s["file_size"]))
    accounted = sum(b for _, b in sizes)
    if te["size"] > accounted:
        sizes.append(("alignment padding", te["size"] - accounted))
    sizes.append(("whole TE image", te["size"]))
    ffs_bytes = os.path.getsize(ffs_path)

    s3 = run_json(tool, "emulate", "--image", fv_path, "--mode", "s3", "--json", "--trace")
    s3_step = only_step(s3)
    platform = s3["platform"]
    spin = wait_loop_instructions(s3_step, platform)
    normal = only_step(run_json(tool, "emulate", "--image", fv_path, "--mode", "normal", "--json"))
    scenario = run_json(tool, "emulate", "--image", fv_path, "--json")
    entries = [s for b in scenario["boots"] for s in b["steps"] if s["function"] == "TrailDebugPrint"]
    # The first boot's second announcement: a module entry of a boot already
    # under way (the PEI core's own entry also archives the previous boot).
    module_entry = [s for s in entries if not s["messages"][0].startswith("PEICORE")][0]
    fresh_core = entries[0]
    archiving_core = [s for b in scenario["boots"][1:] for s in b["steps"]
                      if s["function"] == "TrailDebugPrint" and s["messages"][0].startswith("PEICORE")][0]
    overshoot = s3_step["hold_ticks"] - platform["hold_ticks_required"]
    overshoot_us = overshoot * 1e6 / platform["tsc_hz"]

    rows = [("TE image, bytes", None)] + [(f"  {n}", b) for n, b in sizes]
    rows += [
        ("FFS file, bytes", ffs_bytes),
        ("Peak stack, S3 resume (entry to return), bytes", s3_step["peak_stack"]),
        ("Peak stack, TrailDebugPrint of a module entry with \"%g\", bytes",
         max(s["peak_stack"] for s in entries)),
        ("Instructions, normal boot (entry to return)", normal["instructions"]),
        ("Instructions, S3 resume, all", s3_step["instructions"]),
        ("Instructions, S3 resume outside the wait loop", s3_step["instructions"] - spin),
        (f"Instructions, one module-entry trail update ({module_entry['label']})",
         module_entry["instructions"]),
        ("Instructions, PEI-core entry on a fresh CMOS (trail initialised)", fresh_core["instructions"]),
        ("Instructions, PEI-core entry of a later boot (previous boot archived)",
         archiving_core["instructions"]),
        ("Pulse hold, requested ticks", platform["hold_ticks_required"]),
        ("Pulse hold, measured ticks", s3_step["hold_ticks"]),
        (f"Pulse overshoot, ticks (PAUSE costs {platform['pause_ticks']} ticks)", overshoot),
        (f"Pulse overshoot, microseconds at {platform['tsc_hz'] / 1e6:.0f} MHz", round(overshoot_us, 3)),
    ]
    if markdown:
        print("| figure | value |\n|---|---:|")
        for name, value in rows:
            print(f"| {name.strip() if value is not None else '**' + name + '**'} | "
                  f"{'' if value is None else value} |")
    else:
        width = max(len(n) for n, _ in rows)
        for name, value in rows:
            print(name if value is None else f"{name.ljust(width)}  {value}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except subprocess.CalledProcessError as e:
        print(f"image_figures: {' '.join(e.cmd)} failed: {e.stderr.strip()}", file=sys.stderr)
    except (OSError, ValueError, KeyError, IndexError) as e:
        print(f"image_figures: unexpected input: {e!r}", file=sys.stderr)
    sys.exit(1)
