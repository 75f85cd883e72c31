#include "Dovecot.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandemlark::test {

namespace {

const char *const dovecotBinary = "/usr/sbin/dovecot";

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

void chownTree(const QString &path, uint uid, uint gid)
{
    if (::chown(QFile::encodeName(path).constData(), uid, gid) != 0)
        return;
    const QFileInfoList children
        = QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo &child : children)
        chownTree(child.filePath(), uid, gid);
}

} // namespace

QByteArray withCrLf(const QByteArray &lfMessage)
{
    QByteArray out = lfMessage;
    out.replace("\n", "\r\n");
    return out;
}

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

Dovecot::~Dovecot()
{
    stop();
}

QString Dovecot::maildir() const
{
    return m_root.filePath(QStringLiteral("mail/%1/Maildir").arg(user));
}

QString Dovecot::start(const QString &address, quint16 port)
{
    if (!QFile::exists(QLatin1String(dovecotBinary)))
        return QStringLiteral("Dovecot is not installed (scripts/install-deps test)");
    if (!m_root.isValid())
        return QStringLiteral("no temporary folder");
    // Dovecot refuses mail owned by root: as root the mail belongs to the system user
    // "mail"; otherwise everything runs as the user who runs the tests.
    const bool asRoot = ::geteuid() == 0;
    const passwd *owner = asRoot ? ::getpwnam("mail") : ::getpwuid(::geteuid());
    if (!owner)
        return QStringLiteral("no user for the mail files");
    m_uid = owner->pw_uid;
    m_gid = owner->pw_gid;
    const QString root = m_root.path();
    ::chmod(QFile::encodeName(root).constData(), 0755);
    QDir dir(root);
    for (const char *sub : { "run", "state", "mail" })
        dir.mkpath(QLatin1String(sub));
    for (const char *sub : { "new", "cur", "tmp" })
        dir.mkpath(maildir() + u'/' + QLatin1String(sub));
    chownTree(root + QStringLiteral("/mail"), m_uid, m_gid);

    m_port = port != 0 ? port : freeLoopbackPort();
    const QString home = root + QStringLiteral("/mail/") + user;
    QByteArray passwdLine = QStringLiteral("%1:{PLAIN}%2:%3:%4::%5::\n")
                                .arg(user, password)
                                .arg(m_uid)
                                .arg(m_gid)
                                .arg(home)
                                .toUtf8();
    const QString templatePath = QString::fromLocal8Bit(qgetenv("TANDEMLARK_SOURCE_DIR"))
        + QStringLiteral("/tests/support/dovecot.conf.in");
    QFile configTemplate(templatePath);
    if (!configTemplate.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read %1").arg(templatePath);
    QString config = QString::fromUtf8(configTemplate.readAll());
    if (!asRoot) {
        const QString name = QString::fromLocal8Bit(owner->pw_name);
        config += QStringLiteral("default_internal_user = %1\ndefault_login_user = %1\n"
                                 "service pop3-login {\n  chroot =\n}\n")
                      .arg(name);
    }
    config += m_extraSettings;
    config.replace(QLatin1String("@ADDRESS@"), address)
        .replace(QLatin1String("@ROOT@"), root)
        .replace(QLatin1String("@UID@"), QString::number(m_uid))
        .replace(QLatin1String("@GID@"), QString::number(m_gid))
        .replace(QLatin1String("@PORT@"), QString::number(m_port));
    // The config stays outside base_dir, where Dovecot puts a link of its own.
    const QString configPath = root + QStringLiteral("/dovecot.conf");
    if (!writeFile(configPath, config.toUtf8())
        || !writeFile(root + QStringLiteral("/passwd"), passwdLine))
        return QStringLiteral("cannot write the Dovecot configuration");

    QProcess process;
    process.start(QLatin1String(dovecotBinary), { QStringLiteral("-c"), configPath });
    if (!process.waitForFinished(20000) || process.exitCode() != 0)
        return QStringLiteral("Dovecot did not start: %1 %2")
            .arg(QString::fromLocal8Bit(process.readAllStandardError()))
            .arg(QString::fromLocal8Bit(
                QFile(root + QStringLiteral("/dovecot.log")).exists() ? "(see dovecot.log)" : ""));
    m_running = true;

    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 15000) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress(address), m_port);
        if (probe.waitForConnected(500) && probe.waitForReadyRead(2000)
            && probe.readAll().startsWith("+OK"))
            return {};
        QThread::msleep(50);
    }
    return QStringLiteral("Dovecot does not answer on port %1").arg(m_port);
}

void Dovecot::requireTls(const QString &certificatePath, const QString &keyPath)
{
    m_securePort = freeLoopbackPort();
    m_extraSettings += QStringLiteral("ssl = required\nssl_cert = <%1\nssl_key = <%2\n"
                                      "disable_plaintext_auth = yes\nauth_verbose = yes\n"
                                      "service pop3-login {\n  inet_listener pop3s {\n"
                                      "    address = @ADDRESS@\n    port = %3\n    ssl = yes\n"
                                      "  }\n}\n")
                           .arg(certificatePath, keyPath)
                           .arg(m_securePort);
}

QString Dovecot::log() const
{
    QFile file(m_root.filePath(QStringLiteral("dovecot.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

void Dovecot::stop()
{
    if (!m_running)
        return;
    m_running = false;
    QFile pidFile(m_root.filePath(QStringLiteral("run/master.pid")));
    if (!pidFile.open(QIODevice::ReadOnly))
        return;
    const pid_t pid = pid_t(pidFile.readAll().trimmed().toInt());
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0)
        return;
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i)
        QThread::msleep(25);
}

bool Dovecot::deliver(const QList<QByteArray> &messages)
{
    for (const QByteArray &message : messages) {
        const QString name = QStringLiteral("%1.M%2P%3.test")
                                 .arg(1700000000 + m_delivered)
                                 .arg(m_delivered)
                                 .arg(::getpid());
        ++m_delivered;
        const QString temporary = maildir() + QStringLiteral("/tmp/") + name;
        const QString final = maildir() + QStringLiteral("/new/") + name;
        if (!writeFile(temporary, message))
            return false;
        if (::chown(QFile::encodeName(temporary).constData(), m_uid, m_gid) != 0
            && ::geteuid() == 0)
            return false;
        if (!QFile::rename(temporary, final))
            return false;
    }
    // Dovecot rescans a Maildir folder when its mtime changed; a delivery within the same
    // second as its last look would go unseen, so each delivery gets an mtime of its own.
    ++m_deliveries;
    for (const char *sub : { "new", "cur" }) {
        const timespec times[2]
            = { { 1'000'000'000 + m_deliveries, 0 }, { 1'000'000'000 + m_deliveries, 0 } };
        ::utimensat(AT_FDCWD, QFile::encodeName(maildir() + u'/' + QLatin1String(sub)).constData(),
            times, 0);
    }
    return true;
}

int Dovecot::messageCount() const
{
    int count = 0;
    for (const char *sub : { "new", "cur" })
        count += int(QDir(maildir() + u'/' + QLatin1String(sub)).entryList(QDir::Files).size());
    return count;
}

void Dovecot::clearMailbox()
{
    for (const char *sub : { "new", "cur" }) {
        QDir dir(maildir() + u'/' + QLatin1String(sub));
        for (const QString &name : dir.entryList(QDir::Files))
            dir.remove(name);
    }
}

} // namespace tandemlark::test
