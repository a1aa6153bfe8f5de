#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include <QList>

#include "platform/spooler.h"

namespace corvessa::test {

// What happened to the fake's handles, in order, across all printers.
struct FakeSpoolerLog {
    std::mutex mutex;
    QList<QByteArray> events; // "open P", "first P", "closeNotification P", "closePrinter P", "next P"
    void add(const QByteArray& event);
    QList<QByteArray> snapshot();
    int count(const QByteArray& event);
};

// One printer of the fake: a queue of notifications the test feeds.
struct FakePrinter {
    PrinterInfo2 info;
    bool opens = true; // false: openPrinter gives nullptr
    bool notifies = true; // false: findFirstChangeNotification gives nullptr
    std::mutex mutex;
    std::deque<std::optional<ChangeNotification>> pending; // nullopt: findNext fails for that one
    int wakeFd = -1; // eventfd, readable while something is pending
    std::atomic<int> waitsReturned{0};

    FakePrinter();
    ~FakePrinter();
    void push(const ChangeNotification& notification);
    void pushFailure(); // a wake-up whose findNext fails
    // Blocks until the printer's worker has begun its `count`-th wait;
    // false when `limit` passes first. A worker that begins a wait is done
    // with every wake-up before it: what they gave is queued.
    bool waitForWaitsBegun(int count, std::chrono::milliseconds limit);
    // Told by the fake's wait() as it begins.
    void beginWait();

private:
    int m_waitsBegun = 0; // guarded by mutex
    std::condition_variable m_waitBegun;
};

class FakeSpooler final : public Spooler {
public:
    QList<std::shared_ptr<FakePrinter>> printers;
    std::shared_ptr<FakeSpoolerLog> log = std::make_shared<FakeSpoolerLog>();

    // What the engine said about where an earlier run stopped.
    std::optional<ResumePoints> resumed;

    std::shared_ptr<FakePrinter> addPrinter(const QByteArray& name);
    // The point given by newsSince().
    std::optional<QDateTime> since;
    void newsSince(const QDateTime& point) override
    {
        since = point;
    }
    void resumeFrom(ResumePoints points) override
    {
        resumed = std::move(points);
    }
    int printerCount() override;
    std::unique_ptr<SpoolerPrinter> openPrinter(int index) override;
};

} // namespace corvessa::test
