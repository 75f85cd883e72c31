#pragma once

#include "StatusSink.h"

#include <QByteArray>
#include <QPlainTextEdit>

namespace tandemlark {

// A read-only, multi-line status box that holds bytes. Setting the text replaces all of it
// and raises Change, even when the new text equals the old one. Only the beginning of a long
// text is laid out, since the box shows a few lines at most and a server reply or an echoed
// message can run to many megabytes; copying a selection of everything shown still yields
// the whole text. A burst of writes within one event is laid out once, after it.
class StatusBox : public QPlainTextEdit, public StatusSink {
    Q_OBJECT
public:
    // Far more than the box can show; laying out more would only cost time.
    static constexpr qsizetype displayLimit = 4096;

    explicit StatusBox(QWidget *parent = nullptr);

    void setText(const QByteArray &text) override;
    const QByteArray &text() const { return m_text; }
    bool isDisplayTruncated() const { return m_text.size() > displayLimit; }

    static QString displayText(const QByteArray &text);

    // Lays out the current text now rather than after the running event.
    void updateDisplay();

signals:
    void Change();

protected:
    QMimeData *createMimeDataFromSelection() const override;

private:
    QByteArray m_text;
    bool m_displayPending = false;
};

} // namespace tandemlark
