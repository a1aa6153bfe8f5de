#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>

#include "net/protocol.h"
#include "platform/spooler.h"

struct sqlite3;

namespace corvessa {

// Job reports the server has not acknowledged yet, oldest first, kept in a
// SQLite file so that they outlive the agent. Every entry is also held in
// memory: when the disk refuses a write, the entry still goes out while the
// agent runs. Nothing here throws.
class ReportOutbox {
public:
    struct Entry {
        qint64 sequence = 0; // names the entry in this run
        qint64 rowId = 0; // 0 while the entry is only in memory
        JobReport report; // userId -1: the user look-up is still owed
    };

    enum class Trouble {
        NotKept, // the file cannot be opened or written: entries live in memory only
        Damaged, // the file was damaged: set aside, readable entries kept
    };
    using TroubleHandler = std::function<void(Trouble trouble, const QString& detail)>;
    using Clock = std::function<QDateTime()>;

    // Opens (or creates) the file at `path`. An empty path keeps entries in
    // memory only, without complaint. `now` stamps entries and names a
    // damaged file set aside; none: the system clock.
    explicit ReportOutbox(QString path, TroubleHandler onTrouble = {}, Clock now = {});
    ~ReportOutbox();
    ReportOutbox(const ReportOutbox&) = delete;
    ReportOutbox& operator=(const ReportOutbox&) = delete;

    bool isEmpty() const
    {
        return m_entries.empty();
    }
    qsizetype size() const
    {
        return qsizetype(m_entries.size());
    }
    // Entries not written to the file (disk full, file unusable).
    qsizetype memoryOnlyCount() const;
    const QString& path() const
    {
        return m_path;
    }
    // The file is open and in use.
    bool isDurable() const
    {
        return m_db != nullptr;
    }

    const Entry* oldest() const
    {
        return m_entries.empty() ? nullptr : &m_entries.front();
    }
    // Appends a report; returns its sequence.
    qint64 add(const JobReport& report);
    // The user the look-up found for an entry.
    void setUser(qint64 sequence, qint64 userId);
    // Drops an entry: acknowledged, or refused for good.
    void remove(qint64 sequence);

    // The same file keeps which jobs the agent has taken in and not yet
    // settled (reported, put in line here, or found not to be reported), so
    // that a restarted agent can pick up the jobs it did not finish and the
    // ones that went by while it was not running. Best effort: without the
    // file only this knowledge is lost, never a waiting report.
    struct JobStart {
        QDate date;
        QTime time;
        // The report's DataInizio, OraInizio and Host as first built: a
        // report sent again after a restart (under another locale, say)
        // names the same job. Empty when an older version took it in.
        QByteArray dateText;
        QByteArray timeText;
        QByteArray host;
    };
    // Where the previous run stopped, as read when the file was opened.
    ResumePoints resumePoints() const;
    // Since when jobs on a printer without a resume point are news: the
    // start of the first run that used this file (no job was taken in from
    // such a printer since, or it would have one), else `thisStart`, which
    // is then kept.
    QDateTime newsSince(const QDateTime& thisStart);
    // The start the previous run recorded for a job it did not settle; given
    // once, so that a reused job number later counts as a new job.
    std::optional<JobStart> takeEarlierStart(const QByteArray& printer, quint32 jobId);
    void jobTakenIn(const QByteArray& printer, quint32 jobId, const JobStart& start);
    void jobSettled(const QByteArray& printer, quint32 jobId);
    // Unsettled jobs older than this are forgotten when the file is opened
    // (cancelled jobs are never settled).
    static constexpr int UnsettledKeepDays = 7;

private:
    bool open();
    void close();
    bool setUp();
    // Brings a file of schema `version` (0: new) up to date.
    bool migrate(qint64 version);
    bool exec(const char* sql);
    QString lastError() const;
    bool insert(Entry& entry);
    void persistPending();
    void deleteStale();
    void load();
    void salvageAndSetAside(const QString& reason);
    void takeAtFront(std::vector<Entry>& rows);
    void loadProgress();
    void trouble(Trouble trouble, const QString& detail);
    std::deque<Entry>::iterator find(qint64 sequence);

    QString m_path;
    TroubleHandler m_onTrouble;
    Clock m_now;
    sqlite3* m_db = nullptr;
    std::deque<Entry> m_entries;
    std::deque<qint64> m_staleRows; // acknowledged, yet still in the file
    qint64 m_nextSequence = 1;
    std::map<QByteArray, quint32> m_lastJobs; // as read at start
    std::map<std::pair<QByteArray, quint32>, JobStart> m_unsettled; // as read at start
    bool m_notKeptReported = false;
    bool m_retryOpen = true;
};

} // namespace corvessa
