// Where the inbox lives: beside a program in a folder of its own that can be written, in the
// per-user data folder for an installed program or one in a folder that cannot be written.
#include "files/InboxFolder.h"
#include "files/InboxLocation.h"
#include "window/StartUp.h"
#include "window/StatusBox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

using namespace tandemlark;

class InboxLocationTest : public QObject {
    Q_OBJECT
private slots:
    void writableProgramFolder_keepsInboxBesideIt();
    void installedProgram_usesPerUserFolder_data();
    void installedProgram_usesPerUserFolder();
    void startUp_writesAboutIntoPerUserInbox();
    void perUserFolderThatCannotBeMade_isStillTheChoice();
    void readOnlyProgramFolder_usesPerUserFolder();
};

void InboxLocationTest::writableProgramFolder_keepsInboxBesideIt()
{
    QTemporaryDir work;
    const QString program = work.filePath(QStringLiteral("build/src"));
    QVERIFY(QDir().mkpath(program));
    const QString data = work.filePath(QStringLiteral("data"));
    QCOMPARE(InboxLocation::folderHoldingInbox(program, data), program);
    QVERIFY(!QFileInfo::exists(data));
}

void InboxLocationTest::installedProgram_usesPerUserFolder_data()
{
    QTest::addColumn<QString>("programFolder");
    QTest::newRow("package in /usr/bin") << QStringLiteral("usr/bin");
    QTest::newRow("cmake --install to /usr/local") << QStringLiteral("usr/local/bin");
    QTest::newRow("cmake --install to ~/.local") << QStringLiteral("home/.local/bin");
}

// Writable here (the test may even run as root): a bin folder is still no place for mail.
void InboxLocationTest::installedProgram_usesPerUserFolder()
{
    QFETCH(QString, programFolder);
    QTemporaryDir work;
    const QString program = work.filePath(programFolder);
    QVERIFY(QDir().mkpath(program));
    const QString data = work.filePath(QStringLiteral("home/.local/share"));
    const QString expected = data + QStringLiteral("/tandemlark");

    QCOMPARE(InboxLocation::folderHoldingInbox(program, data), expected);
    QVERIFY(QFileInfo(expected).isDir());
    QCOMPARE(QFileInfo(expected).permissions() & (QFile::ReadGroup | QFile::ReadOther),
        QFile::Permissions());
    QVERIFY(!QFileInfo::exists(program + QStringLiteral("/Inbox")));
    // Asked again, with the folder now there, the answer stays the same.
    QCOMPARE(InboxLocation::folderHoldingInbox(program, data), expected);
}

void InboxLocationTest::startUp_writesAboutIntoPerUserInbox()
{
    QTemporaryDir work;
    const QString program = work.filePath(QStringLiteral("usr/bin"));
    QVERIFY(QDir().mkpath(program));
    const QString data = work.filePath(QStringLiteral("xdg/data"));
    const InboxFolder inbox(InboxLocation::folderHoldingInbox(program, data));
    StatusBox status;
    status.setText(welcomeMessage(inbox, program));
    loadInbox(inbox, status);

    const QString perUserInbox = data + QStringLiteral("/tandemlark/Inbox");
    QFile file(perUserInbox + QStringLiteral("/about.eml"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray about = file.readAll();
    QCOMPARE(about, welcomeMessage(inbox, program) + "\r\n");
    QVERIFY2(about.contains("stored in the folder Inbox in your own data folder ("
                 + QFile::encodeName(perUserInbox) + ")"),
        about.constData());
    QCOMPARE(status.text(), QByteArray("POP Status"));
}

// A file where the data folder should be: refused for everyone, root included.
void InboxLocationTest::perUserFolderThatCannotBeMade_isStillTheChoice()
{
    QTemporaryDir work;
    const QString program = work.filePath(QStringLiteral("usr/bin"));
    QVERIFY(QDir().mkpath(program));
    const QString blocker = work.filePath(QStringLiteral("share"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    const QString chosen = InboxLocation::folderHoldingInbox(program, blocker);
    QCOMPARE(chosen, blocker + QStringLiteral("/tandemlark"));
    QVERIFY(!QFileInfo::exists(chosen));
    QVERIFY(!QFileInfo::exists(program + QStringLiteral("/Inbox")));
    // The start-up then finds no inbox and ends quietly, with the welcome text left showing.
    StatusBox status;
    status.setText(welcomeMessage(InboxFolder(chosen), program));
    loadInbox(InboxFolder(chosen), status);
    QCOMPARE(status.text(), welcomeMessage(InboxFolder(chosen), program));
}

// A program folder on a read-only file system, which not even root can write: ctest runs
// this case in a private mount namespace (tst_inboxlocation_readonly).
void InboxLocationTest::readOnlyProgramFolder_usesPerUserFolder()
{
    QTemporaryDir work;
    const QString program = work.filePath(QStringLiteral("portable"));
    QVERIFY(QDir().mkpath(program));
    if (::mount("tandemlark-test", QFile::encodeName(program).constData(), "tmpfs", MS_RDONLY,
            "size=16k")
        != 0)
        QSKIP(qPrintable(QStringLiteral("cannot mount a read-only tmpfs (%1); ctest runs this case "
                                        "in a private mount namespace (tst_inboxlocation_readonly)")
                             .arg(QString::fromLocal8Bit(std::strerror(errno)))));
    const auto unmount
        = qScopeGuard([&] { ::umount2(QFile::encodeName(program).constData(), MNT_DETACH); });
    const QString data = work.filePath(QStringLiteral("data"));
    QCOMPARE(
        InboxLocation::folderHoldingInbox(program, data), data + QStringLiteral("/tandemlark"));
    QVERIFY(QFileInfo(data + QStringLiteral("/tandemlark")).isDir());
}

QTEST_MAIN(InboxLocationTest)
#include "tst_inboxlocation.moc"
