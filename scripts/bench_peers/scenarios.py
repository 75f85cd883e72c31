# SPDX-License-Identifier: GPL-3.0-or-later
"""The loopback scenarios and the 20 ms relay scenarios, each measured run by run with the tools alternated."""
from .common import *  # noqa: F401,F403
from .timing import *  # noqa: F401,F403
from .checks import *  # noqa: F401,F403
from .servers import *  # noqa: F401,F403
from .peers import *  # noqa: F401,F403
from .relay import *  # noqa: F401,F403
from .report import *  # noqa: F401,F403


def measure_tls(work):
    results = []
    load = os.getloadavg()[0]
    os.chmod(work, 0o755)  # Dovecot's own processes reach the mail below it
    work = os.path.join(work, "tls")
    os.makedirs(work)
    pki = TestCa(work)
    print("Tandemlark trusts the test CA through %s" % (
        "the system store (bind-mounted copy)" if pki.system_store else "its connection's seam"), flush=True)
    use_postfix = postfix_usable()
    auth = "service auth {\n  unix_listener @ROOT@/auth-postfix {\n    mode = 0666\n  }\n}\n"
    dovecot = Dovecot(work, tls=(pki.certificate, pki.key), extra=auth if use_postfix else "")
    server = None
    try:
        for title, count, size in (("Get Mail 1000 x 4 KB over TLS", 1000, 4096),
                                   ("Get Mail 1 x 50 MB over TLS", 1, 50 << 20)):
            messages = [message(i, size, "\n") for i in range(count)]
            samples = {name: [] for name, _ in GET_TLS_TOOLS}
            for run in range(RUNS):
                for name, tool in alternate(GET_TLS_TOOLS, run):
                    dest = tempfile.mkdtemp(dir=work)
                    dovecot.fill(messages)
                    result, files = tool(dovecot, dest, count, pki)
                    try:
                        check_stored(files, messages, dovecot)
                    except RuntimeError as error:
                        raise RuntimeError("%s: %s" % (name, error))
                    samples[name].append(result)
                    shutil.rmtree(dest)
                print("  %s: run %d of %d" % (title, run + 1, RUNS), flush=True)
            results.append((title, {n: summarize(s) for n, s in samples.items()}))

        if use_postfix:
            server = SubmissionPostfix(work, pki, os.path.join(dovecot.root, "auth-postfix"))
        else:
            server = TlsSmtpServer(work, pki)
        title, count, size = "Send Mail 1000 x 4 KB over TLS with login", 1000, 4096
        outbox = os.path.join(work, "outbox-tls")
        os.makedirs(outbox)
        files = []
        for i in range(count):
            path = os.path.join(outbox, "%05d.eml" % i)
            with open(path, "wb") as f:
                f.write(message(i, size, "\r\n"))
            files.append(path)
        samples = {name: [] for name, _ in SEND_TLS_TOOLS}
        for run in range(RUNS):
            for name, tool in alternate(SEND_TLS_TOOLS, run):
                server.clear()
                result = tool(server, outbox, files, pki)
                deadline = time.time() + 60  # Postfix relays from its queue after the client is done
                while len(server.received()) < count and time.time() < deadline:
                    time.sleep(0.02)
                if len(server.received()) != count:
                    raise RuntimeError("%s: the server received %d of %d" % (name, len(server.received()), count))
                samples[name].append(result)
                log = os.path.join(outbox, "smtp.log")
                if os.path.exists(log):
                    with open(log, "rb") as f:
                        if PASSWORD.encode() in f.read():
                            raise RuntimeError("%s: the password is in smtp.log" % name)
                    os.unlink(log)
            print("  %s: run %d of %d" % (title, run + 1, RUNS), flush=True)
        results.append((title, {n: summarize(s) for n, s in samples.items()}))
    finally:
        dovecot.stop()
        if server:
            server.stop()
    return results, trust_words(pki), (load, os.getloadavg()[0]), server.name


def measure_large_tls(work):
    """1 GiB of real data to a slowly reading server over smtp://, smtps:// and submission://,
    and a 300 MiB pop3s:// download: Tandemlark (its own idle and peak memory and the longest
    pause of its event loop, from its bench client) beside curl (GNU time's peak, idle from
    curl --version)."""
    load = [os.getloadavg()[0]]
    runs = BIG_RUNS
    os.chmod(work, 0o755)
    work = os.path.join(work, "large-tls")
    os.makedirs(work)
    pki = TestCa(work)
    curl_idle = statistics.median(idle_peak(["curl", "--version"]) for _ in range(3))
    rows = []
    outbox = os.path.join(work, "outbox")
    os.makedirs(outbox)
    path = os.path.join(outbox, "big.eml")
    text_file(path, LARGE_SEND_MIB << 20)
    wanted = delivered_form(path, False, True)
    for scheme, mode in (("smtp", "plain"), ("smtps", "smtps"), ("submission", "submission")):
        title = "Send Mail 1 x %d MiB to a server reading %g MiB/s, %s://" % (LARGE_SEND_MIB, SLOW_RATE_MIB, scheme)
        if ONLY not in title:
            continue
        server = SlowServer(mode, pki)
        url = "%s://127.0.0.1:%d" % (scheme, server.port)
        tools = [("Tandemlark", large_send_tandemlark), ("curl", large_send_curl)]
        samples = {name: [] for name, _ in tools}
        try:
            for run in range(runs):
                for name, tool in alternate(tools, run):
                    result = tool(url, outbox, pki)
                    received = server.one_client()
                    if received != [wanted]:
                        raise RuntimeError("%s over %s: the server kept %r, not %r" % (name, scheme, received, wanted))
                    samples[name].append(result)
                    log = os.path.join(outbox, "smtp.log")
                    if os.path.exists(log):
                        os.unlink(log)
                print("  %s: run %d of %d" % (title, run + 1, runs), flush=True)
        finally:
            server.stop()
        rows += [large_row(title, name, samples[name], curl_idle) for name, _ in tools]
    shutil.rmtree(outbox)

    title = "Get Mail 1 x %d MiB over pop3s://" % LARGE_GET_MIB
    if ONLY in title:
        dovecot = Dovecot(work, tls=(pki.certificate, pki.key))
        try:
            big = message(0, LARGE_GET_MIB << 20, "\n")
            tools = [("Tandemlark", lambda dest: large_get_tandemlark(dovecot, dest, pki)),
                     ("curl", lambda dest: get_curl_tls(dovecot, dest, 1, pki) + (None,))]
            samples = {name: [] for name, _ in tools}
            for run in range(runs):
                for name, tool in alternate(tools, run):
                    dest = tempfile.mkdtemp(dir=work)
                    dovecot.fill([big])
                    if name == "curl":
                        result, files, measured = tool(dest)
                    else:
                        result, measured, files = tool(dest)
                    check_stored(files, [big], dovecot)
                    samples[name].append((result, measured))
                    shutil.rmtree(dest)
                print("  %s: run %d of %d" % (title, run + 1, runs), flush=True)
        finally:
            dovecot.stop()
        rows += [large_row(title, name, samples[name], curl_idle) for name, _ in tools]
    load.append(os.getloadavg()[0])
    return rows, tuple(load), trust_words(pki)


def measure_get(work, dovecot, title, count, size, large, tools=None, runs=None):
    messages = [message(i, size, "\n") for i in range(count)]
    tools = tools or tools_for(title, GET_TOOLS, large)
    samples = {name: [] for name, _ in tools}
    runs = runs or (BIG_RUNS if large else RUNS)
    for run in range(runs):
        order = tools[run % len(tools):] + tools[:run % len(tools)]
        for name, tool in order:
            dest = tempfile.mkdtemp(dir=work)
            dovecot.fill(messages)
            result, files = tool(dovecot, dest, count)
            try:
                check_stored(files, messages, dovecot)
            except RuntimeError as error:
                raise RuntimeError("%s: %s" % (name, error))
            samples[name].append(result)
            shutil.rmtree(dest)
        print("  %s: run %d of %d" % (title, run + 1, runs), flush=True)
    return {n: summarize(s) for n, s in samples.items()}


def measure_send(work, sink, title, count, size, large, tools=None, runs=None):
    sparse = title == SPARSE
    tools = tools or tools_for(title, SEND_TOOLS, large)
    crlf = write_outbox(os.path.join(work, "outbox-crlf"), count, size, "\r\n", sparse)
    lf = write_outbox(os.path.join(work, "outbox-lf"), count, size, "\n", sparse) \
        if any(n in LF_SENDERS for n, _ in tools) else []
    samples = {name: [] for name, _ in tools}
    runs = runs or (BIG_RUNS if large else RUNS)
    for run in range(runs):
        order = tools[run % len(tools):] + tools[:run % len(tools)]
        for name, tool in order:
            files = lf if name in LF_SENDERS else crlf
            wanted = [delivered_form(f, name in LF_SENDERS, name in ADDS_LINE_END)
                      for f in (files[:1] * count if name == "smtp-source" else files)]
            sink.clear()
            result = tool(sink, os.path.dirname(files[0]), files)
            try:
                check_delivered(sink, wanted)
            except RuntimeError as error:
                raise RuntimeError("%s: %s" % (name, error))
            samples[name].append(result)
            log = os.path.join(os.path.dirname(files[0]), "smtp.log")
            if os.path.exists(log):
                os.unlink(log)
        print("  %s: run %d of %d" % (title, run + 1, runs), flush=True)
    shutil.rmtree(os.path.join(work, "outbox-crlf"))
    shutil.rmtree(os.path.join(work, "outbox-lf"), ignore_errors=True)
    return {n: summarize(s) for n, s in samples.items()}


def measure(work, dovecot, sink):
    results = []  # (scenario, {tool: summary}); Tandemlark's summary holds its probe's figures
    idle = {name: statistics.median(idle_peak(command) for _ in range(3)) for name, command in IDLE_COMMANDS.items()}
    for scenarios, one in ((GET_SCENARIOS, lambda *a: measure_get(work, dovecot, *a)),
                           (SEND_SCENARIOS, lambda *a: measure_send(work, sink, *a))):
        for title, count, size, large, mode in scenarios:
            if ONLY not in title:
                continue
            tools = one(title, count, size, large)
            for name, summary in tools.items():
                summary["idle"] = idle[name]
            tools["Tandemlark"]["probe"] = probe_tandemlark(mode, BIG_RUNS)
            results.append((title, tools))
    results += measure_relayed(work, dovecot, sink)

    if ONLY in "Start-up to a shown window":
        samples = startup_samples(max(RUNS, 20), dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        results.append(("Start-up to a shown window", {n: summarize(s) for n, s in samples.items()}))
    return results


def measure_relayed(work, dovecot, sink):
    """Get and Send Mail 1000 x 4 KB with 20 ms round trips, beside curl and mpop."""
    results = []
    for title, greeting, one in (
            ("Get Mail 1000 x 4 KB, 20 ms round trips", b"+OK", lambda title, server: measure_get(
                work, server, title, 1000, 4096, True, runs=RELAY_RUNS,
                tools=[t for t in GET_TOOLS if t[0] in ("Tandemlark", "mpop", "curl")])),
            ("Send Mail 1000 x 4 KB, 20 ms round trips", b"220", lambda title, server: measure_send(
                work, server, title, 1000, 4096, True, runs=RELAY_RUNS,
                tools=[t for t in SEND_TOOLS if t[0] in ("Tandemlark", "curl")]))):
        if ONLY not in title:
            continue
        relayed = Relayed(dovecot if title.startswith("Get") else sink, greeting)
        try:
            results.append((title, one(title, relayed)))
        finally:
            relayed.stop()
    return results
