#!/usr/bin/env python3
"""The layers of the tree, read off its #include lines: each folder includes
only itself and the folders below it (docs/ARCHITECTURE.md), and only the
program's own folder uses the command-line parser. Tests, fuzz targets and
benchmarks sit above everything and are not checked."""
import pathlib
import re
import sys

FIRMWARE = ["platform", "print", "trail", "module"]
# Folder -> the project folders its code may include besides itself.
MAY_INCLUDE = {
    "platform": [],
    "print": ["platform"],
    "trail": ["print", "platform"],
    "module": ["trail", "print", "platform"],
    "sim": FIRMWARE,
    "tools/common": ["print", "platform"],
    "tools/image": ["tools/common"],
    "tools/trail": ["tools/image", "tools/common"] + FIRMWARE,
    "tools/emulate": ["tools/trail", "tools/image", "tools/common", "sim"] + FIRMWARE,
    "tools/simdemo": ["sim"] + FIRMWARE,
    "tools/pulsetrail": ["tools/emulate", "tools/trail", "tools/image", "tools/common", "sim"] + FIRMWARE,
}
ABOVE_ALL = {"tests", "fuzz", "bench"}  # path parts that are never checked
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)


def folder_of(path):
    """The checked folder a project header path belongs to, or None."""
    for folder in sorted(MAY_INCLUDE, key=len, reverse=True):
        if path == folder or path.startswith(folder + "/"):
            return folder
    return None


def main(root):
    root = pathlib.Path(root)
    faults = []
    for source in sorted(root.rglob("*")):
        if source.suffix not in (".cpp", ".h", ".c") or not source.is_file():
            continue
        relative = source.relative_to(root).as_posix()
        if relative.startswith("build") or ABOVE_ALL & set(relative.split("/")):
            continue
        home = folder_of(relative)
        if home is None:
            continue
        text = source.read_text(errors="replace")
        for kind, name in INCLUDE.findall(text):
            if kind == "<" and name.startswith("CLI/") and home != "tools/pulsetrail":
                faults.append(f"{relative}: includes <{name}>; only tools/pulsetrail parses command lines")
            if kind != '"':
                continue
            target = folder_of(name)
            if target is None:
                if "/" not in name:
                    faults.append(f'{relative}: includes "{name}"; spell project headers from the top of the tree')
                continue
            if target != home and target not in MAY_INCLUDE[home]:
                faults.append(f'{relative}: includes "{name}", but {home}/ may not include {target}/')
    for lists in sorted(root.rglob("CMakeLists.txt")):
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
