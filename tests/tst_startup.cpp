// SPDX-License-Identifier: GPL-3.0-or-later
// File services, the inbox path rule, the welcome message and the start-up load.
#include "files/FileServices.h"
#include "files/InboxFolder.h"
#include "support/PrivateMounts.h"
#include "window/StartUp.h"
#include "window/StatusBox.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

// Gives the whole file as raw bytes, opened without text mode so that CR and LF reach the
// comparison untouched. A file that cannot be opened yields a marker instead of an empty array, so
// a missing file never compares equal to an empty one.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Sets up a file as it should stand before the call under test, adding no line end of its own.
// QVERIFY returns from this helper only: if the open fails, the running test is marked failed but
// its remaining lines still run.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// The load writes whatever the status box holds; this is the welcome of an inbox beside a
// program in /opt/tandemlark.
QByteArray aWelcome()
{
    // Both arguments name the same folder, so the text is the "beside the program" form. Tests
    // fill the box from one call and compare with another, which relies on equal arguments giving
    // equal bytes.
    return welcomeMessage(
        InboxFolder(QStringLiteral("/opt/tandemlark")), QStringLiteral("/opt/tandemlark"));
}

} // namespace

// Qt Test runs the private slots as tests, in the order they are declared, and pairs a slot with
// the one of the same name ending in _data, which fills its table of rows. A new test has to be
// declared among these slots to run at all. Each test builds its own temporary folders, so none
// depends on what another left behind.
class StartupTest : public QObject {
    Q_OBJECT
private slots:
    void writeAppendRead_keepBytesAndAddCrLf();
    void readWholeFile_ofZeroLengthFileIsEmpty();
    void failures_carryNumberAndDescription();
    void inboxPath_data();
    void inboxPath();
    void welcomeMessage_namesTheInboxInUse_data();
    void welcomeMessage_namesTheInboxInUse();
    void welcomeMessage_hasTheGivenHeadersAndShape_data();
    void welcomeMessage_hasTheGivenHeadersAndShape();
    void welcomeMessage_bodyHasItsParagraphsSeparatorsAndSignOff_data();
    void welcomeMessage_bodyHasItsParagraphsSeparatorsAndSignOff();
    void load_withInboxPresent();
    void load_makesMissingInboxOnce();
    void load_whenAboutCannotBeWritten_isSilentAndKeepsWelcome();
    void load_whenInboxCannotBeMade_endsWithoutLooping();
    void load_replacesALinkNamedAboutAndLeavesItsTarget_data();
    void load_replacesALinkNamedAboutAndLeavesItsTarget();
    void load_thatFails_leavesNoTemporaryFile();
    void load_keepsThePermissionsOfAbout();
    void load_leavesAReadOnlyAboutAsItIs();
    void load_inAFolderThatTakesNoNewFile_data();
    void load_inAFolderThatTakesNoNewFile();
    void appendTextFile_writesOnlyARegularFile_data();
    void appendTextFile_writesOnlyARegularFile();

private:
    // Kept out of the slots section so that Qt Test does not take it for a test. Three _data slots
    // call it to share one table.
    static void welcomeLocations();
};

// Follows one file through write, append and overwrite, checking the exact bytes after each step.
// A FileStatus that tests false means success, hence the negated calls.
void StartupTest::writeAppendRead_keepBytesAndAddCrLf()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.txt"));
    // The length is given because the array holds a NUL: without it the literal would end after 7
    // bytes, at the "\0". The 11 bytes mix a lone CR, a lone LF, a CR LF pair and bytes above 127,
    // so any text conversion on the way would show.
    const QByteArray bytes("a\rb\nc\r\n\0\xff\x80z", 11);
    QVERIFY(!FileServices::writeTextFile(path, bytes));
    QCOMPARE(readFile(path), bytes + "\r\n");
    QVERIFY(!FileServices::appendTextFile(path, "more"));
    QCOMPARE(readFile(path), bytes + "\r\nmore\r\n");
    // The file holds 19 bytes by now (11 + 2, then 4 + 2) and must shrink to 5, so a write has to
    // drop the old contents and not just overwrite their start.
    QVERIFY(!FileServices::writeTextFile(path, "new"));
    QCOMPARE(readFile(path), QByteArray("new\r\n"));

    const FileContents contents = FileServices::readWholeFile(path);
    QVERIFY(!contents.error);
    QCOMPARE(contents.bytes, QByteArray("new\r\n"));

    // Appending to a file that does not exist creates it, and empty text still adds its line end,
    // leaving exactly 2 bytes.
    const QString created = dir.filePath(QStringLiteral("appended.log"));
    QVERIFY(!FileServices::appendTextFile(created, ""));
    QCOMPARE(readFile(created), QByteArray("\r\n"));
}

// Empty contents alone do not signal failure: a caller has to look at the error, which stays unset
// here.
void StartupTest::readWholeFile_ofZeroLengthFileIsEmpty()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("empty.eml"));
    writeFile(path, {});
    const FileContents contents = FileServices::readWholeFile(path);
    QVERIFY(!contents.error);
    QVERIFY(contents.bytes.isEmpty());
}

// Separates "path not found" from the other failures, for writing, reading and making a folder
// alike. The load tests below count on that difference: a missing inbox is made, while another
// failure ends the load.
void StartupTest::failures_carryNumberAndDescription()
{
    QTemporaryDir dir;
    // The parent folders "no/such" are absent as well, so this also shows that writing a file does
    // not create the folders above it.
    const QString missing = dir.filePath(QStringLiteral("no/such/file.txt"));
    const FileStatus writeError = FileServices::writeTextFile(missing, "x");
    QVERIFY(writeError);
    QVERIFY(writeError->isPathNotFound());
    QCOMPARE(writeError->number, FileError::PathNotFound);
    QVERIFY(!writeError->description.isEmpty());

    const FileContents readMissing = FileServices::readWholeFile(missing);
    QVERIFY(readMissing.error && readMissing.error->isPathNotFound());

    // A folder where a file should be: refused for everyone, root included.
    const FileStatus folderError = FileServices::writeTextFile(dir.path(), "x");
    QVERIFY(folderError);
    QVERIFY(!folderError->isPathNotFound());
    QVERIFY(!folderError->description.isEmpty());
    const FileContents readFolder = FileServices::readWholeFile(dir.path());
    QVERIFY(readFolder.error && !readFolder.error->isPathNotFound());

    // Making a folder succeeds once; the second call on the same path is an error, not a silent
    // success, and it must not look like a missing path.
    QVERIFY(!FileServices::makeFolder(dir.filePath(QStringLiteral("sub"))));
    const FileStatus again = FileServices::makeFolder(dir.filePath(QStringLiteral("sub")));
    QVERIFY(again && !again->isPathNotFound());
}

// An empty name asks for the folder itself and must come back without a trailing slash. The root
// rows guard the join: "/" already ends in a slash, so plainly adding "/Inbox" would give
// "//Inbox".
void StartupTest::inboxPath_data()
{
    QTest::addColumn<QString>("applicationFolder");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("folder") << "/opt/tl"
                            << ""
                            << "/opt/tl/Inbox";
    QTest::newRow("file") << "/opt/tl"
                          << "about.eml"
                          << "/opt/tl/Inbox/about.eml";
    QTest::newRow("root folder") << "/"
                                 << ""
                                 << "/Inbox";
    QTest::newRow("root file") << "/"
                               << "12.eml"
                               << "/Inbox/12.eml";
}

void StartupTest::inboxPath()
{
    QFETCH(QString, applicationFolder);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QCOMPARE(InboxFolder(applicationFolder).InboxPath(name), expected);
}

// Where the inbox is, and the words the welcome then says about it.
void StartupTest::welcomeLocations()
{
    // Columns and rows can be added only while a _data slot is running, so this must be called
    // from one. The first two columns are the arguments for the message, the third is the wording
    // expected from them.
    QTest::addColumn<QString>("folderHoldingInbox");
    QTest::addColumn<QString>("programFolder");
    QTest::addColumn<QByteArray>("named");
    // Equal folders in both columns select the "beside the program" wording; the rows below where
    // they differ expect "in your own data folder".
    QTest::newRow("beside the program")
        << "/home/robin/tandemlark/build/src"
        << "/home/robin/tandemlark/build/src"
        << QByteArray("in the folder Inbox beside the program "
                      "(/home/robin/tandemlark/build/src/Inbox), one plain-text file");
    QTest::newRow("program at the root") << "/"
                                         << "/"
                                         << QByteArray("in the folder Inbox beside the program "
                                                       "(/Inbox), one plain-text file");
    QTest::newRow("per-user folder")
        << "/home/robin/.local/share/tandemlark"
        << "/usr/bin"
        << QByteArray("in the folder Inbox in your own data folder "
                      "(/home/robin/.local/share/tandemlark/Inbox), one plain-text file");
    // The message stays 7-bit: a path it cannot hold is left out, the words stay.
    QTest::newRow("per-user folder, a name beyond ASCII")
        << QString::fromUtf8("/home/j\xc3\xbcrgen/.local/share/tandemlark") << "/usr/bin"
        << QByteArray("in the folder Inbox in your own data folder, one plain-text file");
    // A line break is ASCII, yet it would split the header-like path over two lines of the
    // message, so such a path is left out just like one beyond ASCII.
    QTest::newRow("beside the program, a line break in its name")
        << "/opt/two\nlines"
        << "/opt/two\nlines"
        << QByteArray("in the folder Inbox beside the program, one plain-text file");
}

void StartupTest::welcomeMessage_namesTheInboxInUse_data()
{
    welcomeLocations();
}

// Looks for the full sentence about the inbox and then makes sure that the wording for the other
// location is absent.
void StartupTest::welcomeMessage_namesTheInboxInUse()
{
    QFETCH(QString, folderHoldingInbox);
    QFETCH(QString, programFolder);
    QFETCH(QByteArray, named);
    const QByteArray message = welcomeMessage(InboxFolder(folderHoldingInbox), programFolder);
    QVERIFY2(
        message.contains("Every message in your mailbox is stored " + named), message.constData());
    // The expected counts come from the row itself: a "beside" row demands 1 here and 0 on the
    // next line, a data folder row the reverse. A message that mentioned both places, or one of
    // them twice, would fail.
    QCOMPARE(message.count("Inbox beside the program"), named.contains("beside") ? 1 : 0);
    QCOMPARE(message.count("your own data folder"), named.contains("data folder") ? 1 : 0);
}

void StartupTest::welcomeMessage_hasTheGivenHeadersAndShape_data()
{
    welcomeLocations();
}

// Checks the frame of the message for every inbox location: the header block, the ending and the
// character set must not vary with the path that is named in the body.
void StartupTest::welcomeMessage_hasTheGivenHeadersAndShape()
{
    QFETCH(QString, folderHoldingInbox);
    QFETCH(QString, programFolder);
    const QByteArray message = welcomeMessage(InboxFolder(folderHoldingInbox), programFolder);
    const QByteArray headers = "MIME-Version: 1.0\r\n"
                               "Date: 24 Jul 2003 09:47:57 -0000\r\n"
                               "From: tandemlark@example.org\r\n"
                               "To: tandemlark-users@lists.example.org\r\n"
                               "Subject: About Tandemlark\r\n"
                               "Reply-To: tandemlark@example.org\r\n"
                               "Content-Type: text/plain\r\n"
                               "Content-Transfer-Encoding: 7bit\r\n"
                               "\r\n";
    // Comparing the block as one prefix fixes the order of the headers too, and the empty line at
    // its end proves that no further header follows.
    QVERIFY(message.startsWith(headers));
    QVERIFY(message.endsWith("\r\n\r\n.\r\n"));
    QVERIFY(!message.contains('\t'));
    for (const char c : message)
        QVERIFY2(uchar(c) < 128, "the welcome message is 7-bit");
    // Every line ends in CR LF: no bare CR or LF.
    QCOMPARE(message.count("\r\n"), message.count('\n'));
    // With the LF count already matched to the pairs, this rules out a CR on its own: "a\rb\r\n"
    // has one pair but two CRs.
    QCOMPARE(message.count("\r\n"), message.count('\r'));
}

void StartupTest::welcomeMessage_bodyHasItsParagraphsSeparatorsAndSignOff_data()
{
    welcomeLocations();
}

// Cuts the body into lines, turns each line into one letter and compares the resulting string, so
// the layout is checked without tying the test to the prose.
void StartupTest::welcomeMessage_bodyHasItsParagraphsSeparatorsAndSignOff()
{
    QFETCH(QString, folderHoldingInbox);
    QFETCH(QString, programFolder);
    const QByteArray message = welcomeMessage(InboxFolder(folderHoldingInbox), programFolder);
    // The first empty line ends the headers. Adding 4 below skips the CR LF CR LF, so the body
    // starts at its first paragraph.
    const qsizetype headerEnd = message.indexOf("\r\n\r\n");
    QVERIFY(headerEnd > 0);
    const QByteArray body = message.mid(headerEnd + 4);
    // About 1,800 characters, the sign-off and the final "." line included.
    QVERIFY2(body.size() >= 1710 && body.size() <= 1890, QByteArray::number(body.size()));

    // Must hold before the split: only when the body ends in LF is the last piece an empty
    // leftover that may be removed.
    QVERIFY(body.endsWith("\r\n"));
    QList<QByteArray> lines = body.split('\n');
    lines.removeLast(); // what follows the last line's LF
    for (const QByteArray &line : lines)
        QVERIFY2(line.endsWith('\r'), line.constData());
    // The same lines without their CR, so that an empty line has size 0 and the lengths below
    // count visible characters only.
    QList<QByteArray> text;
    for (const QByteArray &line : lines)
        text.push_back(line.chopped(1));

    // P a paragraph (one long line), S a separator line "--- phrase ---", E an empty line.
    const auto kind = [](const QByteArray &line) {
        // Has to come first, since an empty line would otherwise fall through to '?'.
        if (line.isEmpty())
            return 'E';
        // Drops 4 characters at either end: "--- Some words ---" has 18, so 10 are taken from
        // position 4, giving "Some words".
        const QByteArray phrase = line.mid(4, line.size() - 8);
        if (line.startsWith("--- ") && line.endsWith(" ---") && !phrase.isEmpty()
            && phrase.size() <= 40 && !phrase.contains('-'))
            return 'S';
        // A '?' stands for a short line that is no separator. The sign-off lines and the final "."
        // are expected to come out that way; anywhere else it breaks the shape.
        return line.size() > 80 ? 'P' : '?';
    };
    QByteArray shape;
    for (const QByteArray &line : text)
        shape += kind(line);
    // An empty line after each paragraph and nowhere else, a separator line heading the
    // paragraphs it introduces, then the sign-off, an empty line and the last line ".".
    QCOMPARE(shape, QByteArray("PESPEPESPEPE??E?"));

    // The fixed indexes are valid because the comparison above leaves the test unless there are
    // exactly 16 lines. Positions 12 and 13 are the two sign-off lines, 14 is the empty line and
    // 15 the last.
    const QByteArray closing = text[12];
    const QByteArray firstName = text[13];
    QVERIFY2(!closing.contains(' ') && closing.size() <= 20, closing.constData());
    QVERIFY2(!firstName.isEmpty() && !firstName.contains(' ') && firstName.size() <= 20
            && firstName[0] >= 'A' && firstName[0] <= 'Z',
        firstName.constData());
    QCOMPARE(text[15], QByteArray("."));

    // Paragraphs are left unwrapped, one line each. The kind check asks for just over 80
    // characters, so this proves that at least one is really long.
    qsizetype longest = 0;
    for (const QByteArray &line : text)
        longest = qMax(longest, line.size());
    QVERIFY2(longest >= 300, QByteArray::number(longest));
}

// The plain case: the folder exists and an older about.eml is replaced by the text in the box. The
// box changing to "POP Status" is how these tests recognise a load that succeeded.
void StartupTest::load_withInboxPresent()
{
    QTemporaryDir app;
    QVERIFY(QDir(app.path()).mkdir(QStringLiteral("Inbox")));
    writeFile(app.filePath(QStringLiteral("Inbox/about.eml")), "old contents, longer than new? no");
    StatusBox box;
    box.setText(aWelcome());
    loadInbox(InboxFolder(app.path()), box);
    QCOMPARE(readFile(app.filePath(QStringLiteral("Inbox/about.eml"))), aWelcome() + "\r\n");
    // The welcome already ends in ".\r\n" and the write adds its own CR LF, so the file ends in an
    // empty line.
    QVERIFY(readFile(app.filePath(QStringLiteral("Inbox/about.eml"))).endsWith(".\r\n\r\n"));
    QCOMPARE(box.text(), QByteArray("POP Status"));
}

// A single call must both create the folder and get the file written; the caller does not have to
// load a second time.
void StartupTest::load_makesMissingInboxOnce()
{
    QTemporaryDir app;
    StatusBox box;
    box.setText(aWelcome());
    loadInbox(InboxFolder(app.path()), box);
    QVERIFY(QFileInfo(app.filePath(QStringLiteral("Inbox"))).isDir());
    QCOMPARE(readFile(app.filePath(QStringLiteral("Inbox/about.eml"))), aWelcome() + "\r\n");
    QCOMPARE(box.text(), QByteArray("POP Status"));
}

void StartupTest::load_whenAboutCannotBeWritten_isSilentAndKeepsWelcome()
{
    // A folder named about.eml cannot be replaced by a file, not even by root.
    QTemporaryDir app;
    QVERIFY(QDir(app.path()).mkpath(QStringLiteral("Inbox/about.eml")));
    // The file inside keeps the folder from being empty and shows afterwards that nothing in it
    // was touched.
    writeFile(app.filePath(QStringLiteral("Inbox/about.eml/keep")), "kept");
    StatusBox box;
    box.setText(aWelcome());
    loadInbox(InboxFolder(app.path()), box);
    QCOMPARE(box.text(), aWelcome());
    // The stored text was checked first; the display is refreshed before it is read, to show that
    // the user still sees the welcome after the failed load.
    box.updateDisplay();
    QVERIFY(box.toPlainText().startsWith(QLatin1String("MIME-Version: 1.0")));
    QCOMPARE(readFile(app.filePath(QStringLiteral("Inbox/about.eml/keep"))), QByteArray("kept"));
}

void StartupTest::load_whenInboxCannotBeMade_endsWithoutLooping()
{
    // The application folder itself is missing: making "Inbox" fails with path not found.
    QTemporaryDir parent;
    const QString app = parent.filePath(QStringLiteral("gone"));
    StatusBox box;
    box.setText(aWelcome());
    // Returning at all is part of the check: a load that kept retrying after the failed folder
    // creation would hang here.
    loadInbox(InboxFolder(app), box);
    QCOMPARE(box.text(), aWelcome());
    QVERIFY(!QFileInfo::exists(app));

    // A file stands where the folder should: the write fails with another number, no folder
    // is made.
    QTemporaryDir other;
    writeFile(other.filePath(QStringLiteral("Inbox")), "a file");
    // The same box is used again. It still holds the welcome, as just verified, so there is
    // something to write.
    loadInbox(InboxFolder(other.path()), box);
    QCOMPARE(box.text(), aWelcome());
    QCOMPARE(readFile(other.filePath(QStringLiteral("Inbox"))), QByteArray("a file"));
}

void StartupTest::load_replacesALinkNamedAboutAndLeavesItsTarget_data()
{
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("link to a file") << true;
    QTest::newRow("link to a file not yet there") << false;
}

// The link itself must be replaced by a regular file, not followed. Following it would overwrite
// "precious" in one row and create the absent target in the other.
void StartupTest::load_replacesALinkNamedAboutAndLeavesItsTarget()
{
    QFETCH(bool, targetExists);
    QTemporaryDir app;
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("precious.txt"));
    if (targetExists)
        writeFile(target, "precious");
    QVERIFY(QDir(app.path()).mkdir(QStringLiteral("Inbox")));
    const QString about = app.filePath(QStringLiteral("Inbox/about.eml"));
    // The first argument is what the link points to, the second is the link's own name. The target
    // need not exist, which the second row uses.
    QVERIFY(QFile::link(target, about));

    StatusBox box;
    box.setText(aWelcome());
    loadInbox(InboxFolder(app.path()), box);
    QCOMPARE(box.text(), QByteArray("POP Status"));
    QVERIFY(!QFileInfo(about).isSymLink());
    QCOMPARE(readFile(about), aWelcome() + "\r\n");
    if (targetExists)
        QCOMPARE(readFile(target), QByteArray("precious"));
    else
        QVERIFY(!QFileInfo::exists(target));
    // The listing asks for hidden and system entries because a leftover temporary file may have a
    // dot name, and Qt lists a broken link only with the System flag.
    QCOMPARE(QDir(app.filePath(QStringLiteral("Inbox")))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList { QStringLiteral("about.eml") });
}

// Uses the same obstacle as the silent failure test, but looks at the folder afterwards: a failed
// load must clear away whatever it made on the way.
void StartupTest::load_thatFails_leavesNoTemporaryFile()
{
    // A folder named about.eml cannot be replaced by a file, not even by root.
    QTemporaryDir app;
    QVERIFY(QDir(app.path()).mkpath(QStringLiteral("Inbox/about.eml")));
    StatusBox box;
    box.setText(aWelcome());
    loadInbox(InboxFolder(app.path()), box);
    QCOMPARE(box.text(), aWelcome());
    QCOMPARE(QDir(app.filePath(QStringLiteral("Inbox")))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        QStringList { QStringLiteral("about.eml") });
}

// Replacing a file by a new one would normally give it fresh permissions, so the load has to carry
// the old ones over.
void StartupTest::load_keepsThePermissionsOfAbout()
{
    QTemporaryDir app;
    QVERIFY(QDir(app.path()).mkdir(QStringLiteral("Inbox")));
    const QByteArray about = QFile::encodeName(app.filePath(QStringLiteral("Inbox/about.eml")));
    writeFile(QFile::decodeName(about), "old");
    // 0640 is chosen to differ from what a common umask gives: with 022 a new file would be 0644,
    // and the comparison below would notice.
    QCOMPARE(::chmod(about.constData(), 0640), 0);
    StatusBox box;
    box.setText(aWelcome());
    loadInbox(InboxFolder(app.path()), box);
    QCOMPARE(readFile(QFile::decodeName(about)), aWelcome() + "\r\n");
    struct stat info { };
    QCOMPARE(::stat(about.constData(), &info), 0);
    // st_mode also holds the file type; the mask keeps the permission bits together with the
    // set-id and sticky bits.
    QCOMPARE(info.st_mode & 07777, mode_t(0640));
}

// The folder is writable, and that is all a rename over the file would need. The load therefore
// has to respect the permission of the file itself, or the user's text would be lost.
void StartupTest::load_leavesAReadOnlyAboutAsItIs()
{
    // Root passes the permission check whatever the mode says, so the refusal expected here could
    // not occur.
    if (::geteuid() == 0)
        QSKIP("root may write a read-only file");
    QTemporaryDir app;
    QVERIFY(QDir(app.path()).mkdir(QStringLiteral("Inbox")));
    const QString about = app.filePath(QStringLiteral("Inbox/about.eml"));
    writeFile(about, "the user's own");
    QVERIFY(QFile::setPermissions(about, QFileDevice::ReadOwner));
    StatusBox box;
    box.setText(aWelcome());
    loadInbox(InboxFolder(app.path()), box);
    QCOMPARE(box.text(), aWelcome());
    QCOMPARE(readFile(about), QByteArray("the user's own"));
}

void StartupTest::load_inAFolderThatTakesNoNewFile_data()
{
    QTest::addColumn<QString>("about"); // what stands in the folder as about.eml
    QTest::addColumn<bool>("written");
    // The only row that succeeds: no temporary file can be made beside about.eml, so the load has
    // to write into the existing file.
    QTest::newRow("a writable file, longer than the welcome") << "writable" << true;
    QTest::newRow("no file") << "nothing" << false;
    QTest::newRow("a read-only file") << "read-only" << false;
    QTest::newRow("a link to a writable file elsewhere") << "link" << false;
    QTest::newRow("a named pipe with a reader") << "pipe" << false;
}

// An inbox folder on a read-only mount, which no one may add a file to, root included (ctest
// runs this case in a private mount namespace, tst_startup_readonlyinbox). A writable
// about.eml in it is a mount of its own that stays writable; a read-only one is a read-only
// mount, so that root is refused as well.
void StartupTest::load_inAFolderThatTakesNoNewFile()
{
    QFETCH(QString, about);
    QFETCH(bool, written);
    QTemporaryDir app;
    QTemporaryDir elsewhere;
    const QString inbox = app.filePath(QStringLiteral("Inbox"));
    const QString aboutPath = inbox + QStringLiteral("/about.eml");
    const QString target = elsewhere.filePath(QStringLiteral("precious.txt"));
    QVERIFY(QDir(app.path()).mkdir(QStringLiteral("Inbox")));
    // Declared after both temporary folders and so destroyed before them, as C++ destroys locals
    // in reverse order.
    PrivateMounts mounts;
    // The new mount hides whatever the folder held, so about.eml may be set up only after this
    // call. Without the right to mount, the row is skipped instead of failed.
    if (!mounts.tmpfs(inbox))
        QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs (%1); ctest runs this case in a "
                                        "private mount namespace (tst_startup_readonlyinbox)")
                             .arg(mounts.error())));
    // 4002 bytes, more than the headers and a body of at most 1890 can fill. Writing in place must
    // therefore also cut the file, or a tail of x would remain.
    const QByteArray before = QByteArray(4000, 'x') + "\r\n";
    int pipeReader = -1;
    // QVERIFY and QCOMPARE leave the function at once when they fail; the guard closes the pipe on
    // those paths too.
    const auto closeReader = qScopeGuard([&] {
        if (pipeReader >= 0)
            ::close(pipeReader);
    });
    if (about == QLatin1String("writable") || about == QLatin1String("read-only")) {
        writeFile(aboutPath, before);
        // The file becomes a mount of its own while the folder is still writable, so its state can
        // differ from that of the folder later.
        QVERIFY2(mounts.bindOnItself(aboutPath), qPrintable(mounts.error()));
        if (about == QLatin1String("read-only"))
            QVERIFY2(mounts.makeReadOnly(aboutPath), qPrintable(mounts.error()));
    } else if (about == QLatin1String("link")) {
        writeFile(target, "precious");
        QVERIFY(QFile::link(target, aboutPath));
    } else if (about == QLatin1String("pipe")) {
        QCOMPARE(::mkfifo(QFile::encodeName(aboutPath).constData(), 0600), 0);
        // O_NONBLOCK lets the open return although no writer exists yet, and keeps the read at the
        // end from waiting.
        pipeReader = ::open(QFile::encodeName(aboutPath).constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(pipeReader >= 0);
    }
    // Must come after all the set-up above, since nothing can be added to the folder from here on.
    QVERIFY2(mounts.makeReadOnly(inbox), qPrintable(mounts.error()));
    struct stat beforeLoad { };
    // lstat looks at the link itself, so the link row compares the link and not its target. Only
    // the "nothing" row gives false.
    const bool existed = ::lstat(QFile::encodeName(aboutPath).constData(), &beforeLoad) == 0;

    StatusBox box;
    box.setText(aWelcome());
    loadInbox(InboxFolder(app.path()), box);

    // On failure the welcome stays in the box; the status text may appear only when the file was
    // written.
    QCOMPARE(box.text(), written ? QByteArray("POP Status") : aWelcome());
    if (about == QLatin1String("writable") || about == QLatin1String("read-only"))
        QCOMPARE(readFile(aboutPath), written ? aWelcome() + "\r\n" : before);
    struct stat afterLoad { };
    QCOMPARE(::lstat(QFile::encodeName(aboutPath).constData(), &afterLoad) == 0, existed);
    if (existed) {
        // The same file, written where it is: never replaced, never made anew.
        QCOMPARE(afterLoad.st_ino, beforeLoad.st_ino);
        QCOMPARE(afterLoad.st_mode, beforeLoad.st_mode);
    }
    if (about == QLatin1String("link"))
        QCOMPARE(readFile(target), QByteArray("precious"));
    if (pipeReader >= 0) {
        char byte = 0;
        // Zero means that no writer has the pipe open, -1 that there is nothing to read; a result
        // of 1 would mean that the load had sent text into the pipe.
        QVERIFY(::read(pipeReader, &byte, 1) <= 0);
    }
    // Apart from about.eml, if it was there before, the folder must be empty, so no temporary file
    // was left either.
    const QStringList expected
        = existed ? QStringList { QStringLiteral("about.eml") } : QStringList {};
    QCOMPARE(QDir(inbox).entryList(
                 QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        expected);
}

void StartupTest::appendTextFile_writesOnlyARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to a file") << "link";
    QTest::newRow("link to a file not yet there") << "dangling link";
    QTest::newRow("named pipe with a reader") << "pipe";
}

// Appending differs from the load: a link is not replaced but refused with an error, and neither
// its target nor a pipe's reader may receive a byte.
void StartupTest::appendTextFile_writesOnlyARegularFile()
{
    QFETCH(QString, kind);
    QTemporaryDir folder;
    QTemporaryDir elsewhere;
    const QString log = folder.filePath(QStringLiteral("smtp.log"));
    const QString target = elsewhere.filePath(QStringLiteral("precious.txt"));
    int pipeReader = -1;
    if (kind == QLatin1String("link")) {
        writeFile(target, "precious");
        QVERIFY(QFile::link(target, log));
    } else if (kind == QLatin1String("dangling link")) {
        // An ordinary open that may create files would follow this link and make the target; the
        // check near the end looks for exactly that.
        QVERIFY(QFile::link(target, log));
    } else {
        QCOMPARE(::mkfifo(QFile::encodeName(log).constData(), 0600), 0);
        // With a reader present a plain open for writing succeeds at once (and without one
        // it would wait for ever), so the test cannot hang either way.
        pipeReader = ::open(QFile::encodeName(log).constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(pipeReader >= 0);
    }
    // Captures by reference, and the descriptor stays -1 in the link rows, so the guard then has
    // nothing to close.
    const auto closeReader = qScopeGuard([&] {
        if (pipeReader >= 0)
            ::close(pipeReader);
    });

    const FileStatus error = FileServices::appendTextFile(log, "220 server-chosen text");
    QVERIFY(error);
    // The refusal needs a text as well as a number, like the other file errors.
    QVERIFY(!error->description.isEmpty());
    if (kind == QLatin1String("link"))
        QCOMPARE(readFile(target), QByteArray("precious"));
    if (kind == QLatin1String("dangling link"))
        QVERIFY(!QFileInfo::exists(target));
    // As no text may have reached the pipe, reading gives end of file or an error, never a byte.
    if (pipeReader >= 0) {
        char byte = 0;
        QVERIFY(::read(pipeReader, &byte, 1) <= 0);
    }
}

// Supplies main() with a QApplication, which widgets need before they can be created. The moc
// include after it is required because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(StartupTest)
#include "tst_startup.moc"
