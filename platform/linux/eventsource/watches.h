#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>

#include "platform/linux/cupsevents.h"
#include "platform/linux/cupseventsource.h"
#include "platform/linux/eventsource/requests.h"

// The printers an event source watches: each with its translator, the
// channels of its watchers and what cupsd told of its jobs in progress.
namespace corvessa::cups {

inline constexpr std::chrono::milliseconds FreshFacts{50}; // a look-up this young answers a refresh too

struct Watch {
    std::unique_ptr<JobEventTranslator> translator;
    std::vector<std::shared_ptr<EventChannel>> channels;
    struct Facts {
        JobFacts facts;
        Clock::time_point when;
    };
    std::map<quint32, Facts> facts; // of the jobs in progress
    std::optional<ResumePoint> resume; // until the stock is taken
    qint64 attachedAt = 0; // seconds since 1970
    JobEventTranslator::Start start; // what its stock counts as news
    bool awayAtStart = false; // cupsd could not be reached when it began
    bool stockTaken = false;
};

class Watches {
public:
    // Get-Job-Attributes of a job; nullopt when cupsd does not answer.
    using Fetch = std::function<std::optional<JobFacts>(quint32 jobId)>;
    // `documents` (may be null) must outlive the watches.
    Watches(Fetch fetch, QByteArray localMachineName, DocumentPages* documents, Now now = Clock::now);
    Watches(const Watches&) = delete;
    Watches& operator=(const Watches&) = delete;

    // A watcher of `printerName` comes. A printer watched anew starts
    // after `stockPoint`, or after the newest job it had seen when watched
    // before. True when the channel waits for the printer's stock to be
    // taken; it is ready at once when the stock is taken already, or
    // cupsd is `away` (what comes from now on is news then).
    bool attach(const QByteArray& printerName, std::optional<ResumePoint> resume, std::optional<qint64> madeSince,
        qint64 attachedAt, std::optional<quint32> stockPoint, bool away, const std::shared_ptr<EventChannel>& channel);
    void detach(const std::shared_ptr<EventChannel>& channel);
    // cupsd could not be reached: watches yet to take their stock count
    // what comes from their start as news, and their watchers go on.
    void markAway();
    // The printer is gone: its watchers' waits end.
    void close(const QByteArray& printerName);
    void closeAll();

    Watch* find(const QByteArray& printerName);
    // The event translated, to the printer's watchers.
    void deliver(Watch& watch, const JobEvent& event);
    void push(Watch& watch, QList<ChangeNotification> notifications);

    // Whether a job of any printer is printing, or not finished.
    bool printing() const;
    bool anyOpen() const;

    std::map<QByteArray, Watch>::iterator begin()
    {
        return m_watches.begin();
    }
    std::map<QByteArray, Watch>::iterator end()
    {
        return m_watches.end();
    }

private:
    Watch& watchOf(const QByteArray& printerName);
    // One look-up serves the events of a job that come together (its
    // creation and its start, say).
    std::optional<JobFacts> facts(const QByteArray& printerName, quint32 jobId, bool refresh);
    void pruneFacts(Watch& watch);

    Fetch m_fetch;
    QByteArray m_localName;
    DocumentPages* m_documents;
    Now m_now;
    std::map<QByteArray, Watch> m_watches;
    std::map<QByteArray, quint32> m_droppedAt; // printers no longer watched: their newest job
};

} // namespace corvessa::cups
