#!/usr/bin/env python3
"""Checks the stored bytes of a table lock file made by the format test.

Arguments: the page size and the session count N of the database, then one
file,start,table,stage group per snapshot of the database file: the lock file's first page, its
table id and the stage the test had reached:
  new  a new file: 14 + 10 N zero bytes
  is5  after session 5's first IS: MinSessionID 0, MaxSessionID 5, the rest zero
  x    after X: both bounds 0xFFFFFFFF, the waiting levels 0, every record id 6 bytes 0xFF
  is2  after the next IS, by session 2: both bounds 2, the waiting levels and record ids as
       after X
The lock bytes (0 to 2, the IS, S and U bytes) are never written: their locks are what counts.
"""
import struct
import sys

FIRST_PAGE = 333
PAGE_HEADER = 21
FILE_HEADER = 10
LOCK_PAGE_TYPE = 9


def read_lock_file(data, page_size, page, table_id):
    """Follows the chain from page; returns the file's data bytes."""
    stored = b''
    size = None
    pages = 0
    while page != -1:
        at = FIRST_PAGE + page * page_size
        magic, next_page, object_id, _crc, ptype = struct.unpack_from('<4siiIH', data, at)
        assert magic == b'QVSP', (page, magic)
        assert (ptype, object_id) == (LOCK_PAGE_TYPE, table_id), (page, ptype, object_id)
        area = data[at + PAGE_HEADER:at + page_size]
        if size is None:
            sig, size, alg, mode = struct.unpack_from('<4sIBB', area, 0)
            assert (sig, alg, mode) == (b'QVSF', 0, 0), (sig, alg, mode)
            area = area[FILE_HEADER:]
        stored += area
        pages += 1
        page = next_page
    data_size = page_size - PAGE_HEADER
    assert pages == -(-(size + FILE_HEADER) // data_size), (pages, size)
    return stored[:size]


def check(path, page_size, start, table_id, n, stage):
    body = read_lock_file(open(path, 'rb').read(), page_size, start, table_id)
    assert len(body) == 14 + 10 * n, (len(body), n)

    if stage == 'new':
        assert body == bytes(len(body)), 'a new lock file is all zeros'
        return

    lock_bytes = body[0:3] + body[14:14 + 3 * n]
    assert lock_bytes == bytes(3 + 3 * n), 'lock bytes are never written'
    lo, hi, irw, rw, s = struct.unpack_from('<IIBBB', body, 3)
    assert (irw, rw, s) == (0, 0, 0), (irw, rw, s)
    levels = body[14 + 3 * n:14 + 4 * n]
    ids = body[14 + 4 * n:]
    assert levels == bytes(n), levels
    if stage == 'is5':
        assert (lo, hi) == (0, 5), (lo, hi)
        assert ids == bytes(6 * n), ids
    elif stage == 'x':
        assert (lo, hi) == (0xFFFFFFFF, 0xFFFFFFFF), (lo, hi)
        assert ids == b'\xff' * (6 * n), ids
    elif stage == 'is2':
        assert (lo, hi) == (2, 2), (lo, hi)
        assert ids == b'\xff' * (6 * n), ids
    else:
        raise SystemExit('unknown stage ' + stage)


def main(page_size, n, *snapshots):
    for snapshot in snapshots:
        path, start, table_id, stage = snapshot.split(',')
        check(path, int(page_size), int(start), int(table_id), int(n), stage)


if __name__ == '__main__':
    main(*sys.argv[1:])
    print('ok')
