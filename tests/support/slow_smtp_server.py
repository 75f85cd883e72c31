#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""An SMTP server on loopback that reads its client slowly, as a server behind a slow line does.

    slow_smtp_server.py MODE BYTES_PER_SECOND ADDRESS [CERTIFICATE KEY]

MODE is plain, smtps (TLS from the first byte) or submission (STARTTLS, then EHLO again).
It listens on a free port of ADDRESS, serves one client after another, reads at most BYTES_PER_SECOND from each (with a small
receive buffer, so that the client's bytes queue up at the client), and keeps of every
message only the length and SHA-256 of its data as received, the dot-stuffing undone
(RFC 5321, section 4.5.2) and the end of data left off. Prints "PORT n" once it listens,
then "MESSAGE length sha256" for each message and "DATA-COMMANDS n" when a client has gone.
Accepts any login; never checks a password.
"""
import hashlib
import socket
import ssl
import sys
import time

PIECE = 64 * 1024
RECEIVE_BUFFER = 128 * 1024


class MessageData:
    """The data of one message as it arrives: ends at CR LF "." CR LF, found across the borders
    of arriving pieces; a piece is taken as soon as no line end or terminator can straddle its
    end, so only a few bytes are ever held."""

    def __init__(self):
        self.carry = b"\r\n"  # the data starts at a line start
        self.skip = 2
        self.digest = hashlib.sha256()
        self.length = 0

    def feed(self, chunk):
        """Returns the bytes after the end of data, or None while the data goes on."""
        buf = self.carry + chunk
        end = buf.find(b"\r\n.\r\n")
        if end >= 0:
            self.take(buf[:end + 2])
            return buf[end + 5:]
        cut = len(buf) - 4
        while cut > 0 and buf[cut - 1] in (10, 13, 46):
            cut -= 1
        cut = max(cut, 0)
        self.take(buf[:cut])
        self.carry = buf[cut:]
        return None

    def take(self, part):
        part = part.replace(b"\r\n.", b"\r\n")
        skipped = min(self.skip, len(part))
        part, self.skip = part[skipped:], self.skip - skipped
        self.digest.update(part)
        self.length += len(part)


class Client:
    def __init__(self, connection, mode, context, rate):
        self.connection = connection
        self.mode = mode
        self.context = context
        self.rate = rate
        self.started = time.monotonic()
        self.taken = 0
        self.lines = b""
        self.data_commands = 0

    def send(self, text):
        self.connection.sendall(text)

    def receive(self):
        # Never ahead of the rate: wait until the bytes taken so far are due.
        due = self.started + self.taken / self.rate
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        chunk = self.connection.recv(PIECE)
        self.taken += len(chunk)
        return chunk

    def serve(self):
        self.send(b"220 slow.test ESMTP\r\n")
        while True:
            while b"\r\n" not in self.lines:
                chunk = self.receive()
                if not chunk:
                    return
                self.lines += chunk
            line, self.lines = self.lines.split(b"\r\n", 1)
            if not self.command(line):
                return

    def command(self, line):
        verb = line.split(b" ", 1)[0].upper()
        if verb == b"EHLO":
            offers = [b"250-slow.test"]
            if self.mode == "submission" and not isinstance(self.connection, ssl.SSLSocket):
                offers.append(b"250-STARTTLS")
            else:
                offers.append(b"250-AUTH PLAIN LOGIN")
            offers.append(b"250 8BITMIME")
            self.send(b"\r\n".join(offers) + b"\r\n")
        elif verb == b"STARTTLS":
            self.send(b"220 go ahead\r\n")
            if self.lines:
                return False  # bytes before the handshake: refuse them
            self.connection = self.context.wrap_socket(self.connection, server_side=True)
        elif verb == b"AUTH":
            words = line.split(b" ")
            if len(words) == 2 and words[1].upper() == b"LOGIN":
                self.send(b"334 VXNlcm5hbWU6\r\n")
                self.read_line()
                self.send(b"334 UGFzc3dvcmQ6\r\n")
                self.read_line()
            elif len(words) == 2:
                self.send(b"334 \r\n")
                self.read_line()
            self.send(b"235 accepted\r\n")
        elif verb == b"DATA":
            self.data_commands += 1
            self.send(b"354 go ahead\r\n")
            data = MessageData()
            rest = data.feed(self.lines)
            while rest is None:
                chunk = self.receive()
                if not chunk:
                    return False
                rest = data.feed(chunk)
            self.lines = rest
            print("MESSAGE %d %s" % (data.length, data.digest.hexdigest()), flush=True)
            self.send(b"250 OK\r\n")
        elif verb == b"QUIT":
            self.send(b"221 bye\r\n")
            return False
        else:
            self.send(b"250 OK\r\n")
        return True

    def read_line(self):
        while b"\r\n" not in self.lines:
            chunk = self.receive()
            if not chunk:
                raise ConnectionError("the client went away")
            self.lines += chunk
        line, self.lines = self.lines.split(b"\r\n", 1)
        return line


def main():
    mode, rate = sys.argv[1], float(sys.argv[2])
    context = None
    if mode != "plain":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[4], sys.argv[5])
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
    listener.bind((sys.argv[3], 0))
    listener.listen(4)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        connection, _ = listener.accept()
        try:
            if mode == "smtps":
                connection = context.wrap_socket(connection, server_side=True)
            client = Client(connection, mode, context, rate)
            client.serve()
            print("DATA-COMMANDS %d" % client.data_commands, flush=True)
        except (OSError, ConnectionError, ssl.SSLError) as error:
            print("CLIENT-FAILED %s" % error, flush=True)
        finally:
            connection.close()


if __name__ == "__main__":
    main()
