// A burst of jobs while the server is slow: 5,000 jobs arrive while each
// exchange takes 4 s. No handler waits for the server, so none runs inside
// another; the events must be dispatched in the order they came, and every
// job must be reported once the server is fast again. Prints the peak
// memory (lines starting "slowserver:").
#include <algorithm>
#include <cstdio>

#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include "i18n/messagetable.h"
#include "monitor/jobengine.h"
#include "net/protocol.h"
#include "net/serverexchange.h"
#include "tests/support/eventloop.h"
#include "tests/support/fakespooler.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

// A server in this thread that answers every request after `delayMs`:
// look-ups with a user, reports with an acknowledgement. It counts the
// reports per job.
class SlowServer : public QObject {
public:
    SlowServer()
    {
        QObject::connect(&m_listener, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_listener.nextPendingConnection())
                serve(socket);
        });
    }
    bool listen()
    {
        return m_listener.listen(QHostAddress::LocalHost);
    }
    quint16 port() const
    {
        return m_listener.serverPort();
    }

    int delayMs = 4000;
    QHash<QByteArray, int> reportsByJob;
    int lookups = 0;

private:
    void serve(QTcpSocket* socket)
    {
        auto* reader = new FrameStreamReader;
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QObject::destroyed, socket, [reader] { delete reader; });
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, reader] {
            reader->feed(socket->readAll());
            QByteArray body;
            if (!reader->next(body))
                return;
            const bool lookup = ReplyValue(body, "TipoMessaggio") == "17";
            if (lookup)
                ++lookups;
            else
                ++reportsByJob[ReplyValue(body, "JobID")];
            const QByteArray reply = lookup ? QByteArray("Name=Anna\r\nLastName=Rossi\r\nIDUser=7") : "Esito=OK";
            QTimer::singleShot(delayMs, socket, [socket = QPointer<QTcpSocket>(socket), reply] {
                if (socket)
                    socket->write(Frame(reply));
            });
        });
    }

    QTcpServer m_listener;
};

ChangeNotification added(quint32 jobId)
{
    return {PRINTER_CHANGE_ADD_JOB,
        QList<NotifyEntry>{NotifyEntry::Text(JOB_NOTIFY_FIELD_MACHINE_NAME, jobId, "\\\\PC01"),
            NotifyEntry::Text(JOB_NOTIFY_FIELD_DOCUMENT, jobId, "Burst " + QByteArray::number(jobId)),
            NotifyEntry::Buffer(JOB_NOTIFY_FIELD_DEVMODE, jobId, devmode::Make(1, 1, 1)),
            NotifyEntry::Number(JOB_NOTIFY_FIELD_STATUS, jobId, JOB_STATUS_SPOOLING)}};
}

ChangeNotification printed(quint32 jobId)
{
    return {PRINTER_CHANGE_SET_JOB,
        QList<NotifyEntry>{NotifyEntry::Number(JOB_NOTIFY_FIELD_STATUS, jobId, JOB_STATUS_PRINTED),
            NotifyEntry::Number(JOB_NOTIFY_FIELD_TOTAL_PAGES, jobId, 2),
            NotifyEntry::Number(JOB_NOTIFY_FIELD_PAGES_PRINTED, jobId, 2)}};
}

// Peak resident memory of this process, in KiB.
qint64 peakMemoryKiB()
{
    const QByteArray status = test::readFile(QStringLiteral("/proc/self/status"));
    for (const QByteArray& line : status.split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

TEST(SlowServerTest, ABurstWhileEveryExchangeTakesFourSecondsIsReportedInOrderWithoutNesting)
{
    test::TempHome home;
    home.writeLanguageFile("[components]\n[sourcestrings]\n123.eng=Unknown user\n");
    ASSERT_TRUE(LoadLanguage(1));
    SlowServer server;
    ASSERT_TRUE(server.listen());

    const int jobs = 5000;
    auto spooler = std::make_shared<test::FakeSpooler>();
    const auto printer = spooler->addPrinter("Office");
    EngineServices services = EngineServices::system();
    services.exchange = [&server](const QByteArray& body, const QByteArray& host, QObject* context, ReplyHandler done) {
        ExchangeSettings settings;
        settings.port = server.port();
        // The server answers in this thread: a loop busy with the burst (slow
        // under the sanitizers) handles its reply timer and the deadline in
        // one pass, and the deadline would find the reply not yet read. A
        // margin wider than the product's keeps every exchange answered, so
        // that each job is looked up exactly once.
        settings.replyTimeoutMs = 4000 + 8000;
        ServerExchange::Run(body, host, settings, context, [done = std::move(done)](const ServerExchange& message) {
            done({message.ReplyText, message.transportFailed()});
        });
    };
    services.spooler = spooler;
    services.outboxPath = QString(); // in memory: the point is the waiting, not the disk
    services.reportError = [](const QByteArray& text, int) { ADD_FAILURE() << "refused: " << text.constData(); };
    JobEngine engine(2, "127.0.0.1", std::move(services));
    PrintersMonitor* monitor = engine.Monitor();
    ASSERT_TRUE(monitor);

    // The order in which the events reach the engine, +id new, -id done;
    // how deep handlers ran inside one another, and the longest one took.
    QList<qint64> dispatched;
    dispatched.reserve(2 * jobs);
    int depth = 0;
    int peakDepth = 0;
    qint64 longestHandlerMs = 0;
    const auto watched = [&](const JobEventHandler& handler, qint64 sign) {
        return [&, handler, sign](const JobInformation& job) {
            dispatched.append(sign * qint64(job.jobId));
            peakDepth = std::max(peakDepth, ++depth);
            QElapsedTimer took;
            took.start();
            handler(job);
            longestHandlerMs = std::max(longestHandlerMs, took.elapsed());
            --depth;
        };
    };
    monitor->OnNewJob = watched(monitor->OnNewJob, 1);
    monitor->OnJobComplete = watched(monitor->OnJobComplete, -1);

    const qint64 memoryBefore = peakMemoryKiB();
    for (quint32 id = 1; id <= quint32(jobs); ++id) {
        printer->push(added(id));
        printer->push(printed(id));
    }
    // Slow for 10 s, then fast.
    QElapsedTimer clock;
    clock.start();
    int doneWhileSlow = 0;
    QTimer::singleShot(10000, &server, [&] {
        doneWhileSlow = int(server.reportsByJob.size());
        server.delayMs = 0;
    });
    const bool all = test::ProcessUntil([&] { return server.reportsByJob.size() >= jobs; }, 600000);
    const qint64 drainedMs = clock.elapsed();
    // A moment more, in case a report comes twice.
    test::QuietPeriod(std::chrono::milliseconds(500));

    std::printf("slowserver: %d jobs; %d reported during 10 s at 4 s an exchange, all after %.1f s; handlers "
                "nested %d deep, the longest took %lld ms; peak memory %.1f MiB (%.1f MiB before the burst)\n",
        jobs, doneWhileSlow, drainedMs / 1000.0, peakDepth, qint64(longestHandlerMs), peakMemoryKiB() / 1024.0,
        memoryBefore / 1024.0);
    std::fflush(stdout);

    EXPECT_TRUE(all) << server.reportsByJob.size() << " of " << jobs << " reported";
    EXPECT_EQ(peakDepth, 1) << "a handler ran inside another";
    // A handler that waited for the server would take its 4 s.
    EXPECT_LT(longestHandlerMs, 1000) << "a handler waited";
    int twice = 0;
    for (auto it = server.reportsByJob.begin(); it != server.reportsByJob.end(); ++it)
        twice += it.value() > 1 ? 1 : 0;
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(server.lookups, jobs);
    // Dispatched exactly in the order they came.
    QList<qint64> expected;
    for (qint64 id = 1; id <= jobs; ++id)
        expected << id << -id;
    EXPECT_EQ(dispatched, expected);
    ASSERT_EQ(engine.Jobs().size(), size_t(jobs));
    int complete = 0;
    for (const Job& job : engine.Jobs())
        complete += job.state == JobStates::Complete && job.pages == 2 && job.userId == 7 ? 1 : 0;
    EXPECT_EQ(complete, jobs);
}

} // namespace
