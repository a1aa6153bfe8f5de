#include "net/serverexchange.h"

#include <algorithm>
#include <utility>

#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>

#include "common/ansi.h"
#include "i18n/messagetable.h"

namespace corvessa {
namespace {

constexpr int NoReplyMessage = 275;
constexpr int IncompleteReplyMessage = 274;

QByteArray errorLine(int message)
{
    return "ErrorMsg=" + GetLangString(message);
}

} // namespace

ServerExchange::ServerExchange(const QByteArray& body, const QByteArray& serverHost, const ExchangeSettings& settings)
    : m_settings(settings)
{
    try {
        run(body, serverHost);
    } catch (...) {
        m_outcome = Outcome::Failed;
    }
    switch (m_outcome) {
    case Outcome::Reply:
        ReplyText = m_reply.body();
        break;
    case Outcome::IncompleteReply:
        ReplyText = errorLine(IncompleteReplyMessage);
        break;
    case Outcome::NotConnected:
    case Outcome::NoReply:
    case Outcome::Failed:
        ReplyText = errorLine(NoReplyMessage);
        break;
    }
}

ServerExchange::~ServerExchange()
{
    if (Connection)
        Connection->abort();
}

qint64 ServerExchange::elapsed() const
{
    return m_settings.nowMs() - StartTick;
}

void ServerExchange::run(const QByteArray& body, const QByteArray& serverHost)
{
    Connection = std::make_unique<QTcpSocket>();
    // Socket errors stay silent: they only show as a missing connection or
    // reply when the deadline comes.
    QObject::connect(Connection.get(), &QTcpSocket::readyRead, Connection.get(), [this] { HandleRead(); });
    // Sent the moment the connection is made, and the reply collected as it
    // comes: a handler nested in this wait may hold the wait up for longer
    // than the deadline, and the exchange must not fail for it.
    QObject::connect(Connection.get(), &QTcpSocket::connected, Connection.get(), [this, body] {
        if (!std::exchange(m_sent, true))
            SendFramed(*Connection, body);
    });

    StartTick = m_settings.nowMs();
    const qint64 timeout = m_settings.replyTimeoutMs;
    Connection->connectToHost(DecodeAnsi(serverHost), m_settings.port);

    // One loop serves both waits; it sleeps until the socket or the
    // deadline has something to say, and nested handlers run meanwhile.
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(Connection.get(), &QTcpSocket::connected, &loop, &QEventLoop::quit);
    QObject::connect(Connection.get(), &QTcpSocket::readyRead, &loop, &QEventLoop::quit);
    // A loop that cannot run (the application is ending) ends the exchange
    // rather than letting the wait turn into a busy loop.
    bool ending = false;
    const auto sleepUntilDeadline = [&](qint64 remaining) {
        deadline.start(int(std::max<qint64>(remaining, 0)));
        ending = loop.exec() != 0;
        deadline.stop();
    };

    // Connect wait: until connected or the time is spent.
    while (Connection->state() != QAbstractSocket::ConnectedState && elapsed() < timeout && !ending)
        sleepUntilDeadline(timeout - elapsed());
    if (Connection->state() != QAbstractSocket::ConnectedState) {
        m_outcome = Outcome::NotConnected;
        return;
    }

    if (!std::exchange(m_sent, true))
        SendFramed(*Connection, body);

    // Reply wait: until complete, hopeless (past the cap) or past the deadline.
    HandleRead();
    while (!m_reply.isComplete() && !m_reply.isOversized() && elapsed() <= timeout && !ending)
        sleepUntilDeadline(timeout - elapsed() + 1);
    if (m_reply.isComplete())
        m_outcome = Outcome::Reply;
    else if (m_reply.isOversized() || m_reply.hasCollected())
        m_outcome = Outcome::IncompleteReply;
    else
        m_outcome = Outcome::NoReply;
}

void ServerExchange::HandleRead()
{
    if (!Connection)
        return;
    const QByteArray chunk = Connection->readAll();
    if (!chunk.isEmpty())
        m_reply.addChunk(chunk);
}

void SendFramed(QTcpSocket& socket, const QByteArray& body)
{
    socket.write(Frame(body));
}

} // namespace corvessa
