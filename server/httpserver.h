#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

struct MHD_Daemon;

namespace corvessa::server {

struct HttpOptions {
    // A connection that neither sends nor takes anything for this long is
    // closed (whole seconds; less is taken as one).
    std::chrono::milliseconds idleTimeout{30000};
    // A request head must be whole this long after its first byte arrived,
    // however slowly it trickles in (the idle timeout alone lets a client
    // hold a connection forever with a byte now and then).
    std::chrono::milliseconds headTimeout{10000};
    int maxConnections = 64;
    // Connections from one client address at once; 0: a quarter of
    // maxConnections, so one address cannot take every slot.
    int maxConnectionsPerAddress = 0;
    // Bounds of one request: its head (request line and headers), and its body.
    qsizetype maxHeadBytes = 16 * 1024;
    qsizetype maxBodyBytes = 64 * 1024;
    // PEM files; both set serves HTTPS.
    QString tlsCertificateFile;
    QString tlsKeyFile;
    // Names a request's Host may carry besides the address it came to (and
    // "localhost" on a loopback address); any other gets 421, so a page of
    // another site whose name was made to point here cannot use this side.
    QList<QByteArray> hostNames;
};

// Names compare without regard to case; values as sent.
using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method;
    // The target as sent, then split: the path percent-decoded (a path whose
    // decoding holds a NUL never gets here), the query as sent.
    QByteArray target;
    QByteArray path;
    QByteArray query;
    HttpHeaders headers;
    QByteArray body;
    QHostAddress peer;
    QHostAddress localAddress;
    quint16 localPort = 0;
    bool secure = false;

    QByteArray header(const QByteArray& name) const;
    QByteArray cookie(const QByteArray& name) const;
};

// A body produced while it is sent (a file, an event stream). read() may
// block until it has something: each connection has its own thread. It
// returns the bytes written into `buffer`, 0 at the end of the body, -1 on
// an error (the connection is then cut).
class HttpBodySource {
public:
    virtual ~HttpBodySource() = default;
    virtual qint64 read(char* buffer, qint64 size) = 0;
    // Total length, or nothing when unknown (sent chunked).
    virtual std::optional<qint64> length() const = 0;
    // The client hung up, or the body should end: a read() that waits
    // returns soon after. From another thread.
    virtual void cancel()
    {
    }
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType = "text/plain; charset=utf-8";
    QByteArray body;
    HttpHeaders headers;
    // The connection ends after this answer.
    bool close = false;
    // When set, sent instead of `body`.
    std::shared_ptr<HttpBodySource> source;

    static HttpResponse text(int status, const QByteArray& text);
    void addHeader(const QByteArray& name, const QByteArray& value)
    {
        headers.append(qMakePair(name, value));
    }
};

// Handlers run on the connection's own thread, several at once.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// The reference server's HTTP side on libmicrohttpd: one thread per
// connection (a handler may block, an event stream may wait), the bounds of
// HttpOptions enforced before any handler sees a request. Requests go to
// the handler whose path prefix is the longest that matches.
class HttpServer final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HttpServer)

public:
    explicit HttpServer(HttpOptions options, QObject* parent = nullptr);
    ~HttpServer() override;

    // Before listen(): "/updates/" takes "/updates/x"; a prefix without a
    // trailing slash matches that path exactly.
    void route(const QByteArray& prefix, HttpHandler handler);
    // Called as stop() begins, before it waits for the connections: where
    // a handler or body may be waiting, this ends the wait.
    void onStop(std::function<void()> hook);
    // Requests to exactly `path` may carry up to `bytes` of body rather
    // than HttpOptions::maxBodyBytes (an upload). Before listen().
    void allowBody(const QByteArray& path, qsizetype bytes);

    bool listen(const QHostAddress& address, quint16 port);
    // Ends every connection; handlers still running are waited for.
    void stop();
    QString errorString() const;
    QHostAddress serverAddress() const;
    quint16 serverPort() const;
    bool isSecure() const;
    const HttpOptions& options() const
    {
        return m_options;
    }
    // Whether stop() began: long streams end when it turns true.
    bool isStopping() const
    {
        return m_stopping.load();
    }

signals:
    // Every answered request: method, target and status code (from the
    // connection's thread; queued to receivers elsewhere).
    void requestServed(const QString& method, const QString& target, int status);

private:
    friend struct HttpCallbacks;
    class ConnectionWatch;
    HttpResponse dispatch(const HttpRequest& request) const;

    HttpOptions m_options;
    QList<QPair<QByteArray, HttpHandler>> m_routes;
    QHash<QByteArray, qsizetype> m_bodyLimits;
    qsizetype bodyLimit(const QByteArray& path) const;
    QList<std::function<void()>> m_stopHooks;
    std::unique_ptr<ConnectionWatch> m_watch;
    MHD_Daemon* m_daemon = nullptr;
    QByteArray m_certificate;
    QByteArray m_key;
    QString m_error;
    QHostAddress m_address;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping{false};
};

// Why a request head cannot be served, checked before any handler sees it:
// the request line's version, the header fields' syntax, Content-Length
// and Transfer-Encoding, the target and the Host. Nothing when it can.
struct HeadRefusal {
    int status = 400;
    QByteArray text;
};
std::optional<HeadRefusal> CheckRequestHead(
    const HttpRequest& request, const QByteArray& version, const QList<QByteArray>& hostNames);

// application/x-www-form-urlencoded (and query strings): the value of `name`
// ('+' is a space), or nothing.
std::optional<QString> FormValue(const QByteArray& encoded, const QByteArray& name);

} // namespace corvessa::server
