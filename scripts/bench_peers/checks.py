# SPDX-License-Identifier: GPL-3.0-or-later
"""What each run must have done: the messages stored or delivered byte for byte, and the outbox files written for it."""
from .common import *  # noqa: F401,F403
from .timing import *  # noqa: F401,F403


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
