#!/usr/bin/python3
"""Side-by-side benchmark of Tandemlark and the mail tools users would pick instead.

Starts a private Dovecot (POP3) and Postfix's smtp-sink (SMTP) on loopback, then measures,
alternating the tools run by run:
  Get Mail  1000 x 4 KB, 50 x 1 MB, 1 x 50 MB: tandemlark, mpop, fetchmail, getmail6, curl
  Send Mail 1000 x 4 KB, 1 x 50 MB:            tandemlark, msmtp, curl, smtp-source
  Start-up to a shown window:                  tandemlark, a bare Qt window
Every run is checked (Get: each message stored once with its bytes, mailbox empty after;
Send: every message arrived at the server). Each process is timed with GNU time: wall time,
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
The server certificates come from a test CA made here with openssl; the peers are given it
with their own options (tls_trust_file, --cacert). Tandemlark has no such option: it finds the
CA in the system's store, a copy of /etc/ssl/certs with the CA added that is bind-mounted over
the real one in a private mount namespace (unshare) of each Tandemlark run; where none can be
made, or with TLS_TRUST=seam, the bench client hands the CA to its connection's seam instead.
"""
import grp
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


class SmtpSink:
    """Postfix's smtp-sink, dumping every message it accepts to a file."""

    def __init__(self, work):
        self.dumps = os.path.join(work, "sink")
        os.makedirs(self.dumps)
        os.chmod(self.dumps, 0o777)
        self.port = free_port()
        command = ["/usr/sbin/smtp-sink", "-d", os.path.join(self.dumps, "msg."), "127.0.0.1:%d" % self.port, "64"]
        if os.geteuid() == 0:
            command[1:1] = ["-u", "nobody"]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL)
        wait_for_port(self.port, b"220")

    def received(self):
        return [os.path.join(self.dumps, n) for n in os.listdir(self.dumps)]

    def clear(self):
        for path in self.received():
            os.unlink(path)

    def stop(self):
        self.process.terminate()
        self.process.wait()


def message(number, size, line_end):
    head = ("From: sender@example.com%sTo: %s@example.org%sSubject: message %d%s%s"
            % (line_end, USER, line_end, number, line_end, line_end)).encode()
    body_line = (b"x" * 70) + line_end.encode()
    dot_line = (b".a line that starts with a dot") + line_end.encode()
    body = bytearray()
    while len(head) + len(body) < size:
        body += dot_line if len(body) % 4096 == 0 else body_line
    return head + bytes(body)


def timed(command, cwd=None, env=None):
    """Runs command under GNU time: (wall s, cpu s, peak MiB). The wall time is taken here
    with a finer clock than GNU time's hundredths of a second."""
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
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (command[0], result.stderr.decode(errors="replace")[-500:]))
    _, user, system, rss = (float(x) for x in fields)
    return elapsed, user + system, rss / 1024.0


def normalized(data):
    return data.replace(b"\r\n", b"\n")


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
    for m in wanted:
        subject = m.split(b"\n")[2]
        matches = [s for s in stored if subject + b"\n" in s]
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
    # smtp-source sends the same pre-formatted file again and again on one connection.
    return timed(["/usr/sbin/smtp-source", "-d", "-s", "1", "-m", str(len(files)), "-M", "[127.0.0.1]",
                  "-f", "sender@example.com", "-t", "%s@example.org" % USER, "-F", files[0],
                  "127.0.0.1:%d" % sink.port])


SEND_TOOLS = [("Tandemlark", send_tandemlark), ("msmtp", send_msmtp), ("curl", send_curl),
              ("smtp-source", send_smtp_source)]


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

    def __init__(self, work, pki, auth_socket):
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
        for name, text in (("main.cf", POSTFIX_MAIN_CF), ("master.cf", POSTFIX_MASTER_CF)):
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


def get_mpop_tls(dovecot, dest, count, pki):
    maildir = os.path.join(dest, "Maildir")
    for sub in ("new", "cur", "tmp"):
        os.makedirs(os.path.join(maildir, sub))
    conf = os.path.join(dest, "mpoprc")
    with open(conf, "w") as f:
        f.write("account bench\nhost 127.0.0.1\nport %d\nuser %s\npassword %s\nauth user\ntls on\n"
                "tls_starttls off\ntls_trust_file %s\ndelivery maildir %s\nkeep off\nonly_new off\n"
                "received_header off\nuidls_file %s/uidls\n"
                % (dovecot.secure_port, USER, PASSWORD, pki.ca, maildir, dest))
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
        ours = tools.get("Tandemlark")
        lines += ["### " + title, "", "| Tool | Wall (s) | CPU (s) | Peak memory (MiB) | Spread (s) | Tandemlark / tool |",
                  "|---|---|---|---|---|---|"]
        for name, s in tools.items():
            ratio = "" if name == "Tandemlark" else "%.2f" % (ours["wall"] / s["wall"])
            lines.append("| %s | %.3f | %.3f | %.1f | %.3f to %.3f | %s |" % (
                name, s["wall"], s["cpu"], s["rss"], s["min"], s["max"], ratio))
        lines.append("")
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
    """Puts section in place of the report's TLS section (or before Durability), leaving every
    other line of the report as it is."""
    with open(path_md) as f:
        lines = f.read().split("\n")
    if TLS_HEADING in lines:
        start = lines.index(TLS_HEADING)
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    else:
        start = end = next(i for i, line in enumerate(lines) if line.startswith("## Durability"))
    lines[start:end] = section
    with open(path_md, "w") as f:
        f.write("\n".join(lines))


def startup(mode):
    return timed([BENCH, mode], env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))


# ---- Measuring and reporting ------------------------------------------------------------

def summarize(samples):
    walls = [s[0] for s in samples]
    return {"wall": statistics.median(walls), "cpu": statistics.median(s[1] for s in samples),
            "rss": statistics.median(s[2] for s in samples), "min": min(walls), "max": max(walls)}


def measure(work, dovecot, sink):
    results = []  # (scenario, {tool: summary}, note)
    for title, count, size in (("Get Mail 1000 x 4 KB", 1000, 4096), ("Get Mail 50 x 1 MB", 50, 1 << 20),
                               ("Get Mail 1 x 50 MB", 1, 50 << 20)):
        messages = [message(i, size, "\n") for i in range(count)]
        samples = {name: [] for name, _ in GET_TOOLS}
        for run in range(RUNS):
            order = GET_TOOLS[run % len(GET_TOOLS):] + GET_TOOLS[:run % len(GET_TOOLS)]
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
            print("  %s: run %d of %d" % (title, run + 1, RUNS), flush=True)
        results.append((title, {n: summarize(s) for n, s in samples.items()}))

    for title, count, size in (("Send Mail 1000 x 4 KB", 1000, 4096), ("Send Mail 1 x 50 MB", 1, 50 << 20)):
        outbox = os.path.join(work, "outbox-%d" % count)
        os.makedirs(outbox)
        files = []
        for i in range(count):
            path = os.path.join(outbox, "%05d.eml" % i)
            with open(path, "wb") as f:
                f.write(message(i, size, "\r\n"))
            files.append(path)
        samples = {name: [] for name, _ in SEND_TOOLS}
        for run in range(RUNS):
            order = SEND_TOOLS[run % len(SEND_TOOLS):] + SEND_TOOLS[:run % len(SEND_TOOLS)]
            for name, tool in order:
                sink.clear()
                result = tool(sink, outbox, files)
                deadline = time.time() + 20
                while len(sink.received()) < count and time.time() < deadline:
                    time.sleep(0.02)
                if len(sink.received()) != count:
                    raise RuntimeError("%s: the server received %d of %d" % (name, len(sink.received()), count))
                samples[name].append(result)
                log = os.path.join(outbox, "smtp.log")
                if os.path.exists(log):
                    os.unlink(log)
            print("  %s: run %d of %d" % (title, run + 1, RUNS), flush=True)
        results.append((title, {n: summarize(s) for n, s in samples.items()}))
        shutil.rmtree(outbox)

    samples = {"Tandemlark": [], "bare Qt window": [], "bare Qt window with a label": []}
    for run in range(max(RUNS, 20)):
        samples["Tandemlark"].append(startup("startup"))
        samples["bare Qt window"].append(startup("bare"))
        samples["bare Qt window with a label"].append(startup("bare-text"))
    results.append(("Start-up to a shown window", {n: summarize(s) for n, s in samples.items()}))
    return results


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
             "with its bytes and the mailbox empty afterwards, or every message received by the server.",
             "",
             "Machine: %s, %d cores, %s. Servers: Dovecot for POP3, Postfix's smtp-sink for SMTP." % (
                 os.uname().machine, os.cpu_count(), " ".join(os.uname()[2:3])),
             "", "Versions: " + "; ".join("%s %s" % v for v in versions()), ""]
    for title, tools in results:
        ours = tools.get("Tandemlark")
        lines += ["## " + title, "", "| Tool | Wall (s) | CPU (s) | Peak memory (MiB) | Spread (s) | Tandemlark / tool |",
                  "|---|---|---|---|---|---|"]
        for name, s in tools.items():
            ratio = "" if name == "Tandemlark" else "%.2f" % (ours["wall"] / s["wall"])
            lines.append("| %s | %.3f | %.3f | %.1f | %.3f to %.3f | %s |" % (
                name, s["wall"], s["cpu"], s["rss"], s["min"], s["max"], ratio))
        lines.append("")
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
    with open(path_md) as f:
        for line in f:
            if line.startswith(TLS_HEADING):
                break  # the chart shows the plain sessions
            if line.startswith("## ") and not line.startswith("## Durability"):
                results.append((line[3:].strip(), {}))
            elif line.startswith("| ") and results and not line.startswith("| Tool"):
                cells = [c.strip() for c in line.strip().strip("|").split("|")]
                results[-1][1][cells[0]] = {"wall": float(cells[1])}
    return results


def main():
    if "--chart-only" in sys.argv:
        write_chart(results_from_report(os.path.join(ROOT, "docs", "benchmarks.md")),
                    os.path.join(ROOT, "docs", "benchmarks.png"))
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
    work = tempfile.mkdtemp(prefix="tandemlark-bench-")
    dovecot = sink = None
    try:
        dovecot = Dovecot(work)
        sink = SmtpSink(work)
        results = measure(work, dovecot, sink)
        tls = measure_tls(work)
        write_report(results, tls, os.path.join(ROOT, "docs", "benchmarks.md"), os.path.join(ROOT, "docs", "benchmarks.png"))
        for title, tools in results:
            print(title)
            for name, s in tools.items():
                print("  %-16s wall %.3f s  cpu %.3f s  peak %.1f MiB" % (name, s["wall"], s["cpu"], s["rss"]))
    finally:
        if dovecot:
            dovecot.stop()
        if sink:
            sink.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
