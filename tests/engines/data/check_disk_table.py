#!/usr/bin/env python3
"""Checks the bytes of a new disk table T in a closed database with 4096-byte pages.

Usage: check_disk_table.py FILE SESSIONS TABLE_ID STATE_PAGE STATE_OFFSET META_PAGE MUD_PAGE
                           LOCK_PAGE TABLE_STATE META_STATE

The numbers after FILE are what the engine reports through its API; everything else is read
from the file: the prologue, the system directory, the table list with T's 34-byte item, the
16-byte table state at the item's address and the table's metadata, most-updated-data and lock
files.
"""
import datetime
import struct
import sys
import zlib

PAGE = 4096
DATA = PAGE - 21
PAGE_HEADER = '<4siiIHBBB'


class File:
    def __init__(self, path):
        self.data = open(path, 'rb').read()
        (sig, _version, page_size, header_size, _extent, self.sessions) = struct.unpack_from(
            '<4sdHHHI', self.data, 0)
        assert sig == b'QVL5', sig
        assert page_size == PAGE, page_size
        fsm, tl, locked = self.data[294], self.data[295], self.data[296]
        # The database header, the free-space, table-list and stored-function headers, the
        # locked bytes, then page 0.
        self.tl_header = header_size + fsm
        self.first_page = header_size + fsm + tl + 8 + locked
        assert self.first_page == 333, self.first_page
        assert (len(self.data) - self.first_page) % PAGE == 0, len(self.data)
        self.pages = (len(self.data) - self.first_page) // PAGE

    def at(self, page):
        assert 2 < page < self.pages, page
        return self.first_page + page * PAGE

    def header(self, page):
        return struct.unpack_from(PAGE_HEADER, self.data, self.at(page))

    def internal(self, page, page_type, object_id):
        """Follows an internal file's chain; returns (stored bytes, pages)."""
        pages, stored, size = [], b'', None
        while page != -1:
            assert page not in pages, ('chain loops', page)
            magic, next_page, owner, _crc, ptype, _crc_type, _cipher, _ = self.header(page)
            assert magic == b'QVSP', (page, magic)
            assert (ptype, owner) == (page_type, object_id), (page, ptype, owner)
            area = self.data[self.at(page) + 21:self.at(page) + PAGE]
            if not pages:
                sig, size, algorithm, mode = struct.unpack_from('<4sIBB', area, 0)
                assert sig == b'QVSF', (page, sig)
                assert (algorithm, mode) == (0, 0), (page, algorithm, mode)
                area = area[10:]
            pages.append(page)
            stored += area
            page = next_page
        assert len(pages) == max(1, -(-(size + 10) // DATA)), (len(pages), size)
        return stored[:size], pages


def name_array(blob, at):
    used, count = struct.unpack_from('<ii', blob, at)
    names, p = [], at + 8
    for _ in range(count):
        (n,) = struct.unpack_from('<i', blob, p)
        names.append(blob[p + 4:p + 4 + n].decode('utf-16-le'))
        p += 4 + n
    assert p == at + used, (p, at, used)
    return names, p


def name_crc(name):
    # The stored name hash: the CRC-32 register run from 0 over the upper-cased UTF-16LE name,
    # without zlib's inversions.
    return (~zlib.crc32(name.upper().encode('utf-16-le'), 0xFFFFFFFF)) & 0xFFFFFFFF


def days_now():
    return (datetime.datetime.now() - datetime.datetime(1899, 12, 30)).total_seconds() / 86400


def main(path, sessions, table_id, state_page, state_offset, meta_page, mud_page, lock_page,
         table_state, meta_state):
    f = File(path)
    assert f.sessions == sessions, (f.sessions, sessions)

    # The system directory names the table list's first page (file type 1).
    body, _ = f.internal(3, 5, -1)
    entries = [struct.unpack_from('<iB', body, i) for i in range(0, len(body), 5)]
    lists = [page for page, kind in entries if kind == 1]
    assert len(lists) == 1, entries

    # The table list: one table, one state page.
    count, _state, state_pages = struct.unpack_from('<III', f.data, f.tl_header)
    assert (count, state_pages) == (1, 1), (count, state_pages)
    body, _ = f.internal(lists[0], 7, -1)
    names, p = name_array(body, 0)
    comments, p = name_array(body, p)
    assert (names, comments) == (['T'], ['']), (names, comments)
    # The item, then the view section: an Int32 count, 0 without views.
    assert len(body) == p + 34 + 4, (len(body), p)
    assert struct.unpack_from('<i', body, p + 34) == (0,), body[p + 34:]
    (crc, tid, spage, soffset, created, mpage, upage, lpage) = struct.unpack_from(
        '<IiiHdiii', body, p)
    assert crc == name_crc('T') == name_crc('t'), hex(crc)
    assert tid == table_id, (tid, table_id)
    assert (spage, soffset) == (state_page, state_offset), (spage, soffset)
    assert (mpage, upage, lpage) == (meta_page, mud_page, lock_page), (mpage, upage, lpage)
    assert len({spage, mpage, upage, lpage}) == 4, 'every structure has pages of its own'
    now = days_now()
    assert now - 1 < created <= now + 1, (created, now)

    # The table state: 16 bytes, straight at its address in the state page.
    assert soffset % 16 == 0
    (state, mstate, failure, last_op, modified) = struct.unpack_from(
        '<IBHBd', f.data, f.at(spage) + soffset)
    assert (state, mstate) == (table_state, meta_state), (state, mstate)
    assert (failure, last_op) == (0, 0), (failure, last_op)  # no failure, ltoCreateTable
    assert created <= modified <= now + 1, (created, modified)

    # The metadata file (page type 14) holds the definitions: the field and index names.
    meta, _ = f.internal(meta_page, 14, tid)
    for name in ('K', 'S', 'B', 'IK'):
        assert name.encode('utf-16-le') in meta, name

    # The most-updated-data file (page type 15) ends with the table page map: no pages yet.
    mud, _ = f.internal(mud_page, 15, tid)
    assert len(mud) >= 8 and mud[-8:] == bytes(8), mud.hex()

    # The lock file (page type 9): 14 + 10 bytes per session slot, all zero.
    lock, chain = f.internal(lock_page, 9, tid)
    assert lock == bytes(14 + 10 * sessions), (len(lock), sessions)
    print('ok', len(chain), 'lock pages')


if __name__ == '__main__':
    main(sys.argv[1], *map(int, sys.argv[2:]))
