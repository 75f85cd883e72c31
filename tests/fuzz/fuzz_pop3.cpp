// SPDX-License-Identifier: GPL-3.0-or-later
// A POP3 session with a scripted connection and a temporary inbox, in one of three ways,
// chosen by the input's last byte:
// - hostile: arbitrary server bytes, arbitrarily split. Whatever the server sends, only the
//   session's own commands may go out, each one line.
// - faithful: the input describes a mailbox of one to four messages and how the server's
//   bytes are cut into pieces. The server sends them as RFC 1939 prescribes (each message
//   dot-stuffed and ended with CR LF "." CR LF); the session must send exactly its commands
//   and store every message byte for byte, with the CR LF the store adds, in any split.
//   Half of these runs are on pop3s:// with a server that lists PIPELINING and answers each
//   command as it arrives: every RETR and DELE goes out once, each DELE after its RETR.
// - cut off: one message arrives in pieces and the connection breaks before its end. Between
//   pieces the session holds no line of it, and nothing of it is left in the inbox.
#include "files/InboxFolder.h"
#include "pop3/Pop3Session.h"
#include "store/MessageStore.h"
#include "support/FakeConnection.h"
#include "support/Recorders.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>
#include <vector>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

const QByteArray crlf("\r\n");

// Durability is not what is fuzzed; a real fsync per file would slow every run down.
int noSync(int)
{
    return 0;
}

bool isOwnCommand(const QByteArray &line)
{
    static const char *const verbs[]
        = { "USER ", "PASS ", "CAPA", "STAT", "RETR ", "DELE ", "QUIT" };
    for (const char *verb : verbs) {
        if (line.startsWith(verb))
            return true;
    }
    return false;
}

void check(bool holds)
{
    if (!holds)
        std::abort();
}

// One store for every run, as the window keeps one for every session: its worker thread,
// which a store of each run would start and join again, is started once.
MessageStore &sharedStore(const InboxFolder &inbox)
{
    static const std::unique_ptr<MessageStore> store = [&] {
        auto made = std::make_unique<MessageStore>(inbox);
        made->setFileSync(noSync);
        return made;
    }();
    return *store;
}

// The sync before QUIT reports back as an event; the server's next bytes come once it has.
void awaitSync(const Pop3Session &session)
{
    const QDeadlineTimer deadline(10'000);
    while (session.isSyncing()) {
        check(!deadline.hasExpired());
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
}

void hostileServer(FuzzedDataProvider &input, const InboxFolder &inbox)
{
    static int runs = 0;
    if (runs++ % 256 == 0) {
        QDir(inbox.InboxPath()).removeRecursively();
        QDir().mkpath(inbox.InboxPath());
    }
    MessageStore &store = sharedStore(inbox);
    FakeConnection connection;
    // Driven without an event loop: each delivery ends with what it gave the store written,
    // as the store's worker would have written it by the next event.
    connection.afterDelivery = [&store] { store.settleWrites(); };
    RecordingStatus status;
    RecordingBoxes boxes;
    Pop3Session session(connection, status, boxes, store);
    session.GetMail({ QStringLiteral("fuzz.test"), QStringLiteral("user"), QStringLiteral("pw") });
    while (input.remaining_bytes() > 0) {
        const size_t piece = input.ConsumeIntegralInRange<size_t>(1, 4096);
        const std::string bytes = input.ConsumeBytesAsString(piece);
        connection.serverSends(QByteArray(bytes.data(), qsizetype(bytes.size())));
        awaitSync(session);
    }
    for (const QByteArray &sent : connection.sends)
        check(sent.endsWith("\r\n") && sent.count('\n') == 1 && isOwnCommand(sent));
}

// RFC 1939, section 3: a line is ended by CR LF, and one that begins with "." gets another
// "." in front.
QByteArray dotStuffed(const QByteArray &message)
{
    QByteArray out;
    qsizetype lineStart = 0;
    while (lineStart < message.size()) {
        const qsizetype end = message.indexOf(crlf, lineStart);
        const qsizetype next = end < 0 ? message.size() : end + crlf.size();
        if (message[lineStart] == '.')
            out += '.';
        out += message.mid(lineStart, next - lineStart);
        lineStart = next;
    }
    return out;
}

QByteArray retrReply(const QByteArray &message)
{
    return "+OK " + QByteArray::number(message.size()) + " octets\r\n" + dotStuffed(message)
        + ".\r\n";
}

QByteArrayList fuzzedMailbox(FuzzedDataProvider &input)
{
    QByteArrayList mailbox(input.ConsumeIntegralInRange<int>(1, 4));
    for (QByteArray &message : mailbox) {
        const std::string bytes = input.ConsumeRandomLengthString(4096);
        message = QByteArray(bytes.data(), qsizetype(bytes.size()));
        // A message's last line ends with CR LF, like every other line of it.
        if (!message.isEmpty() && !message.endsWith(crlf))
            message += crlf;
    }
    return mailbox;
}

// Each message in the file of its number, unless the same bytes came with a higher number
// already: those are stored once.
void checkStored(const QByteArrayList &mailbox, const InboxFolder &inbox)
{
    for (qsizetype number = 1; number <= mailbox.size(); ++number) {
        QFile file(inbox.InboxPath(MessageStore::fileName(qint16(number), 1)));
        const bool storedEarlier = mailbox.indexOf(mailbox[number - 1], number) >= 0;
        if (storedEarlier) {
            check(!file.exists());
            continue;
        }
        check(file.open(QIODevice::ReadOnly) && file.readAll() == mailbox[number - 1] + crlf);
    }
    const QStringList files = QDir(inbox.InboxPath()).entryList(QDir::Files | QDir::Hidden);
    const QSet<QByteArray> distinct(mailbox.begin(), mailbox.end());
    check(files.size() == distinct.size());
}

QByteArray pipelinedAnswer(const QByteArray &line, const QByteArrayList &mailbox)
{
    const int number = line.split(' ').value(1).toInt();
    if (line == "CAPA")
        return "+OK\r\nUIDL\r\nPIPELINING\r\n.\r\n";
    if (line == "STAT")
        return "+OK " + QByteArray::number(mailbox.size()) + " 999\r\n";
    if (line.startsWith("RETR ") && number >= 1 && number <= mailbox.size())
        return retrReply(mailbox[number - 1]);
    if (line == "QUIT")
        return "+OK bye\r\n";
    return "+OK\r\n";
}

// The server answers whatever commands have arrived, its bytes cut into the fuzzed pieces.
void pipelinedServer(FuzzedDataProvider &input, const InboxFolder &inbox)
{
    QDir(inbox.InboxPath()).removeRecursively();
    QDir().mkpath(inbox.InboxPath());
    const QByteArrayList mailbox = fuzzedMailbox(input);
    std::vector<qsizetype> pieces;
    while (input.remaining_bytes() > 0 && pieces.size() < 64)
        pieces.push_back(input.ConsumeIntegralInRange<qsizetype>(1, 256));

    MessageStore &store = sharedStore(inbox);
    FakeConnection connection;
    // Driven without an event loop: each delivery ends with what it gave the store written,
    // as the store's worker would have written it by the next event.
    connection.afterDelivery = [&store] { store.settleWrites(); };
    RecordingStatus status;
    RecordingBoxes boxes;
    Pop3Session session(connection, status, boxes, store);
    session.GetMail(
        { QStringLiteral("pop3s://fuzz.test"), QStringLiteral("user"), QStringLiteral("pw") });
    connection.tlsDone();
    QByteArray out = "+OK ready\r\n";
    qsizetype answered = 0;
    for (size_t cut = 0; session.isActive(); ++cut) {
        for (qsizetype end = connection.wire.indexOf(crlf, answered); end >= 0;
             end = connection.wire.indexOf(crlf, answered)) {
            out += pipelinedAnswer(connection.wire.mid(answered, end - answered), mailbox);
            answered = end + crlf.size();
        }
        check(!out.isEmpty() && cut < 100'000);
        const qsizetype piece = pieces.empty() ? out.size() : pieces[cut % pieces.size()];
        connection.serverSends(out.left(piece));
        out.remove(0, qMin(piece, out.size()));
        awaitSync(session);
    }
    check(boxes.boxes.isEmpty() && session.isPipelining());
    check(connection.wire.startsWith("USER user\r\nPASS pw\r\nCAPA\r\nSTAT\r\n"));
    check(connection.wire.endsWith("QUIT\r\n") && connection.wire.count("QUIT") == 1);
    for (qsizetype number = 1; number <= mailbox.size(); ++number) {
        const QByteArray retr = "RETR " + QByteArray::number(number) + "\r\n";
        const QByteArray dele = "DELE " + QByteArray::number(number) + "\r\n";
        check(connection.wire.count(retr) == 1 && connection.wire.count(dele) == 1);
        check(connection.wire.indexOf(retr) < connection.wire.indexOf(dele));
    }
    checkStored(mailbox, inbox);
}

void faithfulServer(FuzzedDataProvider &input, const InboxFolder &inbox)
{
    // Every run starts from an empty inbox, so that each message must become a file.
    QDir(inbox.InboxPath()).removeRecursively();
    QDir().mkpath(inbox.InboxPath());

    const QByteArrayList mailbox = fuzzedMailbox(input);
    QByteArray conversation
        = "+OK ready\r\n+OK\r\n+OK\r\n+OK " + QByteArray::number(mailbox.size()) + " 999\r\n";
    for (qsizetype number = mailbox.size(); number >= 1; --number) {
        if (number < mailbox.size())
            conversation += "+OK deleted\r\n";
        conversation += retrReply(mailbox[number - 1]);
    }
    conversation += "+OK deleted\r\n+OK bye\r\n";
    std::vector<qsizetype> pieces;
    while (input.remaining_bytes() > 0 && pieces.size() < 64)
        pieces.push_back(input.ConsumeIntegralInRange<qsizetype>(1, 256));

    MessageStore &store = sharedStore(inbox);
    FakeConnection connection;
    // Driven without an event loop: each delivery ends with what it gave the store written,
    // as the store's worker would have written it by the next event.
    connection.afterDelivery = [&store] { store.settleWrites(); };
    RecordingStatus status;
    RecordingBoxes boxes;
    Pop3Session session(connection, status, boxes, store);
    session.GetMail({ QStringLiteral("fuzz.test"), QStringLiteral("user"), QStringLiteral("pw") });
    qsizetype at = 0;
    for (size_t cut = 0; at < conversation.size(); ++cut) {
        const qsizetype piece = pieces.empty() ? conversation.size() : pieces[cut % pieces.size()];
        connection.serverSends(conversation.mid(at, piece));
        awaitSync(session);
        at += piece;
    }

    QByteArray commands = "USER user\r\nPASS pw\r\nSTAT\r\n";
    for (qsizetype number = mailbox.size(); number >= 1; --number)
        commands += "RETR " + QByteArray::number(number) + "\r\nDELE " + QByteArray::number(number)
            + "\r\n";
    check(connection.wire == commands + "QUIT\r\n");
    check(boxes.boxes.isEmpty() && !session.isActive());
    checkStored(mailbox, inbox);
}

// A message that arrives in pieces goes to its file as it arrives: between pieces the session
// holds nothing of it, and a message cut off leaves nothing behind.
void cutOffServer(FuzzedDataProvider &input, const InboxFolder &inbox)
{
    QDir(inbox.InboxPath()).removeRecursively();
    QDir().mkpath(inbox.InboxPath());
    const std::string body = input.ConsumeRandomLengthString(8192);
    const QByteArray reply
        = "+OK\r\n" + dotStuffed(QByteArray(body.data(), qsizetype(body.size())));
    MessageStore &store = sharedStore(inbox);
    FakeConnection connection;
    // Driven without an event loop: each delivery ends with what it gave the store written,
    // as the store's worker would have written it by the next event.
    connection.afterDelivery = [&store] { store.settleWrites(); };
    RecordingStatus status;
    RecordingBoxes boxes;
    Pop3Session session(connection, status, boxes, store);
    session.GetMail({ QStringLiteral("fuzz.test"), QStringLiteral("user"), QStringLiteral("pw") });
    connection.serverSends("+OK\r\n+OK\r\n+OK\r\n+OK 1 9\r\n");
    qsizetype at = 0;
    while (at < reply.size() && input.remaining_bytes() > 0) {
        const qsizetype piece = input.ConsumeIntegralInRange<qsizetype>(1, 512);
        connection.serverSends(reply.mid(at, piece));
        at += piece;
        // The reply holds no terminator, so the message is never complete.
        check(session.popState() == Pop3Session::Retrieving);
        check(
            session.mailBuffer().size() <= reply.size() && !session.mailBuffer().contains("\r\n"));
    }
    connection.raiseError(SocketErrorNumber::ClosedByServer, QStringLiteral("closed"));
    check(!session.isActive());
    check(QDir(inbox.InboxPath()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_pop3";
    static char *argv[] = { name, nullptr };
    static QCoreApplication application(argc, argv);
    // A memory file system where there is one: every run writes and removes files.
    static QTemporaryDir app(QFileInfo(QStringLiteral("/dev/shm")).isWritable()
            ? QStringLiteral("/dev/shm/tandemlark-fuzz-XXXXXX")
            : QDir::tempPath() + QStringLiteral("/tandemlark-fuzz-XXXXXX"));
    const InboxFolder inbox(app.path());
    FuzzedDataProvider input(data, size);
    // An odd last byte keeps choosing the faithful server, as the seeds expect.
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        hostileServer(input, inbox);
        break;
    case 2:
        cutOffServer(input, inbox);
        break;
    case 3:
        pipelinedServer(input, inbox);
        break;
    default:
        faithfulServer(input, inbox);
        break;
    }
    return 0;
}
