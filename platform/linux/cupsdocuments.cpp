/*
 * Counts a job's pages from its own documents on one background thread. The event side records
 * each job in m_jobs and pushes its id onto m_queue under m_mutex. run() pops ids, drops the lock,
 * fetches every document with CUPS-Get-Document over a fresh connection and streams it through
 * pagecount::CountPages. It then stores the result in the Job entry and wakes pages() through
 * m_changed. A job whose wait ran out, or that was forgotten while counting, is marked abandoned
 * and erased by the thread once its count ends, and m_cancel cuts fetches and counts short at
 * destruction.
 */
#include "platform/linux/cupsdocuments.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <cups/cups.h>

#include <QIODevice>

#include "platform/linux/ippdecode.h"

namespace corvessa::cups {

using Clock = std::chrono::steady_clock;

namespace {

// Connect timeout in milliseconds for each per-document connection made by count().
constexpr int ConnectTimeoutMs = 2000;
// What cupsd calls a queue without a driver: it runs no filter.
constexpr QByteArrayView RawMakeAndModel("Local Raw Printer");

// The document after a CUPS-Get-Document answer, as a stream.
class DocumentStream : public QIODevice {
public:
    // The http_t is not owned and must already be past cupsGetResponse. Opened unbuffered so each
    // read goes straight to cupsReadResponseData.
    explicit DocumentStream(http_t* http)
        : m_http(http)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    // Sequential, so readers get no size or seeking and must read the response body forward.
    bool isSequential() const override
    {
        return true;
    }
    bool atEnd() const override
    {
        return m_ended;
    }

protected:
    qint64 readData(char* data, qint64 size) override
    {
        if (m_ended)
            return 0;
        // Each call reads at most 1 MiB: a 4 MiB request gets up to 1048576 bytes, and the caller
        // reads again.
        const ssize_t got = cupsReadResponseData(m_http, data, size_t(std::min<qint64>(size, 1 << 20)));
        // Zero or less ends the stream for good: zero is end of data and returns 0, while a
        // negative result records libcups' error text and returns -1.
        if (got <= 0) {
            m_ended = true;
            if (got < 0)
                setErrorString(QString::fromUtf8(cupsLastErrorString()));
            return got < 0 ? -1 : 0;
        }
        return got;
    }
    qint64 writeData(const char*, qint64) override
    {
        return -1;
    }

private:
    http_t* m_http;
    bool m_ended = false;
};

// Passed to httpSetTimeout as user data; it lives on count()'s stack for one document only.
struct Deadline {
    Clock::time_point at;
    const std::atomic<bool>* cancelled;
};

// libcups calls this after each 0.2 s without data: 1 keeps waiting, 0 gives up, so a cancel or
// deadline is noticed within about 0.2 s.
int KeepWaiting(http_t*, void* data)
{
    const auto* deadline = static_cast<const Deadline*>(data);
    return Clock::now() < deadline->at && !deadline->cancelled->load() ? 1 : 0;
}

// Deleter for the unique_ptr in count(), so each early return closes the connection.
struct HttpCloser {
    void operator()(http_t* http) const
    {
        httpClose(http);
    }
};

} // namespace

DocumentCounter::DocumentCounter(DocumentCounterOptions options)
    : m_options(std::move(options))
    , m_connection(m_options.address)
{
    // Lets CountPages see the destructor's cancel and stop a count under way.
    m_options.budget.cancelled = &m_cancel;
    // Started last, once every member the thread reads is set up.
    m_thread = std::thread([this] { run(); });
}

DocumentCounter::~DocumentCounter()
{
    {
        // m_stop is set under the lock so both wait predicates see it.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    // Set outside the lock: it breaks a fetch or count that runs without m_mutex.
    m_cancel = true;
    m_changed.notify_all();
    m_thread.join();
}

// Reuses any entry already kept for jobId and resets done, so a skipped job can be queued again.
// Documents is at least 1.
void DocumentCounter::queue(const QByteArray& printerName, quint32 jobId, const JobFacts& facts, bool onlyIfRaw)
{
    Job& job = m_jobs[jobId];
    job.printerName = printerName;
    job.documents = std::max(1, facts.documents);
    job.format = facts.documentFormat;
    job.onlyIfRaw = onlyIfRaw;
    job.counting = true;
    job.done = false;
    job.queuedAt = Clock::now();
    m_queue.push_back(jobId);
    // trim() erases only entries that are not counting, so the entry just queued stays.
    trim();
    m_changed.notify_all();
}

void DocumentCounter::arrived(const QByteArray& printerName, quint32 jobId, const JobFacts& facts)
{
    std::lock_guard lock(m_mutex);
    // Only the first arrival queues the job, and then only for a count where cupsd will count
    // nothing.
    if (!m_jobs.count(jobId))
        queue(printerName, jobId, facts, true);
}

bool DocumentCounter::waitFor(std::unique_lock<std::mutex>& lock, quint32 jobId)
{
    const auto found = m_jobs.find(jobId);
    if (found == m_jobs.end())
        return false;
    // For example, with a fetchLimit of 5000 ms and a budget time of 10 s, the wait ends 15 s
    // after the job was queued. Returns false on stop, on a vanished entry or on timeout.
    const Clock::time_point deadline = found->second.queuedAt + m_options.budget.time + m_options.fetchLimit;
    m_changed.wait_until(lock, deadline, [&] {
        const auto job = m_jobs.find(jobId);
        return m_stop || job == m_jobs.end() || job->second.done;
    });
    const auto job = m_jobs.find(jobId);
    return job != m_jobs.end() && job->second.done;
}

std::optional<quint32> DocumentCounter::pages(
    const QByteArray& printerName, quint32 jobId, const JobFacts& facts, quint32 spoolerPages)
{
    std::unique_lock lock(m_mutex);
    const bool rawFormat = facts.documentFormat == CUPS_FORMAT_RAW;
    const auto raw = m_rawPrinters.find(printerName);
    // spoolerPages > 0 means cupsd counted something. If the queue is unknown or raw, the job is
    // counted, but at arrival only where cupsd would not.
    if (!m_jobs.count(jobId)) {
        // Its arrival went unseen (or it was counted by cupsd as expected).
        if (spoolerPages > 0 && !rawFormat && raw != m_rawPrinters.end() && !raw->second)
            return std::nullopt; // a queue with a driver: cupsd's count stands
        queue(printerName, jobId, facts, spoolerPages > 0);
    }
    if (!waitFor(lock, jobId)) {
        // Still counting past its budget: billed without it. The count
        // ends on its own budget and is then dropped.
        const auto found = m_jobs.find(jobId);
        if (found != m_jobs.end())
            found->second.abandoned = true;
        std::fprintf(stderr,
            "CorvessaPrinterMonitor: job %u on %s: its pages were not counted in time; the spooler's count stands\n",
            jobId, printerName.constData());
        return std::nullopt;
    }
    // A skipped job is queued again with onlyIfRaw false, forcing a real count.
    if (m_jobs[jobId].skipped && spoolerPages == 0) {
        // Not counted at arrival, since cupsd was expected to count it; it
        // did not: now, while cupsd still keeps the documents.
        queue(printerName, jobId, facts, false);
        if (!waitFor(lock, jobId)) {
            m_jobs[jobId].abandoned = true;
            return std::nullopt;
        }
    }
    const std::optional<quint32> result = m_jobs[jobId].pages;
    // Erased once read: each job's count is handed out once.
    m_jobs.erase(jobId);
    return result;
}

void DocumentCounter::forget(quint32 jobId)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_jobs.find(jobId);
    if (found == m_jobs.end())
        return;
    // A counting entry is left for run() to erase when its count ends.
    if (found->second.counting)
        found->second.abandoned = true;
    else
        m_jobs.erase(found);
}

void DocumentCounter::trim()
{
    // Jobs whose end never came (an event lost for good) go first.
    while (m_jobs.size() > m_options.remembered) {
        // std::map is ordered by job id, so this picks the lowest id not counting. If every entry
        // is counting, the loop stops and the map may exceed remembered.
        auto oldest
            = std::find_if(m_jobs.begin(), m_jobs.end(), [](const auto& entry) { return !entry.second.counting; });
        if (oldest == m_jobs.end())
            break;
        m_jobs.erase(oldest);
    }
}

void DocumentCounter::run()
{
    // Never a prompt for a password (libcups asks on the terminal by
    // default): a document that needs one is not counted.
    cupsSetPasswordCB2(
        [](const char*, http_t*, const char*, const char*, void*) -> const char* { return nullptr; }, nullptr);
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_stop)
            return;
        const quint32 jobId = m_queue.front();
        m_queue.pop_front();
        const auto found = m_jobs.find(jobId);
        // An entry erased meanwhile, by trim() or pages(), is passed over.
        if (found == m_jobs.end())
            continue;
        // Copied so its fields can be read after the lock is dropped.
        const Job job = found->second;
        lock.unlock();

        std::optional<quint32> pages;
        QString why;
        bool skipped = false;
        // rawPrinter() runs without the lock and may query cupsd.
        if (job.onlyIfRaw && job.format != CUPS_FORMAT_RAW && !rawPrinter(job.printerName))
            skipped = true; // cupsd will count it
        else
            pages = count(job.printerName, jobId, job.documents, &why);

        lock.lock();
        // Looked up again because the map may have changed while unlocked.
        const auto now = m_jobs.find(jobId);
        if (now == m_jobs.end())
            continue;
        if (now->second.abandoned) {
            m_jobs.erase(now); // nobody waits: its wait already said so, or it was cancelled
            continue;
        }
        // No message when stopping, since the failure then came from cancellation.
        if (!skipped && !pages && !m_stop) {
            std::fprintf(stderr,
                "CorvessaPrinterMonitor: job %u on %s: pages not counted from its documents (%s); the spooler's "
                "count stands\n",
                jobId, job.printerName.constData(), why.toUtf8().constData());
        }
        // Marks the result and wakes every waiter; waitFor checks done.
        now->second.counting = false;
        now->second.done = true;
        now->second.skipped = skipped;
        now->second.pages = pages;
        m_changed.notify_all();
    }
}

bool DocumentCounter::rawPrinter(const QByteArray& printerName)
{
    {
        std::lock_guard lock(m_mutex);
        const auto known = m_rawPrinters.find(printerName);
        // Served from the cache; a known answer is kept for the printer name for good.
        if (known != m_rawPrinters.end())
            return known->second;
    }
    static const char* const Wanted[] = {"printer-make-and-model"};
    ipp_t* request = Connection::NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, "printer-uri", PrinterUri(printerName));
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 1, nullptr, Wanted);
    Connection::Answer answer = m_connection.send(request, nullptr, m_options.fetchLimit);
    // A failed query is not cached.
    if (!answer.ok())
        return false; // asked again next time
    const bool raw = StringOf(answer.ipp.get(), "printer-make-and-model") == RawMakeAndModel;
    std::lock_guard lock(m_mutex);
    m_rawPrinters[printerName] = raw;
    return raw;
}

std::optional<quint32> DocumentCounter::count(const QByteArray& printerName, quint32 jobId, int documents, QString* why)
{
    qint64 total = 0;
    for (int number = 1; number <= documents; ++number) {
        // Each document gets its own deadline: fetchLimit plus the budget time from its start.
        Deadline deadline{Clock::now() + m_options.fetchLimit + m_options.budget.time, &m_cancel};
        std::unique_ptr<http_t, HttpCloser> http(httpConnect2(m_options.address.host.constData(),
            m_options.address.port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, ConnectTimeoutMs, nullptr));
        if (!http) {
            *why = QStringLiteral("cupsd not reached");
            return std::nullopt;
        }
        httpSetTimeout(http.get(), 0.2, &KeepWaiting, &deadline);
        Ipp request(Connection::NewRequest(IPP_OP_CUPS_GET_DOCUMENT, "printer-uri", PrinterUri(printerName)));
        ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", int(jobId));
        ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "document-number", number);
        // As cupsDoRequest does: a refusal for want of credentials is
        // answered once (on a local socket, with the peer's own).
        Ipp answer;
        // Up to three tries: stop if the request is not accepted, and retry only when no answer
        // came with HTTP 401.
        for (int attempt = 0; attempt < 3 && !answer; ++attempt) {
            if (cupsSendRequest(http.get(), request.get(), "/", 0) != HTTP_STATUS_CONTINUE)
                break;
            answer.reset(cupsGetResponse(http.get(), "/"));
            if (!answer && httpGetStatus(http.get()) != HTTP_STATUS_UNAUTHORIZED)
                break;
        }
        // IPP success codes end at successful-ok-events-complete; anything above is an error.
        if (!answer || ippGetStatusCode(answer.get()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
            *why = QStringLiteral("cupsd did not give document %1: %2")
                       .arg(number)
                       .arg(QString::fromUtf8(cupsLastErrorString()));
            return std::nullopt;
        }
        // Reads the document body that follows the IPP answer on the same connection.
        DocumentStream stream(http.get());
        const pagecount::Count counted = pagecount::CountPages(stream, m_options.budget);
        if (!counted.counted()) {
            *why = QStringLiteral("document %1 (%2): %3")
                       .arg(number)
                       .arg(pagecount::FormatName(counted.format), counted.why);
            return std::nullopt;
        }
        total += counted.total();
    }
    // Any failing document fails the job. For example, documents of 3 and 4 pages give 7, while a
    // total of 0 or one above INT32_MAX gives no count.
    if (total <= 0 || total > std::numeric_limits<qint32>::max()) {
        *why = QStringLiteral("no pages");
        return std::nullopt;
    }
    return quint32(total);
}

} // namespace corvessa::cups
