// SPDX-License-Identifier: GPL-3.0-or-later
// Where the inbox lives: beside a program in a folder of its own that can be written, or with
// an Inbox there that can; in the per-user data folder for an installed program or one with
// neither.
#include "files/InboxFolder.h"
#include "files/InboxLocation.h"
#include "support/PrivateMounts.h"
#include "window/StartUp.h"
#include "window/StatusBox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

class InboxLocationTest : public QObject {
    Q_OBJECT
private slots:
    void writableProgramFolder_keepsInboxBesideIt();
    void installedProgram_usesPerUserFolder_data();
    void installedProgram_usesPerUserFolder();
    void startUp_writesAboutIntoPerUserInbox();
    void perUserFolderThatCannotBeMade_isStillTheChoice();
    void readOnlyProgramFolder_data();
    void readOnlyProgramFolder();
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
    QTest::addColumn<bool>("inboxBeside");
    QTest::newRow("package in /usr/bin") << QStringLiteral("usr/bin") << false;
    QTest::newRow("cmake --install to /usr/local") << QStringLiteral("usr/local/bin") << false;
    QTest::newRow("cmake --install to ~/.local") << QStringLiteral("home/.local/bin") << false;
    QTest::newRow("/usr/bin with a writable Inbox") << QStringLiteral("usr/bin") << true;
}

// Writable here (the test may even run as root): a bin folder is still no place for mail.
void InboxLocationTest::installedProgram_usesPerUserFolder()
{
    QFETCH(QString, programFolder);
    QFETCH(bool, inboxBeside);
    QTemporaryDir work;
    const QString program = work.filePath(programFolder);
    QVERIFY(QDir().mkpath(program));
    if (inboxBeside)
        QVERIFY(QDir(program).mkdir(QStringLiteral("Inbox")));
    const QString data = work.filePath(QStringLiteral("home/.local/share"));
    const QString expected = data + QStringLiteral("/tandemlark");

    QCOMPARE(InboxLocation::folderHoldingInbox(program, data), expected);
    QVERIFY(QFileInfo(expected).isDir());
    QCOMPARE(QFileInfo(expected).permissions() & (QFile::ReadGroup | QFile::ReadOther),
        QFile::Permissions());
    QCOMPARE(QFileInfo::exists(program + QStringLiteral("/Inbox")), inboxBeside);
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
    const QByteArray about = readFile(perUserInbox + QStringLiteral("/about.eml"));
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

void InboxLocationTest::readOnlyProgramFolder_data()
{
    QTest::addColumn<QString>("beside"); // what stands beside the program as "Inbox"
    QTest::addColumn<bool>("usesInboxBeside");
    QTest::newRow("nothing") << "nothing" << false;
    QTest::newRow("a writable Inbox with earlier mail") << "writable Inbox" << true;
    QTest::newRow("a read-only Inbox with earlier mail") << "read-only Inbox" << false;
    QTest::newRow("a file named Inbox") << "file" << false;
}

// A program folder on a read-only mount, which not even root can write: ctest runs this case
// in a private mount namespace (tst_inboxlocation_readonly). A writable Inbox there is a
// mount of its own.
void InboxLocationTest::readOnlyProgramFolder()
{
    QFETCH(QString, beside);
    QFETCH(bool, usesInboxBeside);
    QTemporaryDir work;
    const QString program = work.filePath(QStringLiteral("portable"));
    const QString inboxBeside = program + QStringLiteral("/Inbox");
    QVERIFY(QDir().mkpath(program));
    PrivateMounts mounts;
    if (!mounts.tmpfs(program))
        QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs (%1); ctest runs this case in a "
                                        "private mount namespace (tst_inboxlocation_readonly)")
                             .arg(mounts.error())));
    const QByteArray earlierMail = "From: a@example.org\r\n\r\nearlier\r\n";
    if (beside == QLatin1String("file")) {
        writeFile(inboxBeside, "not a folder");
    } else if (beside != QLatin1String("nothing")) {
        QVERIFY(QDir(program).mkdir(QStringLiteral("Inbox")));
        if (beside == QLatin1String("writable Inbox"))
            QVERIFY2(mounts.tmpfs(inboxBeside), qPrintable(mounts.error()));
        writeFile(inboxBeside + QStringLiteral("/1.eml"), earlierMail);
    }
    QVERIFY2(mounts.makeReadOnly(program), qPrintable(mounts.error()));

    const QString data = work.filePath(QStringLiteral("data"));
    const QString perUser = data + QStringLiteral("/tandemlark");
    const QString chosen = InboxLocation::folderHoldingInbox(program, data);
    QCOMPARE(chosen, usesInboxBeside ? program : perUser);
    QCOMPARE(QFileInfo(perUser).isDir(), !usesInboxBeside);

    // The start-up then writes its welcome into the chosen inbox, which the welcome names;
    // earlier mail stays where it was.
    const InboxFolder inbox(chosen);
    StatusBox status;
    status.setText(welcomeMessage(inbox, program));
    loadInbox(inbox, status);
    QCOMPARE(status.text(), QByteArray("POP Status"));
    const QByteArray about = readFile(inbox.InboxPath(QStringLiteral("about.eml")));
    QCOMPARE(about, welcomeMessage(inbox, program) + "\r\n");
    const QByteArray named = usesInboxBeside
        ? "Inbox beside the program (" + QFile::encodeName(inboxBeside) + ")"
        : "Inbox in your own data folder (" + QFile::encodeName(perUser) + "/Inbox)";
    QVERIFY2(about.contains(named), about.constData());
    if (beside != QLatin1String("nothing") && beside != QLatin1String("file"))
        QCOMPARE(readFile(inboxBeside + QStringLiteral("/1.eml")), earlierMail);
}

QTEST_MAIN(InboxLocationTest)
#include "tst_inboxlocation.moc"
