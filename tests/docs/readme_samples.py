#!/usr/bin/env python3
"""Runs the README's sample commands and compares their output with the samples.

A sample is an indented code block right after a marker comment:

    <!-- sample -->                          the block's "$ " lines are the command
    <!-- sample run="pulsetrail emulate" --> the command, when the block shows none
    <!-- sample before="..." -->             a command run first, its output not shown

The rest of the block is the output, compared line by line after the masks
below. A line "..." stands for any number of lines; a line ending in "..."
is compared up to there. A sample may be an excerpt: its first line may come
anywhere in the output, and the output may go on after its last.

Each sample runs in a fresh folder holding the files of tests/docs/samples/,
`build` (the build folder) and `pulsetrail` on the PATH; stdout is compared.

  readme_samples.py README BUILD_DIR SAMPLES_DIR            check
  readme_samples.py README BUILD_DIR SAMPLES_DIR --update   rewrite the samples
                                                            from today's output
"""
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

MARKER = re.compile(r"^<!--\s*sample\b(.*?)-->\s*$")
ATTRIBUTE = re.compile(r'(\w+)="([^"]*)"')
INDENT = "    "

# What differs from one checkout or machine to the next rather than with what
# the program does: the version and commit it reports, where it was built.
MASKS = [
    (re.compile(r"(?<=commit )[0-9a-f]{7,40}"), "<commit>"),
    (re.compile(r"(?<=pulsetrail )\d+\.\d+\.\d+\S*"), "<version>"),
    (re.compile(r"/\S*/build/"), "build/"),
]

# A sample's command (and its before= command) may take this long.
SAMPLE_SECONDS = 120

REFRESH_HINT = ("refresh the samples with `cmake --build build --target readme_samples` "
                "and review `git diff README.md`")


class Sample:
    def __init__(self, heading, marker_line, attributes, first, last, lines):
        self.heading = heading
        self.marker_line = marker_line  # 1-based line of the marker
        self.attributes = attributes
        self.first, self.last = first, last  # 0-based range of the block's lines
        command, body = [], []
        continued = False
        for line in lines:
            text = line[len(INDENT):] if line.startswith(INDENT) else line.strip()
            if not body and (text.startswith("$ ") or continued):
                command.append(text[2:] if text.startswith("$ ") else text)
                continued = text.endswith("\\")
            else:
                body.append(text)
        self.command_lines = len(command)
        self.command = "\n".join(command) if command else attributes.get("run", "")
        self.expected = body

    def name(self):
        shown = " ".join(self.command.replace("\\\n", " ").split())
        return f"'{self.heading}' (README line {self.marker_line}: {shown})"


def find_samples(lines):
    samples, heading = [], "top"
    at = 0
    while at < len(lines):
        line = lines[at]
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
        marker = MARKER.match(line)
        if marker:
            attributes = dict(ATTRIBUTE.findall(marker.group(1)))
            start = at + 1
            while start < len(lines) and not lines[start].strip():
                start += 1
            end = start
            while end < len(lines) and (lines[end].startswith(INDENT) or not lines[end].strip()):
                end += 1
            while end > start and not lines[end - 1].strip():
                end -= 1
            samples.append(Sample(heading, at + 1, attributes, start, end, lines[start:end]))
            at = end
            continue
        at += 1
    return samples


def mask(line):
    line = line.rstrip()
    for pattern, replacement in MASKS:
        line = pattern.sub(replacement, line)
    return line


def shape(line):
    """A line with its figures taken out: what stays when only numbers drift."""
    return re.sub(r"[0-9A-Fa-f]*[0-9][0-9A-Fa-f,.]*", "#", mask(line))


def line_matches(expected, actual):
    if expected.endswith("...") and expected.strip() != "...":
        return mask(actual).startswith(mask(expected[:-3].rstrip()))
    return mask(expected) == mask(actual)


def segments(expected):
    """The sample's runs of lines between "..." lines, each with its line index."""
    runs, run = [], []
    for index, line in enumerate(expected):
        if line.strip() == "...":
            if run:
                runs.append(run)
            run = []
        else:
            run.append(index)
    if run:
        runs.append(run)
    return runs


def run_sample(sample, build_dir, samples_dir, program):
    with tempfile.TemporaryDirectory(prefix="readme-sample-") as folder:
        folder = Path(folder)
        if samples_dir.is_dir():
            for item in samples_dir.iterdir():
                shutil.copy(item, folder / item.name)
        (folder / "build").symlink_to(build_dir.resolve())
        bin_dir = folder / ".bin"
        bin_dir.mkdir()
        (bin_dir / "pulsetrail").symlink_to(Path(program).resolve())
        env = {
            "PATH": f"{bin_dir}:/usr/bin:/bin",
            "HOME": str(folder),
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
            "COLUMNS": "80",
            "TZ": "UTC",
        }
        if "before" in sample.attributes:
            try:
                subprocess.run(["bash", "-c", sample.attributes["before"]], cwd=folder, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=SAMPLE_SECONDS)
            except subprocess.TimeoutExpired:
                return [], f"its before= command did not finish within {SAMPLE_SECONDS} s"
        try:
            done = subprocess.run(["bash", "-c", sample.command], cwd=folder, env=env,
                                  capture_output=True, text=True, timeout=SAMPLE_SECONDS)
        except subprocess.TimeoutExpired:
            return [], f"the command did not finish within {SAMPLE_SECONDS} s"
        return done.stdout.splitlines(), done.stderr


def compare(sample, output):
    """None when the sample holds, else the first line that does not."""
    cursor = 0
    for run in segments(sample.expected):
        found = None
        for start in range(cursor, len(output) - len(run) + 1):
            if all(line_matches(sample.expected[index], output[start + k]) for k, index in enumerate(run)):
                found = start
                break
        if found is None:
            return drift(sample, run, output, cursor)
        cursor = found + len(run)
    return None


def best_place(sample, run, output, cursor):
    """Where a run of the sample sits in the output going by the lines' shapes:
    (first, last+1) of the output lines it stands for, or None."""
    wanted = [shape(sample.expected[index]) for index in run]
    have = [shape(line) for line in output[cursor:]]
    matcher = difflib.SequenceMatcher(None, wanted, have, autojunk=False)
    blocks = [block for block in matcher.get_matching_blocks() if block.size]
    if not blocks or sum(block.size for block in blocks) * 2 < len(run):
        return None
    first = blocks[0].b - blocks[0].a
    last = blocks[-1].b + blocks[-1].size + (len(run) - blocks[-1].a - blocks[-1].size)
    first, last = max(first, 0) + cursor, min(last, len(have)) + cursor
    return first, last


def drift(sample, run, output, cursor):
    place = best_place(sample, run, output, cursor)
    readme_line = sample.first + sample.command_lines + run[0] + 1
    if place is None:
        return (f"README sample {sample.name()} drifted: its lines from README line {readme_line} on "
                f"are not in the output:\n    expected: {sample.expected[run[0]]}\n"
                + output_excerpt(output, cursor, cursor + 20))
    first, _ = place
    for k, index in enumerate(run):
        actual = output[first + k] if first + k < len(output) else "(the output ends here)"
        if not line_matches(sample.expected[index], actual):
            line = sample.first + sample.command_lines + index + 1
            return (f"README sample {sample.name()} drifted at README line {line}:\n"
                    f"    README: {sample.expected[index]}\n"
                    f"    output: {actual}")
    return f"README sample {sample.name()} drifted from README line {readme_line} on"


def output_excerpt(output, first, last):
    shown = output[first:last]
    return "  the output there:\n" + "\n".join("    | " + line for line in shown)


def refresh(sample, output):
    """The sample's lines rebuilt from the output, keeping its "..." and its
    cut-off lines; None when a run of it is no longer recognisable."""
    new = list(sample.expected)
    replacements = []
    cursor = 0
    for run in segments(sample.expected):
        place = best_place(sample, run, output, cursor)
        if place is None:
            return None
        first, last = place
        fresh = output[first:last]
        # A line cut off with "..." stays cut off at the same length.
        if len(fresh) == len(run):
            for k, index in enumerate(run):
                old = sample.expected[index]
                if old.endswith("...") and old.strip() != "...":
                    keep = len(old[:-3].rstrip())
                    fresh[k] = fresh[k][:keep].rstrip() + " ..."
        replacements.append((run[0], run[-1] + 1, [line.rstrip() for line in fresh]))
        cursor = last
    for start, end, fresh in reversed(replacements):
        new[start:end] = fresh
    return new


def main():
    args = [a for a in sys.argv[1:] if a != "--update"]
    update = "--update" in sys.argv[1:]
    readme, build_dir, samples_dir = Path(args[0]), Path(args[1]), Path(args[2])
    program = build_dir / "tools" / "pulsetrail" / "pulsetrail"
    lines = readme.read_text().split("\n")
    samples = find_samples(lines)
    if not samples:
        print(f"{readme}: no <!-- sample --> blocks found", file=sys.stderr)
        return 1

    problems, refreshed = [], []
    for sample in samples:
        if not sample.command:
            problems.append(f"README sample at line {sample.marker_line}: no command "
                            "(neither \"$ \" lines nor run=\"...\")")
            continue
        output, stderr = run_sample(sample, build_dir, samples_dir, program)
        problem = compare(sample, output)
        if problem is None:
            continue
        if not update:
            if stderr.strip():
                problem += "\n  stderr: " + stderr.strip().splitlines()[-1]
            problems.append(problem)
            continue
        new = refresh(sample, output)
        if new is None:
            problems.append(problem + "\n  (too different to refresh by itself: edit it by hand)")
            continue
        refreshed.append((sample, new))

    for sample, new in sorted(refreshed, key=lambda item: -item[0].first):
        start = sample.first + sample.command_lines
        lines[start:sample.last] = [(INDENT + line) if line else "" for line in new]
    if refreshed:
        readme.write_text("\n".join(lines))
        for sample, _ in refreshed:
            print(f"refreshed README sample {sample.name()}")

    if problems:
        print("\n\n".join(problems), file=sys.stderr)
        if not update:
            print(f"\n({REFRESH_HINT})", file=sys.stderr)
        return 1
    if not refreshed:
        print(f"{len(samples)} README samples match the program's output")
    return 0


if __name__ == "__main__":
    sys.exit(main())
