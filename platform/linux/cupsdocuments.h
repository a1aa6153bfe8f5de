#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <QByteArray>
#include <QString>

#include "pagecount/pagecount.h"
#include "platform/linux/cupsconnection.h"
#include "platform/linux/cupsevents.h"

// Pages counted from a job's own documents, for the jobs cupsd counts none
// of: a raw queue passes documents to the printer unfiltered, and so no
// filter reports a page. The documents are fetched with CUPS-Get-Document
// (cupsd gives them to their owner and keeps them a while after the end)
// and counted on a thread of their own, streamed, within a budget.
namespace corvessa::cups {

struct DocumentCounterOptions {
    ServerAddress address;
    pagecount::Budget budget;
    // Beyond the count's budget: connecting and asking for each document.
    std::chrono::milliseconds fetchLimit{5000};
    // Jobs remembered at most (ended ones are forgotten first).
    std::size_t remembered = 256;
};

class DocumentCounter : public DocumentPages {
public:
    explicit DocumentCounter(DocumentCounterOptions options);
    ~DocumentCounter() override;
    DocumentCounter(const DocumentCounter&) = delete;
    DocumentCounter& operator=(const DocumentCounter&) = delete;

    void arrived(const QByteArray& printerName, quint32 jobId, const JobFacts& facts) override;
    std::optional<quint32> pages(
        const QByteArray& printerName, quint32 jobId, const JobFacts& facts, quint32 spoolerPages) override;
    void forget(quint32 jobId) override;

private:
    struct Job {
        QByteArray printerName;
        int documents = 1;
        QByteArray format; // document-format-supplied
        bool onlyIfRaw = false; // counted at arrival only where cupsd will count nothing
        bool counting = false; // queued or under way
        bool done = false;
        bool skipped = false; // done without a count: cupsd was expected to count
        bool abandoned = false; // nobody waits for it any more
        std::optional<quint32> pages; // per copy of the job; nullopt: cannot tell
        std::chrono::steady_clock::time_point queuedAt;
    };
    // m_mutex held.
    void queue(const QByteArray& printerName, quint32 jobId, const JobFacts& facts, bool onlyIfRaw);
    // Until the job's count is done or past its budget; false then. Holds
    // `lock` (on m_mutex) again on return.
    bool waitFor(std::unique_lock<std::mutex>& lock, quint32 jobId);
    void run();
    // On the counting thread, without the lock.
    bool rawPrinter(const QByteArray& printerName);
    std::optional<quint32> count(const QByteArray& printerName, quint32 jobId, int documents, QString* why);
    void trim(); // m_mutex held

    DocumentCounterOptions m_options;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<quint32, Job> m_jobs; // guarded by m_mutex
    std::deque<quint32> m_queue; // guarded by m_mutex
    std::map<QByteArray, bool> m_rawPrinters; // guarded by m_mutex
    Connection m_connection; // counting thread only
    bool m_stop = false; // guarded by m_mutex
    std::atomic<bool> m_cancel{false};
    std::thread m_thread;
};

} // namespace corvessa::cups
