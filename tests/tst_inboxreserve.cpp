// SPDX-License-Identifier: GPL-3.0-or-later
// The free-space reserve of the inbox's file system, on a small tmpfs of the test's own. The
// test runs in a private mount namespace (as root) or a private user and mount namespace (as
// a normal user, where the system allows it); where neither can be had, every case is
// skipped, and ctest reports the test as skipped.
#include "files/InboxFolder.h"
#include "pop3/Pop3Session.h"
#include "store/MessageStore.h"
#include "support/FakeConnection.h"
#include "support/Recorders.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace tandemlark;
using namespace tandemlark::test;

namespace {

// Why no tmpfs can be mounted here; empty when one can.
QString g_noMountReason;

bool writeProcFile(const char *path, const QByteArray &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    return written;
}

// Must run before any thread starts: unshare(CLONE_NEWUSER) refuses a threaded process.
void enterPrivateMountNamespace()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // Root may lack the right to mount (a container); a user namespace may still grant it.
    if (uid != 0 || ::unshare(CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            g_noMountReason = QStringLiteral("no private mount namespace, nor a user namespace "
                                             "to make one in (%1)")
                                  .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        if (!writeProcFile("/proc/self/setgroups", "deny")
            || !writeProcFile("/proc/self/uid_map", "0 " + QByteArray::number(uid) + " 1")
            || !writeProcFile("/proc/self/gid_map", "0 " + QByteArray::number(gid) + " 1")) {
            g_noMountReason = QStringLiteral("the user namespace's ids could not be mapped");
            return;
        }
    }
    // Nothing mounted here may reach the rest of the system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        g_noMountReason = QStringLiteral("mounts could not be made private: %1")
                              .arg(QString::fromLocal8Bit(std::strerror(errno)));
}

qint64 freeBytes(const QString &path)
{
    struct statvfs space { };
    if (::statvfs(QFile::encodeName(path).constData(), &space) != 0)
        return -1;
    return qint64(space.f_bavail) * qint64(space.f_frsize);
}

// A scripted session whose application folder is a fresh tmpfs of the given size.
struct SmallDisk {
    explicit SmallDisk(qint64 size)
    {
        if (!g_noMountReason.isEmpty())
            return;
        const QByteArray options = "size=" + QByteArray::number(size);
        if (::mount("tandemlark-test", QFile::encodeName(mountPoint.path()).constData(), "tmpfs", 0,
                options.constData())
            != 0) {
            g_noMountReason = QStringLiteral("mounting a tmpfs failed: %1")
                                  .arg(QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        mounted = true;
        QDir(mountPoint.path()).mkdir(QStringLiteral("Inbox"));
    }
    ~SmallDisk()
    {
        session.reset();
        store.reset();
        if (mounted)
            ::umount2(QFile::encodeName(mountPoint.path()).constData(), MNT_DETACH);
    }

    void logIn()
    {
        store = std::make_unique<MessageStore>(inbox);
        session = std::make_unique<Pop3Session>(connection, status, boxes, *store);
        // The store writes on a worker: each event is handled whole, the store's news of its
        // writes included, before the server sends more.
        connection.afterDelivery = [this] { store->settleWrites(); };
        session->GetMail(
            { QStringLiteral("pop.test"), QStringLiteral("ann"), QStringLiteral("pw") });
        connection.serverSends("+OK\r\n");
        connection.serverSends("+OK\r\n");
        connection.serverSends("+OK\r\n");
        connection.serverSends("+OK 1 99\r\n");
        connection.serverSends("+OK message follows\r\n");
    }

    // Lines of 1000 bytes in pieces of 64 KiB while the session takes them, at most limit.
    qint64 sendBody(qint64 limit)
    {
        QByteArray piece;
        while (piece.size() < 64 * 1024)
            piece += QByteArray(998, 'x') + "\r\n";
        qint64 sent = 0;
        while (session->isActive() && sent < limit) {
            const QByteArray next = piece.left(qMin<qint64>(piece.size(), limit - sent));
            connection.serverSends(next);
            sent += next.size();
        }
        return sent;
    }

    QStringList inboxNames() const
    {
        return QDir(inbox.InboxPath()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    QTemporaryDir mountPoint;
    bool mounted = false;
    InboxFolder inbox { mountPoint.path() };
    std::unique_ptr<MessageStore> store;
    FakeConnection connection;
    RecordingStatus status;
    RecordingBoxes boxes;
    std::unique_ptr<Pop3Session> session;
};

constexpr qint64 diskSize = 8 * 1024 * 1024;

} // namespace

class InboxReserveTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void endlessMessage_refusedBeforeTheReserve();
    void message_storedOrRefusedByTheReserve_data();
    void message_storedOrRefusedByTheReserve();
};

void InboxReserveTest::init()
{
    if (!g_noMountReason.isEmpty())
        QSKIP(qPrintable(QStringLiteral("the small tmpfs cannot be mounted (%1); the free-space "
                                        "reserve is not tested")
                             .arg(g_noMountReason)));
}

// A server that never ends its message: the download stops with a box, writes no file, sends
// no DELE and leaves the reserve (1 % of the disk here) free.
void InboxReserveTest::endlessMessage_refusedBeforeTheReserve()
{
    SmallDisk disk(diskSize);
    if (!disk.mounted)
        QSKIP(qPrintable(g_noMountReason));
    disk.logIn();
    const qint64 sent = disk.sendBody(4 * diskSize);
    QVERIFY(!disk.session->isActive());
    QVERIFY2(sent < diskSize, qPrintable(QString::number(sent)));
    QCOMPARE(disk.boxes.boxes.size(), 1);
    const ShownBox &box = disk.boxes.boxes.first();
    QCOMPARE(box.icon, BoxIcon::Critical);
    QVERIFY2(box.text.startsWith(QLatin1String("Message 1 was not stored, since it would leave "
                                               "less than 82 KiB of free space")),
        qPrintable(box.text));
    QVERIFY(!disk.connection.wire.contains("DELE"));
    QVERIFY(!disk.connection.open); // closed: the rest of the message is not read
    QVERIFY(disk.inboxNames().isEmpty());
    QVERIFY(freeBytes(disk.inbox.InboxPath()) >= diskSize / 100);
}

void InboxReserveTest::message_storedOrRefusedByTheReserve_data()
{
    QTest::addColumn<qint64>("leftFree"); // what the message would leave free of the disk
    QTest::addColumn<bool>("stored");
    QTest::newRow("leaves 300 KiB: stored") << qint64(300 * 1024) << true;
    QTest::newRow("leaves 40 KiB, which the disk holds: refused") << qint64(40 * 1024) << false;
}

void InboxReserveTest::message_storedOrRefusedByTheReserve()
{
    QFETCH(qint64, leftFree);
    QFETCH(bool, stored);
    SmallDisk disk(diskSize);
    if (!disk.mounted)
        QSKIP(qPrintable(g_noMountReason));
    disk.logIn();
    const qint64 bodySize = (freeBytes(disk.inbox.InboxPath()) - leftFree) / 1000 * 1000;
    const qint64 sent = disk.sendBody(bodySize);
    if (disk.session->isActive()) {
        QCOMPARE(sent, bodySize);
        disk.connection.serverSends(".\r\n");
    }
    QTRY_VERIFY(!disk.session->isSyncing());
    if (stored) {
        QVERIFY(disk.boxes.boxes.isEmpty());
        QCOMPARE(disk.inboxNames(), QStringList({ "1.eml" }));
        QCOMPARE(QFileInfo(disk.inbox.InboxPath(QStringLiteral("1.eml"))).size(), bodySize + 2);
        QVERIFY(disk.connection.wire.endsWith("DELE 1\r\nQUIT\r\n"));
    } else {
        QCOMPARE(disk.boxes.boxes.size(), 1);
        QVERIFY(disk.boxes.boxes.first().text.contains(QLatin1String("free space")));
        QVERIFY(disk.inboxNames().isEmpty());
        QVERIFY(!disk.connection.wire.contains("DELE"));
    }
}

int main(int argc, char *argv[])
{
    enterPrivateMountNamespace();
    QCoreApplication application(argc, argv);
    InboxReserveTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_inboxreserve.moc"
