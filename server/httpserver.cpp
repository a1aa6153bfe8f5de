/*
 * Serves HTTP or HTTPS through libmicrohttpd, one thread per connection, adding the head checks,
 * limits and headers the library lacks. listen opens the socket itself, starts a ConnectionWatch
 * and then the daemon, with HttpCallbacks as its entry points. For each request, begin makes an
 * Exchange. handle collects and checks the head on its first call, gathers the body on later
 * calls, and then passes the request to the longest matching route and queues the answer; end
 * frees the Exchange. Connection, head, streaming and answered events go to the watch, which cuts
 * connections whose head takes too long and cancels a stream's source when its client hangs up.
 */
#include "server/httpserver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <QFile>
#include <QHash>

#include "common/text.h"

namespace corvessa::server {
namespace {

// What a connection's request gathers between libmicrohttpd's calls.
struct Exchange {
    // Filled over several handle calls: the target in begin, the head fields on the first call,
    // the body on later ones.
    HttpRequest request;
    // Set on the first handle call, which carries the head; later calls deal only with the body.
    bool headSeen = false;
    // A response was queued; any further upload data for this request is consumed and ignored.
    bool answered = false;
    // The body went over its limit: the remaining bytes are dropped and a 413 is sent once the
    // upload ends.
    bool bodyTooLarge = false;
};

// Non-empty and ASCII digits only, so a sign or spaces fail.
bool isDigits(const QByteArray& text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A header field's name: RFC 9110's token.
bool isToken(const QByteArray& text)
{
    // strchr also matches the terminating null, so '\0' is excluded before the lookup.
    static constexpr char Marks[] = "!#$%&'*+-.^_`|~";
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || (c != '\0' && std::strchr(Marks, c) != nullptr);
    });
}

// A field value holds no control character but the tab.
bool isFieldValue(const QByteArray& text)
{
    // Bytes 0x80 and above pass, so UTF-8 text in a value is allowed.
    return std::none_of(text.begin(), text.end(), [](char c) { return (uchar(c) < 0x20 && c != '\t') || c == 0x7f; });
}

// Whether `host` (a Host field's name part, without port) names this side:
// the address the request came to, "localhost" on a loopback address, or
// one of the names given.
bool namesThisSide(QByteArray host, const QHostAddress& local, const QList<QByteArray>& names)
{
    // Lower-cased with one trailing dot removed, so "Example.ORG." matches a configured
    // "example.org".
    host = host.toLower();
    if (host.endsWith('.'))
        host.chop(1);
    if (host.isEmpty())
        return false;
    // A bracketed literal must be IPv6 and equal the local address, with v4-mapped forms compared
    // as IPv4.
    if (host.startsWith('[') && host.endsWith(']')) {
        const QHostAddress literal(QString::fromLatin1(host.mid(1, host.size() - 2)));
        return literal.protocol() == QAbstractSocket::IPv6Protocol
            && literal.isEqual(local, QHostAddress::ConvertV4MappedToIPv4);
    }
    if (const QHostAddress literal(QString::fromLatin1(host));
        !literal.isNull() && literal.protocol() == QAbstractSocket::IPv4Protocol)
        return literal.isEqual(local, QHostAddress::ConvertV4MappedToIPv4);
    // "localhost" counts only for a connection that arrived on a loopback address.
    if (host == "localhost")
        return local.isLoopback();
    return std::any_of(names.begin(), names.end(), [&host](const QByteArray& name) {
        QByteArray wanted = name.toLower();
        if (wanted.endsWith('.'))
            wanted.chop(1);
        return wanted == host;
    });
}

// Splits a Host field into its name and port; false when malformed.
bool splitHost(const QByteArray& field, QByteArray& name)
{
    // "[::1]:8080" gives the name "[::1]", brackets kept for namesThisSide; "host:" with an empty
    // port passes, while "host:99999" and "host:8a" fail.
    QByteArray port;
    if (field.startsWith('[')) {
        const qsizetype close = field.indexOf(']');
        if (close < 0)
            return false;
        name = field.left(close + 1);
        port = field.mid(close + 1);
    } else {
        const qsizetype colon = field.indexOf(':');
        name = colon < 0 ? field : field.left(colon);
        port = colon < 0 ? QByteArray() : field.mid(colon);
    }
    if (!port.isEmpty()) {
        if (!port.startsWith(':'))
            return false;
        port.remove(0, 1);
        if (!port.isEmpty() && (!isDigits(port) || port.size() > 5 || port.toInt() > 65535))
            return false;
    }
    // Names holding a control character, a space or '@' are refused.
    return !name.isEmpty() && isFieldValue(name) && !name.contains(' ') && !name.contains('@');
}

QHostAddress addressOf(const sockaddr* address)
{
    // A null sockaddr gives a null address.
    return address ? QHostAddress(address) : QHostAddress();
}

// The listening socket, made here so that any address (and port 0) works
// the same for IPv4 and IPv6.
int openListener(const QHostAddress& address, quint16 port, QString* error)
{
    // QHostAddress::Any means one IPv6 socket with V6ONLY off, which takes IPv4 too; a specific
    // IPv6 address sets V6ONLY on.
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol || address == QHostAddress::Any;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    // SO_REUSEADDR lets a restarted server bind the port while old connections linger in
    // TIME_WAIT.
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
            // Only a numeric scope id, as on a link-local address, is applied; a scope given as a
            // name is not.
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
    // A backlog of 64; on any failure the descriptor is closed and errno's text is returned.
    if (rc != 0 || ::listen(fd, 64) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies each field with its explicit sizes, so embedded null bytes reach CheckRequestHead, which
// refuses them.
MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value, size_t valueSize)
{
    static_cast<HttpHeaders*>(cls)->append(
        {QByteArray(key, qsizetype(keySize)), QByteArray(value, qsizetype(valueSize))});
    return MHD_YES;
}

// Splits the target as sent; false when its path cannot be one.
bool splitTarget(HttpRequest& request)
{
    // Only the part before the first '?' is percent-decoded; the query stays encoded. "/a%20b?x=1"
    // gives the path "/a b" and the query "x=1", while "*", an absolute URI or a decoded %00 is
    // refused.
    QByteArray path = request.target;
    if (const qsizetype mark = path.indexOf('?'); mark >= 0) {
        request.query = path.mid(mark + 1);
        path.truncate(mark);
    }
    request.path = QByteArray::fromPercentEncoding(path);
    return request.path.startsWith('/') && !request.path.contains('\0');
}

// A positive count is passed on, zero ends the stream, and a negative count aborts the response.
ssize_t readSource(void* cls, uint64_t, char* buffer, size_t size)
{
    const qint64 got = (*static_cast<std::shared_ptr<HttpBodySource>*>(cls))->read(buffer, qint64(size));
    if (got > 0)
        return ssize_t(got);
    return got == 0 ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
}

// Frees the heap shared_ptr made in queue, dropping this response's hold on the source.
void freeSource(void* cls)
{
    delete static_cast<std::shared_ptr<HttpBodySource>*>(cls);
}

// Bytes the socket has received so far (TCP only; 0 when unknown).
quint64 bytesReceived(int fd)
{
    // A TCP_INFO shorter than the field needs gives 0, so no head deadline ever starts for that
    // connection.
    tcp_info info = {};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0
        || size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return 0;
    return info.tcpi_bytes_received;
}

// Security headers every answer carries, whichever handler made it; a
// handler's own value of a header wins.
const QList<QPair<QByteArray, QByteArray>> BaseHeaders{
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
    {"Cache-Control", "no-store"},
};

} // namespace

// What libmicrohttpd has no option for: a deadline for a whole request head
// counted from its first byte, and noticing at once that the client of a
// long body (a live stream) hung up. One thread per server; it sleeps in
// poll() on the streams' sockets and wakes four times a second only while
// some connection is between requests.
class HttpServer::ConnectionWatch {
public:
    // m_thread is declared last, so every other member, the eventfd included, exists before run()
    // starts; a failed eventfd leaves -1 and poke then writes nothing.
    explicit ConnectionWatch(std::chrono::milliseconds headTimeout)
        : m_headTimeout(headTimeout)
        , m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
        , m_thread([this] { run(); })
    {
    }
    // The stop flag and a poke end a blocking poll; the thread is joined before closing
    // descriptors it may still be polling.
    ~ConnectionWatch()
    {
        m_stopped = true;
        poke();
        m_thread.join();
        for (const Entry& entry : std::as_const(m_entries))
            ::close(entry.fd);
        if (m_wake >= 0)
            ::close(m_wake);
    }
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    // A connection began: its first head is awaited.
    void started(const void* connection, int fd)
    {
        // Our own descriptor of the socket: the number cannot go to another
        // connection while we still look at it.
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        // If the duplicate cannot be made, the connection simply goes unwatched.
        if (own < 0)
            return;
        {
            const std::lock_guard lock(m_mutex);
            Entry entry;
            entry.fd = own;
            // Keyed by libmicrohttpd's connection pointer, which every later event of the
            // connection carries.
            m_entries.insert(connection, entry);
        }
        // Wakes the thread so it recomputes the poll timeout now that a connection awaits a head.
        poke();
    }
    // Its head arrived whole.
    void headArrived(const void* connection)
    {
        // InRequest is neither polled nor timed, so the head deadline stops applying.
        const std::lock_guard lock(m_mutex);
        if (const auto it = m_entries.find(connection); it != m_entries.end())
            it->state = State::InRequest;
    }
    // Its answer is a body made while it is sent.
    void streaming(const void* connection, const std::shared_ptr<HttpBodySource>& source)
    {
        {
            const std::lock_guard lock(m_mutex);
            const auto it = m_entries.find(connection);
            if (it == m_entries.end())
                return;
            it->state = State::Streaming;
            // Held weakly, so the watch never keeps a finished body's source alive.
            it->source = source;
        }
        poke();
    }
    // Its request was answered: the next head is awaited.
    void answered(const void* connection)
    {
        {
            const std::lock_guard lock(m_mutex);
            const auto it = m_entries.find(connection);
            if (it == m_entries.end())
                return;
            it->state = State::AwaitingHead;
            it->source.reset();
            it->firstByte.reset();
            // The byte count now becomes the baseline, so only bytes of the next request start the
            // next head's deadline.
            it->baseline = bytesReceived(it->fd);
        }
        poke();
    }
    void closed(const void* connection)
    {
        // Closes only the watch's duplicate; libmicrohttpd closes its own descriptor.
        const std::lock_guard lock(m_mutex);
        if (const auto it = m_entries.find(connection); it != m_entries.end()) {
            ::close(it->fd);
            m_entries.erase(it);
        }
    }

private:
    enum class State { AwaitingHead, InRequest, Streaming };
    struct Entry {
        int fd = -1;
        State state = State::AwaitingHead;
        quint64 baseline = 0;
        std::optional<std::chrono::steady_clock::time_point> firstByte;
        std::weak_ptr<HttpBodySource> source;
        bool cut = false;
    };

    // Adds one to the eventfd counter; with no eventfd, or a counter that cannot grow, the wake is
    // skipped.
    void poke()
    {
        const quint64 one = 1;
        if (m_wake >= 0)
            (void)!::write(m_wake, &one, sizeof one);
    }

    void run()
    {
        // Rebuilt each round under the lock: slot 0 is the eventfd, then one POLLRDHUP slot per
        // streaming connection, and `owners` holds the matching connection keys.
        QList<pollfd> polled;
        QList<const void*> owners;
        for (;;) {
            polled.clear();
            owners.clear();
            polled.append(pollfd{m_wake, POLLIN, 0});
            owners.append(nullptr);
            bool awaiting = false;
            {
                // Checked each round before the lock is taken.
                if (m_stopped)
                    return;
                const std::lock_guard lock(m_mutex);
                for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
                    if (it->cut)
                        continue;
                    if (it->state == State::Streaming) {
                        polled.append(pollfd{it->fd, POLLRDHUP, 0});
                        owners.append(it.key());
                    } else if (it->state == State::AwaitingHead) {
                        awaiting = true;
                    }
                }
            }
            // Waits without limit when no connection awaits a head, otherwise 250 ms, so head
            // deadlines are checked four times a second.
            const int rc = ::poll(polled.data(), nfds_t(polled.size()), awaiting ? 250 : -1);
            // EINTR just starts another round.
            if (rc < 0 && errno != EINTR)
                return;
            // Drains the counter so the eventfd does not stay readable.
            if (polled[0].revents & POLLIN) {
                quint64 count = 0;
                (void)!::read(m_wake, &count, sizeof count);
            }
            QList<std::shared_ptr<HttpBodySource>> gone;
            {
                const std::lock_guard lock(m_mutex);
                for (qsizetype i = 1; i < polled.size(); ++i) {
                    if (!(polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR)))
                        continue;
                    const auto it = m_entries.find(owners[i]);
                    // The entry may have gone, been replaced with another descriptor, or stopped
                    // streaming while poll ran; such slots are skipped.
                    if (it == m_entries.end() || it->fd != polled[i].fd || it->state != State::Streaming)
                        continue;
                    // `cut` keeps the connection out of later polls, so a hung-up socket does not
                    // keep waking poll.
                    it->cut = true;
                    if (std::shared_ptr<HttpBodySource> source = it->source.lock())
                        gone.append(std::move(source));
                }
                const auto now = std::chrono::steady_clock::now();
                for (Entry& entry : m_entries) {
                    if (entry.state != State::AwaitingHead || entry.cut)
                        continue;
                    // The deadline counts from the first byte after the baseline, not from when
                    // the connection went idle; an idle keep-alive connection is left to
                    // libmicrohttpd's idle timeout.
                    if (!entry.firstByte && bytesReceived(entry.fd) > entry.baseline)
                        entry.firstByte = now;
                    // With a 10 s head timeout and a first byte seen at 3 s, the socket is shut
                    // down in the first round at or after 13 s.
                    if (entry.firstByte && now - *entry.firstByte >= m_headTimeout) {
                        // libmicrohttpd's thread of the connection sees the end and closes it.
                        ::shutdown(entry.fd, SHUT_RDWR);
                        entry.cut = true;
                    }
                }
            }
            // Outside the lock: a source's cancel may take locks of its own.
            for (const std::shared_ptr<HttpBodySource>& source : std::as_const(gone))
                source->cancel();
        }
    }

    const std::chrono::milliseconds m_headTimeout;
    const int m_wake;
    std::mutex m_mutex;
    // One entry for each connection that was reported and not yet closed, guarded by m_mutex.
    QHash<const void*, Entry> m_entries;
    // Atomic, not under the mutex: the thread that stops a server is often
    // one whose locks ThreadSanitizer cannot see (it started a QProcess).
    std::atomic<bool> m_stopped = false;
    std::thread m_thread;
};

// Checks in a fixed order and returns the first refusal: version, each field's name and value,
// Host, Transfer-Encoding, and then the form of Content-Length. "HTTP/2.0" gets 505, while
// "HTTP/2" is malformed and gets 400.
std::optional<HeadRefusal> CheckRequestHead(
    const HttpRequest& request, const QByteArray& version, const QList<QByteArray>& hostNames)
{
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        const bool wellFormed = version.size() == 8 && version.startsWith("HTTP/") && std::isdigit(uchar(version[5]))
            && version[6] == '.' && std::isdigit(uchar(version[7]));
        if (wellFormed)
            return HeadRefusal{505, "Only HTTP/1.0 and HTTP/1.1 are served.\n"};
        return HeadRefusal{400, "Malformed request line.\n"};
    }
    int hosts = 0;
    QByteArray host;
    std::optional<QByteArray> length;
    for (const auto& [name, value] : request.headers) {
        if (!isToken(name))
            return HeadRefusal{400, "Malformed header field name.\n"};
        if (!isFieldValue(value))
            return HeadRefusal{400, "A header field holds a control character.\n"};
        if (SameTextAscii(name, "host")) {
            ++hosts;
            host = value.trimmed();
        } else if (SameTextAscii(name, "content-length")) {
            // Repeated Content-Length fields must agree after trimming: "5" and " 5" pass, "5" and
            // "6" get 400.
            if (length && *length != value.trimmed())
                return HeadRefusal{400, "Conflicting Content-Length fields.\n"};
            length = value.trimmed();
        }
    }
    if (hosts > 1)
        return HeadRefusal{400, "More than one Host field.\n"};
    // HTTP/1.0 may omit Host, and then no host-name check is made.
    if (hosts == 0 && version == "HTTP/1.1")
        return HeadRefusal{400, "An HTTP/1.1 request needs a Host field.\n"};
    if (hosts == 1) {
        QByteArray name;
        if (!splitHost(host, name))
            return HeadRefusal{400, "Malformed Host field.\n"};
        if (!namesThisSide(name, request.localAddress, hostNames))
            return HeadRefusal{421, "This server does not answer for that host name.\n"};
    }
    // Any Transfer-Encoding, chunked included, gets 501, because a body is read only with a known
    // length.
    if (!request.header("transfer-encoding").isEmpty())
        return HeadRefusal{501, "Request bodies must come with a Content-Length.\n"};
    // At most 12 digits, so the later toLongLong cannot overflow.
    if (length && (!isDigits(*length) || length->size() > 12))
        return HeadRefusal{400, "Malformed Content-Length.\n"};
    return std::nullopt;
}

// The first field whose name matches ignoring ASCII case; an absent field and an empty value both
// give an empty result.
QByteArray HttpRequest::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers)
        if (SameTextAscii(key, name))
            return value;
    return {};
}

// Searches every Cookie field, splits on ';' and compares names exactly, case included; the first
// match wins, so for "a=1; b=2=3" the value of b is "2=3".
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

// The content type and headers keep the struct's defaults.
HttpResponse HttpResponse::text(int status, const QByteArray& text)
{
    HttpResponse response;
    response.status = status;
    response.body = text;
    return response;
}

// libmicrohttpd's entry points, with the server as their closure.
struct HttpCallbacks {
    // Registered as the URI log callback, so it runs when the request line arrives and before
    // handle; what it returns becomes the state pointer that handle and end receive.
    static void* begin(void* cls, const char* uri, MHD_Connection*)
    {
        Q_UNUSED(cls);
        auto* exchange = new Exchange;
        exchange->request.target = QByteArray(uri);
        return exchange;
    }

    // Runs when a request ends, however it ended; frees the Exchange, and the watch then awaits
    // the next head.
    static void end(void* cls, MHD_Connection* connection, void** state, MHD_RequestTerminationCode)
    {
        delete static_cast<Exchange*>(*state);
        *state = nullptr;
        if (auto& watch = static_cast<HttpServer*>(cls)->m_watch)
            watch->answered(connection);
    }

    // Every notification but closed is taken as a connection's start.
    static void connectionEvent(void* cls, MHD_Connection* connection, void**, enum MHD_ConnectionNotificationCode code)
    {
        auto& watch = static_cast<HttpServer*>(cls)->m_watch;
        if (!watch)
            return;
        if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            watch->closed(connection);
            return;
        }
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
            watch->started(connection, info->connect_fd);
    }

    static MHD_Result queue(HttpServer& server, MHD_Connection* connection, Exchange& exchange, HttpResponse response)
    {
        exchange.answered = true;
        const HttpRequest& request = exchange.request;
        // A HEAD gets the head alone, also of a body made while it is sent
        // (which is then never made), with its length where it is known.
        std::optional<qint64> headLength;
        // For a HEAD with a source, the length is kept for Content-Length and the source is
        // dropped, so no body is ever produced.
        if (request.method == "HEAD" && response.source) {
            headLength = response.source->length();
            response.source.reset();
            response.body.clear();
        }
        MHD_Response* reply = nullptr;
        if (response.source) {
            const std::optional<qint64> length = response.source->length();
            // An unknown length is sent with MHD_SIZE_UNKNOWN, and the callback is asked for at
            // most 64 KiB at a time; the heap shared_ptr keeps the source alive until freeSource.
            reply = MHD_create_response_from_callback(length ? uint64_t(*length) : MHD_SIZE_UNKNOWN, 64 * 1024,
                &readSource, new std::shared_ptr<HttpBodySource>(response.source), &freeSource);
        } else {
            // MHD_RESPMEM_MUST_COPY copies the body, so the reply does not depend on the local
            // HttpResponse.
            reply = MHD_create_response_from_buffer(
                size_t(response.body.size()), response.body.data(), MHD_RESPMEM_MUST_COPY);
        }
        // Returning MHD_NO makes libmicrohttpd close the connection.
        if (!reply)
            return MHD_NO;
        if (headLength) {
            // libmicrohttpd refuses a Content-Length set by hand unless this flag is given.
            MHD_set_response_options(reply, MHD_RF_INSANITY_HEADER_CONTENT_LENGTH, MHD_RO_END);
            MHD_add_response_header(reply, "Content-Length", QByteArray::number(*headLength).constData());
        }
        // Reported only when a body is streamed, so the watch polls for hang-ups only then.
        if (response.source && server.m_watch)
            server.m_watch->streaming(connection, response.source);
        MHD_add_response_header(reply, "Content-Type", response.contentType.constData());
        for (const auto& [name, value] : std::as_const(response.headers))
            MHD_add_response_header(reply, name.constData(), value.constData());
        const auto has = [&response](const QByteArray& name) {
            return std::any_of(response.headers.cbegin(), response.headers.cend(),
                [&name](const auto& header) { return SameTextAscii(header.first, name); });
        };
        // Added after the handler's own headers, each skipped when the handler already set it
        // under any case.
        for (const auto& [name, value] : BaseHeaders)
            if (!has(name))
                MHD_add_response_header(reply, name.constData(), value.constData());
        // Strict-Transport-Security is sent only over TLS.
        if (server.isSecure() && !has("Strict-Transport-Security"))
            MHD_add_response_header(reply, "Strict-Transport-Security", "max-age=31536000");
        if (response.close)
            MHD_add_response_header(reply, "Connection", "close");
        const MHD_Result queued = MHD_queue_response(connection, unsigned(response.status), reply);
        // The queued response holds its own reference, so ours is dropped here.
        MHD_destroy_response(reply);
        // Emitted on libmicrohttpd's thread for the connection, once per queued answer, refusals
        // included.
        emit server.requestServed(
            QString::fromLatin1(request.method), QString::fromUtf8(request.target), response.status);
        return queued;
    }

    // Every refusal closes the connection, so nothing after a refused head is read as another
    // request.
    static MHD_Result refuse(
        HttpServer& server, MHD_Connection* connection, Exchange& exchange, int status, const QByteArray& text)
    {
        HttpResponse response = HttpResponse::text(status, text);
        response.close = true;
        return queue(server, connection, exchange, std::move(response));
    }

    // Called several times per request: first with the head alone, then once per body chunk with
    // uploadSize above 0, and finally with uploadSize 0 to answer.
    static MHD_Result handle(void* cls, MHD_Connection* connection, const char*, const char* method,
        const char* version, const char* uploadData, size_t* uploadSize, void** state)
    {
        auto& server = *static_cast<HttpServer*>(cls);
        auto* exchange = static_cast<Exchange*>(*state);
        // No Exchange means begin did not run, and the connection is closed.
        if (!exchange)
            return MHD_NO;
        // After a refusal or an answer, later upload data is marked consumed and ignored.
        if (exchange->answered) {
            *uploadSize = 0;
            return MHD_YES;
        }
        HttpRequest& request = exchange->request;
        if (!exchange->headSeen) {
            exchange->headSeen = true;
            // The head is whole, so the watch stops timing it.
            if (server.m_watch)
                server.m_watch->headArrived(connection);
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
            // Rebuilds the head's size from its parts: method, target and version plus two spaces
            // and CRLF (+4); each field plus ": " and CRLF (+4); and the closing empty line (+2).
            // "GET / HTTP/1.1" alone gives 3+1+8+4+2 = 18.
            qsizetype headBytes = request.method.size() + request.target.size() + qsizetype(std::strlen(version)) + 4;
            for (const auto& [key, value] : std::as_const(request.headers))
                headBytes += key.size() + value.size() + 4;
            if (headBytes + 2 > server.m_options.maxHeadBytes)
                return refuse(server, connection, *exchange, 431, "The request head is too large.\n");
            if (const std::optional<HeadRefusal> refusal
                = CheckRequestHead(request, QByteArray(version), server.m_options.hostNames))
                return refuse(server, connection, *exchange, refusal->status, refusal->text);
            // Split only after the head checks, so the body limit below is looked up by the
            // decoded path.
            if (!splitTarget(request))
                return refuse(server, connection, *exchange, 400, "Malformed request target.\n");
            const QByteArray length = request.header("content-length");
            // An absent or non-numeric Content-Length reads as 0 and passes; the limit is the
            // path's own from allowBody, or else maxBodyBytes.
            if (length.toLongLong() > server.bodyLimit(request.path))
                return refuse(server, connection, *exchange, 413, "The request body is too large.\n");
            // Only POST must state a length; other methods without one are taken to have no body.
            if (request.method == "POST" && length.isEmpty())
                return refuse(server, connection, *exchange, 411, "A POST needs a Content-Length.\n");
            return MHD_YES;
        }
        if (*uploadSize > 0) {
            // Over the limit, the rest is still consumed but not kept, and the 413 goes out once
            // the upload ends.
            if (request.body.size() + qsizetype(*uploadSize) > server.bodyLimit(request.path))
                exchange->bodyTooLarge = true;
            else
                request.body.append(uploadData, qsizetype(*uploadSize));
            *uploadSize = 0;
            return MHD_YES;
        }
        if (exchange->bodyTooLarge)
            return refuse(server, connection, *exchange, 413, "The request body is too large.\n");
        // uploadSize 0 after the head means the body is complete.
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

// A prefix ending in '/' matches every path under it, and any other prefix matches only itself;
// registration order matters only between equal lengths.
void HttpServer::route(const QByteArray& prefix, HttpHandler handler)
{
    m_routes.append({prefix, std::move(handler)});
}

// A limit applies to one exact decoded path, and a later call for that path replaces it.
void HttpServer::allowBody(const QByteArray& path, qsizetype bytes)
{
    m_bodyLimits.insert(path, bytes);
}

qsizetype HttpServer::bodyLimit(const QByteArray& path) const
{
    return m_bodyLimits.value(path, m_options.maxBodyBytes);
}

// Hooks run in registration order at the start of stop, before the daemon stops taking
// connections.
void HttpServer::onStop(std::function<void()> hook)
{
    m_stopHooks.append(std::move(hook));
}

// With routes "/api/" and "/api/items", the path "/api/items" goes to the second, "/api/other" to
// the first, and "/api" to neither (404). Between equal lengths the first registered wins, since
// only a strictly longer prefix replaces it.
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
    // Stops any running daemon first, so listen may be called again to restart.
    stop();
    m_stopping = false;
    m_error.clear();
    // Setting either file turns TLS on, and then both must be readable.
    const bool tls = !m_options.tlsCertificateFile.isEmpty() || !m_options.tlsKeyFile.isEmpty();
    if (tls) {
        QFile certificate(m_options.tlsCertificateFile);
        QFile key(m_options.tlsKeyFile);
        if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
            m_error = QStringLiteral("cannot read the TLS certificate or key: %1")
                          .arg(certificate.isOpen() ? key.errorString() : certificate.errorString());
            return false;
        }
        // Kept in members because libmicrohttpd is given pointers into these bytes.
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
    // Matches the dual-stack socket openListener makes for Any.
    if (address.protocol() == QAbstractSocket::IPv6Protocol || address == QHostAddress::Any)
        flags |= MHD_USE_IPv6;
    // Rounded up to whole seconds, at least 1: 1500 ms gives 2 s and 0 ms gives 1 s.
    const auto idleSeconds = unsigned(std::max<qint64>(1, (m_options.idleTimeout.count() + 999) / 1000));
    // With no per-address limit set, a quarter of all connections and at least 1: 100 gives 25,
    // and 3 gives 1.
    const int perAddress = m_options.maxConnectionsPerAddress > 0 ? m_options.maxConnectionsPerAddress
                                                                  : std::max(1, m_options.maxConnections / 4);
    // Made before the daemon starts, so no connection event finds it missing.
    m_watch = std::make_unique<ConnectionWatch>(m_options.headTimeout);
    // libmicrohttpd's pool also holds its buffers, so it is twice the bound, and
    // the exact bound is checked on the head as received.
    const auto pool = size_t(std::max<qsizetype>(8192, 2 * m_options.maxHeadBytes));
    // The daemon is handed the socket made above instead of opening its own.
    QList<MHD_OptionItem> items{
        {MHD_OPTION_LISTEN_SOCKET, fd, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, intptr_t(m_options.maxConnections), nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, intptr_t(perAddress), nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, intptr_t(&HttpCallbacks::connectionEvent), this},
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
    // The daemon never took the socket, so it is closed here along with the watch.
    if (!m_daemon) {
        m_watch.reset();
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
    // Quiescing hands back the listening socket so it can be closed here after the daemon stops.
    const MHD_socket listener = MHD_quiesce_daemon(m_daemon);
    MHD_stop_daemon(m_daemon);
    if (listener != MHD_INVALID_SOCKET)
        ::close(listener);
    m_daemon = nullptr;
    // Dropped after the daemon stopped, so no callback can reach a destroyed watch.
    m_watch.reset();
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
    // True after a listen that loaded a certificate.
    return !m_certificate.isEmpty();
}

// '+' becomes a space before percent-decoding, in names and values alike, so a plus sent as %2B
// survives; a key without '=' gives an empty value, an absent key gives nullopt, and the first
// match wins. For "a=1&b=x+y%2B", b gives "x y+".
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
