#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace corvessa::test {

// A loopback HTTP peer for the update tests: it reads each request (head and
// Content-Length body) and answers with a script of byte chunks, each after
// its own delay, then closes, aborts or keeps the connection open as told.
class ScriptedHttpServer final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ScriptedHttpServer)

public:
    struct Step {
        int delayMs;
        QByteArray bytes;
    };
    enum class End { Close, Abort, StayOpen };

    explicit ScriptedHttpServer(QObject* parent = nullptr);
    ~ScriptedHttpServer() override;
    bool listen(const QHostAddress& address = QHostAddress::LocalHost);
    quint16 port() const
    {
        return m_server.serverPort();
    }
    QByteArray hostPort() const;

    // A whole 200 response with the body in `chunks` pieces, `delayMs` apart.
    void answerOk(const QByteArray& body, int chunks = 1, int delayMs = 0);
    // A response head announcing `length` body bytes.
    static QByteArray head(int status, qint64 length, const QByteArray& type = "application/octet-stream");

    QList<Step> script;
    End end = End::Close;

    // The latest request: its head and body, and how many came.
    QByteArray requestHead;
    QByteArray requestBody;
    int requests = 0;
    // Whether the client closed the latest connection.
    bool peerClosed = false;

signals:
    void requestReceived();

private:
    void onConnection();
    void play(QTcpSocket* socket);

    QTcpServer m_server;
};

} // namespace corvessa::test
