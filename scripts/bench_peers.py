#!/usr/bin/python3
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
  Start-up to a shown window:                  tandemlark, a bare Qt window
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
The server certificates come from a test CA made here with openssl; the peers are given it
with their own options (tls_trust_file, --cacert). Tandemlark has no such option: it finds the
CA in the system's store, a copy of /etc/ssl/certs with the CA added that is bind-mounted over
the real one in a private mount namespace (unshare) of each Tandemlark run; where none can be
made, or with TLS_TRUST=seam, the bench client hands the CA to its connection's seam instead.
"""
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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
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


class Dovecot:
    """The tests' private Dovecot, from the same configuration template."""

    def __init__(self, work, tls=None, extra=""):
        """tls: (certificate path, key path) for Debian's login policy with ssl = required
        and a pop3s listener on self.secure_port; extra: more settings (@ROOT@ filled in)."""
        self.root = os.path.join(work, "dovecot")
        self.port = free_port()
        self.secure_port = free_port() if tls else None
        self.maildir = os.path.join(self.root, "mail", USER, "Maildir")
        for sub in ("run", "state"):
            os.makedirs(os.path.join(self.root, sub))
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(self.maildir, sub))
        os.chmod(work, 0o755)
        os.chmod(self.root, 0o755)
        # Dovecot refuses mail owned by root: as root the mail belongs to the system user
        # "mail", where files can be given to it (not in a user namespace, not without
        # CAP_CHOWN); otherwise everything runs as this user, with Dovecot's unprivileged settings.
        self.privileged = os.geteuid() == 0 and self.chown_mail(pwd.getpwnam("mail"))
        self.mail = pwd.getpwnam("mail") if self.privileged else pwd.getpwuid(os.geteuid())
        with open(os.path.join(ROOT, "tests", "support", "dovecot.conf.in")) as f:
            config = f.read()
        for key, value in (("ADDRESS", "127.0.0.1"), ("ROOT", self.root), ("UID", self.mail.pw_uid),
                           ("GID", self.mail.pw_gid), ("PORT", self.port)):
            config = config.replace("@%s@" % key, str(value))
        if not self.privileged:
            # Dovecot's own processes run as this user and group too.
            config += ("default_internal_user = %s\ndefault_internal_group = %s\ndefault_login_user = %s\n"
                       "service pop3-login {\n  chroot =\n}\n"
                       % (self.mail.pw_name, grp.getgrgid(self.mail.pw_gid).gr_name, self.mail.pw_name))
        if tls:
            config += ("ssl = required\nssl_cert = <%s\nssl_key = <%s\ndisable_plaintext_auth = yes\n"
                       "service pop3-login {\n  inet_listener pop3s {\n    address = 127.0.0.1\n"
                       "    port = %d\n    ssl = yes\n  }\n}\n" % (tls[0], tls[1], self.secure_port))
        config += extra.replace("@ROOT@", self.root)
        self.config = os.path.join(self.root, "dovecot.conf")
        with open(self.config, "w") as f:
            f.write(config)
        with open(os.path.join(self.root, "passwd"), "w") as f:
            f.write("%s:{PLAIN}%s:%d:%d::%s::\n" % (USER, PASSWORD, self.mail.pw_uid, self.mail.pw_gid,
                                                  os.path.join(self.root, "mail", USER)))
        subprocess.run(["/usr/sbin/dovecot", "-c", self.config], check=True)
        wait_for_port(self.port, b"+OK")

    def chown_mail(self, mail):
        try:
            for dirpath, _, _ in os.walk(os.path.join(self.root, "mail")):
                os.chown(dirpath, mail.pw_uid, mail.pw_gid)
        except OSError:
            return False
        return True

    def fill(self, messages):
        self.clear()
        self.fills = getattr(self, "fills", 0) + 1
        for i, message in enumerate(messages):
            # Names are never reused: Dovecot takes a reappearing name for a damaged mailbox.
            name = "%d.M%dF%dP%d.bench" % (1700000000 + i, i, self.fills, os.getpid())
            tmp = os.path.join(self.maildir, "tmp", name)
            with open(tmp, "wb") as f:
                f.write(message)
            if self.privileged:
                os.chown(tmp, self.mail.pw_uid, self.mail.pw_gid)
            os.rename(tmp, os.path.join(self.maildir, "new", name))
        # Dovecot rescans a Maildir folder when its mtime changed; a refill within the same
        # second as its last look would go unseen, so give each refill an mtime of its own.
        for sub in ("new", "cur"):
            os.utime(os.path.join(self.maildir, sub), (1_000_000_000 + self.fills,) * 2)

    def count(self):
        return sum(len(os.listdir(os.path.join(self.maildir, sub))) for sub in ("new", "cur"))

    def clear(self):
        for sub in ("new", "cur"):
            folder = os.path.join(self.maildir, sub)
            for name in os.listdir(folder):
                os.unlink(os.path.join(folder, name))

    def stop(self):
        with open(os.path.join(self.root, "run", "master.pid")) as f:
            os.kill(int(f.read()), signal.SIGTERM)


RAW_SINK = r'''
import asyncio, hashlib, json, sys

port, report = int(sys.argv[1]), sys.argv[2]


class MessageData:
    """The data of one message as it arrives: ends at CR LF "." CR LF, found across the borders
    of arriving pieces, and the "." that the sender put in front of every line beginning with
    one taken off again (RFC 5321, 4.5.2). Keeps a hash and the length of what is left, never the
    message: a piece is passed on as soon as no line end or terminator can straddle its end."""

    def __init__(self):
        self.carry = b"\r\n"  # the data starts at a line start
        self.skip = 2
        self.digest = hashlib.sha256()
        self.length = 0
        self.head = b""

    def feed(self, chunk):
        buf = self.carry + chunk
        end = buf.find(b"\r\n.\r\n")
        if end >= 0:
            self.emit(buf[:end + 2])
            return buf[end + 5:]
        cut = len(buf) - 4
        while cut > 0 and buf[cut - 1] in (10, 13):
            cut -= 1
        self.emit(buf[:max(cut, 0)])
        self.carry = buf[max(cut, 0):]
        return None

    def emit(self, part):
        part = part.replace(b"\r\n.", b"\r\n")
        skipped = min(self.skip, len(part))
        part, self.skip = part[skipped:], self.skip - skipped
        if len(self.head) < 200:
            self.head += part[:200]
        self.digest.update(part)
        self.length += len(part)


class Session(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport, self.lines, self.data = transport, b"", None
        transport.write(b"220 bench sink\r\n")

    def data_received(self, chunk):
        while chunk:
            if self.data is not None:
                rest = self.data.feed(chunk)
                if rest is None:
                    return
                with open(report, "a") as f:
                    f.write(json.dumps([self.data.length, self.data.digest.hexdigest(),
                                        self.data.head[:200].decode("latin-1")]) + "\n")
                self.data = None
                self.transport.write(b"250 kept\r\n")
                chunk = rest
                continue
            self.lines += chunk
            chunk = b""
            while self.data is None:
                end = self.lines.find(b"\r\n")
                if end < 0:
                    break
                line, self.lines = self.lines[:end], self.lines[end + 2:]
                self.command(line.upper())
            if self.data is not None:
                chunk, self.lines = self.lines, b""

    def command(self, line):
        if line.startswith(b"DATA"):
            self.data = MessageData()
            self.transport.write(b"354 go on\r\n")
        elif line.startswith(b"QUIT"):
            self.transport.write(b"221 bye\r\n")
            self.transport.close()
        else:
            self.transport.write(b"250 bench sink\r\n")


async def main():
    server = await asyncio.get_running_loop().create_server(Session, "127.0.0.1", port)
    await server.serve_forever()

asyncio.run(main())
'''


class SmtpSink:
    """A small SMTP server of the bench's own that keeps, of every message it accepts, the data
    as received with the dot-stuffing undone: its length and SHA-256 (and its first bytes, to
    show a mismatch), one JSON line a message. Postfix's smtp-sink cannot serve here: it drops
    the CRs, so a sender's line ends go unchecked."""

    def __init__(self, work):
        self.report = os.path.join(work, "sink.jsonl")
        open(self.report, "w").close()
        self.port = free_port()
        self.process = subprocess.Popen([sys.executable, "-c", RAW_SINK, str(self.port), self.report],
                                        stdin=subprocess.DEVNULL)
        wait_for_port(self.port, b"220")

    def received(self):
        import json
        with open(self.report) as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def clear(self):
        open(self.report, "w").close()

    def stop(self):
        self.process.terminate()
        self.process.wait()


def delivered_form(path, lf_file, always_adds_line_end):
    """(length, SHA-256) of what a server must keep of the file sent as one message: the text
    with CR LF line ends (an LF file's line ends made CR LF), and a CR LF at the end where the
    text has none there, or always for a sender that ends every text with one more CR LF."""
    key = (path, lf_file, always_adds_line_end, os.path.getmtime(path))
    if key not in DELIVERED:
        digest, length, tail = hashlib.sha256(), 0, b""
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 22), b""):
                if lf_file:
                    chunk = chunk.replace(b"\n", b"\r\n")
                digest.update(chunk)
                length += len(chunk)
                tail = (tail + chunk)[-2:]
        if always_adds_line_end or tail != b"\r\n":
            digest.update(b"\r\n")
            length += 2
        DELIVERED[key] = (length, digest.hexdigest())
    return DELIVERED[key]


DELIVERED = {}
LOAD = []  # the load average at the start and at the end of the run


def check_delivered(sink, wanted, timeout=60):
    """Every message arrived byte for byte: the kept (length, hash) pairs are those wanted."""
    deadline = time.time() + timeout
    while len(sink.received()) < len(wanted) and time.time() < deadline:
        time.sleep(0.02)
    received = sink.received()
    if len(received) != len(wanted):
        raise RuntimeError("the server received %d of %d" % (len(received), len(wanted)))
    missing = collections.Counter(wanted) - collections.Counter((r[0], r[1]) for r in received)
    if missing:
        raise RuntimeError("%d of %d messages not delivered byte for byte; the first as received: %r"
                           % (sum(missing.values()), len(wanted), received[0][2][:120]))


def message(number, size, line_end):
    head = ("From: sender@example.com%sTo: %s@example.org%sSubject: message %d%s%s"
            % (line_end, USER, line_end, number, line_end, line_end)).encode()
    body_line = (b"x" * 70) + line_end.encode()
    dot_line = (b".a line that starts with a dot") + line_end.encode()
    body = bytearray()
    while len(head) + len(body) < size:
        body += dot_line if len(body) % 4096 == 0 else body_line
    return head + bytes(body)


def timed(command, cwd=None, env=None, output=None):
    """Runs command under GNU time: (wall s, cpu s, peak MiB). The wall time is taken here
    with a finer clock than GNU time's hundredths of a second. output: a list that gets the
    command's standard output."""
    out = tempfile.NamedTemporaryFile(delete=False)
    out.close()
    full = ["/usr/bin/time", "-o", out.name, "-f", "%e %U %S %M"] + command
    started = time.perf_counter()
    result = subprocess.run(full, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - started
    with open(out.name) as f:
        fields = f.read().split()[-4:]
    os.unlink(out.name)
    if output is not None:
        output.append(result.stdout.decode(errors="replace"))
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (command[0], result.stderr.decode(errors="replace")[-500:]))
    _, user, system, rss = (float(x) for x in fields)
    return elapsed, user + system, rss / 1024.0


def normalized(data):
    return data.replace(b"\r\n", b"\n")


SUBJECT = re.compile(rb"^(Subject: message \d+)$", re.M)


def check_stored(files, messages, dovecot):
    """Every message stored exactly once with its bytes (tools may add trace headers in front
    and store LF or CR LF line ends), and the mailbox empty on the server."""
    stored = []
    for path in files:
        with open(path, "rb") as f:
            stored.append(normalized(f.read()).rstrip(b"\n"))
    wanted = [normalized(m).rstrip(b"\n") for m in messages]
    if len(stored) != len(wanted):
        raise RuntimeError("stored %d of %d messages" % (len(stored), len(wanted)))
    by_subject = collections.defaultdict(list)
    for s in stored:
        found = SUBJECT.search(s)
        if found:
            by_subject[found.group(1)].append(s)
    for m in wanted:
        subject = m.split(b"\n")[2]
        matches = by_subject.get(subject, [])
        if len(matches) != 1 or not matches[0].endswith(m[m.index(subject):]):
            raise RuntimeError("message %r not stored exactly once, byte for byte" % subject)
    deadline = time.time() + 10
    while dovecot.count() and time.time() < deadline:
        time.sleep(0.02)
    if dovecot.count():
        raise RuntimeError("%d messages left on the server" % dovecot.count())


# ---- Get Mail ---------------------------------------------------------------------------

def files_in(folder):
    return [os.path.join(d, n) for d, _, names in os.walk(folder) for n in names]


def get_tandemlark(dovecot, dest, count):
    result = timed([BENCH, "client", "get", str(dovecot.port), dest],
                   env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    inbox = os.path.join(dest, "Inbox")
    return result, [p for p in files_in(inbox) if not p.endswith("about.eml")]


def get_mpop(dovecot, dest, count):
    maildir = os.path.join(dest, "Maildir")
    for sub in ("new", "cur", "tmp"):
        os.makedirs(os.path.join(maildir, sub))
    conf = os.path.join(dest, "mpoprc")
    with open(conf, "w") as f:
        f.write("account bench\nhost 127.0.0.1\nport %d\nuser %s\npassword %s\nauth user\ntls off\n"
                "delivery maildir %s\nkeep off\nonly_new off\nreceived_header off\nuidls_file %s/uidls\n"
                % (dovecot.port, USER, PASSWORD, maildir, dest))
    os.chmod(conf, 0o600)
    return timed(["mpop", "-C", conf, "-q", "bench"]), files_in(maildir)


def get_fetchmail(dovecot, dest, count):
    out = os.path.join(dest, "out")
    os.makedirs(out)
    rc = os.path.join(dest, "fetchmailrc")
    with open(rc, "w") as f:
        f.write("poll 127.0.0.1 service %d protocol pop3 auth password user \"%s\" password \"%s\" "
                "sslproto '' no keep fetchall mda \"/bin/sh -c 'cat > $(mktemp -p %s)'\"\n"
                % (dovecot.port, USER, PASSWORD, out))
    os.chmod(rc, 0o600)
    env = dict(os.environ, HOME=dest)
    return timed(["fetchmail", "-f", rc, "--idfile", os.path.join(dest, "ids"), "--nosyslog", "-s"], env=env), files_in(out)


def get_getmail(dovecot, dest, count):
    maildir = os.path.join(dest, "Maildir") + "/"
    for sub in ("new", "cur", "tmp"):
        os.makedirs(os.path.join(maildir, sub))
    user = ""
    if os.geteuid() == 0:
        # getmail will not deliver as root; it delivers as this user instead.
        nobody = pwd.getpwnam("nobody")
        for d, _, _ in os.walk(dest):
            os.chown(d, nobody.pw_uid, nobody.pw_gid)
        user = "user = nobody\n"
    rc = os.path.join(dest, "getmailrc")
    with open(rc, "w") as f:
        f.write("[retriever]\ntype = SimplePOP3Retriever\nserver = 127.0.0.1\nport = %d\nusername = %s\n"
                "password = %s\n[destination]\ntype = Maildir\npath = %s\n%s[options]\ndelete = true\n"
                "read_all = true\nverbose = 0\ndelivered_to = false\nreceived = false\n"
                % (dovecot.port, USER, PASSWORD, maildir, user))
    return timed(["getmail", "--rcfile", rc, "--getmaildir", dest]), files_in(maildir)


def get_curl(dovecot, dest, count):
    # curl fetches each message by its URL, reusing one connection, then deletes them all
    # on a second connection.
    fetch = os.path.join(dest, "fetch.curl")
    delete = os.path.join(dest, "delete.curl")
    with open(fetch, "w") as f, open(delete, "w") as g:
        f.write('user = "%s:%s"\n' % (USER, PASSWORD))
        g.write('user = "%s:%s"\nrequest = "DELE"\nhead\n' % (USER, PASSWORD))
        for n in range(1, count + 1):
            f.write('url = "pop3://127.0.0.1:%d/%d"\noutput = "%s/%d.eml"\n' % (dovecot.port, n, dest, n))
            g.write('url = "pop3://127.0.0.1:%d/%d"\n' % (dovecot.port, n))
    script = "curl -sS -K %s && curl -sS -K %s" % (fetch, delete)
    result = timed(["/bin/sh", "-c", script])
    return result, [os.path.join(dest, "%d.eml" % n) for n in range(1, count + 1)]


GET_TOOLS = [("Tandemlark", get_tandemlark), ("mpop", get_mpop), ("fetchmail", get_fetchmail),
             ("getmail6", get_getmail), ("curl", get_curl)]


# ---- Send Mail --------------------------------------------------------------------------

def send_tandemlark(sink, outbox, files):
    return timed([BENCH, "client", "send", str(sink.port), outbox],
                 env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))


def send_msmtp(sink, outbox, files):
    # msmtp sends one message per run; the loop is part of what is timed.
    script = ("for f in %s/*.eml; do msmtp --host=127.0.0.1 --port=%d --auth=off --tls=off "
              "--set-date-header=off --set-msgid-header=off "
              "--from=sender@example.com %s@example.org < \"$f\" || exit 1; done" % (outbox, sink.port, USER))
    return timed(["/bin/sh", "-c", script])


def send_curl(sink, outbox, files):
    config = os.path.join(outbox, "..", "send.curl")
    with open(config, "w") as f:
        f.write('mail-from = "sender@example.com"\nmail-rcpt = "%s@example.org"\n' % USER)
        for path in files:
            f.write('url = "smtp://127.0.0.1:%d"\nupload-file = "%s"\n' % (sink.port, path))
    return timed(["curl", "-sS", "-K", config])


def send_smtp_source(sink, outbox, files):
    # smtp-source sends the same file again and again on one connection. It reads the file as
    # lines of text and ends each with CR LF itself, so it is given the LF form (fed a CR LF
    # file it sends every line as CR CR LF).
    return timed(["/usr/sbin/smtp-source", "-d", "-s", "1", "-m", str(len(files)), "-M", "[127.0.0.1]",
                  "-f", "sender@example.com", "-t", "%s@example.org" % USER, "-F", files[0],
                  "127.0.0.1:%d" % sink.port])


SEND_TOOLS = [("Tandemlark", send_tandemlark), ("msmtp", send_msmtp), ("curl", send_curl),
              ("smtp-source", send_smtp_source)]

# The form each sender is given its messages in: Tandemlark and curl send a file's bytes as
# they are (so the file holds CR LF line ends); msmtp, a sendmail stand-in, and smtp-source
# read lines of text and end each with CR LF themselves (so theirs holds LF line ends).
# Tandemlark and smtp-source end every text with one more CR LF (the text's own line end,
# then CR LF "." CR LF); curl and msmtp add a CR LF only where the text does not end with one.
LF_SENDERS = {"msmtp", "smtp-source"}
ADDS_LINE_END = {"Tandemlark", "smtp-source"}


# ---- Over TLS ---------------------------------------------------------------------------

class TestCa:
    """A CA and a server certificate for 127.0.0.1 (an IP subjectAltName), made with openssl."""

    def __init__(self, work):
        folder = os.path.join(work, "pki")
        os.makedirs(folder)
        self.ca = os.path.join(folder, "ca.pem")
        self.certificate = os.path.join(folder, "server.pem")
        self.key = os.path.join(folder, "server.key")
        ca_key = os.path.join(folder, "ca.key")
        request = os.path.join(folder, "server.csr")
        extensions = os.path.join(folder, "server.ext")
        with open(extensions, "w") as f:
            f.write("subjectAltName = IP:127.0.0.1\nbasicConstraints = CA:FALSE\n"
                    "keyUsage = digitalSignature, keyEncipherment\nextendedKeyUsage = serverAuth\n")
        for command in (
                ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", ca_key, "-out", self.ca, "-days", "2", "-subj", "/CN=Tandemlark bench CA"],
                ["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", self.key, "-out", request, "-subj", "/CN=127.0.0.1"],
                ["x509", "-req", "-in", request, "-CA", self.ca, "-CAkey", ca_key, "-CAcreateserial",
                 "-days", "2", "-sha256", "-extfile", extensions, "-out", self.certificate]):
            subprocess.run(["openssl"] + command, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        # Dovecot's login processes read the key as the user they run as.
        for path in (folder, self.certificate, self.key):
            os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)
        self.unshare = ["unshare", "--mount", "--propagation", "private"]
        if os.geteuid() != 0:
            self.unshare[1:1] = ["--user", "--map-current-user", "--keep-caps"]
        self.system_store = self.make_system_store(os.path.join(work, "etc-ssl-certs"))

    def make_system_store(self, copy):
        """A copy of /etc/ssl/certs with the CA added as update-ca-certificates would add it:
        hashed for OpenSSL's lookup and appended to the bundle. None where the copy cannot be
        mounted over the real folder (no mount namespace for this user)."""
        if os.environ.get("TLS_TRUST") == "seam":
            return None
        subprocess.run(["cp", "-R", "-P", "/etc/ssl/certs/.", copy], check=True)
        shutil.copy(self.ca, os.path.join(copy, "tandemlark-bench-ca.pem"))
        subprocess.run(["openssl", "rehash", copy], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        # The copied bundle may be a link into the machine's own files: write a file of the
        # copy's own, never append through the link.
        bundle = os.path.join(copy, "ca-certificates.crt")
        with open(bundle, "rb") as f:
            certificates = f.read()
        os.unlink(bundle)
        with open(self.ca, "rb") as ca, open(bundle, "xb") as f:
            f.write(certificates + ca.read())
        probe = subprocess.run(self.unshare + ["/bin/sh", "-c", 'mount --bind "$0" /etc/ssl/certs && '
                                               'openssl verify -no-CAfile -no-CAstore -CApath /etc/ssl/certs "$1"',
                                               copy, self.certificate],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return copy if probe.returncode == 0 else None


TLS_SMTP_SERVER = r"""
import asyncio, os, signal, ssl, sys
from aiosmtpd.smtp import SMTP, AuthResult

folder, certificate, key, user, password = sys.argv[1:6]

class Store:
    count = 0
    async def handle_DATA(self, server, session, envelope):
        Store.count += 1
        path = os.path.join(folder, "%d.eml" % Store.count)
        with open(path + ".tmp", "wb") as out:
            out.write(envelope.original_content)
        os.rename(path + ".tmp", path)
        return "250 OK"

def authenticate(server, session, envelope, mechanism, data):
    ok = data.login == user.encode() and data.password == password.encode()
    return AuthResult(success=ok)

async def main():
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(certificate, key)
    loop = asyncio.get_running_loop()
    # Implicit TLS (the smtps form): every byte is on TLS, so logins over it are required.
    server = await loop.create_server(
        lambda: SMTP(Store(), hostname="tls.bench", data_size_limit=200 << 20,
                     authenticator=authenticate, auth_required=True, auth_require_tls=False),
        "127.0.0.1", 0, ssl=context)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    await stop.wait()
    server.close()

asyncio.run(main())
"""


class TlsSmtpServer:
    """aiosmtpd on implicit TLS with AUTH PLAIN and LOGIN required, storing each message."""

    name = "aiosmtpd on implicit TLS with AUTH required"

    def __init__(self, work, pki):
        self.dumps = os.path.join(work, "tls-sink")
        os.makedirs(self.dumps)
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-c", TLS_SMTP_SERVER, self.dumps, pki.certificate, pki.key, USER, PASSWORD],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode()
        if not line.startswith("PORT "):
            raise RuntimeError("the TLS SMTP server did not start")
        self.port = int(line.split()[1])

    def received(self):
        return [os.path.join(self.dumps, n) for n in os.listdir(self.dumps) if n.endswith(".eml")]

    def clear(self):
        for name in os.listdir(self.dumps):
            os.unlink(os.path.join(self.dumps, name))

    def stop(self):
        self.process.terminate()
        self.process.wait()


def trusting(command, pki):
    """command with the test CA trusted as a user trusts one: system-wide, in a copy of
    /etc/ssl/certs bind-mounted over the real one in a mount namespace of the command's own,
    so the program finds it where it finds every other authority and nothing of the machine
    changes. Where no mount namespace can be made, the CA goes through the bench client's
    seam of the connection instead (see TLS_TRUST)."""
    if pki.system_store:
        return pki.unshare + ["/bin/sh", "-c", 'mount --bind "$0" /etc/ssl/certs && exec "$@"',
                              pki.system_store] + command
    return command + [pki.ca]


POSTFIX_MAIN_CF = """compatibility_level = 3.6
queue_directory = @ROOT@/queue
data_directory = @ROOT@/data
mail_owner = postfix
setgid_group = postdrop
maillog_file = @ROOT@/data/postfix.log
maillog_file_prefixes = @ROOT@
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = submit.bench.test
mydomain = bench.test
mydestination =
alias_maps =
alias_database =
# No network is trusted: only a client that has logged in may relay.
mynetworks = 192.0.2.1/32
relayhost = [127.0.0.1]:@RELAY@
smtp_tls_security_level = none
biff = no
smtpd_tls_cert_file = @CERT@
smtpd_tls_key_file = @KEY@
smtpd_tls_security_level = may
smtpd_tls_auth_only = yes
smtpd_sasl_type = dovecot
smtpd_sasl_path = @AUTH@
smtpd_sasl_auth_enable = yes
smtpd_relay_restrictions = permit_sasl_authenticated, reject
smtpd_recipient_restrictions = permit_sasl_authenticated, reject
"""

POSTFIX_MASTER_CF = """127.0.0.1:@SMTPS@ inet n - n - - smtpd -o smtpd_tls_wrappermode=yes
pickup    unix  n - n 60   1 pickup
cleanup   unix  n - n -    0 cleanup
qmgr      unix  n - n 300  1 qmgr
tlsmgr    unix  - - n 1000? 1 tlsmgr
rewrite   unix  - - n -    - trivial-rewrite
bounce    unix  - - n -    0 bounce
defer     unix  - - n -    0 bounce
trace     unix  - - n -    0 bounce
verify    unix  - - n -    1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n -    - proxymap
smtp      unix  - - n -    - smtp
relay     unix  - - n -    - smtp
showq     unix  n - n -    - showq
error     unix  - - n -    - error
retry     unix  - - n -    - error
discard   unix  - - n -    - discard
anvil     unix  - - n -    1 anvil
scache    unix  - - n -    1 scache
postlog   unix-dgram n - n - 1 postlogd
"""


class SubmissionPostfix:
    """A private Postfix (root only: its master needs it) with implicit TLS on one port, logins
    through Dovecot's auth socket, relaying only for logged-in clients to smtp-sink, which
    counts what arrives."""

    name = "a private Postfix (smtpd_tls_wrappermode = yes, SASL through Dovecot's auth socket, relaying to smtp-sink)"

    def __init__(self, work, pki, auth_socket, settings=""):
        """settings: more lines for main.cf."""
        self.root = os.path.join(work, "postfix")
        self.sink = SmtpSink(work)
        self.port = free_port()
        for sub in ("conf", "queue", "data"):
            os.makedirs(os.path.join(self.root, sub))
        os.chmod(self.root, 0o755)
        postfix = pwd.getpwnam("postfix")
        os.chown(os.path.join(self.root, "data"), postfix.pw_uid, postfix.pw_gid)
        values = {"ROOT": self.root, "CERT": pki.certificate, "KEY": pki.key, "AUTH": auth_socket,
                  "RELAY": str(self.sink.port), "SMTPS": str(self.port)}
        for name, text in (("main.cf", POSTFIX_MAIN_CF + settings), ("master.cf", POSTFIX_MASTER_CF)):
            for key, value in values.items():
                text = text.replace("@%s@" % key, value)
            with open(os.path.join(self.root, "conf", name), "w") as f:
                f.write(text)
        started = subprocess.run(["/usr/sbin/postfix", "-c", os.path.join(self.root, "conf"), "start"],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if started.returncode != 0:
            self.sink.stop()
            raise RuntimeError("postfix start failed: %s" % started.stdout.decode(errors="replace")[-500:])
        self.running = True
        deadline = time.time() + 15
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2):
                    return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("Postfix does not listen on port %d" % self.port)

    def received(self):
        return self.sink.received()

    def clear(self):
        self.sink.clear()

    def stop(self):
        if self.running:
            self.running = False
            subprocess.run(["/usr/sbin/postfix", "-c", os.path.join(self.root, "conf"), "stop"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.sink.stop()


def postfix_usable():
    try:
        pwd.getpwnam("postfix")
    except KeyError:
        return False
    return os.geteuid() == 0 and os.path.exists("/usr/sbin/postfix") and os.environ.get("TLS_SMTP") != "aiosmtpd"


def get_tandemlark_tls(dovecot, dest, count, pki):
    result = timed(trusting([BENCH, "client", "get", str(dovecot.port), dest,
                             "pop3s://127.0.0.1:%d" % dovecot.secure_port], pki),
                   env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    inbox = os.path.join(dest, "Inbox")
    return result, [p for p in files_in(inbox) if not p.endswith("about.eml")]


def get_mpop_tls(dovecot, dest, count, pki, settings=""):
    maildir = os.path.join(dest, "Maildir")
    for sub in ("new", "cur", "tmp"):
        os.makedirs(os.path.join(maildir, sub))
    conf = os.path.join(dest, "mpoprc")
    with open(conf, "w") as f:
        f.write("account bench\nhost 127.0.0.1\nport %d\nuser %s\npassword %s\nauth user\ntls on\n"
                "tls_starttls off\ntls_trust_file %s\ndelivery maildir %s\nkeep off\nonly_new off\n"
                "received_header off\nuidls_file %s/uidls\n%s"
                % (dovecot.secure_port, USER, PASSWORD, pki.ca, maildir, dest, settings))
    os.chmod(conf, 0o600)
    return timed(["mpop", "-C", conf, "-q", "bench"]), files_in(maildir)


def get_curl_tls(dovecot, dest, count, pki):
    # As in the plain form: each message by its URL on one connection, then DELE on a second.
    fetch = os.path.join(dest, "fetch.curl")
    delete = os.path.join(dest, "delete.curl")
    with open(fetch, "w") as f, open(delete, "w") as g:
        for config in (f, g):
            config.write('user = "%s:%s"\ncacert = "%s"\n' % (USER, PASSWORD, pki.ca))
        g.write('request = "DELE"\nhead\n')
        for n in range(1, count + 1):
            f.write('url = "pop3s://127.0.0.1:%d/%d"\noutput = "%s/%d.eml"\n' % (dovecot.secure_port, n, dest, n))
            g.write('url = "pop3s://127.0.0.1:%d/%d"\n' % (dovecot.secure_port, n))
    script = "curl -sS -K %s && curl -sS -K %s" % (fetch, delete)
    result = timed(["/bin/sh", "-c", script])
    return result, [os.path.join(dest, "%d.eml" % n) for n in range(1, count + 1)]


def send_tandemlark_tls(server, outbox, files, pki):
    return timed(trusting([BENCH, "client", "send", str(server.port), outbox,
                           "smtps://127.0.0.1:%d" % server.port], pki),
                 env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))


def send_curl_tls(server, outbox, files, pki):
    config = os.path.join(outbox, "..", "send-tls.curl")
    with open(config, "w") as f:
        f.write('mail-from = "sender@example.com"\nmail-rcpt = "%s@example.org"\nuser = "%s:%s"\n'
                'cacert = "%s"\n' % (USER, USER, PASSWORD, pki.ca))
        for path in files:
            f.write('url = "smtps://127.0.0.1:%d"\nupload-file = "%s"\n' % (server.port, path))
    return timed(["curl", "-sS", "-K", config])


GET_TLS_TOOLS = [("Tandemlark", get_tandemlark_tls), ("mpop", get_mpop_tls), ("curl", get_curl_tls)]
SEND_TLS_TOOLS = [("Tandemlark", send_tandemlark_tls), ("curl", send_curl_tls)]


def alternate(tools, run):
    return tools[run % len(tools):] + tools[:run % len(tools)]


def measure_tls(work):
    results = []
    load = os.getloadavg()[0]
    os.chmod(work, 0o755)  # Dovecot's own processes reach the mail below it
    work = os.path.join(work, "tls")
    os.makedirs(work)
    pki = TestCa(work)
    print("Tandemlark trusts the test CA through %s" % (
        "the system store (bind-mounted copy)" if pki.system_store else "its connection's seam"), flush=True)
    use_postfix = postfix_usable()
    auth = "service auth {\n  unix_listener @ROOT@/auth-postfix {\n    mode = 0666\n  }\n}\n"
    dovecot = Dovecot(work, tls=(pki.certificate, pki.key), extra=auth if use_postfix else "")
    server = None
    try:
        for title, count, size in (("Get Mail 1000 x 4 KB over TLS", 1000, 4096),
                                   ("Get Mail 1 x 50 MB over TLS", 1, 50 << 20)):
            messages = [message(i, size, "\n") for i in range(count)]
            samples = {name: [] for name, _ in GET_TLS_TOOLS}
            for run in range(RUNS):
                for name, tool in alternate(GET_TLS_TOOLS, run):
                    dest = tempfile.mkdtemp(dir=work)
                    dovecot.fill(messages)
                    result, files = tool(dovecot, dest, count, pki)
                    try:
                        check_stored(files, messages, dovecot)
                    except RuntimeError as error:
                        raise RuntimeError("%s: %s" % (name, error))
                    samples[name].append(result)
                    shutil.rmtree(dest)
                print("  %s: run %d of %d" % (title, run + 1, RUNS), flush=True)
            results.append((title, {n: summarize(s) for n, s in samples.items()}))

        if use_postfix:
            server = SubmissionPostfix(work, pki, os.path.join(dovecot.root, "auth-postfix"))
        else:
            server = TlsSmtpServer(work, pki)
        title, count, size = "Send Mail 1000 x 4 KB over TLS with login", 1000, 4096
        outbox = os.path.join(work, "outbox-tls")
        os.makedirs(outbox)
        files = []
        for i in range(count):
            path = os.path.join(outbox, "%05d.eml" % i)
            with open(path, "wb") as f:
                f.write(message(i, size, "\r\n"))
            files.append(path)
        samples = {name: [] for name, _ in SEND_TLS_TOOLS}
        for run in range(RUNS):
            for name, tool in alternate(SEND_TLS_TOOLS, run):
                server.clear()
                result = tool(server, outbox, files, pki)
                deadline = time.time() + 60  # Postfix relays from its queue after the client is done
                while len(server.received()) < count and time.time() < deadline:
                    time.sleep(0.02)
                if len(server.received()) != count:
                    raise RuntimeError("%s: the server received %d of %d" % (name, len(server.received()), count))
                samples[name].append(result)
                log = os.path.join(outbox, "smtp.log")
                if os.path.exists(log):
                    with open(log, "rb") as f:
                        if PASSWORD.encode() in f.read():
                            raise RuntimeError("%s: the password is in smtp.log" % name)
                    os.unlink(log)
            print("  %s: run %d of %d" % (title, run + 1, RUNS), flush=True)
        results.append((title, {n: summarize(s) for n, s in samples.items()}))
    finally:
        dovecot.stop()
        if server:
            server.stop()
    return results, trust_words(pki), (load, os.getloadavg()[0]), server.name


TLS_HEADING = "## Over TLS"


def scenario_table(heading, tools):
    """One scenario's table: each tool's medians, and Tandemlark's wall time over the tool's."""
    ours = tools.get("Tandemlark")
    lines = [heading, "", "| Tool | Wall (s) | CPU (s) | Peak memory (MiB) | Spread (s) | Tandemlark / tool |",
             "|---|---|---|---|---|---|"]
    for name, s in tools.items():
        ratio = "" if name == "Tandemlark" else "%.2f" % (ours["wall"] / s["wall"])
        lines.append("| %s | %.3f | %.3f | %.1f | %.3f to %.3f | %s |" % (
            name, s["wall"], s["cpu"], s["rss"], s["min"], s["max"], ratio))
    return lines + [""]


def tls_section(results, trust, load, smtp_server):
    """The report's section on the secure sessions: how they were measured, then a table a
    scenario in the report's form."""
    intro = ("The secure sessions, on TLS from the first byte: Dovecot with `ssl = required` and "
             "Debian's `disable_plaintext_auth = yes` for Get Mail (pop3s://), %s for Send Mail "
             "(smtps://, a login with AUTH PLAIN). The certificates come from a CA made by the bench; mpop gets it as "
             "`tls_trust_file`, curl as `--cacert`, and Tandemlark, which has no such option, %s. "
             "%s `scripts/bench --tls` measures these alone and rewrites this section only."
             % (smtp_server, trust, load_words(load)))
    lines = [TLS_HEADING, ""] + textwrap.wrap(intro, 95) + [""]
    for title, tools in results:
        lines += scenario_table("### " + title, tools)
    return lines


def load_words(load):
    """load: the load average when the run began and when it ended."""
    if max(load) > 1.5:
        return ("The machine was shared with other work, such as other builds (load average %.1f "
                "when the run began, %.1f when it ended), which slows every tool." % load)
    return "Load average when the run began: %.1f; when it ended: %.1f." % load


def trust_words(pki):
    if pki.system_store:
        return ("finds it in the system's store: a copy of /etc/ssl/certs with the CA added (hashed and "
                "in ca-certificates.crt), bind-mounted over the real one in a mount namespace of each "
                "Tandemlark run's own (`unshare`), as `update-ca-certificates` would add it")
    return "gets it through the bench client's seam of the connection (no mount namespace here)"


def replace_tls_section(path_md, section):
    replace_section(path_md, TLS_HEADING, section)


def startup(mode):
    return timed([BENCH, mode], env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))


# ---- Large mail over TLS ----------------------------------------------------------------

LARGE_TLS_HEADING = "## Large mail over TLS"
SLOW_SERVER = os.path.join(ROOT, "tests", "support", "slow_smtp_server.py")
SLOW_RATE_MIB = float(os.environ.get("BENCH_SLOW_MIB_PER_S", "32"))
LARGE_SEND_MIB = int(os.environ.get("BENCH_LARGE_SEND_MIB", "1024"))
LARGE_GET_MIB = int(os.environ.get("BENCH_LARGE_GET_MIB", "300"))
# Short reply waits (the sessions' test seam): one that ran out while the server was still
# reading would end the run with a box, and the run would count as failed.
REPLY_WAIT_MS = 2000


class SlowServer:
    """tests/support/slow_smtp_server.py: reads at most SLOW_RATE_MIB a second, keeps of each
    message the length and SHA-256 of its data as received, the dot-stuffing undone."""

    def __init__(self, mode, pki):
        self.process = subprocess.Popen(
            [sys.executable, SLOW_SERVER, mode, str(int(SLOW_RATE_MIB * (1 << 20))), "127.0.0.1",
             pki.certificate, pki.key], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        line = self.process.stdout.readline().decode()
        if not line.startswith("PORT "):
            raise RuntimeError("the slow SMTP server did not start")
        self.port = int(line.split()[1])

    def one_client(self):
        """What the server said of its latest client: [(length, sha256)] of its messages."""
        messages = []
        while True:
            words = self.process.stdout.readline().decode().split()
            if not words or words[0] in ("DATA-COMMANDS", "CLIENT-FAILED"):
                return messages if words and words[0] == "DATA-COMMANDS" else None
            if words[0] == "MESSAGE":
                messages.append((int(words[1]), words[2]))

    def stop(self):
        self.process.terminate()
        self.process.wait()


def text_file(path, size):
    """A message of size bytes of ordinary CR LF lines of every length up to 998, one in seven
    beginning with "." (stuffed on the wire): real data, unlike a sparse file's hole."""
    with open(path, "wb") as f:
        f.write(b"From: sender@example.com\r\nTo: %s@example.org\r\nSubject: large\r\n\r\n" % USER.encode())
        block, line, written = bytearray(), 0, f.tell()
        while written < size:
            while len(block) < 1 << 20:
                block += (b"." if line % 7 == 0 else b"") + bytes([97 + line % 26]) * (line * 37 % 997) + b"\r\n"
                line += 1
            chunk = bytes(block[:size - written])
            block = block[len(chunk):]
            f.write(chunk)
            written += len(chunk)
        if written and chunk.endswith(b"\r"):  # end on a whole line break
            f.write(b"\n")


def measured_line(output):
    """(idle MiB, peak MiB, longest pause ms) from a bench client's "measured" line."""
    for line in output.splitlines():
        if line.startswith("measured "):
            return tuple(float(x) for x in line.split()[1:4])
    raise RuntimeError("the bench client printed no measurement")


def large_send_tandemlark(url, outbox, pki):
    output = []
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TANDEMLARK_BENCH_MEASURE="1",
               TANDEMLARK_BENCH_REPLY_WAIT_MS=str(REPLY_WAIT_MS))
    port = url.rsplit(":", 1)[1]
    result = timed(trusting([BENCH, "client", "send", port, outbox, url], pki), env=env, output=output)
    return result, measured_line(output[0])


def large_send_curl(url, outbox, pki):
    path = os.path.join(outbox, "big.eml")
    config = os.path.join(outbox, "..", "large-send.curl")
    with open(config, "w") as f:
        f.write('mail-from = "sender@example.com"\nmail-rcpt = "%s@example.org"\nuser = "%s:%s"\n'
                'cacert = "%s"\nupload-file = "%s"\n' % (USER, USER, PASSWORD, pki.ca, path))
        # submission://: STARTTLS on the plain port, required
        if url.startswith("submission://"):
            f.write('url = "smtp://%s"\nssl-reqd\n' % url.split("://", 1)[1])
        else:
            f.write('url = "%s"\n' % url)
    return timed(["curl", "-sS", "-K", config]), None


def large_get_tandemlark(dovecot, dest, pki):
    output = []
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TANDEMLARK_BENCH_MEASURE="1")
    result = timed(trusting([BENCH, "client", "get", str(dovecot.port), dest,
                             "pop3s://127.0.0.1:%d" % dovecot.secure_port], pki), env=env, output=output)
    inbox = os.path.join(dest, "Inbox")
    return result, measured_line(output[0]), [p for p in files_in(inbox) if not p.endswith("about.eml")]


def large_row(title, name, samples, idle):
    """samples: [((wall, cpu, rss), measured or None)]."""
    walls = [r[0] for r, _ in samples]
    measured = [m for _, m in samples if m]
    if measured:
        idle = statistics.median(m[0] for m in measured)
        peak = statistics.median(m[1] for m in measured)
        pauses = [m[2] for m in measured]
        pause = "%.1f (%.1f to %.1f)" % (statistics.median(pauses), min(pauses), max(pauses))
        growth = [m[1] - m[0] for m in measured]
        spread = "%.1f to %.1f" % (min(growth), max(growth))
    else:
        peak = statistics.median(r[2] for r, _ in samples)
        growth = [r[2] - idle for r, _ in samples]
        spread = "%.1f to %.1f" % (min(growth), max(growth))
        pause = "none (blocks; no window)"
    return "| %s | %s | %d | %.2f (%.2f to %.2f) | %.1f | %.1f | %.1f (%s) | %s |" % (
        title, name, len(samples), statistics.median(walls), min(walls), max(walls), idle, peak,
        peak - idle, spread, pause)


def measure_large_tls(work):
    """1 GiB of real data to a slowly reading server over smtp://, smtps:// and submission://,
    and a 300 MiB pop3s:// download: Tandemlark (its own idle and peak memory and the longest
    pause of its event loop, from its bench client) beside curl (GNU time's peak, idle from
    curl --version)."""
    load = [os.getloadavg()[0]]
    runs = BIG_RUNS
    os.chmod(work, 0o755)
    work = os.path.join(work, "large-tls")
    os.makedirs(work)
    pki = TestCa(work)
    curl_idle = statistics.median(idle_peak(["curl", "--version"]) for _ in range(3))
    rows = []
    outbox = os.path.join(work, "outbox")
    os.makedirs(outbox)
    path = os.path.join(outbox, "big.eml")
    text_file(path, LARGE_SEND_MIB << 20)
    wanted = delivered_form(path, False, True)
    for scheme, mode in (("smtp", "plain"), ("smtps", "smtps"), ("submission", "submission")):
        title = "Send Mail 1 x %d MiB to a server reading %g MiB/s, %s://" % (LARGE_SEND_MIB, SLOW_RATE_MIB, scheme)
        if ONLY not in title:
            continue
        server = SlowServer(mode, pki)
        url = "%s://127.0.0.1:%d" % (scheme, server.port)
        tools = [("Tandemlark", large_send_tandemlark), ("curl", large_send_curl)]
        samples = {name: [] for name, _ in tools}
        try:
            for run in range(runs):
                for name, tool in alternate(tools, run):
                    result = tool(url, outbox, pki)
                    received = server.one_client()
                    if received != [wanted]:
                        raise RuntimeError("%s over %s: the server kept %r, not %r" % (name, scheme, received, wanted))
                    samples[name].append(result)
                    log = os.path.join(outbox, "smtp.log")
                    if os.path.exists(log):
                        os.unlink(log)
                print("  %s: run %d of %d" % (title, run + 1, runs), flush=True)
        finally:
            server.stop()
        rows += [large_row(title, name, samples[name], curl_idle) for name, _ in tools]
    shutil.rmtree(outbox)

    title = "Get Mail 1 x %d MiB over pop3s://" % LARGE_GET_MIB
    if ONLY in title:
        dovecot = Dovecot(work, tls=(pki.certificate, pki.key))
        try:
            big = message(0, LARGE_GET_MIB << 20, "\n")
            tools = [("Tandemlark", lambda dest: large_get_tandemlark(dovecot, dest, pki)),
                     ("curl", lambda dest: get_curl_tls(dovecot, dest, 1, pki) + (None,))]
            samples = {name: [] for name, _ in tools}
            for run in range(runs):
                for name, tool in alternate(tools, run):
                    dest = tempfile.mkdtemp(dir=work)
                    dovecot.fill([big])
                    if name == "curl":
                        result, files, measured = tool(dest)
                    else:
                        result, measured, files = tool(dest)
                    check_stored(files, [big], dovecot)
                    samples[name].append((result, measured))
                    shutil.rmtree(dest)
                print("  %s: run %d of %d" % (title, run + 1, runs), flush=True)
        finally:
            dovecot.stop()
        rows += [large_row(title, name, samples[name], curl_idle) for name, _ in tools]
    load.append(os.getloadavg()[0])
    return rows, tuple(load), trust_words(pki)


def large_tls_section(rows, load, trust):
    intro = ("A message far larger than any buffer, sent to a server that reads it slower than the "
             "program can read, encrypt and send it (tests/support/slow_smtp_server.py, %g MiB/s, "
             "with a 128 KiB receive buffer; it keeps a SHA-256 of the data as received, checked "
             "against the file for every run), and a large download over TLS from Dovecot. The "
             "message is %d MiB of real data (lines of every length, one in seven beginning with "
             "\".\"), not a sparse file. Tandemlark runs its bench client (the window, offscreen) "
             "with every SMTP reply wait cut to %d ms through the sessions' test seam, so a wait that "
             "ran out while the server was still reading would have failed the run; idle is its "
             "resident memory just before the click, peak its peak after it, the longest pause the "
             "longest gap of a 5 ms probe timer on the window's event loop (target: peak at most "
             "idle + 16 MiB, pause at most 50 ms). curl's idle is `curl --version`, its peak GNU "
             "time's. Medians of %d runs, the spread in brackets. The CA: curl gets it as "
             "`--cacert`; Tandemlark %s. %s `scripts/bench --large-tls` measures these alone and "
             "rewrites this section only."
             % (SLOW_RATE_MIB, LARGE_SEND_MIB, REPLY_WAIT_MS, BIG_RUNS, trust, load_words(load)))
    return ([LARGE_TLS_HEADING, ""] + textwrap.wrap(intro, 95) + ["",
            "| Scenario | Tool | Runs | Wall (s) | Idle (MiB) | Peak (MiB) | Peak - idle (MiB) | Longest pause (ms) |",
            "|---|---|---|---|---|---|---|---|"] + rows + [""])


def replace_section(path_md, heading, section):
    """Puts section in place of the report's section under heading (or before Durability),
    leaving every other line of the report as it is."""
    with open(path_md) as f:
        lines = f.read().split("\n")
    if heading in lines:
        start = lines.index(heading)
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    else:
        start = end = next(i for i, line in enumerate(lines) if line.startswith("## Durability"))
    lines[start:end] = section
    with open(path_md, "w") as f:
        f.write("\n".join(lines))


# ---- Round trips and large mail over TLS ------------------------------------------------

TLS_RTT_HEADING = "## Round trips and large mail over TLS"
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

COUNTING_RELAY = r'''
import asyncio, json, sys

target, delay, stats = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
# A client piece that follows server bytes and comes at least 3/4 of a round trip after the
# client's previous piece waited for those bytes: one turn-around. Pieces a pipelining client
# sends while replies stream in come sooner than that and are not counted. The same is counted
# the other way (a server piece after client bytes, 3/4 of a round trip after the server's
# previous one), and a connection's count is the larger: a client that refills its window of
# commands at once after a reply sends without a gap of its own, but the server then waits.
TURN_GAP = 1.5 * delay


def record(entry):
    with open(stats, "a") as f:
        f.write(json.dumps(entry) + "\n")


class Direction:
    def __init__(self):
        self.turns, self.bytes, self.last, self.answered = 0, 0, None, False

    def piece(self, now, size):
        if self.answered and (self.last is None or now - self.last >= TURN_GAP):
            self.turns += 1
        self.last, self.answered = now, False
        self.bytes += size


class Counts:
    def __init__(self):
        self.up, self.down = Direction(), Direction()

    def from_client(self, now, size):
        self.up.piece(now, size)
        self.down.answered = True

    def from_server(self, now, size):
        self.down.piece(now, size)
        self.up.answered = True

    def entry(self):
        return {"turns": max(self.up.turns, self.down.turns), "client_turns": self.up.turns,
                "server_turns": self.down.turns, "up": self.up.bytes, "down": self.down.bytes}


# What may wait in one direction: a fast sender is held back rather than buffered. Counted in
# bytes, not pieces, so that a stream of small TLS records gets the same bandwidth as one of
# large ones (4 MiB a half round trip: 400 MiB/s at 10 ms).
WAITING_BYTES = 4 << 20


async def carry(reader, writer, seen):
    """Passes on what reader yields, each piece delay seconds after it arrived, in order."""
    loop = asyncio.get_running_loop()
    waiting = asyncio.Queue()
    room = asyncio.Event()
    room.set()
    queued = [0]

    async def take():
        while True:
            await room.wait()
            try:
                piece = await reader.read(65536)
            except OSError:
                piece = b""
            now = loop.time()
            if piece:
                seen(now, len(piece))
            queued[0] += len(piece)
            if queued[0] >= WAITING_BYTES:
                room.clear()
            waiting.put_nowait((now + delay, piece))
            if not piece:
                return

    async def give():
        broken = False
        while True:
            due, piece = await waiting.get()
            if not piece:
                if not broken and writer.can_write_eof():
                    try:
                        writer.write_eof()
                    except OSError:
                        pass
                return
            if not broken:  # else the other side is gone: drain what is left
                await asyncio.sleep(max(0.0, due - loop.time()))
                try:
                    writer.write(piece)
                    await writer.drain()
                except OSError:
                    broken = True
            queued[0] -= len(piece)
            if queued[0] < WAITING_BYTES:
                room.set()

    await asyncio.gather(take(), give())


async def relay(client_reader, client_writer):
    record({"open": 1})
    counts = Counts()
    try:
        # A TCP handshake over the link costs a round trip before the first byte can go.
        await asyncio.sleep(2 * delay)
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(carry(client_reader, server_writer, counts.from_client),
                             carry(server_reader, client_writer, counts.from_server))
        client_writer.close()
        server_writer.close()
    finally:
        record(counts.entry())


async def main():
    server = await asyncio.start_server(relay, "127.0.0.1", 0)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()

asyncio.run(main())
'''


class CountingRelay:
    """The bench's delaying relay in front of one server: each piece passed on half a round
    trip after it arrived, both ways, in order; a new connection held one round trip, as a
    TCP handshake would be; every connection's turn-arounds (a client waiting for the server)
    and bytes counted."""

    def __init__(self, target_port, round_trip, work):
        self.stats = os.path.join(work, "relay-%d.jsonl" % target_port)
        self.clear()
        self.process = subprocess.Popen([sys.executable, "-c", COUNTING_RELAY, str(target_port),
                                         str(round_trip / 2), self.stats],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        line = self.process.stdout.readline().decode()
        if not line.startswith("PORT "):
            raise RuntimeError("the delaying relay did not start")
        self.port = int(line.split()[1])

    def clear(self):
        open(self.stats, "w").close()

    def totals(self, timeout=30):
        """(connections, turn-arounds) of every connection since clear(), once all are closed."""
        import json
        deadline = time.time() + timeout
        while True:
            with open(self.stats) as f:
                entries = [json.loads(line) for line in f if line.endswith("\n")]
            opened = sum(1 for e in entries if "open" in e)
            closed = [e for e in entries if "turns" in e]
            if opened == len(closed):
                return opened, sum(e["turns"] for e in closed)
            if time.time() > deadline:
                raise RuntimeError("%d of %d relayed connections still open" % (opened - len(closed), opened))
            time.sleep(0.02)

    def stop(self):
        self.process.terminate()
        self.process.wait()


def check_relay_counting(work):
    """The relay's count against exchanges whose round trips are known: 20 commands one by one
    (20), 20 pipelined at once (1), 4 windows of 5 (4), one request answered by a stream that
    the client acknowledges piece by piece (1). Raises RuntimeError where a count is wrong."""
    import threading

    def serve(listener, stream):
        connection, _ = listener.accept()
        with connection, connection.makefile("rb") as lines:
            if stream:
                lines.readline()
                for i in range(20):
                    connection.sendall(b"piece %d\n" % i)
                    time.sleep(0.002)
                for _ in range(20):
                    lines.readline()
            else:
                for line in iter(lines.readline, b""):
                    connection.sendall(b"ok " + line)

    def exchange(port, windows, stream):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s, s.makefile("rb") as lines:
            if stream:
                s.sendall(b"go\n")
                for _ in range(20):
                    lines.readline()
                    s.sendall(b"ack\n")
            else:
                for window in windows:
                    s.sendall(b"x\n" * window)
                    for _ in range(window):
                        lines.readline()
            s.shutdown(socket.SHUT_WR)
            lines.read()

    for name, windows, stream, wanted in (("one by one", [1] * 20, False, 20), ("pipelined", [20], False, 1),
                                          ("in windows", [5] * 4, False, 4), ("streamed", [], True, 1)):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            relay = CountingRelay(listener.getsockname()[1], 0.020, work)
            try:
                server = threading.Thread(target=serve, args=(listener, stream))
                server.start()
                exchange(relay.port, windows, stream)
                server.join(10)
                counted = relay.totals()
            finally:
                relay.stop()
        if counted != (1, wanted):
            raise RuntimeError("the relay counted %d connection(s) and %d turn-arounds for commands %s, not 1 and %d"
                               % (counted[0], counted[1], name, wanted))


class Through:
    """A server as its clients reach it: through the relay's port."""

    def __init__(self, server, port):
        self.server, self.port, self.secure_port = server, port, port

    def __getattr__(self, name):
        return getattr(self.server, name)


def get_mpop_pipelined(dovecot, dest, count, pki):
    return get_mpop_tls(dovecot, dest, count, pki, settings="pipelining on\n")


def send_msmtp_tls(server, outbox, files, pki):
    """msmtp over smtps:// with a login, one process and connection a message, as a sendmail
    stand-in is run; files holds the LF form of the messages."""
    rc = os.path.join(outbox, "..", "msmtprc")
    with open(rc, "w") as f:
        f.write('account bench\nhost 127.0.0.1\nport %d\ntls on\ntls_starttls off\ntls_trust_file %s\n'
                'auth on\nuser %s\npassword "%s"\nfrom sender@example.com\nset_date_header off\n'
                'set_msgid_header off\n' % (server.port, pki.ca, USER, PASSWORD))
    os.chmod(rc, 0o600)
    listing = os.path.join(outbox, "..", "msmtp-files")
    with open(listing, "w") as f:
        f.write("".join(path + "\n" for path in files))
    script = ('while read -r f; do msmtp -C "$0" -a bench %s@example.org < "$f" || exit 1; done < "$1"'
              % USER)
    return timed(["/bin/sh", "-c", script, rc, listing])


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


class TlsServers:
    """The secure servers of one scenario: Dovecot (pop3s, ssl = required) and, for Send, a
    private Postfix on implicit TLS (root only), else aiosmtpd; a CA for both."""

    def __init__(self, work, send, postfix_settings=""):
        os.chmod(work, 0o755)
        self.pki = TestCa(work)
        self.postfix = send and postfix_usable()
        auth = "service auth {\n  unix_listener @ROOT@/auth-postfix {\n    mode = 0666\n  }\n}\n"
        self.dovecot = Dovecot(work, tls=(self.pki.certificate, self.pki.key), extra=auth if self.postfix else "")
        self.smtp = None
        if self.postfix:
            self.smtp = SubmissionPostfix(work, self.pki, os.path.join(self.dovecot.root, "auth-postfix"),
                                          postfix_settings)
        elif send:
            self.smtp = TlsSmtpServer(work, self.pki)

    def stop(self):
        self.dovecot.stop()
        if self.smtp:
            self.smtp.stop()


def wait_received(server, count, name, timeout=120):
    # Postfix passes the mail on from its queue once the client is done.
    deadline = time.time() + timeout
    while len(server.received()) < count and time.time() < deadline:
        time.sleep(0.02)
    if len(server.received()) != count:
        raise RuntimeError("%s: the server received %d of %d" % (name, len(server.received()), count))


def forget_log(outbox):
    log = os.path.join(outbox, "smtp.log")
    if os.path.exists(log):
        with open(log, "rb") as f:
            if PASSWORD.encode() in f.read():
                raise RuntimeError("the password is in smtp.log")
        os.unlink(log)


def measure_rtt_scenario(work, title, kind, count, size, round_trip_ms):
    """runs of each tool, alternating: [(wall, cpu, rss, connections, turn-arounds, messages,
    scale)], scale being what the figures were multiplied by (msmtp's sample)."""
    servers = TlsServers(work, kind == "send")
    pki = servers.pki
    target = servers.dovecot.secure_port if kind == "get" else servers.smtp.port
    relay = CountingRelay(target, round_trip_ms / 1000.0, work)
    samples = collections.OrderedDict()
    try:
        if kind == "get":
            through = Through(servers.dovecot, relay.port)
            messages = [message(i, size, "\n") for i in range(count)]
            tools = [("Tandemlark", get_tandemlark_tls), ("mpop", get_mpop_pipelined), ("curl", get_curl_tls)]
        else:
            through = Through(servers.smtp, relay.port)
            crlf = write_outbox(os.path.join(work, "outbox-crlf"), count, size, "\r\n", False)
            lf = write_outbox(os.path.join(work, "outbox-lf"), count, size, "\n", False)
            tools = [("Tandemlark", send_tandemlark_tls), ("curl", send_curl_tls), ("msmtp", send_msmtp_tls)]
        for name, _ in tools:
            samples[name] = []
        for run in range(RUNS):
            for name, tool in alternate(tools, run):
                relay.clear()
                if kind == "get":
                    dest = tempfile.mkdtemp(dir=work)
                    servers.dovecot.fill(messages)
                    result, files = tool(through, dest, count, pki)
                    try:
                        check_stored(files, messages, servers.dovecot)
                    except RuntimeError as error:
                        raise RuntimeError("%s: %s" % (name, error))
                    shutil.rmtree(dest)
                    sent = count
                else:
                    files = lf[:MSMTP_SAMPLE] if name == "msmtp" else crlf
                    servers.smtp.clear()
                    result = tool(through, os.path.dirname(files[0]), files, pki)
                    sent = len(files)
                    wait_received(servers.smtp, sent, name)
                    forget_log(os.path.dirname(files[0]))
                connections, turns = relay.totals()
                scale = count / sent
                samples[name].append((result[0] * scale, result[1] * scale, result[2], connections, turns,
                                      sent, scale))
            print("  %s: run %d of %d" % (title, run + 1, RUNS), flush=True)
    finally:
        relay.stop()
        servers.stop()
    return samples, (servers.smtp.name if servers.smtp else None)


def send_tandemlark_measured(server, outbox, files, pki):
    output = []
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TANDEMLARK_BENCH_MEASURE="1")
    result = timed(trusting([BENCH, "client", "send", str(server.port), outbox,
                             "smtps://127.0.0.1:%d" % server.port], pki), env=env, output=output)
    return result, measured_line(output[0])


def measure_tls_large(work, title, kind):
    """One large message over TLS on loopback, alternating: [(wall, cpu, rss, measured)],
    measured being Tandemlark's own (idle MiB, peak MiB, longest pause ms) or None."""
    size = TLS_LARGE_MIB << 20
    # Postfix keeps 10 MB at most unless told.
    servers = TlsServers(work, kind == "send", postfix_settings="message_size_limit = 0\n")
    pki = servers.pki
    samples = collections.OrderedDict()
    try:
        if kind == "get":
            big = message(0, size, "\n")
            tools = [("Tandemlark", lambda dest: large_get_tandemlark(servers.dovecot, dest, pki)),
                     ("curl", lambda dest: get_curl_tls(servers.dovecot, dest, 1, pki) + (None,)),
                     ("mpop", lambda dest: get_mpop_pipelined(servers.dovecot, dest, 1, pki) + (None,))]
        else:
            path = write_outbox(os.path.join(work, "outbox-large"), 1, size, "\r\n", False)[0]
            tools = [("Tandemlark", lambda: send_tandemlark_measured(servers.smtp, os.path.dirname(path), [path], pki)),
                     ("curl", lambda: (send_curl_tls(servers.smtp, os.path.dirname(path), [path], pki), None))]
        for name, _ in tools:
            samples[name] = []
        for run in range(RUNS):
            for name, tool in alternate(tools, run):
                if kind == "get":
                    dest = tempfile.mkdtemp(dir=work)
                    servers.dovecot.fill([big])
                    if name == "Tandemlark":
                        result, measured, files = tool(dest)
                    else:
                        result, files, measured = tool(dest)
                    check_stored(files, [big], servers.dovecot)
                    shutil.rmtree(dest)
                else:
                    servers.smtp.clear()
                    result, measured = tool()
                    wait_received(servers.smtp, 1, name, timeout=300)
                    forget_log(os.path.dirname(path))
                samples[name].append(tuple(result) + (measured,))
            print("  %s: run %d of %d" % (title, run + 1, RUNS), flush=True)
    finally:
        servers.stop()
    return samples, (servers.smtp.name if servers.smtp else None)


def revision():
    def git(*args):
        try:
            return subprocess.run(["git", "-C", ROOT] + list(args), stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL).stdout.decode().strip()
        except OSError:
            return ""
    # The program measured is src/ as of its latest commit; the bench's own commits do not change it.
    changed = " with changes in src/" if git("status", "--porcelain", "--", "src") else ""
    return (git("log", "-1", "--format=%h", "--", "src") or "an unknown revision") + changed


def store_results(title, entry):
    import fcntl
    import json
    os.makedirs(os.path.dirname(TLS_RTT_STORE), exist_ok=True)
    with open(TLS_RTT_STORE + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        stored = {}
        if os.path.exists(TLS_RTT_STORE):
            with open(TLS_RTT_STORE) as f:
                stored = json.load(f)
        stored[title] = entry
        with open(TLS_RTT_STORE + ".tmp", "w") as f:
            json.dump(stored, f, indent=1)
        os.rename(TLS_RTT_STORE + ".tmp", TLS_RTT_STORE)


def stored_results():
    import json
    if not os.path.exists(TLS_RTT_STORE):
        return {}
    with open(TLS_RTT_STORE) as f:
        return json.load(f)


def run_measured(title, measure, *args):
    """Runs one scenario in a folder of its own and keeps its figures with the load average
    around it, the revision measured and how long it took."""
    work = tempfile.mkdtemp(prefix="tandemlark-bench-tls-rtt-")
    load, started = [os.getloadavg()[0]], time.time()
    try:
        samples, smtp_server = measure(work, title, *args)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    load.append(os.getloadavg()[0])
    store_results(title, {"samples": samples, "load": load, "revision": revision(), "runs": RUNS,
                          "seconds": time.time() - started, "smtp": smtp_server,
                          "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())})


def measure_tls_rtt(which):
    """which: "rtt", "large" or both. The round-trip scenarios run side by side (RTT_JOBS at a
    time), each in a process of its own; then the large ones, alone. Returns the titles that
    failed."""
    failed = []
    if "rtt" in which:
        work = tempfile.mkdtemp(prefix="tandemlark-bench-relay-")
        try:
            check_relay_counting(work)  # before an hour of runs counted wrongly
        finally:
            shutil.rmtree(work, ignore_errors=True)
        pending = [s for s in RTT_SCENARIOS if ONLY in s[0]]
        running = []
        while pending or running:
            while pending and len(running) < RTT_JOBS:
                title = pending.pop(0)[0]
                running.append((title, subprocess.Popen([sys.executable, os.path.abspath(__file__),
                                                         "--rtt-scenario", title])))
            time.sleep(0.2)
            for title, process in list(running):
                if process.poll() is not None:
                    running.remove((title, process))
                    if process.returncode != 0:
                        failed.append(title)
    if "large" in which:
        for title, kind in TLS_LARGE_SCENARIOS:
            if ONLY in title:
                try:
                    run_measured(title, measure_tls_large, kind)
                except RuntimeError as error:
                    print("%s: %s" % (title, error), file=sys.stderr)
                    failed.append(title)
    return failed


def spread(values, form="%.2f"):
    values = list(values)
    median = statistics.median(values)
    if min(values) == max(values):
        return form % median
    return (form + " (" + form + " to " + form + ")") % (median, min(values), max(values))


def rtt_table(title, entry):
    samples = entry["samples"]
    ours = statistics.median(s[0] for s in samples["Tandemlark"])
    lines = ["### " + title, "",
             "%d runs, %s; load average %.1f at the start, %.1f at the end; measured %s, src/ at %s (%.0f s)."
             % (entry["runs"], "tools alternating", entry["load"][0], entry["load"][1], entry["date"],
                entry["revision"], entry["seconds"]), "",
             "| Tool | Wall (s), median (min to max) | CPU (s) | Peak memory (MiB) | Tandemlark / tool | "
             "Round trips a message | Connections | Wall in round trips a message |",
             "|---|---|---|---|---|---|---|---|"]
    round_trip = next(s[4] for s in RTT_SCENARIOS if s[0] == title) / 1000.0
    for name, runs in samples.items():
        wall = statistics.median(s[0] for s in runs)
        sampled = runs[0][6] != 1
        label = "%s (%d messages a run, times x %g)" % (name, runs[0][5], runs[0][6]) if sampled else name
        lines.append("| %s | %s | %.2f | %.1f | %s | %s | %s | %.2f |" % (
            label, spread((s[0] for s in runs), "%.2f"), statistics.median(s[1] for s in runs),
            statistics.median(s[2] for s in runs), "" if name == "Tandemlark" else "%.2f" % (ours / wall),
            spread(((s[3] + s[4]) / s[5] for s in runs), "%.2f"), spread((s[3] for s in runs), "%d"),
            wall / round_trip / runs[0][5] / runs[0][6]))
    return lines + [""]


def large_table(rows):
    lines = ["| Scenario | Tool | Runs | Wall (s), median (min to max) | CPU (s) | Peak memory (MiB) | "
             "Tandemlark idle / peak (MiB) | Longest pause (ms) | Tandemlark / tool | Load |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for title, entry in rows:
        samples = entry["samples"]
        ours = statistics.median(s[0] for s in samples["Tandemlark"])
        for name, runs in samples.items():
            measured = [s[3] for s in runs if s[3]]
            wall = statistics.median(s[0] for s in runs)
            lines.append("| %s | %s | %d | %s | %.2f | %.1f | %s | %s | %s | %.1f to %.1f |" % (
                title, name, len(runs), spread(s[0] for s in runs), statistics.median(s[1] for s in runs),
                statistics.median(s[2] for s in runs),
                "%.1f / %.1f" % (statistics.median(m[0] for m in measured), statistics.median(m[1] for m in measured))
                if measured else "", spread((m[2] for m in measured), "%.1f") if measured else "none (no window)",
                "" if name == "Tandemlark" else "%.2f" % (ours / wall), entry["load"][0], entry["load"][1]))
    return lines + [""]


def tls_rtt_section():
    stored = stored_results()
    smtp = next((e["smtp"] for e in stored.values() if e.get("smtp")), "a private Postfix")
    intro = (
        "The secure sessions over a link with round trips, and large mail over TLS on loopback. "
        "Servers: Dovecot on pop3s (ssl = required; its CAPA offers PIPELINING) and %s, which offers "
        "PIPELINING after EHLO; the same CA arrangement as above. Between client and server sits the "
        "bench's delaying relay: each piece read from one side is written to the other half a round "
        "trip later, in order, both ways, and a new connection is held one round trip before it is "
        "passed on, as a TCP handshake over the link would hold it. tc netem inside a network "
        "namespace would delay every packet instead, but it needs the kernel's sch_netem, which "
        "a machine may lack (this one does: \"Specified qdisc kind is unknown\") and a normal user "
        "cannot load; the relay runs anywhere, as any user, and sees every turn. Round trips a "
        "message: the connections (one round trip each for the handshake) plus the turn-arounds "
        "the relay counted (a client piece that follows the server's bytes and comes at least 3/4 "
        "of a round trip after the client's previous piece; the same the other way; the larger "
        "count of the two), over the messages; a pipelining client's commands sent while replies "
        "stream in are not turn-arounds. Beside it, the wall "
        "time over the messages and the round trip: what is above the count is the tool's own "
        "work and the servers' (start-up, TLS, the server's storing), not the link. mpop runs with "
        "`pipelining on`. msmtp sends one message a process and a connection, so it sends %d of "
        "the messages a run and its times are scaled to the whole count (its round trips are per "
        "message as measured). Every Get run is checked as above (each message stored once, the "
        "mailbox empty), every Send run by the count the server passed on. Each round-trip "
        "scenario runs in a process of its own, side by side with the others (they wait on the "
        "link; `BENCH_RTT_JOBS=1` runs them one by one), the large cases alone afterwards; "
        "Tandemlark's idle and peak memory and longest event-loop pause there come from its bench "
        "client (`TANDEMLARK_BENCH_MEASURE=1`: a 5 ms probe timer on the window's event loop), "
        "the peers' peak from GNU time. `scripts/bench --only tls-rtt` measures the round-trip "
        "scenarios, `--only tls-large` the large ones (`BENCH_ONLY=TEXT` narrows either to the "
        "titles that hold TEXT), and rewrites this section only, from the figures each scenario "
        "kept in build/bench/tls-rtt-results.json." % (smtp, MSMTP_SAMPLE))
    lines = [TLS_RTT_HEADING, ""] + textwrap.wrap(intro, 95) + [""]
    for title in RTT_ORDER:
        if title in stored:
            lines += rtt_table(title, stored[title])
        else:
            lines += ["### " + title, "", "Not measured yet.", ""]
    large = [(t, stored[t]) for t, _ in TLS_LARGE_SCENARIOS if t in stored]
    lines += ["### Large mail over TLS, loopback", ""]
    lines += large_table(large) if large else ["Not measured yet.", ""]
    for title, entry in large:
        lines.append("%s: %d runs, measured %s, src/ at %s (%.0f s)." % (
            title, entry["runs"], entry["date"], entry["revision"], entry["seconds"]))
    return lines + ([""] if large else [])


def rewrite_tls_rtt_section():
    section = tls_rtt_section()
    replace_section(os.path.join(ROOT, "docs", "benchmarks.md"), TLS_RTT_HEADING, section)
    print("\n".join(section))


# ---- Measuring and reporting ------------------------------------------------------------

def summarize(samples):
    walls = [s[0] for s in samples]
    return {"wall": statistics.median(walls), "cpu": statistics.median(s[1] for s in samples),
            "rss": statistics.median(s[2] for s in samples), "min": min(walls), "max": max(walls)}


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


def tools_for(title, tools, large):
    chosen = [(n, t) for n, t in tools if ALL_PEERS or not large or n not in SLOW_PEERS]
    if title == SPARSE:
        # smtp-source holds its whole file in memory: 3 GB of it is no fair comparison.
        chosen = [(n, t) for n, t in chosen if n != "smtp-source"]
    return chosen


def probe_tandemlark(mode, runs):
    """Tandemlark's own bench of the scenario (the window, a probe timer on its event loop):
    median idle and peak memory of the process, and the longest pause of its event loop in
    any of the runs."""
    rows = []
    for _ in range(runs):
        out = subprocess.run([BENCH, mode], env=dict(os.environ, QT_QPA_PLATFORM="offscreen", TANDEMLARK_SOURCE_DIR=ROOT),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        cells = [c.strip() for c in out.stdout.decode().strip().strip("|").split("|")]
        if out.returncode != 0 or len(cells) < 7 or cells[6] != "ok":
            raise RuntimeError("tandemlark_bench %s failed: %s %s" % (mode, out.stdout.decode()[-300:],
                                                                      out.stderr.decode()[-300:]))
        rows.append([float(c) for c in cells[1:6]])
    return {"wall": statistics.median(r[0] for r in rows), "idle": statistics.median(r[2] for r in rows),
            "peak": statistics.median(r[3] for r in rows), "pause": max(r[4] for r in rows), "runs": runs}


IDLE_COMMANDS = {"Tandemlark": [BENCH, "startup"], "mpop": ["mpop", "--version"],
                 "fetchmail": ["fetchmail", "--version"], "getmail6": ["getmail", "--version"],
                 "curl": ["curl", "--version"], "msmtp": ["msmtp", "--version"],
                 "smtp-source": ["/usr/sbin/smtp-source", "-m", "0", "127.0.0.1:1"]}


def idle_peak(command):
    """Peak memory (MiB) of the tool started and closed without work: Tandemlark's window shown
    and closed, a peer asked for its version (smtp-source, which has no such option, sent no
    message and given a port nobody listens on)."""
    out = tempfile.NamedTemporaryFile(delete=False)
    out.close()
    subprocess.run(["/usr/bin/time", "-o", out.name, "-f", "%M"] + command, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"),
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out.name) as f:
        peak = float(f.read().split()[-1]) / 1024.0
    os.unlink(out.name)
    return peak


def measure_get(work, dovecot, title, count, size, large, tools=None, runs=None):
    messages = [message(i, size, "\n") for i in range(count)]
    tools = tools or tools_for(title, GET_TOOLS, large)
    samples = {name: [] for name, _ in tools}
    runs = runs or (BIG_RUNS if large else RUNS)
    for run in range(runs):
        order = tools[run % len(tools):] + tools[:run % len(tools)]
        for name, tool in order:
            dest = tempfile.mkdtemp(dir=work)
            dovecot.fill(messages)
            result, files = tool(dovecot, dest, count)
            try:
                check_stored(files, messages, dovecot)
            except RuntimeError as error:
                raise RuntimeError("%s: %s" % (name, error))
            samples[name].append(result)
            shutil.rmtree(dest)
        print("  %s: run %d of %d" % (title, run + 1, runs), flush=True)
    return {n: summarize(s) for n, s in samples.items()}


def write_outbox(folder, count, size, line_end, sparse):
    os.makedirs(folder)
    files = []
    for i in range(count):
        path = os.path.join(folder, "%05d.eml" % i)
        with open(path, "wb") as f:
            f.write(message(i, 1024 if sparse else size, line_end))
            if sparse:
                f.truncate(size)  # a header, a short body, then a hole of zeros
        files.append(path)
    return files


def measure_send(work, sink, title, count, size, large, tools=None, runs=None):
    sparse = title == SPARSE
    tools = tools or tools_for(title, SEND_TOOLS, large)
    crlf = write_outbox(os.path.join(work, "outbox-crlf"), count, size, "\r\n", sparse)
    lf = write_outbox(os.path.join(work, "outbox-lf"), count, size, "\n", sparse) \
        if any(n in LF_SENDERS for n, _ in tools) else []
    samples = {name: [] for name, _ in tools}
    runs = runs or (BIG_RUNS if large else RUNS)
    for run in range(runs):
        order = tools[run % len(tools):] + tools[:run % len(tools)]
        for name, tool in order:
            files = lf if name in LF_SENDERS else crlf
            wanted = [delivered_form(f, name in LF_SENDERS, name in ADDS_LINE_END)
                      for f in (files[:1] * count if name == "smtp-source" else files)]
            sink.clear()
            result = tool(sink, os.path.dirname(files[0]), files)
            try:
                check_delivered(sink, wanted)
            except RuntimeError as error:
                raise RuntimeError("%s: %s" % (name, error))
            samples[name].append(result)
            log = os.path.join(os.path.dirname(files[0]), "smtp.log")
            if os.path.exists(log):
                os.unlink(log)
        print("  %s: run %d of %d" % (title, run + 1, runs), flush=True)
    shutil.rmtree(os.path.join(work, "outbox-crlf"))
    shutil.rmtree(os.path.join(work, "outbox-lf"), ignore_errors=True)
    return {n: summarize(s) for n, s in samples.items()}


def measure(work, dovecot, sink):
    results = []  # (scenario, {tool: summary}); Tandemlark's summary holds its probe's figures
    idle = {name: statistics.median(idle_peak(command) for _ in range(3)) for name, command in IDLE_COMMANDS.items()}
    for scenarios, one in ((GET_SCENARIOS, lambda *a: measure_get(work, dovecot, *a)),
                           (SEND_SCENARIOS, lambda *a: measure_send(work, sink, *a))):
        for title, count, size, large, mode in scenarios:
            if ONLY not in title:
                continue
            tools = one(title, count, size, large)
            for name, summary in tools.items():
                summary["idle"] = idle[name]
            tools["Tandemlark"]["probe"] = probe_tandemlark(mode, BIG_RUNS)
            results.append((title, tools))
    results += measure_relayed(work, dovecot, sink)

    if ONLY in "Start-up to a shown window":
        samples = {"Tandemlark": [], "bare Qt window": [], "bare Qt window with a label": []}
        for run in range(max(RUNS, 20)):
            samples["Tandemlark"].append(startup("startup"))
            samples["bare Qt window"].append(startup("bare"))
            samples["bare Qt window with a label"].append(startup("bare-text"))
        results.append(("Start-up to a shown window", {n: summarize(s) for n, s in samples.items()}))
    return results


# ---- Over a link with round trips ------------------------------------------------------

RELAY = r'''
import asyncio, sys

listen, target, delay = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])


async def carry(reader, writer):
    """Passes on what reader yields, each piece delay seconds after it arrived, in order; at
    most 64 pieces of 64 KiB wait, so a fast sender is held back rather than buffered."""
    loop = asyncio.get_running_loop()
    waiting = asyncio.Queue(maxsize=64)

    async def take():
        while True:
            piece = await reader.read(65536)
            await waiting.put((loop.time() + delay, piece))
            if not piece:
                return

    async def give():
        while True:
            due, piece = await waiting.get()
            await asyncio.sleep(max(0.0, due - loop.time()))
            if not piece:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(piece)
            await writer.drain()

    try:
        await asyncio.gather(take(), give())
    except OSError:
        pass


async def relay(client_reader, client_writer):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
    except OSError:
        client_writer.close()
        return
    await asyncio.gather(carry(client_reader, server_writer), carry(server_reader, client_writer))
    client_writer.close()
    server_writer.close()


async def main():
    server = await asyncio.start_server(relay, "127.0.0.1", listen)
    await server.serve_forever()

asyncio.run(main())
'''
ROUND_TRIP = 0.020
RELAY_RUNS = max(1, min(RUNS, int(os.environ.get("BENCH_RELAY_RUNS", "1"))))


class Relayed:
    """A server as seen through the bench's delaying relay: each byte reaches the other side
    half a round trip after it was sent, both ways."""

    def __init__(self, server, greeting):
        self.server = server
        self.port = free_port()
        self.process = subprocess.Popen([sys.executable, "-c", RELAY, str(self.port), str(server.port),
                                         str(ROUND_TRIP / 2)], stdin=subprocess.DEVNULL)
        wait_for_port(self.port, greeting)

    def __getattr__(self, name):
        return getattr(self.server, name)

    def stop(self):
        self.process.terminate()
        self.process.wait()


def measure_relayed(work, dovecot, sink):
    """Get and Send Mail 1000 x 4 KB with 20 ms round trips, beside curl and mpop."""
    results = []
    for title, greeting, one in (
            ("Get Mail 1000 x 4 KB, 20 ms round trips", b"+OK", lambda title, server: measure_get(
                work, server, title, 1000, 4096, True, runs=RELAY_RUNS,
                tools=[t for t in GET_TOOLS if t[0] in ("Tandemlark", "mpop", "curl")])),
            ("Send Mail 1000 x 4 KB, 20 ms round trips", b"220", lambda title, server: measure_send(
                work, server, title, 1000, 4096, True, runs=RELAY_RUNS,
                tools=[t for t in SEND_TOOLS if t[0] in ("Tandemlark", "curl")]))):
        if ONLY not in title:
            continue
        relayed = Relayed(dovecot if title.startswith("Get") else sink, greeting)
        try:
            results.append((title, one(title, relayed)))
        finally:
            relayed.stop()
    return results


def memory_section(results):
    """The memory table: each process's peak over its idle, and Tandemlark's own bench with the
    longest pause of its event loop."""
    lines = ["## Memory and pauses", "",
             "Whole processes of the runs above (GNU time's peak resident memory, median); idle is the",
             "same program started and closed without work (Tandemlark: the window shown and closed;",
             "a peer: asked for its version; smtp-source: no message, no server), median of 3.", "",
             "| Scenario | Tool | Idle (MiB) | Peak (MiB) | Peak - idle (MiB) |", "|---|---|---|---|---|"]
    for title, tools in results:
        for name, s in tools.items():
            if "idle" in s:
                lines.append("| %s | %s | %.1f | %.1f | %.1f |" % (title, name, s["idle"], s["rss"], s["rss"] - s["idle"]))
    lines += ["", "Tandemlark in its own bench (`build/bench/tandemlark_bench MODE`, the same window and",
              "socket against the tests' own servers): idle is the process's resident memory with the",
              "window shown and logged in, just before the click; the longest pause is the longest gap",
              "of a 5 ms probe timer on the window's event loop from the click to the session's end,",
              "the largest in any run (target: 50 ms at most); memory and wall time are medians.", "",
              "| Scenario | Mode | Runs | Wall (s) | Idle (MiB) | Peak (MiB) | Peak - idle (MiB) | Longest pause (ms) |",
              "|---|---|---|---|---|---|---|---|"]
    modes = {t: m for t, _, _, _, m in GET_SCENARIOS + SEND_SCENARIOS}
    for title, tools in results:
        p = tools.get("Tandemlark", {}).get("probe")
        if p:
            lines.append("| %s | %s | %d | %.3f | %.1f | %.1f | %.1f | %.1f |" % (
                title, modes[title], p["runs"], p["wall"], p["idle"], p["peak"], p["peak"] - p["idle"], p["pause"]))
    return lines + [""]


def versions():
    def first_line(command):
        try:
            out = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout
            return out.decode(errors="replace").strip().splitlines()[0]
        except (OSError, IndexError):
            return "?"
    return [("mpop", first_line(["mpop", "--version"])),
            ("fetchmail", first_line(["dpkg-query", "-W", "-f", "${Version}", "fetchmail"])),
            ("getmail6", first_line(["getmail", "--version"])),
            ("curl", first_line(["curl", "--version"])),
            ("msmtp", first_line(["msmtp", "--version"])),
            ("Postfix (smtp-source, smtp-sink)", first_line(["dpkg-query", "-W", "-f", "${Version}", "postfix"])),
            ("Dovecot", first_line(["/usr/sbin/dovecot", "--version"])),
            ("Qt", first_line(["dpkg-query", "-W", "-f", "${Version}", "libqt6core6"]))]


def write_report(results, tls, path_md, path_png):
    lines = ["# Benchmarks", "",
             "Tandemlark side by side with the mail tools a user would pick instead, on the same machine,",
             "against the same private servers on loopback, in one run of `scripts/bench`, alternating",
             "the tools run by run. Each figure is the median of %d runs of a whole process (start-up" % RUNS,
             "included), timed with GNU time: wall time, user + system CPU time, peak resident memory.",
             "The ratio is Tandemlark's median wall time over the peer's (below 1: Tandemlark is faster);",
             "the spread is the fastest and slowest run. Every run was checked: each message stored once",
             "with its bytes and the mailbox empty afterwards, or every message received by the server byte",
             "for byte (its data as received, the dot-stuffing undone, against the file sent).",
             "",
             "Machine: %s, %d cores, %s, load average %s at the start and %s at the end (shared with"
             % (os.uname().machine, os.cpu_count(), " ".join(os.uname()[2:3]), LOAD[0], LOAD[-1]),
             "other builds). Servers: Dovecot for POP3; for SMTP a small asyncio server of the bench's own",
             "that keeps a hash of every message's data as received (Postfix's smtp-sink drops CRs),",
             "one Python process beside the sender, which limits sending to roughly its speed.",
             "The large cases (500 MB, 3 GB, 32767 messages) ran %d times and leave out fetchmail," % BIG_RUNS,
             "getmail6 and msmtp (too slow there; `BENCH_ALL_PEERS=1` adds them) and smtp-source on 3 GB",
             "(it holds its whole file in memory). Tandemlark and curl are given CR LF files, msmtp and",
             "smtp-source LF files (they end every line with CR LF themselves). The two cases with 20 ms",
             "round trips go through a delaying relay of the bench's own on loopback (each piece passed",
             "on 10 ms after it arrived, both ways, at most 4 MiB waiting), %d run(s) each." % RELAY_RUNS,
             "", "Versions: " + "; ".join("%s %s" % v for v in versions()), ""]
    for title, tools in results:
        lines += scenario_table("## " + title, tools)
    lines += memory_section(results)
    lines += tls_section(*tls)
    lines += ["## Durability", "",
              "Tandemlark writes each message to a temporary file, moves it to its name without replacing",
              "anything, and before it sends QUIT fsyncs every file stored in the session and the inbox",
              "folder (writing back starts as each file is written, so the batch costs one commit).",
              "mpop and getmail6 fsync each message before its DELE, so they are the like-for-like peers.",
              "fetchmail here delivers through a shell command (`cat` into a file) and curl writes plain",
              "output files; neither fsyncs what it stores before the server deletes it.", "",
              "![Tandemlark's wall time over each peer's](benchmarks.png)", "",
              "Rerun with `scripts/bench` (BENCH_RUNS=N for more runs)."]
    with open(path_md, "w") as f:
        f.write("\n".join(lines) + "\n")

    write_chart(results, path_png)


SHORT = {"Get Mail": "Get", "Send Mail": "Send", "Start-up to a shown window": "Start-up"}


def write_chart(results, path_png):
    """A bar a peer: Tandemlark's median wall time over the peer's, with the line at 1."""
    data = path_png + ".dat"
    with open(data, "w") as f:
        for title, tools in results:
            if "round trips" in title:
                continue  # bound by the link's round trips, not by the program: see the tables
            short = title
            for long_name, short_name in SHORT.items():
                short = short.replace(long_name, short_name)
            ours = tools.get("Tandemlark")
            for name, s in tools.items():
                if name != "Tandemlark":
                    label = "%s: %s" % (short.replace(" x ", "x").replace(" KB", "K").replace(" MB", "M"), name)
                    f.write('"%s" %.3f\n' % (label, ours["wall"] / s["wall"]))
    script = """set terminal pngcairo size 1100,560 font "DejaVu Sans,9"
set output "%s"
set style fill solid 0.8
set boxwidth 0.7
set title "Tandemlark's wall time over each peer's (below the line: Tandemlark is faster)"
set xtics rotate by -60 scale 0 nomirror
set bmargin 11
set rmargin 12
set yrange [0:*]
set grid ytics
unset key
plot "%s" using 0:2:xtic(1) with boxes lc rgb "#2b6cb0", 1 with lines lc rgb "#c53030" lw 2
""" % (path_png, data)
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    os.unlink(data)


def results_from_report(path_md):
    """The tables of an earlier report, for redrawing its chart."""
    results = []
    table_of_tools = False
    with open(path_md) as f:
        for line in f:
            if line.startswith(TLS_HEADING):
                break  # the chart shows the plain sessions
            if line.startswith("|"):
                table_of_tools = table_of_tools or line.startswith("| Tool |")
            else:
                table_of_tools = False
            if line.startswith("## "):
                results.append((line[3:].strip(), {}))
            elif line.startswith("| ") and results and not line.startswith("| Tool") and table_of_tools:
                cells = [c.strip() for c in line.strip().strip("|").split("|")]
                results[-1][1][cells[0]] = {"wall": float(cells[1])}
    return [r for r in results if r[1]]


def main():
    # Killed from outside, the finally blocks still run and stop the servers, which run as
    # daemons of their own and would otherwise keep their ports.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    if "--chart-only" in sys.argv:
        write_chart(results_from_report(os.path.join(ROOT, "docs", "benchmarks.md")),
                    os.path.join(ROOT, "docs", "benchmarks.png"))
        return 0
    if "--rtt-scenario" in sys.argv:
        title = sys.argv[sys.argv.index("--rtt-scenario") + 1]
        scenario = next(s for s in RTT_SCENARIOS if s[0] == title)
        run_measured(title, measure_rtt_scenario, *scenario[1:])
        return 0
    if "--only" in sys.argv:
        which = sys.argv[sys.argv.index("--only") + 1:][:1]
        if which == ["tls-report"]:
            rewrite_tls_rtt_section()
            return 0
        if which not in (["tls-rtt"], ["tls-large"]):
            print("usage: scripts/bench --only tls-rtt|tls-large|tls-report", file=sys.stderr)
            return 2
        failed = measure_tls_rtt("rtt" if which == ["tls-rtt"] else "large")
        rewrite_tls_rtt_section()
        for title in failed:
            print("FAILED: %s" % title, file=sys.stderr)
        return 1 if failed else 0
    if "--large-tls" in sys.argv:
        work = tempfile.mkdtemp(prefix="tandemlark-bench-large-tls-")
        try:
            section = large_tls_section(*measure_large_tls(work))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        replace_section(os.path.join(ROOT, "docs", "benchmarks.md"), LARGE_TLS_HEADING, section)
        print("\n".join(section))
        return 0
    if "--tls" in sys.argv:
        work = tempfile.mkdtemp(prefix="tandemlark-bench-tls-")
        try:
            section = tls_section(*measure_tls(work))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        replace_tls_section(os.path.join(ROOT, "docs", "benchmarks.md"), section)
        print("\n".join(section))
        return 0
    LOAD.append("%.1f" % os.getloadavg()[0])
    work = tempfile.mkdtemp(prefix="tandemlark-bench-")
    dovecot = sink = None
    try:
        dovecot = Dovecot(work)
        sink = SmtpSink(work)
        results = measure(work, dovecot, sink)
        tls = measure_tls(work)
        large_tls = large_tls_section(*measure_large_tls(work))
        failed = measure_tls_rtt("rtt large")
        LOAD.append("%.1f" % os.getloadavg()[0])
        write_report(results, tls, os.path.join(ROOT, "docs", "benchmarks.md"), os.path.join(ROOT, "docs", "benchmarks.png"))
        replace_section(os.path.join(ROOT, "docs", "benchmarks.md"), LARGE_TLS_HEADING, large_tls)
        rewrite_tls_rtt_section()
        for title in failed:
            print("FAILED: %s" % title, file=sys.stderr)
        for title, tools in results:
            print(title)
            for name, s in tools.items():
                print("  %-16s wall %.3f s  cpu %.3f s  peak %.1f MiB" % (name, s["wall"], s["cpu"], s["rss"]))
        return 1 if failed else 0
    finally:
        if dovecot:
            dovecot.stop()
        if sink:
            sink.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
