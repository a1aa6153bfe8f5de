/*
 * Renders the server's counters as Prometheus text and installs two HTTP routes: /metrics, which
 * serializes a ServerMetrics, and /healthz, which asks a HealthProbe. Callers bump the counters
 * through relaxed atomics, and prometheusText() reads each histogram once so that a type's count
 * and its buckets agree. The probe keeps its own store connection and the SQLite file's identity
 * behind a mutex, so concurrent health checks take turns through check() and report(). Both routes
 * go through onlyGet, which refuses other methods and marks every answer as not to be cached.
 */
#include "server/metrics.h"

#include <mutex>
#include <optional>

#include <sys/stat.h>

#include <QFile>

#include "server/httpserver.h"

namespace corvessa::server {

namespace {

// Uses 'g' with 10 significant digits, so 0.0005 prints as "0.0005" and 2.5 as "2.5", which keeps
// the le labels short and the same on every scrape.
QByteArray number(double value)
{
    return QByteArray::number(value, 'g', 10);
}

// Writes the HELP and TYPE lines that must come before a metric's samples; `name` is the base
// name, without labels.
void describe(QByteArray& out, const char* name, const char* type, const char* help)
{
    out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

// One sample line: the series (a name, with its labels if any) and its value.
void sample(QByteArray& out, const QByteArray& series, const QByteArray& value)
{
    out += series + ' ' + value + '\n';
}

// The counter form turns the value into decimal text first.
void sample(QByteArray& out, const QByteArray& series, quint64 value)
{
    sample(out, series, QByteArray::number(value));
}

// Answers /healthz on a store connection of its own, opened when first
// needed and again after a failure. Health checks may come several at once.
class HealthProbe {
public:
    HealthProbe(StorageKind kind, QString target)
        : m_kind(kind)
        , m_target(std::move(target))
    {
    }

    // Empty when the store answers, else why not: a reason fit for anyone
    // who can reach /healthz (no paths, no store text), and the whole of it
    // for the log.
    struct Problem {
        QByteArray reason;
        QString detail;
        bool isEmpty() const
        {
            return reason.isEmpty();
        }
    };
    // Holds the mutex for the whole probe so that the cached connection and the recorded file
    // identity never change under another check. The order matters: the file is checked first,
    // then the connection is opened, then the query runs.
    Problem check()
    {
        const std::lock_guard lock(m_mutex);
        // An SQLite file removed or replaced under a running server still
        // answers through the descriptors open on it, while what it stores
        // is lost: not healthy.
        if (m_kind == StorageKind::Sqlite) {
            struct stat now = {};
            if (::stat(QFile::encodeName(m_target).constData(), &now) != 0)
                return {"its file is gone", QStringLiteral("the store file %1 is gone").arg(m_target)};
            // Device and inode are compared with those recorded at the first check; a file
            // replaced by a rename gets a new inode, so st_ino differs even though the path is the
            // same.
            if (m_file && (m_file->st_dev != now.st_dev || m_file->st_ino != now.st_ino))
                return {"its file was replaced", QStringLiteral("the store file %1 was replaced").arg(m_target)};
            // The identity is recorded only once, at the first check that finds the file.
            if (!m_file)
                m_file = now;
        }
        // The connection is opened lazily; if opening fails nothing is cached, so the next check
        // tries again.
        if (!m_store) {
            std::unique_ptr<Storage> store = MakeStorage(m_kind);
            if (!store->open(m_target))
                return {"it cannot be opened", store->lastError()};
            // A write elsewhere holds the lock only briefly; do not hang on it.
            store->setBusyTimeout(1000);
            m_store = std::move(store);
        }
        // Any status other than Ok counts as a failure.
        if (m_store->query("SELECT 1 FROM users LIMIT 1", {}) == Storage::Status::Ok)
            return {};
        const QString error = m_store->lastError();
        // Dropping the connection makes the next check open a fresh one rather than reuse a broken
        // one.
        m_store.reset();
        return {"it fails a query", error};
    }

    // Logs a problem once, not at every probe.
    void report(const Problem& problem)
    {
        const std::lock_guard lock(m_mutex);
        // A healthy result has an empty detail, so a recovery sets m_logged back to empty, and the
        // same problem coming back later is logged again.
        if (problem.detail == m_logged)
            return;
        m_logged = problem.detail;
        if (!problem.isEmpty())
            qWarning("healthz: %s", qUtf8Printable(problem.detail));
    }

private:
    std::mutex m_mutex;
    StorageKind m_kind;
    QString m_target;
    std::unique_ptr<Storage> m_store;
    // The SQLite file as first seen.
    std::optional<struct stat> m_file;
    QString m_logged;
};

// HEAD is answered the same way as GET; any other method gets a 405 with an Allow header, and that
// refusal does not carry Cache-Control.
HttpResponse onlyGet(const HttpRequest& request, const std::function<HttpResponse()>& answer)
{
    if (request.method != "GET" && request.method != "HEAD") {
        HttpResponse refused = HttpResponse::text(405, "GET or HEAD only\n");
        refused.addHeader("Allow", "GET, HEAD");
        return refused;
    }
    HttpResponse response = answer();
    response.addHeader("Cache-Control", "no-store");
    return response;
}

} // namespace

// There is one counter per close reason, sized from the list. The counters are zeroed one by one
// because the array is allocated without an initializer.
ServerMetrics::ServerMetrics(QList<QByteArray> closeReasons)
    : m_closeReasons(std::move(closeReasons))
    , m_closed(new std::atomic<quint64>[size_t(m_closeReasons.size())])
{
    for (qsizetype i = 0; i < m_closeReasons.size(); ++i)
        m_closed[size_t(i)].store(0);
}

// Searches linearly; an unknown type maps to Types.size(), the "other" slot. For example, 99 maps
// to 4.
int ServerMetrics::typeIndex(int type)
{
    for (size_t i = 0; i < Types.size(); ++i)
        if (Types[i] == type)
            return int(i);
    return int(Types.size());
}

void ServerMetrics::connectionClosed(int reason)
{
    // A reason outside the list is dropped without being counted.
    if (reason >= 0 && reason < m_closeReasons.size())
        m_closed[size_t(reason)].fetch_add(1, std::memory_order_relaxed);
}

void ServerMetrics::requestHandled(int type, std::chrono::nanoseconds elapsed)
{
    Histogram& histogram = m_requests[size_t(typeIndex(type))];
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Picks the first bound not below the duration. For example, 0.003 s passes 0.0005, 0.001 and
    // 0.0025 and stops at index 3 (le 0.005); anything over 5 s lands at index 13, the +Inf slot.
    // Each bucket counts only its own range; the counts are made cumulative in prometheusText().
    size_t bucket = 0;
    while (bucket < Bounds.size() && seconds > Bounds[bucket])
        ++bucket;
    histogram.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    // A negative duration still counts in bucket 0 but adds nothing to the sum.
    histogram.sumNanoseconds.fetch_add(quint64(std::max<qint64>(elapsed.count(), 0)), std::memory_order_relaxed);
}

QByteArray ServerMetrics::prometheusText() const
{
    const auto read = [](const std::atomic<quint64>& value) { return value.load(std::memory_order_relaxed); };
    QByteArray out;
    describe(out, "corvessa_connections_open", "gauge", "Agent connections open now.");
    sample(out, "corvessa_connections_open", QByteArray::number(m_open.load(std::memory_order_relaxed)));
    describe(out, "corvessa_connections_accepted_total", "counter", "Agent connections accepted.");
    sample(out, "corvessa_connections_accepted_total", read(m_accepted));
    describe(out, "corvessa_connections_refused_total", "counter",
        "Agent connections closed at once because the connection limit was reached.");
    sample(out, "corvessa_connections_refused_total", read(m_refused));
    describe(out, "corvessa_connections_closed_total", "counter", "Agent connections closed, by reason.");
    for (qsizetype i = 0; i < m_closeReasons.size(); ++i)
        sample(
            out, "corvessa_connections_closed_total{reason=\"" + m_closeReasons[i] + "\"}", read(m_closed[size_t(i)]));

    const auto label
        = [](size_t index) { return index < Types.size() ? QByteArray::number(Types[index]) : QByteArray("other"); };
    // Each type's buckets read once: its count is their sum, in both places.
    std::array<std::array<quint64, Bounds.size() + 1>, Types.size() + 1> buckets{};
    std::array<quint64, Types.size() + 1> counts{};
    for (size_t i = 0; i < m_requests.size(); ++i)
        for (size_t b = 0; b <= Bounds.size(); ++b)
            counts[i] += (buckets[i][b] = read(m_requests[i].buckets[b]));
    describe(out, "corvessa_requests_total", "counter",
        "Requests handled, by message type (13 registration, 17 user look-up, 18 job report, 23 client notice).");
    for (size_t i = 0; i < m_requests.size(); ++i)
        sample(out, "corvessa_requests_total{type=\"" + label(i) + "\"}", counts[i]);
    describe(out, "corvessa_request_duration_seconds", "histogram",
        "From a request read in full to its reply written (a registration: after its commit).");
    // Prometheus buckets are cumulative, so each le count adds up every range below it; the +Inf
    // bucket ends equal to the type's count.
    for (size_t i = 0; i < m_requests.size(); ++i) {
        const QByteArray type = "type=\"" + label(i) + '"';
        quint64 cumulative = 0;
        for (size_t b = 0; b <= Bounds.size(); ++b) {
            cumulative += buckets[i][b];
            const QByteArray bound = b < Bounds.size() ? number(Bounds[b]) : QByteArray("+Inf");
            sample(out, "corvessa_request_duration_seconds_bucket{" + type + ",le=\"" + bound + "\"}", cumulative);
        }
        sample(out, "corvessa_request_duration_seconds_sum{" + type + '}',
            number(double(read(m_requests[i].sumNanoseconds)) / 1e9));
        sample(out, "corvessa_request_duration_seconds_count{" + type + '}', counts[i]);
    }
    describe(out, "corvessa_reports_stored_total", "counter", "Job reports stored.");
    sample(out, "corvessa_reports_stored_total", read(m_reportsStored));
    describe(out, "corvessa_reports_duplicate_total", "counter",
        "Job reports received again, acknowledged and not stored twice.");
    sample(out, "corvessa_reports_duplicate_total", read(m_reportsDuplicate));
    describe(out, "corvessa_store_errors_total", "counter", "Failures of the store (after its retries).");
    sample(out, "corvessa_store_errors_total", read(m_storeErrors));
    return out;
}

// The /metrics route holds `metrics` by reference, so it must outlive the routes. The shared probe
// is copied into its lambda and lives as long as that route.
void InstallMetrics(HttpServer& http, const ServerMetrics& metrics, StorageKind kind, const QString& target)
{
    http.route("/metrics", [&metrics](const HttpRequest& request) {
        return onlyGet(request, [&] {
            HttpResponse response;
            response.contentType = "text/plain; version=0.0.4; charset=utf-8";
            response.body = metrics.prometheusText();
            return response;
        });
    });
    auto probe = std::make_shared<HealthProbe>(kind, target);
    http.route("/healthz", [probe](const HttpRequest& request) {
        return onlyGet(request, [&] {
            const HealthProbe::Problem problem = probe->check();
            probe->report(problem);
            // Only the short reason goes into the body; the detail goes only to the log.
            return problem.isEmpty() ? HttpResponse::text(200, "ok\n")
                                     : HttpResponse::text(503, "the store does not answer: " + problem.reason + '\n');
        });
    });
}

} // namespace corvessa::server
