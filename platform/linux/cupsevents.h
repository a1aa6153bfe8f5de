#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantList>

#include "platform/spooler.h"

// CUPS job events turned into the change words and entries the Windows
// spooler gives for the same happenings. Pure logic: no connection to cupsd
// here, what the translation needs to know of a job comes from a callback.
namespace corvessa::cups {

// Longest text handed on from CUPS; anything longer is cut.
inline constexpr qsizetype TextLimit = 1024;

// UTF-8 from CUPS as Windows-1252 bytes, cut at TextLimit. Broken UTF-8
// turns into "?" like any other character without a 1252 form.
QByteArray AnsiText(const QByteArray& utf8);

// True for a scheduler or an origin on this computer: localhost, 127.x,
// ::1, a domain socket, or nothing at all.
bool IsLocalHost(const QByteArray& host);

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
    qint64 createdAt = 0; // time-at-creation, seconds since 1970; 0 when not given
    int documents = 0; // number-of-documents
    QByteArray documentFormat; // document-format-supplied
};

// Pages counted from a job's own documents, for jobs the spooler counts
// none of (on CUPS, those of a raw queue). Called on the event thread.
class DocumentPages {
public:
    virtual ~DocumentPages() = default;
    // The job's documents are in: one the spooler will not count may be
    // counted at once, while they are still there.
    virtual void arrived(const QByteArray& printerName, quint32 jobId, const JobFacts& facts) = 0;
    // At the job's end: pages per copy of the job counted from its
    // documents, their own copies included, where they are to be billed
    // instead of the spooler's `spoolerPages` (none counted, or a queue that
    // passes documents through unread and so counts one per document).
    // nullopt when the spooler's count stands, or the documents cannot be
    // had or read. Waits for a count under way, within its budget.
    virtual std::optional<quint32> pages(
        const QByteArray& printerName, quint32 jobId, const JobFacts& facts, quint32 spoolerPages)
        = 0;
    // The job ended without a count being needed.
    virtual void forget(quint32 jobId) = 0;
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
bool IsFinalState(int state);

enum class EventKind {
    JobCreated,
    JobStateChanged,
    JobProgress,
    JobCompleted,
    JobStopped,
    PrinterStopped,
    PrinterAdded,
    PrinterDeleted,
    Other,
};
// From an IPP notify-subscribed-event keyword ("job-created").
EventKind EventKindFromName(const QByteArray& name);

// One event, from a Get-Notifications answer or a D-Bus signal, as far as
// the translation needs it.
struct JobEvent {
    EventKind kind = EventKind::Other;
    QByteArray printerName; // UTF-8; empty when the event names none
    quint32 jobId = 0; // 0 for printer events
    int jobState = 0; // 0 when not given
    QByteArray jobName; // UTF-8, may be empty
    std::optional<int> impressionsCompleted;
};

// The signals of cupsd's D-Bus notifier (interface org.cups.cupsd.Notifier).
inline constexpr char NotifierPath[] = "/org/cups/cupsd/Notifier";
inline constexpr char NotifierInterface[] = "org.cups.cupsd.Notifier";
// The members the agent listens to.
QList<QString> NotifierSignals();
// A signal's arguments read as an event: text, printer URI, printer name,
// printer state, state reasons, accepting flag, then for job signals job
// id, job state, state reasons, job name and impressions completed. nullopt
// for a member not listened to, or arguments of the wrong shape.
std::optional<JobEvent> EventFromSignal(const QString& member, const QVariantList& arguments);

// A job as cupsd's job list gives it.
struct ListedJob {
    quint32 jobId = 0;
    int state = 0;
    QByteArray printerName; // UTF-8, from job-printer-uri
    qint64 createdAt = 0; // time-at-creation, seconds since 1970; 0 when not given
    std::optional<int> impressionsCompleted;
    bool operator==(const ListedJob&) const = default;
};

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
// jobs were already reported finished (cupsd may report an end twice, and
// an event may come after the job list already told its end).
class JobEventTranslator {
public:
    // Looks a job up; `refresh` asks for current values rather than cached ones.
    using FactsSource = std::function<std::optional<JobFacts>(quint32 jobId, bool refresh)>;

    // Limits below one count as one.
    JobEventTranslator(FactsSource facts, QByteArray localMachineName, TranslatorLimits limits = {});

    // Where pages come from when the spooler counted none (not owned).
    void setDocumentPages(DocumentPages* documents, QByteArray printerName);

    QList<ChangeNotification> translate(const JobEvent& event);
    // Notifications for jobs that ended while no events could be read:
    // looks up every job still in progress.
    QList<ChangeNotification> catchUp();
    // A job found on the printer that no event announced (it came while no
    // events could be read): reported as new, and as printing when it is,
    // or as printed (cancelled) when it has already ended.
    QList<ChangeNotification> adopt(quint32 jobId, int state);
    // Jobs up to this id are history (they existed when watching began, or
    // ended so long ago that their end is forgotten); later ones that ended
    // unseen are adopted. Events do not move it: after a gap, jobs below one
    // seen may still be unseen.
    void noteJob(quint32 jobId);
    quint32 highestJob() const
    {
        return m_highestJob;
    }
    // Jobs seen but not yet finished.
    std::set<quint32> openJobs() const;
    // Whether a job of this printer is printing (events come fast then).
    bool printing() const;
    std::set<quint32> printingJobs() const;
    // Whether the job's end was already told.
    bool finished(quint32 jobId) const
    {
        return m_finished.count(jobId) > 0;
    }

    // Before the stock is taken: jobs numbered after `after` are news, so
    // that an event of one whose creation went unseen announces it. After
    // it, jobs past the history (highestJob()) are.
    void setStart(std::optional<quint32> after);

    // Where watching begins: jobs numbered after `after`, or made at
    // `madeSince` or later (seconds since 1970), are news.
    struct Start {
        std::optional<quint32> after;
        std::optional<qint64> madeSince;
    };
    // The printer's jobs when watching begins: history, except those after
    // where an earlier run stopped (and the ones it left unsettled) and
    // those after `start`, which are news unless they were cancelled.
    // `jobs` is this printer's part of the job list.
    QList<ChangeNotification> takeStock(
        const QList<ListedJob>& jobs, const std::optional<ResumePoint>& resume, const Start& start = {});
    // After a gap in the events: ends the jobs in progress that the list
    // shows ended (or gone), and adopts the jobs no event announced, those
    // still queued and those newer than any seen that began and ended
    // within the gap.
    QList<ChangeNotification> reconcile(const QList<ListedJob>& jobs);

private:
    struct Tracked {
        bool printing = false;
        bool announced = false; // its new-job notification went out
        bool documentsIn = false; // told to the document counter
        std::optional<int> impressions;
    };
    bool isNews(quint32 jobId) const;
    ChangeNotification finish(quint32 jobId, int state, std::optional<int> impressions, const JobFacts& facts);
    // Looks the job up; when it has ended or stopped, tells so.
    QList<ChangeNotification> endIfEnded(quint32 jobId);
    QList<NotifyEntry> describe(quint32 jobId, const JobFacts& facts) const;
    JobFacts factsOf(quint32 jobId, bool refresh) const;
    void rememberFinished(quint32 jobId);

    FactsSource m_facts;
    QByteArray m_localName;
    TranslatorLimits m_limits;
    std::map<quint32, Tracked> m_jobs;
    std::set<quint32> m_finished;
    quint32 m_highestJob = 0;
    bool m_stockTaken = false;
    std::optional<quint32> m_startAfter;
    QList<quint32> m_finishedOrder; // oldest first, to keep m_finished small
    DocumentPages* m_documents = nullptr;
    QByteArray m_printerName;
};

} // namespace corvessa::cups
