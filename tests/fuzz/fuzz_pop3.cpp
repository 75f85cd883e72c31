// Arbitrary server bytes, arbitrarily split, into a POP3 session with a scripted connection
// and a temporary inbox. Whatever the server sends, only the session's own commands may go
// out, each one line.
#include "pop3/MessageStore.h"
#include "pop3/Pop3Session.h"
#include "support/FakeConnection.h"
#include "support/Recorders.h"
#include "window/InboxFolder.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

bool isOwnCommand(const QByteArray &line)
{
    static const char *const verbs[] = { "USER ", "PASS ", "STAT", "RETR ", "DELE ", "QUIT" };
    for (const char *verb : verbs) {
        if (line.startsWith(verb))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir app;
    static int runs = 0;
    const InboxFolder inbox(app.path());
    if (runs++ % 256 == 0) {
        QDir(inbox.InboxPath()).removeRecursively();
        QDir(app.path()).mkdir(QStringLiteral("Inbox"));
    }

    FuzzedDataProvider input(data, size);
    MessageStore store(inbox);
    FakeConnection connection;
    RecordingStatus status;
    RecordingBoxes boxes;
    Pop3Session session(connection, status, boxes, store);
    session.GetMail({ QStringLiteral("fuzz.test"), QStringLiteral("user"), QStringLiteral("pw") });
    while (input.remaining_bytes() > 0) {
        const size_t piece = input.ConsumeIntegralInRange<size_t>(1, 4096);
        const std::string bytes = input.ConsumeBytesAsString(piece);
        connection.serverSends(QByteArray(bytes.data(), qsizetype(bytes.size())));
    }

    for (const QByteArray &sent : connection.sends) {
        if (!sent.endsWith("\r\n") || sent.count('\n') != 1 || !isOwnCommand(sent))
            std::abort();
    }
    return 0;
}
