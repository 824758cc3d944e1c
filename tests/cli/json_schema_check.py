#!/usr/bin/env python3
"""Runs every command with --json, its errors included, and validates what
it prints against the command's JSON Schema in docs/schema with Debian's
python3-jsonschema: one document on stdout, schema_version its first key.

A command joins the check with a row in CASES: a name, the schema, the exit
status expected and the arguments ({fw} the firmware folder, {peims} the
test PEIMs' folder, {tmp} a scratch folder, {board} a board flash,
{damaged} the same board with a volume header spoilt). Rows run in order, so a row may read what an earlier
one wrote."""

import argparse
import json
import pathlib
import subprocess
import sys
import tempfile

import jsonschema
import referencing

CASES = [
    # name, schema, exit status, arguments
    ("pack", "pack", 0,
     ["pack", "{fw}/pulsetrail.efi", "--te", "{tmp}/p.te", "--ffs", "{tmp}/p.ffs",
      "--fv-out", "{tmp}/p.fv"]),
    ("inspect PE32", "inspect", 0, ["inspect", "{fw}/pulsetrail.efi"]),
    ("inspect TE", "inspect", 0, ["inspect", "{fw}/pulsetrail.te"]),
    ("inspect FFS", "inspect", 0, ["inspect", "{fw}/pulsetrail.ffs"]),
    ("inspect FV", "inspect", 0, ["inspect", "{tmp}/p.fv"]),
    ("inspect flash", "inspect", 0, ["inspect", "{board}"]),
    ("inspect damaged flash", "inspect", 1, ["inspect", "{damaged}"]),
    ("emulate", "emulate", 0, ["emulate", "{fw}/pulsetrail.fv", "--cmos", "{tmp}/cmos.bin"]),
    ("emulate --trace", "emulate", 0,
     ["emulate", "{fw}/pulsetrail.fv", "--mode", "s3", "--trace"]),
    ("emulate --dispatch", "emulate-dispatch", 0,
     ["emulate", "--dispatch", "{fw}/pulsetrail.fv"]),
    ("emulate --dispatch, the switch to permanent memory", "emulate-dispatch", 0,
     ["emulate", "--dispatch", "{peims}/peims-memory.fv", "--port", "0x80=post", "--port",
      "0x3F8=uart", "--memory", "32M@0x1000000"]),
    ("emulate --dispatch, a volume a module announces", "emulate-dispatch", 0,
     ["emulate", "--dispatch", "{peims}/peims-announce.fv", "--port", "0x80=post", "--port",
      "0x3F8=uart"]),
    ("emulate --dispatch, announcements the core refuses", "emulate-dispatch", 0,
     ["emulate", "--dispatch", "{peims}/peims-announce.fv", "--mode", "2"]),
    ("emulate --dispatch, what moved from temporary RAM", "emulate-dispatch", 0,
     ["emulate", "--dispatch", "{peims}/peims-migrate.fv"]),
    ("trail", "trail", 0, ["trail", "{tmp}/cmos.bin", "--fv", "{fw}/pulsetrail.fv"]),
    ("insert", "flash-edit", 0,
     ["insert", "{board}", "{fw}/pulsetrail.ffs", "-o", "{tmp}/inserted.bin"]),
    ("replace", "flash-edit", 0,
     ["replace", "{tmp}/inserted.bin", "{tmp}/p.ffs", "-o", "{tmp}/replaced.bin"]),
    ("remove", "flash-edit", 0,
     ["remove", "{tmp}/replaced.bin", "PulseTrail", "-o", "{tmp}/removed.bin"]),
    ("extract", "extract", 0,
     ["extract", "{tmp}/inserted.bin", "PulseTrail", "-o", "{tmp}/extracted.ffs"]),
    ("extract --te", "extract", 0,
     ["extract", "{tmp}/inserted.bin", "PulseTrail", "--te", "-o", "{tmp}/extracted.te"]),
    ("volume create", "volume-create", 0,
     ["volume", "create", "{tmp}/created.fv", "--size", "64K", "--name",
      "6A7B8C9D-00F1-4E5F-9A0B-1C2D3E4F5061", "{fw}/pulsetrail.efi,depex=TRUE AND NOT FALSE"]),
    ("volume create FFS3 with a nested volume", "volume-create", 0,
     ["volume", "create", "{tmp}/outer.fv", "--size", "256K", "--ffs3", "{tmp}/created.fv,lzma"]),
    ("flash create", "flash-create", 0,
     ["flash", "create", "{tmp}/created.bin", "--size", "1M", "--descriptor",
      "bios=0x80000-0xFFFFF", "{tmp}/created.fv@0xF0000"]),
    ("emulate --dispatch of a volume of FV-image files", "emulate-dispatch", 0,
     ["emulate", "--dispatch", "{tmp}/outer.fv"]),
    ("emulate --dispatch of a flash image's chosen volume", "emulate-dispatch", 0,
     ["emulate", "--dispatch", "{tmp}/created.bin", "--volume", "0"]),
    # Errors: the one error object, whatever the command and the class.
    ("unknown option", "error", 2, ["emulate", "--bogus"]),
    ("missing argument", "error", 2, ["trail"]),
    ("bad value", "error", 2, ["emulate", "--mode", "s3", "--rtc", "2027-02-30 10:00"]),
    ("pack of a TE image", "error", 1, ["pack", "{fw}/pulsetrail.te", "--te", "{tmp}/again.te"]),
    ("inspect of a missing file", "error", 1, ["inspect", "{tmp}/missing.bin"]),
    ("trail of a short dump", "error", 1, ["trail", "{fw}/pulsetrail.te"]),
    ("insert into a missing image", "error", 1,
     ["insert", "{tmp}/missing.bin", "{fw}/pulsetrail.ffs", "-o", "{tmp}/never.bin"]),
    ("extract of no such file", "error", 1,
     ["extract", "{board}", "no-such-file", "-o", "{tmp}/never.ffs"]),
    ("dispatch of a PE32", "error", 1, ["emulate", "--dispatch", "{fw}/pulsetrail.efi"]),
    ("dispatch of a volume the flash does not have", "error", 1,
     ["emulate", "--dispatch", "{tmp}/created.bin", "--volume", "3"]),
]


def registry(schemas):
    resources = []
    for path in sorted(schemas.glob("*.schema.json")):
        contents = json.loads(path.read_text())
        jsonschema.Draft202012Validator.check_schema(contents)
        resources.append((contents["$id"], referencing.Resource.from_contents(contents)))
    return referencing.Registry().with_resources(resources)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--firmware", required=True)
    parser.add_argument("--peims", required=True)
    parser.add_argument("--write-board", required=True)
    parser.add_argument("--schemas", required=True, type=pathlib.Path)
    args = parser.parse_args()
    known = registry(args.schemas)
    base = "https://pulsetrail.invalid/schema/"
    used = set()
    failures = []
    with tempfile.TemporaryDirectory(prefix="pt-json-schema-") as tmp:
        board, damaged = f"{tmp}/board.bin", f"{tmp}/damaged.bin"
        subprocess.run([args.write_board, board], check=True)
        subprocess.run([args.write_board, damaged, "damaged"], check=True)
        for name, schema, status, argv in CASES:
            used.add(schema)
            argv = [a.format(fw=args.firmware, peims=args.peims, tmp=tmp, board=board, damaged=damaged)
                    for a in argv] + ["--json"]
            run = subprocess.run([args.program] + argv, capture_output=True, timeout=120)
            problems = []
            if run.returncode != status:
                problems.append(f"exit status {run.returncode}, expected {status}")
            try:
                doc = json.loads(run.stdout, object_pairs_hook=lambda pairs: pairs)
            except ValueError as e:
                problems.append(f"stdout is not one JSON document: {e}")
                doc = None
            if doc is not None:
                if not doc or doc[0][0] != "schema_version":
                    problems.append("schema_version is not the first key")
                document = json.loads(run.stdout)
                validator = jsonschema.Draft202012Validator(
                    known.get_or_retrieve(base + schema + ".schema.json").value.contents,
                    registry=known)
                for error in sorted(validator.iter_errors(document), key=str)[:5]:
                    where = "/".join(str(p) for p in error.absolute_path) or "(top)"
                    problems.append(f"{where}: {error.message[:300]}")
            if problems:
                failures.append((name, argv, problems, run.stderr.decode(errors="replace")))
    unused = {p.name.removesuffix(".schema.json") for p in args.schemas.glob("*.schema.json")}
    unused -= used | {"common"}
    for name in sorted(unused):
        failures.append((name, [], ["a schema no row checks"], ""))
    for name, argv, problems, stderr in failures:
        print(f"{name}: pulsetrail {' '.join(argv)}")
        for p in problems:
            print(f"  {p}")
        if stderr:
            print(f"  stderr: {stderr.strip()[:400]}")
    print(f"{len(CASES)} commands checked, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
