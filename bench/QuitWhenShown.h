// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWindow>

#include <cstdio>

// Ends the event loop once a window has been exposed and the expose handled (its first
// painting included), as a person would first see it; exits with 1 if none is within
// boundMs. For the start-up programs of bench/, which are timed as whole processes.
class QuitWhenShown : public QObject {
public:
    explicit QuitWhenShown(int boundMs = 20000)
    {
        QCoreApplication::instance()->installEventFilter(this);
        QTimer::singleShot(boundMs, this, [] {
            std::fprintf(stderr, "no window was shown\n");
            QCoreApplication::exit(1);
        });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && !m_seen) {
            const auto *window = qobject_cast<QWindow *>(watched);
            if (window && window->isExposed()) {
                m_seen = true;
                // After the window has handled this expose, which paints it.
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(), [] { QCoreApplication::exit(0); },
                    Qt::QueuedConnection);
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool m_seen = false;
};
