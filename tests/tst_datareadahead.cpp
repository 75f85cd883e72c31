// SPDX-License-Identifier: GPL-3.0-or-later
// A large outbox file's data is read on a worker, never on the window's thread: over a real
// loopback socket to the scripted SMTP server, every read(2) and pread(2) of the file is
// counted by the thread that made it. The window's thread reads the header only; the worker
// reads the rest, never more than a few pieces ahead of what went out, and the server gets
// exactly the file.
#include "files/OutboxListing.h"
#include "net/TcpConnection.h"
#include "outbox/OutboxReader.h"
#include "smtp/MessageDataReader.h"
#include "smtp/SmtpLog.h"
#include "smtp/SmtpSession.h"
#include "smtp/Transparency.h"
#include "support/Recorders.h"
#include "support/ScriptedServers.h"
#include "window/SmtpLogFeed.h"
#include "window/StatusBox.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

// The file whose reads are counted (its device and inode), and the counts.
std::atomic<dev_t> watchedDevice { 0 };
std::atomic<ino_t> watchedInode { 0 };
std::atomic<Qt::HANDLE> windowThread { nullptr };
std::atomic<qint64> windowThreadBytes { 0 };
std::atomic<qint64> workerBytes { 0 };
std::atomic<int> windowReadsAfterWorkerBegan { 0 };

void counted(int fd, ssize_t got)
{
    if (got <= 0 || watchedInode == 0)
        return;
    struct stat info { };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_ino != watchedInode
        || info.st_dev != watchedDevice)
        return;
    if (QThread::currentThreadId() == windowThread) {
        windowThreadBytes += got;
        if (workerBytes > 0)
            ++windowReadsAfterWorkerBegan;
    } else {
        workerBytes += got;
    }
}

template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

// The program's own reads of files, and the C library's underneath: every call in this test
// program goes through these, which count it and hand it on.
extern "C" ssize_t read(int fd, void *into, size_t count)
{
    using Read = ssize_t (*)(int, void *, size_t);
    static const Read real = next<Read>("read");
    const ssize_t got = real(fd, into, count);
    counted(fd, got);
    return got;
}

extern "C" ssize_t pread(int fd, void *into, size_t count, off_t offset)
{
    using PRead = ssize_t (*)(int, void *, size_t, off_t);
    static const PRead real = next<PRead>("pread");
    const ssize_t got = real(fd, into, count, offset);
    counted(fd, got);
    return got;
}

extern "C" ssize_t pread64(int fd, void *into, size_t count, off_t offset)
{
    return pread(fd, into, count, offset);
}

namespace {

constexpr qsizetype largeSize = 16 * 1024 * 1024;

QByteArray largeMessage(const QByteArray &header)
{
    QByteArray text = header;
    text.reserve(largeSize + 64);
    for (int line = 0; text.size() < largeSize; ++line) {
        if (line % 89 == 0)
            text += '.'; // stuffed on the wire
        text += "line " + QByteArray::number(line) + " of the large message\r\n";
    }
    return text;
}

} // namespace

class DataReadAheadTest : public QObject {
    Q_OBJECT
private slots:
    void fileData_readOffTheWindowThread_data();
    void fileData_readOffTheWindowThread();
};

void DataReadAheadTest::fileData_readOffTheWindowThread_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("sentHeader");
    QTest::addColumn<qsizetype>("pieceSize");
    const QByteArray plain = "From: a@example.com\r\nTo: b@example.org\r\nSubject: large\r\n\r\n";
    QTest::newRow("plain") << plain << plain << MessageDataReader::defaultPieceSize;
    QTest::newRow("small pieces") << plain << plain << qsizetype(16 * 1024);
    QTest::newRow("with a Bcc field")
        << QByteArray("From: a@example.com\r\nTo: b@example.org\r\nBcc: c@example.net\r\n"
                      "Subject: large\r\n\r\n")
        << plain << MessageDataReader::defaultPieceSize;
}

void DataReadAheadTest::fileData_readOffTheWindowThread()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, sentHeader);
    QFETCH(qsizetype, pieceSize);

    QTemporaryDir outbox;
    QVERIFY(outbox.isValid());
    const QString largePath = outbox.filePath(QStringLiteral("large.eml"));
    const QByteArray text = largeMessage(header);
    QVERIFY(text.size() > OutboxReader::defaultWholeReadLimit);
    {
        QFile large(largePath);
        QVERIFY(large.open(QIODevice::WriteOnly));
        QCOMPARE(large.write(text), text.size());
    }
    struct stat info { };
    QCOMPARE(::stat(QFile::encodeName(largePath).constData(), &info), 0);
    windowThread = QThread::currentThreadId();
    windowThreadBytes = 0;
    workerBytes = 0;
    windowReadsAfterWorkerBegan = 0;
    watchedDevice = info.st_dev;
    watchedInode = info.st_ino;

    ScriptedSmtpServer server;
    server.throttleReads(256 * 1024); // the data goes out over many turns
    OutboxListing listing;
    QVERIFY(!listing.setPath(outbox.path()));
    OutboxReader reader(listing);
    StatusBox text3;
    SmtpLog log(listing);
    feedSmtpLog(text3, log);
    TcpConnection connection;
    RecordingBoxes boxes;
    SmtpSession session(connection, text3, boxes, reader, server.port());
    session.setDataPieceSize(pieceSize);

    // What the window shows of the data in each turn of the event loop, and how far the
    // worker's reads run ahead of it.
    qint64 shown = 0;
    qint64 shownThisTurn = 0;
    qint64 mostShownInATurn = 0;
    qint64 furthestAhead = 0;
    const auto shownPiece = [&](QByteArrayView piece) {
        shown += piece.size();
        shownThisTurn += piece.size();
        mostShownInATurn = qMax(mostShownInATurn, shownThisTurn);
    };
    connect(&text3, &StatusBox::TextBegun, this, shownPiece);
    connect(&text3, &StatusBox::TextContinued, this, shownPiece);
    connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, this, [&] {
        shownThisTurn = 0;
        if (shown > 0)
            furthestAhead = qMax(furthestAhead, workerBytes - shown);
    });

    session.SendMail(QStringLiteral("127.0.0.1"));
    QTRY_VERIFY_WITH_TIMEOUT(!session.isActive(), 120'000);
    watchedInode = 0;

    QVERIFY2(boxes.boxes.isEmpty(), qPrintable(boxes.boxes.value(0).text));
    QCOMPARE(server.messages.size(), 1);
    // Not QCOMPARE: 16 MiB in a failure message. The end of data adds a line break.
    QVERIFY(server.messages[0] == sentHeader + text.mid(header.size()) + "\r\n");
    // The window's thread read the header, before the data; the worker read all of the text.
    QVERIFY2(windowThreadBytes <= OutboxReader::defaultWholeReadLimit,
        QByteArray::number(windowThreadBytes.load()).constData());
    QCOMPARE(windowReadsAfterWorkerBegan.load(), 0);
    QVERIFY2(workerBytes >= text.size(), QByteArray::number(workerBytes.load()).constData());
    // Never more read ahead than the pieces the reader keeps (and the one being taken), nor
    // more shown in a turn than the session sends in one.
    QVERIFY2(furthestAhead <= (MessageDataReader::aheadPieces + 1) * pieceSize,
        QByteArray::number(furthestAhead).constData());
    QVERIFY2(mostShownInATurn <= SmtpSession::turnLimit,
        QByteArray::number(mostShownInATurn).constData());
    QVERIFY(shown >= text.size());
}

QTEST_MAIN(DataReadAheadTest)
#include "tst_datareadahead.moc"
