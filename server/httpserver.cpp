#include "server/httpserver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>

#include "common/text.h"

namespace corvessa::server {
namespace {

// What a connection's request gathers between libmicrohttpd's calls.
struct Exchange {
    HttpRequest request;
    bool headSeen = false;
    bool answered = false;
    bool bodyTooLarge = false;
};

bool isDigits(const QByteArray& text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

QHostAddress addressOf(const sockaddr* address)
{
    return address ? QHostAddress(address) : QHostAddress();
}

// The listening socket, made here so that any address (and port 0) works
// the same for IPv4 and IPv6.
int openListener(const QHostAddress& address, quint16 port, QString* error)
{
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol || address == QHostAddress::Any;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int rc = 0;
    if (v6) {
        const int only = address == QHostAddress::Any ? 0 : 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 where = {};
        where.sin6_family = AF_INET6;
        where.sin6_port = htons(port);
        if (address != QHostAddress::Any && address != QHostAddress::AnyIPv6) {
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            std::memcpy(&where.sin6_addr, bytes.c, sizeof where.sin6_addr);
            bool ok = false;
            const uint scope = address.scopeId().toUInt(&ok);
            if (ok)
                where.sin6_scope_id = scope;
        }
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where);
    } else {
        sockaddr_in where = {};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        where.sin_addr.s_addr = address == QHostAddress::AnyIPv4 ? htonl(INADDR_ANY) : htonl(address.toIPv4Address());
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where);
    }
    if (rc != 0 || ::listen(fd, 64) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value, size_t valueSize)
{
    static_cast<HttpHeaders*>(cls)->append(
        {QByteArray(key, qsizetype(keySize)), QByteArray(value, qsizetype(valueSize))});
    return MHD_YES;
}

// Splits the target as sent; false when its path cannot be one.
bool splitTarget(HttpRequest& request)
{
    QByteArray path = request.target;
    if (const qsizetype mark = path.indexOf('?'); mark >= 0) {
        request.query = path.mid(mark + 1);
        path.truncate(mark);
    }
    request.path = QByteArray::fromPercentEncoding(path);
    return request.path.startsWith('/') && !request.path.contains('\0');
}

ssize_t readSource(void* cls, uint64_t, char* buffer, size_t size)
{
    const qint64 got = (*static_cast<std::shared_ptr<HttpBodySource>*>(cls))->read(buffer, qint64(size));
    if (got > 0)
        return ssize_t(got);
    return got == 0 ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
}

void freeSource(void* cls)
{
    delete static_cast<std::shared_ptr<HttpBodySource>*>(cls);
}

} // namespace

QByteArray HttpRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (SameTextAscii(key, name))
            return value;
    return {};
}

QByteArray HttpRequest::cookie(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (!SameTextAscii(key, "cookie"))
            continue;
        for (const QByteArray& pair : value.split(';')) {
            const QByteArray item = pair.trimmed();
            const qsizetype equals = item.indexOf('=');
            if (equals > 0 && item.left(equals) == name)
                return item.mid(equals + 1);
        }
    }
    return {};
}

HttpResponse HttpResponse::text(int status, const QByteArray& text)
{
    HttpResponse response;
    response.status = status;
    response.body = text;
    return response;
}

// libmicrohttpd's entry points, with the server as their closure.
struct HttpCallbacks {
    static void* begin(void* cls, const char* uri, MHD_Connection*)
    {
        Q_UNUSED(cls);
        auto* exchange = new Exchange;
        exchange->request.target = QByteArray(uri);
        return exchange;
    }

    static void end(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode)
    {
        delete static_cast<Exchange*>(*state);
        *state = nullptr;
    }

    static MHD_Result queue(HttpServer& server, MHD_Connection* connection, Exchange& exchange, HttpResponse response)
    {
        exchange.answered = true;
        MHD_Response* reply = nullptr;
        if (response.source) {
            const std::optional<qint64> length = response.source->length();
            reply = MHD_create_response_from_callback(length ? uint64_t(*length) : MHD_SIZE_UNKNOWN, 64 * 1024,
                &readSource, new std::shared_ptr<HttpBodySource>(response.source), &freeSource);
        } else {
            reply = MHD_create_response_from_buffer(
                size_t(response.body.size()), response.body.data(), MHD_RESPMEM_MUST_COPY);
        }
        if (!reply)
            return MHD_NO;
        MHD_add_response_header(reply, "Content-Type", response.contentType.constData());
        for (const auto& [name, value] : std::as_const(response.headers))
            MHD_add_response_header(reply, name.constData(), value.constData());
        if (response.close)
            MHD_add_response_header(reply, "Connection", "close");
        const MHD_Result queued = MHD_queue_response(connection, unsigned(response.status), reply);
        MHD_destroy_response(reply);
        const HttpRequest& request = exchange.request;
        emit server.requestServed(
            QString::fromLatin1(request.method), QString::fromUtf8(request.target), response.status);
        return queued;
    }

    static MHD_Result refuse(
        HttpServer& server, MHD_Connection* connection, Exchange& exchange, int status, const QByteArray& text)
    {
        HttpResponse response = HttpResponse::text(status, text);
        response.close = true;
        return queue(server, connection, exchange, std::move(response));
    }

    static MHD_Result handle(void* cls, MHD_Connection* connection, const char*, const char* method,
        const char* version, const char* uploadData, size_t* uploadSize, void** state)
    {
        auto& server = *static_cast<HttpServer*>(cls);
        auto* exchange = static_cast<Exchange*>(*state);
        if (!exchange)
            return MHD_NO;
        if (exchange->answered) {
            *uploadSize = 0;
            return MHD_YES;
        }
        HttpRequest& request = exchange->request;
        if (!exchange->headSeen) {
            exchange->headSeen = true;
            request.method = method;
            MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &collectHeader, &request.headers);
            if (const MHD_ConnectionInfo* info
                = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
                request.peer = addressOf(info->client_addr);
            if (const MHD_ConnectionInfo* info
                = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
                sockaddr_storage local = {};
                socklen_t size = sizeof local;
                if (::getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
                    request.localAddress = addressOf(reinterpret_cast<const sockaddr*>(&local));
                    request.localPort
                        = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                                                            : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
                }
            }
            request.secure = server.isSecure();
            qsizetype headBytes = request.method.size() + request.target.size() + qsizetype(std::strlen(version)) + 4;
            for (const auto& [key, value] : std::as_const(request.headers))
                headBytes += key.size() + value.size() + 4;
            if (headBytes + 2 > server.m_options.maxHeadBytes)
                return refuse(server, connection, *exchange, 431, "The request head is too large.\n");
            if (!splitTarget(request))
                return refuse(server, connection, *exchange, 400, "Malformed request target.\n");
            if (!request.header("transfer-encoding").isEmpty())
                return refuse(server, connection, *exchange, 501, "Request bodies must come with a Content-Length.\n");
            const QByteArray length = request.header("content-length");
            if (!length.isEmpty() && (!isDigits(length) || length.size() > 12))
                return refuse(server, connection, *exchange, 400, "Malformed Content-Length.\n");
            if (length.toLongLong() > server.m_options.maxBodyBytes)
                return refuse(server, connection, *exchange, 413, "The request body is too large.\n");
            if (request.method == "POST" && length.isEmpty())
                return refuse(server, connection, *exchange, 411, "A POST needs a Content-Length.\n");
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            if (request.body.size() + qsizetype(*uploadSize) > server.m_options.maxBodyBytes)
                exchange->bodyTooLarge = true;
            else
                request.body.append(uploadData, qsizetype(*uploadSize));
            *uploadSize = 0;
            return MHD_YES;
        }
        if (exchange->bodyTooLarge)
            return refuse(server, connection, *exchange, 413, "The request body is too large.\n");
        return queue(server, connection, *exchange, server.dispatch(request));
    }
};

HttpServer::HttpServer(HttpOptions options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
{
}

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::route(const QByteArray& prefix, HttpHandler handler)
{
    m_routes.append({prefix, std::move(handler)});
}

void HttpServer::onStop(std::function<void()> hook)
{
    m_stopHooks.append(std::move(hook));
}

HttpResponse HttpServer::dispatch(const HttpRequest& request) const
{
    const HttpHandler* best = nullptr;
    qsizetype bestLength = -1;
    for (const auto& [prefix, handler] : m_routes) {
        const bool matches = prefix.endsWith('/') ? request.path.startsWith(prefix) : request.path == prefix;
        if (matches && prefix.size() > bestLength) {
            best = &handler;
            bestLength = prefix.size();
        }
    }
    if (!best)
        return HttpResponse::text(404, "Not found.\n");
    return (*best)(request);
}

bool HttpServer::listen(const QHostAddress& address, quint16 port)
{
    stop();
    m_stopping = false;
    m_error.clear();
    const bool tls = !m_options.tlsCertificateFile.isEmpty() || !m_options.tlsKeyFile.isEmpty();
    if (tls) {
        QFile certificate(m_options.tlsCertificateFile);
        QFile key(m_options.tlsKeyFile);
        if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
            m_error = QStringLiteral("cannot read the TLS certificate or key: %1")
                          .arg(certificate.isOpen() ? key.errorString() : certificate.errorString());
            return false;
        }
        m_certificate = certificate.readAll();
        m_key = key.readAll();
    }
    const int fd = openListener(address, port, &m_error);
    if (fd < 0)
        return false;
    sockaddr_storage bound = {};
    socklen_t size = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    m_address = address;
    m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);

    // No error log: a malformed request is the client's fault and gets its answer, not a line on our side.
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    if (tls)
        flags |= MHD_USE_TLS;
    if (address.protocol() == QAbstractSocket::IPv6Protocol || address == QHostAddress::Any)
        flags |= MHD_USE_IPv6;
    const auto idleSeconds = unsigned(std::max<qint64>(1, (m_options.idleTimeout.count() + 999) / 1000));
    // libmicrohttpd's pool also holds its buffers, so it is twice the bound, and
    // the exact bound is checked on the head as received.
    const auto pool = size_t(std::max<qsizetype>(8192, 2 * m_options.maxHeadBytes));
    QList<MHD_OptionItem> items{
        {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, intptr_t(m_options.maxConnections), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, intptr_t(idleSeconds), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, intptr_t(pool), nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, intptr_t(&HttpCallbacks::begin), this},
        {MHD_OPTION_NOTIFY_COMPLETED, intptr_t(&HttpCallbacks::end), this},
    };
    if (tls) {
        items.append({MHD_OPTION_HTTPS_MEM_CERT, 0, m_certificate.data()});
        items.append({MHD_OPTION_HTTPS_MEM_KEY, 0, m_key.data()});
    }
    items.append({MHD_OPTION_END, 0, nullptr});
    m_daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &HttpCallbacks::handle, this, MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
    if (!m_daemon) {
        ::close(fd);
        m_error = tls ? QStringLiteral("cannot start HTTPS (is the certificate and key a matching PEM pair?)")
                      : QStringLiteral("cannot start the HTTP service");
        return false;
    }
    return true;
}

void HttpServer::stop()
{
    if (!m_daemon)
        return;
    m_stopping = true;
    for (const auto& hook : std::as_const(m_stopHooks))
        hook();
    const MHD_socket listener = MHD_quiesce_daemon(m_daemon);
    MHD_stop_daemon(m_daemon);
    if (listener != MHD_INVALID_SOCKET)
        ::close(listener);
    m_daemon = nullptr;
}

QString HttpServer::errorString() const
{
    return m_error;
}

QHostAddress HttpServer::serverAddress() const
{
    return m_address;
}

quint16 HttpServer::serverPort() const
{
    return m_port;
}

bool HttpServer::isSecure() const
{
    return !m_certificate.isEmpty();
}

std::optional<QString> FormValue(const QByteArray& encoded, const QByteArray& name)
{
    for (const QByteArray& pair : encoded.split('&')) {
        const qsizetype equals = pair.indexOf('=');
        QByteArray key = equals < 0 ? pair : pair.left(equals);
        key.replace('+', ' ');
        if (QByteArray::fromPercentEncoding(key) != name)
            continue;
        QByteArray value = equals < 0 ? QByteArray() : pair.mid(equals + 1);
        value.replace('+', ' ');
        return QString::fromUtf8(QByteArray::fromPercentEncoding(value));
    }
    return std::nullopt;
}

} // namespace corvessa::server
