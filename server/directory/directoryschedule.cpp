#include "server/directory/directoryschedule.h"

#include <chrono>

namespace corvessa::server::directory {

DirectorySchedule::DirectorySchedule(const DirectorySettings& settings, StorageKind kind, const QString& target,
    std::function<void(const QString&)> notice, std::function<QDateTime()> now)
    : m_settings(settings)
    , m_kind(kind)
    , m_target(target)
    , m_notice(std::move(notice))
    , m_now(now ? std::move(now) : [] { return QDateTime::currentDateTimeUtc(); })
{
    m_thread.setObjectName(QStringLiteral("directory sync"));
    m_worker = new QObject;
    m_worker->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_timer.setInterval(std::chrono::minutes(std::max(1, m_settings.intervalMinutes)));
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
        if (!syncNow(SyncMode::Apply, ScheduleActor, {}))
            m_notice(QStringLiteral("directory sync: the last one is still under way; this one is skipped"));
    });
    m_thread.start();
}

DirectorySchedule::~DirectorySchedule()
{
    m_timer.stop();
    // The store is closed on the thread that used it, after a sync under way.
    QMetaObject::invokeMethod(
        m_worker, [this] { m_store.reset(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void DirectorySchedule::start()
{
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
    {
        const std::lock_guard lock(m_mutex);
        if (m_running)
            return false;
        m_running = true;
    }
    const SyncRequest request{actor, address, m_settings.uri, m_now()};
    QMetaObject::invokeMethod(m_worker, [this, mode, request, done = std::move(done)] {
        SyncRun run;
        run.mode = mode;
        run.actor = request.actor;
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
    });
    return true;
}

void DirectorySchedule::finish(SyncRun run, const Done& done)
{
    run.finished = m_now();
    {
        const std::lock_guard lock(m_mutex);
        m_running = false;
        m_last = run;
    }
    if (!run.ok)
        m_notice(QStringLiteral("directory sync failed, nothing changed: %1").arg(run.why));
    else if (run.mode == SyncMode::Apply && !run.outcome.changesNothing())
        m_notice(QStringLiteral("directory sync: %1").arg(run.outcome.counts()));
    if (done)
        done(run);
}

} // namespace corvessa::server::directory
