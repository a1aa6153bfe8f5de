// The whole chain with real processes: a private cupsd, the reference server
// and the agent itself. A job printed with lp must reach the server's
// database once, with its pages, and show in the agent's list as printed.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <unistd.h>

#include <sqlite3.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include "tests/support/privatecups.h"
#include "tests/support/temphome.h"

// Readable failure messages for texts and rows.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

using corvessa::test::PrivateCups;
using corvessa::test::readFile;
using corvessa::test::TempHome;
using corvessa::test::writeFile;

// The port the agent always uses; the server gets a loopback address of its
// own instead.
constexpr int AgentPort = 9393;

bool waitUntil(const std::function<bool()>& condition, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(25);
    }
    return true;
}

// A child that ends with the test, even when the test process dies.
void endWithParent(QProcess& process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

// Ends a child still running: politely first.
void stopProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(10000);
    }
}

QString shippedMessage(const QByteArray& key)
{
    const QByteArray content = readFile(corvessa::test::shippedLanguageFile());
    for (const QByteArray& line : content.split('\n'))
        if (line.startsWith(key + '='))
            return QString::fromLatin1(line.mid(key.size() + 1).trimmed());
    return {};
}

// This computer's name as the agent sends it: at most 15 characters, upper case.
QString localComputerName()
{
    char buffer[256] = {};
    ::gethostname(buffer, sizeof buffer - 1);
    return QString::fromLocal8Bit(buffer).left(15).toUpper();
}

struct StoredReport {
    qint64 userId = 0;
    qint64 jobId = 0;
    qint64 pages = 0;
    QString printer;
    qint64 color = -1;
    QString host;
    QString document;
    QString startDate;
    QString startTime;
    QString userName;
    QString userLastName;
};

// Every stored report with its user, read straight from the server's file.
QList<StoredReport> storedReports(const QString& db, QString* error)
{
    QList<StoredReport> reports;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(db).constData(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        *error = QString::fromUtf8(sqlite3_errmsg(handle));
        sqlite3_close(handle);
        return reports;
    }
    sqlite3_busy_timeout(handle, 2000);
    sqlite3_stmt* statement = nullptr;
    const char* query = "SELECT r.user_id, r.job_id, r.pages, r.printer, r.color, r.host, r.document, r.start_date,"
                        " r.start_time, u.name, u.last_name FROM reports r LEFT JOIN users u ON u.id = r.user_id"
                        " ORDER BY r.id";
    if (sqlite3_prepare_v2(handle, query, -1, &statement, nullptr) != SQLITE_OK) {
        *error = QString::fromUtf8(sqlite3_errmsg(handle));
        sqlite3_close(handle);
        return reports;
    }
    const auto text = [&](int column) {
        return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
    };
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        StoredReport r;
        r.userId = sqlite3_column_int64(statement, 0);
        r.jobId = sqlite3_column_int64(statement, 1);
        r.pages = sqlite3_column_int64(statement, 2);
        r.printer = text(3);
        r.color = sqlite3_column_int64(statement, 4);
        r.host = text(5);
        r.document = text(6);
        r.startDate = text(7);
        r.startTime = text(8);
        r.userName = text(9);
        r.userLastName = text(10);
        reports.append(r);
    }
    if (step != SQLITE_DONE)
        *error = QString::fromUtf8(sqlite3_errmsg(handle));
    sqlite3_finalize(statement);
    sqlite3_close(handle);
    return reports;
}

// The rows of the agent's job list, as its CORVESSA_JOBLIST_LOG file has them.
QList<QStringList> listedRows(const QString& path)
{
    QList<QStringList> rows;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return rows;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty())
            rows.append(QString::fromUtf8(line).split(QLatin1Char('\t')));
    return rows;
}

class EndToEndTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        stopProcess(agent);
        stopProcess(server);
    }

    QString runServerCommand(const QStringList& arguments)
    {
        QProcess command;
        command.start(QStringLiteral(CORVESSA_SERVER_PATH), arguments);
        if (!command.waitForFinished(30000)) {
            command.kill();
            command.waitForFinished();
            return QStringLiteral("(did not end)");
        }
        EXPECT_EQ(command.exitCode(), 0) << command.readAllStandardError().toStdString();
        return QString::fromUtf8(command.readAllStandardOutput()).trimmed();
    }

    // "serve" on a loopback address of its own, port 9393; a few addresses
    // are tried in case one is taken.
    bool startServer(const QString& db)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            serverAddress = QStringLiteral("127.0.%1.%2")
                                .arg(QRandomGenerator::global()->bounded(100, 200))
                                .arg(QRandomGenerator::global()->bounded(1, 255));
            endWithParent(server);
            server.setProcessChannelMode(QProcess::SeparateChannels);
            server.start(QStringLiteral(CORVESSA_SERVER_PATH),
                {QStringLiteral("serve"), QStringLiteral("--db"), db, QStringLiteral("--listen"),
                    serverAddress + QLatin1Char(':') + QString::number(AgentPort)});
            if (!server.waitForStarted(10000))
                return false;
            const QDeadlineTimer deadline(15000);
            while (!server.canReadLine() && server.state() == QProcess::Running && !deadline.hasExpired())
                server.waitForReadyRead(100);
            const QByteArray line = server.readLine().trimmed();
            if (line == "listening on " + serverAddress.toLatin1() + ':' + QByteArray::number(AgentPort))
                return true;
            stopProcess(server);
            std::fprintf(stderr, "server on %s did not start: %s %s\n", qPrintable(serverAddress), line.constData(),
                server.readAllStandardError().constData());
        }
        return false;
    }

    TempHome home;
    PrivateCups cups;
    QProcess server;
    QProcess agent;
    QString serverAddress;
};

TEST_F(EndToEndTest, APrintedJobIsReportedOnceAndListedAsPrinted)
{
    const QString db = home.root() + QStringLiteral("/reports.db");
    const QString listLog = home.root() + QStringLiteral("/joblist.txt");
    const QString dialogLog = home.root() + QStringLiteral("/dialogs.txt");
    const QString host = localComputerName();
    ASSERT_FALSE(host.isEmpty());

    ASSERT_TRUE(cups.start()) << cups.error().toStdString();
    ASSERT_TRUE(cups.addQueue(QStringLiteral("Count1"), PrivateCups::Queue::Count)) << cups.error().toStdString();

    // The submitting computer's user, known to the server beforehand.
    const QString userId
        = runServerCommand({QStringLiteral("add-user"), QStringLiteral("--db"), db, QStringLiteral("--host"), host,
            QStringLiteral("--name"), QStringLiteral("Anna"), QStringLiteral("--last-name"), QStringLiteral("Rossi")});
    ASSERT_FALSE(userId.isEmpty());
    ASSERT_TRUE(startServer(db));

    // The agent's own profile names the server; Italian regional formats
    // (dd/MM/yy) make its dates tell apart from the C locale's.
    home.installLanguageFile(corvessa::test::shippedLanguageFile());
    writeFile(home.config()
            + QStringLiteral("/Tarvalume/Tarvalume Corvessa/Corvessa Printer Monitor/"
                             "CorvessaPrinterMonitor.ini"),
        "[Misc]\r\nServer=" + serverAddress.toLatin1() + "\r\nAutoRun=0\r\nLanguage=eng\r\n");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("CUPS_SERVER"), QString::fromLatin1(cups.server()));
    environment.insert(QStringLiteral("CORVESSA_JOBLIST_LOG"), listLog);
    environment.insert(QStringLiteral("CORVESSA_DIALOG_LOG"), dialogLog);
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("it_IT.UTF-8"));
    environment.insert(QStringLiteral("XDG_DATA_DIRS"), home.commonData());
    endWithParent(agent);
    agent.setProcessEnvironment(environment);
    agent.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    agent.setStandardOutputFile(QProcess::nullDevice());
    agent.start(QStringLiteral(CORVESSA_AGENT_PATH), {});
    ASSERT_TRUE(agent.waitForStarted(10000));

    // Ready once its list is up and it watches the queue: jobs from before
    // the watch are history to it, not news.
    ASSERT_TRUE(waitUntil(
        [&] {
            return agent.state() == QProcess::Running && QFileInfo::exists(listLog)
                && cups.subscriptionCount(QStringLiteral("Count1")) > 0;
        },
        30000))
        << "the agent did not start watching the queue (state " << agent.state() << ")";
    EXPECT_TRUE(listedRows(listLog).isEmpty());

    const QString document = QStringLiteral("Relazione citt\u00E0");
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1000);
    const int jobId
        = cups.submit(QStringLiteral("Count1"), PrivateCups::dataFile(QStringLiteral("three.pdf")), document, 2);
    ASSERT_GT(jobId, 0) << cups.error().toStdString();

    const QString printed = shippedMessage("122.eng");
    ASSERT_EQ(printed, QStringLiteral("Printed"));
    const bool listedPrinted = waitUntil(
        [&] {
            const QList<QStringList> rows = listedRows(listLog);
            return std::any_of(
                rows.begin(), rows.end(), [&](const QStringList& row) { return row.size() > 2 && row[2] == printed; });
        },
        60000);
    const QDateTime after = QDateTime::currentDateTime();
    ASSERT_TRUE(listedPrinted) << "no printed job in the list; it holds:\n" << readFile(listLog).toStdString();

    // Stopped before counting: nothing more can come from it afterwards.
    agent.terminate();
    ASSERT_TRUE(agent.waitForFinished(20000));
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 0);

    QString error;
    const QList<StoredReport> reports = storedReports(db, &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    ASSERT_EQ(reports.size(), 1);
    const StoredReport& report = reports.first();
    EXPECT_EQ(report.jobId, jobId);
    EXPECT_EQ(report.pages, 6) << "3 pages, 2 copies";
    EXPECT_EQ(report.printer, QStringLiteral("Count1"));
    EXPECT_EQ(report.color, 0);
    EXPECT_EQ(report.host, host);
    EXPECT_EQ(report.document, document);
    EXPECT_EQ(QString::number(report.userId), userId);
    EXPECT_EQ(report.userName, QStringLiteral("Anna"));
    EXPECT_EQ(report.userLastName, QStringLiteral("Rossi"));

    // Started between the submission and the end, in the agent's regional
    // formats: short date, hours without a leading zero.
    const QLocale italian(QLocale::Italian, QLocale::Italy);
    const QString dayBefore = italian.toString(before.date(), QLocale::ShortFormat);
    const QString dayAfter = italian.toString(after.date(), QLocale::ShortFormat);
    ASSERT_TRUE(report.startDate == dayBefore || report.startDate == dayAfter)
        << report.startDate.toStdString() << " is neither " << dayBefore.toStdString() << " nor "
        << dayAfter.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d/\\d\\d/\\d\\d$")).match(report.startDate).hasMatch())
        << report.startDate.toStdString();
    const QTime startTime = QTime::fromString(report.startTime, QStringLiteral("H:mm:ss"));
    ASSERT_TRUE(startTime.isValid()) << report.startTime.toStdString();
    const QDateTime started(report.startDate == dayBefore ? before.date() : after.date(), startTime);
    EXPECT_GE(started, before.addMSecs(-before.time().msec())) << report.startTime.toStdString();
    EXPECT_LE(started, after) << report.startTime.toStdString();

    // One row for the job, saying what the server got.
    const QList<QStringList> rows = listedRows(listLog);
    ASSERT_EQ(rows.size(), 1) << readFile(listLog).toStdString();
    EXPECT_EQ(rows.first(),
        QStringList({report.startDate, report.startTime, printed, host, QStringLiteral("Anna Rossi"),
            QStringLiteral("Count1"), document, QStringLiteral("6")}));

    // Nothing was refused or asked on the way.
    EXPECT_FALSE(QFileInfo::exists(dialogLog)) << readFile(dialogLog).toStdString();
}

} // namespace
