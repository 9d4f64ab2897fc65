#!/usr/bin/env python3
"""Checks the internal files of a database made with 4096-byte pages by the format test.

Arguments: the database file, then name=page pairs for the files the test made:
  zero, fit (4065 bytes), spill (4066 bytes), plain (1433 bytes, compressed file),
  packed (1434 bytes, compressed file), tables (the table list, 257 tables).
Data bytes are (i * 7 + 3) & 0xFF.
"""
import struct
import sys
import zlib

PAGE = 4096
FIRST_PAGE = 333
DATA = PAGE - 21


def pattern(n):
    return bytes((i * 7 + 3) & 0xFF for i in range(n))


def page_at(data, page):
    return FIRST_PAGE + page * PAGE


def read_internal(data, page, page_type):
    """Follows the chain from page; returns (size, algorithm, mode, stored bytes, pages)."""
    pages = []
    stored = b''
    size = None
    while page != -1:
        at = page_at(data, page)
        magic, next_page, object_id, _crc, ptype = struct.unpack_from('<4siiIH', data, at)
        assert magic == b'QVSP', (page, magic)
        assert (ptype, object_id) == (page_type, -1), (page, ptype, object_id)
        area = data[at + 21:at + PAGE]
        if not pages:
            sig, size, alg, mode = struct.unpack_from('<4sIBB', area, 0)
            assert sig == b'QVSF', sig
            area = area[10:]
        pages.append(page)
        stored += area
        page = next_page
    assert len(pages) == max(1, -(-(size + 10) // DATA)), (len(pages), size)
    return size, alg, mode, stored[:size], pages


def name_array(blob, at):
    used, count = struct.unpack_from('<ii', blob, at)
    names, p = [], at + 8
    for _ in range(count):
        (n,) = struct.unpack_from('<i', blob, p)
        names.append(blob[p + 4:p + 4 + n].decode('utf-16-le'))
        p += 4 + n
    assert p == at + used, (p, at, used)
    return names, p


def main(path, *pairs):
    pages = {k: int(v) for k, v in (p.split('=') for p in pairs)}
    data = open(path, 'rb').read()

    # The directory: page 3, three 5-byte entries, stored plainly.
    size, alg, mode, body, chain = read_internal(data, 3, 5)
    assert (size, alg, mode, chain) == (15, 0, 0, [3]), (size, alg, mode, chain)
    assert [struct.unpack_from('<iB', body, i * 5) for i in range(3)] == [(4, 2), (5, 1), (6, 3)]

    size, alg, mode, body, chain = read_internal(data, pages['zero'], 17)
    assert (size, alg, mode, len(chain)) == (0, 0, 0, 1)

    size, alg, mode, body, chain = read_internal(data, pages['fit'], 17)
    assert (size, len(chain), body) == (4065, 1, pattern(4065))
    size, alg, mode, body, chain = read_internal(data, pages['spill'], 17)
    assert (size, len(chain), body) == (4066, 2, pattern(4066))

    size, alg, mode, body, chain = read_internal(data, pages['plain'], 17)
    assert (size, alg, mode, body) == (1433, 0, 0, pattern(1433))
    size, alg, mode, body, chain = read_internal(data, pages['packed'], 17)
    assert (alg, mode) == (1, 1) and size < 1434, (alg, mode, size)
    (plain_size,) = struct.unpack_from('<i', body, 0)
    assert plain_size == 1434
    assert zlib.decompress(body[4:]) == pattern(1434)

    # The table list: header in the prologue, then names, comments, 34-byte items and views.
    count, state, state_pages = struct.unpack_from('<III', data, 298 + 12)
    assert (count, state_pages) == (257, 2), (count, state_pages)
    size, alg, mode, body, chain = read_internal(data, pages['tables'], 7)
    names, p = name_array(body, 0)
    comments, p = name_array(body, p)
    assert names == ['T%d' % i for i in range(257)], names[:3]
    assert comments == [''] * 257
    items = [struct.unpack_from('<IiiHdiii', body, p + i * 34) for i in range(257)]
    # The items, then the view section: an Int32 count, 0 without views.
    assert p + 257 * 34 + 4 == size, (p, size)
    assert struct.unpack_from('<i', body, p + 257 * 34) == (0,)
    first_page = items[0][2]
    assert all(item[2] == first_page for item in items[:256])
    assert [item[3] for item in items[:256]] == [16 * i for i in range(256)]
    assert items[256][2] != first_page and items[256][3] == 0, items[256]
    assert len({item[1] for item in items}) == 257, 'table ids are unique'
    print('ok')


if __name__ == '__main__':
    main(*sys.argv[1:])
