// Jobs per second through the whole agent path: a fake spooler's
// notifications, the printer monitor's worker and queue, the engine's user
// look-up (17) and job report (18) through ServerExchange, and the
// reference server on loopback. A job counts once its report is
// acknowledged. In the same run a blocking-socket client does the same two
// exchanges per job, a connection for each as the agent makes them. The
// server's database must hold exactly the reports sent, else it fails.
#include <algorithm>
#include <cstdio>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include "bench/benchsupport.h"
#include "monitor/jobengine.h"
#include "net/protocol.h"
#include "net/serverexchange.h"
#include "platform/ansi.h"
#include "tests/support/fakespooler.h"

using namespace corvessa;

namespace {

const QByteArray Host = "PC1";
const QByteArray EnginePrinter = "Engine";
const QByteArray RawPrinter = "Raw";
constexpr int PagesPerJob = 3;
constexpr int JobDeadlineMs = 10000;
constexpr int RoundSize = 100;

// What a spooler tells about a short job: added, then printed in full.
ChangeNotification added(quint32 jobId)
{
    return {PRINTER_CHANGE_ADD_JOB,
        QList<NotifyEntry>{NotifyEntry::Text(JOB_NOTIFY_FIELD_MACHINE_NAME, jobId, "\\\\" + Host),
            NotifyEntry::Text(JOB_NOTIFY_FIELD_USER_NAME, jobId, "anna"),
            NotifyEntry::Text(JOB_NOTIFY_FIELD_DOCUMENT, jobId, "Bench " + QByteArray::number(jobId)),
            NotifyEntry::Number(JOB_NOTIFY_FIELD_TOTAL_PAGES, jobId, 0),
            NotifyEntry::Number(JOB_NOTIFY_FIELD_PAGES_PRINTED, jobId, 0),
            NotifyEntry::Buffer(JOB_NOTIFY_FIELD_DEVMODE, jobId,
                devmode::Make(1, devmode::DMORIENT_PORTRAIT, devmode::DMCOLOR_MONOCHROME)),
            NotifyEntry::Number(JOB_NOTIFY_FIELD_STATUS, jobId, JOB_STATUS_SPOOLING)}};
}

ChangeNotification printed(quint32 jobId)
{
    return {PRINTER_CHANGE_SET_JOB,
        QList<NotifyEntry>{NotifyEntry::Number(JOB_NOTIFY_FIELD_STATUS, jobId, JOB_STATUS_PRINTED),
            NotifyEntry::Number(JOB_NOTIFY_FIELD_TOTAL_PAGES, jobId, PagesPerJob),
            NotifyEntry::Number(JOB_NOTIFY_FIELD_PAGES_PRINTED, jobId, PagesPerJob)}};
}

struct Server {
    QString path = QStringLiteral(CORVESSA_SERVER_PATH);
    QString db;
    // Keeps the server's error file out of the real data folders.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

    bool run(const QStringList& arguments, QByteArray* output = nullptr) const
    {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(path, arguments);
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            std::fprintf(stderr, "corvessaserver %s failed: %s\n", qPrintable(arguments.join(QLatin1Char(' '))),
                process.readAllStandardError().constData());
            return false;
        }
        if (output)
            *output = process.readAllStandardOutput();
        return true;
    }
};

struct Stored {
    int engine = 0;
    int raw = 0;
    int other = 0;
};

// Counts the stored reports by printer, from list-reports.
bool countReports(const Server& server, Stored& stored)
{
    QByteArray listing;
    if (!server.run({QStringLiteral("list-reports"), QStringLiteral("--db"), server.db}, &listing))
        return false;
    QList<QByteArray> lines = listing.split('\n');
    if (lines.isEmpty())
        return false;
    const qsizetype printerColumn = lines.takeFirst().trimmed().split('\t').indexOf("Printer");
    if (printerColumn < 0)
        return false;
    for (const QByteArray& line : lines) {
        if (line.trimmed().isEmpty())
            continue;
        const QByteArray printer = line.split('\t').value(printerColumn);
        if (printer == EnginePrinter)
            ++stored.engine;
        else if (printer == RawPrinter)
            ++stored.raw;
        else
            ++stored.other;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 1000;
    if (count < 1) {
        std::fprintf(stderr, "usage: bench_engine_rate [jobs >= 1]\n");
        return 2;
    }
    QElapsedTimer runTime;
    runTime.start();

    QTemporaryDir dir;
    Server server;
    server.db = dir.path() + QStringLiteral("/bench.sqlite");
    server.environment.insert(QStringLiteral("XDG_DATA_DIRS"), dir.path());
    if (!server.run({QStringLiteral("add-user"), QStringLiteral("--db"), server.db, QStringLiteral("--host"),
            QString::fromLatin1(Host), QStringLiteral("--name"), QStringLiteral("Anna")}))
        return 1;
    QProcess serve;
    serve.setProcessEnvironment(server.environment);
    serve.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    serve.start(server.path,
        {QStringLiteral("serve"), QStringLiteral("--db"), server.db, QStringLiteral("--listen"),
            QStringLiteral("127.0.0.1:0")});
    if (!serve.waitForReadyRead(10000)) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    const QByteArray line = serve.readLine().trimmed(); // "listening on 127.0.0.1:PORT"
    const quint16 port = quint16(line.mid(line.lastIndexOf(':') + 1).toUInt());

    // The engine as the agent builds it, its exchange pointed at this
    // server's port; the wrapper only watches the report replies.
    ExchangeSettings settings;
    settings.port = port;
    int acknowledged = 0;
    int failed = 0;
    QEventLoop waiting;
    EngineServices services = EngineServices::system();
    services.exchange = [&](const QByteArray& body, const QByteArray& serverHost, QObject* context, ReplyHandler done) {
        ServerExchange::Run(
            body, serverHost, settings, context, [&, body, done = std::move(done)](const ServerExchange& message) {
                const EngineServices::Reply reply{message.ReplyText, message.transportFailed()};
                const bool report = ReplyValue(body, "TipoMessaggio") == "18";
                const bool refused = reply.transportFailed || !ReplyValue(reply.text, "ErrorMsg").isEmpty();
                if (report && !refused && ReplyValue(reply.text, "Esito") == "OK")
                    ++acknowledged;
                else if (report || refused)
                    ++failed; // a refused look-up sends no report: the job is over
                done(reply);
                if (report || refused)
                    waiting.quit();
            });
    };
    services.reportError
        = [](const QByteArray& text, int) { std::fprintf(stderr, "report refused: %s\n", text.constData()); };
    auto spooler = std::make_shared<test::FakeSpooler>();
    const std::shared_ptr<test::FakePrinter> printer = spooler->addPrinter(EnginePrinter);
    services.spooler = spooler;
    // As the agent runs: its outbox file keeps the jobs taken in and any
    // report the server misses (BENCH_NO_OUTBOX=1 leaves it out).
    if (qEnvironmentVariableIntValue("BENCH_NO_OUTBOX") != 1)
        services.outboxPath = dir.path() + QStringLiteral("/PendingReports.db");
    JobEngine engine(2, "127.0.0.1", services);
    if (!engine.Monitor() || !engine.Monitor()->Active()) {
        std::fprintf(stderr, "the printer monitor did not start\n");
        return 1;
    }

    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &waiting, &QEventLoop::quit);

    // One job at a time, like the raw client: both notifications at once,
    // so the completion usually arrives while the look-up still waits.
    const auto engineJob = [&](int jobId) {
        const int before = acknowledged;
        printer->push(added(quint32(jobId)));
        printer->push(printed(quint32(jobId)));
        deadline.start(JobDeadlineMs);
        while (acknowledged == before && failed == 0 && deadline.isActive())
            waiting.exec();
        deadline.stop();
        if (acknowledged == before && failed == 0) {
            std::fprintf(stderr, "job %d was not reported within %d ms\n", jobId, JobDeadlineMs);
            ++failed;
        }
    };

    // The same two exchanges with blocking sockets.
    const QLocale locale = QLocale::system();
    const TimeFormats timeFormats;
    int rawDone = 0;
    const auto rawJob = [&](int jobId) {
        const QByteArray user = bench::BlockingExchange(port, Frame(UserLookupBody(Host)));
        bool ok = false;
        JobReport report;
        report.userId = ReplyValue(user, "IDUser").toLongLong(&ok);
        if (!ok || !ReplyValue(user, "ErrorMsg").isEmpty()) {
            std::fprintf(stderr, "raw look-up for job %d failed: %s\n", jobId, user.constData());
            ++failed;
            return;
        }
        const QDateTime now = QDateTime::currentDateTime();
        report.jobId = jobId;
        report.pages = PagesPerJob;
        report.printer = RawPrinter;
        report.host = Host;
        report.document = "Bench " + QByteArray::number(jobId);
        report.startDate = EncodeAnsi(locale.toString(now.date(), QLocale::ShortFormat));
        report.startTime = EncodeAnsi(timeFormats.longTime(now.time()));
        const QByteArray answer = bench::BlockingExchange(port, Frame(JobReportBody(report)));
        if (ReplyValue(answer, "Esito") != "OK") {
            std::fprintf(stderr, "raw report of job %d failed: %s\n", jobId, answer.constData());
            ++failed;
            return;
        }
        ++rawDone;
    };

    // Rounds that take turns: every report is a synced disk write on the
    // server, and the disk's pace drifts; alternating shares the drift.
    const int round = std::clamp(count / 10, 1, RoundSize);
    qint64 engineNs = 0;
    qint64 rawNs = 0;
    QElapsedTimer timer;
    for (int first = 1; first <= count && failed == 0; first += round) {
        const int last = std::min(count, first + round - 1);
        timer.start();
        for (int i = first; i <= last && failed == 0; ++i)
            engineJob(i);
        engineNs += timer.nsecsElapsed();
        timer.start();
        for (int i = first; i <= last && failed == 0; ++i)
            rawJob(i);
        rawNs += timer.nsecsElapsed();
    }
    const int engineDone = acknowledged;
    const double engineSeconds = engineNs / 1e9;
    const double rawSeconds = rawNs / 1e9;

    serve.terminate();
    if (!serve.waitForFinished(10000) || serve.exitCode() != 0) {
        std::fprintf(stderr, "the server did not end cleanly\n");
        return 1;
    }
    Stored stored;
    if (!countReports(server, stored)) {
        std::fprintf(stderr, "the stored reports could not be listed\n");
        return 1;
    }
    const double total = runTime.nsecsElapsed() / 1e9;

    const double engineRate = engineDone / engineSeconds;
    const double rawRate = rawDone / rawSeconds;
    // Each report waits for the server's synced write, so the disk under
    // the database shows in both rates; TMPDIR picks the folder.
    std::printf("%d jobs each (a look-up and a report per job), reference server on loopback, database in %s; "
                "engine %s its outbox file\n",
        count, qPrintable(dir.path()), services.outboxPath ? "with" : "without");
    std::printf("engine (spooler -> monitor -> engine -> server): %8.0f jobs/s  (%d in %.2f s)\n", engineRate,
        engineDone, engineSeconds);
    std::printf(
        "blocking-socket client:                         %8.0f jobs/s  (%d in %.2f s)\n", rawRate, rawDone, rawSeconds);
    std::printf("ratio engine / blocking:                        %8.2f\n", engineRate / rawRate);
    std::printf("reports in the server's database: engine %d, blocking %d, other %d (expected %d, %d, 0)\n",
        stored.engine, stored.raw, stored.other, count, count);
    std::printf("run time %.1f s\n", total);

    const bool good = failed == 0 && engineDone == count && rawDone == count && stored.engine == count
        && stored.raw == count && stored.other == 0;
    // One line for bench/run_all.sh.
    std::printf("RESULT bench=engine_rate jobs=%d ok=%d engine_per_s=%.0f raw_per_s=%.0f ratio=%.2f run_s=%.1f\n",
        count, good ? 1 : 0, engineRate, rawRate, engineRate / rawRate, total);
    if (!good)
        std::fprintf(
            stderr, "FAILED: %d exchanges failed, or the database does not hold exactly the reports sent\n", failed);
    return good ? 0 : 1;
}
