#include "net/serverexchange.h"

#include <algorithm>
#include <climits>
#include <utility>

#include <QTcpSocket>

#include "i18n/messagetable.h"
#include "platform/ansi.h"

namespace corvessa {
namespace {

constexpr int NoReplyMessage = 275;
constexpr int IncompleteReplyMessage = 274;

QByteArray errorLine(int message)
{
    return "ErrorMsg=" + GetLangString(message);
}

int timerMs(qint64 ms)
{
    return int(std::clamp<qint64>(ms, 0, INT_MAX));
}

} // namespace

ServerExchange::ServerExchange(QByteArray body, QByteArray serverHost, ExchangeSettings settings, QObject* parent)
    : QObject(parent)
    , m_body(std::move(body))
    , m_host(std::move(serverHost))
    , m_settings(std::move(settings))
{
    // Until it has finished, it reads as one that failed.
    ReplyText = errorLine(NoReplyMessage);
    m_deadline.setSingleShot(true);
    m_deadline.setTimerType(Qt::PreciseTimer);
    connect(&m_deadline, &QTimer::timeout, this, [this] { deadlinePassed(); });
}

ServerExchange::~ServerExchange()
{
    if (Connection) {
        // Whatever aborting the socket signals is of no interest any more.
        Connection->disconnect(this);
        Connection->abort();
    }
}

qint64 ServerExchange::elapsed() const
{
    return m_settings.nowMs() - StartTick;
}

void ServerExchange::start()
{
    if (std::exchange(m_started, true))
        return;
    try {
        begin();
    } catch (...) {
        // Told from the event loop like any other end.
        QMetaObject::invokeMethod(
            this, [this] { finish(Outcome::Failed); }, Qt::QueuedConnection);
    }
}

void ServerExchange::begin()
{
    Connection = std::make_unique<QTcpSocket>();
    // Socket errors stay silent: they only show as a missing connection or
    // reply when the deadline comes. The request goes out the moment the
    // connection is made, and the reply is collected as it comes.
    connect(Connection.get(), &QTcpSocket::connected, this, [this] {
        send();
        checkReply();
    });
    connect(Connection.get(), &QTcpSocket::readyRead, this, [this] { checkReply(); });
    StartTick = m_settings.nowMs();
    Connection->connectToHost(DecodeAnsi(m_host), m_settings.port);
    // One deadline for the connection and the reply.
    m_deadline.start(timerMs(m_settings.replyTimeoutMs));
}

void ServerExchange::send()
{
    if (!std::exchange(m_sent, true))
        SendFramed(*Connection, m_body);
}

void ServerExchange::HandleRead()
{
    if (!Connection)
        return;
    const QByteArray chunk = Connection->readAll();
    if (!chunk.isEmpty())
        m_reply.addChunk(chunk);
}

void ServerExchange::checkReply()
{
    if (m_finished)
        return;
    HandleRead();
    // Complete, or hopeless (past the cap): no reason to wait on.
    if (m_reply.isComplete())
        finish(Outcome::Reply);
    else if (m_reply.isOversized())
        finish(Outcome::IncompleteReply);
}

void ServerExchange::deadlinePassed()
{
    if (m_finished)
        return;
    const qint64 timeout = m_settings.replyTimeoutMs;
    // The exchange's clock decides; a timer that fired a little early is
    // started again for the rest.
    if (Connection->state() != QAbstractSocket::ConnectedState) {
        if (elapsed() < timeout)
            m_deadline.start(timerMs(timeout - elapsed()));
        else
            finish(Outcome::NotConnected);
        return;
    }
    send();
    checkReply();
    if (m_finished)
        return;
    if (elapsed() <= timeout) {
        m_deadline.start(timerMs(timeout - elapsed() + 1));
        return;
    }
    finish(m_reply.hasCollected() ? Outcome::IncompleteReply : Outcome::NoReply);
}

void ServerExchange::finish(Outcome outcome)
{
    if (std::exchange(m_finished, true))
        return;
    m_deadline.stop();
    m_outcome = outcome;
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
    // Nothing more is read: the connection closes now, not when the object
    // goes, so a peer that floods it is cut off at once.
    if (Connection) {
        Connection->disconnect(this);
        Connection->abort();
    }
    emit finished();
}

void ServerExchange::Run(const QByteArray& body, const QByteArray& serverHost, const ExchangeSettings& settings,
    QObject* context, std::function<void(const ServerExchange& exchange)> done)
{
    auto* exchange = new ServerExchange(body, serverHost, settings, context);
    // Queued: `done` runs from the event loop on its own, not inside the
    // socket's signal, so it may start the next exchange or show a dialog.
    connect(
        exchange, &ServerExchange::finished, exchange,
        [exchange, done = std::move(done)] {
            exchange->deleteLater();
            if (done)
                done(*exchange);
        },
        Qt::QueuedConnection);
    exchange->start();
}

void SendFramed(QTcpSocket& socket, const QByteArray& body)
{
    socket.write(Frame(body));
}

} // namespace corvessa
