// SPDX-License-Identifier: GPL-3.0-or-later
// Whole Get Mail and Send Mail runs through the real window (offscreen) and the real socket,
// against a private Dovecot and the aiosmtpd test server. Prints wall time, CPU time, the
// program's idle memory, its peak memory and the longest pause of the window's event loop
// (a probe timer's longest gap) for each scenario; each scenario runs in a process of its
// own so that its peak is its own.
//
//   tandemlark_bench              every scenario
//   tandemlark_bench get-50m      one scenario: get-4k get-1m get-50m get-500m get-32k
//                                 send-4k send-50m
//
// For scripts/bench, which times whole processes side by side with other mail tools:
//   tandemlark_bench client get PORT APPDIR      one Get Mail from 127.0.0.1:PORT as user
//                                                "tester", the inbox in APPDIR
//   tandemlark_bench client send PORT OUTBOX     one Send Mail of OUTBOX to 127.0.0.1:PORT
//   ... client get|send PORT FOLDER SERVER [CAFILE]  the same with SERVER typed into the
//                                                server box (pop3s://..., smtps://...), and
//                                                the CA in CAFILE trusted through the
//                                                connection's seam beside the system's
//   With TANDEMLARK_BENCH_MEASURE=1 a client run also prints one line "measured IDLE PEAK
//   PAUSE": its resident memory just before the click and at its peak (MiB) and the longest
//   pause of the window's event loop from the click to the session's end (ms); with
//   TANDEMLARK_BENCH_REPLY_WAIT_MS=N every SMTP reply wait is N ms (the sessions' test seam),
//   so that a wait that ran out while the server was still reading would show as a box.
//   tandemlark_bench startup                     show the window and quit once it is exposed
//                                                (for the program's idle memory; its start-up
//                                                time is taken with tandemlark_startup beside
//                                                tandemlark_bare_window, which link no more
//                                                than they need)
//   tandemlark_bench bare-probe                  a bare Qt window with a line of text whose
//                                                event loop is probed until stdin ends; then
//                                                one line "measured 0 0 PAUSE", for a pause
//                                                the system causes any window beside a run
#include "support/Dovecot.h"
#include "support/EventLoopProbe.h"
#include "support/ProcessMemory.h"
#include "support/ScriptedServers.h"
#include "support/SmtpSink.h"
#include "support/TestWindow.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QSocketNotifier>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

struct Scenario {
    const char *name;
    const char *title;
    int count;
    qsizetype size;
    bool send;
    // Sent to the scripted server of the tests, in this process, which counts the data
    // instead of keeping it (the sink keeps a message in memory, and takes 200 MiB at most).
    bool counted = false;
    bool sparse = false; // a header, then a hole of zeros
};

const Scenario scenarios[] = {
    { "get-4k", "Get Mail 1000 x 4 KB", 1000, 4 * 1024, false },
    { "get-1m", "Get Mail 50 x 1 MB", 50, 1024 * 1024, false },
    { "get-50m", "Get Mail 1 x 50 MB", 1, 50 * 1024 * 1024, false },
    { "get-500m", "Get Mail 1 x 500 MB", 1, 500 * 1024 * 1024, false },
    { "get-32k", "Get Mail 32767 x 1 KB", 32767, 1024, false },
    { "send-4k", "Send Mail 1000 x 4 KB", 1000, 4 * 1024, true },
    { "send-50m", "Send Mail 1 x 50 MB", 1, 50 * 1024 * 1024, true },
    { "send-500m", "Send Mail 1 x 500 MB", 1, 500 * 1024 * 1024, true, true },
    { "send-3g", "Send Mail 1 x 3 GB sparse", 1, 3LL * 1024 * 1024 * 1024, true, true, true },
};

// A message of about size bytes with ordinary 72-character lines, LF or CR LF ended.
QByteArray makeMessage(int number, qsizetype size, const char *lineEnd)
{
    QByteArray message = QByteArray("From: sender@example.com") + lineEnd + "To: tester@example.org"
        + lineEnd + "Subject: message " + QByteArray::number(number) + lineEnd + lineEnd;
    const QByteArray line = QByteArray(70, 'x') + lineEnd;
    message.reserve(size + line.size());
    while (message.size() < size)
        message += line;
    return message;
}

double cpuSeconds()
{
    rusage self {};
    getrusage(RUSAGE_SELF, &self);
    return double(self.ru_utime.tv_sec + self.ru_stime.tv_sec)
        + double(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
}

void waitUntil(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

int runOne(const Scenario &scenario)
{
    Dovecot dovecot;
    SmtpSink sink;
    std::unique_ptr<ScriptedSmtpServer> counter;
    QTemporaryDir outbox;
    if (!scenario.send) {
        if (const QString error = dovecot.start(); !error.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 2;
        }
        QList<QByteArray> messages;
        for (int i = 0; i < scenario.count; ++i)
            messages.push_back(makeMessage(i, scenario.size, "\n"));
        dovecot.deliver(messages);
    } else if (scenario.counted) {
        counter = std::make_unique<ScriptedSmtpServer>();
        counter->keepRaw = false;
        counter->countDataOnly = true;
        const QByteArray path = QFile::encodeName(outbox.filePath(QStringLiteral("00000.eml")));
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return 2;
        const QByteArray message = makeMessage(0, scenario.sparse ? 1024 : scenario.size, "\r\n");
        const bool written
            = ::write(fd, message.constData(), size_t(message.size())) == message.size()
            && (!scenario.sparse || ::ftruncate(fd, scenario.size) == 0);
        if (::close(fd) != 0 || !written)
            return 2;
    } else {
        if (const QString error = sink.start(); !error.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 2;
        }
        for (int i = 0; i < scenario.count; ++i) {
            QFile file(outbox.filePath(QStringLiteral("%1.eml").arg(i, 5, 10, QLatin1Char('0'))));
            if (!file.open(QIODevice::WriteOnly))
                return 2;
            file.write(makeMessage(i, scenario.size, "\r\n"));
        }
    }

    TestWindow test(dovecot.port(), counter ? counter->port() : sink.port());
    Form1 &window = *test.form;
    test.logIn(Dovecot::user, Dovecot::password);
    if (scenario.send && !test.chooseOutbox(outbox.path()))
        return 2;
    window.show();
    QCoreApplication::processEvents();
    resetPeakMemory();
    const double idleMiB = currentMemoryMiB();
    const double cpuBefore = cpuSeconds();

    EventLoopProbe probe;
    probe.start();
    QElapsedTimer wall;
    wall.start();
    if (scenario.send) {
        test.clickSendMail();
        waitUntil([&] { return !window.smtp().isActive(); });
    } else {
        test.clickGetMail();
        waitUntil([&] { return !window.pop3().isActive(); });
    }
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    probe.stop();
    const double cpu = cpuSeconds() - cpuBefore;
    const double peakMiB = peakMemoryMiB();

    // Check the run: everything arrived, nothing was reported.
    int done = 0;
    if (counter) {
        done = int(std::count_if(counter->countedTails.cbegin(), counter->countedTails.cend(),
            [](const QByteArray &tail) { return tail.endsWith("\r\n.\r\n"); }));
    } else if (scenario.send) {
        QElapsedTimer settle;
        settle.start();
        while (sink.receivedCount() < scenario.count && settle.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        done = sink.receivedCount();
    } else {
        done = int(QDir(window.inbox().InboxPath())
                       .entryList({ QStringLiteral("*.eml") }, QDir::Files)
                       .size())
            - 1;
    }
    const bool ok = test.boxes.boxes.isEmpty() && done == scenario.count;
    std::printf("| %-22s | %8.3f | %8.3f | %8.1f | %8.1f | %8.1f | %s |\n", scenario.title, seconds,
        cpu, idleMiB, peakMiB, probe.longestGapMs(),
        ok ? "ok" : qPrintable(QStringLiteral("FAILED (%1 of %2)").arg(done).arg(scenario.count)));
    std::fflush(stdout);
    return ok ? 0 : 1;
}

// One click of a real user, then the event loop until the session is over.
int runClient(const QStringList &args)
{
    const bool send = args.value(1) == QLatin1String("send");
    const quint16 port = quint16(args.value(2).toUInt());
    const QString folder = args.value(3);
    TestWindow test(send ? 0 : port, send ? port : 0, send ? QString() : folder);
    test.logIn(Dovecot::user, Dovecot::password);
    if (args.size() > 4) {
        const QString server = args.value(4);
        const QString loopback = QStringLiteral("127.0.0.1");
        test.setServers(send ? loopback : server, send ? server : loopback);
    }
    if (args.size() > 5) {
        QFile caFile(args.value(5));
        const QList<QSslCertificate> ca = caFile.open(QIODevice::ReadOnly)
            ? QSslCertificate::fromData(caFile.readAll())
            : QList<QSslCertificate> {};
        if (ca.isEmpty()) {
            std::fprintf(stderr, "no CA certificate in %s\n", qPrintable(caFile.fileName()));
            return 2;
        }
        test.trustCa(ca.constFirst());
    }
    if (send && !test.chooseOutbox(folder))
        return 2;
    if (const int waitMs = qEnvironmentVariableIntValue("TANDEMLARK_BENCH_REPLY_WAIT_MS"))
        test.form->smtp().setReplyTimeouts(waitMs, waitMs);
    test.form->show();
    QCoreApplication::processEvents();
    resetPeakMemory();
    const double idleMiB = currentMemoryMiB();
    EventLoopProbe probe;
    probe.start();
    const char *button = send ? "cmdSend" : "cmdGetMail";
    QTest::mouseClick(test.control<QWidget>(button), Qt::LeftButton);
    if (send)
        waitUntil([&] { return !test.form->smtp().isActive(); });
    else
        waitUntil([&] { return !test.form->pop3().isActive(); });
    probe.stop();
    if (qEnvironmentVariableIntValue("TANDEMLARK_BENCH_MEASURE") == 1) {
        std::printf("measured %.1f %.1f %.1f\n", idleMiB, peakMemoryMiB(), probe.longestGapMs());
        std::fflush(stdout);
    }
    for (const ShownBox &box : test.boxes.boxes)
        std::fprintf(stderr, "box: %s\n", qPrintable(box.text));
    return test.boxes.boxes.isEmpty() ? 0 : 1;
}

int runStartup()
{
    QTemporaryDir app; // the inbox of this run, not the build folder's
    Form1Setup setup;
    setup.applicationFolder = app.path();
    Form1 window(setup);
    window.show();
    return QTest::qWaitForWindowExposed(&window) ? 0 : 1;
}

// A window that does nothing, probed while something else runs beside it.
int runBareProbe()
{
    QWidget window;
    window.setFixedSize(257, 409);
    new QLabel(QStringLiteral("Tandemlark"), &window); // owned by the window
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;
    EventLoopProbe probe;
    probe.start();
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &window, [&] {
        char bytes[256];
        if (::read(STDIN_FILENO, bytes, sizeof bytes) <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    std::printf("probing\n");
    std::fflush(stdout);
    QCoreApplication::exec();
    probe.stop();
    std::printf("measured 0 0 %.1f\n", probe.longestGapMs());
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.value(0) == QLatin1String("client"))
        return runClient(args);
    if (args.value(0) == QLatin1String("bare-probe"))
        return runBareProbe();
    if (args.value(0) == QLatin1String("startup"))
        return runStartup();
    if (!args.isEmpty()) {
        for (const Scenario &scenario : scenarios) {
            if (args.first() == QLatin1String(scenario.name))
                return runOne(scenario);
        }
        std::fprintf(stderr, "unknown scenario %s\n", qPrintable(args.first()));
        return 2;
    }
    std::printf("| %-22s | %8s | %8s | %8s | %8s | %8s | %s |\n", "scenario", "wall s", "cpu s",
        "idle MiB", "peak MiB", "pause ms", "check");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", "------------------------", "----------", "----------",
        "----------", "----------", "----------", "-------");
    std::fflush(stdout);
    int failures = 0;
    for (const Scenario &scenario : scenarios) {
        QProcess one;
        one.setProcessChannelMode(QProcess::ForwardedChannels);
        one.start(QCoreApplication::applicationFilePath(), { QLatin1String(scenario.name) });
        one.waitForFinished(-1);
        failures += one.exitCode() != 0;
    }
    return failures == 0 ? 0 : 1;
}
