#!/usr/bin/env python3
"""The .khdr stream against Python's own XDR codec (xdrlib), in both directions.

Usage: check_with_xdrlib.py XDR_PEER
The peer writes its sample header, which xdrlib must decode item by item to what the peer
printed; then xdrlib encodes a header of its own, which the peer must decode to the same items.
Exits 77 (skipped) when this Python has no xdrlib.
"""
import os
import struct
import subprocess
import sys
import tempfile
import warnings

SKIPPED = 77

try:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import xdrlib
except ImportError:
    print("xdrlib is not in this Python: skipped")
    sys.exit(SKIPPED)

# The 31 items: kind and, for strings, the maximum length.
ITEMS = (
    [("int",), ("string", 10), ("string", 18), ("int",), ("short",), ("char",), ("char",)]
    + [("shorts",), ("short",), ("short",), ("floats",), ("int",), ("int",)]
    + [("string", 80), ("string", 24), ("char",)]
    + [("string", 10)] * 6
    + [("string", 3)]
    + [("int",)] * 8
)
assert len(ITEMS) == 31

RANGES = {"short": (-32768, 32767), "char": (-128, 127)}


def in_range(kind, value):
    low, high = RANGES.get(kind, (-(2**31), 2**31 - 1))
    if not low <= value <= high:
        raise ValueError(f"{kind} item out of range: {value}")
    return value


def line(number, kind, value):
    """One item as the peer prints it."""
    if kind == "string":
        return f"{number} {value.hex()}"
    if kind == "shorts":
        return f"{number} " + " ".join(str(v) for v in value)
    if kind == "floats":
        return f"{number} " + " ".join("%.9g" % v for v in value)
    return f"{number} {value}"


def decode(data):
    u = xdrlib.Unpacker(data)
    lines = []
    for number, (kind, *limit) in enumerate(ITEMS, 1):
        if kind == "string":
            value = u.unpack_string()
            if len(value) > limit[0] or b"\0" in value:
                raise ValueError(f"item {number}: bad string {value!r}")
        elif kind == "shorts":
            value = [in_range("short", v) for v in u.unpack_array(u.unpack_int)]
        elif kind == "floats":
            value = u.unpack_array(u.unpack_float)
        else:
            value = in_range(kind, u.unpack_int())
        if kind in ("shorts", "floats") and len(value) != 16:
            raise ValueError(f"item {number}: {len(value)} elements")
        lines.append(line(number, kind, value))
    u.done()  # nothing may follow item 31
    return lines


def as_float32(value):
    return struct.unpack(">f", struct.pack(">f", value))[0]


# A header of Python's making: full-width and empty strings, every sign, odd floats.
THEIRS = [
    348, b"ABCDEFGHIJ", b"S" * 18, -123456, -32768, -128, 127,
    [4, 256, 256, 63, 12, 0, 1, -1, 0x6D6D, 0x6D, 0, 0, -5, 0x7FFF, 3, 16],
    8, -1,
    [0.0, 1.5, 1.5, 2.425, 60.0, -2.5, 1e-39, -3.4e38, 5.0, 0.0, 0.0, 0.0, 99.5, -99.5, 0.0, 1.0],
    2147483647, -2147483648,
    b"d" * 80, b"", 0, b"orig", b"gen", b"0123456789", b"", b"2024-01-01", b"12:00", b"abc",
    0, 1, -1, 2, -2, 3, -3, 4,
]


def encode(values):
    p = xdrlib.Packer()
    for (kind, *_), value in zip(ITEMS, values):
        if kind == "string":
            p.pack_string(value)
        elif kind == "shorts":
            p.pack_array(value, p.pack_int)
        elif kind == "floats":
            p.pack_array(value, p.pack_float)
        else:
            p.pack_int(value)
    return p.get_buffer()


def peer(program, mode, path):
    done = subprocess.run([program, mode, path], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"xdr_peer {mode} failed ({done.returncode}): {done.stderr}")
    return done.stdout.splitlines()


def compare(what, got, expected):
    if got != expected:
        for g, e in zip(got, expected):
            if g != e:
                print(f"{what}: got {g!r}, expected {e!r}")
        print(f"{what}: {len(got)} items, expected {len(expected)}")
        return False
    return True


def main():
    program = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        ours = os.path.join(tmp, "ours.khdr")
        printed = peer(program, "write", ours)
        with open(ours, "rb") as f:
            written = compare("library to xdrlib", decode(f.read()), printed)

        theirs = os.path.join(tmp, "theirs.khdr")
        with open(theirs, "wb") as f:
            f.write(encode(THEIRS))
        expected = []
        for number, ((kind, *_), value) in enumerate(zip(ITEMS, THEIRS), 1):
            if kind == "floats":
                value = [as_float32(v) for v in value]
            expected.append(line(number, kind, value))
        read = compare("xdrlib to library", peer(program, "read", theirs), expected)
    return 0 if written and read else 1


if __name__ == "__main__":
    sys.exit(main())
