#!/usr/bin/env python3
"""Writes codec/blowfish_tables.h: the Blowfish initial P-array and S-boxes, which are the
fraction digits of pi in hexadecimal (computed here with Machin's formula)."""
import sys

N = 1042 * 8 + 16
BITS = 4 * N + 64
ONE = 1 << BITS


def arctan_inv(x):
    total = term = ONE // x
    x2, n, sign = x * x, 1, -1
    while term:
        term //= x2
        total += sign * (term // (2 * n + 1))
        sign, n = -sign, n + 1
    return total


def main(path):
    pi = 4 * (4 * arctan_inv(5) - arctan_inv(239))
    frac = pi - (3 << BITS)
    digits = format(frac >> (BITS - 4 * N), "x").zfill(N)
    words = [int(digits[8 * i:8 * i + 8], 16) for i in range(1042)]

    def emit(ws, indent):
        return [indent + ", ".join("0x%08X" % w for w in ws[i:i + 6]) + ","
                for i in range(0, len(ws), 6)]

    out = ["// Blowfish initial P-array and S-boxes: the fraction digits of pi in hexadecimal.",
           "// Generated from pi by tools/gen_blowfish_tables.py.", "#pragma once", "",
           "#include <cstdint>", "", "namespace qvl::blowfish {", "",
           "inline constexpr uint32_t InitP[18] = {"]
    out += emit(words[:18], "    ") + ["};", "", "inline constexpr uint32_t InitS[4][256] = {"]
    for b in range(4):
        out += ["    {"] + emit(words[18 + 256 * b:18 + 256 * (b + 1)], "        ") + ["    },"]
    out += ["};", "", "} // namespace qvl::blowfish"]
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "codec/blowfish_tables.h")
