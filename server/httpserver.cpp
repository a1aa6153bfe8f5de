#include "server/httpserver.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include "common/text.h"
#include "server/listenaddress.h"
#include "server/updateservice.h"

namespace corvessa::server {
namespace {

constexpr char ServicePath[] = "/UsersServices/UsersServices.asmx";
constexpr char DownloadPrefix[] = "/updates/";
constexpr char ExpectedAction[] = "http://tempuri.org/UrlUpdateFile";
constexpr qint64 ChunkBytes = 64 * 1024;
// More than this waiting in the socket and the file is read no further for now.
constexpr qint64 SendAheadBytes = 256 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Content Too Large";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Error";
    }
}

bool isDigits(const QByteArray& text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// One client: reads one request, answers it and closes.
class HttpConnection : public QObject {
public:
    HttpConnection(QTcpSocket* socket, UpdateHttpServer& server)
        : QObject(&server)
        , m_server(server)
        , m_socket(socket)
    {
        m_socket->setParent(this);
        m_idle.setSingleShot(true);
        m_idle.setInterval(server.options().idleTimeout);
        connect(&m_idle, &QTimer::timeout, this, [this] {
            if (m_head.isEmpty() && m_buffer.isEmpty())
                finish();
            else if (!m_answered)
                answer(408, "text/plain", "No complete request in time.\n");
            else
                finish();
        });
        connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
        connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpConnection::onBytesWritten);
        connect(m_socket, &QTcpSocket::disconnected, this, &HttpConnection::finish);
        connect(m_socket, &QTcpSocket::errorOccurred, this, [this] {
            if (m_socket->state() == QAbstractSocket::UnconnectedState)
                finish();
        });
        m_idle.start();
        if (m_socket->bytesAvailable() > 0)
            QMetaObject::invokeMethod(this, &HttpConnection::onReadyRead, Qt::QueuedConnection);
    }

    ~HttpConnection() override
    {
        m_socket->disconnect(this);
    }

private:
    void onReadyRead()
    {
        const QByteArray bytes = m_socket->readAll();
        if (m_answered || m_finished)
            return;
        m_idle.start();
        m_buffer += bytes;
        const HttpOptions& options = m_server.options();
        if (m_head.isEmpty()) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                if (m_buffer.size() > options.maxHeadBytes)
                    answer(431, "text/plain", "The request head is too large.\n");
                return;
            }
            if (end > options.maxHeadBytes) {
                answer(431, "text/plain", "The request head is too large.\n");
                return;
            }
            m_head = m_buffer.left(end + 2);
            m_buffer.remove(0, end + 4);
            if (!parseHead())
                return;
        }
        if (m_buffer.size() < m_contentLength)
            return;
        m_buffer.truncate(m_contentLength);
        dispatch();
    }

    // False when the request was answered already (refused).
    bool parseHead()
    {
        QList<QByteArray> lines = m_head.split('\n');
        for (QByteArray& line : lines)
            if (line.endsWith('\r'))
                line.chop(1);
        const QList<QByteArray> request = lines.value(0).split(' ');
        if (request.size() != 3 || request[0].isEmpty() || !request[1].startsWith('/')) {
            answer(400, "text/plain", "Malformed request line.\n");
            return false;
        }
        m_method = request[0];
        m_target = request[1];
        if (request[2] != "HTTP/1.1" && request[2] != "HTTP/1.0") {
            answer(505, "text/plain", "HTTP/1.1 or HTTP/1.0 only.\n");
            return false;
        }
        bool sawLength = false;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            if (lines[i].isEmpty())
                continue;
            const qsizetype colon = lines[i].indexOf(':');
            if (colon <= 0) {
                answer(400, "text/plain", "Malformed header line.\n");
                return false;
            }
            const QByteArray name = LowerAscii(lines[i].left(colon).trimmed());
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            if (name == "content-length") {
                if (!isDigits(value) || value.size() > 12 || (sawLength && value.toLongLong() != m_contentLength)) {
                    answer(400, "text/plain", "Malformed Content-Length.\n");
                    return false;
                }
                sawLength = true;
                m_contentLength = value.toLongLong();
            } else if (name == "transfer-encoding") {
                answer(501, "text/plain", "Request bodies must come with a Content-Length.\n");
                return false;
            } else if (name == "soapaction") {
                m_soapAction = value;
                if (m_soapAction.size() >= 2 && m_soapAction.startsWith('"') && m_soapAction.endsWith('"'))
                    m_soapAction = m_soapAction.mid(1, m_soapAction.size() - 2);
            }
        }
        if (m_contentLength > m_server.options().maxBodyBytes) {
            answer(413, "text/plain", "The request body is too large.\n");
            return false;
        }
        if (m_method == "POST" && !sawLength) {
            answer(411, "text/plain", "A POST needs a Content-Length.\n");
            return false;
        }
        return true;
    }

    void dispatch()
    {
        QByteArray path = m_target;
        if (const qsizetype query = path.indexOf('?'); query >= 0)
            path.truncate(query);
        if (SameTextAscii(path, ServicePath)) {
            if (m_method != "POST") {
                answer(405, "text/plain", "POST a SOAP 1.1 request here.\n", "Allow: POST\r\n");
                return;
            }
            serveUrlUpdateFile();
        } else if (path.startsWith(DownloadPrefix)) {
            if (m_method != "GET") {
                answer(405, "text/plain", "Files are fetched with GET.\n", "Allow: GET\r\n");
                return;
            }
            serveFile(QUrl::fromPercentEncoding(path.mid(qsizetype(sizeof DownloadPrefix) - 1)));
        } else {
            answer(404, "text/plain", "Not found.\n");
        }
    }

    void serveUrlUpdateFile()
    {
        const auto fault = [this](const char* code, const QString& text) {
            answer(500, "text/xml; charset=utf-8", SoapFault(QLatin1String(code), text));
        };
        if (m_soapAction != ExpectedAction) {
            fault("soap:Client", QStringLiteral("Unknown SOAPAction \"%1\".").arg(QString::fromUtf8(m_soapAction)));
            return;
        }
        QString why;
        const std::optional<UrlUpdateFileCall> call = ParseUrlUpdateFileCall(m_buffer, &why);
        if (!call) {
            fault("soap:Client", why);
            return;
        }
        const QString folder = m_server.options().updatesFolder;
        if (!QDir(folder).exists()) {
            fault("soap:Server", QStringLiteral("The update folder is missing."));
            return;
        }
        const QString newest = NewestInstaller(folder, call->program);
        QString address;
        if (!newest.isEmpty())
            address
                = QStringLiteral("http://%1%2%3")
                      .arg(FormatListenAddress(m_socket->localAddress(), m_socket->localPort()),
                          QLatin1String(DownloadPrefix), QString::fromLatin1(QUrl::toPercentEncoding(newest, "-._~")));
        answer(200, "text/xml; charset=utf-8", UrlUpdateFileResponse(QString(), address));
    }

    void serveFile(const QString& name)
    {
        const QString folder = m_server.options().updatesFolder;
        if (!IsOfferedFile(folder, name)) {
            answer(404, "text/plain", "No such file.\n");
            return;
        }
        m_file.setFileName(QDir(folder).filePath(name));
        if (!m_file.open(QIODevice::ReadOnly)) {
            answer(500, "text/plain", "The file cannot be read.\n");
            return;
        }
        m_fileLeft = m_file.size();
        m_answered = true;
        m_socket->write(statusHead(200, "application/octet-stream", m_fileLeft));
        emit m_server.requestServed(QString::fromLatin1(m_method), QString::fromUtf8(m_target), 200);
        sendMore();
    }

    void onBytesWritten()
    {
        m_idle.start();
        if (m_file.isOpen())
            sendMore();
    }

    void sendMore()
    {
        while (m_fileLeft > 0 && m_socket->bytesToWrite() < SendAheadBytes) {
            const QByteArray chunk = m_file.read(std::min(ChunkBytes, m_fileLeft));
            if (chunk.isEmpty()) {
                // The file shrank or failed: the client sees a short body.
                m_socket->abort();
                finish();
                return;
            }
            m_fileLeft -= chunk.size();
            m_socket->write(chunk);
        }
        if (m_fileLeft == 0) {
            m_file.close();
            m_socket->disconnectFromHost();
        }
    }

    QByteArray statusHead(int status, const QByteArray& type, qint64 length, const QByteArray& extra = {}) const
    {
        return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\nContent-Type: " + type
            + "\r\nContent-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\n" + extra + "\r\n";
    }

    void answer(int status, const QByteArray& type, const QByteArray& body, const QByteArray& extra = {})
    {
        if (m_answered)
            return;
        m_answered = true;
        m_socket->write(statusHead(status, type, body.size(), extra) + body);
        m_socket->disconnectFromHost();
        emit m_server.requestServed(QString::fromLatin1(m_method), QString::fromUtf8(m_target), status);
    }

    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        m_idle.stop();
        --m_server.m_connections;
        deleteLater();
    }

    UpdateHttpServer& m_server;
    QTcpSocket* m_socket;
    QTimer m_idle;
    QByteArray m_buffer;
    QByteArray m_head;
    QByteArray m_method;
    QByteArray m_target;
    QByteArray m_soapAction;
    qint64 m_contentLength = 0;
    QFile m_file;
    qint64 m_fileLeft = 0;
    bool m_answered = false;
    bool m_finished = false;
};

UpdateHttpServer::UpdateHttpServer(HttpOptions options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_listener(new QTcpServer(this))
{
    connect(m_listener, &QTcpServer::newConnection, this, &UpdateHttpServer::acceptConnections);
}

UpdateHttpServer::~UpdateHttpServer() = default;

bool UpdateHttpServer::listen(const QHostAddress& address, quint16 port)
{
    return m_listener->listen(address, port);
}

QString UpdateHttpServer::errorString() const
{
    return m_listener->errorString();
}

QHostAddress UpdateHttpServer::serverAddress() const
{
    return m_listener->serverAddress();
}

quint16 UpdateHttpServer::serverPort() const
{
    return m_listener->serverPort();
}

void UpdateHttpServer::acceptConnections()
{
    while (QTcpSocket* socket = m_listener->nextPendingConnection()) {
        if (m_connections >= m_options.maxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++m_connections;
        new HttpConnection(socket, *this);
    }
}

} // namespace corvessa::server
