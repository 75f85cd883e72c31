#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""An SMTP server for the tests: stores every message it accepts in a folder.

For message N it writes N.env (the envelope: MAIL FROM, then each RCPT TO, one a line) and
N.eml (the data after un-stuffing, exactly as received). It listens on the given address and
port (a free loopback port by default) and prints "PORT <n>" once it accepts connections; it
stops on SIGTERM or when its standard input closes.

    smtp_sink.py FOLDER [ADDRESS [PORT]]
"""
import asyncio
import os
import signal
import sys

from aiosmtpd.smtp import SMTP


class Store:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, str(self.count))
        with open(base + ".eml.tmp", "wb") as out:
            out.write(envelope.original_content)
        with open(base + ".env", "w") as out:
            out.write(envelope.mail_from + "\n")
            for rcpt in envelope.rcpt_tos:
                out.write(rcpt + "\n")
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 OK stored as %d" % self.count


async def main(folder, address, port):
    store = Store(folder)
    loop = asyncio.get_running_loop()
    # 200 MiB: the benchmark sends a 50 MB message.
    server = await loop.create_server(
        lambda: SMTP(store, data_size_limit=200 * 1024 * 1024, hostname="sink.test"),
        address, port)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_reader(sys.stdin.fileno(), lambda: stop.set() if not sys.stdin.buffer.read1(1) else None)
    await stop.wait()
    server.close()


if __name__ == "__main__":
    address = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    asyncio.run(main(sys.argv[1], address, port))
