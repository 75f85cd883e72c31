#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""An SMTP server on implicit TLS (smtps) for one client at a time, answering every command
after a delay, in order, and telling the test what happened.

    pipelining_smtp_server.py CERT KEY SETTINGS_JSON

SETTINGS_JSON: {"pipelining": bool, "delay": seconds before each reply,
                "refuse": {"<rule>": "<reply>"}, "accept_data_without_recipients": bool,
                "append_on_rcpt": {"transaction": N, "path": FILE},
                "recipient_limit": N, "recipient_past_limit": "<reply>",
                "messages_per_connection": N, "mail_past_limit": "<reply>"}
Rules: "mail#N" (MAIL of the Nth transaction, from 1), "rcpt:<address>", "data#N", "eod#N"
(the end of data of the Nth transaction). A refused MAIL is remembered: RCPT and DATA then get
503, as a real server answers them (RFC 2920, section 3.1), and so does DATA without an
accepted recipient, unless accept_data_without_recipients. recipient_limit answers every RCPT past
that many in a transaction with recipient_past_limit (452 4.5.3 by default);
messages_per_connection answers the MAIL after that many messages on one connection with
mail_past_limit (421 by default, after which the server closes the connection), as servers with
such limits do. append_on_rcpt changes FILE (one
byte more at its end) while the RCPT of the Nth transaction waits for its reply, as another
program might while the client's envelope is under way.

The commands are read as soon as they arrive, while earlier ones still wait for their replies,
so a pipelining client's group arrives whole before the first reply to it. Prints "PORT n" once
listening; then, per client, one line "LINE <replies sent when it arrived> <line as JSON>" for
every command line and end of data, "MESSAGE <from> <to> <data as JSON>" for every message
accepted, and "CLIENT-GONE" when the client has gone.
"""
import asyncio
import json
import ssl
import sys

certificate, key, settings = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
DELAY = float(settings.get("delay", 0.02))
REFUSE = settings.get("refuse", {})
PIPELINING = bool(settings.get("pipelining", True))
DATA_WITHOUT_RECIPIENTS = bool(settings.get("accept_data_without_recipients", False))
APPEND_ON_RCPT = settings.get("append_on_rcpt")
RECIPIENT_LIMIT = int(settings.get("recipient_limit", 0))
RECIPIENT_PAST_LIMIT = settings.get("recipient_past_limit", "452 4.5.3 Error: too many recipients")
MESSAGES_PER_CONNECTION = int(settings.get("messages_per_connection", 0))
MAIL_PAST_LIMIT = settings.get("mail_past_limit", "421 4.7.0 Error: too many messages, closing")


def report(*words):
    print(" ".join(words), flush=True)


async def session(reader, writer):
    sent = [0]
    lines = asyncio.Queue()

    async def read():
        # Reads on whatever the replies do: the count of replies sent at arrival is what shows
        # whether a command came before the reply to the one before it.
        while True:
            line = await reader.readline()
            await lines.put((line, sent[0]))
            if not line:
                return

    async def answer(text):
        await asyncio.sleep(DELAY)
        writer.write(text.encode() + b"\r\n")
        await writer.drain()
        sent[0] += 1

    reading = asyncio.ensure_future(read())
    try:
        await answer("220 pipelining.test ESMTP")
        transaction = 0
        taken = 0  # messages taken on this connection
        sender, recipients, mail_refused = None, [], False
        while True:
            line, at = await lines.get()
            if not line:
                break
            report("LINE", str(at), json.dumps(line.decode("latin-1")))
            verb = line[:4].upper()
            if verb == b"EHLO":
                offered = ["250-pipelining.test", "250-8BITMIME"]
                if PIPELINING:
                    offered.append("250-PIPELINING")
                offered.append("250 SIZE 100000000")
                await answer("\r\n".join(offered))
            elif verb == b"MAIL":
                transaction += 1
                sender, recipients = line[10:].split()[0].decode("latin-1"), []
                refusal = REFUSE.get("mail#%d" % transaction)
                if MESSAGES_PER_CONNECTION and taken >= MESSAGES_PER_CONNECTION:
                    refusal = MAIL_PAST_LIMIT
                mail_refused = refusal is not None
                await answer(refusal or "250 2.1.0 Ok")
                if refusal and refusal.startswith("421"):
                    break
            elif verb == b"RCPT":
                address = line[8:].strip().decode("latin-1")
                if mail_refused:
                    await answer("503 5.5.1 Error: need MAIL command")
                    continue
                if APPEND_ON_RCPT and APPEND_ON_RCPT["transaction"] == transaction:
                    with open(APPEND_ON_RCPT["path"], "ab") as changed:
                        changed.write(b"x")
                refusal = REFUSE.get("rcpt:" + address)
                if RECIPIENT_LIMIT and len(recipients) >= RECIPIENT_LIMIT:
                    refusal = RECIPIENT_PAST_LIMIT
                if refusal is None:
                    recipients.append(address)
                await answer(refusal or "250 2.1.5 Ok")
            elif verb == b"DATA":
                refusal = REFUSE.get("data#%d" % transaction)
                if mail_refused or (not recipients and not DATA_WITHOUT_RECIPIENTS):
                    refusal = refusal or "554 5.5.1 Error: no valid recipients"
                if refusal:
                    await answer(refusal)
                    continue
                await answer("354 End data with <CR><LF>.<CR><LF>")
                data = []
                while True:
                    line, at = await lines.get()
                    if not line:
                        return
                    if line == b".\r\n":
                        break
                    data.append(line[1:] if line.startswith(b".") else line)
                report("LINE", str(at), json.dumps(".\r\n"))
                refusal = REFUSE.get("eod#%d" % transaction)
                if refusal is None and recipients:
                    taken += 1
                    report("MESSAGE", sender, ",".join(recipients),
                           json.dumps(b"".join(data).decode("latin-1")))
                elif refusal is None:
                    refusal = "554 5.5.1 Error: no valid recipients"
                await answer(refusal or "250 2.0.0 Ok: queued")
                sender, recipients = None, []
            elif verb == b"RSET":
                sender, recipients, mail_refused = None, [], False
                await answer("250 2.0.0 Ok")
            elif verb == b"QUIT":
                await answer("221 2.0.0 Bye")
                break
            else:
                await answer("502 5.5.2 Error: command not recognized")
    except (ConnectionError, ssl.SSLError):
        pass
    finally:
        reading.cancel()
        writer.close()
        report("CLIENT-GONE")


async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    server = await asyncio.start_server(session, "127.0.0.1", 0, ssl=context)
    report("PORT", str(server.sockets[0].getsockname()[1]))
    await server.serve_forever()


asyncio.run(main())
