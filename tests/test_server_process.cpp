// The server program as a process: its command line, a kill -9 after an
// acknowledged report, a clean stop; on the SQLite file and on PostgreSQL.
#include <csignal>

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "net/protocol.h"
#include "server/audit/auditlog.h"
#include "server/passwords.h"
#include "server/reportserver.h"
#include "server/storage.h"
#include "tests/support/eventloop.h"
#include "tests/support/privatepostgres.h"
#include "tests/support/serverprocess.h"
#include "tests/support/temphome.h"

namespace {

using namespace corvessa;
using corvessa::test::TempHome;

using test::CliResult;
using test::exchange;
using test::testAddress;

// The server executable's path is supplied by the build as a preprocessor definition.
const QString ServerPath = QStringLiteral(CORVESSA_SERVER_PATH);

// input, when given, is written to the command's standard input, as with set-password
// --password-stdin.
CliResult runCli(const QStringList& arguments, const QByteArray& input = {})
{
    return test::runServerCli(ServerPath, arguments, input);
}

// Binds the executable path once, so tests can declare servers without repeating it.
class ServerProcess : public test::ServerProcess {
public:
    ServerProcess()
        : test::ServerProcess(ServerPath)
    {
    }
};

class ServerProcessTest : public ::testing::Test {
protected:
    QString db() const
    {
        // A file inside the temporary folder that no command has created yet; some tests rely on
        // it not existing.
        return dir.filePath(QStringLiteral("reports.db"));
    }
    QStringList withDb(const char* command, const QStringList& more = {}) const
    {
        return QStringList{QString::fromLatin1(command), QStringLiteral("--db"), db()} + more;
    }
    // Report lines of list-reports (without its header line).
    QList<QByteArray> listedReports()
    {
        return test::listedReports(ServerPath, db());
    }

    TempHome home;
    QTemporaryDir dir;
};

// The cases that hold for either store: --db names the file or the URI.
class ServerStoreProcessTest : public ServerProcessTest, public ::testing::WithParamInterface<server::StorageKind> {
protected:
    void SetUp() override
    {
        // For SQLite nothing is started, m_uri stays empty, and db() falls back to the file path.
        if (GetParam() != server::StorageKind::Postgres)
            return;
        ASSERT_TRUE(postgres.start()) << postgres.error().toStdString();
        m_uri = postgres.createDatabase(QStringLiteral("reports"));
        ASSERT_FALSE(m_uri.isEmpty()) << postgres.error().toStdString();
    }
    QString db() const
    {
        return m_uri.isEmpty() ? ServerProcessTest::db() : m_uri;
    }
    QStringList withDb(const char* command, const QStringList& more = {}) const
    {
        return QStringList{QString::fromLatin1(command), QStringLiteral("--db"), db()} + more;
    }
    QList<QByteArray> listedReports()
    {
        return test::listedReports(ServerPath, db());
    }

    test::PrivatePostgres postgres;

private:
    // Empty unless the parameter is PostgreSQL.
    QString m_uri;
};

INSTANTIATE_TEST_SUITE_P(Stores, ServerStoreProcessTest,
    ::testing::Values(server::StorageKind::Sqlite, server::StorageKind::Postgres),
    [](const ::testing::TestParamInfo<server::StorageKind>& store) {
        return std::string(store.param == server::StorageKind::Postgres ? "Postgres" : "Sqlite");
    });

TEST_P(ServerStoreProcessTest, AddUserPrintsTheNewIdAndRefusesATakenHost)
{
    const CliResult first = runCli(withDb("add-user",
        {QStringLiteral("--host"), QStringLiteral("PC-OFFICE"), QStringLiteral("--name"), QStringLiteral("Nicolò"),
            QStringLiteral("--last-name"), QStringLiteral("Dell'Orto")}));
    EXPECT_EQ(first.exitCode, 0) << first.err.toStdString();
    EXPECT_EQ(first.out, QByteArray("1\n"));
    const CliResult second = runCli(withDb("add-user",
        {QStringLiteral("--host"), QStringLiteral("PC-LAB"), QStringLiteral("--name"), QStringLiteral("Ugo")}));
    EXPECT_EQ(second.out, QByteArray("2\n"));
    // Host names clash regardless of case. The message gives the stored spelling and the owner's
    // id, and nothing goes to standard output.
    const CliResult taken = runCli(withDb("add-user",
        {QStringLiteral("--host"), QStringLiteral("pc-office"), QStringLiteral("--name"), QStringLiteral("X")}));
    EXPECT_EQ(taken.exitCode, 1);
    EXPECT_TRUE(taken.err.contains("PC-OFFICE already has user 1")) << taken.err.toStdString();
    EXPECT_TRUE(taken.out.isEmpty());

    const CliResult users = runCli(withDb("list-users"));
    EXPECT_EQ(users.exitCode, 0);
    // A missing last name appears as an empty final field.
    EXPECT_EQ(users.out,
        QByteArray("IDUser\tHost\tName\tLastName\n1\tPC-OFFICE\tNicol\xC3\xB2\tDell'Orto\n2\tPC-LAB\tUgo\t\n"));
}

TEST_F(ServerProcessTest, WrongUsageIsRefusedWithAReason)
{
    struct Case {
        QStringList arguments;
        int exitCode;
        QByteArray inError;
    };
    const QString missingFolder = dir.filePath(QStringLiteral("no/such/folder/x.db"));
    // Usage mistakes exit with 2; failures at run time (a database that cannot be opened or does
    // not exist) exit with 1. Each expected fragment is what the error must mention.
    const Case cases[] = {
        {{}, 2, "give one command"},
        {withDb("bogus"), 2, "unknown command bogus"},
        {{QStringLiteral("serve")}, 2, "--db FILE"},
        {withDb("serve", {QStringLiteral("--listen"), QStringLiteral("printserver:1")}), 2, "--listen"},
        {withDb("serve", {QStringLiteral("--idle-timeout"), QStringLiteral("0")}), 2, "--idle-timeout"},
        {withDb("serve", {QStringLiteral("--min-version"), QStringLiteral("new")}), 2, "--min-version"},
        {withDb("list-reports", {QStringLiteral("--host"), QStringLiteral("PC1")}), 2, "--host is not an option"},
        {withDb("add-user", {QStringLiteral("--name"), QStringLiteral("Anna")}), 2, "--host"},
        {withDb("serve", {QStringLiteral("--no-such-option")}), 2, "no-such-option"},
        {{QStringLiteral("add-user"), QStringLiteral("--db"), missingFolder, QStringLiteral("--host"),
             QStringLiteral("PC1"), QStringLiteral("--name"), QStringLiteral("A")},
            1, "cannot open"},
        // Reading commands do not create a database for a mistyped name.
        {withDb("list-reports"), 1, "does not exist"},
        {withDb("export-csv"), 1, "does not exist"},
        {withDb("list-users"), 1, "does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        const CliResult result = runCli(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_TRUE(result.err.contains(c.inError)) << result.err.toStdString();
    }
    // No case, including the failed add-user, may leave a database file behind.
    EXPECT_FALSE(QFileInfo::exists(db()));
    const CliResult help = runCli({QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    // Help goes to standard output with exit 0 and must mention the main commands and the
    // enrolment option.
    for (const char* command :
        {"serve --db FILE", "add-user --db FILE", "list-reports", "export-csv", "--enrol-unknown"})
        EXPECT_TRUE(help.out.contains(command)) << command;
}

// Administrators of the console: added with a password made up and printed
// once, or read from the standard input; only a memory-hard hash is kept.
TEST_P(ServerStoreProcessTest, AdministratorsAreAddedAndTheirPasswordsSetAsHashes)
{
    const CliResult added = runCli(withDb("add-admin", {QStringLiteral("--name"), QStringLiteral("Anna")}));
    ASSERT_EQ(added.exitCode, 0) << added.err.toStdString();
    const QList<QByteArray> lines = added.out.split('\n');
    ASSERT_GE(lines.size(), 2) << added.out.toStdString();
    EXPECT_EQ(lines[0], QByteArray("administrator Anna added"));
    // The generated password follows the 10-character "password: " prefix on the second output
    // line and must be 20 characters long.
    ASSERT_TRUE(lines[1].startsWith("password: ")) << added.out.toStdString();
    const QString madeUp = QString::fromLatin1(lines[1].mid(10));
    EXPECT_EQ(madeUp.size(), 20);

    // Each call opens a new store, so it sees what the separate command processes wrote.
    const auto stored = [this](const QString& name) {
        const std::unique_ptr<server::Storage> store = server::MakeStorage(GetParam());
        EXPECT_TRUE(store->open(db())) << store->lastError().toStdString();
        server::Admin admin;
        EXPECT_EQ(store->findAdmin(name, admin), server::Storage::Status::Ok) << name.toStdString();
        return admin;
    };
    // Lookup by name ignores case, but the stored name keeps the spelling it was added with.
    server::Admin anna = stored(QStringLiteral("anna")); // names fold A to Z
    EXPECT_EQ(anna.name, QStringLiteral("Anna"));
    // Only an argon2id hash string is stored; it must not contain the plain password.
    EXPECT_TRUE(anna.passwordHash.startsWith("$argon2id$")) << anna.passwordHash.constData();
    EXPECT_FALSE(anna.passwordHash.contains(madeUp.toLatin1()));
    EXPECT_TRUE(server::VerifyPassword(anna.passwordHash, madeUp));
    // Verification is case-sensitive: the lower-cased password must not match.
    EXPECT_FALSE(server::VerifyPassword(anna.passwordHash, madeUp.toLower()));

    // The same name again, whatever its case, is refused.
    const CliResult again = runCli(withDb("add-admin", {QStringLiteral("--name"), QStringLiteral("ANNA")}));
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_TRUE(again.err.contains("already")) << again.err.toStdString();

    // A new password from the standard input; the old one stops working.
    const QString chosen = QStringLiteral("corretto cavallo \u00e8 batteria");
    // The trailing newline from standard input must not become part of the password, since the
    // chosen text alone verifies below.
    const CliResult set = runCli(
        withDb("set-password", {QStringLiteral("--name"), QStringLiteral("anna"), QStringLiteral("--password-stdin")}),
        chosen.toUtf8() + "\n");
    EXPECT_EQ(set.exitCode, 0) << set.err.toStdString();
    EXPECT_FALSE(set.out.contains("password:")) << "a chosen password is not printed";
    anna = stored(QStringLiteral("Anna"));
    EXPECT_TRUE(server::VerifyPassword(anna.passwordHash, chosen));
    EXPECT_FALSE(server::VerifyPassword(anna.passwordHash, madeUp));

    // Expected exits: an unknown account gives 1; a too-short password, a name with a leading
    // space or a tab, a 65-character name, or no name at all gives 2.
    const struct {
        const char* command;
        QStringList arguments;
        QByteArray input;
        int exitCode;
    } refused[] = {
        {"set-password", {QStringLiteral("--name"), QStringLiteral("Bob")}, {}, 1},
        {"set-password", {QStringLiteral("--name"), QStringLiteral("Anna"), QStringLiteral("--password-stdin")},
            "short\n", 2},
        {"add-admin", {QStringLiteral("--name"), QStringLiteral(" Anna")}, {}, 2},
        {"add-admin", {QStringLiteral("--name"), QStringLiteral("Tab\tName")}, {}, 2},
        {"add-admin", {QStringLiteral("--name"), QString(65, QLatin1Char('x'))}, {}, 2},
        {"add-admin", {}, {}, 2},
    };
    for (const auto& c : refused) {
        const CliResult result = runCli(withDb(c.command, c.arguments), c.input);
        EXPECT_EQ(result.exitCode, c.exitCode)
            << c.command << ' ' << c.arguments.join(QLatin1Char(' ')).toStdString() << ": " << result.err.toStdString();
    }
    // None of the refused commands may have changed the stored hash.
    EXPECT_TRUE(server::VerifyPassword(stored(QStringLiteral("Anna")).passwordHash, chosen)) << "unchanged by refusals";
}

// Roles from the command line: an auditor added, roles changed, the last
// administrator kept.
TEST_P(ServerStoreProcessTest, RolesAreGivenAndTheLastAdministratorIsKept)
{
    const auto run = [this](const char* command, const QStringList& arguments) {
        // Every command gets a password on standard input. Commands without --password-stdin do
        // not use it, so one helper serves all steps.
        return runCli(withDb(command, arguments), "a password of some length\n");
    };
    ASSERT_EQ(run("add-admin", {QStringLiteral("--name"), QStringLiteral("Anna"), QStringLiteral("--password-stdin")})
                  .exitCode,
        0);
    const CliResult auditor = run("add-admin",
        {QStringLiteral("--name"), QStringLiteral("Fin"), QStringLiteral("--role"), QStringLiteral("auditor"),
            QStringLiteral("--password-stdin")});
    ASSERT_EQ(auditor.exitCode, 0) << auditor.err.toStdString();
    // With a password from standard input, nothing but the confirmation is printed.
    EXPECT_EQ(auditor.out, QByteArray("auditor Fin added\n"));

    const struct {
        const char* command;
        QStringList arguments;
        int exitCode;
        const char* says; // on the standard output when it worked, else on the standard error
    } steps[] = {
        {"add-admin",
            {QStringLiteral("--name"), QStringLiteral("Boss"), QStringLiteral("--role"), QStringLiteral("boss")}, 2,
            "--role is administrator or auditor"},
        {"set-role", {QStringLiteral("--name"), QStringLiteral("Anna")}, 2, "set-role wants --role"},
        {"set-role",
            {QStringLiteral("--name"), QStringLiteral("anna"), QStringLiteral("--role"), QStringLiteral("auditor")}, 1,
            "anna is the last administrator"},
        {"remove-admin", {QStringLiteral("--name"), QStringLiteral("Anna")}, 1, "the last administrator"},
        {"remove-admin", {QStringLiteral("--name"), QStringLiteral("Nobody")}, 1, "there is no account Nobody"},
        {"set-role",
            {QStringLiteral("--name"), QStringLiteral("Fin"), QStringLiteral("--role"),
                QStringLiteral("administrator")},
            0, "Fin is now administrator"},
        {"set-role",
            {QStringLiteral("--name"), QStringLiteral("Anna"), QStringLiteral("--role"), QStringLiteral("auditor")}, 0,
            "Anna is now auditor"},
        {"remove-admin", {QStringLiteral("--name"), QStringLiteral("Anna")}, 0, "Anna removed"},
        {"remove-admin", {QStringLiteral("--name"), QStringLiteral("Fin")}, 1, "the last administrator"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.command) + ' ' + step.arguments.join(QLatin1Char(' ')).toStdString());
        const CliResult result = run(step.command, step.arguments);
        EXPECT_EQ(result.exitCode, step.exitCode) << result.err.toStdString();
        EXPECT_TRUE((step.exitCode == 0 ? result.out : result.err).contains(step.says))
            << result.out.toStdString() << result.err.toStdString();
    }
    const std::unique_ptr<server::Storage> store = server::MakeStorage(GetParam());
    ASSERT_TRUE(store->open(db())) << store->lastError().toStdString();
    QList<server::Admin> admins;
    ASSERT_EQ(store->admins(admins), server::Storage::Status::Ok);
    // After the steps, exactly one account remains, and it is an administrator.
    ASSERT_EQ(admins.size(), 1);
    EXPECT_EQ(admins[0].name, QStringLiteral("Fin"));
    EXPECT_EQ(admins[0].role, server::AdminRole::Administrator);

    // Each change that was made, none of those refused, in the audit log.
    QList<server::audit::AuditEntry> entries;
    qint64 total = 0;
    // An empty filter reads the whole log. Prepending reverses the order read, so the expected
    // list is oldest first only if ReadAudit returns the newest entry first.
    ASSERT_EQ(server::audit::ReadAudit(*store, {}, entries, total), server::Storage::Status::Ok);
    QStringList seen;
    for (const server::audit::AuditEntry& entry : std::as_const(entries))
        seen.prepend(QStringList{entry.actor, entry.action, entry.subject, entry.before, entry.after}.join(u'|'));
    // Five entries: two additions, two role changes and one removal. Before and after hold the
    // role, and they are empty where the account did not exist. None of the refused steps appear.
    EXPECT_EQ(seen,
        (QStringList{QStringLiteral("(command line)|account.add|Anna||administrator"),
            QStringLiteral("(command line)|account.add|Fin||auditor"),
            QStringLiteral("(command line)|account.role|Fin|auditor|administrator"),
            QStringLiteral("(command line)|account.role|Anna|administrator|auditor"),
            QStringLiteral("(command line)|account.remove|Anna|auditor|")}));
    const CliResult checked = runCli(withDb("audit-check", {}));
    EXPECT_EQ(checked.exitCode, 0) << checked.err.toStdString();
    // audit-check walks the hash chain over all five entries and reports the last hash.
    EXPECT_TRUE(checked.out.startsWith("5 entries, the chain holds; last hash ")) << checked.out.toStdString();
}

TEST_P(ServerStoreProcessTest, AReportAcknowledgedBeforeAKillIsKept)
{
    ASSERT_EQ(runCli(withDb("add-user",
                         {QStringLiteral("--host"), QStringLiteral("PC-OFFICE"), QStringLiteral("--name"),
                             QStringLiteral("Anna"), QStringLiteral("--last-name"), QStringLiteral("Rossi")}))
                  .out,
        QByteArray("1\n"));
    JobReport report;
    report.userId = 1;
    report.jobId = 42;
    report.pages = 6;
    report.printer = "HP \"Laser\", 2nd floor";
    report.color = true;
    report.host = "PC-OFFICE";
    report.document = "Relazione \x80 n\xB0 3.pdf";
    report.startDate = "05/03/2024";
    report.startTime = "14:02:33";
    {
        ServerProcess server;
        ASSERT_TRUE(server.start(db()));
        EXPECT_EQ(
            exchange(server.port, UserLookupBody("pc-office")), QByteArray("Name=Anna\r\nLastName=Rossi\r\nIDUser=1"));
        // The acknowledgement is awaited before the kill, so the test checks what was promised to
        // the agent.
        ASSERT_EQ(exchange(server.port, JobReportBody(report)), QByteArray("Esito=OK"));
        // No chance to shut down: the acknowledgement must already be on disk.
        server.process.kill();
        ASSERT_TRUE(server.process.waitForFinished(10000));
        // A normal exit here would mean the process ended for some reason other than the kill.
        EXPECT_EQ(server.process.exitStatus(), QProcess::CrashExit);
    }
    QList<QByteArray> rows = listedReports();
    ASSERT_EQ(rows.size(), 1);
    const QList<QByteArray> cells = rows[0].split('\t');
    // Twelve tab-separated cells per report; the checks start at index 2 with the user id.
    ASSERT_EQ(cells.size(), 12) << rows[0].toStdString();
    EXPECT_EQ(cells[2], QByteArray("1"));
    EXPECT_EQ(cells[3], QByteArray("Anna Rossi"));
    EXPECT_EQ(cells[4], QByteArray("PC-OFFICE"));
    EXPECT_EQ(cells[5], QByteArray("HP \"Laser\", 2nd floor"));
    EXPECT_EQ(cells[6], QByteArray("42"));
    EXPECT_EQ(cells[7], QByteArray("6"));
    // The colour flag is shown as True/False.
    EXPECT_EQ(cells[8], QByteArray("True"));
    // The document's single high bytes must come back as multi-byte UTF-8 sequences.
    EXPECT_EQ(cells[9], QByteArray("Relazione \xE2\x82\xAC n\xC2\xB0 3.pdf"));
    EXPECT_EQ(cells[10], QByteArray("05/03/2024"));
    EXPECT_EQ(cells[11], QByteArray("14:02:33"));

    // After a restart the agent's resend is acknowledged and not stored again.
    ServerProcess again;
    ASSERT_TRUE(again.start(db()));
    // The store still recognises the report after the restart, so the resend is acknowledged
    // without a second row.
    EXPECT_EQ(exchange(again.port, JobReportBody(report)), QByteArray("Esito=OK"));
    EXPECT_EQ(listedReports().size(), 1);
}

TEST_P(ServerStoreProcessTest, ExportWritesUtf8CsvWithQuotedFields)
{
    ASSERT_EQ(runCli(withDb("add-user",
                         {QStringLiteral("--host"), QStringLiteral("PC-OFFICE"), QStringLiteral("--name"),
                             QStringLiteral("Nicolò"), QStringLiteral("--last-name"), QStringLiteral("Dell'Orto")}))
                  .exitCode,
        0);
    ServerProcess server;
    ASSERT_TRUE(server.start(db()));
    JobReport report;
    report.userId = 1;
    report.jobId = 7;
    report.pages = 2;
    report.printer = "HP \"Laser\", 2nd floor";
    report.host = "PC-OFFICE";
    report.document = "Offerta \x93speciale\x94 \x80 100.doc";
    report.startDate = "05/03/2024";
    report.startTime = "9:00:01";
    ASSERT_EQ(exchange(server.port, JobReportBody(report)), QByteArray("Esito=OK"));

    // Read while the server is running.
    const QString csvPath = dir.filePath(QStringLiteral("out.csv"));
    const CliResult toFile = runCli(withDb("export-csv", {QStringLiteral("--output"), csvPath}));
    ASSERT_EQ(toFile.exitCode, 0) << toFile.err.toStdString();
    EXPECT_TRUE(toFile.out.isEmpty());
    const QByteArray csv = corvessa::test::readFile(csvPath);
    const QList<QByteArray> lines = csv.split('\n');
    // Rows end in CRLF, so splitting on newline leaves a trailing carriage return on each row and
    // an empty piece after the last one.
    ASSERT_EQ(lines.size(), 3) << csv.toStdString();
    EXPECT_EQ(lines[0],
        QByteArray("ID,Received,IDUser,Name,LastName,Host,Printer,JobID,Pages,ColorPrinting,Document,DataInizio,"
                   "OraInizio,Peer\r"));
    EXPECT_TRUE(lines[1].startsWith("1,20")) << lines[1].toStdString();
    // The last field is the agent's address and port.
    const QRegularExpression row(QStringLiteral("^1,2\\d{3}-\\d\\d-\\d\\dT[0-9:.]+Z,")
        + QRegularExpression::escape(
            QString::fromUtf8("1,Nicol\xC3\xB2,Dell'Orto,PC-OFFICE,\"HP \"\"Laser\"\", 2nd floor\",7,2,"
                              "False,Offerta \xE2\x80\x9Cspeciale\xE2\x80\x9D \xE2\x82\xAC 100.doc,"
                              "05/03/2024,9:00:01,"))
        + QStringLiteral("127\\.[0-9.]+:[0-9]+\r$"));
    EXPECT_TRUE(row.match(QString::fromUtf8(lines[1])).hasMatch()) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].isEmpty());

    const CliResult toStdout = runCli(withDb("export-csv"));
    EXPECT_EQ(toStdout.exitCode, 0);
    // Without --output the same bytes go to standard output.
    EXPECT_EQ(toStdout.out, csv);
}

TEST_P(ServerStoreProcessTest, UsersAddedWhileServingAreFoundAtOnce)
{
    ServerProcess server;
    ASSERT_TRUE(server.start(db()));
    // The unknown host is refused with an error naming it, before the user exists.
    EXPECT_TRUE(ReplyValue(exchange(server.port, UserLookupBody("PC-LATE")), "ErrorMsg").contains("PC-LATE"));
    const CliResult added = runCli(withDb("add-user",
        {QStringLiteral("--host"), QStringLiteral("PC-LATE"), QStringLiteral("--name"), QStringLiteral("Ada")}));
    ASSERT_EQ(added.exitCode, 0) << added.err.toStdString();
    // A user added by a separate command while the server runs is found without restarting it. The
    // id comes from add-user's output.
    EXPECT_EQ(
        exchange(server.port, UserLookupBody("PC-LATE")), "Name=Ada\r\nLastName=\r\nIDUser=" + added.out.trimmed());
}

TEST_P(ServerStoreProcessTest, TerminationEndsTheServerCleanly)
{
    ServerProcess server;
    // With --enrol-unknown, a lookup for an unknown host creates a user whose name is the host.
    ASSERT_TRUE(server.start(db(), {QStringLiteral("--enrol-unknown")}));
    EXPECT_EQ(ReplyValue(exchange(server.port, UserLookupBody("PC-NEW")), "Name"), QByteArray("PC-NEW"));
    // A second server cannot take the same address and port.
    const CliResult busy = runCli(
        withDb("serve", {QStringLiteral("--listen"), testAddress() + QLatin1Char(':') + QString::number(server.port)}));
    EXPECT_EQ(busy.exitCode, 1);
    EXPECT_TRUE(busy.err.contains("cannot listen")) << busy.err.toStdString();

    // The same ServerProcess object runs twice: first stopped with SIGTERM, then restarted and
    // stopped with SIGINT. Both must end with a normal exit and code 0.
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        if (signal == SIGINT) {
            ASSERT_TRUE(server.start(db()));
        }
        ::kill(pid_t(server.process.processId()), signal);
        ASSERT_TRUE(server.process.waitForFinished(10000));
        EXPECT_EQ(server.process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(server.process.exitCode(), 0);
    }
    const CliResult users = runCli(withDb("list-users"));
    // The enrolled user survives both stops: host and name are both the host string.
    EXPECT_TRUE(users.out.contains("\tPC-NEW\tPC-NEW\t")) << users.out.toStdString();
}

} // namespace

namespace {

// Without a limit the server holds as many connections as its open-file
// limit allows and says so; beyond a limit, a flood of agents is one line.
TEST_F(ServerProcessTest, TheConnectionLimitFollowsTheOpenFilesAndRefusalsAreCountedNotListed)
{
    ASSERT_EQ(
        runCli(withDb("add-user",
                   {QStringLiteral("--host"), QStringLiteral("PC-1"), QStringLiteral("--name"), QStringLiteral("Ada")}))
            .exitCode,
        0);
    {
        ServerProcess server;
        ASSERT_TRUE(server.start(db()));
        QByteArray said;
        // Captures the connection limit and the open-file limit from the startup line on standard
        // error.
        const QRegularExpression limit(QStringLiteral("up to (\\d+) connections at once \\(open-file limit (\\d+);"));
        QRegularExpressionMatch match;
        ASSERT_TRUE(test::ProcessUntil([&] {
            said += server.process.readAllStandardError();
            match = limit.match(QString::fromUtf8(said));
            return match.hasMatch();
        })) << said.constData();
        // The announced limit must be the one ConnectionLimitFor derives from the reported
        // open-file limit.
        EXPECT_EQ(match.captured(1).toInt(), server::ConnectionLimitFor(match.captured(2).toULongLong()));
    }

    ServerProcess server;
    ASSERT_TRUE(server.start(db(), {QStringLiteral("--max-connections"), QStringLiteral("1")}));
    // Answered, so the server holds it before the others come.
    QTcpSocket held;
    // Getting a reply proves the server already counts this connection, so every later one exceeds
    // the limit of 1.
    ASSERT_TRUE(exchange(held, server.port, UserLookupBody("PC-1")).contains("IDUser=1"));
    for (int i = 0; i < 5; ++i) {
        QTcpSocket refused;
        refused.connectToHost(QHostAddress(testAddress()), server.port);
        // The TCP connect succeeds; the refusal comes as an immediate close from the server.
        ASSERT_TRUE(refused.waitForConnected(5000));
        // The server closes it at once: the agent sees the end, not a wait.
        EXPECT_TRUE(test::ProcessUntil([&] {
            // Short waits keep the socket's events flowing until it sees the close.
            refused.waitForReadyRead(50);
            return refused.state() == QAbstractSocket::UnconnectedState;
        }));
    }
    // The held connection still answers.
    held.write(Frame(UserLookupBody("PC-1")));
    QByteArray again;
    ASSERT_TRUE(test::ProcessUntil([&] {
        held.waitForReadyRead(50);
        again += held.readAll();
        return again.contains("IDUser=1");
    })) << again.constData();
    // Stopped, it has said all it will.
    ::kill(pid_t(server.process.processId()), SIGTERM);
    ASSERT_TRUE(server.process.waitForFinished(10000));
    // After the process has finished, standard error holds everything it wrote.
    const QByteArray said = server.process.readAllStandardError();
    // Five refusals must produce the refusal text exactly once, and the alternative wording must
    // not appear at all.
    EXPECT_EQ(said.count("refused a connection: 1 are open"), 1) << said.constData();
    EXPECT_FALSE(said.contains("connections are open already")) << said.constData();
}

} // namespace

namespace {

// Prices from the command line: a price from a past day says how many
// stored reports it reaches and is set only when confirmed.
TEST_P(ServerStoreProcessTest, PricesAreSetListedAndARepriceIsConfirmedFirst)
{
    // A lower-case currency code is accepted; listings show it in upper case.
    ASSERT_EQ(runCli(withDb("set-currency", {QStringLiteral("--currency"), QStringLiteral("chf")})).exitCode, 0);
    const auto setPrice = [&](const QStringList& more) { return runCli(withDb("set-price", more)); };
    const CliResult mono = setPrice({QStringLiteral("--mono"), QStringLiteral("--from"), QStringLiteral("2026-01-01"),
        QStringLiteral("--price"), QStringLiteral("0.05")});
    EXPECT_EQ(mono.exitCode, 0) << mono.err.toStdString();
    // No reports exist yet, so the new price reaches none of them.
    EXPECT_EQ(mono.out, QByteArray("set; 0 stored reports cost it\n"));

    // One report of January, received now for the store: priced from today.
    std::unique_ptr<server::Storage> store = server::MakeStorage(GetParam());
    ASSERT_TRUE(store->open(db())) << store->lastError().toStdString();
    server::User anna{-1, QStringLiteral("PC-1"), QStringLiteral("Anna"), QStringLiteral("Rossi")};
    ASSERT_EQ(store->addUser(anna), server::Storage::Status::Ok);
    server::Report report;
    report.userId = anna.id;
    report.jobId = 1;
    report.pages = 3;
    report.printer = QStringLiteral("HP");
    report.host = QStringLiteral("PC-1");
    report.received = QStringLiteral("2026-03-02T10:00:00.000Z");
    // The report is stored directly with a received time inside the later price's range, so a
    // price starting earlier reaches it.
    ASSERT_EQ(store->addReport(report), server::Storage::Status::Ok);
    // The store is closed before the command-line processes run against the same database.
    store.reset();

    // A comma as decimal separator is accepted; the price is listed and logged with a point.
    const QStringList hpFromFebruary{QStringLiteral("--mono"), QStringLiteral("--printer"), QStringLiteral("HP"),
        QStringLiteral("--from"), QStringLiteral("2026-02-01"), QStringLiteral("--price"), QStringLiteral("0,04")};
    const CliResult asked = setPrice(hpFromFebruary);
    // A price from a past day that reaches stored reports is refused with exit 1, stating how many
    // it reaches. With --yes it is set.
    EXPECT_EQ(asked.exitCode, 1);
    EXPECT_TRUE(asked.err.contains("holds for 1 reports stored since 2026-02-01")) << asked.err.toStdString();
    const CliResult confirmed = setPrice(hpFromFebruary + QStringList{QStringLiteral("--yes")});
    EXPECT_EQ(confirmed.exitCode, 0) << confirmed.err.toStdString();
    EXPECT_EQ(confirmed.out, QByteArray("set; 1 stored reports cost it\n"));

    const CliResult listed = runCli(withDb("list-prices"));
    EXPECT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    // A price without --printer applies to every printer that has no price of its own, shown as
    // "(every other)".
    EXPECT_EQ(listed.out,
        QByteArray("Printer\tKind\tFrom\tPrice\n(every other)\tmono\t2026-01-01\t0.05 CHF\n"
                   "HP\tmono\t2026-02-01\t0.04 CHF\n"));

    struct Bad {
        QStringList arguments;
        const char* says;
    } bad[] = {
        {{QStringLiteral("--from"), QStringLiteral("2026-01-01"), QStringLiteral("--price"), QStringLiteral("1")},
            "--mono or --colour"},
        {{QStringLiteral("--mono"), QStringLiteral("--from"), QStringLiteral("1 Jan"), QStringLiteral("--price"),
             QStringLiteral("1")},
            "--from YYYY-MM-DD"},
        {{QStringLiteral("--colour"), QStringLiteral("--from"), QStringLiteral("2026-01-01"), QStringLiteral("--price"),
             QStringLiteral("0.005")},
            "at most 2 decimals"},
        {{QStringLiteral("--colour"), QStringLiteral("--from"), QStringLiteral("2026-01-01"), QStringLiteral("--price"),
             QStringLiteral("-1")},
            "--price wants an amount"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.says);
        const CliResult refused = setPrice(b.arguments);
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_TRUE(refused.err.contains(b.says)) << refused.err.toStdString();
    }
    // A code that is not three letters is a usage error.
    EXPECT_EQ(runCli(withDb("set-currency", {QStringLiteral("--currency"), QStringLiteral("EURO")})).exitCode, 2);
    // With prices set, a currency of other minor units would misread them.
    const CliResult yen = runCli(withDb("set-currency", {QStringLiteral("--currency"), QStringLiteral("JPY")}));
    EXPECT_EQ(yen.exitCode, 1);
    EXPECT_TRUE(yen.err.contains("minor units of different sizes")) << yen.err.toStdString();
    // Setting the currency it already has succeeds but changes nothing, so the audit log below has
    // no entry for it.
    EXPECT_EQ(runCli(withDb("set-currency", {QStringLiteral("--currency"), QStringLiteral("CHF")})).exitCode, 0);
    ASSERT_EQ(runCli(withDb("add-user",
                         {QStringLiteral("--host"), QStringLiteral("PC-2"), QStringLiteral("--name"),
                             QStringLiteral("Bruno")}))
                  .exitCode,
        0);

    // Each change made, and none of those refused or changing nothing, in the audit log.
    store = server::MakeStorage(GetParam());
    ASSERT_TRUE(store->open(db())) << store->lastError().toStdString();
    QList<server::audit::AuditEntry> entries;
    qint64 total = 0;
    ASSERT_EQ(server::audit::ReadAudit(*store, {}, entries, total), server::Storage::Status::Ok);
    QStringList seen;
    for (const server::audit::AuditEntry& entry : std::as_const(entries))
        seen.prepend(QStringList{entry.actor, entry.action, entry.subject, entry.before, entry.after}.join(u'|'));
    // The log starts with the change from the default currency. Each price is logged as JSON with
    // the amount normalised and an empty printer for every printer. The added user is logged as
    // person.add. Refused commands and the no-op currency change leave no entry.
    EXPECT_EQ(seen,
        (QStringList{QStringLiteral("(command line)|currency.set|currency|EUR|CHF"),
            QStringLiteral("(command line)|price.set|(every printer)||"
                           "{\"amount\":\"0.05\",\"color\":false,\"from\":\"2026-01-01\",\"printer\":\"\"}"),
            QStringLiteral("(command line)|price.set|HP||"
                           "{\"amount\":\"0.04\",\"color\":false,\"from\":\"2026-02-01\",\"printer\":\"HP\"}"),
            QStringLiteral(
                "(command line)|person.add|PC-2||{\"host\":\"PC-2\",\"lastName\":\"\",\"name\":\"Bruno\"}")}));
}

} // namespace

namespace {

TEST_P(ServerStoreProcessTest, AStatementIsWrittenForAMonth)
{
    ASSERT_EQ(runCli(withDb("add-user",
                         {QStringLiteral("--host"), QStringLiteral("PC-1"), QStringLiteral("--name"),
                             QStringLiteral("Anna"), QStringLiteral("--last-name"), QStringLiteral("Rossi")}))
                  .exitCode,
        0);
    // Only a colour price is set; the currency stays at its default, which appears in the cost
    // header.
    ASSERT_EQ(runCli(withDb("set-price",
                         {QStringLiteral("--colour"), QStringLiteral("--from"), QStringLiteral("2026-01-01"),
                             QStringLiteral("--price"), QStringLiteral("0.20")}))
                  .exitCode,
        0);
    std::unique_ptr<server::Storage> store = server::MakeStorage(GetParam());
    ASSERT_TRUE(store->open(db())) << store->lastError().toStdString();
    server::Report report;
    report.userId = 1;
    report.jobId = 1;
    report.pages = 3;
    report.color = true;
    report.printer = QStringLiteral("Colour, A3");
    report.host = QStringLiteral("PC-1");
    report.received = QStringLiteral("2026-11-10T10:00:00.000Z");
    // Three colour pages at 0.20 each give the 0.60 below.
    ASSERT_EQ(store->addReport(report), server::Storage::Status::Ok);
    store.reset();

    const QString file = dir.filePath(QStringLiteral("november.csv"));
    const CliResult written = runCli(
        withDb("statement", {QStringLiteral("--month"), QStringLiteral("2026-11"), QStringLiteral("--output"), file}));
    EXPECT_EQ(written.exitCode, 0) << written.err.toStdString();
    QFile csv(file);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    // The statement has one row per person and printer, with an empty department and the printer
    // quoted because it contains a comma, followed by a total row.
    EXPECT_EQ(csv.readAll(),
        QByteArray("Department,Person,Printer,Mono pages,Colour pages,Cost (EUR)\r\n"
                   ",Anna Rossi,\"Colour, A3\",0,3,0.60\r\n"
                   "Total,,,0,3,0.60\r\n"));
    // A month without reports still gives the header and a zero total. Without --output it goes to
    // standard output.
    const CliResult october = runCli(withDb("statement", {QStringLiteral("--month"), QStringLiteral("2026-10")}));
    EXPECT_EQ(october.out,
        QByteArray("Department,Person,Printer,Mono pages,Colour pages,Cost (EUR)\r\n"
                   "Total,,,0,0,0.00\r\n"));
    const CliResult unknown = runCli(withDb("statement",
        {QStringLiteral("--month"), QStringLiteral("2026-11"), QStringLiteral("--department"),
            QStringLiteral("Nope")}));
    // An unknown department is a run-time failure (exit 1); a malformed month or an unknown format
    // is a usage error (exit 2).
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_TRUE(unknown.err.contains("no department is named Nope")) << unknown.err.toStdString();
    EXPECT_EQ(runCli(withDb("statement", {QStringLiteral("--month"), QStringLiteral("November")})).exitCode, 2);

    const QString pdf = dir.filePath(QStringLiteral("november.pdf"));
    const CliResult printed = runCli(withDb("statement",
        {QStringLiteral("--month"), QStringLiteral("2026-11"), QStringLiteral("--format"), QStringLiteral("pdf"),
            QStringLiteral("--output"), pdf}));
    EXPECT_EQ(printed.exitCode, 0) << printed.err.toStdString();
    QFile document(pdf);
    ASSERT_TRUE(document.open(QIODevice::ReadOnly));
    // The PDF format is checked only by its file signature.
    EXPECT_TRUE(document.readAll().startsWith("%PDF-"));
    EXPECT_EQ(runCli(withDb("statement",
                         {QStringLiteral("--month"), QStringLiteral("2026-11"), QStringLiteral("--format"),
                             QStringLiteral("docx")}))
                  .exitCode,
        2);
    // One person's, named by the computer they work on.
    const CliResult hers = runCli(withDb("statement",
        {QStringLiteral("--month"), QStringLiteral("2026-11"), QStringLiteral("--host"), QStringLiteral("pc-1")}));
    EXPECT_EQ(hers.exitCode, 0) << hers.err.toStdString();
    EXPECT_TRUE(hers.out.contains(",Anna Rossi,\"Colour, A3\",0,3,0.60\r\n"));
    const CliResult nobody = runCli(withDb("statement",
        {QStringLiteral("--month"), QStringLiteral("2026-11"), QStringLiteral("--host"), QStringLiteral("PC-9")}));
    // An unknown host is a run-time failure that names the host.
    EXPECT_EQ(nobody.exitCode, 1);
    EXPECT_TRUE(nobody.err.contains("no person works on a computer named PC-9")) << nobody.err.toStdString();
}

} // namespace
