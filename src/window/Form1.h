// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "feedback/JobOutcomes.h"
#include "feedback/MessageBoxes.h"
#include "files/FileServices.h"
#include "files/InboxFolder.h"
#include "files/InboxLocation.h"
#include "files/OutboxListing.h"
#include "outbox/OutboxReader.h"
#include "pop3/Pop3Session.h"
#include "smtp/SmtpLog.h"
#include "smtp/SmtpSession.h"
#include "store/MessageStore.h"

#include <QWidget>

#include <memory>

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace tandemlark {

class BusyCursor;
class DrivePicker;
class FolderPicker;
class StatusBox;
class TcpConnection;

// What a Form1 is built with; the defaults are the program's own. Tests use other ports, an
// application folder of their own and a recorder for the message boxes. The application
// folder is the one that holds "Inbox": beside the program, or the per-user data folder.
struct Form1Setup {
    QString applicationFolder = InboxLocation::folderHoldingInbox();
    quint16 popPort = Pop3Session::defaultPort;
    quint16 smtpPort = SmtpSession::defaultPort;
    MessageBoxes *boxes = nullptr; // the real boxes when null
    JobOutcomes *outcomes = nullptr; // desktop notifications when null
};

// The program's one window: Download Mail above, Send Mail below. Building it runs the
// start-up work (the inbox folder and the welcome file) before it is first shown.
class Form1 : public QWidget {
    Q_OBJECT
public:
    explicit Form1(const Form1Setup &setup = {});
    ~Form1() override;

    void showCentred();

    Pop3Session &pop3() { return *m_pop3; }
    SmtpSession &smtp() { return *m_smtp; }
    // smtp.log, which its worker writes a little after a session's last entries were shown.
    const SmtpLog &smtpLog() const { return *m_log; }
    // Where the sessions tell a job's outcome: desktop notifications unless a test gave its own.
    JobOutcomes &jobOutcomes() { return m_outcomes; }
    const OutboxListing &outboxListing() const { return m_File1; }
    const InboxFolder &inbox() const { return m_inbox; }

private:
    void outlineTextBoxes();
    void createDownloadFrame();
    void createSendFrame();
    void setTabOrder();
    void describeForAssistiveTechnology();
    void keepAltKeysFromTyping();
    void connectHandlers();

    void cmdGetMail_Click();
    void cmdSend_Click();
    void Drive1_Change();
    void Dir1_Change();

    std::unique_ptr<MessageBoxes> m_ownBoxes;
    std::unique_ptr<BusyCursor> m_busyCursor; // every box goes through it
    MessageBoxes &m_boxes;
    std::unique_ptr<JobOutcomes> m_ownOutcomes;
    JobOutcomes &m_outcomes;
    InboxFolder m_inbox;
    OutboxListing m_File1;

    QGroupBox *m_Frame1 = nullptr;
    QLineEdit *m_txtHost = nullptr;
    QLineEdit *m_txtUserName = nullptr;
    QLineEdit *m_txtPassword = nullptr;
    StatusBox *m_Text1 = nullptr;
    QPushButton *m_cmdGetMail = nullptr;
    QGroupBox *m_Frame2 = nullptr;
    QLineEdit *m_txtSmtp = nullptr;
    DrivePicker *m_Drive1 = nullptr;
    FolderPicker *m_Dir1 = nullptr;
    StatusBox *m_Text3 = nullptr;
    QPushButton *m_cmdSend = nullptr;
    TcpConnection *m_POPsock = nullptr;
    TcpConnection *m_SMTPsock = nullptr;

    std::unique_ptr<MessageStore> m_store;
    std::unique_ptr<Pop3Session> m_pop3;
    std::unique_ptr<OutboxReader> m_reader;
    std::unique_ptr<SmtpSession> m_smtp;
    std::unique_ptr<SmtpLog> m_log;
};

} // namespace tandemlark
