#!/usr/bin/env python3
"""The README's two-terminal path, end to end.

Starts the server program on a temporary configuration (loopback, ports chosen by the system),
waits for READY=1 on a NOTIFY_SOCKET of its own, reads the "listening" lines, runs the
remote_query example over UDP and over TCP on the default database and compares the rows, runs
the statements a new user tries first over TCP (GET TABLES, a query in lower case, one in
parentheses: each prints its rows; a query of a table that does not exist: the cause first, with
its code), then stops the server with SIGTERM: it must exit 0 and report no thread left running
(40515).

Usage: remote_query_check.py SERVER_PROGRAM REMOTE_QUERY_PROGRAM
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

CONFIG = """[Server Connection Parameters]
Protocol=TCP and UDP
LocalHost=127.0.0.1
LocalPortTCP=0
LocalPortUDP=0
[Server Databases]
DatabaseCount=1
[Database 1]
DatabaseName=DBDemos
DatabaseFileName=DBDemos.qvd
[Server Security]
DataFolder=data
"""

SQL = "SELECT CustNo, Company, City FROM customer"


def fail(message):
    print("FAILED: " + message)
    sys.exit(1)


def main():
    server, example = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="remote_query_check.") as folder:
        config = os.path.join(folder, "quorvanel.ini")
        with open(config, "w") as f:
            f.write(CONFIG)
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        name = "remote_query_check.%d" % os.getpid()
        notify.bind("\0" + name)
        notify.settimeout(1.0)
        env = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "JOURNAL_STREAM")}
        env["NOTIFY_SOCKET"] = "@" + name
        out_path, err_path = os.path.join(folder, "out.txt"), os.path.join(folder, "err.txt")
        with open(out_path, "w") as out, open(err_path, "w") as err:
            proc = subprocess.Popen([server, "--config", config], stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, env=env, cwd=folder)
        try:
            deadline = time.monotonic() + 60
            ready = False
            while not ready and time.monotonic() < deadline and proc.poll() is None:
                try:
                    ready = b"READY=1" in notify.recv(4096)
                except socket.timeout:
                    pass
            if not ready:
                fail("no READY=1 from the server: " + open(err_path).read())
            ports = {}
            for line in open(out_path).read().splitlines():
                m = re.match(r"listening (udp|tcp) 127\.0\.0\.1:(\d+)$", line)
                if m:
                    ports[m.group(1)] = m.group(2)
            if set(ports) != {"udp", "tcp"}:
                fail("listening lines missing: " + open(out_path).read())
            answers = {}
            for protocol in ("udp", "tcp"):
                run = subprocess.run([example, "--port", ports[protocol], "--protocol", protocol,
                                      SQL], capture_output=True, text=True, timeout=60)
                if run.returncode != 0:
                    fail("%s: exit %d: %s" % (protocol, run.returncode, run.stderr))
                answers[protocol] = run.stdout
            rows = answers["udp"].splitlines()
            if len(rows) < 2 or rows[0].split("\t") != ["CustNo", "Company", "City"]:
                fail("unexpected rows: " + answers["udp"])
            if answers["udp"] != answers["tcp"]:
                fail("UDP and TCP differ:\n" + answers["udp"] + "\n" + answers["tcp"])
            if "Kauai Dive Shoppe" not in answers["udp"]:
                fail("the demo rows are missing: " + answers["udp"])

            def tcp(sql):
                return subprocess.run([example, "--port", ports["tcp"], "--protocol", "tcp", sql],
                                      capture_output=True, text=True, timeout=60)

            tables = tcp("GET TABLES")
            if tables.returncode != 0 or "customer" not in tables.stdout.lower().split():
                fail("GET TABLES: exit %d: %s%s" % (tables.returncode, tables.stdout,
                                                    tables.stderr))
            for sql in ("select CustNo, Company, City from customer",
                        "(SELECT CustNo, Company, City FROM customer)"):
                run = tcp(sql)
                if run.returncode != 0 or run.stdout != answers["tcp"]:
                    fail("%s: exit %d: %s%s" % (sql, run.returncode, run.stdout, run.stderr))
            missing = tcp("SELECT * FROM no_such_table")
            first = missing.stderr.splitlines()[0] if missing.stderr else ""
            if missing.returncode != 1 or "no_such_table" not in first.lower() or \
                    not re.search(r"\b\d{5}\b", first):
                fail("the error does not start with its cause: " + missing.stderr)
            if re.search(r"QVLServerDBName_-|QVLServerDBName_\d{11}", missing.stderr):
                fail("a generated name is no unsigned 32-bit number: " + missing.stderr)
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
            try:
                code = proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                fail("the server did not stop on SIGTERM")
        if code != 0:
            fail("the server exited %d: %s" % (code, open(err_path).read()))
        if "40515" in open(err_path).read():
            fail("threads left at the stop: " + open(err_path).read())
    print("remote_query answered alike over UDP and TCP, listed the tables and named the error")


if __name__ == "__main__":
    main()
