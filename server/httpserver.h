#pragma once

#include <chrono>

#include <QHostAddress>
#include <QObject>
#include <QString>

class QTcpServer;

namespace corvessa::server {

struct HttpOptions {
    // The installers offered; nothing outside it is ever served.
    QString updatesFolder;
    // A connection that neither sends nor takes anything for this long is closed.
    std::chrono::milliseconds idleTimeout{30000};
    int maxConnections = 64;
    // Bounds of one request: its head, and the body of a SOAP call.
    qsizetype maxHeadBytes = 16 * 1024;
    qsizetype maxBodyBytes = 64 * 1024;
};

// The reference server's HTTP side, a minimal HTTP/1.1 server (one request
// per connection) with two resources:
//   POST /UsersServices/UsersServices.asmx  the update service's UrlUpdateFile
//       (SOAP 1.1), answering with the newest installer of the folder;
//   GET /updates/NAME  the folder's file NAME, by its exact name.
class UpdateHttpServer : public QObject {
    Q_OBJECT

public:
    explicit UpdateHttpServer(HttpOptions options, QObject* parent = nullptr);
    ~UpdateHttpServer() override;

    bool listen(const QHostAddress& address, quint16 port);
    QString errorString() const;
    QHostAddress serverAddress() const;
    quint16 serverPort() const;
    const HttpOptions& options() const
    {
        return m_options;
    }

signals:
    // Every answered request: method, target and status code.
    void requestServed(const QString& method, const QString& target, int status);

private:
    friend class HttpConnection;
    void acceptConnections();

    HttpOptions m_options;
    QTcpServer* m_listener;
    int m_connections = 0;
};

} // namespace corvessa::server
