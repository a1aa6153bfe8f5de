/*
 * Exercises the crash report path from capture to mail. FormatCrashReport and ParseCrashReport
 * must round-trip a report through its text form. CrashReportStore keeps saved reports on disk
 * until they are removed or set aside. The mail side is covered by the subject and body helpers,
 * mail host parsing, MX-based direct routing and MIME message formatting. The last test asks a
 * local Python name server for MX answers. Every test builds its own input, and the store tests
 * write only inside a temporary folder.
 */
#include "crash/crashreport.h"
#include "crash/crashreporter.h"
#include "crash/mailsender.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

// Only the time and error vary between calls; every sample shares process 4242, so two reports
// saved in the same second differ only in their error text.
CrashReport sampleReport(qint64 seconds, const QByteArray& error = "signal 11 (SIGSEGV) at address 0x10")
{
    CrashReport report;
    report.error = error;
    report.version = "4.01";
    report.time = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    report.processId = 4242;
    report.stack = "frame one\nframe two\n";
    return report;
}

} // namespace

TEST(CrashReportFormat, ReadsBackWhatItWrites)
{
    const CrashReport report = sampleReport(1765559436);
    const QByteArray text = FormatCrashReport(report);
    // The expected layout is a header line, then one "Name: value" line per field with time as
    // whole seconds since the epoch, then "Stack:" followed by the stack text verbatim.
    EXPECT_EQ(text,
        "Corvessa Printer Monitor error report\nError: signal 11 (SIGSEGV) at address 0x10\nVersion: 4.01\n"
        "Time: 1765559436\nProcess: 4242\nStack:\nframe one\nframe two\n");
    const std::optional<CrashReport> back = ParseCrashReport(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->error, report.error);
    EXPECT_EQ(back->version, "4.01");
    EXPECT_EQ(back->time, report.time);
    EXPECT_EQ(back->processId, 4242);
    EXPECT_EQ(back->stack, report.stack);
}

TEST(CrashReportFormat, ALineBreakInTheErrorCannotForgeAField)
{
    // The error carries a line that looks like a field; formatting must turn the line break into a
    // space so the parser keeps version 4.01 rather than 9.99.
    const CrashReport report = sampleReport(100, "boom\nVersion: 9.99");
    const std::optional<CrashReport> back = ParseCrashReport(FormatCrashReport(report));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->version, "4.01");
    EXPECT_EQ(back->error, "boom Version: 9.99");
}

TEST(CrashReportFormat, AReportCutShortStillReads)
{
    const QByteArray full = FormatCrashReport(sampleReport(1765559436));
    // Cutting just before "Time:" leaves only the header, error and version lines; parsing still
    // succeeds and the missing fields stay invalid or empty.
    const std::optional<CrashReport> cut = ParseCrashReport(full.left(full.indexOf("Time:")));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->error, "signal 11 (SIGSEGV) at address 0x10");
    EXPECT_FALSE(cut->time.isValid());
    EXPECT_TRUE(cut->stack.isEmpty());
}

TEST(CrashReportFormat, OtherFilesAreNotReports)
{
    // An empty file, text without the header, and the header prefix without its final word must
    // all be rejected.
    for (const QByteArray& text : {QByteArray(), QByteArray("hello\n"), QByteArray("Corvessa Printer Monitor error")})
        EXPECT_FALSE(ParseCrashReport(text)) << text.constData();
}

TEST(CrashReportStore, KeepsReportsUntilSentOrDeclined)
{
    QTemporaryDir dir;
    const CrashReportStore store(dir.path() + QStringLiteral("/CrashReports"));
    CrashReport newer = sampleReport(2000, "newer");
    CrashReport older = sampleReport(1000, "older");
    CrashReport sameSecond = sampleReport(1000, "same second, same process");
    // save fills in report.fileName, which the next lines use to compare paths and read
    // permissions.
    ASSERT_TRUE(store.save(newer));
    ASSERT_TRUE(store.save(older));
    ASSERT_TRUE(store.save(sameSecond));
    EXPECT_NE(older.fileName, sameSecond.fileName);
    // Saved reports must not be readable by group or others.
    EXPECT_EQ(QFileInfo(newer.fileName).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
    // Something else in the folder is not offered.
    test::writeFile(store.folder() + QStringLiteral("/crash-notes.txt"), "not a report\n");

    // Pending reports come back oldest first, so the 2000-second report is last. The two
    // 1000-second reports tie, so only the time of the first is checked. The notes file must not
    // be counted.
    QList<CrashReport> pending = store.pending();
    ASSERT_EQ(pending.size(), 3);
    EXPECT_EQ(pending.last().error, "newer");
    EXPECT_EQ(pending.first().time, older.time);

    // remove deletes a report, while setAside moves it into the declined subfolder. Either way it
    // drops out of pending.
    EXPECT_TRUE(store.remove(newer));
    EXPECT_TRUE(store.setAside(older));
    pending = store.pending();
    ASSERT_EQ(pending.size(), 1);
    EXPECT_EQ(pending.first().error, "same second, same process");
    // Declined, not lost.
    const QStringList aside = QDir(store.folder() + QLatin1String(DeclinedReportsFolderName)).entryList(QDir::Files);
    ASSERT_EQ(aside.size(), 1);
    // The set-aside file must still parse as the same report, so declining keeps its contents
    // intact.
    EXPECT_EQ(ParseCrashReport(test::readFile(store.folder() + QLatin1String(DeclinedReportsFolderName)
                                   + QLatin1Char('/') + aside.first()))
                  ->error,
        "older");
}

TEST(CrashReportStore, WithoutAFolderNothingIsSavedOrOffered)
{
    // An empty folder path makes save fail and pending return nothing, rather than writing
    // relative to the working directory.
    const CrashReportStore store{QString()};
    CrashReport report = sampleReport(1);
    EXPECT_FALSE(store.save(report));
    EXPECT_TRUE(store.pending().isEmpty());
}

TEST(CrashMail, SubjectCarriesTheVersion)
{
    EXPECT_EQ(CrashReportSubject("4.01"), "Bug Report Corvessa Printer Monitor 4.01");
}

TEST(CrashMail, BodyIsCommentExtraInfoAndLanguage)
{
    struct Case {
        const char* name;
        QByteArray comment;
        QByteArray extra;
        QByteArray language;
        QByteArray body;
    };
    // The body is the comment with every line break as CR LF, then CR LF, "Extra info : " and the
    // extra text, then CR LF and "Language=" with the code. An empty comment therefore starts with
    // CR LF, and an existing CR LF is not doubled.
    const Case cases[] = {
        {"empty comment", "", "", "ita", "\r\nExtra info : \r\nLanguage=ita"},
        {"spanish", "Imprimia", "", "spa", "Imprimia\r\nExtra info : \r\nLanguage=spa"},
        {"lines joined by CR LF", "one\ntwo\n\nfour", "x", "eng",
            "one\r\ntwo\r\n\r\nfour\r\nExtra info : x\r\nLanguage=eng"},
        {"CR LF kept single", "one\r\ntwo", "", "eng", "one\r\ntwo\r\nExtra info : \r\nLanguage=eng"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ComposeCrashBody(c.comment, c.extra, c.language), c.body);
    }
}

TEST(MailHost, HostOrHostAndPort)
{
    struct Case {
        const char* text;
        bool valid;
        const char* host;
        quint16 port;
    };
    // A host alone gets port 25, and surrounding spaces are trimmed. IPv6 needs brackets only when
    // a port follows, since "::1" alone is taken as a host. Rejected inputs include an empty or
    // zero port, a port above 65535, trailing junk, an empty host and a host containing a space.
    const Case cases[] = {
        {"mail.example.test", true, "mail.example.test", 25},
        {"mail.example.test:2525", true, "mail.example.test", 2525},
        {" 127.0.0.5:587 ", true, "127.0.0.5", 587},
        {"[::1]:2525", true, "::1", 2525},
        {"[::1]", true, "::1", 25},
        {"::1", true, "::1", 25},
        {"", false, "", 0},
        {"host:", false, "", 0},
        {"host:0", false, "", 0},
        {"host:70000", false, "", 0},
        {"host:25x", false, "", 0},
        {":25", false, "", 0},
        {"[::1]x", false, "", 0},
        {"a b:25", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<SmtpEndpoint> endpoint = ParseMailHost(c.text);
        ASSERT_EQ(endpoint.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(endpoint->host, c.host);
            EXPECT_EQ(endpoint->port, c.port);
        }
    }
}

TEST(MailAddress, DomainAndBareAddress)
{
    EXPECT_EQ(MailDomain("support@example.test"), "example.test");
    EXPECT_EQ(MailDomain("Support <support@mail.example.test>"), "mail.example.test");
    EXPECT_EQ(MailDomain("nobody"), "");
    EXPECT_EQ(BareAddress(" Support <a@b.test> "), "a@b.test");
}

TEST(DirectDelivery, ExchangersByPreferenceOnTheGivenPort)
{
    QByteArray asked;
    // The fake resolver records which domain it was asked and returns nullopt for unknown names,
    // standing for a failed lookup.
    const MxResolver resolver = [&asked](const QByteArray& domain) -> std::optional<QList<MxRecord>> {
        asked = domain;
        if (domain == "example.test")
            return QList<MxRecord>{{20, "mx2.example.test"}, {10, "mx1.example.test"}, {20, "mx3.example.test"}};
        if (domain == "nomx.example.test")
            return QList<MxRecord>{};
        if (domain == "nullmx.example.test")
            return QList<MxRecord>{{0, "."}};
        return std::nullopt;
    };
    // Routes are sorted by ascending preference, and ties keep the resolver's order (mx2 before
    // mx3). Every endpoint takes the requested port, and port 25 applies when none is given.
    const std::optional<QList<SmtpEndpoint>> route = DirectRoute("example.test", resolver, 2525);
    EXPECT_EQ(asked, "example.test");
    ASSERT_TRUE(route);
    EXPECT_EQ(*route,
        (QList<SmtpEndpoint>{{"mx1.example.test", 2525}, {"mx2.example.test", 2525}, {"mx3.example.test", 2525}}));
    // No exchanger named: the domain itself takes the mail.
    EXPECT_EQ(DirectRoute("nomx.example.test", resolver), (QList<SmtpEndpoint>{{"nomx.example.test", 25}}));
    // A domain that says it takes no mail, one that does not exist, no domain.
    EXPECT_FALSE(DirectRoute("nullmx.example.test", resolver));
    EXPECT_FALSE(DirectRoute("missing.example.test", resolver));
    EXPECT_FALSE(DirectRoute("", resolver));
}

TEST(MailMessageFormat, BodyGoesUnchangedAndTheReportAsAttachment)
{
    MailMessage message;
    message.recipients = {"support@example.test"};
    message.subject = "Bug Report Corvessa Printer Monitor 4.01";
    message.body = "Stampavo \xe8 caduto\r\nExtra info : \r\nLanguage=ita";
    message.attachmentName = "ErrorReport.txt";
    message.attachment = "Error: signal 11\r\n";
    const QByteArray text
        = FormatMailMessage(message, QDateTime(QDate(2026, 12, 12), QTime(17, 3, 9), Qt::UTC), "BOUNDARY");
    EXPECT_TRUE(text.startsWith("Date: Sat, 12 Dec 2026 17:03:09 +0000\r\nFrom: support@example.test\r\n"
                                "To: support@example.test\r\nSubject: Bug Report Corvessa Printer Monitor 4.01\r\n"))
        << text.constData();
    // A body that fits SMTP lines is sent 8bit as windows-1252 without re-encoding, followed by CR
    // LF before the next boundary.
    EXPECT_TRUE(
        text.contains("Content-Type: multipart/mixed; boundary=\"BOUNDARY\"\r\n\r\n--BOUNDARY\r\n"
                      "Content-Type: text/plain; charset=windows-1252\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                      "Stampavo \xe8 caduto\r\nExtra info : \r\nLanguage=ita\r\n--BOUNDARY\r\n"));
    EXPECT_TRUE(text.contains("filename=\"ErrorReport.txt\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                              "Error: signal 11\r\n--BOUNDARY--\r\n"));
}

TEST(MailMessageFormat, TextThatDoesNotFitSmtpLinesGoesInBase64)
{
    struct Case {
        const char* name;
        QByteArray body;
    };
    // Each case breaks an SMTP line rule (length, bare LF, NUL), so the body must switch to
    // base64.
    const Case cases[] = {
        {"line over 998 bytes", QByteArray(1200, 'a')},
        {"bare line feed", "one\ntwo"},
        {"NUL byte", QByteArray("one\0two", 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MailMessage message;
        message.recipients = {"support@example.test"};
        message.body = c.body;
        const QByteArray text = FormatMailMessage(message, QDateTime::currentDateTimeUtc(), "B");
        const qsizetype start = text.indexOf("Content-Transfer-Encoding: base64\r\n\r\n");
        ASSERT_GE(start, 0) << text.constData();
        QByteArray encoded = text.mid(start + qsizetype(qstrlen("Content-Transfer-Encoding: base64\r\n\r\n")));
        // Splitting on LF leaves each CR on its line, so the 78-byte limit here counts that CR.
        for (const QByteArray& line : encoded.split('\n'))
            EXPECT_LE(line.size(), 78);
        EXPECT_EQ(QByteArray::fromBase64(encoded.replace("\r\n", "")), c.body);
    }
}

// The system resolver's answer, parsed: asked of a name server started here.
TEST(MxLookup, ReadsTheExchangersOfARealAnswer)
{
    QProcess stub;
    // The stub prints the UDP port it listens on as its first output line.
    stub.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(CORVESSA_SOURCE_DIR "/tests/support/dnsstub.py")});
    ASSERT_TRUE(stub.waitForStarted(5000));
    ASSERT_TRUE(stub.waitForReadyRead(10000));
    // An unreadable first line converts to port 0, which the next check rejects.
    const quint16 port = quint16(stub.readLine().trimmed().toUInt());
    ASSERT_NE(port, 0);

    std::optional<QList<MxRecord>> records = LookupMxVia("example.test", "127.0.0.1", port);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2);
    // LookupMxVia returns records in answer order, unsorted (20 before 10); DirectRoute below does
    // the sorting and defaults to port 25.
    EXPECT_EQ(records->at(0).preference, 20);
    EXPECT_EQ(records->at(0).host, "mx2.example.test");
    EXPECT_EQ(records->at(1).preference, 10);
    EXPECT_EQ(records->at(1).host, "mx1.example.test");
    EXPECT_EQ(DirectRoute(
                  "example.test", [port](const QByteArray& domain) { return LookupMxVia(domain, "127.0.0.1", port); }),
        (QList<SmtpEndpoint>{{"mx1.example.test", 25}, {"mx2.example.test", 25}}));

    // A name with no MX records gives an empty list, while a missing name gives nullopt;
    // DirectRoute relies on this difference.
    records = LookupMxVia("nomx.example.test", "127.0.0.1", port);
    ASSERT_TRUE(records);
    EXPECT_TRUE(records->isEmpty());
    EXPECT_FALSE(LookupMxVia("missing.example.test", "127.0.0.1", port));

    // Killing the stub before the last lookup shows that a timeout is reported as failure.
    stub.kill();
    stub.waitForFinished(5000);
    // Nobody answers any more: a failure, not an empty list.
    EXPECT_FALSE(LookupMxVia("example.test", "127.0.0.1", port));
}
