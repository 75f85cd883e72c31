# SPDX-License-Identifier: GPL-3.0-or-later
"""The delaying relays that put round trips between the tools and the servers, and count them."""
from .common import *  # noqa: F401,F403
from .timing import *  # noqa: F401,F403
from .checks import *  # noqa: F401,F403
from .servers import *  # noqa: F401,F403
from .peers import *  # noqa: F401,F403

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
