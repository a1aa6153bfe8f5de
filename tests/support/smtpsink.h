#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace corvessa::test {

// A local SMTP server (python3-aiosmtpd) on a loopback address and a free
// port, started for a test and stopped with it; it keeps every message it
// receives as sent.
class SmtpSink {
public:
    explicit SmtpSink(const QString& address = QStringLiteral("127.0.0.1"));
    ~SmtpSink();
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    // "" when running; else why not.
    QString error() const
    {
        return m_error;
    }
    QByteArray host() const
    {
        return m_address.toLatin1();
    }
    quint16 port() const
    {
        return m_port;
    }
    // "host:port", as a configured mail host.
    QByteArray mailHost() const;

    // The messages received so far, in order.
    QList<QByteArray> messages() const;
    // The MAIL FROM and RCPT TO lines of message `index` (0-based).
    QByteArray envelope(int index) const;
    // Waits (in the event loop) until `count` messages are in.
    bool waitForMessages(int count, int milliseconds = 10000) const;

private:
    QString m_address;
    quint16 m_port = 0;
    QTemporaryDir m_inbox;
    QProcess m_process;
    QString m_error;
};

// A loopback port nothing listens on (bound, then released).
quint16 UnusedPort(const QString& address = QStringLiteral("127.0.0.1"));

} // namespace corvessa::test
