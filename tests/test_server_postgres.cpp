// The server program on PostgreSQL: its commands on a database URI or a
// connection string, and two server processes sharing one address and port
// in front of one database.
#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QSet>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "net/protocol.h"
#include "server/postgresdatabase.h"
#include "tests/support/privatepostgres.h"
#include "tests/support/serverprocess.h"
#include "tests/support/temphome.h"

namespace {

using namespace corvessa;
using test::CliResult;
using test::exchange;
using test::testAddress;

// The server executable's path is supplied by the build as a preprocessor definition.
const QString ServerPath = QStringLiteral(CORVESSA_SERVER_PATH);

CliResult runCli(const QStringList& arguments)
{
    return test::runServerCli(ServerPath, arguments);
}

// Each test gets its own PostgreSQL instance with a fresh database, reachable both as a URI (for
// --db) and as a key/value connection string (for --pg).
class ServerPostgresTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(postgres.start()) << postgres.error().toStdString();
        uri = postgres.createDatabase(QStringLiteral("reports"));
        // An empty URI means the database could not be created; the fixture's error text explains
        // why.
        ASSERT_FALSE(uri.isEmpty()) << postgres.error().toStdString();
        conninfo = postgres.conninfo(QStringLiteral("reports"));
    }

    test::TempHome home;
    QTemporaryDir dir;
    test::PrivatePostgres postgres;
    QString uri;
    QString conninfo;
};

TEST_F(ServerPostgresTest, EveryCommandWorksOnAUriAndOnAConnectionString)
{
    const QString db = QStringLiteral("--db");
    const QString pg = QStringLiteral("--pg");
    // The first user on an empty database gets id 1. Non-ASCII and apostrophe characters test
    // quoting on the way into PostgreSQL.
    const CliResult first = runCli({QStringLiteral("add-user"), db, uri, QStringLiteral("--host"),
        QStringLiteral("PC-OFFICE"), QStringLiteral("--name"), QStringLiteral("Nicolò"), QStringLiteral("--last-name"),
        QStringLiteral("Dell'Orto")});
    EXPECT_EQ(first.exitCode, 0) << first.err.toStdString();
    EXPECT_EQ(first.out, QByteArray("1\n"));
    // Host names clash regardless of case: lower-case "pc-office" is refused, and the message
    // names the stored spelling and the owner's id.
    const CliResult taken = runCli({QStringLiteral("add-user"), pg, conninfo, QStringLiteral("--host"),
        QStringLiteral("pc-office"), QStringLiteral("--name"), QStringLiteral("X")});
    EXPECT_EQ(taken.exitCode, 1);
    EXPECT_TRUE(taken.err.contains("PC-OFFICE already has user 1")) << taken.err.toStdString();
    const CliResult second = runCli({QStringLiteral("add-user"), pg, conninfo, QStringLiteral("--host"),
        QStringLiteral("PC-LAB"), QStringLiteral("--name"), QStringLiteral("Ugo")});
    // The refused add must not use up an id, so the next user is 2.
    EXPECT_EQ(second.out, QByteArray("2\n")) << second.err.toStdString();
    const CliResult users = runCli({QStringLiteral("list-users"), db, uri});
    EXPECT_EQ(users.exitCode, 0) << users.err.toStdString();
    // Tab-separated with a header line. A missing last name is an empty final field, and text
    // comes out as UTF-8.
    EXPECT_EQ(users.out,
        QByteArray("IDUser\tHost\tName\tLastName\n1\tPC-OFFICE\tNicol\xC3\xB2\tDell'Orto\n2\tPC-LAB\tUgo\t\n"));

    test::ServerProcess server(ServerPath);
    ASSERT_TRUE(server.start(uri));
    JobReport report;
    report.userId = 1;
    report.jobId = 42;
    report.pages = 3;
    report.printer = "Office";
    report.host = "PC-OFFICE";
    report.document = "n\xB0 1, \"quoted\"";
    report.startDate = "05/03/2024";
    report.startTime = "9:05:07";
    // Sending the same report twice is acknowledged both times, so an agent that resends gets no
    // error.
    EXPECT_EQ(exchange(server.port, JobReportBody(report)), QByteArray("Esito=OK"));
    EXPECT_EQ(exchange(server.port, JobReportBody(report)), QByteArray("Esito=OK"));
    // A report for an unknown user is answered with an error that names the user id.
    report.userId = 99;
    report.jobId = 43;
    EXPECT_TRUE(ReplyValue(exchange(server.port, JobReportBody(report)), "ErrorMsg").contains("user 99"));

    const CliResult listed = runCli({QStringLiteral("list-reports"), pg, conninfo});
    EXPECT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    const QList<QByteArray> lines = listed.out.split('\n');
    // Only one report is stored: the duplicate and the unknown-user report added nothing.
    ASSERT_EQ(lines.size(), 3) << listed.out.toStdString(); // header, one report, the final newline
    // Columns in order: user id, full name, host, printer, job id, pages and colour flag (False
    // because color was not set).
    EXPECT_TRUE(lines[1].contains("\t1\tNicol\xC3\xB2 Dell'Orto\tPC-OFFICE\tOffice\t42\t3\tFalse\t"))
        << lines[1].toStdString();

    const QString csv = dir.filePath(QStringLiteral("out.csv"));
    const CliResult exported = runCli({QStringLiteral("export-csv"), db, uri, QStringLiteral("--output"), csv});
    EXPECT_EQ(exported.exitCode, 0) << exported.err.toStdString();
    QFile file(csv);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = file.readAll().split('\n');
    ASSERT_EQ(rows.size(), 3);
    // The document contains a comma and quotes, so it is wrapped in quotes with inner quotes
    // doubled. Its single high byte must come back as a two-byte UTF-8 sequence.
    EXPECT_TRUE(rows[1].contains(",\"n\xC2\xB0 1, \"\"quoted\"\"\",")) << rows[1].toStdString();
}

TEST_F(ServerPostgresTest, AnUnusableDatabaseIsRefusedWithAReason)
{
    struct Case {
        QStringList arguments;
        int exitCode;
        QByteArray inError;
    };
    // Usage mistakes exit with 2 and failures to reach a database exit with 1. Both --db and --pg
    // together is a usage mistake, and so is an empty --pg value, which counts as absent.
    const Case cases[] = {
        {{QStringLiteral("list-users"), QStringLiteral("--db"), uri, QStringLiteral("--pg"), conninfo}, 2, "not both"},
        {{QStringLiteral("list-reports"), QStringLiteral("--db"), postgres.uri(QStringLiteral("no_such_db"))}, 1,
            "no_such_db"},
        {{QStringLiteral("list-reports"), QStringLiteral("--pg"), QStringLiteral("host=127.0.0.1 port=1 dbname=x")}, 1,
            "cannot connect"},
        {{QStringLiteral("serve"), QStringLiteral("--pg"), QStringLiteral("port=notaport")}, 1, "cannot connect"},
        {{QStringLiteral("list-users"), QStringLiteral("--pg"), QString()}, 2, "wants --db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const CliResult result = runCli(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_TRUE(result.err.contains(c.inError)) << result.err.toStdString();
        // No case may print anything on standard output, so scripts reading it get nothing
        // partial.
        EXPECT_TRUE(result.out.isEmpty());
    }
}

TEST_F(ServerPostgresTest, AStoreWorksAgainAfterTheDatabaseRestarted)
{
    server::PostgresDatabase store;
    // Opens the store in process, not through the program, so that the same connection object
    // lives across the database restart.
    ASSERT_TRUE(store.open(uri)) << store.lastError().toStdString();
    server::User user{-1, QStringLiteral("PC1"), QStringLiteral("Anna"), QString()};
    // addUser fills in user.id, which the report below uses.
    ASSERT_EQ(store.addUser(user), server::Storage::Status::Ok);
    ASSERT_TRUE(postgres.restart()) << postgres.error().toStdString();
    server::Report report;
    report.userId = user.id;
    report.jobId = 1;
    report.pages = 1;
    report.startDate = QStringLiteral("05/03/2024");
    report.startTime = QStringLiteral("9:00:00");
    // The request that finds the connection broken fails, saying so; the
    // next one connects again. Neither may store the report twice.
    const server::Storage::Status first = store.addReport(report);
    // Whether the first write notices the broken connection depends on timing, so both outcomes
    // are allowed. A failure must be reported as Failed with a message, and the retry must
    // succeed.
    if (first != server::Storage::Status::Ok) {
        EXPECT_EQ(first, server::Storage::Status::Failed);
        EXPECT_FALSE(store.lastError().isEmpty());
        EXPECT_EQ(store.addReport(report), server::Storage::Status::Ok) << store.lastError().toStdString();
    }
    // Whichever path was taken, exactly one copy exists now, so a further add is reported as a
    // duplicate.
    EXPECT_EQ(store.addReport(report), server::Storage::Status::Duplicate);
    QList<server::StoredReport> rows;
    ASSERT_EQ(store.reports(rows), server::Storage::Status::Ok);
    EXPECT_EQ(rows.size(), 1);
}

// Two servers share one address and port (SO_REUSEPORT) and one database:
// the system hands each some of the agents' connections, and a report that
// reaches both is stored once.
TEST_F(ServerPostgresTest, TwoServersOnOnePortServeAgentsAndStoreAReportOnce)
{
    const CliResult added = runCli({QStringLiteral("add-user"), QStringLiteral("--db"), uri, QStringLiteral("--host"),
        QStringLiteral("PC1"), QStringLiteral("--name"), QStringLiteral("Anna")});
    ASSERT_EQ(added.exitCode, 0) << added.err.toStdString();
    // A silent connection is closed after a second, and each server says so
    // on its standard error, naming the client: that tells who served whom.
    const QStringList shared{QStringLiteral("--share-port"), QStringLiteral("--idle-timeout"), QStringLiteral("1")};
    test::ServerProcess first(ServerPath);
    ASSERT_TRUE(first.start(uri, shared));
    test::ServerProcess second(ServerPath);
    // The second server is told to listen on the first server's address and port. Sharing it only
    // works because both were started with --share-port.
    ASSERT_TRUE(second.start(uri, shared, testAddress() + QLatin1Char(':') + QString::number(first.port)));
    EXPECT_EQ(second.port, first.port);
    // Without the option the port is refused as taken.
    test::ServerProcess alone(ServerPath);
    // A third server on the same port without --share-port must fail to start.
    EXPECT_FALSE(alone.start(uri, {}, testAddress() + QLatin1Char(':') + QString::number(first.port)));

    JobReport report;
    report.userId = 1;
    report.jobId = 7;
    report.pages = 2;
    report.printer = "Office";
    report.host = "PC1";
    report.document = "d";
    report.startDate = "05/03/2024";
    report.startTime = "9:00:00";
    constexpr int Agents = 32;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    QSet<QString> clients;
    for (int i = 0; i < Agents; ++i) {
        sockets.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket& socket = *sockets.back();
        // A lookup first, so the connection is established and answered before the report. The
        // local address and port then identify this client in the servers' close lines.
        EXPECT_EQ(ReplyValue(exchange(socket, first.port, UserLookupBody("PC1")), "IDUser"), QByteArray("1"));
        clients.insert(QStringLiteral("%1:%2").arg(socket.localAddress().toString()).arg(socket.localPort()));
        // Each agent sends the same report: both servers receive it.
        socket.write(Frame(JobReportBody(report)));
        EXPECT_TRUE(socket.waitForBytesWritten(5000));
    }
    // Every connection is closed by the server that holds it.
    for (const auto& socket : sockets)
        EXPECT_TRUE(socket->state() == QAbstractSocket::UnconnectedState || socket->waitForDisconnected(10000));
    for (const auto& socket : sockets) {
        FrameStreamReader reader;
        // The frame reader parses the buffered bytes; the first complete frame is the report's
        // reply. The lookup reply was already consumed by exchange.
        reader.feed(socket->readAll());
        QByteArray reply;
        ASSERT_TRUE(reader.next(reply));
        // Every agent gets OK, including those whose copy was a duplicate in the shared database.
        EXPECT_EQ(reply, QByteArray("Esito=OK"));
    }
    // The closing lines come once the idle second is over.
    const auto peersIn = [](const QByteArray& err) {
        QSet<QString> peers;
        for (const QByteArray& line : err.split('\n'))
            if (line.startsWith("corvessaserver: closed ") && line.contains("nothing received in time"))
                peers.insert(QString::fromLatin1(line.mid(23, line.indexOf(": ", 23) - 23)));
        return peers;
    };
    QByteArray firstErr;
    QByteArray secondErr;
    QSet<QString> byFirst;
    QSet<QString> bySecond;
    const QDeadlineTimer deadline(15000);
    // Polls both servers' error output, which may arrive in pieces, until every client has been
    // seen closed or 15 seconds pass.
    while ((byFirst + bySecond) != clients && !deadline.hasExpired()) {
        // Blocks on one server's output for a while, then looks at the other's.
        first.process.waitForReadyRead(200);
        firstErr += first.process.readAllStandardError();
        second.process.waitForReadyRead(200);
        secondErr += second.process.readAllStandardError();
        byFirst = peersIn(firstErr);
        bySecond = peersIn(secondErr);
    }
    EXPECT_FALSE(byFirst.isEmpty());
    EXPECT_FALSE(bySecond.isEmpty());
    // No client may appear in both servers' logs: each connection is held by exactly one process.
    EXPECT_TRUE(byFirst.intersects(bySecond) == false);
    EXPECT_EQ(byFirst + bySecond, clients);

    const QList<QByteArray> stored = test::listedReports(ServerPath, uri);
    // Thirty-two copies of the same report through two processes are stored once.
    ASSERT_EQ(stored.size(), 1);
    EXPECT_TRUE(stored[0].contains("\tPC1\tOffice\t7\t2\t")) << stored[0].toStdString();
}

} // namespace
