#!/usr/bin/env python3
"""Checks the tail of a saved temporary table: the record-manager block with its records, then
BLOBSize and the BLOB store's first entry.

Arguments: file, offset of the record-manager block, record size, record count, offset of an
Integer field holding 0, 1, 2, ... in the records, and the text of the store's first value
(stored plainly)."""
import struct
import sys


def main(path, block, size, count, key_offset, text):
    data = open(path, 'rb').read()
    record_size, record_count, per_page, page_size, alloc_by = struct.unpack_from(
        '<iqiii', data, block)
    assert record_size == size, (record_size, size)
    assert record_count == count, (record_count, count)
    assert per_page == 10, per_page
    assert page_size == 10 * size, page_size
    assert alloc_by == 1000, alloc_by
    records = block + 24
    for i in range(count):
        (key,) = struct.unpack_from('<i', data, records + i * size + key_offset)
        assert key == i, (i, key)
    pos = records + count * size
    (blob_size,) = struct.unpack_from('<q', data, pos)
    store = pos + 8
    assert blob_size == len(data) - store, (blob_size, len(data) - store)
    num_blocks, uncompressed, compressed = struct.unpack_from('<iqq', data, store)
    value = text.encode('latin-1')
    assert num_blocks == 0, num_blocks  # a plain value has no block chain
    assert uncompressed == len(value), uncompressed
    assert compressed == len(value), compressed
    assert data[store + 20:store + 20 + compressed] == value
    assert blob_size == 20 + len(value), blob_size
    return 0


if __name__ == '__main__':
    args = sys.argv[1:]
    sys.exit(main(args[0], int(args[1]), int(args[2]), int(args[3]), int(args[4]), args[5]))
