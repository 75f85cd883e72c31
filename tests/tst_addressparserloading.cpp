// SPDX-License-Identifier: GPL-3.0-or-later
// The address parser (GMime) is loaded when a value first needs it, not at start-up, and a
// parser that cannot be loaded leaves the value unread, saying why, rather than taking or
// dropping its addresses.
#include "outbox/AddressList.h"
#include "outbox/OutboxReader.h"
#include "smtp/SendReport.h"
#include "support/TestWindow.h"

#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

using namespace tandemlark;

namespace {

constexpr char absentLibrary[] = "libgmime-absent.so.0";
// What glibc's dlerror() says of a library that is not there.
const QString absentReason = QStringLiteral(
    "the address parser libgmime-absent.so.0 could not be loaded (libgmime-absent.so.0: cannot "
    "open shared object file: No such file or directory)");

// Whether a file whose name starts so is mapped into this process: the SONAME is a link to a
// file of a longer name ("libgmime-3.0.so.0.213.0"), which the map shows.
bool isMapped(const QByteArray &fileName)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        if (line.contains('/' + fileName))
            return true;
    }
    return false;
}

} // namespace

class AddressParserLoadingTest : public QObject {
    Q_OBJECT

private slots:
    void program_doesNotNeedTheParserToStart();
    void window_loadsTheParserOnlyForAValueThatNeedsIt();
    void unloadableParser_leavesTheValueUnread_data();
    void unloadableParser_leavesTheValueUnread();
    void unloadableParser_bareAddressIsStillRead();
    void unloadableParser_fromLineMakesTheFileUnsendable();
    void unloadableParser_toLineIsSentToNoOneAndSaysWhy();
};

// The built program names no GMime among the libraries the dynamic linker loads before main().
void AddressParserLoadingTest::program_doesNotNeedTheParserToStart()
{
    const QString binary = qEnvironmentVariable("TANDEMLARK_BINARY");
    QVERIFY2(QFile::exists(binary), qPrintable(binary));
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), { QStringLiteral("--dynamic"), binary });
    QVERIFY2(readelf.waitForFinished(60000), "readelf did not finish");
    QCOMPARE(readelf.exitCode(), 0);
    QByteArrayList needed;
    for (const QByteArray &line : readelf.readAllStandardOutput().split('\n')) {
        if (line.contains("(NEEDED)"))
            needed << line.mid(line.indexOf('[') + 1).chopped(1);
    }
    QVERIFY2(needed.contains("libQt6Core.so.6"), needed.join(' ').constData());
    for (const QByteArray &library : needed)
        QVERIFY2(!library.startsWith("libgmime") && !library.startsWith("libgobject"),
            needed.join(' ').constData());
}

// A process that shows the window and reads bare addresses has no GMime mapped; the first
// display name loads it, and it reads the value as before. Run in an entry of its own, since
// any earlier parse of such a value in this process would have loaded it.
void AddressParserLoadingTest::window_loadsTheParserOnlyForAValueThatNeedsIt()
{
    const QByteArray library("libgmime-3.0.so.0");
    QVERIFY2(!isMapped(library), "loaded before this test: run it alone");
    test::TestWindow window(1, 1);
    window.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.form.get()));
    QVERIFY(!isMapped(library));

    const EnvelopeAddresses bare = parseAddressList("ann@example.org");
    QCOMPARE(bare.paths, QByteArrayList { "ann@example.org" });
    QVERIFY(!isMapped(library));

    const EnvelopeAddresses named = parseAddressList("Ann Example <ann@example.org>");
    QCOMPARE(named.paths, QByteArrayList { "ann@example.org" });
    QVERIFY(!named.unreadable);
    QVERIFY(isMapped(library));
}

void AddressParserLoadingTest::unloadableParser_leavesTheValueUnread_data()
{
    QTest::addColumn<QByteArray>("library");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("reason");
    const QByteArrayList values { "Ann <ann@example.org>", "team: ann@example.org, bo@x.test;",
        "=?UTF-8?Q?Ann_M=C3=BCller?= <ann@example.org>", "ann@example.org (Ann)" };
    for (const QByteArray &value : values)
        QTest::newRow(("absent: " + value).constData())
            << QByteArray(absentLibrary) << value << absentReason;
    // A library that loads but is not GMime: closed again, none of its functions called.
    QTest::newRow("no GMime functions") << QByteArray("libffi.so.8") << values.first()
                                        << QStringLiteral("undefined symbol: g_mime_init");
}

void AddressParserLoadingTest::unloadableParser_leavesTheValueUnread()
{
    QFETCH(QByteArray, library);
    QFETCH(QByteArray, value);
    QFETCH(QString, reason);
    const EnvelopeAddresses normally = parseAddressList(value);
    QVERIFY(!normally.paths.isEmpty());
    QVERIFY(normally.whyUnreadable.isEmpty());

    useAddressParserLibraryForTests(library.constData());
    const auto restore = qScopeGuard([] { useAddressParserLibraryForTests(nullptr); });
    const EnvelopeAddresses addresses = parseAddressList(value);
    QVERIFY(addresses.unreadable);
    QVERIFY(addresses.paths.isEmpty());
    QVERIFY(addresses.unusable.isEmpty());
    QVERIFY2(addresses.whyUnreadable.contains(reason), qPrintable(addresses.whyUnreadable));
    QVERIFY2(addresses.whyUnreadable.contains(QLatin1String(library)),
        qPrintable(addresses.whyUnreadable));

    useAddressParserLibraryForTests(nullptr);
    const EnvelopeAddresses again = parseAddressList(value);
    QCOMPARE(again.paths, normally.paths);
    QVERIFY(!again.unreadable);
}

// A bare address and a value that is no address list are judged without the parser, as
// before.
void AddressParserLoadingTest::unloadableParser_bareAddressIsStillRead()
{
    useAddressParserLibraryForTests(absentLibrary);
    const auto restore = qScopeGuard([] { useAddressParserLibraryForTests(nullptr); });
    QCOMPARE(parseAddressList("ann@example.org").paths, QByteArrayList { "ann@example.org" });
    const EnvelopeAddresses broken = parseAddressList("a@x.test; b@y.test");
    QVERIFY(broken.unreadable);
    QVERIFY(broken.whyUnreadable.isEmpty());
}

void AddressParserLoadingTest::unloadableParser_fromLineMakesTheFileUnsendable()
{
    useAddressParserLibraryForTests(absentLibrary);
    const auto restore = qScopeGuard([] { useAddressParserLibraryForTests(nullptr); });
    const OutboxFileReading reading
        = readOutboxText("From: Ann <ann@example.org>\nTo: bo@x.test\n\nbody\n");
    QVERIFY(!reading.message.isSendable());
    QCOMPARE(reading.whyNotSendable,
        QStringLiteral("unreadable From line, since %1: Ann <ann@example.org>").arg(absentReason));
}

void AddressParserLoadingTest::unloadableParser_toLineIsSentToNoOneAndSaysWhy()
{
    useAddressParserLibraryForTests(absentLibrary);
    const auto restore = qScopeGuard([] { useAddressParserLibraryForTests(nullptr); });
    const OutboxFileReading reading = readOutboxText(
        "From: ann@example.org\nTo: Bo <bo@x.test>, cy@x.test\nCc: dee@x.test\n\nbody\n");
    const OutboxMessage &message = reading.message;
    QVERIFY(message.isSendable());
    QCOMPARE(message.reversePath, QByteArray("ann@example.org"));
    QCOMPARE(message.forwardPaths, QByteArrayList { "dee@x.test" });
    QCOMPARE(message.unusableRecipients.size(), 1);
    QCOMPARE(message.unusableRecipients[0].field, QByteArray("To"));
    QCOMPARE(message.unusableRecipients[0].text, QByteArray("Bo <bo@x.test>, cy@x.test"));
    QVERIFY(message.unusableRecipients[0].wholeLine);

    SendReport report;
    report.startFile(QStringLiteral("1.eml"), message.unusableRecipients);
    report.fileSent();
    const QString expected
        = QStringLiteral("the To line could not be read, since %1, so it was sent to no one in "
                         "it: Bo <bo@x.test>, cy@x.test")
              .arg(absentReason);
    QVERIFY2(report.text().contains(expected), qPrintable(report.text()));
}

QTEST_MAIN(AddressParserLoadingTest)
#include "tst_addressparserloading.moc"
