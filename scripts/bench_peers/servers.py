# SPDX-License-Identifier: GPL-3.0-or-later
"""The servers the tools talk to: Dovecot, the SMTP sinks, the test CA, Postfix for submission, the slow server."""
from .common import *  # noqa: F401,F403
from .timing import *  # noqa: F401,F403
from .checks import *  # noqa: F401,F403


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
