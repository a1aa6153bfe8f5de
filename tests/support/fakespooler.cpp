/*
 * Fakes the print spooler for tests. FakeSpooler hands out FakeOpenPrinter handles over
 * FakePrinter records the test keeps, each handle gives a FakeNotification, and every open, first,
 * next and close is appended to one shared FakeSpoolerLog. The test feeds a printer through push()
 * or pushFailure(): each queues one entry and adds one to the printer's eventfd. The
 * notification's wait() sleeps on that eventfd and the stop signal, and findNext() takes one count
 * and one queued entry. waitForWaitsBegun() lets the test thread keep step with the worker that
 * calls wait().
 */
#include "tests/support/fakespooler.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace corvessa::test {

void FakeSpoolerLog::add(const QByteArray& event)
{
    std::lock_guard lock(mutex);
    events.append(event);
}

QList<QByteArray> FakeSpoolerLog::snapshot()
{
    std::lock_guard lock(mutex);
    return events;
}

int FakeSpoolerLog::count(const QByteArray& event)
{
    std::lock_guard lock(mutex);
    return int(events.count(event));
}

FakePrinter::FakePrinter()
    : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE))
{
}

FakePrinter::~FakePrinter()
{
    ::close(wakeFd);
}

void FakePrinter::push(const ChangeNotification& notification)
{
    {
        // The entry is queued before the counter goes up, so a wait woken by the write finds it
        // already there.
        std::lock_guard lock(mutex);
        pending.emplace_back(notification);
    }
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
}

bool FakePrinter::waitForWaitsBegun(int count, std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex);
    // The predicate is checked under the mutex, so waits begun before this call count too; false
    // when `limit` passes with fewer than `count` begun.
    return m_waitBegun.wait_for(lock, limit, [&] { return m_waitsBegun >= count; });
}

void FakePrinter::beginWait()
{
    {
        std::lock_guard lock(mutex);
        ++m_waitsBegun;
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    m_waitBegun.notify_all();
}

void FakePrinter::pushFailure()
{
    {
        std::lock_guard lock(mutex);
        // An empty entry makes the findNext() that takes it return false.
        pending.emplace_back(std::nullopt);
    }
    const quint64 one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
}

namespace {

class FakeNotification final : public PrinterChangeNotification {
public:
    FakeNotification(std::shared_ptr<FakePrinter> printer, std::shared_ptr<FakeSpoolerLog> log)
        : m_printer(std::move(printer))
        , m_log(std::move(log))
    {
    }
    ~FakeNotification() override
    {
        m_log->add("closeNotification " + m_printer->info.printerName);
    }

    // Sleeps on the printer's eventfd and the stop signal together.
    WaitResult wait(const StopSignal& stop) override
    {
        // Counted before polling: a test that saw the nth wait begin knows every earlier wake-up
        // has been taken by findNext().
        m_printer->beginWait();
        pollfd fds[2] = {{stop.descriptor(), POLLIN, 0}, {m_printer->wakeFd, POLLIN, 0}};
        for (;;) {
            // No timeout: it sleeps until stop or a wake-up, and a failed poll is simply retried.
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0)
                continue;
            ++m_printer->waitsReturned;
            // Stop is checked first, so when both fds are readable the result is Stopped.
            if (fds[0].revents & POLLIN)
                return WaitResult::Stopped;
            if (fds[1].revents & POLLIN)
                return WaitResult::Changed;
        }
    }

    bool findNext(ChangeNotification& out) override
    {
        quint64 value = 0;
        // Takes one from the counter; the read's result is ignored, so at zero it goes on to the
        // queue regardless.
        [[maybe_unused]] const ssize_t got = ::read(m_printer->wakeFd, &value, sizeof value);
        m_log->add("next " + m_printer->info.printerName);
        std::lock_guard lock(m_printer->mutex);
        // An empty queue also gives false, as a failure entry does.
        if (m_printer->pending.empty())
            return false;
        const std::optional<ChangeNotification> next = m_printer->pending.front();
        m_printer->pending.pop_front();
        if (!next)
            return false;
        out = *next;
        return true;
    }

private:
    std::shared_ptr<FakePrinter> m_printer;
    std::shared_ptr<FakeSpoolerLog> m_log;
};

class FakeOpenPrinter final : public SpoolerPrinter {
public:
    FakeOpenPrinter(std::shared_ptr<FakePrinter> printer, std::shared_ptr<FakeSpoolerLog> log)
        : m_printer(std::move(printer))
        , m_log(std::move(log))
    {
        m_log->add("open " + m_printer->info.printerName);
    }
    ~FakeOpenPrinter() override
    {
        m_log->add("closePrinter " + m_printer->info.printerName);
    }
    const PrinterInfo2& info() const override
    {
        return m_printer->info;
    }
    std::unique_ptr<PrinterChangeNotification> findFirstChangeNotification() override
    {
        m_log->add("first " + m_printer->info.printerName);
        // With `notifies` false the call is still logged as "first", but no notification is made.
        if (!m_printer->notifies)
            return nullptr;
        return std::make_unique<FakeNotification>(m_printer, m_log);
    }

private:
    std::shared_ptr<FakePrinter> m_printer;
    std::shared_ptr<FakeSpoolerLog> m_log;
};

} // namespace

std::shared_ptr<FakePrinter> FakeSpooler::addPrinter(const QByteArray& name)
{
    auto printer = std::make_shared<FakePrinter>();
    // For example, "Office" gets "port:Office", an empty third field and "Office-share".
    printer->info = {name, "port:" + name, QByteArray(), name + "-share"};
    printers.append(printer);
    return printer;
}

int FakeSpooler::printerCount()
{
    return int(printers.size());
}

std::unique_ptr<SpoolerPrinter> FakeSpooler::openPrinter(int index)
{
    // at() expects `index` within the printers added; no handle is made and nothing is logged when
    // `opens` is false.
    const std::shared_ptr<FakePrinter>& printer = printers.at(index);
    if (!printer->opens)
        return nullptr;
    return std::make_unique<FakeOpenPrinter>(printer, log);
}

} // namespace corvessa::test
