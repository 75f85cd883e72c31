#include "Reliability.h"

#include <QFile>

namespace tandemlark::test {

void recordReliability(const ReliabilityRow &row)
{
    const QString path = qEnvironmentVariable("TANDEMLARK_RELIABILITY_OUT");
    if (path.isEmpty())
        return;
    QFile out(path);
    if (!out.open(QIODevice::Append))
        return;
    const QString line = QStringLiteral("%1\t%2\t%3\t%4\t%5\t%6\n")
                             .arg(row.fault, row.behaviour)
                             .arg(row.messagesLost)
                             .arg(row.filesOverwritten)
                             .arg(row.peakMiB, 0, 'f', 1)
                             .arg(row.msToError);
    out.write(line.toUtf8());
}

double peakMemoryMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

void resetPeakMemory()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
}

} // namespace tandemlark::test
