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
    m_text = text;
    if (!m_displayTimer.isActive())
        m_displayTimer.start();
    emit Change();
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
