#!/usr/bin/env python3
"""Independent model of the value hash and the parameter-list hash.

Prints the expected hashes that tests/core/sql_params_test.cpp pins. Run it to check them:
    python3 tests/core/data/value_hashes.py
"""
import struct

NULL_VALUE_HASH = 0x73B58EAF
VALUE_HASH_SEED = 0xDE3C6A08
PARAMS_HASH_SEED = 0xF37ADE3B
BYTE_SUM_LIMIT = 10


def crc32_no_inversion(start, data):
    """Reflected CRC-32 (polynomial 0xEDB88320), bit by bit, no inversion before or after."""
    r = start
    for b in data:
        r ^= b
        for _ in range(8):
            r = (r >> 1) ^ (0xEDB88320 if r & 1 else 0)
    return r


def value_hash(data):
    """data: the value bytes that take part (text without its terminator); None for NULL."""
    if data is None:
        return NULL_VALUE_HASH
    h = crc32_no_inversion(VALUE_HASH_SEED, data)
    if len(data) <= BYTE_SUM_LIMIT:
        h = (h + sum(data)) & 0xFFFFFFFF
    return h


# Byte positions of B (3 = highest) that are xored into result bytes 3, 2, 1, 0, by selector mod 12.
MIX = [(0, 1, 2, 3), (0, 3, 1, 2), (3, 1, 2, 0), (2, 3, 1, 0), (2, 0, 3, 1), (2, 1, 0, 3),
       (3, 0, 2, 1), (1, 3, 0, 2), (1, 0, 3, 2), (0, 3, 2, 1), (2, 1, 3, 0), (1, 0, 2, 3)]


def mix(a, b, selector):
    p = MIX[selector % 12]
    bb = [(b >> (8 * i)) & 0xFF for i in range(4)]  # bb[0] = lowest byte
    out = 0
    for pos, src in zip((3, 2, 1, 0), p):
        out |= (((a >> (8 * pos)) & 0xFF) ^ bb[src]) << (8 * pos)
    return out


def params_hash(values):
    r = PARAMS_HASH_SEED
    for i, v in enumerate(values):
        r = mix(r, value_hash(v), i & 0xFF)
    return r


def int32(v):
    return struct.pack('<i', v)


assert crc32_no_inversion(0, b'abc') == 0xCA6598D0
assert mix(0x11223344, 0xAABBCCDD, 0) == 0xCCEE88EE

print('value int32 1234567: 0x%08X' % value_hash(int32(1234567)))
print('value varchar "abc": 0x%08X' % value_hash(b'abc'))
print('params [int32 7]: 0x%08X' % params_hash([int32(7)]))
print('params [int32 7, varchar "ab"]: 0x%08X' % params_hash([int32(7), b'ab']))
print('params [NULL]: 0x%08X' % params_hash([None]))
print('params []: 0x%08X' % params_hash([]))
