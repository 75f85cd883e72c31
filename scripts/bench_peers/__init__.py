# SPDX-License-Identifier: GPL-3.0-or-later
"""Side-by-side benchmark of Tandemlark and the mail tools users would pick instead.

Starts a private Dovecot (POP3) and an SMTP sink of its own (below) on loopback, then
measures, alternating the tools run by run:
  Get Mail  1000 x 4 KB, 50 x 1 MB, 1 x 50 MB: tandemlark, mpop, fetchmail, getmail6, curl
            1 x 500 MB, 32767 x 1 KB:          tandemlark, mpop, curl
  Send Mail 1000 x 4 KB, 1 x 50 MB:            tandemlark, msmtp, curl, smtp-source
            1 x 500 MB:                        tandemlark, curl, smtp-source
            1 x 3 GB sparse file:              tandemlark, curl
  Get Mail  1000 x 4 KB, 20 ms round trips:    tandemlark, mpop, curl
  Send Mail 1000 x 4 KB, 20 ms round trips:    tandemlark, curl
            (through a bounded delaying relay of the bench's own; BENCH_RELAY_RUNS runs, 1)
  Start-up to a shown window:                  tandemlark, a bare Qt window with a label
The large cases run BENCH_BIG_RUNS times (3); BENCH_ALL_PEERS=1 adds fetchmail, getmail6 and
msmtp to them; BENCH_ONLY=TEXT runs only the scenarios whose title holds TEXT.
Every run is checked (Get: each message stored once with its bytes, mailbox empty after;
Send: every message arrived at the server byte for byte, the dot-stuffing undone). Each process is timed with GNU time: wall time,
user+system CPU time of it and its children, peak resident memory. Writes
docs/benchmarks.md and docs/benchmarks.png.

Run through scripts/bench, which installs the tools and builds the program;
`scripts/bench --chart-only` redraws the chart from the tables of docs/benchmarks.md.

The secure sessions are measured too, in a section of their own; `scripts/bench --tls`
measures only them and rewrites only that section of docs/benchmarks.md:
  Get Mail  1000 x 4 KB, 1 x 50 MB over pop3s:// (Dovecot, ssl = required): tandemlark, mpop
            (tls on), curl (pop3s://)
  Send Mail 1000 x 4 KB over smtps:// with a login: tandemlark, curl (smtps://, --user),
            against a private Postfix as root (smtpd_tls_wrappermode, SASL through Dovecot's
            auth socket, relaying to smtp-sink), else (or with TLS_SMTP=aiosmtpd) aiosmtpd
            on implicit TLS with logins required
`scripts/bench --large-tls` measures large mail over TLS and rewrites only its section:
  Send Mail 1 x 1 GiB of real data to a server that reads BENCH_SLOW_MIB_PER_S (32) MiB a
            second, over smtp://, smtps:// and submission://: tandemlark, curl
  Get Mail  1 x 300 MiB over pop3s:// (Dovecot): tandemlark, curl
            (BENCH_LARGE_SEND_MIB and BENCH_LARGE_GET_MIB change the sizes)
`scripts/bench --only tls-rtt` measures the secure sessions over a link with round trips and
rewrites only their section (`--only tls-large` the large cases of that section, `--only
tls-report` rewrites it from the figures kept in build/bench/tls-rtt-results.json):
  Get Mail  1000 x 4 KB and 50 x 1 MB over pop3s:// at 20 ms, 1000 x 4 KB at 50 ms: tandemlark,
            mpop (pipelining on), curl
  Send Mail the same over smtps:// with a login: tandemlark, curl, msmtp (BENCH_MSMTP_SAMPLE
            messages a run, 100, its times scaled to the whole count)
            (through a delaying relay that counts the round trips a message needs; the
            scenarios run side by side, BENCH_RTT_JOBS at a time, 6)
  Get Mail  1 x 500 MB over pop3s://, Send Mail 1 x 500 MB over smtps://, loopback: tandemlark
            (memory and the longest event-loop pause from its bench client), curl, mpop
            (BENCH_TLS_LARGE_MIB changes the size)
`scripts/bench --only disk` measures the longest pause of the window while a large plain
message goes out from a cold page cache or beside a dd that keeps the disk busy, and while one
is stored beside such a dd, with a bare Qt window probed beside each run; it rewrites only that
section (BENCH_DISK_RUNS, BENCH_DISK_SIZES_MB and BENCH_BUSY_MIB change the runs, the sizes
and what dd writes).
The server certificates come from a test CA made here with openssl; the peers are given it
with their own options (tls_trust_file, --cacert). Tandemlark has no such option: it finds the
CA in the system's store, a copy of /etc/ssl/certs with the CA added that is bind-mounted over
the real one in a private mount namespace (unshare) of each Tandemlark run; where none can be
made, or with TLS_TRUST=seam, the bench client hands the CA to its connection's seam instead.
"""
from .rtt import *  # noqa: F401,F403 (every part, for scripts that use them: bench_send_schemes)
from .disk import *  # noqa: F401,F403
