#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <QDateTime>
#include <QTimer>

#include "server/directory/directorysync.h"
#include "server/storage.h"

// The directory synced while the server runs: at start, then every
// interval, and on demand (the console's button, from the HTTP side's
// threads). A sync runs on a thread of its own with its own connection to
// the store, as reading a large directory takes a while; one sync at a time.
namespace corvessa::server::directory {

struct SyncRun {
    QDateTime finished;
    SyncMode mode = SyncMode::Apply;
    QString actor;
    bool ok = false;
    QString why; // when not ok
    SyncOutcome outcome;
};

// The actor the audit log names for the scheduled syncs.
inline const QString ScheduleActor = QStringLiteral("(directory schedule)");

class DirectorySchedule {
public:
    using Done = std::function<void(const SyncRun&)>;

    // `notice` takes a line for the administrator after each sync, on the
    // sync's thread; `now` is the clock (the system's when empty), read on
    // any thread.
    DirectorySchedule(const DirectorySettings& settings, StorageKind kind, const QString& target,
        std::function<void(const QString&)> notice, std::function<QDateTime()> now = {});
    // Waits for a sync under way, which the directory's time-out bounds; one
    // asked for and not yet begun is dropped.
    ~DirectorySchedule();
    DirectorySchedule(const DirectorySchedule&) = delete;
    DirectorySchedule& operator=(const DirectorySchedule&) = delete;

    // The first sync now, the next ones every interval.
    void start();
    // Starts a sync for `actor` from `address`; `done` is called on the
    // sync's thread when it ends. False when one is under way already.
    bool syncNow(SyncMode mode, const QString& actor, const QString& address, Done done = {});
    bool running() const;
    // The last sync's outcome, dry runs included; nullopt before the first.
    std::optional<SyncRun> last() const;
    const DirectorySettings& settings() const
    {
        return m_settings;
    }

private:
    void work();
    void finish(SyncRun run, const Done& done);

    DirectorySettings m_settings;
    StorageKind m_kind;
    QString m_target;
    std::function<void(const QString&)> m_notice;
    std::function<QDateTime()> m_now;
    std::unique_ptr<Storage> m_store; // used on m_thread only
    QTimer m_timer;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::function<void()> m_next; // the sync to run; under m_mutex
    bool m_stopping = false; // under m_mutex
    bool m_running = false; // under m_mutex
    std::optional<SyncRun> m_last; // under m_mutex
    std::thread m_thread; // last: it starts once the rest is made
};

} // namespace corvessa::server::directory
