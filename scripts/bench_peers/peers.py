# SPDX-License-Identifier: GPL-3.0-or-later
"""How each tool (Tandemlark and its peers) is run for one Get or Send."""
from .common import *  # noqa: F401,F403
from .timing import *  # noqa: F401,F403
from .checks import *  # noqa: F401,F403
from .servers import *  # noqa: F401,F403


def get_tandemlark(dovecot, dest, count):
    result = timed([BENCH, "client", "get", str(dovecot.port), dest],
                   env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    inbox = os.path.join(dest, "Inbox")
    return result, [p for p in files_in(inbox) if not p.endswith("about.eml")]


def get_mpop(dovecot, dest, count):
    maildir = os.path.join(dest, "Maildir")
    for sub in ("new", "cur", "tmp"):
        os.makedirs(os.path.join(maildir, sub))
    conf = os.path.join(dest, "mpoprc")
    with open(conf, "w") as f:
        f.write("account bench\nhost 127.0.0.1\nport %d\nuser %s\npassword %s\nauth user\ntls off\n"
                "delivery maildir %s\nkeep off\nonly_new off\nreceived_header off\nuidls_file %s/uidls\n"
                % (dovecot.port, USER, PASSWORD, maildir, dest))
    os.chmod(conf, 0o600)
    return timed(["mpop", "-C", conf, "-q", "bench"]), files_in(maildir)


def get_fetchmail(dovecot, dest, count):
    out = os.path.join(dest, "out")
    os.makedirs(out)
    rc = os.path.join(dest, "fetchmailrc")
    with open(rc, "w") as f:
        f.write("poll 127.0.0.1 service %d protocol pop3 auth password user \"%s\" password \"%s\" "
                "sslproto '' no keep fetchall mda \"/bin/sh -c 'cat > $(mktemp -p %s)'\"\n"
                % (dovecot.port, USER, PASSWORD, out))
    os.chmod(rc, 0o600)
    env = dict(os.environ, HOME=dest)
    return timed(["fetchmail", "-f", rc, "--idfile", os.path.join(dest, "ids"), "--nosyslog", "-s"], env=env), files_in(out)


def get_getmail(dovecot, dest, count):
    maildir = os.path.join(dest, "Maildir") + "/"
    for sub in ("new", "cur", "tmp"):
        os.makedirs(os.path.join(maildir, sub))
    user = ""
    if os.geteuid() == 0:
        # getmail will not deliver as root; it delivers as this user instead.
        nobody = pwd.getpwnam("nobody")
        for d, _, _ in os.walk(dest):
            os.chown(d, nobody.pw_uid, nobody.pw_gid)
        user = "user = nobody\n"
    rc = os.path.join(dest, "getmailrc")
    with open(rc, "w") as f:
        f.write("[retriever]\ntype = SimplePOP3Retriever\nserver = 127.0.0.1\nport = %d\nusername = %s\n"
                "password = %s\n[destination]\ntype = Maildir\npath = %s\n%s[options]\ndelete = true\n"
                "read_all = true\nverbose = 0\ndelivered_to = false\nreceived = false\n"
                % (dovecot.port, USER, PASSWORD, maildir, user))
    return timed(["getmail", "--rcfile", rc, "--getmaildir", dest]), files_in(maildir)


def get_curl(dovecot, dest, count):
    # curl fetches each message by its URL, reusing one connection, then deletes them all
    # on a second connection.
    fetch = os.path.join(dest, "fetch.curl")
    delete = os.path.join(dest, "delete.curl")
    with open(fetch, "w") as f, open(delete, "w") as g:
        f.write('user = "%s:%s"\n' % (USER, PASSWORD))
        g.write('user = "%s:%s"\nrequest = "DELE"\nhead\n' % (USER, PASSWORD))
        for n in range(1, count + 1):
            f.write('url = "pop3://127.0.0.1:%d/%d"\noutput = "%s/%d.eml"\n' % (dovecot.port, n, dest, n))
            g.write('url = "pop3://127.0.0.1:%d/%d"\n' % (dovecot.port, n))
    script = "curl -sS -K %s && curl -sS -K %s" % (fetch, delete)
    result = timed(["/bin/sh", "-c", script])
    return result, [os.path.join(dest, "%d.eml" % n) for n in range(1, count + 1)]


GET_TOOLS = [("Tandemlark", get_tandemlark), ("mpop", get_mpop), ("fetchmail", get_fetchmail),
             ("getmail6", get_getmail), ("curl", get_curl)]


# ---- Send Mail --------------------------------------------------------------------------

def send_tandemlark(sink, outbox, files):
    return timed([BENCH, "client", "send", str(sink.port), outbox],
                 env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))


def send_msmtp(sink, outbox, files):
    # msmtp sends one message per run; the loop is part of what is timed.
    script = ("for f in %s/*.eml; do msmtp --host=127.0.0.1 --port=%d --auth=off --tls=off "
              "--set-date-header=off --set-msgid-header=off "
              "--from=sender@example.com %s@example.org < \"$f\" || exit 1; done" % (outbox, sink.port, USER))
    return timed(["/bin/sh", "-c", script])


def send_curl(sink, outbox, files):
    config = os.path.join(outbox, "..", "send.curl")
    with open(config, "w") as f:
        f.write('mail-from = "sender@example.com"\nmail-rcpt = "%s@example.org"\n' % USER)
        for path in files:
            f.write('url = "smtp://127.0.0.1:%d"\nupload-file = "%s"\n' % (sink.port, path))
    return timed(["curl", "-sS", "-K", config])


def postfix_tool(name):
    """(path, environment) of one of Postfix's tools: the system's, or where another mail
    server is installed, the package that scripts/install-deps unpacked into the user's cache
    (its libraries beside it)."""
    system = os.path.join("/usr/sbin", name)
    if os.path.exists(system):
        return system, None
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache")
    root = os.path.join(cache, "tandemlark", "postfix", "root")
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(root, "usr", "lib", "postfix"))
    return os.path.join(root, "usr", "sbin", name), env


def send_smtp_source(sink, outbox, files):
    # smtp-source sends the same file again and again on one connection. It reads the file as
    # lines of text and ends each with CR LF itself, so it is given the LF form (fed a CR LF
    # file it sends every line as CR CR LF).
    tool, env = postfix_tool("smtp-source")
    return timed([tool, "-d", "-s", "1", "-m", str(len(files)), "-M", "[127.0.0.1]",
                  "-f", "sender@example.com", "-t", "%s@example.org" % USER, "-F", files[0],
                  "127.0.0.1:%d" % sink.port], env=env)


SEND_TOOLS = [("Tandemlark", send_tandemlark), ("msmtp", send_msmtp), ("curl", send_curl),
              ("smtp-source", send_smtp_source)]

# The form each sender is given its messages in: Tandemlark and curl send a file's bytes as
# they are (so the file holds CR LF line ends); msmtp, a sendmail stand-in, and smtp-source
# read lines of text and end each with CR LF themselves (so theirs holds LF line ends).
# Tandemlark and smtp-source end every text with one more CR LF (the text's own line end,
# then CR LF "." CR LF); curl and msmtp add a CR LF only where the text does not end with one.
LF_SENDERS = {"msmtp", "smtp-source"}
ADDS_LINE_END = {"Tandemlark", "smtp-source"}


def get_tandemlark_tls(dovecot, dest, count, pki):
    result = timed(trusting([BENCH, "client", "get", str(dovecot.port), dest,
                             "pop3s://127.0.0.1:%d" % dovecot.secure_port], pki),
                   env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    inbox = os.path.join(dest, "Inbox")
    return result, [p for p in files_in(inbox) if not p.endswith("about.eml")]


def get_mpop_tls(dovecot, dest, count, pki, settings=""):
    maildir = os.path.join(dest, "Maildir")
    for sub in ("new", "cur", "tmp"):
        os.makedirs(os.path.join(maildir, sub))
    conf = os.path.join(dest, "mpoprc")
    with open(conf, "w") as f:
        f.write("account bench\nhost 127.0.0.1\nport %d\nuser %s\npassword %s\nauth user\ntls on\n"
                "tls_starttls off\ntls_trust_file %s\ndelivery maildir %s\nkeep off\nonly_new off\n"
                "received_header off\nuidls_file %s/uidls\n%s"
                % (dovecot.secure_port, USER, PASSWORD, pki.ca, maildir, dest, settings))
    os.chmod(conf, 0o600)
    return timed(["mpop", "-C", conf, "-q", "bench"]), files_in(maildir)


def get_curl_tls(dovecot, dest, count, pki):
    # As in the plain form: each message by its URL on one connection, then DELE on a second.
    fetch = os.path.join(dest, "fetch.curl")
    delete = os.path.join(dest, "delete.curl")
    with open(fetch, "w") as f, open(delete, "w") as g:
        for config in (f, g):
            config.write('user = "%s:%s"\ncacert = "%s"\n' % (USER, PASSWORD, pki.ca))
        g.write('request = "DELE"\nhead\n')
        for n in range(1, count + 1):
            f.write('url = "pop3s://127.0.0.1:%d/%d"\noutput = "%s/%d.eml"\n' % (dovecot.secure_port, n, dest, n))
            g.write('url = "pop3s://127.0.0.1:%d/%d"\n' % (dovecot.secure_port, n))
    script = "curl -sS -K %s && curl -sS -K %s" % (fetch, delete)
    result = timed(["/bin/sh", "-c", script])
    return result, [os.path.join(dest, "%d.eml" % n) for n in range(1, count + 1)]


def send_tandemlark_tls(server, outbox, files, pki):
    return timed(trusting([BENCH, "client", "send", str(server.port), outbox,
                           "smtps://127.0.0.1:%d" % server.port], pki),
                 env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))


def send_curl_tls(server, outbox, files, pki):
    config = os.path.join(outbox, "..", "send-tls.curl")
    with open(config, "w") as f:
        f.write('mail-from = "sender@example.com"\nmail-rcpt = "%s@example.org"\nuser = "%s:%s"\n'
                'cacert = "%s"\n' % (USER, USER, PASSWORD, pki.ca))
        for path in files:
            f.write('url = "smtps://127.0.0.1:%d"\nupload-file = "%s"\n' % (server.port, path))
    return timed(["curl", "-sS", "-K", config])


GET_TLS_TOOLS = [("Tandemlark", get_tandemlark_tls), ("mpop", get_mpop_tls), ("curl", get_curl_tls)]
SEND_TLS_TOOLS = [("Tandemlark", send_tandemlark_tls), ("curl", send_curl_tls)]


def large_send_tandemlark(url, outbox, pki):
    output = []
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TANDEMLARK_BENCH_MEASURE="1",
               TANDEMLARK_BENCH_REPLY_WAIT_MS=str(REPLY_WAIT_MS))
    port = url.rsplit(":", 1)[1]
    result = timed(trusting([BENCH, "client", "send", port, outbox, url], pki), env=env, output=output)
    return result, measured_line(output[0])


def large_send_curl(url, outbox, pki):
    path = os.path.join(outbox, "big.eml")
    config = os.path.join(outbox, "..", "large-send.curl")
    with open(config, "w") as f:
        f.write('mail-from = "sender@example.com"\nmail-rcpt = "%s@example.org"\nuser = "%s:%s"\n'
                'cacert = "%s"\nupload-file = "%s"\n' % (USER, USER, PASSWORD, pki.ca, path))
        # submission://: STARTTLS on the plain port, required
        if url.startswith("submission://"):
            f.write('url = "smtp://%s"\nssl-reqd\n' % url.split("://", 1)[1])
        else:
            f.write('url = "%s"\n' % url)
    return timed(["curl", "-sS", "-K", config]), None


def large_get_tandemlark(dovecot, dest, pki):
    output = []
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TANDEMLARK_BENCH_MEASURE="1")
    result = timed(trusting([BENCH, "client", "get", str(dovecot.port), dest,
                             "pop3s://127.0.0.1:%d" % dovecot.secure_port], pki), env=env, output=output)
    inbox = os.path.join(dest, "Inbox")
    return result, measured_line(output[0]), [p for p in files_in(inbox) if not p.endswith("about.eml")]


def get_mpop_pipelined(dovecot, dest, count, pki):
    return get_mpop_tls(dovecot, dest, count, pki, settings="pipelining on\n")


def send_msmtp_tls(server, outbox, files, pki):
    """msmtp over smtps:// with a login, one process and connection a message, as a sendmail
    stand-in is run; files holds the LF form of the messages."""
    rc = os.path.join(outbox, "..", "msmtprc")
    with open(rc, "w") as f:
        f.write('account bench\nhost 127.0.0.1\nport %d\ntls on\ntls_starttls off\ntls_trust_file %s\n'
                'auth on\nuser %s\npassword "%s"\nfrom sender@example.com\nset_date_header off\n'
                'set_msgid_header off\n' % (server.port, pki.ca, USER, PASSWORD))
    os.chmod(rc, 0o600)
    listing = os.path.join(outbox, "..", "msmtp-files")
    with open(listing, "w") as f:
        f.write("".join(path + "\n" for path in files))
    script = ('while read -r f; do msmtp -C "$0" -a bench %s@example.org < "$f" || exit 1; done < "$1"'
              % USER)
    return timed(["/bin/sh", "-c", script, rc, listing])


def send_tandemlark_measured(server, outbox, files, pki):
    output = []
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", TANDEMLARK_BENCH_MEASURE="1")
    result = timed(trusting([BENCH, "client", "send", str(server.port), outbox,
                             "smtps://127.0.0.1:%d" % server.port], pki), env=env, output=output)
    return result, measured_line(output[0])


def tools_for(title, tools, large):
    chosen = [(n, t) for n, t in tools if ALL_PEERS or not large or n not in SLOW_PEERS]
    if title == SPARSE:
        # smtp-source holds its whole file in memory: 3 GB of it is no fair comparison.
        chosen = [(n, t) for n, t in chosen if n != "smtp-source"]
    return chosen
