# SPDX-License-Identifier: GPL-3.0-or-later
"""The disk's cases: a large plain Send from a cold page cache and beside a busy disk, a large
plain Get beside a busy disk, each with the longest pause of the window's event loop and of a
bare Qt window with a label probed beside it (`scripts/bench --only disk`)."""
from .common import *  # noqa: F401,F403
from .timing import *  # noqa: F401,F403
from .checks import *  # noqa: F401,F403
from .servers import *  # noqa: F401,F403
from .report import *  # noqa: F401,F403

DISK_HEADING = "## Cold cache and a busy disk"
DISK_RUNS = max(1, int(os.environ.get("BENCH_DISK_RUNS", str(RUNS))))
DISK_SIZES_MB = [int(s) for s in os.environ.get("BENCH_DISK_SIZES_MB", "50,500").split(",")]
# What the dd beside a busy run writes, in MiB: more than a run takes to send or store.
BUSY_MIB = int(os.environ.get("BENCH_BUSY_MIB", "4096"))


def drop_cached(path):
    """The file's pages out of the page cache, as if it had not been read since a reboot."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


class BusyDisk:
    """A dd writing a large file beside the run, through the page cache, synced as it goes."""

    def __init__(self, work):
        self.path = os.path.join(work, "busy.bin")
        self.process = subprocess.Popen(["dd", "if=/dev/zero", "of=" + self.path, "bs=1M",
                                         "count=%d" % BUSY_MIB, "conv=fdatasync"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # the disk's queue filled before the run begins

    def stop(self):
        self.process.terminate()
        self.process.wait()
        os.unlink(self.path)


class BareProbe:
    """A bare Qt window with a label whose event loop is probed until stop()."""

    def __init__(self):
        self.process = subprocess.Popen([BENCH, "bare-probe"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        if self.process.stdout.readline().strip() != b"probing":
            raise RuntimeError("the bare window did not start")

    def stop(self):
        self.process.stdin.close()
        output = self.process.stdout.read().decode()
        self.process.wait()
        return measured_line(output)[2]


def measured_run(command, env):
    """Wall time and the client's longest pause, beside the bare window's longest pause."""
    bare = BareProbe()
    output = []
    try:
        wall, _, _ = timed(command, env=dict(env, TANDEMLARK_BENCH_MEASURE="1"), output=output)
    finally:
        bare_pause = bare.stop()
    return wall, measured_line(output[0])[2], bare_pause


def send_case(work, sink, size_mb, busy):
    outbox = os.path.join(work, "outbox-disk")
    files = write_outbox(outbox, 1, size_mb * 1000 * 1000, "\r\n", False)
    wanted = [delivered_form(files[0], False, True)]
    samples = []
    try:
        for run in range(DISK_RUNS):
            drop_cached(files[0])
            disk = BusyDisk(work) if busy else None
            sink.clear()
            try:
                samples.append(measured_run([BENCH, "client", "send", str(sink.port), outbox],
                                            dict(os.environ, QT_QPA_PLATFORM="offscreen")))
            finally:
                if disk:
                    disk.stop()
            check_delivered(sink, wanted)
            os.unlink(os.path.join(outbox, "smtp.log"))
            print("  Send %d MB, %s: run %d of %d" % (size_mb, "busy disk" if busy else "cold cache",
                                                       run + 1, DISK_RUNS), flush=True)
    finally:
        shutil.rmtree(outbox)
    return samples


def get_case(work, dovecot, size_mb):
    messages = [message(0, size_mb * 1000 * 1000, "\n")]
    samples = []
    for run in range(DISK_RUNS):
        dest = tempfile.mkdtemp(dir=work)
        dovecot.fill(messages)
        disk = BusyDisk(work)
        try:
            samples.append(measured_run([BENCH, "client", "get", str(dovecot.port), dest],
                                        dict(os.environ, QT_QPA_PLATFORM="offscreen")))
        finally:
            disk.stop()
        inbox = os.path.join(dest, "Inbox")
        check_stored([p for p in files_in(inbox) if not p.endswith("about.eml")], messages, dovecot)
        shutil.rmtree(dest)
        print("  Get %d MB, busy disk: run %d of %d" % (size_mb, run + 1, DISK_RUNS), flush=True)
    return samples


def measure_disk(work):
    rows = []
    load = ["%.1f" % os.getloadavg()[0]]
    dovecot = Dovecot(work)
    sink = SmtpSink(work)
    try:
        for size in DISK_SIZES_MB:
            rows.append(("Send Mail 1 x %d MB over smtp://, cold cache" % size,
                         send_case(work, sink, size, False)))
            rows.append(("Send Mail 1 x %d MB over smtp://, busy disk" % size,
                         send_case(work, sink, size, True)))
            rows.append(("Get Mail 1 x %d MB over pop3://, busy disk" % size,
                         get_case(work, dovecot, size)))
    finally:
        sink.stop()
        dovecot.stop()
    load.append("%.1f" % os.getloadavg()[0])
    return rows, load


def disk_section(rows, load):
    lines = [DISK_HEADING, "",
             "The window's longest pause while a large plain message goes out from a cold page cache "
             "(the file synced and dropped with posix_fadvise(DONTNEED) before each run) or while "
             "a dd writes %d MiB beside it (conv=fdatasync, started a second before the click), "
             "and while a large message is stored beside such a dd. Beside every run a bare Qt "
             "window with a label is probed the same way (a timer every 5 ms), so the pause the "
             "system gives any window shows apart from the program's own. Medians of %d runs "
             "(smallest to largest in brackets); the load average was %s at the start and %s at "
             "the end." % (BUSY_MIB, DISK_RUNS, load[0], load[-1]), "",
             "| Scenario | Tandemlark longest pause (ms) | bare Qt window beside it (ms) "
             "| Tandemlark wall (s) |",
             "|---|---|---|---|"]
    for title, samples in rows:
        lines.append("| %s | %s | %s | %s |" % (
            title, spread((s[1] for s in samples), "%.0f"), spread((s[2] for s in samples), "%.0f"),
            spread((s[0] for s in samples), "%.2f")))
    lines.append("")
    return lines


def rewrite_disk_section():
    work = tempfile.mkdtemp(prefix="tandemlark-bench-disk-", dir=os.path.join(ROOT, "build", "bench"))
    try:
        section = disk_section(*measure_disk(work))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    replace_section(os.path.join(ROOT, "docs", "benchmarks.md"), DISK_HEADING, section)
    print("\n".join(section))
