// SPDX-License-Identifier: GPL-3.0-or-later
#include "StatusBox.h"

#include "feedback/ForeignText.h"

#include <QMimeData>
#include <QPainter>
#include <QTextBlock>
#include <QTextLayout>

#include <QScrollBar>
#include <QTextCursor>
#include <utility>

namespace tandemlark {

StatusBox::StatusBox(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // One line shows: "MAIL FROM:<a.long@address>" broken between words would show "MAIL"
    // alone, the rest cut off below it.
    setWordWrapMode(QTextOption::WrapAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(true);
    setUndoRedoEnabled(false);
    setFocusPolicy(Qt::StrongFocus);
    m_displayTimer.setSingleShot(true);
    connect(&m_displayTimer, &QTimer::timeout, this, &StatusBox::updateDisplay);
}

QString StatusBox::displayText(const QByteArray &text)
{
    // A server's reply is shown as it came, but for what could forge or reorder a line.
    QString shown = visibleText(text.left(displayLimit), LineEnds::Kept);
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return shown;
}

void StatusBox::setText(const QByteArray &text)
{
    endText();
    m_text = text;
    scheduleDisplay();
    emit Change();
}

void StatusBox::beginText(QByteArrayView firstPiece)
{
    endText();
    m_text = firstPiece.first(qMin(firstPiece.size(), heldLimit)).toByteArray();
    m_textOpen = true;
    scheduleDisplay();
    emit TextBegun(firstPiece);
}

void StatusBox::appendText(QByteArrayView piece)
{
    if (!m_textOpen)
        return;
    const qsizetype room = heldLimit - m_text.size();
    if (room > 0) {
        m_text.append(piece.first(qMin(piece.size(), room)));
        scheduleDisplay();
    }
    emit TextContinued(piece);
}

void StatusBox::endText()
{
    if (!m_textOpen)
        return;
    m_textOpen = false;
    emit TextEnded();
}

void StatusBox::scheduleDisplay()
{
    if (m_displayTimer.isActive())
        return;
    const qint64 sinceDisplay
        = m_sinceDisplay.isValid() ? m_sinceDisplay.elapsed() : qint64(busyIntervalMs);
    m_displayTimer.start(int(qMax<qint64>(displayIntervalMs, busyIntervalMs - sinceDisplay)));
}

void StatusBox::updateDisplay()
{
    m_displayTimer.stop();
    setPlainText(displayText(m_text));
    showFromTheStart();
    m_sinceDisplay.start();
}

// A line taller than the box (as a fallback font for CJK text makes it) scrolls the view on to
// the next line to keep the cursor's line in sight, and that scroll outlives the text: every
// later text, ending in a line break, then shows its empty last line and nothing else.
void StatusBox::showFromTheStart()
{
    moveCursor(QTextCursor::Start);
    verticalScrollBar()->setValue(verticalScrollBar()->minimum());
    horizontalScrollBar()->setValue(horizontalScrollBar()->minimum());
}

// The tops of the letters of a line cut off by the lower edge read as noise under the line
// that shows: only whole lines are drawn, and the first line in view always.
void StatusBox::paintEvent(QPaintEvent *event)
{
    QPlainTextEdit::paintEvent(event);
    const int cutFrom = partLineTop();
    if (cutFrom >= viewport()->height())
        return;
    QPainter painter(viewport());
    painter.fillRect(QRect(0, cutFrom, viewport()->width(), viewport()->height() - cutFrom),
        viewport()->palette().brush(viewport()->backgroundRole()));
}

// Where the first line after the first one in view begins that the box cannot show whole.
int StatusBox::partLineTop() const
{
    const int bottom = viewport()->height();
    bool firstLine = true;
    for (QTextBlock block = firstVisibleBlock(); block.isValid(); block = block.next()) {
        const QRectF area = blockBoundingGeometry(block).translated(contentOffset());
        if (area.top() >= bottom)
            break;
        const QTextLayout *layout = block.layout();
        for (int i = 0; layout && i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            const qreal top = area.top() + line.y();
            if (!std::exchange(firstLine, false) && top + line.height() > bottom)
                return int(top);
        }
    }
    return bottom;
}

QMimeData *StatusBox::createMimeDataFromSelection() const
{
    const QTextCursor cursor = textCursor();
    const bool everythingShownIsSelected
        = cursor.selectionStart() == 0 && cursor.selectionEnd() >= document()->characterCount() - 1;
    if (!everythingShownIsSelected || !isDisplayTruncated())
        return QPlainTextEdit::createMimeDataFromSelection();
    auto *data = new QMimeData; // ownership passes to the caller, as Qt requires
    data->setText(QString::fromLocal8Bit(m_text));
    return data;
}

} // namespace tandemlark
