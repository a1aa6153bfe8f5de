/*
 * Serves scripted HTTP replies to tests. Each connection collects request bytes until the head and
 * any Content-Length body have arrived, and records them. play then writes the steps of script on
 * timers and ends the connection as end says. answerOk builds a common script: one 200 head
 * followed by the body cut into delayed pieces. Request data lives in a ConnectionState parented
 * to the socket, so it goes when the socket does.
 */
#include "tests/support/scriptedhttp.h"

#include <QTimer>

namespace corvessa::test {
namespace {

struct ConnectionState : QObject {
    explicit ConnectionState(QObject* socket)
        : QObject(socket)
    {
    }
    QByteArray buffer;
    bool playing = false;
};

} // namespace

ScriptedHttpServer::ScriptedHttpServer(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &ScriptedHttpServer::onConnection);
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    // Sockets are children of the QTcpServer; disconnecting them from this first keeps their
    // disconnected handler from running into a server being destroyed.
    const auto sockets = m_server.findChildren<QTcpSocket*>();
    for (QTcpSocket* socket : sockets) {
        socket->disconnect(this);
        delete socket;
    }
}

bool ScriptedHttpServer::listen(const QHostAddress& address)
{
    return m_server.listen(address, 0);
}

QByteArray ScriptedHttpServer::hostPort() const
{
    return m_server.serverAddress().toString().toLatin1() + ':' + QByteArray::number(port());
}

QByteArray ScriptedHttpServer::head(int status, qint64 length, const QByteArray& type)
{
    return "HTTP/1.1 " + QByteArray::number(status) + " Status\r\nContent-Type: " + type
        + "\r\nContent-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n\r\n";
}

void ScriptedHttpServer::answerOk(const QByteArray& body, int chunks, int delayMs)
{
    script = {{0, head(200, body.size())}};
    // Rounded up so that at most chunks pieces cover the body: 10 bytes in 3 chunks gives 4, 4 and
    // 2; an empty body adds no steps.
    const qsizetype piece = (body.size() + chunks - 1) / std::max(chunks, 1);
    for (qsizetype at = 0; at < body.size(); at += piece)
        script.append({delayMs, body.mid(at, piece)});
    end = End::Close;
}

void ScriptedHttpServer::onConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        // peerClosed tracks only the newest connection.
        peerClosed = false;
        // What the connection has sent so far lives and dies with it.
        auto* state = new ConnectionState(socket);
        QByteArray* buffer = &state->buffer;
        bool* playing = &state->playing;
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            peerClosed = true;
            socket->deleteLater();
        });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer, playing] {
            *buffer += socket->readAll();
            const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
            if (*playing || headEnd < 0)
                return;
            const QByteArray headText = buffer->left(headEnd + 2);
            qsizetype length = 0;
            // Content-Length matches in any case; without it, the body is taken as empty.
            for (const QByteArray& line : headText.split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    length = line.mid(15).trimmed().toLongLong();
            if (buffer->size() < headEnd + 4 + length)
                return;
            *playing = true;
            requestHead = headText;
            requestBody = buffer->mid(headEnd + 4, length);
            ++requests;
            emit requestReceived();
            play(socket);
        });
    }
}

void ScriptedHttpServer::play(QTcpSocket* socket)
{
    int at = 0;
    QPointer<QTcpSocket> target(socket);
    for (const Step& step : script) {
        // Delays accumulate, each counting from the step before, so delays of 0, 10 and 10 write
        // at 0, 10 and 20 ms.
        at += step.delayMs;
        QTimer::singleShot(at, this, [target, bytes = step.bytes] {
            if (target) {
                target->write(bytes);
                target->flush();
            }
        });
    }
    if (end == End::StayOpen)
        return;
    // One millisecond after the last write, so the close follows it; QPointer skips a socket that
    // is already gone.
    QTimer::singleShot(at + 1, this, [this, target] {
        if (!target)
            return;
        if (end == End::Abort)
            target->abort();
        else
            target->disconnectFromHost();
    });
}

} // namespace corvessa::test
