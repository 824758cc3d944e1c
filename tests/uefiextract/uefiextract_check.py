#!/usr/bin/env python3
"""A written flash image or volume, read by an independent reader.

Runs the command that writes IMAGE (when one is given after --), then has
Debian's UEFIExtract (uefitool-cli) report on it, and checks that
  - UEFIExtract prints no message about it (the ones --allow names aside),
    except exactly those its own reading of erase polarity 0 gives (below),
  - its report lists every FFS file pulsetrail's own `inspect --json` finds,
    nested and compressed volumes included, with the same name GUID and type.

  uefiextract_check.py --pulsetrail PROGRAM --work DIR [--allow-no-vtf]
                       [--allow REGEX]... IMAGE [-- COMMAND...]

COMMAND runs in DIR (a fresh folder), where a relative IMAGE is found too.

Erase polarity 0: erased flash reads 0x00, so the free space after a
volume's last file is 0x00 bytes, and a file header there has a State of 0x00
(not even HEADER_CONSTRUCTION set once read for polarity 0), which is how a
reader knows that no file starts there; a pad file's body is erased bytes
too. UEFIExtract knows the polarity (it reads the free space of such a volume
as empty only when it is 0x00, and the files' state bits are read right), but
it takes the free space to start only where a header's Size field reads
0xFFFFFF, the erased bytes of polarity 1, and calls a pad file's body empty
only when it is 0xFF. So of every volume of erase polarity 0 it says, exactly:
  - "file header parsing failed with invalid size" once when the volume has
    free space (the 0x00 header there, whose Size is 0), and
  - "non-UEFI data found in padding file" once per pad file with a body;
no volume of that polarity can say otherwise without breaking the rule that
erased bytes hold the erase value. Those messages are expected, as many as
inspect's description gives, and are required: a missing one fails too.
"""
import argparse
import collections
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

# UEFIExtract's words for the FFS file types, by the names inspect gives them.
FILE_TYPES = {
    "RAW": "Raw",
    "FREEFORM": "Freeform",
    "SECURITY_CORE": "SEC core",
    "PEI_CORE": "PEI core",
    "DXE_CORE": "DXE core",
    "PEIM": "PEI module",
    "DRIVER": "DXE driver",
    "COMBINED_PEIM_DRIVER": "Combined PEI/DXE",
    "APPLICATION": "Application",
    "MM": "SMM module",
    "FIRMWARE_VOLUME_IMAGE": "Volume image",
    "COMBINED_MM_DXE": "Combined SMM/DXE",
    "MM_CORE": "SMM core",
    "FFS_PAD": "Pad",
}
NO_VTF = r"^parse: not a single Volume Top File is found"
POLARITY0_FREE_SPACE = "parseVolumeBody: file header parsing failed with invalid size"
POLARITY0_PAD = "parsePadFileBody: non-UEFI data found in padding file"
GUID = re.compile(r"^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$")


def fail(message):
    print(f"uefiextract check: {message}", file=sys.stderr)
    sys.exit(1)


def files_of(node, found):
    """Every FFS file of inspect's JSON: the items of any "files" list."""
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "files" and isinstance(value, list):
                for item in value:
                    if isinstance(item, dict) and "type" in item:
                        guid = next((item[k] for k in ("guid", "name") if GUID.match(str(item.get(k, "")))), None)
                        found.append((str(item["type"]).split()[0], (guid or "").upper(), item.get("offset")))
            files_of(value, found)
    elif isinstance(node, list):
        for value in node:
            files_of(value, found)
    return found


def polarity0_messages(node, found):
    """The messages UEFIExtract gives of inspect's volumes of erase polarity 0."""
    if isinstance(node, dict):
        if node.get("erase_polarity") == 0 and isinstance(node.get("files"), list):
            if int(node.get("free_space_size", 0)) > 0:
                found.append(POLARITY0_FREE_SPACE)
            for item in node["files"]:
                if isinstance(item, dict) and item.get("type") == "FFS_PAD" and int(item.get("size", 0)) > 24:
                    found.append(POLARITY0_PAD)
        for value in node.values():
            polarity0_messages(value, found)
    elif isinstance(node, list):
        for value in node:
            polarity0_messages(value, found)
    return found


def report_files(report):
    """The File rows of UEFIExtract's report: (subtype, GUID or "")."""
    rows = []
    for line in report.splitlines():
        columns = [c.strip() for c in line.split("|")]
        if len(columns) >= 6 and columns[0] == "File":
            name = columns[5].lstrip("- ").strip()
            guid = name.split()[0].upper() if name and GUID.match(name.split()[0]) else ""
            rows.append((columns[1], guid))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pulsetrail", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--allow", action="append", default=[])
    parser.add_argument("--allow-no-vtf", action="store_true",
                        help="a lone volume without the volume-top file")
    parser.add_argument("image")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command

    work = Path(args.work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    if command:
        done = subprocess.run(command, cwd=work, capture_output=True, text=True)
        if done.returncode != 0:
            fail(f"the command that writes {args.image} failed ({done.returncode}): {' '.join(command)}\n"
                 f"{done.stdout}{done.stderr}")
    image = (work / args.image) if not Path(args.image).is_absolute() else Path(args.image)
    if not image.is_file():
        fail(f"{image} was not written")

    # UEFIExtract writes its report beside the file it reads: give it a copy.
    reader = work / "uefiextract"
    reader.mkdir()
    copy = reader / image.name
    shutil.copy(image, copy)
    done = subprocess.run(["UEFIExtract", copy.name, "report"], cwd=reader, capture_output=True, text=True)
    report_path = reader / (copy.name + ".report.txt")
    if done.returncode != 0 or not report_path.is_file():
        fail(f"UEFIExtract could not read {image} (status {done.returncode}):\n{done.stdout}{done.stderr}")
    ours = subprocess.run([args.pulsetrail, "inspect", str(image), "--json"], capture_output=True, text=True)
    try:
        described = json.loads(ours.stdout)
    except json.JSONDecodeError:
        fail(f"pulsetrail inspect {image} --json gave no JSON: {ours.stderr.strip()}")

    said = [line.strip() for line in (done.stdout + done.stderr).splitlines() if line.strip()]
    expected_messages = collections.Counter(polarity0_messages(described, []))
    for line in list(said):
        if expected_messages[line] > 0:
            expected_messages[line] -= 1
            said.remove(line)
    missing = [line for line, left in expected_messages.items() for _ in range(left)]
    if missing:
        fail(f"UEFIExtract does not say what it says of every volume of erase polarity 0 in {image}:\n  " +
             "\n  ".join(missing))
    allowed = [re.compile(pattern) for pattern in args.allow + ([NO_VTF] if args.allow_no_vtf else [])]
    messages = [line for line in said if not any(p.search(line) for p in allowed)]
    if messages:
        fail(f"UEFIExtract has something to say about {image}:\n  " + "\n  ".join(messages))
    expected = files_of(described, [])
    if not expected:
        fail(f"pulsetrail inspect finds no file in {image}")

    theirs = collections.Counter(report_files(report_path.read_text()))
    problems = []
    for kind, guid, offset in expected:
        word = FILE_TYPES.get(kind)
        if word is None:
            problems.append(f"file {guid} at {offset}: type {kind} has no UEFIExtract word in FILE_TYPES")
            continue
        key = (word, "" if kind == "FFS_PAD" else guid)
        if theirs[key] > 0:
            theirs[key] -= 1
        else:
            problems.append(f"file {guid or '(pad)'} ({kind}) at {offset}: not in UEFIExtract's report as {word}")
    for (word, guid), left in theirs.items():
        if left > 0:
            problems.append(f"UEFIExtract lists {left} more {word} file(s) {guid} than pulsetrail inspect")
    if problems:
        fail(f"{image}: UEFIExtract and pulsetrail inspect disagree:\n  " + "\n  ".join(problems) +
             f"\n(report: {report_path})")
    polarity0 = sum(collections.Counter(polarity0_messages(described, [])).values())
    said_of = (f" but the {polarity0} it gives of every volume of erase polarity 0" if polarity0 else "")
    print(f"{image.name}: UEFIExtract reads it without a message{said_of} and lists its "
          f"{len(expected)} files as pulsetrail inspect does")


if __name__ == "__main__":
    main()
