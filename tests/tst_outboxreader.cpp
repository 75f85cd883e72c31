// Reading outbox files into messages.
#include "smtp/OutboxReader.h"
#include "support/PipeFeeder.h"
#include "window/OutboxListing.h"

#include <QDir>
#include <QElapsedTimer>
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

// Creates a file under the exact bytes of its name, whatever they decode to.
bool writeFileNamed(const QByteArray &path, const QByteArray &bytes)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    return ::close(fd) == 0 && written;
}

QByteArray sendable(const QByteArray &subject)
{
    return "From: f@x\r\nTo: t@y\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
}

} // namespace

class OutboxReaderTest : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void envelope_data();
    void envelope();
    void getNext_walksTheListingOnce();
    void getNext_onAnEmptyListing();
    void getNext_skipsFilesThatCannotBeRead();
    void getNext_readsALongHeaderBlock();
    void getNext_reachesEveryFileOfAnOutboxBeyond32767Files();
    void getNext_opensNamesThatAreNotUtf8_data();
    void getNext_opensNamesThatAreNotUtf8();
    void getNext_passesOverAPipeWithoutWaiting_data();
    void getNext_passesOverAPipeWithoutWaiting();
};

void OutboxReaderTest::parse_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("to");

    const QByteArray body = "\r\n\r\nbody\r\n";
    QTest::newRow("plain") << "From: a@x\r\nTo: b@y" + body << QByteArray("a@x")
                           << QByteArray("b@y");
    QTest::newRow("zero-length file") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("LF only") << QByteArray("From: a@x\nTo: b@y\n\nbody\n") << QByteArray()
                             << QByteArray();
    QTest::newRow("begins with the blank line")
        << QByteArray("\r\n\r\nFrom: a@x\r\nTo: b@y\r\n\r\n") << QByteArray() << QByteArray();
    QTest::newRow("From without To")
        << "From: a@x\r\nSubject: s" + body << QByteArray() << QByteArray();
    QTest::newRow("To without From") << "To: b@y" + body << QByteArray() << QByteArray();
    QTest::newRow("spaces only") << "From:    \r\nTo: b@y" + body << QByteArray() << QByteArray();
    QTest::newRow("mixed-case names")
        << "fROM: a@x\r\ntO: b@y" + body << QByteArray("a@x") << QByteArray("b@y");
    QTest::newRow("space before the name")
        << " From: a@x\r\nTo: b@y" + body << QByteArray() << QByteArray();
    QTest::newRow("space before the colon")
        << "From : a@x\r\nTo: b@y" + body << QByteArray() << QByteArray();
    QTest::newRow("display name kept")
        << "From: a@x\r\nTo: Bea <b@y>" + body << QByteArray("a@x") << QByteArray("Bea <b@y>");
    QTest::newRow("addresses stay one value")
        << "From: a@x\r\nTo: b@y, c@z" + body << QByteArray("a@x") << QByteArray("b@y, c@z");
    QTest::newRow("later colon kept") << "From: a@x\r\nTo: \"B: y\" <b@y>" + body
                                      << QByteArray("a@x") << QByteArray("\"B: y\" <b@y>");
    QTest::newRow("later empty To wins")
        << "From: a@x\r\nTo: b@y\r\nTo:" + body << QByteArray() << QByteArray();
    QTest::newRow("second From wins")
        << "From: a@x\r\nFrom: c@z\r\nTo: b@y" + body << QByteArray("c@z") << QByteArray("b@y");
    QTest::newRow("folded line ignored")
        << "From: a@x\r\nTo: b@y\r\n  c@z" + body << QByteArray("a@x") << QByteArray("b@y");
    QTest::newRow("tab after the colon stays")
        << "From:\ta@x\r\nTo: b@y" + body << QByteArray("\ta@x") << QByteArray("b@y");
    QTest::newRow("line without colon")
        << "junk\r\nFrom: a@x\r\nTo: b@y" + body << QByteArray("a@x") << QByteArray("b@y");
    QTest::newRow("after the blank line")
        << QByteArray("Subject: s\r\n\r\nFrom: a@x\r\nTo: b@y\r\n") << QByteArray() << QByteArray();
    QTest::newRow("bare LF in a value")
        << "From: a@x\nRCPT TO:<evil@z>\r\nTo: b@y" + body << QByteArray() << QByteArray();
    QTest::newRow("bare CR in a value")
        << "From: a@x\r\nTo: b@y\rDATA" + body << QByteArray() << QByteArray();
    QTest::newRow("NUL in a value")
        << QByteArray("From: a@x\0\r\nTo: b@y\r\n\r\n", 24) << QByteArray() << QByteArray();
}

void OutboxReaderTest::parse()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, to);
    const OutboxMessage message = parseOutboxFile(file);
    QCOMPARE(message.mailFrom, from);
    QCOMPARE(message.mailTo, to);
    QCOMPARE(message.mailText, from.isEmpty() ? QByteArray() : file);
}

void OutboxReaderTest::envelope_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("address");
    QTest::newRow("bare") << QByteArray("a@x") << QByteArray("a@x");
    QTest::newRow("display name") << QByteArray("Alice <alice@example.com>")
                                  << QByteArray("alice@example.com");
    QTest::newRow("brackets only") << QByteArray("<a@x>") << QByteArray("a@x");
    QTest::newRow("quoted name with bracket") << QByteArray("\"a<b\" <c@d>") << QByteArray("c@d");
    QTest::newRow("unclosed") << QByteArray("Alice <alice@") << QByteArray("Alice <alice@");
}

void OutboxReaderTest::envelope()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, address);
    QCOMPARE(envelopeAddress(value), address);
}

void OutboxReaderTest::getNext_walksTheListingOnce()
{
    QTemporaryDir outbox;
    const auto put = [&](const char *name, const QByteArray &bytes) {
        QFile file(outbox.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    put("1.eml", "From: a@x\r\nTo: b@y\r\n\r\none\r\n");
    put("2.txt", "no header block");
    put("3.TXT", "From: c@x\r\nTo: d@y\r\n\r\nthree");
    put("4.eml", "");
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    OutboxReader reader(listing);

    QVERIFY(reader.GetNext());
    QCOMPARE(reader.fileIndex(), qsizetype(1));
    QCOMPARE(reader.message().mailText, QByteArray("From: a@x\r\nTo: b@y\r\n\r\none\r\n"));
    QVERIFY(reader.GetNext());
    QCOMPARE(reader.fileIndex(), qsizetype(3));
    QCOMPARE(reader.message().mailFrom, QByteArray("c@x"));
    QVERIFY(!reader.GetNext());
    QCOMPARE(reader.fileIndex(), qsizetype(4));
    QVERIFY(reader.message().mailText.isEmpty());
    QVERIFY(reader.message().mailFrom.isEmpty());
    QVERIFY(!reader.GetNext());

    reader.rewind();
    QVERIFY(reader.GetNext());
    QCOMPARE(reader.fileIndex(), qsizetype(1));
    // Nothing in the outbox was touched.
    QCOMPARE(QDir(outbox.path()).entryList(QDir::Files).size(), 4);
}

void OutboxReaderTest::getNext_onAnEmptyListing()
{
    QTemporaryDir outbox;
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    OutboxReader reader(listing);
    QVERIFY(!reader.GetNext());
    QCOMPARE(reader.fileIndex(), qsizetype(0));
}

void OutboxReaderTest::getNext_skipsFilesThatCannotBeRead()
{
    QTemporaryDir outbox;
    for (const char *name : { "a.eml", "b.eml", "c.eml" }) {
        QFile file(outbox.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("From: f@x\r\nTo: t@y\r\nSubject: ") + name + "\r\n\r\nbody\r\n");
    }
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    QVERIFY(QFile::remove(outbox.filePath(QStringLiteral("a.eml"))));
    // A folder in place of a listed file: unreadable for root too.
    QVERIFY(QFile::remove(outbox.filePath(QStringLiteral("b.eml"))));
    QVERIFY(QDir(outbox.path()).mkdir(QStringLiteral("b.eml")));
    OutboxReader reader(listing);
    QVERIFY(reader.GetNext());
    QVERIFY(reader.message().mailText.contains("Subject: c.eml"));
    QCOMPARE(reader.fileIndex(), qsizetype(3));
}

void OutboxReaderTest::getNext_readsALongHeaderBlock()
{
    QTemporaryDir outbox;
    QFile file(outbox.filePath(QStringLiteral("long.eml")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    const QByteArray text
        = "X-Filler: " + QByteArray(40000, 'f') + "\r\nFrom: a@x\r\nTo: b@y\r\n\r\nbody";
    file.write(text);
    file.close();
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    OutboxReader reader(listing);
    QVERIFY(reader.GetNext());
    QCOMPARE(reader.message().mailText, text);
}

void OutboxReaderTest::getNext_reachesEveryFileOfAnOutboxBeyond32767Files()
{
    // One more file than a 16-bit count can hold, and one more after that: the first and the
    // last two are sendable, the rest are empty, which keeps the walk quick.
    constexpr int files = 32769;
    QTemporaryDir outbox;
    QTemporaryDir elsewhere;
    const QByteArray folder = QFile::encodeName(outbox.path()) + '/';
    QElapsedTimer clock;
    clock.start();
    // The empty ones are names of one file: a link is quicker to make than a file.
    const QByteArray empty = QFile::encodeName(elsewhere.filePath(QStringLiteral("empty")));
    QVERIFY(writeFileNamed(empty, {}));
    for (int i = 0; i < files; ++i) {
        const QByteArray number = QByteArray::number(i).rightJustified(5, '0');
        const QByteArray path = folder + number + ".eml";
        if (i == 0 || i >= files - 2)
            QVERIFY(writeFileNamed(path, sendable(number)));
        else
            QCOMPARE(::link(empty.constData(), path.constData()), 0);
    }
    const qint64 createdMs = clock.restart();

    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    QCOMPARE(listing.count(), qsizetype(files));
    QCOMPARE(listing.entry(files - 1), QStringLiteral("32768.eml"));
    OutboxReader reader(listing);
    QVERIFY(reader.GetNext());
    QVERIFY(reader.message().mailText.contains("Subject: 00000"));
    QVERIFY(reader.GetNext());
    QVERIFY(reader.message().mailText.contains("Subject: 32767"));
    QCOMPARE(reader.fileIndex(), qsizetype(32768));
    QVERIFY(reader.GetNext());
    QVERIFY(reader.message().mailText.contains("Subject: 32768"));
    QVERIFY(!reader.GetNext());
    QCOMPARE(reader.fileIndex(), qsizetype(files));
    qInfo(
        "%d files: made in %lld ms, listed and read in %lld ms", files, createdMs, clock.elapsed());
}

void OutboxReaderTest::getNext_opensNamesThatAreNotUtf8_data()
{
    // Latin-1 names, as older systems write them: "caf\xe8" and "caf\xe9" are not UTF-8, and
    // both decode to the same "caf\uFFFD.eml".
    QTest::addColumn<QByteArrayList>("creationOrder");
    QTest::newRow("e-grave first") << QByteArrayList { "caf\xe8.eml", "caf\xe9.eml", "cafe.eml" };
    QTest::newRow("e-acute first") << QByteArrayList { "caf\xe9.eml", "cafe.eml", "caf\xe8.eml" };
}

void OutboxReaderTest::getNext_opensNamesThatAreNotUtf8()
{
    QFETCH(QByteArrayList, creationOrder);
    QTemporaryDir outbox;
    const QByteArray folder = QFile::encodeName(outbox.path()) + '/';
    // QTemporaryDir removes files by their decoded names, which these names are not.
    const auto removeFiles = qScopeGuard([&] {
        for (const QByteArray &name : creationOrder)
            ::unlink((folder + name).constData());
    });
    for (const QByteArray &name : creationOrder)
        QVERIFY(writeFileNamed(folder + name, sendable(name)));
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    QCOMPARE(listing.count(), qsizetype(3));
    // Shown decoded, in the order of the decoded names; the two that decode alike are
    // ordered by their bytes, whatever order the folder gives them in.
    QCOMPARE(listing.entry(0), QStringLiteral("cafe.eml"));
    QCOMPARE(listing.entry(1), QStringLiteral("caf\uFFFD.eml"));
    QCOMPARE(listing.entry(2), QStringLiteral("caf\uFFFD.eml"));
    OutboxReader reader(listing);
    for (const QByteArray name : { "cafe.eml", "caf\xe8.eml", "caf\xe9.eml" }) {
        QVERIFY2(reader.GetNext(), name.toHex().constData());
        QCOMPARE(reader.message().mailText, sendable(name));
    }
    QVERIFY(!reader.GetNext());
}

void OutboxReaderTest::getNext_passesOverAPipeWithoutWaiting_data()
{
    QTest::addColumn<bool>("throughALink");
    QTest::newRow("pipe in the file's place") << false;
    // The listing follows links, so a link may stand for an outbox file; what it points to
    // is what counts.
    QTest::newRow("link to a pipe in the file's place") << true;
}

void OutboxReaderTest::getNext_passesOverAPipeWithoutWaiting()
{
    QFETCH(bool, throughALink);
    QTemporaryDir outbox;
    QTemporaryDir elsewhere;
    const QByteArray folder = QFile::encodeName(outbox.path()) + '/';
    for (const char *name : { "a.eml", "b.eml", "c.eml" })
        QVERIFY(writeFileNamed(folder + name, sendable(name)));
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));

    // After the listing was read, b.eml becomes a pipe. Whoever opens it for reading is sent
    // a sendable message, so a reader that opens and reads the pipe is seen, not stuck.
    const QByteArray listed = folder + "b.eml";
    const QByteArray pipe
        = throughALink ? QFile::encodeName(elsewhere.filePath(QStringLiteral("pipe"))) : listed;
    QCOMPARE(::unlink(listed.constData()), 0);
    QCOMPARE(::mkfifo(pipe.constData(), 0600), 0);
    if (throughALink)
        QCOMPARE(::symlink(pipe.constData(), listed.constData()), 0);
    const PipeFeeder feeder(pipe, sendable("from the pipe"));

    OutboxReader reader(listing);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(reader.GetNext());
    QCOMPARE(reader.message().mailText, sendable("a.eml"));
    QVERIFY(reader.GetNext());
    QCOMPARE(reader.message().mailText, sendable("c.eml"));
    QCOMPARE(reader.fileIndex(), qsizetype(3));
    QVERIFY(!reader.GetNext());
    QVERIFY2(clock.elapsed() < 1000, QByteArray::number(clock.elapsed()));
}

QTEST_GUILESS_MAIN(OutboxReaderTest)
#include "tst_outboxreader.moc"
