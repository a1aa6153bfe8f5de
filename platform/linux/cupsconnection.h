#pragma once

#include <chrono>
#include <optional>

#include <QByteArray>

#include "platform/linux/ippdecode.h"
#include "platform/spooler.h"

// NOLINTNEXTLINE(bugprone-reserved-identifier): libcups' own name
typedef struct _http_s http_t; // libcups' connection, as <cups/http.h> declares it

// Talking IPP to one cupsd.
namespace corvessa::cups {

// Where to reach a scheduler.
struct ServerAddress {
    QByteArray host; // a name, an address, or a domain socket path
    int port = 631;
    bool local = true;
};
// `server` is "host:port", "host", "[v6]:port" or a domain socket path;
// empty means libcups' default (CUPS_SERVER or client.conf).
ServerAddress ParseServer(const QByteArray& server);

inline constexpr std::chrono::milliseconds RequestLimit{5000};

// "ipp://localhost/printers/NAME", and the scheduler itself ("ipp://localhost/").
QByteArray PrinterUri(const QByteArray& printerName);
QByteArray ServerUri();

// One connection to cupsd, kept open between requests. libcups connections
// are not thread-safe: each belongs to one object, used by one thread at a
// time.
class Connection {
public:
    explicit Connection(ServerAddress address);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    struct Answer {
        Ipp ipp;
        int status = 0x0502; // server-error-service-unavailable until answered
        bool reached = false; // false: no answer came at all
        bool ok() const
        {
            return reached && status <= 0x00FF; // the successful-ok range
        }
    };

    // A request of `operation` on `targetName` = `target`, for this user;
    // the caller adds the rest and hands it to send().
    static ipp_t* NewRequest(int operation, const char* targetName, const QByteArray& target);

    // Sends `request` (taken over) and waits for the answer, at most `limit`
    // and never past the stop signal. With `reconnect` false only the
    // connection already open is used.
    Answer send(ipp_t* request, const StopSignal* stop = nullptr, std::chrono::milliseconds limit = RequestLimit,
        bool reconnect = true);

    // Counts the connections made: a new one means cupsd may have restarted.
    int generation() const
    {
        return m_generation;
    }
    bool isOpen() const
    {
        return m_http != nullptr;
    }
    // The socket while open, -1 otherwise: readable while idle means cupsd
    // closed it (or went away).
    int descriptor() const;
    // True when the open connection was closed by cupsd (closes it then).
    bool checkClosed();
    void close();
    const ServerAddress& address() const
    {
        return m_address;
    }

private:
    bool open();
    static int keepWaiting(http_t*, void* self);

    ServerAddress m_address;
    http_t* m_http = nullptr;
    int m_generation = 0;
    const StopSignal* m_stop = nullptr;
    std::chrono::steady_clock::time_point m_deadline;
};

// Get-Job-Attributes for what the translation needs; nullopt when cupsd
// does not answer or knows no such job.
std::optional<JobFacts> FetchJob(Connection& connection, quint32 jobId, const StopSignal* stop);

} // namespace corvessa::cups
