#!/usr/bin/env python3
"""The stored-function stream of a fixed catalogue, built with struct and zlib.

Two routines created at one fixed time, the second with a name outside Latin-1, State 41 after
the creates. Prints three lines of hex: the stream with its 8-byte head, the same without it,
and the stream with head after the first routine is dropped.
"""
import struct
import zlib

WHEN = 46000.5  # TDateTime of the fixed clock
ROUTINES = [
    ("Alpha", "CREATE FUNCTION Alpha: INTEGER;\nBEGIN\nEND;"),
    ("\u0421\u0443\u043c\u043c\u0430", "CREATE PROCEDURE \u0421\u0443\u043c\u043c\u0430(A: INTEGER);\nBEGIN\nEND;"),
]


def crc(text):
    # The system's CRC-32 starts from 0 and is not inverted: zlib's without its inversions.
    return (~zlib.crc32(text.encode("utf-16-le"), 0xFFFFFFFF)) & 0xFFFFFFFF


def name_array(items):
    body = b"".join(struct.pack("<i", len(t.encode("utf-16-le"))) + t.encode("utf-16-le")
                    for t in items)
    return struct.pack("<ii", 8 + len(body), len(items)) + body


def stream(routines, state, head=True):
    out = struct.pack("<iI", len(routines), state) if head else b""
    for name, text in routines:
        out += struct.pack("<ddII", WHEN, WHEN, crc(name.upper()), crc(text))
    out += name_array([n for n, _ in routines])
    out += name_array([t for _, t in routines])
    return out


print(stream(ROUTINES, 41).hex())
print(stream(ROUTINES, 41, head=False).hex())
print(stream(ROUTINES[1:], 42).hex())
