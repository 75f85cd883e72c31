# SPDX-License-Identifier: GPL-3.0-or-later
"""What every part shares: the paths, the settings from the environment, free ports."""
import collections
import grp
import hashlib
import os
import pwd
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# What a process needs to run this package again (python3 -m bench_peers).
PACKAGE_ENV = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "scripts"))
BENCH = os.path.join(ROOT, "build", "bench", "tandemlark_bench")
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
USER, PASSWORD = "tester", "p4ss word"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, greeting, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
                if s.recv(100).startswith(greeting):
                    return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("no server on port %d" % port)
LOAD = []  # the load average at the start and at the end of the run
SLOW_SERVER = os.path.join(ROOT, "tests", "support", "slow_smtp_server.py")
SLOW_RATE_MIB = float(os.environ.get("BENCH_SLOW_MIB_PER_S", "32"))
LARGE_SEND_MIB = int(os.environ.get("BENCH_LARGE_SEND_MIB", "1024"))
LARGE_GET_MIB = int(os.environ.get("BENCH_LARGE_GET_MIB", "300"))
# Short reply waits (the sessions' test seam): one that ran out while the server was still
# reading would end the run with a box, and the run would count as failed.
REPLY_WAIT_MS = 2000
# Each scenario's figures are kept here as it finishes, so that scenarios measured apart (in
# parallel, or alone with BENCH_ONLY) make one table; the section is written from all of them.
TLS_RTT_STORE = os.path.join(ROOT, "build", "bench", "tls-rtt-results.json")
# msmtp opens a connection (and a process) for every message, so its time is the sum of
# independent sessions: a sample of this many messages a run, scaled to the whole count.
MSMTP_SAMPLE = int(os.environ.get("BENCH_MSMTP_SAMPLE", "100"))
# The round-trip scenarios wait on the link, not on a processor: they run side by side, each
# with its own servers and relay; the large cases run alone afterwards.
RTT_JOBS = max(1, int(os.environ.get("BENCH_RTT_JOBS", "6")))
TLS_LARGE_MIB = int(os.environ.get("BENCH_TLS_LARGE_MIB", "500"))


# (title, Get or Send, messages, size, round trip in ms); the longest first, so that the
# parallel run ends soon after the longest scenario.
RTT_SCENARIOS = [("Send Mail 1000 x 4 KB over smtps://, 50 ms round trips", "send", 1000, 4096, 50),
                 ("Get Mail 1000 x 4 KB over pop3s://, 50 ms round trips", "get", 1000, 4096, 50),
                 ("Send Mail 1000 x 4 KB over smtps://, 20 ms round trips", "send", 1000, 4096, 20),
                 ("Get Mail 1000 x 4 KB over pop3s://, 20 ms round trips", "get", 1000, 4096, 20),
                 ("Send Mail 50 x 1 MB over smtps://, 20 ms round trips", "send", 50, 1 << 20, 20),
                 ("Get Mail 50 x 1 MB over pop3s://, 20 ms round trips", "get", 50, 1 << 20, 20)]
TLS_LARGE_SCENARIOS = [("Get Mail 1 x %d MB over pop3s://, loopback" % TLS_LARGE_MIB, "get"),
                       ("Send Mail 1 x %d MB over smtps://, loopback" % TLS_LARGE_MIB, "send")]
RTT_ORDER = [s[0] for s in RTT_SCENARIOS[::-1]]  # the report's order: smallest first


# Scenarios: (title, messages, size, large, tandemlark_bench mode). Large ones run
# BENCH_BIG_RUNS times (3 unless told) and leave out the slowest peers unless BENCH_ALL_PEERS=1.
GET_SCENARIOS = [("Get Mail 1000 x 4 KB", 1000, 4096, False, "get-4k"),
                 ("Get Mail 50 x 1 MB", 50, 1 << 20, False, "get-1m"),
                 ("Get Mail 1 x 50 MB", 1, 50 << 20, False, "get-50m"),
                 ("Get Mail 1 x 500 MB", 1, 500 << 20, True, "get-500m"),
                 ("Get Mail 32767 x 1 KB", 32767, 1024, True, "get-32k")]
SEND_SCENARIOS = [("Send Mail 1000 x 4 KB", 1000, 4096, False, "send-4k"),
                  ("Send Mail 1 x 50 MB", 1, 50 << 20, False, "send-50m"),
                  ("Send Mail 1 x 500 MB", 1, 500 << 20, True, "send-500m"),
                  ("Send Mail 1 x 3 GB sparse", 1, 3 << 30, True, "send-3g")]
SPARSE = "Send Mail 1 x 3 GB sparse"
SLOW_PEERS = {"fetchmail", "getmail6", "msmtp"}
ALL_PEERS = os.environ.get("BENCH_ALL_PEERS") == "1"
BIG_RUNS = max(1, min(RUNS, int(os.environ.get("BENCH_BIG_RUNS", "3"))))
ONLY = os.environ.get("BENCH_ONLY", "")  # run only the scenarios whose title holds this
ROUND_TRIP = 0.020
RELAY_RUNS = max(1, min(RUNS, int(os.environ.get("BENCH_RELAY_RUNS", "1"))))
