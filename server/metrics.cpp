#include "server/metrics.h"

#include <mutex>
#include <optional>

#include <sys/stat.h>

#include <QFile>

#include "server/httpserver.h"

namespace corvessa::server {

namespace {

QByteArray number(double value)
{
    return QByteArray::number(value, 'g', 10);
}

void describe(QByteArray& out, const char* name, const char* type, const char* help)
{
    out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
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
            if (m_file && (m_file->st_dev != now.st_dev || m_file->st_ino != now.st_ino))
                return {"its file was replaced", QStringLiteral("the store file %1 was replaced").arg(m_target)};
            if (!m_file)
                m_file = now;
        }
        if (!m_store) {
            std::unique_ptr<Storage> store = MakeStorage(m_kind);
            if (!store->open(m_target))
                return {"it cannot be opened", store->lastError()};
            // A write elsewhere holds the lock only briefly; do not hang on it.
            store->setBusyTimeout(1000);
            m_store = std::move(store);
        }
        if (m_store->query("SELECT 1 FROM users LIMIT 1", {}) == Storage::Status::Ok)
            return {};
        const QString error = m_store->lastError();
        m_store.reset();
        return {"it fails a query", error};
    }

    // Logs a problem once, not at every probe.
    void report(const Problem& problem)
    {
        const std::lock_guard lock(m_mutex);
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

ServerMetrics::ServerMetrics(QList<QByteArray> closeReasons)
    : m_closeReasons(std::move(closeReasons))
    , m_closed(new std::atomic<quint64>[size_t(m_closeReasons.size())])
{
    for (qsizetype i = 0; i < m_closeReasons.size(); ++i)
        m_closed[size_t(i)].store(0);
}

int ServerMetrics::typeIndex(int type)
{
    for (size_t i = 0; i < Types.size(); ++i)
        if (Types[i] == type)
            return int(i);
    return int(Types.size());
}

void ServerMetrics::connectionClosed(int reason)
{
    if (reason >= 0 && reason < m_closeReasons.size())
        m_closed[size_t(reason)].fetch_add(1, std::memory_order_relaxed);
}

void ServerMetrics::requestHandled(int type, std::chrono::nanoseconds elapsed)
{
    Histogram& histogram = m_requests[size_t(typeIndex(type))];
    const double seconds = std::chrono::duration<double>(elapsed).count();
    size_t bucket = 0;
    while (bucket < Bounds.size() && seconds > Bounds[bucket])
        ++bucket;
    histogram.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    histogram.sumNanoseconds.fetch_add(quint64(std::max<qint64>(elapsed.count(), 0)), std::memory_order_relaxed);
    histogram.count.fetch_add(1, std::memory_order_relaxed);
}

QByteArray ServerMetrics::prometheusText() const
{
    const auto read = [](const std::atomic<quint64>& value) { return value.load(std::memory_order_relaxed); };
    QByteArray out;
    describe(out, "corvessa_connections_open", "gauge", "Agent connections open now.");
    out += "corvessa_connections_open " + QByteArray::number(m_open.load(std::memory_order_relaxed)) + '\n';
    describe(out, "corvessa_connections_accepted_total", "counter", "Agent connections accepted.");
    out += "corvessa_connections_accepted_total " + QByteArray::number(read(m_accepted)) + '\n';
    describe(out, "corvessa_connections_refused_total", "counter",
        "Agent connections closed at once because the connection limit was reached.");
    out += "corvessa_connections_refused_total " + QByteArray::number(read(m_refused)) + '\n';
    describe(out, "corvessa_connections_closed_total", "counter", "Agent connections closed, by reason.");
    for (qsizetype i = 0; i < m_closeReasons.size(); ++i)
        out += "corvessa_connections_closed_total{reason=\"" + m_closeReasons[i] + "\"} "
            + QByteArray::number(read(m_closed[size_t(i)])) + '\n';

    const auto label
        = [](size_t index) { return index < Types.size() ? QByteArray::number(Types[index]) : QByteArray("other"); };
    describe(out, "corvessa_requests_total", "counter",
        "Requests handled, by message type (13 registration, 17 user look-up, 18 job report, 23 client notice).");
    for (size_t i = 0; i < m_requests.size(); ++i)
        out += "corvessa_requests_total{type=\"" + label(i) + "\"} " + QByteArray::number(read(m_requests[i].count))
            + '\n';
    describe(out, "corvessa_request_duration_seconds", "histogram",
        "From a request read in full to its reply written (a registration: after its commit).");
    for (size_t i = 0; i < m_requests.size(); ++i) {
        const Histogram& histogram = m_requests[i];
        const QByteArray type = "type=\"" + label(i) + '"';
        quint64 cumulative = 0;
        for (size_t b = 0; b < Bounds.size(); ++b) {
            cumulative += read(histogram.buckets[b]);
            out += "corvessa_request_duration_seconds_bucket{" + type + ",le=\"" + number(Bounds[b]) + "\"} "
                + QByteArray::number(cumulative) + '\n';
        }
        cumulative += read(histogram.buckets[Bounds.size()]);
        out += "corvessa_request_duration_seconds_bucket{" + type + ",le=\"+Inf\"} " + QByteArray::number(cumulative)
            + '\n';
        out += "corvessa_request_duration_seconds_sum{" + type + "} "
            + number(double(read(histogram.sumNanoseconds)) / 1e9) + '\n';
        out += "corvessa_request_duration_seconds_count{" + type + "} " + QByteArray::number(cumulative) + '\n';
    }
    describe(out, "corvessa_reports_stored_total", "counter", "Job reports stored.");
    out += "corvessa_reports_stored_total " + QByteArray::number(read(m_reportsStored)) + '\n';
    describe(out, "corvessa_reports_duplicate_total", "counter",
        "Job reports received again, acknowledged and not stored twice.");
    out += "corvessa_reports_duplicate_total " + QByteArray::number(read(m_reportsDuplicate)) + '\n';
    describe(out, "corvessa_store_errors_total", "counter", "Failures of the store (after its retries).");
    out += "corvessa_store_errors_total " + QByteArray::number(read(m_storeErrors)) + '\n';
    return out;
}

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
            return problem.isEmpty() ? HttpResponse::text(200, "ok\n")
                                     : HttpResponse::text(503, "the store does not answer: " + problem.reason + '\n');
        });
    });
}

} // namespace corvessa::server
