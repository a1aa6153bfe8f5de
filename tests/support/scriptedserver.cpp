/*
 * Accepts loopback connections, collects each connection's bytes, and plays the script on timers
 * once the buffer holds one whole request frame. It can also disconnect after the last chunk. Only
 * the latest connection counts: a new one resets received, peerClosed and the playing flag, and
 * later reads on older sockets are ignored. Destruction deletes the sockets first, so none of
 * their late signals reach a half-destroyed object.
 */
#include "tests/support/scriptedserver.h"

#include <QTimer>

#include "net/protocol.h"

namespace corvessa::test {

ScriptedServer::ScriptedServer(QObject* parent)
    : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &ScriptedServer::onConnection);
}

ScriptedServer::~ScriptedServer()
{
    // The sockets are the listener's children: let them go before our own
    // members do, without their last signals reaching us.
    const auto sockets = m_server.findChildren<QTcpSocket*>();
    for (QTcpSocket* socket : sockets) {
        socket->disconnect(this);
        delete socket;
    }
}

bool ScriptedServer::listen(const QHostAddress& address)
{
    return m_server.listen(address, 0);
}

void ScriptedServer::onConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        ++connections;
        received.clear();
        peerClosed = false;
        m_playing = false;
        m_socket = socket;
        // This fires for every socket, but only the latest one sets peerClosed; each socket is
        // deleted later either way.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (socket == m_socket)
                peerClosed = true;
            socket->deleteLater();
        });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            if (socket != m_socket)
                return;
            received += socket->readAll();
            // A fresh reader parses the whole buffer on each read, so a frame that arrives split
            // over several reads is found once its last byte comes.
            FrameStreamReader reader;
            QByteArray body;
            // m_playing stops the script from playing a second time when more bytes follow the
            // first frame.
            if (!m_playing && reader.feed(received) == FrameStreamReader::State::Ok && reader.next(body))
                play(socket);
        });
    }
}

void ScriptedServer::play(QTcpSocket* socket)
{
    m_playing = true;
    if (script.isEmpty())
        return;
    // Delays add up: steps of 0, 50 and 20 ms are written at 0, 50 and 70 ms.
    int at = 0;
    for (const Step& step : script) {
        at += step.delayMs;
        QPointer<QTcpSocket> target(socket);
        QTimer::singleShot(at, this, [target, bytes = step.bytes] {
            if (target) {
                target->write(bytes);
                target->flush();
            }
        });
    }
    if (closeAfterScript) {
        QPointer<QTcpSocket> target(socket);
        // This runs one millisecond after the last step's time, so the disconnect is scheduled
        // after every write.
        QTimer::singleShot(at + 1, this, [target] {
            if (target)
                target->disconnectFromHost();
        });
    }
}

// Binds a port the system picks, then closes at once, so no listener is left on the returned port.
quint16 RefusingPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace corvessa::test
