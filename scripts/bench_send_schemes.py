#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""How the SMTP send schemes fare over smtps:// through the bench's 20 ms delaying relay to its
private Postfix (root only), Send COUNT (1000) x 4 KB, RUNS (3) runs alternating, SCHEMES:

  tandemlark  the program's bench client
  data        MAIL, RCPT, DATA in one write; after 354 the data, its end and the next group
              in one write (as the program sends them)
  data2nd     the same with the data and the next group in two writes, TCP_NODELAY set
  data2       the same in two writes, Nagle left on
  datand      data with TCP_NODELAY set
  bdatW       CHUNKING (RFC 3030): MAIL, RCPT, "BDAT n LAST" and the data in one write; with
              W = 1 the next group goes once the reply to the MAIL before it has come (so a
              refused MAIL still stops every later message), with W > 1 up to W messages are
              in flight before their replies
  (a trailing "nd" sets TCP_NODELAY, as in bdat1nd)

Each run waits until Postfix has passed every message on. Prints each run's wall time, the
relay's count of turn-arounds and the load, then the medians with their spread.
"""
import os, socket, ssl, statistics, sys, tempfile, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_peers as bp

COUNT = int(os.environ.get("COUNT", "1000"))
RUNS = int(os.environ.get("RUNS", "3"))
SCHEMES = os.environ.get("SCHEMES", "data,bdat1,bdat8,bdat32,tandemlark").split(",")

class Client:
    def __init__(self, port, ca, nodelay=False):
        ctx = ssl.create_default_context(cafile=ca)
        raw = socket.create_connection(("127.0.0.1", port))
        if nodelay:
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.s = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        self.buf = b""
        self.reply()
        self.s.sendall(b"EHLO client.example\r\n")
        self.ehlo = self.reply()
        import base64
        self.s.sendall(b"AUTH PLAIN " + base64.b64encode(b"\0" + bp.USER.encode() + b"\0" + bp.PASSWORD.encode()) + b"\r\n")
        assert self.reply().startswith(b"235")
    def reply(self):
        lines = []
        while True:
            while b"\r\n" not in self.buf:
                chunk = self.s.recv(65536)
                if not chunk: raise RuntimeError("closed")
                self.buf += chunk
            line, self.buf = self.buf.split(b"\r\n", 1)
            lines.append(line)
            if line[3:4] != b"-":
                return b"\r\n".join(lines)

def group(rcpt):
    return b"MAIL FROM:<sender@example.com>\r\nRCPT TO:<" + rcpt + b">\r\n"

def stuffed(text):
    out = b"\r\n".join((b"." + l if l.startswith(b".") else l) for l in text.split(b"\r\n"))
    return out + b"\r\n.\r\n"

def run_data(c, texts, rcpt, split=False):
    c.s.sendall(group(rcpt) + b"DATA\r\n")
    for i, t in enumerate(texts):
        for want in (b"250", b"250", b"354"):
            r = c.reply(); assert r.startswith(want), r
        nxt = group(rcpt) + b"DATA\r\n" if i + 1 < len(texts) else b"QUIT\r\n"
        if split:
            c.s.sendall(stuffed(t)); c.s.sendall(nxt)
        else:
            c.s.sendall(stuffed(t) + nxt)
        assert c.reply().startswith(b"250")
    c.reply()

def bdat(t, rcpt):
    payload = t + b"\r\n"
    return group(rcpt) + b"BDAT %d LAST\r\n" % len(payload) + payload

def run_bdat(c, texts, rcpt, window):
    sent = 0; judged = 0
    while sent < min(window, len(texts)):
        c.s.sendall(bdat(texts[sent], rcpt)); sent += 1
    while judged < len(texts):
        r = c.reply(); assert r.startswith(b"250"), r  # MAIL
        if window == 1 and sent < len(texts):
            c.s.sendall(bdat(texts[sent], rcpt)); sent += 1  # after the MAIL reply before it
        for _ in range(2):
            r = c.reply(); assert r.startswith(b"250"), r
        judged += 1
        if window > 1 and sent < len(texts):
            c.s.sendall(bdat(texts[sent], rcpt)); sent += 1
    c.s.sendall(b"QUIT\r\n"); c.reply()

def main():
    work = tempfile.mkdtemp(prefix="h22chunk-")
    servers = bp.TlsServers(work, True)
    relay = bp.CountingRelay(servers.smtp.port, 0.020, work)
    rcpt = ("%s@example.org" % bp.USER).encode()
    files = bp.write_outbox(os.path.join(work, "outbox"), COUNT, 4096, "\r\n", False)
    texts = [open(f, "rb").read() for f in files]
    through = bp.Through(servers.smtp, relay.port)
    results = {s: [] for s in SCHEMES}
    try:
        c = Client(servers.smtp.port, servers.pki.ca)
        print("EHLO:", c.ehlo.decode().replace("\r\n", " | "), flush=True)
        for run in range(RUNS):
            for s in SCHEMES[run % len(SCHEMES):] + SCHEMES[:run % len(SCHEMES)]:
                servers.smtp.clear(); relay.clear()
                start = time.monotonic()
                if s == "tandemlark":
                    res = bp.send_tandemlark_tls(through, os.path.dirname(files[0]), files, servers.pki)
                    wall = res[0]
                    bp.forget_log(os.path.dirname(files[0]))
                else:
                    c = Client(relay.port, servers.pki.ca, nodelay=s.endswith("nd"))
                    if s.startswith("data"): run_data(c, texts, rcpt, split=s.startswith("data2"))
                    else: run_bdat(c, texts, rcpt, int(s[4:].rstrip("nd")))
                    c.s.close()
                    wall = time.monotonic() - start
                bp.wait_received(servers.smtp, COUNT, s)
                conns, turns = relay.totals()
                results[s].append(wall)
                print("%s run %d: %.2f s, %d turn-arounds, load %.1f" % (s, run, wall, turns, os.getloadavg()[0]), flush=True)
    finally:
        relay.stop(); servers.stop()
    for s, v in results.items():
        print("%-10s median %.2f s  (min %.2f, max %.2f, n=%d)" % (s, statistics.median(v), min(v), max(v), len(v)))

main()
