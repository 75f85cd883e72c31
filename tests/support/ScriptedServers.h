#pragma once

#include <QByteArrayList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace tandemlark::test {

// Small POP3 and SMTP servers on a free loopback port that misbehave on request. They run
// on the test's own event loop, one client at a time.
class ScriptedServer : public QObject {
    Q_OBJECT
public:
    enum class Delivery {
        Whole, // each reply in one write
        EveryByte, // each byte of each reply in a write of its own
        AllAtOnce, // the whole conversation written as soon as the client connects
    };

    ScriptedServer();
    quint16 port() const { return m_server.serverPort(); }

    Delivery delivery = Delivery::Whole;
    bool silent = false; // accepts, then never says a word
    QByteArray conversation; // what Delivery::AllAtOnce writes, when the server cannot work it out
    QByteArray raw; // every byte received from clients, in order
    int connections = 0;

protected:
    // A client has connected: forget the previous one's session.
    virtual void beginSession() { }
    virtual void greet() = 0;
    // Handles one complete line from the client (CR LF included).
    virtual void onLine(const QByteArray &line) = 0;
    // The whole conversation for Delivery::AllAtOnce.
    virtual QByteArray wholeConversation() const { return conversation; }

    void reply(const QByteArray &bytes);
    void hangUp();
    QPointer<QTcpSocket> m_client;

private:
    void onNewConnection();
    void onReadyRead();
    void writeNextByte();

    QTcpServer m_server;
    QByteArray m_lineBuffer;
    QByteArray m_byteQueue;
    QTimer m_byteTimer;
    bool m_hangUpAfterQueue = false;
};

// A POP3 mailbox that removes messages marked by DELE only on QUIT (RFC 1939, section 6).
class ScriptedPop3Server final : public ScriptedServer {
    Q_OBJECT
public:
    // Messages in CR LF form, each ending with CR LF, as their senders wrote them.
    explicit ScriptedPop3Server(QByteArrayList messages);

    QByteArrayList mailbox; // what the server still holds
    QByteArray statReply; // instead of the true STAT reply, when set
    QByteArray greeting = "+OK scripted POP3 ready\r\n";
    int dropDuringRetrOf = 0; // cut the reply to this RETR ...
    qsizetype dropAfterBytes = 10; // ... after this many bytes of it
    int dropAfterDeles = 0; // hang up after this many DELE, before QUIT
    int sessionsCommitted = 0;

protected:
    void beginSession() override;
    void greet() override;
    void onLine(const QByteArray &line) override;
    QByteArray wholeConversation() const override;

private:
    QByteArray retrReply(int number) const;

    QList<bool> m_marked;
    int m_deles = 0;
};

// An SMTP server that stores what it accepts (after un-stuffing) and can refuse or hang up.
class ScriptedSmtpServer final : public ScriptedServer {
    Q_OBJECT
public:
    ScriptedSmtpServer();

    QByteArrayList messages; // the data of every accepted message
    QByteArrayList envelopes; // "from -> to" of every accepted message
    QByteArray refuseMail; // a reply that refuses MAIL FROM, when set
    QByteArray refuseRcpt;
    QByteArray refuseData;
    // Refusals of one sender or one recipient ("<a@x>"), and of every message after its data.
    QMap<QByteArray, QByteArray> refuseSender;
    QMap<QByteArray, QByteArray> refuseRecipient;
    QByteArray refuseEndOfData;
    int hangUpWith421After = -1; // after this many messages: "421", then close
    int greetingContinuations = 0;

protected:
    void greet() override;
    void onLine(const QByteArray &line) override;

private:
    bool m_inData = false;
    QByteArray m_data;
    QByteArray m_from;
    QByteArray m_to; // the accepted recipients, ", " between them
};

} // namespace tandemlark::test
