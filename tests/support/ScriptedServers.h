// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayList>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>

namespace tandemlark::test {

// Small POP3 and SMTP servers on a free loopback port that misbehave on request. They run
// on the test's own event loop and serve one client at a time, in the order they connected,
// like a server with a single worker: a client that connects while another is served waits
// until that one has gone, and the bytes the earlier one sent are all read first.
class ScriptedServer : public QObject {
    Q_OBJECT
public:
    enum class Delivery {
        Whole, // each reply in one write
        EveryByte, // each byte of each reply in a write of its own
        AllAtOnce, // the whole conversation written as soon as the client connects
    };

    ScriptedServer();
    ~ScriptedServer() override;
    quint16 port() const { return m_server.serverPort(); }

    // A slow line: at most this many bytes are read from the client every 10 ms, with small
    // socket buffers, so a large upload takes a while and the client's bytes queue up at the
    // client; 0 (the default) reads everything at once. Set it before the client connects;
    // setting 0 later lets the rest through at full speed.
    void throttleReads(qsizetype bytesPerTick);

    Delivery delivery = Delivery::Whole;
    bool silent = false; // accepts, then never says a word
    QByteArray stallOn; // from the first line with this first word on, reads on but never replies
    qint64 stalledAtNs = 0; // when that line arrived, on the monotonic clock; 0 before
    std::function<void()> stalledNow; // runs as that line arrives, and as each later one does
    QByteArray conversation; // what Delivery::AllAtOnce writes, when the server cannot work it out
    QByteArray raw; // every byte received from clients, in order (when keepRaw)
    bool keepRaw = true;
    int connections = 0; // clients served so far; the one being served has this number

protected:
    // A client has connected: forget the previous one's session.
    virtual void beginSession() { }
    virtual void greet() = 0;
    // Handles one complete line from the client (CR LF included).
    virtual void onLine(const QByteArray &line) = 0;
    // The whole conversation for Delivery::AllAtOnce.
    virtual QByteArray wholeConversation() const { return conversation; }
    // While takesRaw(), the client's bytes go to takeRaw() instead of being cut into lines;
    // it returns how many it took, fewer when it stops taking them.
    virtual bool takesRaw() const { return false; }
    virtual qsizetype takeRaw(QByteArrayView) { return 0; }

    void reply(const QByteArray &bytes);
    void hangUp();
    QPointer<QTcpSocket> m_client;

private:
    void serveNext();
    void readFromClient();
    void takeLines();
    void onClientDisconnected();
    void finishClient();
    void writeNextByte();

    QTcpServer m_server;
    QByteArray m_lineBuffer;
    qsizetype m_lineScanFrom = 0;
    bool m_stalled = false;
    qsizetype m_readBytesPerTick = 0;
    QTimer m_readTimer;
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
    bool hangUpAfterQuit = true; // false: leaves the closing to the client
    int trailingAfterRetrOf = 0; // these bytes follow the reply to this RETR, in the same write
    QByteArray trailingBytes;
    int sessionsCommitted = 0;
    QByteArrayList lines; // every complete line received, as "<connection> <line>"
    // Runs as each complete line arrives, before the server acts on it: a test's look at the
    // client's state at that moment (at QUIT, say, before the mailbox is updated).
    std::function<void(const QByteArray &line)> lineArrived;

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
    QList<int> acceptedOn; // the connection each accepted message came on
    QByteArray refuseMail; // a reply that refuses MAIL FROM, when set
    QByteArray refuseRcpt;
    QByteArray refuseData;
    // Refusals of one sender or one recipient ("<a@x>"), and of every message after its data.
    QMap<QByteArray, QByteArray> refuseSender;
    QMap<QByteArray, QByteArray> refuseRecipient;
    QByteArray refuseEndOfData;
    // Runs on every command line (not on lines of data) before it is answered: a test's step
    // at a chosen point of the conversation, such as between MAIL FROM and DATA.
    std::function<void(const QByteArray &line)> beforeAnswering;
    int hangUpWith421After = -1; // after this many messages: "421", then close
    // The limits of real servers: RCPT TO past this many in a transaction gets
    // recipientPastLimit; the MAIL FROM after this many messages on one connection gets
    // mailPastLimit (a 421 then closes the connection). 0: no limit.
    int recipientsPerTransaction = 0;
    QByteArray recipientPastLimit = "452 4.5.3 Error: too many recipients\r\n";
    int messagesPerConnection = 0;
    QByteArray mailPastLimit = "421 4.7.0 too many messages, closing\r\n";
    int greetingContinuations = 0;
    // Keeps no data: counts the bytes of each message's data as received (end of data
    // included) and keeps only their start and end, for messages of gigabytes.
    bool countDataOnly = false;
    QList<qint64> countedBytes;
    QByteArrayList countedHeads; // the first 4096 bytes
    QByteArrayList countedTails; // the last 64 bytes, end of data included

protected:
    void beginSession() override;
    void greet() override;
    void onLine(const QByteArray &line) override;
    bool takesRaw() const override { return m_counting; }
    qsizetype takeRaw(QByteArrayView bytes) override;

private:
    bool m_counting = false;
    QByteArray m_seam; // the last bytes counted, for an end of data split between reads

    bool m_inData = false;
    QByteArray m_data;
    QByteArray m_from;
    QByteArray m_to; // the accepted recipients, ", " between them
    int m_recipients = 0; // accepted in this transaction
};

} // namespace tandemlark::test
