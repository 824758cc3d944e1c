#!/usr/bin/env python3
"""The layers of the tree, read off its #include lines: each folder includes
only itself and the folders below it (docs/ARCHITECTURE.md), and only the
program's own folder uses the command-line parser. A project header is
checked however it is spelled: in quotes or in angle brackets, and with its
path normalised ("tools/emulate/../pulsetrail/x.h" is tools/pulsetrail/).
Tests and fuzz targets sit above everything and are not checked; the
benchmarks sit above the libraries, beside the program."""
import fnmatch
import os
import pathlib
import posixpath
import re
import sys

FIRMWARE = ["platform", "print", "trail", "module"]
LIBRARIES = ["tools/emulate", "tools/trail", "tools/image", "tools/common", "sim"] + FIRMWARE
# Folder -> the project folders its code may include besides itself.
MAY_INCLUDE = {
    "platform": [],
    "print": ["platform"],
    "trail": ["print", "platform"],
    "module": ["trail", "print", "platform"],
    # The C header other modules build against: nothing of the project.
    "channel": [],
    "sim": FIRMWARE,
    "tools/common": ["print", "platform"],
    "tools/image": ["tools/common"],
    "tools/trail": ["tools/image", "tools/common"] + FIRMWARE,
    "tools/emulate": ["tools/trail", "tools/image", "tools/common", "sim"] + FIRMWARE,
    "tools/simdemo": ["sim"] + FIRMWARE,
    "tools/pulsetrail": LIBRARIES,
    # The image's build steps (the debug file, the header gap) over the
    # libraries, and the image's own memory routines.
    "firmware": LIBRARIES,
    # Benchmarks: the libraries they measure, never the program.
    "bench": LIBRARIES,
}
# A benchmark folder inside a library (tools/emulate/bench) is a benchmark.
BENCH = "bench"
ABOVE_ALL = {"tests", "fuzz"}  # path parts that are never checked
# The first part of a path that names a project header.
PROJECT_TOPS = {folder.split("/")[0] for folder in MAY_INCLUDE} | ABOVE_ALL
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)


def folder_of(path):
    """The checked folder a project path belongs to, or None."""
    parts = path.split("/")
    if BENCH in parts[:-1]:
        return BENCH
    for folder in sorted(MAY_INCLUDE, key=len, reverse=True):
        if path == folder or path.startswith(folder + "/"):
            return folder
    return None


def is_project(name):
    """Whether an included name is one of the project's headers."""
    return "/" in name and name.split("/")[0] in PROJECT_TOPS


def tree_files(root, name="*"):
    """The files of the tree outside its build folders, in a fixed order. The
    build folders are not walked at all: the tests running beside this one
    make and remove scratch folders there."""
    for folder, folders, files in os.walk(root):
        if pathlib.Path(folder) == root:
            folders[:] = [f for f in folders if not f.startswith("build")]
        folders.sort()
        for file in sorted(files):
            if fnmatch.fnmatch(file, name):
                yield pathlib.Path(folder) / file


def main(root):
    root = pathlib.Path(root)
    faults = []
    for source in tree_files(root):
        if source.suffix not in (".cpp", ".h", ".c") or not source.is_file():
            continue
        relative = source.relative_to(root).as_posix()
        if relative.startswith("build") or ABOVE_ALL & set(relative.split("/")):
            continue
        home = folder_of(relative)
        if home is None:
            continue
        text = source.read_text(errors="replace")
        for kind, written in INCLUDE.findall(text):
            shown = f'"{written}"' if kind == '"' else f"<{written}>"
            if kind == "<" and written.startswith("CLI/") and home != "tools/pulsetrail":
                faults.append(f"{relative}: includes {shown}; only tools/pulsetrail parses command lines")
            name = posixpath.normpath(written)
            if name.startswith("../") or (kind == '"' and name != written):
                faults.append(f"{relative}: includes {shown}; spell project headers from the top of the tree, as {name}")
            if kind == "<" and not is_project(name):
                continue
            target = folder_of(name)
            if target is None:
                if "/" not in name:
                    faults.append(f"{relative}: includes {shown}; spell project headers from the top of the tree")
                continue
            if target != home and target not in MAY_INCLUDE[home]:
                faults.append(f"{relative}: includes {shown}, but {home}/ may not include {target}/")
    for lists in tree_files(root, "CMakeLists.txt"):
        relative = lists.relative_to(root).as_posix()
        if relative.startswith("build") or relative.startswith("tools/pulsetrail/"):
            continue
        if "CLI11::CLI11" in lists.read_text():
            faults.append(f"{relative}: links CLI11; only tools/pulsetrail parses command lines")
    for fault in faults:
        print(fault)
    print(f"{len(faults)} include(s) against the layers")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
