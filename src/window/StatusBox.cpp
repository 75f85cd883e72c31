#include "StatusBox.h"

#include <QMimeData>
#include <QTextCursor>

namespace tandemlark {

StatusBox::StatusBox(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTabChangesFocus(true);
    setUndoRedoEnabled(false);
    setFocusPolicy(Qt::StrongFocus);
    m_displayTimer.setSingleShot(true);
    m_displayTimer.setInterval(displayIntervalMs);
    connect(&m_displayTimer, &QTimer::timeout, this, &StatusBox::updateDisplay);
}

QString StatusBox::displayText(const QByteArray &text)
{
    QString shown = QString::fromLocal8Bit(text.left(displayLimit));
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    shown.replace(u'\r', u'\n');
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
    if (!m_displayTimer.isActive())
        m_displayTimer.start();
}

void StatusBox::updateDisplay()
{
    m_displayTimer.stop();
    setPlainText(displayText(m_text));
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
