# SPDX-License-Identifier: GPL-3.0-or-later
"""Timing a run: GNU time around each process, the event-loop probe of the bench client, medians and spreads."""
from .common import *  # noqa: F401,F403


def timed(command, cwd=None, env=None, output=None):
    """Runs command under GNU time: (wall s, cpu s, peak MiB). The wall time is taken here
    with a finer clock than GNU time's hundredths of a second. output: a list that gets the
    command's standard output."""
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
    if output is not None:
        output.append(result.stdout.decode(errors="replace"))
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (command[0], result.stderr.decode(errors="replace")[-500:]))
    _, user, system, rss = (float(x) for x in fields)
    return elapsed, user + system, rss / 1024.0


def alternate(tools, run):
    return tools[run % len(tools):] + tools[:run % len(tools)]


# The start-up is timed in two programs of their own, each linking what it needs and no more:
# the program's start-up (what main() does, then an exit once the window is shown) and a bare
# Qt window with a label (Qt Widgets alone), so that the libraries count as they do.
STARTUP_PROGRAMS = {"Tandemlark": "tandemlark_startup",
                    "bare Qt window with a label": "tandemlark_bare_window"}


def startup_samples(runs, env):
    """{name: [(wall, cpu, rss)]} of the two start-up programs, alternated run by run."""
    samples = {name: [] for name in STARTUP_PROGRAMS}
    for run in range(runs):
        for name in alternate(list(STARTUP_PROGRAMS), run):
            samples[name].append(timed([os.path.join(os.path.dirname(BENCH), STARTUP_PROGRAMS[name])],
                                       env=env))
    return samples


class Xvfb:
    """A private X server for timing windows on a display as users have one; None when Xvfb is
    missing."""

    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                                         "-nolisten", "tcp"], pass_fds=(write,), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            self.process.wait()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    @staticmethod
    def start():
        return Xvfb() if shutil.which("Xvfb") else None

    def env(self):
        return dict(os.environ, QT_QPA_PLATFORM="xcb", DISPLAY=self.display)

    def stop(self):
        self.process.terminate()
        self.process.wait()


def measured_line(output):
    """(idle MiB, peak MiB, longest pause ms) from a bench client's "measured" line."""
    for line in output.splitlines():
        if line.startswith("measured "):
            return tuple(float(x) for x in line.split()[1:4])
    raise RuntimeError("the bench client printed no measurement")


def revision():
    def git(*args):
        try:
            return subprocess.run(["git", "-C", ROOT] + list(args), stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL).stdout.decode().strip()
        except OSError:
            return ""
    # The program measured is src/ as of its latest commit; the bench's own commits do not change it.
    changed = " with changes in src/" if git("status", "--porcelain", "--", "src") else ""
    return (git("log", "-1", "--format=%h", "--", "src") or "an unknown revision") + changed


def spread(values, form="%.2f"):
    values = list(values)
    median = statistics.median(values)
    if min(values) == max(values):
        return form % median
    return (form + " (" + form + " to " + form + ")") % (median, min(values), max(values))


# ---- Measuring and reporting ------------------------------------------------------------

def summarize(samples):
    walls = [s[0] for s in samples]
    return {"wall": statistics.median(walls), "cpu": statistics.median(s[1] for s in samples),
            "rss": statistics.median(s[2] for s in samples), "min": min(walls), "max": max(walls)}


def probe_tandemlark(mode, runs):
    """Tandemlark's own bench of the scenario (the window, a probe timer on its event loop):
    median idle and peak memory of the process, and the longest pause of its event loop in
    any of the runs."""
    rows = []
    for _ in range(runs):
        out = subprocess.run([BENCH, mode], env=dict(os.environ, QT_QPA_PLATFORM="offscreen", TANDEMLARK_SOURCE_DIR=ROOT),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        cells = [c.strip() for c in out.stdout.decode().strip().strip("|").split("|")]
        if out.returncode != 0 or len(cells) < 7 or cells[6] != "ok":
            raise RuntimeError("tandemlark_bench %s failed: %s %s" % (mode, out.stdout.decode()[-300:],
                                                                      out.stderr.decode()[-300:]))
        rows.append([float(c) for c in cells[1:6]])
    return {"wall": statistics.median(r[0] for r in rows), "idle": statistics.median(r[2] for r in rows),
            "peak": statistics.median(r[3] for r in rows), "pause": max(r[4] for r in rows), "runs": runs}


IDLE_COMMANDS = {"Tandemlark": [BENCH, "startup"], "mpop": ["mpop", "--version"],
                 "fetchmail": ["fetchmail", "--version"], "getmail6": ["getmail", "--version"],
                 "curl": ["curl", "--version"], "msmtp": ["msmtp", "--version"],
                 "smtp-source": ["/usr/sbin/smtp-source", "-m", "0", "127.0.0.1:1"]}


def idle_peak(command):
    """Peak memory (MiB) of the tool started and closed without work: Tandemlark's window shown
    and closed, a peer asked for its version (smtp-source, which has no such option, sent no
    message and given a port nobody listens on)."""
    out = tempfile.NamedTemporaryFile(delete=False)
    out.close()
    subprocess.run(["/usr/bin/time", "-o", out.name, "-f", "%M"] + command, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"),
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out.name) as f:
        peak = float(f.read().split()[-1]) / 1024.0
    os.unlink(out.name)
    return peak
