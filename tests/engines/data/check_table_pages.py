#!/usr/bin/env python3
"""Checks the row page, item page and table PFS pages of a database with 4096-byte pages.

Arguments: the file, then the page numbers of table A's row page (three 100-byte rows), table A's
first table PFS page, table B's varchar item page ("abc" and "hello") and table B's first table
PFS page. Table A's id is 0x41414141, table B's 0x42424242.
"""
import struct
import sys

PAGE = 4096
FIRST_PAGE = 333
PDS = PAGE - 21
N = PDS * 8 // 18


def page(data, no):
    at = FIRST_PAGE + no * PAGE
    magic, next_page, object_id, _crc, page_type = struct.unpack_from('<4siiIH', data, at)
    assert magic == b'QVSP', (no, magic)
    return next_page, object_id, page_type, data[at + 21:at + PAGE]


def word_and_code(pfs, no):
    j = no % N
    word = struct.unpack_from('<H', pfs, 2 * j)[0]
    code = (pfs[2 * N + j // 4] >> (2 * (j % 4))) & 3
    return word, code


def main(path, row_page, a_pfs, item_page, b_pfs):
    data = open(path, 'rb').read()
    assert N == 1811
    next_page, object_id, page_type, rows = page(data, row_page)
    assert (next_page, object_id, page_type) == (-1, 0x41414141, 12), (next_page, object_id)
    bitmap = (40 + 7) // 8
    assert rows[:bitmap] == bytes([0xF8, 0xFF, 0xFF, 0xFF, 0xFF]), rows[:bitmap]
    for i in range(3):
        slot = rows[bitmap + i * 100:bitmap + (i + 1) * 100]
        assert slot[0] == 0, 'null bitmap of row %d' % i
        assert struct.unpack_from('<i', slot, 1)[0] == 1000 + i
        assert slot[5:] == bytes([0x30 + i]) * 95, 'bytes of row %d' % i
    _, object_id, page_type, pfs = page(data, a_pfs)
    assert (object_id, page_type) == (0x41414141, 13)
    assert word_and_code(pfs, row_page) == (3, 0), word_and_code(pfs, row_page)

    next_page, object_id, page_type, items = page(data, item_page)
    assert (next_page, object_id, page_type) == (-1, 0x42424242, 10), (next_page, object_id)
    count = struct.unpack_from('<H', items, PDS - 2)[0]
    assert count == 2, count
    entries = [struct.unpack_from('<HH', items, PDS - 2 - 4 * count + 4 * i) for i in range(count)]
    assert entries == [(0, 24), (1, 26)], entries
    assert struct.unpack_from('<iqq', items, 0) == (-1, 4, 4)
    assert items[20:24] == b'abc\0'
    assert struct.unpack_from('<iqq', items, 24) == (-1, 6, 6)
    assert items[44:50] == b'hello\0'
    _, object_id, page_type, pfs = page(data, b_pfs)
    assert (object_id, page_type) == (0x42424242, 13)
    free = PDS - 2 - (24 + 4) - (26 + 4)
    assert word_and_code(pfs, item_page) == (free, 2), word_and_code(pfs, item_page)
    print('ok')


if __name__ == '__main__':
    main(sys.argv[1], *map(int, sys.argv[2:]))
