# SPDX-License-Identifier: GPL-3.0-or-later
"""The entry: which parts to measure, then the report (scripts/bench runs it)."""
from .common import *  # noqa: F401,F403
from .timing import *  # noqa: F401,F403
from .checks import *  # noqa: F401,F403
from .servers import *  # noqa: F401,F403
from .peers import *  # noqa: F401,F403
from .relay import *  # noqa: F401,F403
from .report import *  # noqa: F401,F403
from .scenarios import *  # noqa: F401,F403
from .rtt import *  # noqa: F401,F403
from .disk import *  # noqa: F401,F403
from .targets import *  # noqa: F401,F403


def main():
    # Killed from outside, the finally blocks still run and stop the servers, which run as
    # daemons of their own and would otherwise keep their ports.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    if "--chart-only" in sys.argv:
        write_chart(results_from_report(os.path.join(ROOT, "docs", "benchmarks.md")),
                    os.path.join(ROOT, "docs", "benchmarks.png"))
        return 0
    if "--rtt-scenario" in sys.argv:
        title = sys.argv[sys.argv.index("--rtt-scenario") + 1]
        scenario = next(s for s in RTT_SCENARIOS if s[0] == title)
        run_measured(title, measure_rtt_scenario, *scenario[1:])
        return 0
    if "--only" in sys.argv:
        which = sys.argv[sys.argv.index("--only") + 1:][:1]
        if which == ["tls-report"]:
            rewrite_tls_rtt_section()
            return 0
        if which == ["disk"]:
            rewrite_disk_section()
            return 0
        if which == ["targets"]:
            rewrite_targets_section()
            return 0
        if which not in (["tls-rtt"], ["tls-large"]):
            print("usage: scripts/bench --only tls-rtt|tls-large|tls-report|disk|targets", file=sys.stderr)
            return 2
        failed = measure_tls_rtt("rtt" if which == ["tls-rtt"] else "large")
        rewrite_tls_rtt_section()
        for title in failed:
            print("FAILED: %s" % title, file=sys.stderr)
        return 1 if failed else 0
    if "--large-tls" in sys.argv:
        work = tempfile.mkdtemp(prefix="tandemlark-bench-large-tls-")
        try:
            section = large_tls_section(*measure_large_tls(work))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        replace_section(os.path.join(ROOT, "docs", "benchmarks.md"), LARGE_TLS_HEADING, section)
        print("\n".join(section))
        return 0
    if "--tls" in sys.argv:
        work = tempfile.mkdtemp(prefix="tandemlark-bench-tls-")
        try:
            section = tls_section(*measure_tls(work))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        replace_tls_section(os.path.join(ROOT, "docs", "benchmarks.md"), section)
        print("\n".join(section))
        return 0
    LOAD.append("%.1f" % os.getloadavg()[0])
    work = tempfile.mkdtemp(prefix="tandemlark-bench-")
    dovecot = sink = None
    try:
        dovecot = Dovecot(work)
        sink = SmtpSink(work)
        results = measure(work, dovecot, sink)
        tls = measure_tls(work)
        large_tls = large_tls_section(*measure_large_tls(work))
        failed = measure_tls_rtt("rtt large")
        LOAD.append("%.1f" % os.getloadavg()[0])
        write_report(results, tls, os.path.join(ROOT, "docs", "benchmarks.md"), os.path.join(ROOT, "docs", "benchmarks.png"))
        replace_section(os.path.join(ROOT, "docs", "benchmarks.md"), LARGE_TLS_HEADING, large_tls)
        rewrite_tls_rtt_section()
        for title in failed:
            print("FAILED: %s" % title, file=sys.stderr)
        for title, tools in results:
            print(title)
            for name, s in tools.items():
                print("  %-16s wall %.3f s  cpu %.3f s  peak %.1f MiB" % (name, s["wall"], s["cpu"], s["rss"]))
        return 1 if failed else 0
    finally:
        if dovecot:
            dovecot.stop()
        if sink:
            sink.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
