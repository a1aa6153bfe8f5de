#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QLocale>
#include <QObject>
#include <QTime>
#include <QTimeZone>

#include "common/timeformats.h"
#include "common/timer.h"
#include "monitor/exchangequeue.h"
#include "monitor/printersmonitor.h"
#include "monitor/reportoutbox.h"

// The job engine: turns the printer monitor's events into the job list and
// into the server's user look-ups (17) and job reports (18).
namespace corvessa {

// One print job as the engine keeps it. Texts are Windows-1252 bytes.
struct Job {
    qint32 jobId = 0;
    QTime startTime;
    QDate startDate;
    QByteArray document;
    QByteArray displayUser;
    QByteArray printerName;
    QByteArray host;
    bool color = false;
    qint32 userId = -1;
    qint32 pages = 0;
    quint8 state = JobStates::None;
    // The look-up failed in transport: it is done again before the report.
    bool lookupOwed = false;
    // The report's DataInizio and OraInizio, written once when the job is
    // taken in: every report of the job, resent or sent after a restart,
    // carries the same texts, so the server recognises it.
    QByteArray startDateText;
    QByteArray startTimeText;
};

// What the engine needs from outside; tests give their own.
struct EngineServices {
    using Reply = ExchangeReply;
    // Starts one request to the server; the reply comes later through
    // `done` (see ExchangeFunction). None: the engine asks nothing.
    ExchangeFunction exchange;
    // How many exchanges may run at once; the rest wait in line, in the
    // order they were asked for.
    int exchangesAtOnce = 8;
    // Host name of a numeric IPv4 or IPv6 address ("192.168.1.20",
    // "2001:db8::5"), "" when none.
    std::function<QByteArray(const QByteArray& address)> resolveAddress;
    std::function<QByteArray()> localHostName;
    std::function<QDateTime()> now;
    // When the agent started; jobs made since are news even when they came
    // before the engine (while dialogs or a slow server held the start-up).
    // Invalid: when the engine is made.
    QDateTime started;
    // The zone job start times are shown and reported in, when the spooler
    // gives them (it gives them in UTC).
    QTimeZone timeZone = QTimeZone::systemTimeZone();
    // Shows (agent) or records (server) a server's refusal of a report.
    std::function<void(const QByteArray& text, int kind)> reportError;
    TimeFormats timeFormats;
    QLocale locale = QLocale::system();
    // The printers; none: the engine works without job events.
    std::shared_ptr<Spooler> spooler;
    // The file that keeps reports the server has not acknowledged; "" keeps
    // them in memory only. None: a transport failure is shown like a
    // refusal, and the report is gone.
    std::optional<QString> outboxPath;
    // How often waiting reports are offered again. After a pass that fails,
    // the next comes sooner: after retryDelayMs, doubling up to the interval.
    int resendIntervalMs = 60000;
    int retryDelayMs = 5000;
    // Makes the resend timer; none: a QTimer in the engine's thread.
    TimerFactory makeTimer;
    // Trouble with keeping waiting reports, in the user's language.
    std::function<void(const QString& text)> notice;

    // The running system: ServerExchange, the system resolver and clock.
    static EngineServices system();
};

class JobEngine final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(JobEngine)

public:
    JobEngine(qint32 mode, QByteArray serverName, EngineServices services);
    ~JobEngine() override;

    const std::vector<Job>& Jobs() const
    {
        return m_jobs;
    }
    PrintersMonitor* Monitor() const
    {
        return m_monitor.get();
    }
    qint32 Mode() const
    {
        return m_mode;
    }
    qint32 LastFinishedJobId() const
    {
        return m_lastFinishedJobId;
    }
    const QByteArray& ServerName() const
    {
        return m_serverName;
    }
    // The record the latest handled event added or changed, -1 for none;
    // lets the view redraw one row instead of all.
    int LastChangedIndex() const
    {
        return m_lastChanged;
    }

    // Called with the engine after every handled event and whenever a
    // reply changes the list.
    std::function<void(JobEngine* sender)> OnChange;

    // Neither waits: the job's look-up or report is put in line and the
    // reply handled when it comes.
    void HandleNewJob(const JobInformation& aJobinformation);
    void HandleJobComplete(const JobInformation& aJobinformation);
    // Sends the report, or puts it in line in the outbox; `settled` runs
    // once it is acknowledged, refused or in line.
    void SendJobReport(const Job& job, std::function<void()> settled = {});
    // The first record with this JobId, or -1; answered from an index.
    int IndexOfJob(qint32 jobId) const;

    // Sends waiting reports, oldest first, one after the other, until one
    // fails in transport. Called when the server answers again and by a timer.
    void ResendOutbox();
    const ReportOutbox* Outbox() const
    {
        return m_outbox.get();
    }

private:
    // A job taken in whose look-up has not come back yet. Jobs join the list
    // in the order they came, each once its own look-up and every earlier
    // one have been answered; a completion that comes meanwhile is held here.
    struct Arrival {
        Job job;
        bool answered = false;
        ExchangeReply reply;
        std::optional<JobInformation> completion;
    };

    void changed();
    void lookedUp(Arrival& arrival, const ExchangeReply& reply);
    void joinArrivals();
    void join(Arrival arrival);
    Arrival* arrivalOf(qint32 jobId);
    void settle(const QByteArray& printerName, quint32 jobId);
    void sendReports();
    void keepUnsentReports();
    void refusedThen(const QByteArray& error, std::function<void()> next);
    void resendNext();
    void sendWaiting(qint64 sequence, const JobReport& report);
    void endPass();
    void queueReport(const JobReport& report, int index);
    void scheduleResend();
    void retryLater();
    int resendInterval() const;
    int firstRetryDelay() const;
    void outboxTrouble(ReportOutbox::Trouble trouble, const QString& detail);

    qint32 m_mode;
    QByteArray m_serverName;
    EngineServices m_services;
    std::vector<Job> m_jobs;
    QHash<qint32, int> m_firstIndex; // JobId -> index of its first record
    qint32 m_lastFinishedJobId = -1;
    int m_lastChanged = -1;
    // A completed job's report that has not gone out or into the outbox yet.
    struct PendingReport {
        JobReport report;
        int index = -1;
        bool lookupOwed = false;
        std::function<void()> settled;
    };

    std::deque<std::unique_ptr<Arrival>> m_arrivals;
    QHash<qint32, int> m_arriving; // JobId -> arrivals with it
    bool m_joining = false;
    std::deque<PendingReport> m_reports;
    std::optional<PendingReport> m_onTheWay;
    std::unique_ptr<ReportOutbox> m_outbox;
    std::unique_ptr<Timer> m_resendTimer;
    bool m_resending = false;
    bool m_resendRequested = false;
    int m_retryDelayMs = 0;
    QHash<qint64, int> m_outboxRecords; // outbox sequence -> list index, this run
    std::unique_ptr<PrintersMonitor> m_monitor;
    // Last: goes first, so no reply reaches what is already gone.
    std::unique_ptr<ExchangeQueue> m_exchanges;
};

} // namespace corvessa
