// Small parts of the reference server: listen addresses, passwords, CSV
// quoting, the connection limit and the notice of refused connections.
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "server/commandline.h"
#include "server/csvexport.h"
#include "server/listenaddress.h"
#include "server/metrics.h"
#include "server/passwords.h"
#include "server/reportserver.h"

namespace {

using namespace corvessa;
using namespace corvessa::server;

// ---- small parts -------------------------------------------------------------

TEST(ListenAddressTest, ParsesAddressesAndPorts)
{
    // One row: text to parse, whether it is valid, and for valid rows the expected address and
    // port.
    struct Case {
        const char* text;
        bool valid;
        const char* address;
        quint16 port;
    };
    const Case cases[] = {
        {"127.0.0.5:0", true, "127.0.0.5", 0},
        {"127.0.0.5", true, "127.0.0.5", 9393},
        {"0.0.0.0:9393", true, "0.0.0.0", 9393},
        {"localhost:1234", true, "127.0.0.1", 1234},
        {"[::1]:8080", true, "::1", 8080},
        {"[::1]", true, "::1", 9393},
        {"::1", true, "::1", 9393},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"127.0.0.1:+80", false, "", 0},
        {"printserver:80", false, "", 0},
        {"[::1]80", false, "", 0},
        {"[::1", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<ListenAddress> parsed = ParseListenAddress(QString::fromLatin1(c.text), 9393);
        // ASSERT, not EXPECT: the address and port below are read only when a value exists.
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (!c.valid)
            continue;
        EXPECT_EQ(parsed->address, QHostAddress(QString::fromLatin1(c.address)));
        EXPECT_EQ(parsed->port, c.port);
    }
    // Formatting is the reverse: an IPv6 address is bracketed so the port after it stays
    // separable.
    EXPECT_EQ(FormatListenAddress(QHostAddress(QStringLiteral("::1")), 5), QStringLiteral("[::1]:5"));
    EXPECT_EQ(FormatListenAddress(QHostAddress(QStringLiteral("127.0.0.9")), 5), QStringLiteral("127.0.0.9:5"));
}

TEST(PasswordTest, HashesAreSaltedAndOnlyTheRightPasswordVerifies)
{
    const QString password = QStringLiteral("una password lunga \u00e8");
    // Hashing one password twice must give different results, which is how the check below sees
    // the salt.
    const QByteArray first = HashPassword(password);
    const QByteArray second = HashPassword(password);
    ASSERT_FALSE(first.isEmpty());
    EXPECT_NE(first, second) << "each hash has a salt of its own";
    EXPECT_TRUE(VerifyPassword(first, password));
    EXPECT_TRUE(VerifyPassword(second, password));
    // Near misses: empty, one accent dropped, and a trailing space.
    for (const QString& wrong : {QString(), QStringLiteral("una password lunga e"), password + QLatin1Char(' ')})
        EXPECT_FALSE(VerifyPassword(first, wrong)) << wrong.toStdString();
    // A damaged or foreign hash verifies nothing, and does not crash.
    for (const QByteArray& broken : {QByteArray(), first.left(20), QByteArray("$2y$10$abcdefghijklmnopqrstuv"),
             QByteArray(4096, 'a'), first + QByteArray(1, '\0') + "x"})
        EXPECT_FALSE(VerifyPassword(broken, password)) << broken.left(40).constData();
    // Generated passwords are 20 letters or digits, never any of 0, O, 1, l or I, and two calls
    // differ.
    const QString made = GeneratePassword();
    EXPECT_EQ(made.size(), 20);
    EXPECT_NE(made, GeneratePassword());
    for (const QChar c : made)
        EXPECT_TRUE(c.isLetterOrNumber() && !QStringLiteral("0O1lI").contains(c)) << made.toStdString();
}

TEST(CsvTest, QuotesWhatNeedsQuoting)
{
    struct Case {
        QString text;
        QByteArray csv;
    };
    // Fields with a comma, a double quote or a line break are quoted with inner quotes doubled,
    // and text outside ASCII comes out as UTF-8. In the HYPERLINK row both rules apply: the
    // apostrophe goes first, then its quotes and comma cause quoting. "a=b" stays as it is because
    // only the first character matters.
    const Case cases[] = {
        {QStringLiteral("plain"), "plain"},
        {QString(), ""},
        {QStringLiteral("a,b"), "\"a,b\""},
        {QStringLiteral("say \"hi\""), "\"say \"\"hi\"\"\""},
        {QStringLiteral("two\r\nlines"), "\"two\r\nlines\""},
        {QStringLiteral("lf\nonly"), "\"lf\nonly\""},
        {QStringLiteral("naïve €"), "na\xC3\xAFve \xE2\x82\xAC"},
        // What a spreadsheet would run stays text.
        {QStringLiteral("=1+2"), "'=1+2"},
        {QStringLiteral("+44 20"), "'+44 20"},
        {QStringLiteral("-draft"), "'-draft"},
        {QStringLiteral("@SUM(A1)"), "'@SUM(A1)"},
        {QStringLiteral("\tx"), "'\tx"},
        {QStringLiteral("=HYPERLINK(\"http://x\",\"y\")"), "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
        {QStringLiteral("a=b"), "a=b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CsvField(c.text), c.csv) << c.text.toStdString();

    // One stored report whose printer needs quoting and whose document starts with "=", so both
    // rules show up in a full row.
    StoredReport row;
    row.id = 7;
    row.received = QStringLiteral("2024-03-05T08:05:09.250Z");
    row.userId = 3;
    row.userName = QStringLiteral("Anna");
    row.userLastName = QStringLiteral("Rossi");
    row.host = QStringLiteral("PC1");
    row.printer = QStringLiteral("HP \"Laser\", 2nd floor");
    row.jobId = -2;
    row.pages = 4;
    row.color = true;
    row.document = QStringLiteral("=cmd|' /C calc'!A0");
    row.startDate = QStringLiteral("05/03/2024");
    row.startTime = QStringLiteral("9:05:07");
    row.peer = QStringLiteral("127.0.0.1:4000");
    // Expected: a header row, then the printer quoted with its quotes doubled, the document given
    // an apostrophe but left unquoted as it holds no comma or double quote, color written True,
    // each line ended by CR LF.
    EXPECT_EQ(ReportsCsv({row}),
        QByteArray("ID,Received,IDUser,Name,LastName,Host,Printer,JobID,Pages,ColorPrinting,Document,DataInizio,"
                   "OraInizio,Peer\r\n"
                   "7,2024-03-05T08:05:09.250Z,3,Anna,Rossi,PC1,\"HP \"\"Laser\"\", 2nd floor\",-2,4,True,'=cmd|' /C "
                   "calc'!A0,"
                   "05/03/2024,9:05:07,127.0.0.1:4000\r\n"));
}

TEST(ConnectionLimitTest, FollowsTheOpenFilesLeavingRoomForEverythingElse)
{
    // The expected values follow the larger of files - 256 and half the files, at least 1 and at
    // most 1,000,000: 1024 gives 768, 512 gives 256, 100 gives 50, 1 gives 1.
    const std::pair<quint64, int> cases[] = {
        {1024, 768}, // Debian's soft default: room for 256 other files
        {524288, 524032}, // systemd's hard default
        {512, 256}, // just enough for the room
        {100, 50}, // a tiny limit: half for connections
        {1, 1}, // never none
        {quint64(1) << 40, 1'000'000}, // an "unlimited" count stays a sane figure
    };
    for (const auto& [files, expected] : cases) {
        // Names the failing row by its file count.
        SCOPED_TRACE(files);
        EXPECT_EQ(server::ConnectionLimitFor(files), expected);
    }
}

TEST(RefusalNoticeTest, TheFirstIsToldAtOnceTheRestAsACountOnceAMinute)
{
    // The clock starts at its zero and moves only when the test advances now, so the minute is
    // measured exactly.
    std::chrono::steady_clock::time_point now{};
    server::RefusalNotice notice([&now] { return now; });
    EXPECT_FALSE(notice.due()) << "nothing refused yet";
    // The first refusal is told at once and its text carries the number passed.
    const std::optional<QString> first = notice.refused(1000);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->contains(QLatin1String("1000"))) << first->toStdString();
    // 499 refusals 100 ms apart reach 49.9 s after the first, all inside the minute, so none is
    // told.
    for (int i = 0; i < 499; ++i) {
        now += std::chrono::milliseconds(100);
        EXPECT_FALSE(notice.refused(1000)) << "within the minute: " << i;
    }
    EXPECT_FALSE(notice.due());
    // Now 60.9 s after the first refusal: the minute is over and due() reports the 499 held back.
    now += std::chrono::seconds(11);
    const std::optional<QString> count = notice.due();
    ASSERT_TRUE(count);
    EXPECT_TRUE(count->startsWith(QLatin1String("refused 499 more"))) << count->toStdString();
    // due() has cleared the count, so a second call has nothing to say.
    EXPECT_FALSE(notice.due()) << "told once";
    // Quiet for a while: the next refusal is told with its count at once.
    now += std::chrono::minutes(5);
    // After five quiet minutes a refusal is told at once, as 1 more rather than as a new first
    // notice.
    const std::optional<QString> later = notice.refused(1000);
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->startsWith(QLatin1String("refused 1 more"))) << later->toStdString();
}

// "serve"'s options are read and checked before anything is opened: no
// socket, no store.
TEST(ServeOptionsTest, AreReadAndCheckedWithoutOpeningAnything)
{
    // Puts the program name and "serve" before the options, as a real command line has them.
    const auto read = [](QStringList arguments, QString* error) {
        arguments.prepend(QStringLiteral("serve"));
        arguments.prepend(QStringLiteral("corvessaserver"));
        return ReadServeOptions(arguments, error);
    };
    struct Refused {
        const char* name;
        QStringList arguments;
        const char* says;
    } refused[] = {
        {"a listen address that is none", {QStringLiteral("--listen"), QStringLiteral("nowhere:x")},
            "--listen nowhere:x"},
        {"no idle time", {QStringLiteral("--idle-timeout"), QStringLiteral("0")}, "--idle-timeout"},
        {"a version that is none", {QStringLiteral("--min-version"), QStringLiteral("four")}, "--min-version"},
        {"no connections", {QStringLiteral("--max-connections"), QStringLiteral("0")}, "--max-connections"},
        {"HTTP without updates", {QStringLiteral("--http"), QStringLiteral("127.0.0.1:8081")}, "go together"},
        {"a host name with a slash", {QStringLiteral("--http-host"), QStringLiteral("a/b")}, "not a host name"},
        {"the console on every address in clear", {QStringLiteral("--console"), QStringLiteral("0.0.0.0:8080")},
            "reachable from other computers"},
        {"a certificate without its key",
            {QStringLiteral("--console"), QStringLiteral("8080"), QStringLiteral("--tls-cert"),
                QStringLiteral("c.pem")},
            "go together"},
        {"TLS without a console", {QStringLiteral("--console-plain")}, "go with --console"},
        {"an unknown option", {QStringLiteral("--colour-of-the-sky"), QStringLiteral("blue")}, "colour-of-the-sky"},
    };
    // Each refusal must give no plan and name the problem in the error text.
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_FALSE(read(c.arguments, &error));
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.says))) << error.toStdString();
    }

    QString error;
    const std::optional<ServePlan> plan
        = read({QStringLiteral("--listen"), QStringLiteral("127.0.0.9:9400"), QStringLiteral("--enrol-unknown"),
                   QStringLiteral("--idle-timeout"), QStringLiteral("1.5"), QStringLiteral("--min-version"),
                   QStringLiteral("4.01"), QStringLiteral("--console"), QStringLiteral("0.0.0.0:8080"),
                   QStringLiteral("--console-plain"), QStringLiteral("--metrics"), QStringLiteral("9100"),
                   QStringLiteral("--http-host"), QStringLiteral("Print.Example.Org")},
            &error);
    ASSERT_TRUE(plan) << error.toStdString();
    EXPECT_EQ(plan->where.address, QHostAddress(QStringLiteral("127.0.0.9")));
    EXPECT_EQ(plan->where.port, 9400);
    EXPECT_TRUE(plan->server.handler.enrolUnknown);
    EXPECT_EQ(plan->server.idleTimeout, std::chrono::milliseconds(1500));
    EXPECT_EQ(plan->server.handler.minVersion, 401);
    // No --max-connections was given, and the plan records that.
    EXPECT_FALSE(plan->maxConnectionsGiven);
    ASSERT_TRUE(plan->console);
    EXPECT_EQ(plan->console->port, 8080);
    ASSERT_TRUE(plan->metrics);
    EXPECT_EQ(plan->metrics->port, 9100);
    // No --http was given, so no HTTP listener is planned.
    EXPECT_FALSE(plan->http);
    // Host names are lowercased: "Print.Example.Org" is kept as "print.example.org".
    EXPECT_EQ(plan->hostNames.last(), QByteArray("print.example.org"));
    ASSERT_EQ(plan->warnings.size(), 1) << "a console in clear on the network is warned of";
    EXPECT_TRUE(plan->warnings.first().contains(QStringLiteral("plain HTTP")));
}

} // namespace
