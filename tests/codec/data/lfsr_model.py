#!/usr/bin/env python3
"""Independent model of the byte-wise shift-register generator (TRandom_LFSR).

Writes lfsr_expected.txt beside this file, which tests/codec/dec_random_test.cpp reads:
one line per case, "<bits> <seed text> <sizes of the Buffer calls> <hex of every output>".
    python3 tests/codec/data/lfsr_model.py
"""
import os

BASIC_SEED = 0x8F3B1C65
POLYNOMIAL = {128: 0xE1, 2032: 0xA3}


def bit_reverse8(b):
    return int('{:08b}'.format(b)[::-1], 2)


def feedback_table(poly):
    p = bit_reverse8(poly)
    table = []
    for i in range(256):
        t = 0
        for bit in range(8):  # carry-less product: xor of p shifted by each set bit of i
            if i >> bit & 1:
                t ^= p << bit
        table.append(t & 0xFFFF)
    return table


def scramble(v, buf):
    for i, b in enumerate(buf):
        v = ((v ^ b) * 134775813 + 1) & 0xFFFFFFFF
        buf[i] = v >> 24
    return v


class LFSR:
    def __init__(self, bits, seed):
        self.used = bits // 8
        self.table = feedback_table(POLYNOMIAL[bits])
        self.reg = [0] * 256
        for k, b in enumerate(seed):
            self.reg[k % self.used] = (self.reg[k % self.used] + b) & 0xFF
        scramble(BASIC_SEED, self.reg)
        self.ptr = 0

    def byte(self):
        a = self.reg[self.ptr]
        t = self.table[a]
        self.reg[self.ptr] = t & 0xFF
        before = (self.ptr - 1) % self.used  # the byte before position 0 is the last one
        self.reg[before] ^= t >> 8
        self.ptr = (self.ptr + 1) % self.used
        return a

    def buffer(self, n):
        out = [0] * n
        for i in range(n - 1, -1, -1):  # each call fills its buffer from the end
            out[i] = self.byte()
        return out


CASES = [
    (128, b'QVL seed', [40, 7, 1]),
    (2032, bytes((i * 7 + 3) & 0xFF for i in range(300)), [600, 13]),
]

lines = []
for bits, seed, sizes in CASES:
    g = LFSR(bits, seed)
    out = []
    for n in sizes:
        out += g.buffer(n)
    lines.append('%d %s %s %s' % (bits, seed.hex(), ','.join(map(str, sizes)),
                                  bytes(out).hex()))
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'lfsr_expected.txt'), 'w') as f:
    f.write('\n'.join(lines) + '\n')
