// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "feedback/StatusSink.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTimer>

namespace tandemlark {

// A read-only, multi-line status box that holds bytes. Setting the text replaces all of it
// and raises Change, even when the new text equals the old one. Only the beginning of a long
// text is laid out, since the box shows a few lines at most and a server reply or an echoed
// message can run to many megabytes; copying a selection of everything shown still yields
// the whole text. A text written in pieces is held up to heldLimit bytes: the box shows its
// beginning as it shows any other, and copying everything yields what is held. A new text is
// laid out within a frame when the box was at rest, and at most every busyIntervalMs while texts
// keep coming: a session that writes thousands of replies and commands a second, or one reply
// each round trip, shows the latest of them a few times a second, at a fraction of the cost of
// laying out and painting every one; the last of them is shown no later than that.
//
// The box always shows the start of its text: each new text is shown from its first line,
// which is broken anywhere, not only between words, so that it holds as much as fits.
class StatusBox : public QPlainTextEdit, public StatusSink {
    Q_OBJECT
public:
    // Far more than the box can show; laying out more would only cost time.
    static constexpr qsizetype displayLimit = 4096;
    // How much of a text written in pieces is held: a message of a few gigabytes is written to
    // the box as it goes out, and only its beginning is kept.
    static constexpr qsizetype heldLimit = 1024 * 1024;

    explicit StatusBox(QWidget *parent = nullptr);

    void setText(const QByteArray &text) override;
    void beginText(QByteArrayView firstPiece) override;
    void appendText(QByteArrayView piece) override;
    void endText() override;
    void commit() override { emit Committed(); }
    const QByteArray &text() const { return m_text; }
    bool isDisplayTruncated() const { return m_text.size() > displayLimit; }

    static QString displayText(const QByteArray &text);

    // A frame at 60 Hz: how long a new text may wait before it is shown, after a rest.
    static constexpr int displayIntervalMs = 16;
    // While texts keep coming: the least time between two layouts, and so the longest a text
    // waits to be shown. Six or seven a second can still be followed by eye.
    static constexpr int busyIntervalMs = 150;

    // Lays out the current text now rather than at the next frame.
    void updateDisplay();

signals:
    // setText() wrote a whole new text.
    void Change();
    // A text written in pieces: its first piece, each later one, and its end. Each piece is
    // passed whole, also the part beyond what the box holds.
    void TextBegun(QByteArrayView piece);
    void TextContinued(QByteArrayView piece);
    void TextEnded();
    // What was shown must be recorded now.
    void Committed();

protected:
    QMimeData *createMimeDataFromSelection() const override;
    void paintEvent(QPaintEvent *event) override;

private:
    void scheduleDisplay();
    void showFromTheStart();
    int partLineTop() const;

    QByteArray m_text;
    bool m_textOpen = false; // a text written in pieces has not ended yet
    QTimer m_displayTimer;
    QElapsedTimer m_sinceDisplay; // invalid until the first layout
};

} // namespace tandemlark
