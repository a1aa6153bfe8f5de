#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace corvessa::test {

// A loopback peer that answers each request with a script of byte chunks,
// each after its own delay, so tests decide how the reply is cut.
class ScriptedServer final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ScriptedServer)

public:
    struct Step {
        int delayMs;
        QByteArray bytes;
    };

    explicit ScriptedServer(QObject* parent = nullptr);
    ~ScriptedServer() override;
    bool listen(const QHostAddress& address = QHostAddress::LocalHost);
    quint16 port() const
    {
        return m_server.serverPort();
    }

    // Played once a whole request frame has arrived; empty: never answer.
    QList<Step> script;
    bool closeAfterScript = false;

    // Everything received on the latest connection, and how many came.
    QByteArray received;
    int connections = 0;
    bool peerClosed = false;

private:
    void onConnection();
    void play(QTcpSocket* socket);

    QTcpServer m_server;
    QPointer<QTcpSocket> m_socket;
    bool m_playing = false;
};

// A loopback port on which nothing listens (connections are refused).
quint16 RefusingPort();

} // namespace corvessa::test
