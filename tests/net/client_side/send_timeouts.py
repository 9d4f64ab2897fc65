#!/usr/bin/env python3
"""Checks the client's send and receive time-outs (the writer named by the first argument)
against an exact computation: rationals from fractions, the square root in 80-digit decimals
(exact where n / 10 is a square), and the digit count of n as a string."""
import math
import subprocess
import sys
from decimal import Decimal, getcontext
from fractions import Fraction

getcontext().prec = 80
INT32 = 2**31 - 1


def scaled(size, packet, count, answer, minimum, send):
    n = size // max(packet - 33, 1)
    if count < n:
        t = max(count, 1)
        m = math.isqrt(n // 10) if n % 10 == 0 else -1
        if m >= 0 and m * m * 10 == n:
            x = (n + Fraction(3, 10) * n * (1 + Fraction(m, 2))) / t
            k = math.floor(x)
        else:
            root = (Decimal(n) / 10).sqrt()
            x = (Decimal(n) + Decimal(3) / 10 * n * (1 + root / 2)) / t
            k = int(x.to_integral_value(rounding="ROUND_FLOOR"))
        send = (answer // 2) * (k + 1)
        if answer < 1000:
            send *= len(str(n))
        send = min(send, INT32)
    send = max(send, minimum)
    return send, min(2 * send, INT32)


rows = [
    # The worked example: 500 packets of 1431 bytes, 8 test packets, 60 ms.
    (715500, 1464, 8, 60, 0, 5000),
    (715500, 1464, 8, 60, 30000, 5000),
    # n at or below the test packet count: only the lower bound and the doubling.
    (1431 * 8, 1464, 8, 60, 400, 5000),
    (1431 * 8 + 1430, 1464, 8, 60, 9000, 5000),
    (100, 1464, 8, 60, 0, 777),
    # n a power of 10, on both sides of the digit count.
    *[(1431 * n, 1464, 8, 60, 0, 5000) for n in (9, 10, 11, 99, 100, 101, 999, 1000, 10**4,
                                                   10**5, 10**6 - 1, 10**6)],
    # Answer times at and above 1000 ms take no digit factor.
    *[(1431 * 1000, 1464, 8, a, 0, 5000) for a in (999, 1000, 1001, 5000, 60000)],
    # n / 10 a perfect square makes the root rational.
    *[(95 * n, 128, t, 333, 0, 1) for n in (10, 40, 90, 160, 1000, 3610) for t in (1, 3, 7)],
    # Clamped to Int32.
    (2**31 - 1, 128, 1, 4294967295, 0, 1),
    (2**40, 128, 1, 999, 0, 1),
    # No test packets at all.
    (1431 * 20, 1464, 0, 100, 0, 1),
    # Many sizes of our own.
    *[(s, p, t, a, 500, 2000)
      for s in (1, 5000, 123457, 1048576, 5242880, 104857600)
      for p in (576, 1464, 8192, 65507)
      for t in (1, 8, 32)
      for a in (1, 17, 250, 999)],
]
tune_rows = [(100, 0), (100, 400), (100, 401), (0, 250), (4294967295, 0), (536870912, 10)]

text = "".join("scale %d %d %d %d %d %d\n" % r for r in rows)
text += "".join("tune %d %d\n" % r for r in tune_rows)
out = subprocess.run([sys.argv[1]], input=text, check=True, capture_output=True,
                     text=True).stdout.split("\n")
failures = 0
for row, line in zip(rows, out):
    want = "%d %d" % scaled(*row)
    if line != want:
        print("scale", row, "gives", line, "expected", want)
        failures += 1
for row, line in zip(tune_rows, out[len(rows):]):
    want = str(max(min(4 * row[0], INT32), row[1]))
    if line != want:
        print("tune", row, "gives", line, "expected", want)
        failures += 1
if len(out) < len(rows) + len(tune_rows):
    sys.exit("writer stopped early")
if failures:
    sys.exit(f"{failures} rows differ")
print(f"{len(rows) + len(tune_rows)} rows checked")
