#!/usr/bin/env python3
"""Checks the connection parameters image against its published layout with struct.

Runs the writer program named by the first argument, which prints as hex the image of a client
editor with non-default values (hosts and crypto set), and checks every field at its offset:
once through one struct layout of the whole record, once field by field at its own offset.
"""
import struct
import subprocess
import sys

LAYOUT = "<??4si4si33i??99sBBB"

# (name, offset, struct code, expected value)
FIELDS = [
    ("ConnectionParamsTunning", 0, "?", True),
    ("PingClients", 1, "?", True),
    ("RemoteHost", 2, "4s", b"\0" * 4),
    ("RemotePort", 6, "i", 23008),
    ("LocalHost", 10, "4s", b"\0" * 4),
    ("LocalPort", 14, "i", 4001),
    ("ServerID", 18, "i", 21),
    ("PacketSize", 22, "i", 4000),
]
# The Int32 fields from offset 26 to 146: the writer gives each its own offset as value.
INT32_NAMES = [
    "MaxThreadCount", "TestPacketCount", "ConnectRetryCount", "ConnectDelay",
    "StartReceiveTimeOut", "ReceiveTimeOut", "ReceiveSleep", "ServerReceiveTimeOut",
    "ServerReceiveSleep", "MinSendTimeOut", "SendTimeOut", "MinServerSendTimeOut",
    "ServerSendTimeOut", "WaitForSendSleep", "ServerWaitForSendSleep", "ResendDelay",
    "RequestDelay", "ServerResendDelay", "ServerRequestDelay", "DisconnectRetryCount",
    "DisconnectDelay", "WaitForTimeOut", "WaitForMessagesSend",
    "WaitForServerSessionThreadTimeOut", "ThreadsTerminateDelay", "ServerThreadsTerminateDelay",
    "ServerSessionTerminatorSleep", "PingCount", "WaitForPingAnswer", "ServerPingSleep",
    "CommandRetryCount",
]
for number, name in enumerate(INT32_NAMES):
    FIELDS.append((name, 26 + 4 * number, "i", 26 + 4 * number))
FIELDS += [
    ("KeepConnection", 150, "?", True),
    ("UseServerSettings", 151, "?", True),
    ("CryptoInfo", 152, "99s", b"\0" * 99),
    ("CompressionAlgorithm", 251, "B", 2),
    ("CompressionMode", 252, "B", 8),
    ("Protocol", 253, "B", 0),
]


def main():
    text = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
    image = bytes.fromhex(text.strip())
    if struct.calcsize(LAYOUT) != 254 or len(image) != 254:
        print(f"image of {len(image)} bytes, layout of {struct.calcsize(LAYOUT)}")
        return 1
    faults = []
    whole = struct.unpack(LAYOUT, image)
    if len(whole) != len(FIELDS):
        faults.append(f"{len(whole)} values in the layout, {len(FIELDS)} fields")
    for (name, offset, code, expected), value in zip(FIELDS, whole):
        single = struct.unpack_from("<" + code, image, offset)[0]
        if value != expected or single != expected:
            faults.append(f"{name} at {offset}: {value!r} / {single!r}, expected {expected!r}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
