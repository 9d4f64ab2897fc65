#!/usr/bin/env python3
"""Checks the bytes of a new database file made with 4096-byte pages and 8-page extents."""
import struct
import sys

PAGE = 4096
FIRST_PAGE = 333


def main(path):
    data = open(path, 'rb').read()
    assert len(data) == 12621, len(data)
    sig, version, page_size, header_size, extent, sessions, reserved = struct.unpack_from(
        '<4sdHHHII', data, 0)
    assert sig == b'QVL5', sig
    assert version == 23.0, version
    assert (page_size, header_size, extent) == (4096, 298, 8), (page_size, header_size, extent)
    assert reserved == 0
    assert data[294:298] == bytes([12, 12, 3, 0xFF]), data[294:298]
    assert data[286] == 0, 'crypto algorithm of a plain database'
    assert struct.unpack_from('<iiI', data, 298) == (3, 0, 0), struct.unpack_from('<iiI', data, 298)
    first_data = []
    for page in range(3):
        at = FIRST_PAGE + page * PAGE
        magic, next_page, object_id, _crc, page_type = struct.unpack_from('<4siiIH', data, at)
        assert magic == b'QVSP', (page, magic)
        assert (next_page, object_id, page_type) == (-1, -1, 1), (page, next_page, object_id)
        first_data.append(data[at + 21])
        assert not any(data[at + 22:at + PAGE]), 'map bits beyond the first byte'
    assert first_data == [0x07, 0x01, 0x00], first_data  # PFS pages 0-2, GAM extent 0, SGAM none
    print('ok')


if __name__ == '__main__':
    main(sys.argv[1])
