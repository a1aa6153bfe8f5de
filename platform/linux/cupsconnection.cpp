/*
 * Finds where cupsd lives, builds IPP requests, and keeps one libcups connection open across
 * requests. send() first drops a connection cupsd has closed, then opens a new one if allowed. It
 * then runs cupsDoRequest while keepWaiting, the libcups timeout callback, checks the stop signal
 * and deadline stored for that call. A request without an answer closes the connection so the next
 * send reconnects, and each successful open increments m_generation. FetchJob combines these for
 * one Get-Job-Attributes request.
 */
#include "platform/linux/cupsconnection.h"

#include <poll.h>

#include <cups/cups.h>

namespace corvessa::cups {

using Clock = std::chrono::steady_clock;

namespace {

constexpr int ConnectTimeoutMs = 2000;

// The attributes FetchJob asks for; the array's length is passed as the value count.
const char* const JobAttributes[] = {
    "job-originating-host-name",
    "job-originating-user-name",
    "job-name",
    "copies",
    "orientation-requested",
    "print-color-mode",
    "job-impressions",
    "job-k-octets",
    "job-state",
    "job-impressions-completed",
    "time-at-creation",
    "number-of-documents",
    "document-format-supplied",
};

} // namespace

ServerAddress ParseServer(const QByteArray& server)
{
    ServerAddress address;
    QByteArray text = server.trimmed();
    // libcups' default port, kept when the text gives no port or an invalid one.
    address.port = ippPort();
    if (text.isEmpty()) {
        // libcups has already split "host:port" here.
        const char* name = cupsServer();
        text = name ? QByteArray(name) : QByteArrayLiteral("localhost");
        address.host = text;
        address.local = IsLocalHost(text);
        return address;
    }
    // A leading '/' marks a domain socket path; local keeps its default of true.
    if (text.startsWith('/')) {
        address.host = text;
        return address;
    }
    QByteArray port;
    // Bracketed IPv6: "[::1]:8631" gives host "::1" and port "8631". Without a ']' the whole text
    // becomes the host.
    if (text.startsWith('[')) {
        const qsizetype close = text.indexOf(']');
        if (close > 0) {
            address.host = text.mid(1, close - 1);
            if (text.mid(close + 1).startsWith(':'))
                port = text.mid(close + 2);
        } else {
            address.host = text;
        }
    } else if (text.count(':') == 1) {
        const qsizetype colon = text.indexOf(':');
        address.host = text.left(colon);
        port = text.mid(colon + 1);
    } else {
        address.host = text; // a name, or an IPv6 address without a port
    }
    bool ok = false;
    const int number = port.toInt(&ok);
    // Zero, out-of-range or non-numeric ports, as in "h:0" or "h:x", keep the default.
    if (ok && number > 0 && number <= 65535)
        address.port = number;
    address.local = IsLocalHost(address.host);
    return address;
}

QByteArray PrinterUri(const QByteArray& printerName)
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(
        HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s", printerName.constData());
    return QByteArray(uri);
}

QByteArray ServerUri()
{
    return QByteArrayLiteral("ipp://localhost/");
}

Connection::Connection(ServerAddress address)
    : m_address(std::move(address))
{
}

Connection::~Connection()
{
    close();
}

ipp_t* Connection::NewRequest(int operation, const char* targetName, const QByteArray& target)
{
    ipp_t* request = ippNewRequest(ipp_op_t(operation));
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, targetName, nullptr, target.constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    return request;
}

Connection::Answer Connection::send(
    ipp_t* request, const StopSignal* stop, std::chrono::milliseconds limit, bool reconnect)
{
    Answer answer;
    checkClosed();
    // send() owns the request, so it is freed here when no connection can be used. The answer then
    // keeps reached false and the unavailable status.
    if (!m_http && (!reconnect || !open())) {
        ippDelete(request);
        return answer;
    }
    m_stop = stop;
    m_deadline = Clock::now() + limit;
    answer.ipp.reset(cupsDoRequest(m_http, request, "/"));
    // Cleared so keepWaiting reads the signal only during this call.
    m_stop = nullptr;
    answer.status = int(cupsLastError());
    answer.reached = answer.ipp != nullptr;
    if (!answer.reached)
        close(); // the next request starts afresh
    return answer;
}

int Connection::descriptor() const
{
    return m_http ? httpGetFd(m_http) : -1;
}

bool Connection::checkClosed()
{
    if (!m_http)
        return false;
    // An idle keep-alive connection has nothing to read: readable means
    // cupsd closed it (or died).
    pollfd fd{httpGetFd(m_http), POLLIN | POLLRDHUP, 0};
    // A zero timeout makes poll() return at once; 0 means no data and no hang-up. Any event or
    // poll error closes the connection.
    if (fd.fd >= 0 && ::poll(&fd, 1, 0) == 0)
        return false;
    close();
    return true;
}

void Connection::close()
{
    if (m_http) {
        httpClose(m_http);
        m_http = nullptr;
    }
}

bool Connection::open()
{
    m_http = httpConnect2(m_address.host.constData(), m_address.port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED,
        1, ConnectTimeoutMs, nullptr);
    if (!m_http)
        return false;
    // libcups calls keepWaiting after each 0.2 s without data: 1 keeps waiting, and 0 gives up on
    // the request.
    httpSetTimeout(m_http, 0.2, &Connection::keepWaiting, this);
    ++m_generation;
    return true;
}

int Connection::keepWaiting(http_t*, void* self)
{
    const auto* connection = static_cast<const Connection*>(self);
    if (connection->m_stop && connection->m_stop->isSignalled())
        return 0;
    // Once the deadline set by send() passes, the wait ends and cupsDoRequest returns without an
    // answer.
    return Clock::now() < connection->m_deadline ? 1 : 0;
}

std::optional<JobFacts> FetchJob(Connection& connection, quint32 jobId, const StopSignal* stop)
{
    ipp_t* request = Connection::NewRequest(
        IPP_OP_GET_JOB_ATTRIBUTES, "job-uri", QByteArrayLiteral("ipp://localhost/jobs/") + QByteArray::number(jobId));
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", int(std::size(JobAttributes)),
        nullptr, JobAttributes);
    Connection::Answer answer = connection.send(request, stop);
    // ok() needs both an answer and a status in the successful-ok range, so a job cupsd does not
    // know yields nullopt.
    if (!answer.ok())
        return std::nullopt;
    return ReadJobFacts(answer.ipp.get());
}

} // namespace corvessa::cups
