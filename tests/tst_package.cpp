// SPDX-License-Identifier: GPL-3.0-or-later
// The Debian package: scripts/package builds it as Debian builds its packages (debian/,
// dpkg-buildpackage) and fails unless lintian finds it clean; its control data and file list
// are what `apt install` and a desktop need, and the program extracted from it (dpkg -x into
// a temporary root) starts, keeps its inbox in the per-user data folder and shows its window.
#include "files/InboxFolder.h"
#include "window/StartUp.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace tandemlark;

namespace {

// Exit code and output of one command. An exitCode of -1 stands for every run without a normal
// exit: a timeout, a crash or a program that could not be started.
struct Run {
    int exitCode = -1;
    QByteArray output;
};

// Runs a command to its end and blocks meanwhile, for at most timeoutMs. Callers only need to
// compare exitCode with 0 and can print output as the failure message.
Run run(const QString &program, const QStringList &arguments, int timeoutMs = 60000)
{
    QProcess process;
    // Error text lands in output too, so a caller that compares output exactly also requires that
    // the command printed no warnings.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // The killed process must be waited for before the QProcess goes out of scope, and its
        // last output is then there to read.
        process.waitForFinished();
        return { -1, "timed out: " + process.readAll() };
    }
    // After a crash exitCode() means nothing, so the exit status decides first.
    return { process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
        process.readAll() };
}

// Polls done until it holds or the time is up. The condition is tested before the deadline, so it
// is tried at least once and once more after the last pause. A slow done can stretch the wait
// beyond timeoutMs.
bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        // qWait keeps the event loop running, unlike a plain sleep; without it a QProcess would
        // not take in new output and a condition such as canReadLine() would never turn true.
        QTest::qWait(50);
    }
    return true;
}

// A file that cannot be opened reads as empty, just like an empty file; a caller that needs the
// difference has to test for existence itself.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A field of `dpkg-deb -I` output, e.g. "Package".
QByteArray controlField(const QByteArray &info, const QByteArray &name)
{
    for (const QByteArray &line : info.split('\n')) {
        // dpkg-deb indents the control fields: " Package: tandemlark" is trimmed, matches
        // "Package: " and gives what follows the first 7 + 2 characters, "tandemlark".
        const QByteArray trimmed = line.trimmed();
        // The colon and space belong to the match, so that "Package" does not match a longer field
        // name that starts with it. Only the field's first line is returned, which for Description
        // is the synopsis.
        if (trimmed.startsWith(name + ": "))
            return trimmed.mid(name.size() + 2);
    }
    return {};
}

} // namespace

// initTestCase builds and extracts the package once, and the other tests only read m_package and
// m_root. Qt Test runs it first and runs none of the others if it fails or skips.
class PackageTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void controlData();
    void files();
    void extractedProgram_keepsInboxPerUser_data();
    void extractedProgram_keepsInboxPerUser();
    void extractedProgram_showsItsWindow();

private:
    // The extracted program, started with HOME and XDG_DATA_HOME as given.
    void startProgram(QProcess &program, const QString &home, const QString &dataHome,
        const QString &platform, const QString &display = {});

    // Holds the build output and the extracted tree, and removes both when the test object is
    // destroyed.
    QTemporaryDir m_work;
    QString m_package;
    QString m_root;
};

void PackageTest::initTestCase()
{
    for (const char *tool : { "dpkg-deb", "dpkg", "dpkg-buildpackage", "dh", "lintian" }) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is missing (scripts/install-deps test)")
                                 .arg(QLatin1String(tool))));
    }
    QVERIFY(m_work.isValid());
    const QString source = QString::fromLocal8Bit(qgetenv("TANDEMLARK_SOURCE_DIR"));
    QVERIFY2(QFile::exists(source + QStringLiteral("/scripts/package")),
        "TANDEMLARK_SOURCE_DIR names the source tree");
    const Run architecture = run(QStringLiteral("dpkg"), { "--print-architecture" });
    QCOMPARE(architecture.exitCode, 0);

    // Its own output folder, so that nothing meets a package scripts/package made before.
    const QString out = m_work.filePath(QStringLiteral("out"));
    QProcess package;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PACKAGE_DIR"), out);
    // lintian leaves its temporary files behind; they go with this test's folder.
    const QString temporary = m_work.filePath(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(temporary));
    env.insert(QStringLiteral("TMPDIR"), temporary);
    if (!env.contains(QStringLiteral("CMAKE_BUILD_PARALLEL_LEVEL")))
        env.insert(QStringLiteral("CMAKE_BUILD_PARALLEL_LEVEL"), QStringLiteral("4"));
    package.setProcessEnvironment(env);
    package.setProcessChannelMode(QProcess::MergedChannels);
    package.start(source + QStringLiteral("/scripts/package"), {});
    const bool finished = package.waitForFinished(800000);
    if (!finished) {
        package.kill();
        package.waitForFinished();
    }
    const QByteArray output = package.readAll();
    QVERIFY2(finished && package.exitStatus() == QProcess::NormalExit && package.exitCode() == 0,
        output.constData());
    m_package = out
        + QStringLiteral("/tandemlark_%1_%2.deb")
              .arg(QString::fromLocal8Bit(qgetenv("TANDEMLARK_VERSION")),
                  QString::fromLocal8Bit(architecture.output.trimmed()));
    QVERIFY2(QFile::exists(m_package), qPrintable(m_package + " was not built"));
    // The build happened below the output folder and left nothing beside the source tree.
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/work")));
    QVERIFY(QDir(source + QStringLiteral("/.."))
                .entryList({ QStringLiteral("tandemlark_*") }, QDir::Files)
                .isEmpty());

    m_root = m_work.filePath(QStringLiteral("root"));
    const Run extracted = run(QStringLiteral("dpkg"), { "-x", m_package, m_root });
    QVERIFY2(extracted.exitCode == 0, extracted.output.constData());
}

void PackageTest::controlData()
{
    const Run info = run(QStringLiteral("dpkg-deb"), { "-I", m_package });
    QVERIFY2(info.exitCode == 0, info.output.constData());
    QCOMPARE(controlField(info.output, "Package"), QByteArray("tandemlark"));
    QCOMPARE(controlField(info.output, "Version"), qgetenv("TANDEMLARK_VERSION"));
    QVERIFY(!controlField(info.output, "Maintainer").isEmpty());
    QCOMPARE(controlField(info.output, "Section"), QByteArray("mail"));
    QVERIFY(!controlField(info.output, "Description").isEmpty());
    // dpkg-shlibdeps found the libraries the program links, and GMime, which it opens only
    // when an address first needs it, is named too; the window's first font comes along, so
    // that its labels are not cut in a font of other widths.
    const QByteArray depends = controlField(info.output, "Depends");
    // A substring match is enough and lets version bounds and suffixes pass: "libqt6core6t64 (>=
    // 6.4)" still contains "libqt6core6".
    for (const char *library : { "libc6", "libqt6core6", "libqt6gui6", "libqt6widgets6",
             "libqt6network6", "libgmime-3.0-0", "fonts-liberation" })
        QVERIFY2(depends.contains(library), depends.constData());
}

void PackageTest::files()
{
    const Run contents = run(QStringLiteral("dpkg-deb"), { "-c", m_package });
    QVERIFY2(contents.exitCode == 0, contents.output.constData());
    QStringList files;
    for (const QByteArray &line : contents.output.split('\n')) {
        // Folders are left out, and so is the empty piece after the final newline.
        if (line.isEmpty() || line.startsWith('d'))
            continue;
        // The columns are mode, owner, size, date, time and path, so the path is field 5.
        // simplified() collapses the padding before the size, which would otherwise shift the
        // numbering; value() gives an empty field for a short line, so the comparison fails
        // instead of reading out of range.
        const QList<QByteArray> fields = line.simplified().split(' ');
        QCOMPARE(fields.value(1), QByteArray("root/root"));
        files << QString::fromLocal8Bit(fields.value(5));
        if (files.last().endsWith(QLatin1String("/bin/tandemlark")))
            QVERIFY2(fields.value(0) == "-rwxr-xr-x", line.constData());
    }
    files.sort();
    // The program, its manual page, its menu entry, AppStream metainfo and icons where the
    // desktop looks for them, the licence and changelog Debian wants; nothing else.
    const QString id = QStringLiteral("org.tandemlark.Tandemlark");
    QStringList expected = { "./usr/bin/tandemlark", "./usr/share/applications/" + id + ".desktop",
        "./usr/share/doc/tandemlark/changelog.gz", "./usr/share/doc/tandemlark/copyright",
        "./usr/share/icons/hicolor/scalable/apps/" + id + ".svg",
        "./usr/share/man/man1/tandemlark.1.gz", "./usr/share/metainfo/" + id + ".metainfo.xml" };
    // The first arg() fills both %1, the second %2: 16 gives
    // hicolor/16x16/apps/org.tandemlark.Tandemlark.png. With these 8 icons the list has 15 files.
    for (const int size : { 16, 22, 24, 32, 48, 64, 128, 256 })
        expected << QStringLiteral("./usr/share/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(id);
    expected.sort();
    // Both lists are sorted, so the order in the archive does not matter, but one file too many or
    // too few fails.
    QCOMPARE(files, expected);

    const QString source = QString::fromLocal8Bit(qgetenv("TANDEMLARK_SOURCE_DIR"));
    for (const QString &file : { "/usr/share/applications/" + id + ".desktop",
             "/usr/share/metainfo/" + id + ".metainfo.xml" }) {
        const QString name = QFileInfo(file).fileName();
        QCOMPARE(readFile(m_root + file), readFile(source + "/resources/" + name));
    }
    const Run manual = run(QStringLiteral("gzip"),
        { "-dc", m_root + QStringLiteral("/usr/share/man/man1/tandemlark.1.gz") });
    QCOMPARE(manual.exitCode, 0);
    QCOMPARE(manual.output, readFile(source + QStringLiteral("/docs/tandemlark.1")));
    QVERIFY(readFile(m_root + QStringLiteral("/usr/share/doc/tandemlark/copyright"))
                .startsWith("Format: https://www.debian.org/doc/packaging-manuals/"
                            "copyright-format/1.0/"));
    QVERIFY(readFile(m_root + "/usr/share/icons/hicolor/32x32/apps/" + id + ".png")
                .startsWith("\x89PNG"));
}

// Returns without waiting: the caller has to wait for the start and end the program itself.
void PackageTest::startProgram(QProcess &program, const QString &home, const QString &dataHome,
    const QString &platform, const QString &display)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    // Removed rather than left alone, or the value of the user running the tests would leak in and
    // the inbox would land in their real data folder.
    if (dataHome.isEmpty())
        env.remove(QStringLiteral("XDG_DATA_HOME"));
    else
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    if (!display.isEmpty())
        env.insert(QStringLiteral("DISPLAY"), display);
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(home);
    // The program's output goes straight to the test log, so there is none to read from the
    // QProcess.
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(m_root + QStringLiteral("/usr/bin/tandemlark"), {});
}

void PackageTest::extractedProgram_keepsInboxPerUser_data()
{
    QTest::addColumn<QString>("dataHome"); // below the temporary home; empty: not set
    QTest::addColumn<QString>("inbox");
    QTest::newRow("XDG_DATA_HOME set")
        << QStringLiteral("data") << QStringLiteral("data/tandemlark/Inbox");
    QTest::newRow("XDG_DATA_HOME not set")
        << QString() << QStringLiteral(".local/share/tandemlark/Inbox");
}

// The program takes no command line: started offscreen, it has run its start-up once the
// welcome file is in the inbox, and it is still running, with its window, until it is ended.
void PackageTest::extractedProgram_keepsInboxPerUser()
{
    QFETCH(QString, dataHome);
    QFETCH(QString, inbox);
    QTemporaryDir home;
    QProcess program;
    // An empty dataHome is passed on as empty, because home.filePath() would turn it into the path
    // of the home folder and the variable would be set after all.
    startProgram(program, home.path(), dataHome.isEmpty() ? QString() : home.filePath(dataHome),
        QStringLiteral("offscreen"));
    QVERIFY(program.waitForStarted());
    // Runs on every way out, also when a QVERIFY returns early, and before program and home are
    // destroyed, as it was declared after them.
    const auto end = qScopeGuard([&] {
        program.terminate();
        if (!program.waitForFinished(5000))
            program.kill();
    });
    const QString about = home.filePath(inbox + QStringLiteral("/about.eml"));
    // The size is checked too, since the file can exist for a moment before its text is in it.
    QVERIFY2(waitFor([&] { return QFile::exists(about) && QFileInfo(about).size() > 0; }, 20000),
        qPrintable(about + " was not written"));
    // InboxFolder is given the folder above the inbox: data/tandemlark/Inbox becomes
    // data/tandemlark below the temporary home.
    const InboxFolder perUser(QFileInfo(home.filePath(inbox)).path());
    QCOMPARE(
        readFile(about), welcomeMessage(perUser, m_root + QStringLiteral("/usr/bin")) + "\r\n");
    // False means the program did not end within this second, which is the result wanted here.
    QVERIFY(!program.waitForFinished(1000));
    QCOMPARE(program.state(), QProcess::Running);
    // No inbox may appear beside the program, a place an ordinary user cannot write to once the
    // package is installed.
    QVERIFY(!QFileInfo::exists(m_root + QStringLiteral("/usr/bin/Inbox")));
}

void PackageTest::extractedProgram_showsItsWindow()
{
    for (const char *tool : { "Xvfb", "xdotool" }) {
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is missing (scripts/install-deps test)")
                                 .arg(QLatin1String(tool))));
    }
    // Xvfb picks a free display itself and writes its number to the given descriptor.
    QProcess xvfb;
    // Descriptor 1 is standard output, so the display number can be read from the QProcess.
    xvfb.start(QStringLiteral("Xvfb"),
        { "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp" });
    QVERIFY(xvfb.waitForStarted());
    // Declared before the program and its guard, so it runs after them: the program ends while its
    // display still exists.
    const auto stopXvfb = qScopeGuard([&] {
        xvfb.terminate();
        xvfb.waitForFinished(3000);
    });
    // Waits for a whole line, so that a number is never read half written: "99" and its newline
    // become ":99".
    QVERIFY(waitFor([&] { return xvfb.canReadLine(); }, 15000));
    const QString display = QStringLiteral(":") + QString::fromLatin1(xvfb.readLine().trimmed());

    QTemporaryDir home;
    QProcess program;
    startProgram(program, home.path(), home.filePath(QStringLiteral("data")), QStringLiteral("xcb"),
        display);
    QVERIFY(program.waitForStarted());
    const auto end = qScopeGuard([&] {
        program.terminate();
        if (!program.waitForFinished(5000))
            program.kill();
    });
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    // xdotool may find nothing while the window is still being made, so the search is repeated.
    // The anchors in the pattern ask for the exact title, and --onlyvisible passes over windows
    // that are not mapped.
    QVERIFY(waitFor(
        [&] {
            QProcess search;
            search.setProcessEnvironment(env);
            search.start(
                QStringLiteral("xdotool"), { "search", "--onlyvisible", "--name", "^Tandemlark$" });
            return search.waitForFinished(5000) && search.exitCode() == 0
                && !search.readAllStandardOutput().trimmed().isEmpty();
        },
        20000));
    // There is no further wait: the welcome file has to be in place by the time the window shows.
    QVERIFY(QFile::exists(home.filePath(QStringLiteral("data/tandemlark/Inbox/about.eml"))));
}

// The test itself needs no display, only an event loop; windows belong to the program it starts.
QTEST_GUILESS_MAIN(PackageTest)
#include "tst_package.moc"
