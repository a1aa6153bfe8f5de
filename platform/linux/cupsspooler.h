#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <QByteArray>
#include <QList>

#include "platform/spooler.h"

typedef struct _ipp_s ipp_t; // libcups' message, as <cups/ipp.h> declares it

namespace corvessa {

// The spooler of a CUPS scheduler. `server` is "host:port", "host", "[v6]:port"
// or a domain socket path; empty means libcups' default (CUPS_SERVER or
// client.conf).
std::unique_ptr<Spooler> CreateCupsSpooler(const QByteArray& server = {});

namespace cups {

// Longest text handed on from CUPS; anything longer is cut.
inline constexpr qsizetype TextLimit = 1024;

// UTF-8 from CUPS as Windows-1252 bytes, cut at TextLimit. Broken UTF-8
// turns into "?" like any other character without a 1252 form.
QByteArray AnsiText(const QByteArray& utf8);

// True for a scheduler or an origin on this computer: localhost, 127.x,
// ::1, a domain socket, or nothing at all.
bool IsLocalHost(const QByteArray& host);

// Where to reach a scheduler.
struct ServerAddress {
    QByteArray host; // a name, an address, or a domain socket path
    int port = 631;
    bool local = true;
};
ServerAddress ParseServer(const QByteArray& server);

// What Get-Job-Attributes tells about a job; absent values stay empty.
struct JobFacts {
    QByteArray originHost; // job-originating-host-name, UTF-8
    QByteArray userName; // job-originating-user-name, UTF-8
    QByteArray jobName; // UTF-8
    int copies = 0; // 0 when not given
    int orientation = 0; // orientation-requested
    QByteArray colorMode; // print-color-mode
    std::optional<int> impressions; // job-impressions (all copies)
    std::optional<int> kOctets; // job-k-octets
    int state = 0; // job-state, 0 when not given
    std::optional<int> impressionsCompleted;
};

// IPP job-state values.
enum JobState {
    JobPending = 3,
    JobHeld = 4,
    JobProcessing = 5,
    JobStopped = 6,
    JobCanceled = 7,
    JobAborted = 8,
    JobCompleted = 9,
};

enum class EventKind { JobCreated, JobStateChanged, JobProgress, JobCompleted, JobStopped, PrinterStopped, Other };
EventKind EventKindFromName(const QByteArray& name);

// One event of a Get-Notifications answer, as far as the translation needs it.
struct JobEvent {
    EventKind kind = EventKind::Other;
    quint32 jobId = 0; // 0 for printer events
    int jobState = 0; // 0 when not given
    QByteArray jobName; // UTF-8, may be empty
    std::optional<int> impressionsCompleted;
};

// The events of one Get-Notifications answer that are meant for us: those of
// `subscriptionId` (or naming none), numbered `nextSequence` or later, and of
// `printerName` (or naming no printer). `nextSequence` is 64-bit so that the
// number after the last possible one still exists.
struct EventBatch {
    QList<JobEvent> events;
    qint64 nextSequence = 1; // to ask for next time
};
EventBatch DecodeEvents(ipp_t* answer, int subscriptionId, qint64 nextSequence, const QByteArray& printerName);
// The same from the bytes of an IPP message as cupsd sends them; nullopt
// when the bytes do not hold a whole message.
std::optional<EventBatch> DecodeEventMessage(
    const QByteArray& message, int subscriptionId, qint64 nextSequence, const QByteArray& printerName);

// How much the translator remembers: the latest finished jobs (to drop a
// second report of an end) and the jobs in progress. Tests use small ones.
inline constexpr std::size_t FinishedMemory = 256;
inline constexpr std::size_t OpenJobLimit = 1024;
struct TranslatorLimits {
    std::size_t finished = FinishedMemory;
    std::size_t open = OpenJobLimit;
};

// Turns the events of one printer into the change words and entries the
// Windows spooler gives for the same happenings. It remembers what it needs
// across events: which jobs are printing (a stopped printer reports no job),
// the last page count (repeated progress events say nothing new) and which
// jobs were already reported finished (cupsd may report an end twice).
class JobEventTranslator {
public:
    // Looks a job up; `refresh` asks for current values rather than cached ones.
    using FactsSource = std::function<std::optional<JobFacts>(quint32 jobId, bool refresh)>;

    // Limits below one count as one.
    JobEventTranslator(FactsSource facts, QByteArray localMachineName, TranslatorLimits limits = {});

    QList<ChangeNotification> translate(const JobEvent& event);
    // Notifications for jobs that ended while no events could be read:
    // looks up every job still in progress.
    QList<ChangeNotification> catchUp();
    // A job found on the printer that no event announced (it came while no
    // events could be read): reported as new, and as printing when it is,
    // or as printed (cancelled) when it has already ended.
    QList<ChangeNotification> adopt(quint32 jobId, int state);
    // Jobs up to this id existed before anything could be missed; later
    // ones that ended unseen are adopted.
    void noteJob(quint32 jobId);
    quint32 highestJob() const
    {
        return m_highestJob;
    }
    // Jobs seen but not yet finished.
    std::set<quint32> openJobs() const;

private:
    struct Tracked {
        bool printing = false;
        std::optional<int> impressions;
    };
    ChangeNotification finish(quint32 jobId, int state, std::optional<int> impressions, const JobFacts& facts);
    QList<NotifyEntry> describe(quint32 jobId, const JobFacts& facts) const;
    JobFacts factsOf(quint32 jobId, bool refresh) const;
    void rememberFinished(quint32 jobId);

    FactsSource m_facts;
    QByteArray m_localName;
    TranslatorLimits m_limits;
    std::map<quint32, Tracked> m_jobs;
    std::set<quint32> m_finished;
    quint32 m_highestJob = 0;
    QList<quint32> m_finishedOrder; // oldest first, to keep m_finished small
};

} // namespace cups
} // namespace corvessa
