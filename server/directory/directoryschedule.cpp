/*
 * Runs directory syncs one at a time on a dedicated thread. syncNow can be called from any thread:
 * it stores the job in m_next under the mutex and wakes work, which takes the job and runs it.
 * finish then records the result, clears the running flag and sends the administrator notice.
 * After start, a QTimer fires scheduled syncs, and the destructor stops the timer, sets the
 * stopping flag and joins the thread. The store connection is opened on the sync thread at the
 * first run, and again at the next run if an open fails.
 */
#include "server/directory/directoryschedule.h"

#include <chrono>
#include <utility>

namespace corvessa::server::directory {

DirectorySchedule::DirectorySchedule(const DirectorySettings& settings, StorageKind kind, const QString& target,
    std::function<void(const QString&)> notice, std::function<QDateTime()> now)
    : m_settings(settings)
    , m_kind(kind)
    , m_target(target)
    , m_notice(std::move(notice))
    , m_now(now ? std::move(now) : [] { return QDateTime::currentDateTimeUtc(); })
    , m_thread([this] { work(); })
{
    // An interval of zero, or a negative one, is raised to one minute.
    m_timer.setInterval(std::chrono::minutes(std::max(1, m_settings.intervalMinutes)));
    // Fires on the timer's thread. A tick that finds a sync still running is dropped and reported
    // rather than queued.
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
        if (!syncNow(SyncMode::Apply, ScheduleActor, {}))
            m_notice(QStringLiteral("directory sync: the last one is still under way; this one is skipped"));
    });
}

DirectorySchedule::~DirectorySchedule()
{
    m_timer.stop();
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    // After a sync under way, which the directory's time-out bounds.
    m_thread.join();
}

// The sync thread: asleep until a sync is asked for or the schedule ends.
void DirectorySchedule::work()
{
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock lock(m_mutex);
            // The predicate covers spurious wakeups and a notify that arrived before this wait
            // began.
            m_wake.wait(lock, [this] { return m_stopping || m_next; });
            if (m_stopping)
                break;
            // exchange empties m_next, so the wait predicate is false again until the next
            // syncNow.
            next = std::exchange(m_next, {});
        }
        // Runs outside the lock, so running(), last() and syncNow do not block for the length of a
        // sync.
        next();
    }
    // The store is closed on the thread that used it.
    m_store.reset();
}

void DirectorySchedule::start()
{
    // The result is ignored: the timer starts either way, so a refused first sync is retried one
    // interval later.
    syncNow(SyncMode::Apply, ScheduleActor, {});
    m_timer.start();
}

bool DirectorySchedule::running() const
{
    const std::lock_guard lock(m_mutex);
    return m_running;
}

std::optional<SyncRun> DirectorySchedule::last() const
{
    const std::lock_guard lock(m_mutex);
    return m_last;
}

bool DirectorySchedule::syncNow(SyncMode mode, const QString& actor, const QString& address, Done done)
{
    const SyncRequest request{actor, address, m_settings.uri, m_now()};
    {
        const std::lock_guard lock(m_mutex);
        if (m_running || m_stopping)
            return false;
        // Set here rather than on the sync thread, so a second call made before the job begins is
        // already refused.
        m_running = true;
        m_next = [this, mode, request, done = std::move(done)] {
            SyncRun run;
            run.mode = mode;
            run.actor = request.actor;
            // If the open fails, the run keeps the store's error with ok false, and the reset
            // makes the next sync try to open again.
            if (!m_store) {
                m_store = MakeStorage(m_kind);
                if (!m_store->open(m_target)) {
                    run.why = m_store->lastError();
                    m_store.reset();
                }
            }
            if (m_store)
                run.ok = SyncFromDirectory(*m_store, m_settings, request, mode, run.outcome, &run.why);
            finish(run, done);
        };
    }
    m_wake.notify_one();
    return true;
}

void DirectorySchedule::finish(SyncRun run, const Done& done)
{
    run.finished = m_now();
    {
        const std::lock_guard lock(m_mutex);
        // Cleared before the notice and the done callback run, so done may start another sync,
        // which runs once this job returns.
        m_running = false;
        m_last = run;
    }
    // Failures are always announced. Successes are announced only for applied syncs that changed
    // something, so dry runs and no-op syncs stay quiet.
    if (!run.ok)
        m_notice(QStringLiteral("directory sync failed, nothing changed: %1").arg(run.why));
    else if (run.mode == SyncMode::Apply && !run.outcome.changesNothing())
        m_notice(QStringLiteral("directory sync: %1").arg(run.outcome.counts()));
    if (done)
        done(run);
}

} // namespace corvessa::server::directory
