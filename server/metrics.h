#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>

#include <QByteArray>
#include <QList>
#include <QString>

#include "server/storage.h"

namespace corvessa::server {

class HttpServer;

// Counters of the agents' side, written by the event loop's thread and read
// by the HTTP threads that answer /metrics: atomics only, no lock.
class ServerMetrics {
public:
    // The message types counted one by one; any other is "other".
    static constexpr std::array<int, 4> Types{13, 17, 18, 23};
    // Upper bounds of the latency histogram, in seconds.
    static constexpr std::array<double, 13> Bounds{
        0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};

    // `closeReasons` names each close reason by its number, as labels.
    explicit ServerMetrics(QList<QByteArray> closeReasons);

    void setConnectionsOpen(int open)
    {
        m_open.store(open, std::memory_order_relaxed);
    }
    void connectionAccepted()
    {
        m_accepted.fetch_add(1, std::memory_order_relaxed);
    }
    void connectionRefused()
    {
        m_refused.fetch_add(1, std::memory_order_relaxed);
    }
    void connectionClosed(int reason);
    // A request answered (or dropped on a store failure) `elapsed` after it was read.
    void requestHandled(int type, std::chrono::nanoseconds elapsed);
    void reportStored(bool duplicate)
    {
        (duplicate ? m_reportsDuplicate : m_reportsStored).fetch_add(1, std::memory_order_relaxed);
    }
    void storeError()
    {
        m_storeErrors.fetch_add(1, std::memory_order_relaxed);
    }

    // The Prometheus text exposition format (version 0.0.4).
    QByteArray prometheusText() const;

private:
    // The count is the buckets' sum, not kept apart: the two cannot differ.
    struct Histogram {
        std::array<std::atomic<quint64>, Bounds.size() + 1> buckets{};
        std::atomic<quint64> sumNanoseconds{0};
    };
    static int typeIndex(int type);

    QList<QByteArray> m_closeReasons;
    std::atomic<int> m_open{0};
    std::atomic<quint64> m_accepted{0};
    std::atomic<quint64> m_refused{0};
    std::unique_ptr<std::atomic<quint64>[]> m_closed;
    std::array<Histogram, Types.size() + 1> m_requests{};
    std::atomic<quint64> m_reportsStored{0};
    std::atomic<quint64> m_reportsDuplicate{0};
    std::atomic<quint64> m_storeErrors{0};
};

// "/metrics" from `metrics`, and "/healthz": 200 while the store answers a
// query on a connection of its own, 503 with the reason when it does not.
// Neither asks for a sign-in; they belong on an address of their own.
void InstallMetrics(HttpServer& http, const ServerMetrics& metrics, StorageKind kind, const QString& target);

} // namespace corvessa::server
