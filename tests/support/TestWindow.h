// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Recorders.h"
#include "window/Form1.h"

#include <QByteArrayList>
#include <QSslCertificate>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class QLineEdit;

namespace tandemlark::test {

// Records each box in a RecordingBoxes, then keeps it open for openMs in a nested event loop
// of its own, as a modal box does while the user reads it; 0 returns at once.
class ModalBoxes final : public MessageBoxes {
public:
    explicit ModalBoxes(RecordingBoxes &record)
        : m_record(record)
    {
    }
    void show(BoxIcon icon, const QString &text, const QString &title) override;

    int openMs = 0;
    std::function<void()> whenOpen; // runs as a box opens, before its event loop
    int openNow = 0; // boxes open at this moment

private:
    RecordingBoxes &m_record;
};

// The real window with an application folder of its own, the given ports and recorded
// message boxes, as the integration tests and the benchmark drive it.
class TestWindow {
public:
    TestWindow(quint16 popPort, quint16 smtpPort, const QString &applicationFolder = {});

    template <typename T> T *control(const char *name) const
    {
        return form->findChild<T *>(QLatin1String(name));
    }
    void logIn(const QString &user, const QString &password);
    // Both connections trust this CA beside the system's, through the connection's test seam.
    void trustCa(const QSslCertificate &certificate);
    void setServers(const QString &popServer, const QString &smtpServer);
    bool chooseOutbox(const QString &folder);
    void clickGetMail();
    void clickSendMail();
    // Runs the event loop until the session has ended or stopped, or the time is up.
    bool waitForPop3(int timeoutMs = 60000);
    bool waitForSmtp(int timeoutMs = 60000);

    // Clicks the button and waits for the first message box: the milliseconds from the click
    // to the box, or -1 when none came in time.
    qint64 clickGetMailUntilBox(int timeoutMs = 30000);
    qint64 clickSendMailUntilBox(int timeoutMs = 30000);
    // A fresh session after a fault: true when it ran to its end without a message box.
    bool getMailCleanly();
    bool sendMailCleanly();

    // The stored messages (not about.eml), in file-name order, and their names.
    QByteArrayList storedMessages() const;
    QStringList storedNames() const;
    // Files in the inbox that are not messages, such as left-over temporary files.
    QStringList strayFiles() const;

    QTemporaryDir ownFolder;
    RecordingBoxes boxes;
    ModalBoxes modalBoxes { boxes }; // the window's boxes; records into boxes
    std::unique_ptr<Form1> form;
};

} // namespace tandemlark::test
