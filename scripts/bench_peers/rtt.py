# SPDX-License-Identifier: GPL-3.0-or-later
"""The secure sessions over round trips and the large TLS cases, run side by side and kept in a results file."""
from .common import *  # noqa: F401,F403
from .timing import *  # noqa: F401,F403
from .checks import *  # noqa: F401,F403
from .servers import *  # noqa: F401,F403
from .peers import *  # noqa: F401,F403
from .relay import *  # noqa: F401,F403
from .report import *  # noqa: F401,F403
from .scenarios import *  # noqa: F401,F403


def measure_rtt_scenario(work, title, kind, count, size, round_trip_ms):
    """runs of each tool, alternating: [(wall, cpu, rss, connections, turn-arounds, messages,
    scale)], scale being what the figures were multiplied by (msmtp's sample)."""
    servers = TlsServers(work, kind == "send")
    pki = servers.pki
    target = servers.dovecot.secure_port if kind == "get" else servers.smtp.port
    relay = CountingRelay(target, round_trip_ms / 1000.0, work)
    samples = collections.OrderedDict()
    try:
        if kind == "get":
            through = Through(servers.dovecot, relay.port)
            messages = [message(i, size, "\n") for i in range(count)]
            tools = [("Tandemlark", get_tandemlark_tls), ("mpop", get_mpop_pipelined), ("curl", get_curl_tls)]
        else:
            through = Through(servers.smtp, relay.port)
            crlf = write_outbox(os.path.join(work, "outbox-crlf"), count, size, "\r\n", False)
            lf = write_outbox(os.path.join(work, "outbox-lf"), count, size, "\n", False)
            tools = [("Tandemlark", send_tandemlark_tls), ("curl", send_curl_tls), ("msmtp", send_msmtp_tls)]
        for name, _ in tools:
            samples[name] = []
        for run in range(RUNS):
            for name, tool in alternate(tools, run):
                relay.clear()
                if kind == "get":
                    dest = tempfile.mkdtemp(dir=work)
                    servers.dovecot.fill(messages)
                    result, files = tool(through, dest, count, pki)
                    try:
                        check_stored(files, messages, servers.dovecot)
                    except RuntimeError as error:
                        raise RuntimeError("%s: %s" % (name, error))
                    shutil.rmtree(dest)
                    sent = count
                else:
                    files = lf[:MSMTP_SAMPLE] if name == "msmtp" else crlf
                    servers.smtp.clear()
                    result = tool(through, os.path.dirname(files[0]), files, pki)
                    sent = len(files)
                    wait_received(servers.smtp, sent, name)
                    forget_log(os.path.dirname(files[0]))
                connections, turns = relay.totals()
                scale = count / sent
                samples[name].append((result[0] * scale, result[1] * scale, result[2], connections, turns,
                                      sent, scale))
            print("  %s: run %d of %d" % (title, run + 1, RUNS), flush=True)
    finally:
        relay.stop()
        servers.stop()
    return samples, (servers.smtp.name if servers.smtp else None)


def measure_tls_large(work, title, kind):
    """One large message over TLS on loopback, alternating: [(wall, cpu, rss, measured)],
    measured being Tandemlark's own (idle MiB, peak MiB, longest pause ms) or None."""
    size = TLS_LARGE_MIB << 20
    # Postfix keeps 10 MB at most unless told.
    servers = TlsServers(work, kind == "send", postfix_settings="message_size_limit = 0\n")
    pki = servers.pki
    samples = collections.OrderedDict()
    try:
        if kind == "get":
            big = message(0, size, "\n")
            tools = [("Tandemlark", lambda dest: large_get_tandemlark(servers.dovecot, dest, pki)),
                     ("curl", lambda dest: get_curl_tls(servers.dovecot, dest, 1, pki) + (None,)),
                     ("mpop", lambda dest: get_mpop_pipelined(servers.dovecot, dest, 1, pki) + (None,))]
        else:
            path = write_outbox(os.path.join(work, "outbox-large"), 1, size, "\r\n", False)[0]
            tools = [("Tandemlark", lambda: send_tandemlark_measured(servers.smtp, os.path.dirname(path), [path], pki)),
                     ("curl", lambda: (send_curl_tls(servers.smtp, os.path.dirname(path), [path], pki), None))]
        for name, _ in tools:
            samples[name] = []
        for run in range(RUNS):
            for name, tool in alternate(tools, run):
                if kind == "get":
                    dest = tempfile.mkdtemp(dir=work)
                    servers.dovecot.fill([big])
                    if name == "Tandemlark":
                        result, measured, files = tool(dest)
                    else:
                        result, files, measured = tool(dest)
                    check_stored(files, [big], servers.dovecot)
                    shutil.rmtree(dest)
                else:
                    servers.smtp.clear()
                    result, measured = tool()
                    wait_received(servers.smtp, 1, name, timeout=300)
                    forget_log(os.path.dirname(path))
                samples[name].append(tuple(result) + (measured,))
            print("  %s: run %d of %d" % (title, run + 1, RUNS), flush=True)
    finally:
        servers.stop()
    return samples, (servers.smtp.name if servers.smtp else None)


def run_measured(title, measure, *args):
    """Runs one scenario in a folder of its own and keeps its figures with the load average
    around it, the revision measured and how long it took."""
    work = tempfile.mkdtemp(prefix="tandemlark-bench-tls-rtt-")
    load, started = [os.getloadavg()[0]], time.time()
    try:
        samples, smtp_server = measure(work, title, *args)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    load.append(os.getloadavg()[0])
    store_results(title, {"samples": samples, "load": load, "revision": revision(), "runs": RUNS,
                          "seconds": time.time() - started, "smtp": smtp_server,
                          "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())})


def measure_tls_rtt(which):
    """which: "rtt", "large" or both. The round-trip scenarios run side by side (RTT_JOBS at a
    time), each in a process of its own; then the large ones, alone. Returns the titles that
    failed."""
    failed = []
    if "rtt" in which:
        work = tempfile.mkdtemp(prefix="tandemlark-bench-relay-")
        try:
            check_relay_counting(work)  # before an hour of runs counted wrongly
        finally:
            shutil.rmtree(work, ignore_errors=True)
        pending = [s for s in RTT_SCENARIOS if ONLY in s[0]]
        running = []
        while pending or running:
            while pending and len(running) < RTT_JOBS:
                title = pending.pop(0)[0]
                running.append((title, subprocess.Popen([sys.executable, "-m", "bench_peers",
                                                         "--rtt-scenario", title],
                                                        env=PACKAGE_ENV)))
            time.sleep(0.2)
            for title, process in list(running):
                if process.poll() is not None:
                    running.remove((title, process))
                    if process.returncode != 0:
                        failed.append(title)
    if "large" in which:
        for title, kind in TLS_LARGE_SCENARIOS:
            if ONLY in title:
                try:
                    run_measured(title, measure_tls_large, kind)
                except RuntimeError as error:
                    print("%s: %s" % (title, error), file=sys.stderr)
                    failed.append(title)
    return failed
