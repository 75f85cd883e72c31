# SPDX-License-Identifier: GPL-3.0-or-later
"""docs/benchmarks.md and its chart: the tables, the sections, the figures read back."""
from .common import *  # noqa: F401,F403
from .timing import *  # noqa: F401,F403
from .checks import *  # noqa: F401,F403
from .servers import *  # noqa: F401,F403
from .peers import *  # noqa: F401,F403
from .relay import *  # noqa: F401,F403


TLS_HEADING = "## Over TLS"


def scenario_table(heading, tools):
    """One scenario's table: each tool's medians, and Tandemlark's wall time over the tool's."""
    ours = tools.get("Tandemlark")
    lines = [heading, "", "| Tool | Wall (s) | CPU (s) | Peak memory (MiB) | Spread (s) | Tandemlark / tool |",
             "|---|---|---|---|---|---|"]
    for name, s in tools.items():
        ratio = "" if name == "Tandemlark" else "%.2f" % (ours["wall"] / s["wall"])
        lines.append("| %s | %.3f | %.3f | %.1f | %.3f to %.3f | %s |" % (
            name, s["wall"], s["cpu"], s["rss"], s["min"], s["max"], ratio))
    return lines + [""]


def tls_section(results, trust, load, smtp_server):
    """The report's section on the secure sessions: how they were measured, then a table a
    scenario in the report's form."""
    intro = ("The secure sessions, on TLS from the first byte: Dovecot with `ssl = required` and "
             "Debian's `disable_plaintext_auth = yes` for Get Mail (pop3s://), %s for Send Mail "
             "(smtps://, a login with AUTH PLAIN). The certificates come from a CA made by the bench; mpop gets it as "
             "`tls_trust_file`, curl as `--cacert`, and Tandemlark, which has no such option, %s. "
             "%s `scripts/bench --tls` measures these alone and rewrites this section only."
             % (smtp_server, trust, load_words(load)))
    lines = [TLS_HEADING, ""] + textwrap.wrap(intro, 95) + [""]
    for title, tools in results:
        lines += scenario_table("### " + title, tools)
    return lines


def load_words(load):
    """load: the load average when the run began and when it ended."""
    if max(load) > 1.5:
        return ("The machine was shared with other work, such as other builds (load average %.1f "
                "when the run began, %.1f when it ended), which slows every tool." % load)
    return "Load average when the run began: %.1f; when it ended: %.1f." % load


def trust_words(pki):
    if pki.system_store:
        return ("finds it in the system's store: a copy of /etc/ssl/certs with the CA added (hashed and "
                "in ca-certificates.crt), bind-mounted over the real one in a mount namespace of each "
                "Tandemlark run's own (`unshare`), as `update-ca-certificates` would add it")
    return "gets it through the bench client's seam of the connection (no mount namespace here)"


def replace_tls_section(path_md, section):
    replace_section(path_md, TLS_HEADING, section)


# ---- Large mail over TLS ----------------------------------------------------------------

LARGE_TLS_HEADING = "## Large mail over TLS"


def large_row(title, name, samples, idle):
    """samples: [((wall, cpu, rss), measured or None)]."""
    walls = [r[0] for r, _ in samples]
    measured = [m for _, m in samples if m]
    if measured:
        idle = statistics.median(m[0] for m in measured)
        peak = statistics.median(m[1] for m in measured)
        pauses = [m[2] for m in measured]
        pause = "%.1f (%.1f to %.1f)" % (statistics.median(pauses), min(pauses), max(pauses))
        growth = [m[1] - m[0] for m in measured]
        spread = "%.1f to %.1f" % (min(growth), max(growth))
    else:
        peak = statistics.median(r[2] for r, _ in samples)
        growth = [r[2] - idle for r, _ in samples]
        spread = "%.1f to %.1f" % (min(growth), max(growth))
        pause = "none (blocks; no window)"
    return "| %s | %s | %d | %.2f (%.2f to %.2f) | %.1f | %.1f | %.1f (%s) | %s |" % (
        title, name, len(samples), statistics.median(walls), min(walls), max(walls), idle, peak,
        peak - idle, spread, pause)


def large_tls_section(rows, load, trust):
    intro = ("A message far larger than any buffer, sent to a server that reads it slower than the "
             "program can read, encrypt and send it (tests/support/slow_smtp_server.py, %g MiB/s, "
             "with a 128 KiB receive buffer; it keeps a SHA-256 of the data as received, checked "
             "against the file for every run), and a large download over TLS from Dovecot. The "
             "message is %d MiB of real data (lines of every length, one in seven beginning with "
             "\".\"), not a sparse file. Tandemlark runs its bench client (the window, offscreen) "
             "with every SMTP reply wait cut to %d ms through the sessions' test seam, so a wait that "
             "ran out while the server was still reading would have failed the run; idle is its "
             "resident memory just before the click, peak its peak after it, the longest pause the "
             "longest gap of a 5 ms probe timer on the window's event loop (target: peak at most "
             "idle + 16 MiB, pause at most 50 ms). curl's idle is `curl --version`, its peak GNU "
             "time's. Medians of %d runs, the spread in brackets. The CA: curl gets it as "
             "`--cacert`; Tandemlark %s. %s `scripts/bench --large-tls` measures these alone and "
             "rewrites this section only."
             % (SLOW_RATE_MIB, LARGE_SEND_MIB, REPLY_WAIT_MS, BIG_RUNS, trust, load_words(load)))
    return ([LARGE_TLS_HEADING, ""] + textwrap.wrap(intro, 95) + ["",
            "| Scenario | Tool | Runs | Wall (s) | Idle (MiB) | Peak (MiB) | Peak - idle (MiB) | Longest pause (ms) |",
            "|---|---|---|---|---|---|---|---|"] + rows + [""])


def replace_section(path_md, heading, section):
    """Puts section in place of the report's section under heading (or before Durability),
    leaving every other line of the report as it is."""
    with open(path_md) as f:
        lines = f.read().split("\n")
    if heading in lines:
        start = lines.index(heading)
        end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    else:
        start = end = next(i for i, line in enumerate(lines) if line.startswith("## Durability"))
    lines[start:end] = section
    with open(path_md, "w") as f:
        f.write("\n".join(lines))


# ---- Round trips and large mail over TLS ------------------------------------------------

TLS_RTT_HEADING = "## Round trips and large mail over TLS"


def store_results(title, entry):
    import fcntl
    import json
    os.makedirs(os.path.dirname(TLS_RTT_STORE), exist_ok=True)
    with open(TLS_RTT_STORE + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        stored = {}
        if os.path.exists(TLS_RTT_STORE):
            with open(TLS_RTT_STORE) as f:
                stored = json.load(f)
        stored[title] = entry
        with open(TLS_RTT_STORE + ".tmp", "w") as f:
            json.dump(stored, f, indent=1)
        os.rename(TLS_RTT_STORE + ".tmp", TLS_RTT_STORE)


def stored_results():
    import json
    if not os.path.exists(TLS_RTT_STORE):
        return {}
    with open(TLS_RTT_STORE) as f:
        return json.load(f)


def rtt_table(title, entry):
    samples = entry["samples"]
    ours = statistics.median(s[0] for s in samples["Tandemlark"])
    lines = ["### " + title, "",
             "%d runs, %s; load average %.1f at the start, %.1f at the end; measured %s, src/ at %s (%.0f s)."
             % (entry["runs"], "tools alternating", entry["load"][0], entry["load"][1], entry["date"],
                entry["revision"], entry["seconds"]), "",
             "| Tool | Wall (s), median (min to max) | CPU (s) | Peak memory (MiB) | Tandemlark / tool | "
             "Round trips a message | Connections | Wall in round trips a message |",
             "|---|---|---|---|---|---|---|---|"]
    round_trip = next(s[4] for s in RTT_SCENARIOS if s[0] == title) / 1000.0
    for name, runs in samples.items():
        wall = statistics.median(s[0] for s in runs)
        sampled = runs[0][6] != 1
        label = "%s (%d messages a run, times x %g)" % (name, runs[0][5], runs[0][6]) if sampled else name
        lines.append("| %s | %s | %.2f | %.1f | %s | %s | %s | %.2f |" % (
            label, spread((s[0] for s in runs), "%.2f"), statistics.median(s[1] for s in runs),
            statistics.median(s[2] for s in runs), "" if name == "Tandemlark" else "%.2f" % (ours / wall),
            spread(((s[3] + s[4]) / s[5] for s in runs), "%.2f"), spread((s[3] for s in runs), "%d"),
            wall / round_trip / runs[0][5] / runs[0][6]))
    return lines + [""]


def large_table(rows):
    lines = ["| Scenario | Tool | Runs | Wall (s), median (min to max) | CPU (s) | Peak memory (MiB) | "
             "Tandemlark idle / peak (MiB) | Longest pause (ms) | Tandemlark / tool | Load |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for title, entry in rows:
        samples = entry["samples"]
        ours = statistics.median(s[0] for s in samples["Tandemlark"])
        for name, runs in samples.items():
            measured = [s[3] for s in runs if s[3]]
            wall = statistics.median(s[0] for s in runs)
            lines.append("| %s | %s | %d | %s | %.2f | %.1f | %s | %s | %s | %.1f to %.1f |" % (
                title, name, len(runs), spread(s[0] for s in runs), statistics.median(s[1] for s in runs),
                statistics.median(s[2] for s in runs),
                "%.1f / %.1f" % (statistics.median(m[0] for m in measured), statistics.median(m[1] for m in measured))
                if measured else "", spread((m[2] for m in measured), "%.1f") if measured else "none (no window)",
                "" if name == "Tandemlark" else "%.2f" % (ours / wall), entry["load"][0], entry["load"][1]))
    return lines + [""]


def tls_rtt_section():
    stored = stored_results()
    smtp = next((e["smtp"] for e in stored.values() if e.get("smtp")), "a private Postfix")
    intro = (
        "The secure sessions over a link with round trips, and large mail over TLS on loopback. "
        "Servers: Dovecot on pop3s (ssl = required; its CAPA offers PIPELINING) and %s, which offers "
        "PIPELINING after EHLO; the same CA arrangement as above. Between client and server sits the "
        "bench's delaying relay: each piece read from one side is written to the other half a round "
        "trip later, in order, both ways, and a new connection is held one round trip before it is "
        "passed on, as a TCP handshake over the link would hold it. tc netem inside a network "
        "namespace would delay every packet instead, but it needs the kernel's sch_netem, which "
        "a machine may lack (this one does: \"Specified qdisc kind is unknown\") and a normal user "
        "cannot load; the relay runs anywhere, as any user, and sees every turn. Round trips a "
        "message: the connections (one round trip each for the handshake) plus the turn-arounds "
        "the relay counted (a client piece that follows the server's bytes and comes at least 3/4 "
        "of a round trip after the client's previous piece; the same the other way; the larger "
        "count of the two), over the messages; a pipelining client's commands sent while replies "
        "stream in are not turn-arounds. Beside it, the wall "
        "time over the messages and the round trip: what is above the count is the tool's own "
        "work and the servers' (start-up, TLS, the server's storing), not the link. mpop runs with "
        "`pipelining on`. msmtp sends one message a process and a connection, so it sends %d of "
        "the messages a run and its times are scaled to the whole count (its round trips are per "
        "message as measured). Every Get run is checked as above (each message stored once, the "
        "mailbox empty), every Send run by the count the server passed on. Each round-trip "
        "scenario runs in a process of its own, side by side with the others (they wait on the "
        "link; `BENCH_RTT_JOBS=1` runs them one by one), the large cases alone afterwards; "
        "Tandemlark's idle and peak memory and longest event-loop pause there come from its bench "
        "client (`TANDEMLARK_BENCH_MEASURE=1`: a 5 ms probe timer on the window's event loop), "
        "the peers' peak from GNU time. `scripts/bench --only tls-rtt` measures the round-trip "
        "scenarios, `--only tls-large` the large ones (`BENCH_ONLY=TEXT` narrows either to the "
        "titles that hold TEXT), and rewrites this section only, from the figures each scenario "
        "kept in build/bench/tls-rtt-results.json." % (smtp, MSMTP_SAMPLE))
    lines = [TLS_RTT_HEADING, ""] + textwrap.wrap(intro, 95) + [""]
    for title in RTT_ORDER:
        if title in stored:
            lines += rtt_table(title, stored[title])
        else:
            lines += ["### " + title, "", "Not measured yet.", ""]
    large = [(t, stored[t]) for t, _ in TLS_LARGE_SCENARIOS if t in stored]
    lines += ["### Large mail over TLS, loopback", ""]
    lines += large_table(large) if large else ["Not measured yet.", ""]
    for title, entry in large:
        lines.append("%s: %d runs, measured %s, src/ at %s (%.0f s)." % (
            title, entry["runs"], entry["date"], entry["revision"], entry["seconds"]))
    return lines + ([""] if large else [])


def rewrite_tls_rtt_section():
    section = tls_rtt_section()
    replace_section(os.path.join(ROOT, "docs", "benchmarks.md"), TLS_RTT_HEADING, section)
    print("\n".join(section))


def memory_section(results):
    """The memory table: each process's peak over its idle, and Tandemlark's own bench with the
    longest pause of its event loop."""
    lines = ["## Memory and pauses", "",
             "Whole processes of the runs above (GNU time's peak resident memory, median); idle is the",
             "same program started and closed without work (Tandemlark: the window shown and closed;",
             "a peer: asked for its version; smtp-source: no message, no server), median of 3.", "",
             "| Scenario | Tool | Idle (MiB) | Peak (MiB) | Peak - idle (MiB) |", "|---|---|---|---|---|"]
    for title, tools in results:
        for name, s in tools.items():
            if "idle" in s:
                lines.append("| %s | %s | %.1f | %.1f | %.1f |" % (title, name, s["idle"], s["rss"], s["rss"] - s["idle"]))
    lines += ["", "Tandemlark in its own bench (`build/bench/tandemlark_bench MODE`, the same window and",
              "socket against the tests' own servers): idle is the process's resident memory with the",
              "window shown and logged in, just before the click; the longest pause is the longest gap",
              "of a 5 ms probe timer on the window's event loop from the click to the session's end,",
              "the largest in any run (target: 50 ms at most); memory and wall time are medians.", "",
              "| Scenario | Mode | Runs | Wall (s) | Idle (MiB) | Peak (MiB) | Peak - idle (MiB) | Longest pause (ms) |",
              "|---|---|---|---|---|---|---|---|"]
    modes = {t: m for t, _, _, _, m in GET_SCENARIOS + SEND_SCENARIOS}
    for title, tools in results:
        p = tools.get("Tandemlark", {}).get("probe")
        if p:
            lines.append("| %s | %s | %d | %.3f | %.1f | %.1f | %.1f | %.1f |" % (
                title, modes[title], p["runs"], p["wall"], p["idle"], p["peak"], p["peak"] - p["idle"], p["pause"]))
    return lines + [""]


def versions():
    def first_line(command):
        try:
            out = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout
            return out.decode(errors="replace").strip().splitlines()[0]
        except (OSError, IndexError):
            return "?"
    return [("mpop", first_line(["mpop", "--version"])),
            ("fetchmail", first_line(["dpkg-query", "-W", "-f", "${Version}", "fetchmail"])),
            ("getmail6", first_line(["getmail", "--version"])),
            ("curl", first_line(["curl", "--version"])),
            ("msmtp", first_line(["msmtp", "--version"])),
            ("Postfix (smtp-source, smtp-sink)", first_line(["dpkg-query", "-W", "-f", "${Version}", "postfix"])),
            ("Dovecot", first_line(["/usr/sbin/dovecot", "--version"])),
            ("Qt", first_line(["dpkg-query", "-W", "-f", "${Version}", "libqt6core6"]))]


def write_report(results, tls, path_md, path_png):
    lines = ["# Benchmarks", "",
             "Tandemlark side by side with the mail tools a user would pick instead, on the same machine,",
             "against the same private servers on loopback, in one run of `scripts/bench`, alternating",
             "the tools run by run. Each figure is the median of %d runs of a whole process (start-up" % RUNS,
             "included), timed with GNU time: wall time, user + system CPU time, peak resident memory.",
             "The ratio is Tandemlark's median wall time over the peer's (below 1: Tandemlark is faster);",
             "the spread is the fastest and slowest run. Every run was checked: each message stored once",
             "with its bytes and the mailbox empty afterwards, or every message received by the server byte",
             "for byte (its data as received, the dot-stuffing undone, against the file sent).",
             "",
             "Machine: %s, %d cores, %s, load average %s at the start and %s at the end (shared with"
             % (os.uname().machine, os.cpu_count(), " ".join(os.uname()[2:3]), LOAD[0], LOAD[-1]),
             "other builds). Servers: Dovecot for POP3; for SMTP a small asyncio server of the bench's own",
             "that keeps a hash of every message's data as received (Postfix's smtp-sink drops CRs),",
             "one Python process beside the sender, which limits sending to roughly its speed.",
             "The large cases (500 MB, 3 GB, 32767 messages) ran %d times and leave out fetchmail," % BIG_RUNS,
             "getmail6 and msmtp (too slow there; `BENCH_ALL_PEERS=1` adds them) and smtp-source on 3 GB",
             "(it holds its whole file in memory). Tandemlark and curl are given CR LF files, msmtp and",
             "smtp-source LF files (they end every line with CR LF themselves). The two cases with 20 ms",
             "round trips go through a delaying relay of the bench's own on loopback (each piece passed",
             "on 10 ms after it arrived, both ways, at most 4 MiB waiting), %d run(s) each." % RELAY_RUNS,
             "", "Versions: " + "; ".join("%s %s" % v for v in versions()), ""]
    for title, tools in results:
        lines += scenario_table("## " + title, tools)
    lines += memory_section(results)
    lines += tls_section(*tls)
    lines += ["## Durability", "",
              "Tandemlark writes each message to a temporary file, moves it to its name without replacing",
              "anything, and before it sends QUIT fsyncs every file stored in the session and the inbox",
              "folder (writing back starts as each file is written, so the batch costs one commit).",
              "mpop and getmail6 fsync each message before its DELE, so they are the like-for-like peers.",
              "fetchmail here delivers through a shell command (`cat` into a file) and curl writes plain",
              "output files; neither fsyncs what it stores before the server deletes it.", "",
              "![Tandemlark's wall time over each peer's](benchmarks.png)", "",
              "Rerun with `scripts/bench` (BENCH_RUNS=N for more runs)."]
    with open(path_md, "w") as f:
        f.write("\n".join(lines) + "\n")

    write_chart(results, path_png)


SHORT = {"Get Mail": "Get", "Send Mail": "Send", "Start-up to a shown window": "Start-up"}


def write_chart(results, path_png):
    """A bar a peer: Tandemlark's median wall time over the peer's, with the line at 1."""
    data = path_png + ".dat"
    with open(data, "w") as f:
        for title, tools in results:
            if "round trips" in title:
                continue  # bound by the link's round trips, not by the program: see the tables
            short = title
            for long_name, short_name in SHORT.items():
                short = short.replace(long_name, short_name)
            ours = tools.get("Tandemlark")
            for name, s in tools.items():
                if name != "Tandemlark":
                    label = "%s: %s" % (short.replace(" x ", "x").replace(" KB", "K").replace(" MB", "M"), name)
                    f.write('"%s" %.3f\n' % (label, ours["wall"] / s["wall"]))
    script = """set terminal pngcairo size 1100,560 font "DejaVu Sans,9"
set output "%s"
set style fill solid 0.8
set boxwidth 0.7
set title "Tandemlark's wall time over each peer's (below the line: Tandemlark is faster)"
set xtics rotate by -60 scale 0 nomirror
set bmargin 11
set rmargin 12
set yrange [0:*]
set grid ytics
unset key
plot "%s" using 0:2:xtic(1) with boxes lc rgb "#2b6cb0", 1 with lines lc rgb "#c53030" lw 2
""" % (path_png, data)
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    os.unlink(data)


def results_from_report(path_md):
    """The tables of an earlier report, for redrawing its chart."""
    results = []
    table_of_tools = False
    with open(path_md) as f:
        for line in f:
            if line.startswith(TLS_HEADING):
                break  # the chart shows the plain sessions
            if line.startswith("|"):
                table_of_tools = table_of_tools or line.startswith("| Tool |")
            else:
                table_of_tools = False
            if line.startswith("## "):
                results.append((line[3:].strip(), {}))
            elif line.startswith("| ") and results and not line.startswith("| Tool") and table_of_tools:
                cells = [c.strip() for c in line.strip().strip("|").split("|")]
                results[-1][1][cells[0]] = {"wall": float(cells[1])}
    return [r for r in results if r[1]]
