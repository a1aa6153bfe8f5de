/*
 * Runs aiosmtpd as a throwaway SMTP server. Its Saver handler, found through PYTHONPATH, writes
 * each message and its envelope as numbered files in a temporary inbox. The constructor picks a
 * free port, starts the module and polls until the port accepts connections, trying up to three
 * times; m_error keeps the reason it gave up. The readers then list those files in order.
 */
#include "tests/support/smtpsink.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include "tests/support/eventloop.h"
#include "tests/support/runprogram.h"

namespace corvessa::test {

// Returns 0 when the address cannot be bound.
quint16 UnusedPort(const QString& address)
{
    QTcpServer server;
    if (!server.listen(QHostAddress(address), 0))
        return 0;
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

SmtpSink::SmtpSink(const QString& address)
    : m_address(address)
{
    // The system python: the packaged aiosmtpd imports only there.
    const QString python = QStringLiteral("/usr/bin/python3");
    if (!QFile::exists(python)) {
        m_error = QStringLiteral("no /usr/bin/python3");
        return;
    }
    // The loop goes on only while no error is set; a failed start sets one and ends it.
    for (int attempt = 0; attempt < 3 && m_error.isEmpty(); ++attempt) {
        m_port = UnusedPort(address);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PYTHONPATH"), QStringLiteral(CORVESSA_SOURCE_DIR "/tests/support"));
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(python,
            {QStringLiteral("-m"), QStringLiteral("aiosmtpd"), QStringLiteral("-n"), QStringLiteral("-l"),
                QStringLiteral("%1:%2").arg(address).arg(m_port), QStringLiteral("-c"),
                QStringLiteral("smtpsink_saver.Saver"), m_inbox.path()});
        if (!m_process.waitForStarted(5000)) {
            m_error = QStringLiteral("aiosmtpd did not start: ") + m_process.errorString();
            return;
        }
        // Polling stops early when the process exits, so a missing module fails at once instead of
        // after 10 s.
        const bool ready = ProcessUntil(
            [this] {
                if (m_process.state() != QProcess::Running)
                    return true;
                QTcpSocket probe;
                probe.connectToHost(m_address, m_port);
                return probe.waitForConnected(200);
            },
            10000);
        // Success requires the process to be still running, since an early exit also makes ready
        // true.
        if (ready && m_process.state() == QProcess::Running)
            return;
        // The port was taken in between, or the module is missing.
        m_process.kill();
        m_process.waitForFinished(5000);
        // Only the third failed attempt sets the error; the earlier ones try again on a fresh
        // port.
        if (attempt == 2)
            m_error = QStringLiteral("aiosmtpd did not listen on %1:%2 (is python3-aiosmtpd installed?)")
                          .arg(address)
                          .arg(m_port);
    }
}

SmtpSink::~SmtpSink()
{
    StopProcess(m_process);
}

QByteArray SmtpSink::mailHost() const
{
    return host() + ':' + QByteArray::number(m_port);
}

QList<QByteArray> SmtpSink::messages() const
{
    QList<QByteArray> result;
    // Files are numbered from 1 and read up to the first missing number, so a gap ends the list.
    for (int index = 1;; ++index) {
        QFile file(m_inbox.path() + QStringLiteral("/msg-%1.eml").arg(index));
        if (!file.open(QIODevice::ReadOnly))
            return result;
        result.append(file.readAll());
    }
}

QByteArray SmtpSink::envelope(int index) const
{
    // The index is 0-based while the files count from 1: index 0 reads msg-1.envelope.
    QFile file(m_inbox.path() + QStringLiteral("/msg-%1.envelope").arg(index + 1));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool SmtpSink::waitForMessages(int count, int milliseconds) const
{
    // Each check reads the whole inbox again.
    return ProcessUntil([this, count] { return messages().size() >= count; }, milliseconds);
}

} // namespace corvessa::test
