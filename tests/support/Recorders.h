#pragma once

#include "window/MessageBoxes.h"
#include "window/StatusSink.h"

#include <QByteArrayList>
#include <QDeadlineTimer>
#include <QList>

namespace tandemlark::test {

struct ShownBox {
    BoxIcon icon;
    QString text;
    QString title;
    qint64 shownAtNs = 0; // monotonic clock
};

inline qint64 monotonicNs()
{
    return QDeadlineTimer::current().deadlineNSecs();
}

// Records every message box instead of showing it.
class RecordingBoxes final : public MessageBoxes {
public:
    void show(BoxIcon icon, const QString &text, const QString &title) override
    {
        boxes.push_back({ icon, text, title, monotonicNs() });
    }
    QList<ShownBox> boxes;
};

// Records every text a session shows.
class RecordingStatus final : public StatusSink {
public:
    void setText(const QByteArray &text) override { texts.push_back(text); }
    QByteArray last() const { return texts.isEmpty() ? QByteArray() : texts.last(); }
    QByteArrayList texts;
};

} // namespace tandemlark::test
