#!/usr/bin/env python3
"""The program's --help and its man pages tell the same story.

For every command the program lists (nested ones such as `volume create`
included): each option its --help shows is an item of the command's man page,
and each option item of the page is an option the command takes. The main
page lists every command and names each command's page under SEE ALSO, and a
page exists for each. The README's opening, which lists the subcommands,
names every one.

  help_and_man.py PROGRAM MAN_SOURCE_DIR README
"""
import re
import subprocess
import sys
from pathlib import Path

OPTION_LINE = re.compile(r"^  (-[A-Za-z0-9],)?(--?[A-Za-z0-9][A-Za-z0-9-]*)")
OPTION_TOKEN = re.compile(r"(?<![\w-])(--[A-Za-z0-9][A-Za-z0-9-]*|-[A-Za-z0-9])(?![\w-])")
HELP_SECTION = re.compile(r"^([A-Z][A-Za-z ,-]*):\s*$")


def run_help(program, words):
    done = subprocess.run([program, *words, "--help"], capture_output=True, text=True,
                          env={"COLUMNS": "200", "PATH": "/usr/bin:/bin"})
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(['pulsetrail', *words])} --help exited {done.returncode}: "
                         f"{done.stderr.strip()}")
    return done.stdout


def parse_help(text):
    """Options, subcommands and positional arguments of one --help text."""
    options, commands, arguments = set(), [], []
    section = None
    for line in text.splitlines():
        heading = HELP_SECTION.match(line)
        if heading:
            section = heading.group(1).lower()
            continue
        if section in ("commands", "subcommands"):
            word = re.match(r"^  ([a-z][a-z0-9-]*)(\s|$)", line)
            if word:
                commands.append(word.group(1))
            continue
        if section == "arguments":
            word = re.match(r"^  ([A-Z][A-Z0-9_|.-]*)(\s|$)", line)
            if word:
                arguments.append(word.group(1).rstrip("."))
            continue
        match = OPTION_LINE.match(line)
        if match:
            if match.group(1):
                options.add(match.group(1).rstrip(","))
            options.add(match.group(2))
    return options, commands, arguments


def roff_text(line):
    """A roff line as it reads: escapes and font changes taken out."""
    line = line.replace("\\-", "-").replace("\\(dq", '"').replace("\\(em", "-")
    line = re.sub(r"\\f[BIRP]", "", line)
    line = re.sub(r"^\.(B|I|BI|BR|IR|RB|RI|IB)\s+", "", line)
    return line.replace('"', "")


def parse_man(path):
    """The options a page documents as items (.TP tags that start with a dash),
    and the pages it names."""
    lines = path.read_text().splitlines()
    options = set()
    for at, line in enumerate(lines):
        if line.startswith(".TP") and at + 1 < len(lines):
            tag = roff_text(lines[at + 1]).strip()
            if tag.startswith("-"):
                options.update(OPTION_TOKEN.findall(tag))
    text = "\n".join(roff_text(l) for l in lines)
    see_also = text.split(".SH SEE ALSO", 1)[1] if ".SH SEE ALSO" in text else ""
    named = set(re.findall(r"(pulsetrail(?:-[a-z-]+)?)\s*\(1\)", see_also))
    return options, named, text


def commands_of(path):
    """The commands the main page lists: the tags of its COMMANDS section
    (\"insert, replace\" lists two, \"volume create\" one)."""
    commands, section = set(), None
    lines = path.read_text().splitlines()
    for at, line in enumerate(lines):
        if line.startswith(".SH"):
            section = line[3:].strip().strip('"')
        elif section == "COMMANDS" and line.startswith(".TP") and at + 1 < len(lines):
            tag = re.sub(r"\[.*?\]", "", roff_text(lines[at + 1]))
            for piece in tag.split(","):
                if piece.strip():
                    commands.add(" ".join(piece.split()))
    return commands


def page_for(man_dir, words):
    """The page of a command: pulsetrail-volume-create.1, else pulsetrail-volume.1."""
    for count in range(len(words), 0, -1):
        page = man_dir / ("pulsetrail-" + "-".join(words[:count]) + ".1.in")
        if page.exists():
            return page
    return None


def synopsis_of(text):
    return text.split(".SH SYNOPSIS", 1)[-1].split(".SH ", 1)[0] if ".SH SYNOPSIS" in text else ""


def main():
    program, man_dir, readme = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3])
    problems = []
    opening = readme.read_text().split("\n## ", 1)[0]

    def walk(words):
        options, commands, arguments = parse_help(run_help(program, words))
        yield words, options, arguments
        for command in commands:
            if command != "help":
                yield from walk([*words, command])

    _, top_commands, _ = parse_help(run_help(program, []))
    main_options, main_named, main_text = parse_man(man_dir / "pulsetrail.1.in")
    main_commands = commands_of(man_dir / "pulsetrail.1.in")
    for words, options, arguments in walk([]):
        name = " ".join(["pulsetrail", *words])
        if words and f"`{' '.join(words)}`" not in opening:
            problems.append(f"README: its opening does not list the subcommand `{' '.join(words)}`")
        if words:
            page = page_for(man_dir, words)
            if page is None:
                problems.append(f"{name}: no man page (packaging/man/pulsetrail-{'-'.join(words)}.1.in)")
                continue
            page_options, _, page_text = parse_man(page)
            for argument in arguments:
                if not re.search(rf"(?<![A-Z0-9_]){re.escape(argument)}(?![A-Z0-9_])", synopsis_of(page_text)):
                    problems.append(f"{page.name}: its SYNOPSIS does not show the argument {argument} "
                                    f"that {name} --help lists")
            page_name = page.name[: -len(".1.in")]
            if page_name not in main_named:
                problems.append(f"pulsetrail(1): SEE ALSO does not name {page_name}(1)")
            if " ".join(words) not in main_commands:
                problems.append(f"pulsetrail(1): the command '{' '.join(words)}' is not listed")
        else:
            page, page_options = man_dir / "pulsetrail.1.in", main_options
        for option in sorted(options - page_options):
            problems.append(f"{name}: --help shows {option}, {page.name} has no item for it")
        for option in sorted(page_options - options):
            problems.append(f"{page.name}: documents {option}, which {name} --help does not show")

    if problems:
        print("the help, the man pages and the README disagree:", file=sys.stderr)
        for problem in problems:
            print("  " + problem, file=sys.stderr)
        return 1
    print(f"the help, the man pages and the README agree for pulsetrail and its commands: {', '.join(c for c in top_commands if c != 'help')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
