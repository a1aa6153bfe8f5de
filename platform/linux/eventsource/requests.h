#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>

#include <QByteArray>
#include <QList>
#include <QLoggingCategory>

#include "platform/linux/cupsconnection.h"
#include "platform/linux/cupsevents.h"

Q_DECLARE_LOGGING_CATEGORY(lcCupsEvents)

// What the parts of the event source share: the way to cupsd, the lists
// they read from it, and the time.
namespace corvessa::cups {

using Clock = std::chrono::steady_clock;
// The parts that keep time take it from here: tests move it by hand.
using Now = std::function<Clock::time_point()>;

// Requests to cupsd. The worker's one connection in the agent, which also
// watches it for cupsd going away; a script in tests.
class CupsLink {
public:
    CupsLink() = default;
    virtual ~CupsLink() = default;
    CupsLink(const CupsLink&) = delete;
    CupsLink& operator=(const CupsLink&) = delete;

    // As Connection::send: takes `request` over.
    virtual Connection::Answer send(
        ipp_t* request, const StopSignal* stop, std::chrono::milliseconds limit, bool reconnect)
        = 0;
    // Connections made so far: a new one means cupsd may be another one.
    virtual int generation() const = 0;
    virtual bool isOpen() const = 0;
    // True when cupsd closed the open connection (it is closed then).
    virtual bool checkClosed() = 0;
};

// cupsd's lists; nullopt when it did not answer.
struct CupsLists {
    std::function<std::optional<QList<ListedJob>>(const char* which)> jobs;
    std::function<std::optional<std::set<QByteArray>>()> printers;
};
// Get-Jobs of the whole scheduler (`which`: "all", "not-completed") and
// CUPS-Get-Printers, through `link`.
CupsLists ListsOf(CupsLink& link, const StopSignal* stop);

// Get-Jobs for the attributes a job list needs; with `firstJobId`, only the
// jobs numbered from it on.
ipp_t* NewJobListRequest(const char* which, std::optional<quint32> firstJobId = std::nullopt);

// The newest job any event or list told of.
class NewestJob {
public:
    void note(quint32 jobId)
    {
        m_id = std::max(m_id, jobId);
    }
    quint32 id() const
    {
        return m_id;
    }

private:
    quint32 m_id = 0;
};

} // namespace corvessa::cups
