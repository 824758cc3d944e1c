#!/usr/bin/env python3
"""The layer check run on small trees of one file each: what it must refuse
and what it must let through, whatever the spelling of the include."""
import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).with_name("check_includes.py")

# (the file, its include line, the fault's words or None when it is fine)
CASES = [
    ("tools/image/fv.cpp", '#include "tools/emulate/machine.h"', "tools/image/ may not include tools/emulate/"),
    ("tools/image/fv.cpp", "#include <tools/emulate/machine.h>", "tools/image/ may not include tools/emulate/"),
    ("tools/image/fv.cpp", '#include "tools/common/../emulate/machine.h"', "may not include tools/emulate/"),
    ("tools/image/fv.cpp", '#include "../common/error.h"', "spell project headers from the top"),
    ("tools/image/fv.cpp", '#include "error.h"', "spell project headers from the top"),
    ("tools/image/fv.cpp", "#include <CLI/CLI.hpp>", "only tools/pulsetrail parses command lines"),
    ("channel/pulsetrail_channel.h", '#include "platform/efi_types.h"', "channel/ may not include platform/"),
    ("firmware/debug_file.cpp", '#include "tools/pulsetrail/commands.h"', "firmware/ may not include tools/pulsetrail/"),
    ("bench/corpus.cpp", "#include <tools/pulsetrail/terminal.h>", "bench/ may not include tools/pulsetrail/"),
    ("tools/emulate/bench/emulate_bench.cpp", '#include "tools/pulsetrail/commands.h"', "bench/ may not include tools/pulsetrail/"),
    ("platform/cmos.h", '#include "module/entry.h"', "platform/ may not include module/"),
    # Allowed: downward, the folder itself, system headers, tests above all.
    ("tools/image/fv.cpp", "#include <tools/common/error.h>", None),
    ("tools/image/fv.cpp", "#include <sys/../stdint.h>", None),
    ("tools/image/fv.cpp", "#include <fmt/core.h>", None),
    ("tools/emulate/bench/emulate_bench.cpp", '#include "tools/emulate/boots.h"', None),
    ("bench/messages.cpp", '#include "bench/arguments.h"', None),
    ("firmware/debug_file.cpp", '#include "tools/emulate/debug_file.h"', None),
    ("tools/pulsetrail/main.cpp", "#include <CLI/CLI.hpp>", None),
    ("tools/emulate/tests/x_test.cpp", '#include "tools/pulsetrail/commands.h"', None),
]


def run(path, line):
    with tempfile.TemporaryDirectory() as root:
        source = pathlib.Path(root, path)
        source.parent.mkdir(parents=True)
        source.write_text(line + "\n")
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stdout


def main():
    failed = 0
    for path, line, fault in CASES:
        code, out = run(path, line)
        ok = (code == 0) if fault is None else (code == 1 and fault in out)
        if not ok:
            failed += 1
            print(f"{path}: {line}: expected {fault or 'no fault'}, got (exit {code}):\n{out}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
