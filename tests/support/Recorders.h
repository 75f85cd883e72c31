// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "feedback/MessageBoxes.h"
#include "feedback/StatusSink.h"

#include <QByteArrayList>
#include <QDeadlineTimer>
#include <QList>

#include <limits>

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
    // A text written in pieces is recorded whole, as one text, up to keptLimit bytes.
    void beginText(QByteArrayView firstPiece) override
    {
        texts.push_back(firstPiece.first(qMin(firstPiece.size(), keptLimit)).toByteArray());
        ++piecedTexts;
    }
    void appendText(QByteArrayView piece) override
    {
        QByteArray &text = texts.last();
        text.append(piece.first(qBound(qsizetype(0), keptLimit - text.size(), piece.size())));
    }
    void endText() override { ++endedTexts; }
    QByteArray last() const { return texts.isEmpty() ? QByteArray() : texts.last(); }
    QByteArrayList texts;
    qsizetype keptLimit = std::numeric_limits<qsizetype>::max();
    int piecedTexts = 0;
    int endedTexts = 0;
};

} // namespace tandemlark::test
