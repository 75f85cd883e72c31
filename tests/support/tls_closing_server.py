#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A POP3 or SMTP server on TLS for one session, that tells how the client closed.

It answers every command, holds back its reply to QUIT for a moment (so that a client that
closes before reading it is caught), then reads on until the client has closed, and prints
one line for each of these, in this order:

    QUIT-REPLY-SENT        its reply to QUIT was written whole
    CLOSE-NOTIFY           the client closed the secure connection with close_notify
    EOF-WITHOUT-CLOSE-NOTIFY / RESET / TIMEOUT   or how it ended otherwise

PROTOCOL is pop3s (TLS from the first byte), smtps (the same) or submission (plain greeting,
STARTTLS). For pop3s, MESSAGES is how many messages the mailbox holds. It prints "PORT <n>"
once it listens on 127.0.0.1.

    tls_closing_server.py PROTOCOL CERTIFICATE KEY [MESSAGES]
"""
import socket
import ssl
import sys
import time

QUIT_REPLY_DELAY = 0.3
BOUND = 20


def lines(connection):
    pending = b""
    while True:
        while b"\r\n" not in pending:
            data = connection.recv(4096)
            if not data:
                return
            pending += data
        line, pending = pending.split(b"\r\n", 1)
        yield line


def pop3(connection, messages):
    connection.sendall(b"+OK ready\r\n")
    for line in lines(connection):
        command = line.split(b" ")[0].upper()
        if command == b"STAT":
            connection.sendall(b"+OK %d %d\r\n" % (messages, messages * 40))
        elif command == b"RETR":
            number = int(line.split(b" ")[1])
            text = b"Subject: %d\r\n\r\nMessage %d.\r\n" % (number, number)
            connection.sendall(b"+OK %d octets\r\n" % len(text) + text + b".\r\n")
        elif command == b"CAPA":
            connection.sendall(b"+OK\r\nUSER\r\n.\r\n")
        elif command == b"QUIT":
            return quit(connection, b"+OK bye\r\n")
        else:
            connection.sendall(b"+OK\r\n")
    return connection


def smtp(connection, context, starttls, greet=True):
    """Answers until QUIT; after STARTTLS the same conversation goes on over TLS, without a
    greeting and without STARTTLS on offer."""
    if greet:
        connection.sendall(b"220 tandemlark.test ESMTP\r\n")
    data = False
    for line in lines(connection):
        if data:
            if line == b".":
                data = False
                connection.sendall(b"250 stored\r\n")
            continue
        command = line.split(b" ")[0].upper()
        if command == b"EHLO":
            offer = b"250-STARTTLS\r\n" if starttls else b""
            connection.sendall(b"250-tandemlark.test\r\n" + offer + b"250 8BITMIME\r\n")
        elif command == b"STARTTLS" and starttls:
            connection.sendall(b"220 go ahead\r\n")
            secure = context.wrap_socket(connection, server_side=True, suppress_ragged_eofs=False)
            return smtp(secure, context, False, greet=False)
        elif command == b"DATA":
            data = True
            connection.sendall(b"354 go on\r\n")
        elif command == b"QUIT":
            return quit(connection, b"221 bye\r\n")
        else:
            connection.sendall(b"250 OK\r\n")
    return connection


def quit(connection, reply):
    time.sleep(QUIT_REPLY_DELAY)
    try:
        connection.sendall(reply)
        print("QUIT-REPLY-SENT", flush=True)
    except OSError as error:
        print("QUIT-REPLY-FAILED %s" % error, flush=True)
    return connection


def closing(connection):
    connection.settimeout(BOUND)
    try:
        while True:
            if not connection.recv(4096):
                print("CLOSE-NOTIFY", flush=True)
                return
    except ssl.SSLEOFError:
        print("EOF-WITHOUT-CLOSE-NOTIFY", flush=True)
    except ConnectionResetError:
        print("RESET", flush=True)
    except socket.timeout:
        print("TIMEOUT", flush=True)
    except OSError as error:
        print("ERROR %s" % error, flush=True)


def main(protocol, certificate, key, messages=0):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(BOUND)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    plain, _ = listener.accept()
    plain.settimeout(BOUND)
    if protocol == "submission":
        connection = smtp(plain, context, True)
    else:
        connection = context.wrap_socket(plain, server_side=True, suppress_ragged_eofs=False)
        if protocol == "pop3s":
            connection = pop3(connection, messages)
        else:
            connection = smtp(connection, context, False)
    closing(connection)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 0)
