#!/usr/bin/env python3
"""Runs the one-line mutants of tests/mutation/mutants.txt against the test
suite: for each, the change is made in the source tree, the default build is
rebuilt and `ctest -LE fuzz` run; the file is then put back as it was. A
mutant is caught when the build or a test fails, and survives when every
test passes. Prints one line per mutant and a summary; the exit status is 1
when a mutant survived.

Run by hand from a clean checkout (the tree is changed while it runs; a
copy that is not being worked on is best):
  tests/mutation/run.py                 # every mutant
  tests/mutation/run.py 3 5             # the third and fifth
  BUILD=build-mut tests/mutation/run.py # another build folder (configured here)
"""

import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
MUTANTS = pathlib.Path(__file__).resolve().parent / "mutants.txt"
BUILD = os.environ.get("BUILD", "build")
JOBS = os.environ.get("JOBS", "6")
# A mutant that makes a test hang is caught by the timeout.
TEST_TIMEOUT = int(os.environ.get("TEST_TIMEOUT", "300"))


def mutants():
    out = []
    for number, line in enumerate(MUTANTS.read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        parts = [p.strip() for p in line.split(" | ")]
        if len(parts) != 4:
            sys.exit(f"{MUTANTS}:{number}: expected FILE | TEXT | REPLACEMENT | WHAT")
        out.append(parts)
    return out


def run(args, log):
    with open(log, "a") as f:
        f.write("$ " + " ".join(args) + "\n")
        f.flush()
        return subprocess.run(args, cwd=ROOT, stdout=f, stderr=subprocess.STDOUT).returncode


def main():
    chosen = {int(a) for a in sys.argv[1:]}
    all_mutants = mutants()
    build = ROOT / BUILD
    log_dir = build / "mutation"
    if not (build / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", ".", "-B", BUILD, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DPT_FUZZ=OFF"],
                       cwd=ROOT, check=True)
    log_dir.mkdir(parents=True, exist_ok=True)
    # The unchanged tree must build and pass first, or nothing can be told.
    base_log = log_dir / "baseline.log"
    base_log.write_text("")
    if run(["cmake", "--build", BUILD, f"-j{JOBS}"], base_log) != 0 or \
       run(["ctest", "--test-dir", BUILD, "-LE", "fuzz", f"-j{JOBS}",
            "--timeout", str(TEST_TIMEOUT)], base_log) != 0:
        sys.exit(f"the unchanged tree does not build or pass: {base_log}")
    survivors = 0
    for index, (file, text, replacement, what) in enumerate(all_mutants, 1):
        if chosen and index not in chosen:
            continue
        path = ROOT / file
        original = path.read_text()
        if original.count(text) != 1:
            print(f"{index:2} SKIPPED  {file}: the text occurs {original.count(text)} times: {what}")
            survivors += 1
            continue
        log = log_dir / f"mutant-{index}.log"
        log.write_text("")
        start = time.time()
        try:
            path.write_text(original.replace(text, replacement))
            if run(["cmake", "--build", BUILD, f"-j{JOBS}"], log) != 0:
                verdict = "caught (build)"
            elif run(["ctest", "--test-dir", BUILD, "-LE", "fuzz", f"-j{JOBS}",
                      "--timeout", str(TEST_TIMEOUT)], log) != 0:
                failed = [l.split(" - ")[1].split(" (")[0] for l in log.read_text().splitlines()
                          if " - " in l and ("(Failed" in l or "(Timeout" in l)]
                verdict = "caught by " + ", ".join(failed[:4]) + (" ..." if len(failed) > 4 else "")
            else:
                verdict = "SURVIVED"
                survivors += 1
        finally:
            path.write_text(original)
        print(f"{index:2} {verdict:<40} {file}: {what} ({time.time() - start:.0f} s)", flush=True)
    # Leave the build matching the tree again.
    run(["cmake", "--build", BUILD, f"-j{JOBS}"], log_dir / "baseline.log")
    print(f"{survivors} surviving" if survivors else "every mutant caught")
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main())
