#!/usr/bin/env python3
"""Writes the seed corpora of the format-engine and debug-channel fuzz targets
(fuzz/corpus/format_engine, fuzz/corpus/trail_print) in the input layouts the
harnesses read. The parser targets are seeded with real files instead (see
fuzz/README.md). Run from anywhere; existing seeds are replaced."""

import hashlib
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent

# Formats worth starting from: every conversion, flags in odd orders, '*',
# line ends, cut directives, big and negative numbers.
FORMATS = [
    b"PD Reset\n",
    b"",
    b"abcdefg",
    b"a\n\rb a\r\nb a\rb \n\n \r\r\n",
    b"%%|%q|%5%|%-3q|abc%",
    b"abc%-4",
    b"%5a|%-5a|%.3a|%-5.3a|%.a|%*a|%05a",
    b"%s|%S|%ls|%.2s|%-6s|",
    b"%c|%c|%c|%5c|%-3c|",
    b"%d %u %x %X %p",
    b"%ld %lu %lx %LX %lp",
    b"%.0d|%5.0d|%+.0d|%05d|%-05d|%08.3d|%5.3d|%.5d",
    b"%+d|% d|% u|%+u|%+x|%+p|% p",
    b"%,d|%,ld|%,010d|%,.5d|%,x|%,u",
    b"%-08.3ld|%08-ld|%l-8d|%5-0d|%l.l-+ ,05d",
    b"%*d|%-*d|%.*d|%*.*d|%*.*a",
    b"%g|%.8g|%-40g|%40g",
    b"%t|%20t|%-20t|%.5t",
    b"%r|%r|%r|%r|%-10r|%10r",
    b"%2147483648d|%4294967295d|%.2147483648a|%99999d",
    b"%.4294967295d|%.99999a|%-2147483648d",
    b"%\n|%\r|%\r\n|%5\n|%.1\n|%.0\n|%-4\r|",
    b"X.ENTRY([%g])",
    b"%",
    b"%5",
    b"%l",
    b"%.",
    b"%*",
]

TEXTS8 = [b"ab", b"abcdef", b"hello", b"PEICORE.ENTRY([12345678-9ABC-DEF0-1122-334455667788])"]
TEXTS16 = [b"a\x01b\x01", b"\x41\x41\x42\x42", b"h\x01e\x01l\x01l\x01o\x01", b"Z\x01"]
GUID = struct.pack("<IHH8B", 0x12345678, 0x9ABC, 0xDEF0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88)
TIME = struct.pack("<HBBBB", 2023, 12, 25, 14, 37)


def no_zero(b):
    """Pieces are separated by 0x00; replace zeros inside one."""
    return bytes(x if x else 0x01 for x in b)


def values(seed):
    """Argument bytes: a spread of small, boundary and raw values."""
    out = bytearray()
    specials = [0x44, 0x40, 0xF0, 0xF1, 0xF2, 0x00, 0x05, 0x06, 0x4E, 0x61, 0x62, 0x7F]
    for i in range(64):
        out.append(specials[(i + seed) % len(specials)])
    out += struct.pack("<IIIIqQ", 0x80000000, 0xFFFFFFFF, 1234567, 0xFFFFFFD6, -(2**63), 2**64 - 1)
    return bytes(out)


def engine_seed(fmt, mode, size, seed):
    head = bytes([mode, size]) + struct.pack("<I", 0xDEAD0000 & ~0x2140)
    pieces = [fmt] + TEXTS8 + TEXTS16 + [GUID, TIME]
    return head + b"\x00".join(no_zero(p) for p in pieces) + b"\x00" + values(seed)


def trail_seed(mode, flag, count, text, rtc=(0x12, 0x25, 0x14, 0x37)):
    slots = bytes(range(0x10, 0x10 + 36))
    return bytes([mode, flag, count]) + slots + bytes(rtc) + text + b"\x00"


def write(target, seeds):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    for data in seeds:
        name = hashlib.sha1(data).hexdigest()[:16]
        (folder / name).write_bytes(data)


def main():
    engine = []
    # Every format at a full buffer in both output widths, and a selection
    # at short, tiny, count-only, 2-byte-format and rejected settings.
    for i, fmt in enumerate(FORMATS):
        engine.append(engine_seed(fmt, 0x00, 255, i))
        engine.append(engine_seed(fmt, 0x01, 200, i))
        engine.append(engine_seed(fmt, 0x40 | 0x02, 3, i))      # 2-byte format, size 3
        engine.append(engine_seed(fmt, 0x08, 0, i))             # count-only, null size
        if i % 3 == 0:
            engine.append(engine_seed(fmt, 0x40 | 0x08, 1, i))  # count-only, size 1
            engine.append(engine_seed(fmt, 0x40, 1, i))         # size 1
            engine.append(engine_seed(fmt, 0x80 | 0x01, 4, i))  # 2-byte out, 260 chars
    for mode in (0x10, 0x20, 0x18, 0xC0, 0x00):               # the rejected calls
        engine.append(engine_seed(b"text", mode, 0 if mode == 0x00 else 0xFF, 0))
    raw = b"%\x01a\x01 \x01%\x01s\x01|\x01\x41\x01\x41\x02"       # raw 2-byte pairs
    engine.append(engine_seed(raw, 0x06, 100, 1))
    write("format_engine", engine)

    guid = b"12345678-9ABC-DEF0-1122-334455667788"
    trail = [
        trail_seed(0, 1, 0, b"PD Reset\n"),
        trail_seed(0, 1, 1, b"X.ENTRY([" + guid + b"])"),
        trail_seed(0, 1, 2, b"x.entry([" + guid.lower() + b"])"),
        trail_seed(0, 0, 0, b"PEICORE.ENTRY([" + guid + b"])"),
        trail_seed(0, 1, 0, b"PeiCore.Entry([" + guid + b"])"),
        trail_seed(0, 1, 2, b"PEICORE.ENTRY(no guid)"),
        trail_seed(0, 1, 3, b"PEICORE.ENTRY([" + guid + b"])"),
        trail_seed(0, 5, 7, b"PEICORE.ENTRY([" + guid + b"])"),
        trail_seed(0, 1, 0, b"PEICORE .ENTRY([" + guid + b"])"),
        trail_seed(0, 1, 0, b"A.ENTRY([" + b"00-" * 12 + b"]--------"),
        trail_seed(0, 1, 0, b"A.ENTRY([" + b"Z" * 36 + b"]"),
        trail_seed(0, 1, 0, b"[" + b"1" * 35 + b"] [" + b"2" * 37 + b"] .ENTRY(["
                   + guid + b"]"),
        trail_seed(0, 1, 0, b"." * 240 + b".ENTRY([" + guid + b"])"),
        trail_seed(0, 1, 0, b"B" * 216 + b".ENTRY([" + b"00-" * 12 + b"]"),
        # A 254-character message whose GUID text ends at its last character,
        # with a dash after every pair: the digit walk runs past the bracket.
        trail_seed(0, 1, 0, b"X.ENTRY(" + b"-" * 208 + b"[" + b"00-" * 12 + b"]"),
        trail_seed(0, 1, 0, b"X.ENTRY([" + guid + b"])", rtc=(0x99, 0xFF, 0x3A, 0xAB)),
        trail_seed(1, 1, 0, b"X.ENTRY([%g])"),
        trail_seed(1, 1, 1, b"PEICORE.ENTRY([%a%d])%s%ld%*d%t"),
        trail_seed(1, 0, 0, b"%a %a\n"),
    ]
    write("trail_print", trail)


if __name__ == "__main__":
    main()
