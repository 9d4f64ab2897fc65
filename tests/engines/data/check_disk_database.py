#!/usr/bin/env python3
"""Checks the bytes of a new disk database made with 4096-byte pages and MaxSessionCount 2.

Usage: check_disk_database.py FILE [encrypted]
"""
import struct
import sys

PAGE = 4096
FIRST_PAGE = 333
PAGES = 7


def page_at(page):
    return FIRST_PAGE + page * PAGE


def main(path, encrypted):
    data = open(path, 'rb').read()
    assert len(data) == FIRST_PAGE + PAGES * PAGE == 29005, len(data)
    sig, version, page_size, _header_size, _extent, sessions = struct.unpack_from(
        '<4sdHHHI', data, 0)
    assert sig == b'QVL5', sig
    assert version == 23.0, version
    assert (page_size, sessions) == (4096, 2), (page_size, sessions)
    # The table-list header (12 bytes) and the stored-function header (8 bytes) of a new file.
    assert struct.unpack_from('<IIIiI', data, 310) == (0, 0, 0, 0, 0), data[310:330]
    if encrypted:
        # Map pages and the session slots are stored plain; the other pages are not.
        for page in (0, 1, 2, 4):
            assert data[page_at(page):page_at(page) + 4] == b'QVSP', page
        for page in (3, 5, 6):
            assert data[page_at(page):page_at(page) + 4] != b'QVSP', page
        return
    at = page_at(3)
    assert at == 12621
    magic, _next, _object_id, _crc, page_type = struct.unpack_from('<4siiIH', data, at)
    assert (magic, page_type) == (b'QVSP', 5), (magic, page_type)
    assert data[12642:12646] == b'QVSF', data[12642:12646]
    size, algorithm, mode = struct.unpack_from('<IBB', data, 12646)
    assert (size, algorithm, mode) == (15, 0, 0), (size, algorithm, mode)
    entries = [struct.unpack_from('<iB', data, 12652 + 5 * i) for i in range(3)]
    assert entries == [(4, 2), (5, 1), (6, 3)], entries
    for page, kind in ((4, 6), (5, 7), (6, 17)):
        magic, _next, _object_id, _crc, page_type = struct.unpack_from('<4siiIH', data,
                                                                       page_at(page))
        assert (magic, page_type) == (b'QVSP', kind), (page, magic, page_type)
    # The stored-function file is empty.
    assert data[page_at(6) + 21:page_at(6) + 25] == b'QVSF'
    assert struct.unpack_from('<I', data, page_at(6) + 25)[0] == 0


if __name__ == '__main__':
    main(sys.argv[1], len(sys.argv) > 2 and sys.argv[2] == 'encrypted')
