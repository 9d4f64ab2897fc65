#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

Libraries, lowest first: a file may include headers of its own library and of the ones below
it. Inside storage/, engines/, dataset/, net/ and server/, the sub-folders form the same kind of order;
a file at the top of such a library stands above all of its sub-folders. Tests, benchmarks,
fuzz targets and tools may include anything. Both orders are those of docs/architecture.md.
"""
import os
import re
import sys

LIBRARIES = ["platform", "core", "codec", "storage", "engines", "sqlexpr", "dataset", "sql",
             "net", "server"]
SUBFOLDERS = {
    "storage": ["page", "schema", "lock", "btree", "session", "table"],
    "engines": ["file", "memory", "local", "temporary", "disk"],
    "dataset": ["framework", "components", "tools"],
    "sql": ["operators", "statements", "processor", "routines"],
    "net": ["packet", "command", "record_cache", "socket", "transport", "server_side",
            "client_side", "remote"],
    "server": ["config", "cursor", "session", "component", "daemon"],
}

# Includes that go up a sub-folder today, each with why; the list only shrinks. The server
# session reads the component's event handlers inline, and the server cursor calls its session
# (the session owns its cursors): both pairs are to be untangled by an interface below them.
KNOWN_UPWARD = {
    ("server/session/server_session.h", "server/component/server.h"),
    ("server/cursor/server_cursor.cpp", "server/session/server_session.h"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def library_of(path):
    """The library a path belongs to."""
    for lib in sorted(LIBRARIES, key=len, reverse=True):
        if path == lib or path.startswith(lib + "/"):
            return lib
    return None


def rank(path):
    """(library rank, sub-folder rank) of a path, or None outside the libraries."""
    lib = library_of(path)
    if lib is None:
        return None
    order = SUBFOLDERS.get(lib, [])
    parts = path.split("/")
    if len(parts) > 2 and parts[1] in order:
        sub = order.index(parts[1])
    else:
        sub = len(order)
    return LIBRARIES.index(lib), sub


def check(root):
    faults = []
    for lib in LIBRARIES:
        top = os.path.join(root, lib)
        for folder, _, files in os.walk(top):
            for name in files:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root)
                own = rank(path)
                if own is None or library_of(path) != lib:
                    continue
                with open(os.path.join(root, path), encoding="utf-8") as source:
                    text = source.read()
                for included in INCLUDE.findall(text):
                    target = rank(included)
                    if target is None:
                        continue
                    if (path, included) in KNOWN_UPWARD:
                        continue
                    if target[0] > own[0] or (target[0] == own[0] and target[1] > own[1]):
                        faults.append(f"{path}: includes {included}, a layer above its own")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    faults = check(os.path.abspath(root))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
