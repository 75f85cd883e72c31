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
// A secure send refused before the login: one critical box that says why and that nothing
// was sent, and no second one that lists the files as not tried. The boxes shown otherwise
// are printed, for the failure's message.
inline bool refusedBeforeTheLogin(const RecordingBoxes &boxes, const QString &why)
{
    const bool shown = boxes.boxes.size() == 1 && boxes.boxes[0].icon == BoxIcon::Critical
        && boxes.boxes[0].text.contains(why)
        && boxes.boxes[0].text.contains(QLatin1String("nothing was sent"), Qt::CaseInsensitive);
    if (!shown) {
        for (const ShownBox &box : boxes.boxes)
            qWarning("box: %s", qPrintable(box.text));
    }
    return shown;
}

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
