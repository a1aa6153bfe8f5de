#include "monitor/jobengine.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <QPointer>
#include <QScopeGuard>

#include "common/hostnames.h"
#include "common/hosts.h"
#include "common/text.h"
#include "i18n/messagetable.h"
#include "net/protocol.h"
#include "net/serverexchange.h"
#include "platform/ansi.h"

namespace corvessa {
namespace {

constexpr int UnknownUserMessage = 123;
constexpr int ReportRefused = 1;
constexpr int ReportsNotKeptMessage = 600;
constexpr int ReportsFileDamagedMessage = 601;

qint32 clampToInt32(qint64 value)
{
    return qint32(std::clamp<qint64>(value, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
}

// Total pages × copies, else printed pages × copies, at least 1. A copy
// count below 1 (0, or a negative one from a broken device mode) counts as
// one copy: a job never bills negative pages.
qint32 billedPages(const JobInformation& info)
{
    const qint64 copies = info.copies < 1 ? 1 : info.copies;
    qint64 pages = qint64(info.totalPages) * copies;
    if (pages == 0)
        pages = qint64(info.pagesPrinted) * copies;
    if (pages <= 0)
        pages = 1;
    return clampToInt32(pages);
}

// What the server is told of a job: its texts as the list has them.
JobReport reportOf(const Job& job, qint64 userId, qint32 pages)
{
    JobReport report;
    report.userId = userId;
    report.jobId = job.jobId;
    report.pages = pages;
    report.printer = job.printerName;
    report.color = job.color;
    report.host = job.host;
    report.document = job.document;
    report.startDate = job.startDateText;
    report.startTime = job.startTimeText;
    return report;
}

} // namespace

EngineServices EngineServices::system()
{
    EngineServices services;
    services.exchange = [](const QByteArray& body, const QByteArray& server, QObject* context, ReplyHandler done) {
        ServerExchange::Run(
            body, server, ExchangeSettings(), context, [done = std::move(done)](const ServerExchange& finished) {
                done({finished.ReplyText, finished.transportFailed()});
            });
    };
    services.resolveAddress = [](const QByteArray& address) { return ResolveAddressHostName(address); };
    services.localHostName = [] { return GetLocalHostName(); };
    services.now = [] { return QDateTime::currentDateTime(); };
    return services;
}

JobEngine::JobEngine(qint32 mode, QByteArray serverName, EngineServices services)
    : m_mode(mode)
    , m_serverName(std::move(serverName))
    , m_services(std::move(services))
{
    if (m_services.exchange)
        m_exchanges = std::make_unique<ExchangeQueue>(m_services.exchange, m_serverName, m_services.exchangesAtOnce);
    if (m_services.outboxPath) {
        m_outbox = std::make_unique<ReportOutbox>(
            *m_services.outboxPath,
            [this](ReportOutbox::Trouble trouble, const QString& detail) { outboxTrouble(trouble, detail); },
            m_services.now);
        const auto resend = [this] { ResendOutbox(); };
        m_resendTimer = m_services.makeTimer ? m_services.makeTimer(resend) : MakeEventLoopTimer(this, resend);
        m_retryDelayMs = firstRetryDelay();
        // Reports left by an earlier run go out as soon as the server answers.
        if (!m_outbox->isEmpty())
            scheduleResend();
    }
    if (!m_services.spooler)
        return;
    // Jobs the previous run did not finish, or never saw, are news again;
    // so are jobs made since the agent started.
    const QDateTime started = m_services.started.isValid() ? m_services.started : m_services.now();
    if (m_outbox)
        m_services.spooler->resumeFrom(m_outbox->resumePoints());
    m_services.spooler->newsSince(m_outbox ? m_outbox->newsSince(started) : started);
    try {
        m_monitor = std::make_unique<PrintersMonitor>(m_services.spooler);
        m_monitor->OnNewJob = [this](const JobInformation& job) { HandleNewJob(job); };
        m_monitor->OnJobComplete = [this](const JobInformation& job) { HandleJobComplete(job); };
        // On the computer named as the server, mode 0 keeps the monitor off.
        const QByteArray local = m_services.localHostName ? m_services.localHostName() : QByteArray();
        m_monitor->SetActive(UpperAscii(m_serverName) != UpperAscii(local) || m_mode != 0);
    } catch (...) {
        m_monitor.reset(); // the engine works on, without job events
    }
}

JobEngine::~JobEngine()
{
    // The monitor goes first: no job event may reach a half-destroyed engine;
    // then the exchanges, whose replies would find it so.
    OnChange = nullptr;
    m_monitor.reset();
    m_exchanges.reset();
    keepUnsentReports();
}

void JobEngine::keepUnsentReports()
{
    // Reports not acknowledged yet wait in the outbox for the next start,
    // as those that failed on the way do. One that was on its way may have
    // reached the server: sent again with the same texts, it is recognised.
    // A job still waiting for its look-up and not complete stays unsettled:
    // the next start hears of it again from the spooler.
    if (!m_outbox)
        return;
    const auto keep = [this](PendingReport& pending) {
        if (pending.lookupOwed)
            pending.report.userId = -1;
        m_outbox->add(pending.report);
        if (pending.settled)
            pending.settled();
    };
    if (m_onTheWay)
        keep(*m_onTheWay);
    m_onTheWay.reset();
    for (PendingReport& pending : m_reports)
        keep(pending);
    m_reports.clear();
    for (const std::unique_ptr<Arrival>& arrival : m_arrivals) {
        if (!arrival->completion)
            continue;
        const JobInformation& completion = *arrival->completion;
        if (completion.pagesPrinted < completion.totalPages) {
            settle(completion.printerName, completion.jobId); // not a printed job
            continue;
        }
        const Job& job = arrival->job;
        // Its look-up is done again first.
        m_outbox->add(reportOf(job, -1, billedPages(completion)));
        settle(completion.printerName, completion.jobId);
    }
    m_arrivals.clear();
}

int JobEngine::IndexOfJob(qint32 jobId) const
{
    return m_firstIndex.value(jobId, -1);
}

void JobEngine::changed()
{
    if (OnChange)
        OnChange(this);
}

void JobEngine::HandleNewJob(const JobInformation& info)
{
    if (info.jobId == 0 || TrimControls(info.machineName).isEmpty())
        return;
    auto arrival = std::make_unique<Arrival>();
    Job& job = arrival->job;
    job.jobId = qint32(info.jobId);
    // A job learnt of late (listed after a gap or a restart) starts when it
    // was made, not when the agent noticed it; one reading of the clock
    // gives date and time together.
    const QDateTime start
        = info.submitted.isValid() ? info.submitted.toTimeZone(m_services.timeZone) : m_services.now();
    job.startDate = start.date();
    job.startTime = start.time();
    job.document = info.document;
    job.printerName = info.printerName;
    std::optional<ReportOutbox::JobStart> earlier;
    // A job an earlier run took in keeps its start and host: the report it
    // may already have sent names the same job, and the server keeps one.
    if (m_outbox && (earlier = m_outbox->takeEarlierStart(info.printerName, info.jobId))) {
        job.startDate = earlier->date;
        job.startTime = earlier->time;
    }
    job.host = earlier && !earlier->host.isEmpty()
        ? earlier->host
        : SubmittingHost(info.machineName, {m_services.localHostName, m_services.resolveAddress});
    job.startDateText = earlier && !earlier->dateText.isEmpty()
        ? earlier->dateText
        : EncodeAnsi(m_services.locale.toString(job.startDate, QLocale::ShortFormat));
    job.startTimeText = earlier && !earlier->timeText.isEmpty()
        ? earlier->timeText
        : EncodeAnsi(m_services.timeFormats.longTime(job.startTime));
    // Written before the look-up, which the agent may not live to see.
    if (m_outbox)
        m_outbox->jobTakenIn(info.printerName, info.jobId,
            {job.startDate, job.startTime, job.startDateText, job.startTimeText, job.host});
    job.state = info.state;
    job.color = info.color;
    job.userId = -1;
    job.displayUser = GetLangString(UnknownUserMessage);

    // The record joins the list only once it is whole.
    Arrival& taken = *arrival;
    m_arrivals.push_back(std::move(arrival));
    ++m_arriving[taken.job.jobId];
    if (!m_exchanges) {
        lookedUp(taken, ExchangeReply{});
        return;
    }
    m_exchanges->ask(
        UserLookupBody(taken.job.host), [this, &taken](const ExchangeReply& reply) { lookedUp(taken, reply); });
}

void JobEngine::lookedUp(Arrival& arrival, const ExchangeReply& reply)
{
    arrival.answered = true;
    arrival.reply = reply;
    joinArrivals();
}

void JobEngine::joinArrivals()
{
    // Called again while a join runs (its held completion's report was
    // answered at once): the running loop takes the rest.
    if (m_joining)
        return;
    m_joining = true;
    const auto leave = qScopeGuard([this] {
        m_joining = false;
        // Left behind by a join that failed: the rest join from the event loop.
        if (!m_arrivals.empty() && m_arrivals.front()->answered)
            QMetaObject::invokeMethod(this, &JobEngine::joinArrivals, Qt::QueuedConnection);
    });
    while (!m_arrivals.empty() && m_arrivals.front()->answered) {
        Arrival arrival = std::move(*m_arrivals.front());
        m_arrivals.pop_front();
        const auto left = m_arriving.find(arrival.job.jobId);
        if (left != m_arriving.end() && --left.value() <= 0)
            m_arriving.erase(left);
        join(std::move(arrival));
    }
}

void JobEngine::join(Arrival arrival)
{
    Job& job = arrival.job;
    const ExchangeReply& reply = arrival.reply;
    // Without a reply the user is not known yet, rather than unknown.
    job.lookupOwed = m_outbox && reply.transportFailed;
    if (m_outbox && !reply.transportFailed && !m_outbox->isEmpty())
        scheduleResend(); // the server answers again
    if (m_exchanges && ReplyValue(reply.text, "ErrorMsg").isEmpty()) {
        job.displayUser = ReplyValue(reply.text, "Name") + ' ' + ReplyValue(reply.text, "LastName");
        bool ok = false;
        const int id = ReplyValue(reply.text, "IDUser").toInt(&ok, 10);
        if (ok)
            job.userId = id;
    }

    m_jobs.push_back(job);
    if (!m_firstIndex.contains(job.jobId))
        m_firstIndex.insert(job.jobId, int(m_jobs.size() - 1));
    m_lastChanged = int(m_jobs.size() - 1);
    changed();

    // A completion that arrived during the look-up counts now.
    if (arrival.completion)
        HandleJobComplete(*arrival.completion);
}

JobEngine::Arrival* JobEngine::arrivalOf(qint32 jobId)
{
    if (!m_arriving.contains(jobId))
        return nullptr;
    // The oldest: it joins the list first.
    for (const std::unique_ptr<Arrival>& arrival : m_arrivals)
        if (arrival->job.jobId == jobId)
            return arrival.get();
    return nullptr;
}

void JobEngine::HandleJobComplete(const JobInformation& info)
{
    // Unsigned against signed: the start value -1 matches no job.
    if (qint64(info.jobId) == qint64(m_lastFinishedJobId))
        return;
    if (info.pagesPrinted < info.totalPages) {
        settle(info.printerName, info.jobId); // deleted before the end: not a printed job
        return;
    }
    const qint32 pages = billedPages(info);
    const qint32 jobId = qint32(info.jobId);
    const int index = IndexOfJob(jobId);
    if (index < 0) {
        if (Arrival* arrival = arrivalOf(jobId)) {
            arrival->completion = info.CopyJobInformation();
            return;
        }
    }
    int touched = -1;
    bool reporting = false;
    if (index >= 0 && m_jobs[size_t(index)].state != JobStates::Complete) {
        Job& job = m_jobs[size_t(index)];
        job.pages = pages;
        job.state = JobStates::Complete;
        touched = index;
        // Complete before the report: a repeat arriving meanwhile finds
        // nothing left to do. The list may grow before the report is made,
        // so it works on a copy.
        const Job done = job;
        if (done.userId != -1 || done.lookupOwed) {
            reporting = true;
            // Settled once the report is acknowledged, refused or in line in
            // the outbox; an agent that ends before then reports it again
            // at its next start. The list shows the job printed from then
            // on, as it always has: once the list says so, the report is
            // with the server or in the outbox.
            SendJobReport(done, [this, printer = info.printerName, id = info.jobId, touched] {
                settle(printer, id);
                m_lastChanged = touched;
                changed();
            });
        }
        m_lastFinishedJobId = jobId;
    }
    if (reporting)
        return;
    // Not to be reported: done with it.
    settle(info.printerName, info.jobId);
    m_lastChanged = touched;
    changed();
}

void JobEngine::settle(const QByteArray& printerName, quint32 jobId)
{
    if (m_outbox)
        m_outbox->jobSettled(printerName, jobId);
}

void JobEngine::SendJobReport(const Job& job, std::function<void()> settled)
{
    JobReport report = reportOf(job, job.userId, job.pages);
    if (!m_exchanges) {
        if (settled)
            settled();
        return;
    }
    m_reports.push_back({std::move(report), IndexOfJob(job.jobId), job.lookupOwed, std::move(settled)});
    sendReports();
}

void JobEngine::sendReports()
{
    // One report on the way at a time, in the order the jobs ended: one
    // that fails is in the outbox before any later one.
    while (!m_onTheWay && !m_reports.empty()) {
        PendingReport next = std::move(m_reports.front());
        m_reports.pop_front();
        if (m_outbox && (next.lookupOwed || !m_outbox->isEmpty())) {
            // Behind older waiting reports, or still without its user: in line.
            const bool first = m_outbox->isEmpty();
            if (next.lookupOwed)
                next.report.userId = -1;
            queueReport(next.report, next.index);
            if (next.settled)
                next.settled();
            if (first)
                ResendOutbox();
            continue;
        }
        m_onTheWay = std::move(next);
        m_exchanges->ask(JobReportBody(m_onTheWay->report), [this](const ExchangeReply& reply) {
            const PendingReport sent = std::move(*m_onTheWay);
            m_onTheWay.reset();
            if (reply.transportFailed && m_outbox)
                queueReport(sent.report, sent.index);
            // Settled before a refusal is shown: the notice may stay open a while.
            if (sent.settled)
                sent.settled();
            if (reply.transportFailed && m_outbox)
                sendReports();
            else
                refusedThen(ReplyValue(reply.text, "ErrorMsg"), [this] { sendReports(); });
        });
    }
}

void JobEngine::refusedThen(const QByteArray& error, std::function<void()> next)
{
    if (error.isEmpty() || !m_services.reportError) {
        next();
        return;
    }
    // A notice that waits for the user runs the event loop: what comes next
    // goes on from there, or right after the notice, whichever is first.
    const auto pending = std::make_shared<std::function<void()>>(std::move(next));
    const auto goOn = [pending] {
        if (const std::function<void()> step = std::exchange(*pending, nullptr))
            step();
    };
    QMetaObject::invokeMethod(this, goOn, Qt::QueuedConnection);
    const QPointer<JobEngine> alive(this);
    m_services.reportError(error, ReportRefused);
    if (alive)
        goOn();
}

void JobEngine::queueReport(const JobReport& report, int index)
{
    const qint64 sequence = m_outbox->add(report);
    if (index >= 0)
        m_outboxRecords.insert(sequence, index);
    // It failed on the way just now: a server that only stumbled (a lock, a
    // restart) is asked again soon, not at the next round.
    if (!m_resendTimer->isActive())
        retryLater();
}

void JobEngine::retryLater()
{
    // Each failure in a row waits twice as long, up to the usual round: a
    // server still away costs one connection attempt per round.
    m_resendTimer->start(m_retryDelayMs);
    m_retryDelayMs = std::min(m_retryDelayMs * 2, resendInterval());
}

int JobEngine::resendInterval() const
{
    return std::max(m_services.resendIntervalMs, 1);
}

int JobEngine::firstRetryDelay() const
{
    return std::clamp(m_services.retryDelayMs, 1, resendInterval());
}

void JobEngine::scheduleResend()
{
    // From the event loop, not inside the handler that noticed the server.
    QMetaObject::invokeMethod(this, &JobEngine::ResendOutbox, Qt::QueuedConnection);
    if (!m_resendTimer->isActive())
        m_resendTimer->start(resendInterval());
}

void JobEngine::ResendOutbox()
{
    if (!m_outbox || !m_exchanges)
        return;
    // One pass at a time: a second would send the same entry twice. A
    // request meanwhile (the server answered a look-up) is kept: the running
    // pass may have failed before the server came back.
    if (m_resending) {
        m_resendRequested = true;
        return;
    }
    m_resending = true;
    m_resendRequested = false;
    resendNext();
}

void JobEngine::resendNext()
{
    const ReportOutbox::Entry* entry = m_outbox->oldest();
    if (!entry) {
        endPass();
        return;
    }
    const qint64 sequence = entry->sequence;
    const JobReport report = entry->report;
    if (report.userId != -1) {
        sendWaiting(sequence, report);
        return;
    }
    m_exchanges->ask(UserLookupBody(report.host), [this, sequence, report](const ExchangeReply& lookup) {
        if (lookup.transportFailed) {
            endPass();
            return;
        }
        bool ok = false;
        const int id = ReplyValue(lookup.text, "IDUser").toInt(&ok, 10);
        const int index = m_outboxRecords.value(sequence, -1);
        if (!ReplyValue(lookup.text, "ErrorMsg").isEmpty() || !ok) {
            // The server knows no user there: such a job is not reported.
            m_outbox->remove(sequence);
            m_outboxRecords.remove(sequence);
            if (index >= 0)
                m_jobs[size_t(index)].lookupOwed = false;
            resendNext();
            return;
        }
        JobReport withUser = report;
        withUser.userId = id;
        m_outbox->setUser(sequence, id);
        if (index >= 0) {
            Job& job = m_jobs[size_t(index)];
            job.userId = id;
            job.lookupOwed = false;
            job.displayUser = ReplyValue(lookup.text, "Name") + ' ' + ReplyValue(lookup.text, "LastName");
            m_lastChanged = index;
            changed();
        }
        sendWaiting(sequence, withUser);
    });
}

void JobEngine::sendWaiting(qint64 sequence, const JobReport& report)
{
    m_exchanges->ask(JobReportBody(report), [this, sequence](const ExchangeReply& reply) {
        if (reply.transportFailed) {
            endPass();
            return;
        }
        // Acknowledged or refused: either way it is settled.
        m_outbox->remove(sequence);
        m_outboxRecords.remove(sequence);
        refusedThen(ReplyValue(reply.text, "ErrorMsg"), [this] { resendNext(); });
    });
}

void JobEngine::endPass()
{
    if (m_outbox->isEmpty()) {
        // The next report that has to wait is offered again at the usual round.
        m_resendTimer->stop();
        m_retryDelayMs = firstRetryDelay();
    } else {
        // The pass failed: a server that is back for good answers the next one.
        retryLater();
    }
    m_resending = false;
    if (std::exchange(m_resendRequested, false) && !m_outbox->isEmpty())
        QMetaObject::invokeMethod(this, &JobEngine::ResendOutbox, Qt::QueuedConnection);
}

void JobEngine::outboxTrouble(ReportOutbox::Trouble trouble, const QString& detail)
{
    if (!m_services.notice)
        return;
    const int message = trouble == ReportOutbox::Trouble::Damaged ? ReportsFileDamagedMessage : ReportsNotKeptMessage;
    const QString text = DecodeAnsi(GetLangString(message)) + QLatin1String("\n") + detail;
    // Said from the event loop, never inside a handler: a notice that waits
    // for the user must not hold up the job events behind it.
    QMetaObject::invokeMethod(
        this, [this, text] { m_services.notice(text); }, Qt::QueuedConnection);
}

} // namespace corvessa
