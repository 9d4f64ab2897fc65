#!/usr/bin/env python3
"""Checks the stamped packets of the writer named by the first argument against zlib.

Every line is one packet: its first four bytes must be the CRC-32 register run from 0 over the
rest of the packet, without complements (zlib's crc32 complements its start and its result), and
the source id must sit at offset 12.
"""
import struct
import subprocess
import sys
import zlib

out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
packets = [bytes.fromhex(line) for line in out.split()]
if len(packets) < 3:
    sys.exit("too few packets")
for packet in packets:
    stored, = struct.unpack_from("<I", packet, 0)
    expected = ~zlib.crc32(packet[4:], 0xFFFFFFFF) & 0xFFFFFFFF
    if stored != expected:
        sys.exit(f"checksum {stored:#x}, zlib gives {expected:#x}")
    if packet[4:8] != b"QVK2" or struct.unpack_from("<i", packet, 12)[0] != -123456:
        sys.exit("header fields out of place")
print(f"{len(packets)} packets checked")
