#!/usr/bin/env python3
"""Checks the Base64 texts of an SQL script against Python's base64: every TOBLOB ('...',MIME64)
text of the script (UTF-8) must be exactly the standard Base64 of the next expected value, given
in hexadecimal on the command line, in order."""
import base64
import re
import sys

script = open(sys.argv[1], encoding="utf-8").read()
texts = re.findall(r"TOBLOB \('([^']*)',MIME64\)", script)
expected = [bytes.fromhex(h) for h in sys.argv[2:]]
if len(texts) != len(expected):
    sys.exit(f"{len(texts)} Base64 texts, {len(expected)} expected")
for text, value in zip(texts, expected):
    if base64.b64decode(text, validate=True) != value or base64.b64encode(value).decode() != text:
        sys.exit(f"{text!r} is not the Base64 of {value.hex()}")
