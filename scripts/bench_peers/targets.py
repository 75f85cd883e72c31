# SPDX-License-Identifier: GPL-3.0-or-later
"""The figures Tandemlark is held to, measured together in one run (`scripts/bench --only
targets`): the longest pause of the window's event loop while large mail goes in and out
(plain and TLS, 50 MB and 500 MB each way), large downloads against curl, 1000 small messages
sent against smtp-source and curl, and the start-up against a bare Qt window with a label.
The tools alternate run by run; each figure is the median of the runs with the fastest and
slowest beside it, and the load average is taken around each scenario."""
from .common import *  # noqa: F401,F403
from .timing import *  # noqa: F401,F403
from .checks import *  # noqa: F401,F403
from .servers import *  # noqa: F401,F403
from .peers import *  # noqa: F401,F403
from .report import *  # noqa: F401,F403
from .scenarios import *  # noqa: F401,F403

TARGETS_HEADING = "## Pauses, durability, the per-message costs and start-up"
TARGET_RUNS = max(1, int(os.environ.get("BENCH_TARGET_RUNS", str(RUNS))))
STARTUP_RUNS = max(20, TARGET_RUNS)
PAUSE_LIMIT_MS = 50.0
MEASURE_ENV = dict(os.environ, QT_QPA_PLATFORM="offscreen", TANDEMLARK_BENCH_MEASURE="1")


def measured_client(arguments, pki=None):
    """Tandemlark's bench client: (wall, cpu, rss) and its longest event-loop pause (ms)."""
    command = [BENCH, "client"] + arguments
    output = []
    result = timed(trusting(command, pki) if pki else command, env=MEASURE_ENV, output=output)
    return result, measured_line(output[0])[2]


def stored(dest):
    return [p for p in files_in(os.path.join(dest, "Inbox")) if not p.endswith("about.eml")]


def run_get(work, dovecot, size_mb, pki):
    """Get of one message of size_mb, Tandemlark and curl alternating."""
    big = message(0, size_mb << 20, "\n")
    secure = pki is not None

    def tandemlark(dest):
        arguments = ["get", str(dovecot.port), dest]
        if secure:
            arguments.append("pop3s://127.0.0.1:%d" % dovecot.secure_port)
        result, pause = measured_client(arguments, pki)
        return result, pause, stored(dest)

    def curl(dest):
        result, files = get_curl_tls(dovecot, dest, 1, pki) if secure else get_curl(dovecot, dest, 1)
        return result, None, files

    samples = {"Tandemlark": [], "curl": []}
    for run in range(TARGET_RUNS):
        for name, tool in alternate([("Tandemlark", tandemlark), ("curl", curl)], run):
            dest = tempfile.mkdtemp(dir=work)
            dovecot.fill([big])
            result, pause, files = tool(dest)
            check_stored(files, [big], dovecot)
            shutil.rmtree(dest)
            samples[name].append((result, pause))
    return samples


def run_send_large(work, server, size_mb, pki):
    """Send of one message of size_mb, Tandemlark and curl alternating; server is the plain
    sink (pki None) or the secure server."""
    folder = os.path.join(work, "outbox-%d" % size_mb)
    path = write_outbox(folder, 1, size_mb << 20, "\r\n", False)[0]
    secure = pki is not None

    def tandemlark():
        arguments = ["send", str(server.port), folder]
        if secure:
            arguments.append("smtps://127.0.0.1:%d" % server.port)
        return measured_client(arguments, pki)

    def curl():
        if secure:
            return send_curl_tls(server, folder, [path], pki), None
        return send_curl(server, folder, [path]), None

    samples = {"Tandemlark": [], "curl": []}
    wanted = [delivered_form(path, False, name == "Tandemlark") for name in ("curl", "Tandemlark")]
    for run in range(TARGET_RUNS):
        for name, tool in alternate([("Tandemlark", tandemlark), ("curl", curl)], run):
            server.clear()
            result, pause = tool()
            if secure:
                wait_received(server, 1, name, timeout=300)
            else:
                check_delivered(server, [wanted[1] if name == "Tandemlark" else wanted[0]])
            forget_log(folder)
            samples[name].append((result, pause))
    shutil.rmtree(folder)
    return samples


def run_send_small(work, sink):
    """Send of 1000 x 4 KB plain, Tandemlark, smtp-source and curl alternating."""
    count = 1000
    crlf = write_outbox(os.path.join(work, "outbox-crlf"), count, 4096, "\r\n", False)
    lf = write_outbox(os.path.join(work, "outbox-lf"), count, 4096, "\n", False)
    tools = [("Tandemlark", lambda: measured_client(["send", str(sink.port), os.path.dirname(crlf[0])])),
             ("smtp-source", lambda: (send_smtp_source(sink, os.path.dirname(lf[0]), lf), None)),
             ("curl", lambda: (send_curl(sink, os.path.dirname(crlf[0]), crlf), None))]
    samples = {name: [] for name, _ in tools}
    for run in range(TARGET_RUNS):
        for name, tool in alternate(tools, run):
            files = lf if name in LF_SENDERS else crlf
            wanted = [delivered_form(f, name in LF_SENDERS, name in ADDS_LINE_END)
                      for f in (files[:1] * count if name == "smtp-source" else files)]
            sink.clear()
            result, pause = tool()
            check_delivered(sink, wanted)
            forget_log(os.path.dirname(files[0]))
            samples[name].append((result, pause))
    shutil.rmtree(os.path.dirname(crlf[0]))
    shutil.rmtree(os.path.dirname(lf[0]))
    return samples


def run_startup(env):
    return {name: [(result, None) for result in results]
            for name, results in startup_samples(STARTUP_RUNS, env).items()}


def walls(samples):
    return [result[0] for result, _ in samples]


def pauses(samples):
    return [pause for _, pause in samples if pause is not None]


def measure_targets(work):
    """[(title, samples, load before, load after)] for every scenario."""
    scenarios = []

    def one(title, measure, *args):
        if ONLY not in title:
            return
        before = os.getloadavg()[0]
        samples = measure(*args)
        scenarios.append((title, samples, before, os.getloadavg()[0]))
        print("  %s: %s" % (title, ", ".join("%s %.3f s" % (n, statistics.median(walls(s)))
                                             for n, s in samples.items())), flush=True)

    dovecot = sink = None
    tls = None
    try:
        dovecot = Dovecot(work)
        sink = SmtpSink(work)
        for size in (50, 500):
            one("Get Mail 1 x %d MB over pop3://" % size, run_get, work, dovecot, size, None)
            one("Send Mail 1 x %d MB over smtp://" % size, run_send_large, work, sink, size, None)
        one("Send Mail 1000 x 4 KB over smtp://", run_send_small, work, sink)
        tls_work = os.path.join(work, "tls")
        os.makedirs(tls_work)
        tls = TlsServers(tls_work, True, postfix_settings="message_size_limit = 0\n")
        for size in (50, 500):
            one("Get Mail 1 x %d MB over pop3s://" % size, run_get, work, tls.dovecot, size, tls.pki)
            one("Send Mail 1 x %d MB over smtps://" % size, run_send_large, work, tls.smtp, size, tls.pki)
    finally:
        for server in (dovecot, sink, tls):
            if server:
                server.stop()
    one("Start-up to a shown window, offscreen", run_startup, dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    xvfb = Xvfb.start() if ONLY in "Start-up to a shown window under Xvfb" else None
    if xvfb:
        try:
            one("Start-up to a shown window under Xvfb", run_startup, xvfb.env())
        finally:
            xvfb.stop()
    return scenarios


# What each scenario is held to: the peer the ratio is taken against and the largest ratio.
RATIO_TARGETS = {
    "Get Mail 1 x 500 MB over pop3://": [("curl", 0.9)],
    "Get Mail 1 x 50 MB over pop3s://": [("curl", 1.0)],
    "Get Mail 1 x 500 MB over pop3s://": [("curl", 1.0)],
    "Send Mail 1000 x 4 KB over smtp://": [("smtp-source", 1.4), ("curl", 0.8)],
    "Start-up to a shown window, offscreen": [("bare Qt window with a label", 1.25)],
    "Start-up to a shown window under Xvfb": [("bare Qt window with a label", 1.25)],
}


def targets_section(scenarios):
    stamp = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    intro = ("Measured with `scripts/bench --only targets` on %s, src/ at %s, %d CPUs; the tools "
             "alternated run by run, medians of %d runs (start-up: %d) with the fastest and "
             "slowest in brackets, the load average before and after each scenario beside it. "
             "The longest pause is the longest gap of a 5 ms probe timer on the window's event "
             "loop from the click to the session's end, the largest of the runs. Ratios are "
             "Tandemlark's median wall time over the peer's in the same scenario."
             % (stamp, revision(), os.cpu_count(), TARGET_RUNS, STARTUP_RUNS))
    rows = ["| Scenario | Tandemlark wall (s) | Peer wall (s) | Tandemlark / peer (target) | "
            "Longest pause, ms (target 50) | Met | Load |", "|---|---|---|---|---|---|---|"]
    for title, samples, before, after in scenarios:
        ours = walls(samples["Tandemlark"])
        held = RATIO_TARGETS.get(title, [])
        peers = [n for n in samples if n != "Tandemlark"]
        peer_cells, ratio_cells, met = [], [], []
        for peer in peers:
            ratio = statistics.median(ours) / statistics.median(walls(samples[peer]))
            limit = dict(held).get(peer)
            peer_cells.append("%s %s" % (peer, spread(walls(samples[peer]), "%.3f")))
            ratio_cells.append("%.2f%s" % (ratio, " (<= %.2f)" % limit if limit else ""))
            if limit:
                met.append(ratio <= limit)
        longest = pauses(samples["Tandemlark"])
        pause_cell = ("%.1f (%.1f to %.1f)" % (statistics.median(longest), min(longest), max(longest))
                      if longest else "not measured")
        if longest:
            met.append(max(longest) <= PAUSE_LIMIT_MS)
        rows.append("| %s | %s | %s | %s | %s | %s | %.1f to %.1f |" % (
            title, spread(ours, "%.3f"), "; ".join(peer_cells), "; ".join(ratio_cells), pause_cell,
            "yes" if all(met) else "no", before, after))
    return [TARGETS_HEADING, ""] + textwrap.wrap(intro, 95) + [""] + rows + [""]


def rewrite_targets_section():
    work = tempfile.mkdtemp(prefix="tandemlark-bench-targets-")
    try:
        section = targets_section(measure_targets(work))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    replace_section(os.path.join(ROOT, "docs", "benchmarks.md"), TARGETS_HEADING, section)
    print("\n".join(section))
