/*
 * Backs the push path. Between D-Bus signals it lists cupsd's jobs to report the progress of
 * watched printers' open jobs and to reconcile what the signals missed. It also holds job-created
 * events until they are released, and it notices a notifier that has gone quiet. m_awaiting maps
 * each job told by listing or probing to the time it was told; a signal for that job clears it. A
 * job still awaited after SilentEndLimit marks the notifier stopped, and jobs are then followed,
 * completed ones included, for FollowAfterSilence.
 */
#include "platform/linux/eventsource/pushfollower.h"

#include <algorithm>
#include <set>
#include <utility>

#include <cups/cups.h>

namespace corvessa::cups {

PushFollower::PushFollower(CupsLink& link, const StopSignal& abort, Watches& watches, NewestJob& newest, Now now)
    : m_link(link)
    , m_abort(abort)
    , m_watches(watches)
    , m_newest(newest)
    , m_now(std::move(now))
{
}

void PushFollower::noteEvent(quint32 jobId)
{
    // The notifier told of this job, so it is no longer awaited. Noting it as newest keeps probe()
    // from asking for it again.
    m_awaiting.erase(jobId);
    m_newest.note(jobId);
}

void PushFollower::hold(const JobEvent& created)
{
    m_held.push_back({m_now(), created});
}

std::vector<JobEvent> PushFollower::release(quint32 jobId)
{
    const Clock::time_point now = m_now();
    std::vector<JobEvent> due;
    std::erase_if(m_held, [&](const Held& held) {
        // release(7) frees every held event of job 7 whatever its age. release(0) frees only the
        // events held for at least HeldCreatedWait.
        if (held.event.jobId != jobId && (jobId != 0 || now - held.since < HeldCreatedWait))
            return false;
        due.push_back(held.event);
        return true;
    });
    return due;
}

bool PushFollower::needsFollowing() const
{
    return !m_awaiting.empty() || m_now() < m_followUntil || m_watches.anyOpen();
}

const char* PushFollower::jobsToList() const
{
    // After a silence, completed jobs are listed too, so that job ends the notifier missed still
    // show.
    return m_now() < m_followUntil ? "all" : "not-completed";
}

bool PushFollower::follow(const QList<ListedJob>& listed)
{
    bool changed = false;
    for (auto& [name, watch] : m_watches) {
        QList<ListedJob> own;
        for (const ListedJob& job : listed) {
            if (job.printerName == name)
                own.append(job);
        }
        const std::set<quint32> printing = watch.translator->printingJobs();
        const std::set<quint32> open = watch.translator->openJobs();
        for (const ListedJob& job : own) {
            // Only processing jobs the translator has open are advanced: JobProgress if it already
            // counts the job as printing, otherwise JobStateChanged to move it into printing.
            if (job.state != JobProcessing || !open.count(job.jobId))
                continue;
            JobEvent event;
            event.printerName = name;
            event.jobId = job.jobId;
            event.jobState = job.state;
            event.impressionsCompleted = job.impressionsCompleted;
            event.kind = printing.count(job.jobId) ? EventKind::JobProgress : EventKind::JobStateChanged;
            QList<ChangeNotification> progress = watch.translator->translate(event);
            changed = changed || !progress.isEmpty();
            m_watches.push(watch, std::move(progress));
        }
        // Whatever reconcile reports was missed by the signals, so the jobs it names are awaited
        // to check whether the notifier is still speaking.
        QList<ChangeNotification> untold = watch.translator->reconcile(own);
        awaitSignals(untold);
        changed = changed || !untold.isEmpty();
        m_watches.push(watch, std::move(untold));
    }
    return changed;
}

std::chrono::milliseconds PushFollower::next(bool changed, std::chrono::milliseconds longest)
{
    // Suppose ProgressPeriod were 500 ms and longest 4 s: a change resets the wait to 500 ms, and
    // quiet rounds then give 1 s, 2 s, 4 s, 4 s.
    m_interval = changed ? ProgressPeriod : std::min(m_interval * 2, longest);
    return m_interval;
}

void PushFollower::awaitSignals(const QList<ChangeNotification>& told)
{
    const Clock::time_point now = m_now();
    for (const ChangeNotification& notification : told) {
        // Keyed by the first info entry's id; emplace keeps the earlier time when the job is
        // already awaited.
        if (notification.info && !notification.info->isEmpty())
            m_awaiting.emplace(notification.info->first().id, now);
    }
}

bool PushFollower::notifierStopped()
{
    const Clock::time_point now = m_now();
    // A single job awaited for SilentEndLimit or longer is enough to count the notifier as
    // stopped.
    const bool silent = std::any_of(m_awaiting.begin(), m_awaiting.end(),
        [now](const auto& entry) { return now - entry.second >= SilentEndLimit; });
    if (!silent)
        return false;
    m_awaiting.clear();
    m_followUntil = now + FollowAfterSilence;
    return true;
}

bool PushFollower::probe()
{
    // Asks only for jobs above the newest id seen. Any job found was made without a signal
    // arriving yet, so it is awaited.
    Connection::Answer answer = m_link.send(NewJobListRequest("all", m_newest.id() + 1), &m_abort, RequestLimit, true);
    if (!answer.ok())
        return false;
    const Clock::time_point now = m_now();
    for (const ListedJob& job : ReadJobList(answer.ipp.get())) {
        if (job.jobId <= m_newest.id())
            continue; // a cupsd that ignores first-job-id
        m_newest.note(job.jobId);
        m_awaiting.emplace(job.jobId, now);
        Watch* watch = m_watches.find(job.printerName);
        // A job is adopted only by a watch that has already taken stock of its printer's jobs.
        if (watch && watch->stockTaken)
            m_watches.push(*watch, watch->translator->adopt(job.jobId, job.state));
    }
    return true;
}

} // namespace corvessa::cups
