#include "platform/linux/cupsevents.h"

#include <algorithm>
#include <limits>

#include <QString>

#include "platform/ansi.h"

namespace corvessa::cups {

QByteArray AnsiText(const QByteArray& utf8)
{
    // A 1252 character never takes fewer than one UTF-8 byte and at most
    // four, so the cut before decoding loses nothing that would be kept.
    QByteArray ansi = EncodeAnsi(QString::fromUtf8(utf8.left(TextLimit * 4)));
    ansi.truncate(TextLimit);
    return ansi;
}

bool IsLocalHost(const QByteArray& host)
{
    QByteArray name = host.trimmed().toLower();
    if (name.isEmpty() || name.startsWith('/'))
        return true;
    if (name.startsWith('[') && name.endsWith(']'))
        name = name.mid(1, name.size() - 2);
    if (name.startsWith("v1."))
        name = name.mid(3); // cupsd's spelling of a bracketed IPv6 address
    if (name.startsWith("::ffff:"))
        name = name.mid(7);
    if (name == "localhost" || name == "localhost.localdomain" || name == "::1")
        return true;
    if (!name.startsWith("127."))
        return false;
    const QList<QByteArray> parts = name.split('.');
    return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), [](const QByteArray& part) {
        return !part.isEmpty() && part.size() <= 3
            && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    });
}

EventKind EventKindFromName(const QByteArray& name)
{
    static const std::pair<const char*, EventKind> Names[] = {
        {"job-created", EventKind::JobCreated},
        {"job-state-changed", EventKind::JobStateChanged},
        {"job-progress", EventKind::JobProgress},
        {"job-completed", EventKind::JobCompleted},
        {"job-stopped", EventKind::JobStopped},
        {"printer-stopped", EventKind::PrinterStopped},
        {"printer-added", EventKind::PrinterAdded},
        {"printer-deleted", EventKind::PrinterDeleted},
    };
    for (const auto& [text, kind] : Names) {
        if (name == text)
            return kind;
    }
    return EventKind::Other;
}

// ---------------------------------------------------------------------------
// Translation

bool IsFinalState(int state)
{
    return state == JobCanceled || state == JobAborted || state == JobCompleted;
}

namespace {

int EffectiveCopies(const JobFacts& facts)
{
    return facts.copies > 0 ? facts.copies : 1;
}

quint32 PerCopy(int impressions, const JobFacts& facts)
{
    return impressions > 0 ? quint32(impressions / EffectiveCopies(facts)) : 0;
}

std::optional<quint32> TotalBytes(const JobFacts& facts)
{
    if (!facts.kOctets || *facts.kOctets < 0)
        return std::nullopt;
    const quint64 bytes = quint64(*facts.kOctets) * 1024;
    return quint32(std::min<quint64>(bytes, std::numeric_limits<quint32>::max()));
}

ChangeNotification Make(quint32 change, QList<NotifyEntry> entries)
{
    ChangeNotification notification;
    notification.change = change;
    notification.info = std::move(entries);
    return notification;
}

} // namespace

JobEventTranslator::JobEventTranslator(FactsSource facts, QByteArray localMachineName, TranslatorLimits limits)
    : m_facts(std::move(facts))
    , m_localName(std::move(localMachineName))
    , m_limits{std::max<std::size_t>(limits.finished, 1), std::max<std::size_t>(limits.open, 1)}
{
}

void JobEventTranslator::setDocumentPages(DocumentPages* documents, QByteArray printerName)
{
    m_documents = documents;
    m_printerName = std::move(printerName);
}

JobFacts JobEventTranslator::factsOf(quint32 jobId, bool refresh) const
{
    if (m_facts) {
        if (std::optional<JobFacts> facts = m_facts(jobId, refresh))
            return *facts;
    }
    return {};
}

QList<NotifyEntry> JobEventTranslator::describe(quint32 jobId, const JobFacts& facts) const
{
    // Every notification names its job in full: the monitor keeps one record
    // per printer, and jobs of one printer may interleave.
    QList<NotifyEntry> entries;
    const QByteArray machine = IsLocalHost(facts.originHost) ? m_localName : AnsiText(facts.originHost);
    entries.append(NotifyEntry::Text(JOB_NOTIFY_FIELD_MACHINE_NAME, jobId, machine));
    entries.append(NotifyEntry::Text(JOB_NOTIFY_FIELD_USER_NAME, jobId, AnsiText(facts.userName)));
    entries.append(NotifyEntry::Text(JOB_NOTIFY_FIELD_DOCUMENT, jobId, AnsiText(facts.jobName)));
    const auto copies = static_cast<qint16>(std::clamp(EffectiveCopies(facts), 1, 0x7FFF));
    const qint16 orientation
        = (facts.orientation == 4 || facts.orientation == 5) ? devmode::DMORIENT_LANDSCAPE : devmode::DMORIENT_PORTRAIT;
    const qint16 color = facts.colorMode == "color" ? devmode::DMCOLOR_COLOR : devmode::DMCOLOR_MONOCHROME;
    entries.append(NotifyEntry::Buffer(JOB_NOTIFY_FIELD_DEVMODE, jobId, devmode::Make(copies, orientation, color)));
    if (const std::optional<quint32> bytes = TotalBytes(facts))
        entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_TOTAL_BYTES, jobId, *bytes));
    // A job seen late (listed after a gap or a restart) keeps the time it was made.
    if (facts.createdAt > 0) {
        const QByteArray made = systemtime::Make(QDateTime::fromSecsSinceEpoch(facts.createdAt, Qt::UTC));
        if (!made.isEmpty())
            entries.append(NotifyEntry::Buffer(JOB_NOTIFY_FIELD_SUBMITTED, jobId, made));
    }
    return entries;
}

void JobEventTranslator::rememberFinished(quint32 jobId)
{
    m_jobs.erase(jobId);
    if (!m_finished.insert(jobId).second)
        return;
    m_finishedOrder.append(jobId);
    if (m_finishedOrder.size() > qsizetype(m_limits.finished)) {
        // Forgotten as finished: from now on history, so that a job list
        // that still shows it does not bring it back as news.
        const quint32 forgotten = m_finishedOrder.takeFirst();
        m_finished.erase(forgotten);
        noteJob(forgotten);
    }
}

ChangeNotification JobEventTranslator::finish(
    quint32 jobId, int state, std::optional<int> impressions, const JobFacts& facts)
{
    QList<NotifyEntry> entries = describe(jobId, facts);
    if (state == JobCompleted) {
        // cupsd counts impressions over all copies; the job engine multiplies
        // by the copies itself.
        if (!impressions)
            impressions = facts.impressionsCompleted;
        quint32 pages = PerCopy(impressions.value_or(0), facts);
        // A raw queue runs no filter and counts nothing (or one page per
        // document): the job's documents say how many pages they print.
        if (m_documents)
            pages = m_documents->pages(m_printerName, jobId, facts, pages).value_or(pages);
        entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_TOTAL_PAGES, jobId, pages));
        entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_PAGES_PRINTED, jobId, pages));
        if (const std::optional<quint32> bytes = TotalBytes(facts))
            entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_BYTES_PRINTED, jobId, *bytes));
        entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_STATUS, jobId, JOB_STATUS_PRINTED));
    } else {
        // Cancelled or aborted: the monitor derives no event from DELETING,
        // so the job is never billed.
        entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_STATUS, jobId, JOB_STATUS_DELETING));
        if (m_documents)
            m_documents->forget(jobId);
    }
    rememberFinished(jobId);
    return Make(PRINTER_CHANGE_SET_JOB, std::move(entries));
}

QList<ChangeNotification> JobEventTranslator::translate(const JobEvent& event)
{
    QList<ChangeNotification> out;
    if (event.kind == EventKind::PrinterStopped) {
        // The printer reports no job: the jobs it was printing are the ones
        // that stopped. cupsd puts them back to pending right after.
        for (auto& [jobId, tracked] : m_jobs) {
            if (!tracked.printing)
                continue;
            tracked.printing = false;
            QList<NotifyEntry> entries = describe(jobId, factsOf(jobId, false));
            entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_STATUS, jobId, JOB_STATUS_ERROR));
            out.append(Make(PRINTER_CHANGE_SET_JOB, std::move(entries)));
        }
        return out;
    }
    if (event.jobId == 0 || event.kind == EventKind::Other || m_finished.count(event.jobId))
        return out;

    const quint32 jobId = event.jobId;
    const bool created = event.kind == EventKind::JobCreated;
    const auto known = m_jobs.find(jobId);
    // Taken in from the job list already: its own event comes after.
    if (created && known != m_jobs.end() && known->second.announced)
        return out;
    if (m_jobs.size() >= m_limits.open && known == m_jobs.end())
        m_jobs.erase(m_jobs.begin()); // the oldest: its end was lost
    Tracked& tracked = m_jobs[jobId];

    const bool starting = event.jobState == JobProcessing && !tracked.printing;
    // A job whose creation went unseen (cupsd dropped the event) is
    // announced by whatever event of it comes first, unless it is history.
    const bool announce = !tracked.announced && (created || isNews(jobId));
    JobFacts facts = factsOf(jobId, announce || starting || event.jobState == 0);
    if (!event.jobName.isEmpty())
        facts.jobName = event.jobName;
    const int state = event.jobState != 0 ? event.jobState : facts.state;
    // Past held (a job is held while its documents come in): they are all there.
    if (m_documents && !tracked.documentsIn && (state == JobPending || state == JobProcessing)) {
        tracked.documentsIn = true;
        m_documents->arrived(m_printerName, jobId, facts);
    }

    if (announce) {
        tracked.announced = true;
        QList<NotifyEntry> entries = describe(jobId, facts);
        if (facts.impressions && *facts.impressions > 0)
            entries.append(
                NotifyEntry::Number(JOB_NOTIFY_FIELD_TOTAL_PAGES, jobId, PerCopy(*facts.impressions, facts)));
        entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_STATUS, jobId, state == JobHeld ? JOB_STATUS_PAUSED : 0));
        out.append(Make(PRINTER_CHANGE_ADD_JOB, std::move(entries)));
        if (created)
            return out;
    }
    if (IsFinalState(state)) {
        out.append(finish(jobId, state, event.impressionsCompleted, facts));
        return out;
    }
    if (event.kind == EventKind::JobStopped || state == JobStopped) {
        tracked.printing = false;
        QList<NotifyEntry> entries = describe(jobId, facts);
        entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_STATUS, jobId, JOB_STATUS_ERROR));
        out.append(Make(PRINTER_CHANGE_SET_JOB, std::move(entries)));
        return out;
    }
    if (event.kind == EventKind::JobProgress) {
        // cupsd sends progress for every message of a filter; only a new
        // page count is news.
        if (!event.impressionsCompleted || event.impressionsCompleted == tracked.impressions)
            return out;
        tracked.impressions = event.impressionsCompleted;
        const int done = *event.impressionsCompleted;
        QList<NotifyEntry> entries = describe(jobId, facts);
        entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_PAGES_PRINTED, jobId, PerCopy(done, facts)));
        const std::optional<quint32> bytes = TotalBytes(facts);
        if (bytes && facts.impressions && *facts.impressions > 0) {
            // cupsd does not count bytes as it prints: estimate from the pages
            // (a count below zero is no page at all).
            const quint64 share
                = quint64(*bytes) * quint64(std::clamp(done, 0, *facts.impressions)) / quint64(*facts.impressions);
            entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_BYTES_PRINTED, jobId, quint32(share)));
        }
        out.append(Make(PRINTER_CHANGE_WRITE_JOB, std::move(entries)));
        return out;
    }
    if (event.kind == EventKind::JobStateChanged) {
        if (state == JobProcessing) {
            tracked.printing = true;
            QList<NotifyEntry> entries = describe(jobId, facts);
            if (facts.impressions && *facts.impressions > 0)
                entries.append(
                    NotifyEntry::Number(JOB_NOTIFY_FIELD_TOTAL_PAGES, jobId, PerCopy(*facts.impressions, facts)));
            entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_STATUS, jobId, JOB_STATUS_PRINTING));
            out.append(Make(PRINTER_CHANGE_SET_JOB, std::move(entries)));
        } else if (state == JobHeld) {
            tracked.printing = false;
            QList<NotifyEntry> entries = describe(jobId, facts);
            entries.append(NotifyEntry::Number(JOB_NOTIFY_FIELD_STATUS, jobId, JOB_STATUS_PAUSED));
            out.append(Make(PRINTER_CHANGE_SET_JOB, std::move(entries)));
        } else {
            // Back to pending (the printer was stopped, or a hold released):
            // a queued job has no status bits on Windows either.
            tracked.printing = false;
        }
    }
    return out;
}

QList<ChangeNotification> JobEventTranslator::endIfEnded(quint32 jobId)
{
    // Only the ends and the errors matter: the rest comes with the next event.
    const std::optional<JobFacts> facts = m_facts ? m_facts(jobId, true) : std::nullopt;
    if (!facts || (!IsFinalState(facts->state) && facts->state != JobStopped))
        return {};
    JobEvent event;
    event.kind = IsFinalState(facts->state) ? EventKind::JobCompleted : EventKind::JobStateChanged;
    event.jobId = jobId;
    event.jobState = facts->state;
    event.impressionsCompleted = facts->impressionsCompleted;
    return translate(event);
}

QList<ChangeNotification> JobEventTranslator::catchUp()
{
    QList<ChangeNotification> out;
    for (const quint32 jobId : openJobs())
        out.append(endIfEnded(jobId));
    return out;
}

QList<ChangeNotification> JobEventTranslator::adopt(quint32 jobId, int state)
{
    if (jobId == 0 || m_finished.count(jobId))
        return {};
    const auto known = m_jobs.find(jobId);
    if (known != m_jobs.end()) {
        if (known->second.announced)
            return {};
        // Followed without a word so far (taken for history before the
        // list showed it is news): from its start, as it is now.
        m_jobs.erase(known);
    }
    JobEvent event;
    event.kind = EventKind::JobCreated;
    event.jobId = jobId;
    event.jobState = state;
    QList<ChangeNotification> out = translate(event);
    if (state == JobProcessing) {
        event.kind = EventKind::JobStateChanged;
        out.append(translate(event));
    } else if (IsFinalState(state)) {
        // Printed (or cancelled) while nobody listened: its end still counts.
        const std::optional<JobFacts> facts = m_facts ? m_facts(jobId, true) : std::nullopt;
        event.kind = EventKind::JobCompleted;
        event.impressionsCompleted = facts ? facts->impressionsCompleted : std::nullopt;
        out.append(translate(event));
    }
    return out;
}

void JobEventTranslator::noteJob(quint32 jobId)
{
    m_highestJob = std::max(m_highestJob, jobId);
}

std::set<quint32> JobEventTranslator::openJobs() const
{
    std::set<quint32> jobs;
    for (const auto& entry : m_jobs)
        jobs.insert(entry.first);
    return jobs;
}

void JobEventTranslator::setStart(std::optional<quint32> after)
{
    m_startAfter = after;
}

bool JobEventTranslator::isNews(quint32 jobId) const
{
    if (m_stockTaken)
        return jobId > m_highestJob;
    return m_startAfter && jobId > *m_startAfter;
}

bool JobEventTranslator::printing() const
{
    return std::any_of(m_jobs.begin(), m_jobs.end(), [](const auto& entry) { return entry.second.printing; });
}

std::set<quint32> JobEventTranslator::printingJobs() const
{
    std::set<quint32> jobs;
    for (const auto& [jobId, tracked] : m_jobs) {
        if (tracked.printing)
            jobs.insert(jobId);
    }
    return jobs;
}

QList<ChangeNotification> JobEventTranslator::takeStock(
    const QList<ListedJob>& jobs, const std::optional<ResumePoint>& resume, const Start& start)
{
    QList<ChangeNotification> out;
    for (const ListedJob& job : jobs) {
        const bool missed = (resume && (job.jobId > resume->lastJob || resume->unsettled.count(job.jobId)))
            || (start.after && job.jobId > *start.after) || (start.madeSince && job.createdAt >= *start.madeSince);
        // A job cancelled meanwhile would never be billed: no news.
        if (missed && job.state != JobCanceled && job.state != JobAborted)
            out.append(adopt(job.jobId, job.state));
        noteJob(job.jobId);
    }
    m_stockTaken = true;
    return out;
}

QList<ChangeNotification> JobEventTranslator::reconcile(const QList<ListedJob>& jobs)
{
    QList<ChangeNotification> out;
    std::map<quint32, const ListedJob*> listed;
    for (const ListedJob& job : jobs)
        listed[job.jobId] = &job;
    // Jobs in progress: the list tells which ended; only those (and those it
    // no longer shows) are looked up.
    for (const quint32 jobId : openJobs()) {
        const auto found = listed.find(jobId);
        if (found != listed.end() && !IsFinalState(found->second->state) && found->second->state != JobStopped)
            continue;
        out.append(endIfEnded(jobId));
    }
    for (const ListedJob& job : jobs) {
        // Read each time: a job forgotten on the way becomes history.
        if (IsFinalState(job.state) && job.jobId <= highestJob())
            continue; // history
        out.append(adopt(job.jobId, job.state));
    }
    return out;
}

// ---------------------------------------------------------------------------
// cupsd's D-Bus notifier

namespace {

struct SignalKind {
    const char* member;
    EventKind kind;
    bool job;
};

constexpr SignalKind Signals[] = {
    {"JobCreated", EventKind::JobCreated, true},
    {"JobState", EventKind::JobStateChanged, true},
    {"JobProgress", EventKind::JobProgress, true},
    {"JobCompleted", EventKind::JobCompleted, true},
    {"JobStopped", EventKind::JobStopped, true},
    {"PrinterStopped", EventKind::PrinterStopped, false},
    {"PrinterAdded", EventKind::PrinterAdded, false},
    {"PrinterDeleted", EventKind::PrinterDeleted, false},
};

bool IsText(const QVariant& value)
{
    return value.typeId() == QMetaType::QString;
}

bool IsNumber(const QVariant& value)
{
    return value.typeId() == QMetaType::UInt;
}

} // namespace

QList<QString> NotifierSignals()
{
    QList<QString> members;
    for (const SignalKind& signal : Signals)
        members.append(QString::fromLatin1(signal.member));
    return members;
}

std::optional<JobEvent> EventFromSignal(const QString& member, const QVariantList& arguments)
{
    const auto* found = std::find_if(std::begin(Signals), std::end(Signals),
        [&member](const SignalKind& s) { return member == QLatin1String(s.member); });
    if (found == std::end(Signals))
        return std::nullopt;
    // Printer part: text, URI, name, state, reasons, accepting.
    if (arguments.size() < 6 || !IsText(arguments[2]) || !IsNumber(arguments[3]))
        return std::nullopt;
    JobEvent event;
    event.kind = found->kind;
    event.printerName = arguments[2].toString().toUtf8();
    if (!found->job)
        return event;
    // Job part: id, state, reasons, name, impressions completed.
    if (arguments.size() < 11 || !IsNumber(arguments[6]) || !IsNumber(arguments[7]) || !IsText(arguments[9])
        || !IsNumber(arguments[10]))
        return std::nullopt;
    const uint jobId = arguments[6].toUInt();
    const uint state = arguments[7].toUInt();
    const uint impressions = arguments[10].toUInt();
    if (jobId == 0 || jobId > uint(std::numeric_limits<int>::max()))
        return std::nullopt;
    event.jobId = jobId;
    event.jobState = state <= uint(JobCompleted) ? int(state) : 0;
    event.jobName = arguments[9].toString().toUtf8();
    if (impressions <= uint(std::numeric_limits<int>::max()))
        event.impressionsCompleted = int(impressions);
    return event;
}

} // namespace corvessa::cups
