// The reference server in-process: raw loopback clients send exact frames.
// The cases run on each store, an SQLite file and a private PostgreSQL.
#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractSocket>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include "common/product.h"

#include "net/errorreport.h"
#include "net/protocol.h"
#include "net/serverexchange.h"
#include "server/csvexport.h"
#include "server/database.h"
#include "server/httpserver.h"
#include "server/listenaddress.h"
#include "server/messagehandler.h"
#include "server/metrics.h"
#include "server/passwords.h"
#include "server/postgresdatabase.h"
#include "server/reportserver.h"
#include "tests/support/exchangetoend.h"
#include "tests/support/privatepostgres.h"
#include "tests/support/serverfixture.h"
#include "tests/support/storelock.h"
#include "tests/support/temphome.h"

namespace {

using namespace corvessa;
using namespace corvessa::server;
using namespace corvessa::test;

// ---- requests handled without a socket --------------------------------------

TEST_P(ServerTest, BadRequestsAreRefusedAndNothingIsStored)
{
    // One user exists, so the "unknown user" case fails only on its id and the sound report at the
    // end has a user.
    const qint64 user = addUser(QStringLiteral("PC1"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    const QByteArray id = QByteArray::number(user);
    // Every report field after IDUser with sound values; each case below breaks exactly one of
    // them with replace().
    const QByteArray goodTail = "JobID=5\r\nPages=2\r\nPrinter=P\r\nColorPrinting=False\r\nHost=PC1\r\n"
                                "Document=d\r\nDataInizio=05/03/2024\r\nOraInizio=9:00:00\r\n";
    // what names the case in the trace; inError is a part the ErrorMsg must contain, often the bad
    // value in quotes.
    struct Case {
        const char* what;
        QByteArray body;
        QByteArray inError;
    };
    // The version is read in hundredths, so 400 is shown as 4.0 against the minimum 401 shown as
    // 4.01. 2147483648 is one past the largest signed 32-bit value.
    const Case cases[] = {
        {"no type", "Host=PC1\r\n", "TipoMessaggio"},
        {"empty body", "", "TipoMessaggio"},
        {"unknown type", "TipoMessaggio=99\r\n", "\"99\""},
        {"type not a number", "TipoMessaggio=abc\r\n", "\"abc\""},
        {"type with blanks", "TipoMessaggio= 17\r\nHost=PC1\r\n", "\" 17\""},
        {"registration, version not a number", "TipoMessaggio=13\r\nVersione=4.01\r\nHostName=PC1", "\"4.01\""},
        {"registration, no host name", "TipoMessaggio=13\r\nVersione=401\r\nHostName=\r\nIP=\r\nTipoClient=2",
            "HostName"},
        {"registration below the minimum", "TipoMessaggio=13\r\nVersione=400\r\nHostName=PC1",
            "Agent version 4.0 is older than 4.01"},
        {"look-up without host", "TipoMessaggio=17\r\nHost=\r\n", "Host is empty"},
        {"report, IDUser not a number", "TipoMessaggio=18\r\nIDUser=abc\r\n" + goodTail, "\"abc\""},
        {"report, unknown user", "TipoMessaggio=18\r\nIDUser=9999\r\n" + goodTail, "9999"},
        {"report, no user", "TipoMessaggio=18\r\nIDUser=-1\r\n" + goodTail, "-1"},
        {"report, JobID not a number",
            "TipoMessaggio=18\r\nIDUser=" + id + "\r\n" + QByteArray(goodTail).replace("JobID=5", "JobID=5x"),
            "\"5x\""},
        {"report, JobID beyond 32 bits",
            "TipoMessaggio=18\r\nIDUser=" + id + "\r\n" + QByteArray(goodTail).replace("JobID=5", "JobID=2147483648"),
            "2147483648"},
        {"report, no pages",
            "TipoMessaggio=18\r\nIDUser=" + id + "\r\n" + QByteArray(goodTail).replace("Pages=2", "Pages=0"), "Pages"},
        {"report, negative pages",
            "TipoMessaggio=18\r\nIDUser=" + id + "\r\n" + QByteArray(goodTail).replace("Pages=2", "Pages=-3"),
            "\"-3\""},
        {"report, colour neither True nor False",
            "TipoMessaggio=18\r\nIDUser=" + id + "\r\n"
                + QByteArray(goodTail).replace("ColorPrinting=False", "ColorPrinting=Maybe"),
            "\"Maybe\""},
        {"report without a start date",
            "TipoMessaggio=18\r\nIDUser=" + id + "\r\n"
                + QByteArray(goodTail).replace("DataInizio=05/03/2024", "DataInizio="),
            "DataInizio"},
        {"report without a start time key",
            "TipoMessaggio=18\r\nIDUser=" + id + "\r\n" + QByteArray(goodTail).replace("OraInizio=9:00:00\r\n", ""),
            "OraInizio"},
        {"report without a document key",
            "TipoMessaggio=18\r\nIDUser=" + id + "\r\n" + QByteArray(goodTail).replace("Document=d\r\n", ""),
            "Document"},
    };
    HandlerOptions options;
    // 401 is the minimum, so the Versione=400 case is refused.
    options.minVersion = 401;
    // The handler is called directly, with no socket: each body is handled as if it had come in
    // framed.
    MessageHandler handler(*db, options, &errors);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const MessageHandler::Outcome outcome = handler.handle(c.body, QStringLiteral("127.0.0.1:5000"));
        // A refusal is always answered and never marks the connection as persistent.
        EXPECT_TRUE(outcome.replies);
        EXPECT_FALSE(outcome.persistent);
        const QByteArray error = ReplyValue(outcome.reply, "ErrorMsg");
        EXPECT_FALSE(error.isEmpty()) << outcome.reply.toStdString();
        EXPECT_TRUE(error.contains(c.inError)) << error.toStdString();
    }
    // No refused request wrote anything: no registration, no report, and no user beyond the one
    // added above.
    QList<Registration> registrations;
    ASSERT_EQ(db->registrations(registrations), Storage::Status::Ok);
    EXPECT_TRUE(registrations.isEmpty());
    EXPECT_TRUE(storedReports().isEmpty());
    QList<User> users;
    ASSERT_EQ(db->users(users), Storage::Status::Ok);
    EXPECT_EQ(users.size(), 1);
    // The same report with sound values is taken: the table above differs only in the broken value.
    const MessageHandler::Outcome sound = handler.handle("TipoMessaggio=18\r\nIDUser=" + id + "\r\n" + goodTail, {});
    EXPECT_EQ(sound.reply, QByteArray("Esito=OK"));
    EXPECT_EQ(storedReports().size(), 1);
}

TEST_P(ServerTest, ErrorTextsStayOneLineAndShort)
{
    MessageHandler handler(*db, {}, &errors);
    // A type value of 100000 bytes goes into the error unchanged unless the handler shortens it.
    const QByteArray huge(100000, 'x');
    const QByteArray reply = handler.handle("TipoMessaggio=" + huge, {}).reply;
    // The error quotes only the start of the value, so the reply stays under 300 bytes.
    EXPECT_LT(reply.size(), 300);
    EXPECT_EQ(BodyLines(reply).size(), 1);
    EXPECT_TRUE(reply.startsWith("ErrorMsg=Unknown message type \"xxx"));
}

// ---- over the wire -----------------------------------------------------------

TEST_P(ServerTest, RegistrationIsStoredAndAcknowledged)
{
    ServerOptions options;
    // The minimum 400 admits 401 and refuses 399.
    options.handler.minVersion = 400;
    ASSERT_NO_FATAL_FAILURE(start(options));
    Client client;
    ASSERT_TRUE(client.open(*server));
    const QByteArray reply = client.request(RegistrationBody(401, "PC-OFFICE", "10.1.2.3"));
    EXPECT_FALSE(reply.isEmpty());
    EXPECT_TRUE(ReplyValue(reply, "ErrorMsg").isEmpty()) << reply.toStdString();

    const QByteArray old = client.request(RegistrationBody(399, "PC-OLD", "10.1.2.4"));
    // 399 shows as 3.99 and the minimum 400 as 4.0, the same hundredths reading.
    EXPECT_EQ(ReplyValue(old, "ErrorMsg"),
        QByteArray("Agent version 3.99 is older than 4.0, the oldest this server accepts: please install a newer "
                   "version"));

    QList<Registration> rows;
    ASSERT_EQ(db->registrations(rows), Storage::Status::Ok);
    // Only the accepted registration was stored.
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].version, 401);
    EXPECT_EQ(rows[0].hostName, QStringLiteral("PC-OFFICE"));
    EXPECT_EQ(rows[0].ip, QStringLiteral("10.1.2.3"));
    EXPECT_EQ(rows[0].clientType, QStringLiteral("2"));
    // The received stamp is a fixed UTC text with milliseconds.
    EXPECT_EQ(rows[0].received, QStringLiteral("2024-03-05T08:05:09.250Z"));
    // The peer stored is the client's own address and port as the server saw them.
    EXPECT_EQ(rows[0].peer, FormatListenAddress(client.socket.localAddress(), client.socket.localPort()));
}

TEST_P(ServerTest, LookUpFindsTheHostIgnoringCase)
{
    // Stored in mixed case, so every spelling below differs from it only in letter case.
    const qint64 id = addUser(QStringLiteral("Pc-Office"), QStringLiteral("Nicolò"), QStringLiteral("Dell'Orto"));
    addUser(QStringLiteral("PC-OTHER"), QStringLiteral("Other"), QStringLiteral("User"));
    ASSERT_NO_FATAL_FAILURE(start());
    Client client;
    ASSERT_TRUE(client.open(*server));
    // Each spelling gets the same reply: keys Name, LastName and IDUser in that order, joined by
    // CR LF, with no line end after the last.
    for (const QByteArray host : {"PC-OFFICE", "pc-office", "Pc-Office", "pC-oFFICE"}) {
        SCOPED_TRACE(host.toStdString());
        const QByteArray reply = client.request(UserLookupBody(host));
        // Windows-1252 on the wire: ò is one byte.
        EXPECT_EQ(reply, "Name=Nicol\xF2\r\nLastName=Dell'Orto\r\nIDUser=" + QByteArray::number(id));
    }
}

// A stored name holding a NUL or a line break (put there by hand or by an
// older version) goes out clean: the reply keeps its three keys.
TEST_P(ServerTest, ALookUpReplyCarriesNoControlCharacterOfAStoredName)
{
    // PostgreSQL refuses a NUL in text: there a stored name cannot hold one.
    const QString name = GetParam() == StorageKind::Sqlite ? QString::fromUtf8("An\0na", 5) : QStringLiteral("An\nna");
    // The last name carries CR LF and a fake "IDUser=1", which would add a fourth line to the
    // reply if it went out unchanged.
    const qint64 id = addUser(QStringLiteral("PC-1"), name, QStringLiteral("Ros\r\nIDUser=1"));
    ASSERT_NO_FATAL_FAILURE(start());
    Client client;
    ASSERT_TRUE(client.open(*server));
    const QByteArray reply = client.request(UserLookupBody("PC-1"));
    // Each control character becomes one space: the NUL or LF gives "An na", and CR LF gives the
    // two spaces before "IDUser=1".
    EXPECT_EQ(reply, "Name=An na\r\nLastName=Ros  IDUser=1\r\nIDUser=" + QByteArray::number(id));
}

TEST_P(ServerTest, UnknownHostIsNamedInTheError)
{
    addUser(QStringLiteral("PC-OFFICE"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    ASSERT_NO_FATAL_FAILURE(start());
    Client client;
    ASSERT_TRUE(client.open(*server));
    const QByteArray reply = client.request(UserLookupBody("PC-GHOST"));
    const QByteArray error = ReplyValue(reply, "ErrorMsg");
    // The unknown host is quoted in the error text.
    EXPECT_TRUE(error.contains("\"PC-GHOST\"")) << reply.toStdString();
    EXPECT_TRUE(ReplyValue(reply, "IDUser").isEmpty());
    // Similar names do not match: the comparison is whole-name.
    EXPECT_FALSE(ReplyValue(client.request(UserLookupBody("PC-OFFICE2")), "ErrorMsg").isEmpty());
    EXPECT_FALSE(ReplyValue(client.request(UserLookupBody("PC-OFFIC")), "ErrorMsg").isEmpty());
    QList<User> users;
    ASSERT_EQ(db->users(users), Storage::Status::Ok);
    // A failed look-up enrols nobody, since enrolUnknown is off.
    EXPECT_EQ(users.size(), 1);
}

TEST_P(ServerTest, EnrolUnknownCreatesAUserNamedAfterTheHost)
{
    ServerOptions options;
    // With this option a look-up for an unknown host creates its user instead of refusing it.
    options.handler.enrolUnknown = true;
    ASSERT_NO_FATAL_FAILURE(start(options));
    Client client;
    ASSERT_TRUE(client.open(*server));
    const QByteArray first = client.request(UserLookupBody("PC-NEW"));
    EXPECT_TRUE(ReplyValue(first, "ErrorMsg").isEmpty()) << first.toStdString();
    // The new user's name is the host as first asked for, with an empty last name.
    EXPECT_EQ(ReplyValue(first, "Name"), QByteArray("PC-NEW"));
    EXPECT_EQ(ReplyValue(first, "LastName"), QByteArray());
    const QByteArray id = ReplyValue(first, "IDUser");
    EXPECT_FALSE(id.isEmpty());
    // The same computer, spelt differently, is the same user.
    EXPECT_EQ(client.request(UserLookupBody("pc-new")), first);
    User stored;
    ASSERT_EQ(db->findUserByHost(QStringLiteral("PC-NEW"), stored), Storage::Status::Ok);
    EXPECT_EQ(QByteArray::number(stored.id), id);
    // And a report for it is taken.
    EXPECT_EQ(client.request(JobReportBody(sampleReport(stored.id))), QByteArray("Esito=OK"));
}

TEST_P(ServerTest, ReportIsStoredWithEveryField)
{
    const qint64 id = addUser(QStringLiteral("PC-OFFICE"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    ASSERT_NO_FATAL_FAILURE(start());
    Client client;
    ASSERT_TRUE(client.open(*server));
    // The sample report's values are the ones checked below: job 17, 3 pages, colour on.
    const JobReport report = sampleReport(id);
    EXPECT_EQ(client.request(JobReportBody(report)), QByteArray("Esito=OK"));

    const QList<StoredReport> rows = storedReports();
    ASSERT_EQ(rows.size(), 1);
    const StoredReport& row = rows[0];
    EXPECT_EQ(row.userId, id);
    EXPECT_EQ(row.userName, QStringLiteral("Anna"));
    EXPECT_EQ(row.userLastName, QStringLiteral("Rossi"));
    EXPECT_EQ(row.jobId, 17);
    EXPECT_EQ(row.pages, 3);
    EXPECT_EQ(row.printer, QStringLiteral("HP LaserJet 4"));
    EXPECT_TRUE(row.color);
    EXPECT_EQ(row.host, QStringLiteral("PC-OFFICE"));
    // Non-ASCII characters of the document arrive as the same text after the wire encoding is
    // converted.
    EXPECT_EQ(row.document, QStringLiteral("Fattura n° 12 € è.pdf"));
    EXPECT_EQ(row.startDate, QStringLiteral("05/03/2024"));
    EXPECT_EQ(row.startTime, QStringLiteral("9:05:07"));
    EXPECT_EQ(row.received, QStringLiteral("2024-03-05T08:05:09.250Z"));
    EXPECT_EQ(row.peer, FormatListenAddress(client.socket.localAddress(), client.socket.localPort()));

    // Negative job ids (the spooler's, read as signed) and black-and-white jobs.
    JobReport second = report;
    second.jobId = -5;
    second.color = false;
    EXPECT_EQ(client.request(JobReportBody(second)), QByteArray("Esito=OK"));
    const QList<StoredReport> both = storedReports();
    ASSERT_EQ(both.size(), 2);
    // Rows come back in the order stored, so the second report is last.
    EXPECT_EQ(both[1].jobId, -5);
    EXPECT_FALSE(both[1].color);
}

TEST_P(ServerTest, AResentReportIsAcknowledgedAndStoredOnce)
{
    const qint64 id = addUser(QStringLiteral("PC-OFFICE"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    ASSERT_NO_FATAL_FAILURE(start());
    const JobReport base = sampleReport(id);
    {
        Client client;
        ASSERT_TRUE(client.open(*server));
        // The same report twice on one connection: both are acknowledged, and only one is stored.
        EXPECT_EQ(client.request(JobReportBody(base)), QByteArray("Esito=OK"));
        EXPECT_EQ(client.request(JobReportBody(base)), QByteArray("Esito=OK"));
    }
    // newReport says whether the change makes a report that is stored again, or a duplicate that
    // is only acknowledged.
    struct Case {
        const char* what;
        std::function<void(JobReport&)> change;
        bool newReport;
    };
    // The key that makes a duplicate is job id, printer, host compared without letter case, start
    // date and start time; pages and document are not part of it.
    const Case cases[] = {
        {"same report on a new connection", [](JobReport&) {}, false},
        {"host in other letter case", [](JobReport& r) { r.host = "pc-office"; }, false},
        {"other pages", [](JobReport& r) { r.pages = 9; }, false},
        {"other document", [](JobReport& r) { r.document = "other.pdf"; }, false},
        {"other job id", [](JobReport& r) { r.jobId = 18; }, true},
        {"other printer", [](JobReport& r) { r.printer = "Canon"; }, true},
        {"other host", [](JobReport& r) { r.host = "PC-LAB"; }, true},
        {"other start date", [](JobReport& r) { r.startDate = "06/03/2024"; }, true},
        {"other start time", [](JobReport& r) { r.startTime = "9:05:08"; }, true},
    };
    qsizetype expected = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobReport report = base;
        c.change(report);
        Client client;
        ASSERT_TRUE(client.open(*server));
        EXPECT_EQ(client.request(JobReportBody(report)), QByteArray("Esito=OK"));
        // Only a change in the key adds a row.
        expected += c.newReport ? 1 : 0;
        const QList<StoredReport> rows = storedReports();
        ASSERT_EQ(rows.size(), expected);
        // A duplicate leaves the stored report as it was.
        EXPECT_EQ(rows[0].pages, 3);
        EXPECT_EQ(rows[0].document, QStringLiteral("Fattura n° 12 € è.pdf"));
    }
}

TEST_P(ServerTest, ClientNoticeIsStoredUnansweredAndTheConnectionStaysUsable)
{
    addUser(QStringLiteral("PC-OFFICE"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    ASSERT_NO_FATAL_FAILURE(start());
    Client client;
    ASSERT_TRUE(client.open(*server));
    // send and not request, since a notice gets no reply to wait for.
    client.send(Frame(ClientConnectedBody("PC-OFFICE", "10.1.2.3")));
    // The notice is confirmed by the handled list, as nothing comes back on the wire.
    ASSERT_TRUE(waitFor([this] { return handled.contains(MsgClientConnected); }));
    QList<ClientNotice> notices;
    ASSERT_EQ(db->clientNotices(notices), Storage::Status::Ok);
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0].hostName, QStringLiteral("PC-OFFICE"));
    EXPECT_EQ(notices[0].ip, QStringLiteral("10.1.2.3"));
    EXPECT_EQ(notices[0].clientType, QStringLiteral("2"));

    // The second frame's reply is the first thing the client ever receives.
    const QByteArray reply = client.request(UserLookupBody("PC-OFFICE"));
    EXPECT_EQ(ReplyValue(reply, "Name"), QByteArray("Anna"));
    // Everything the client has received is one framed reply, so the notice really had no reply.
    EXPECT_EQ(client.raw, Frame(reply));
    EXPECT_FALSE(client.closed);
}

TEST_P(ServerTest, TheAgentsOwnExchangeIsAnswered)
{
    const qint64 id = addUser(QStringLiteral("PC-OFFICE"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    ASSERT_NO_FATAL_FAILURE(start());
    ExchangeSettings settings;
    // The agent's exchange is pointed at the test server's port.
    settings.port = server->serverPort();
    const QByteArray host = server->serverAddress().toString().toLatin1();

    // The persistent connection's notice goes out unanswered, as the agent sends it.
    QTcpSocket persistent;
    // A raw socket plays the agent's persistent connection, which stays open through the exchanges
    // below.
    persistent.connectToHost(server->serverAddress(), server->serverPort());
    ASSERT_TRUE(waitFor([&] { return persistent.state() == QAbstractSocket::ConnectedState; }));
    SendFramed(persistent, ClientConnectedBody("PC-OFFICE", "10.0.0.7"));

    // Runs the agent's own exchange code to the end against the server, with the agent's current
    // version.
    const test::ExchangeToEnd registration(RegistrationBody(ProgramVersion, "PC-OFFICE", "10.0.0.7"), host, settings);
    EXPECT_EQ(registration.outcome(), ServerExchange::Outcome::Reply);
    EXPECT_TRUE(ReplyValue(registration.ReplyText, "ErrorMsg").isEmpty());

    const test::ExchangeToEnd lookup(UserLookupBody("PC-OFFICE"), host, settings);
    EXPECT_EQ(ReplyValue(lookup.ReplyText, "IDUser"), QByteArray::number(id));

    // The same report twice, as a resending agent would: both are answered and one row is stored.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const test::ExchangeToEnd report(JobReportBody(sampleReport(id)), host, settings);
        EXPECT_EQ(report.outcome(), ServerExchange::Outcome::Reply);
        EXPECT_TRUE(ReplyValue(report.ReplyText, "ErrorMsg").isEmpty()) << report.ReplyText.toStdString();
    }
    EXPECT_EQ(storedReports().size(), 1);

    // A refusal is a reply of the server, not a failed exchange.
    const test::ExchangeToEnd unknown(UserLookupBody("PC-GHOST"), host, settings);
    // An ErrorMsg reply is a finished exchange, not a transport failure.
    EXPECT_FALSE(unknown.transportFailed());
    EXPECT_TRUE(ReplyValue(unknown.ReplyText, "ErrorMsg").contains("PC-GHOST"));

    ASSERT_TRUE(waitFor([this] { return handled.contains(MsgClientConnected); }));
    QList<ClientNotice> notices;
    ASSERT_EQ(db->clientNotices(notices), Storage::Status::Ok);
    ASSERT_EQ(notices.size(), 1);
    // The persistent connection got no bytes back, neither for its notice nor from the other
    // exchanges.
    EXPECT_EQ(persistent.bytesAvailable(), 0);
    EXPECT_EQ(persistent.state(), QAbstractSocket::ConnectedState);
}

TEST_P(ServerTest, AFrameSplitByteByByteIsAnswered)
{
    addUser(QStringLiteral("PC1"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    ASSERT_NO_FATAL_FAILURE(start());
    Client client;
    ASSERT_TRUE(client.open(*server));
    // Low delay turns off batching of small writes, so each single byte leaves as its own segment.
    client.socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // The server must count the connection before the bytes go, so the byte counter below is its
    // own.
    ASSERT_TRUE(waitFor([this] { return server->connectionCount() == 1; }));

    const QByteArray frame = Frame(UserLookupBody("PC1"));
    for (qsizetype i = 0; i < frame.size(); ++i) {
        client.send(frame.mid(i, 1));
        // The server reads each byte on its own before the next one goes.
        ASSERT_TRUE(waitFor([&] { return server->bytesReceived() == quint64(i + 1); })) << "byte " << i;
        if (i + 1 < frame.size()) {
            // No reply may come before the last byte completes the frame.
            EXPECT_TRUE(client.replies.isEmpty());
        }
    }
    EXPECT_EQ(ReplyValue(client.nextReply(), "Name"), QByteArray("Anna"));
}

TEST_P(ServerTest, SeveralFramesInOneWriteAreAnsweredInOrder)
{
    const qint64 id = addUser(QStringLiteral("PC1"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    ASSERT_NO_FATAL_FAILURE(start());
    Client client;
    ASSERT_TRUE(client.open(*server));
    // Five frames in one write: a look-up, a notice (no reply), an unknown type 99, a report and a
    // look-up of an unknown host, which makes four replies.
    client.send(Frame(UserLookupBody("PC1")) + Frame(ClientConnectedBody("PC1", "")) + Frame("TipoMessaggio=99")
        + Frame(JobReportBody(sampleReport(id))) + Frame(UserLookupBody("PC2")));
    // Replies come in frame order, with the notice's place simply skipped.
    ASSERT_TRUE(waitFor([&] { return client.replies.size() == 4; }));
    EXPECT_EQ(ReplyValue(client.replies[0], "IDUser"), QByteArray::number(id));
    EXPECT_TRUE(ReplyValue(client.replies[1], "ErrorMsg").contains("99"));
    EXPECT_EQ(client.replies[2], QByteArray("Esito=OK"));
    EXPECT_TRUE(ReplyValue(client.replies[3], "ErrorMsg").contains("PC2"));
    EXPECT_EQ(storedReports().size(), 1);
}

TEST_P(ServerTest, ABrokenStreamClosesOnlyItsConnection)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // Opened before the broken clients and checked at the end: one bad stream must not close the
    // others.
    Client bystander;
    ASSERT_TRUE(bystander.open(*server));
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    // The header must be exactly MSGLENGTH=, in capitals, digits only with no blanks, CR LF, and
    // no more than 1048576; 1048577 is one byte over that cap.
    const Case cases[] = {
        {"no header", "GET / HTTP/1.0\r\n\r\n"},
        {"length not a number", "MSGLENGTH=abc\r\nxyz"},
        {"blank after the length", "MSGLENGTH=12 \r\nTipoMessaggio=17"},
        {"lower-case tag", "msglength=5\r\nhello"},
        {"no length", "MSGLENGTH=\r\n"},
        {"LF without CR", "MSGLENGTH=5\nhello"},
        {"one byte over the cap", "MSGLENGTH=1048577\r\n"},
        {"ten digits", "MSGLENGTH=9999999999\r\n"},
        {"a good frame, then junk", Frame(UserLookupBody("PC9")) + "junk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case, so each case must bring its own BadFrame.
        closeReasons.clear();
        Client client;
        ASSERT_TRUE(client.open(*server));
        client.send(c.bytes);
        // The server closes the connection itself for each of these streams.
        ASSERT_TRUE(client.waitClosed());
        // Whatever arrived before the close is well framed, and the last word explains it.
        ASSERT_FALSE(client.replies.isEmpty());
        EXPECT_TRUE(ReplyValue(client.replies.back(), "ErrorMsg").startsWith("Malformed frame"))
            << client.raw.toStdString();
        ASSERT_TRUE(waitFor([this] { return closeReasons.contains(Reason::BadFrame); }));
    }
    // The good frame before the junk was answered first.
    expectServing();
    EXPECT_FALSE(bystander.closed);
    // No user is stored in this test, so the reply is an error, which still proves the bystander
    // is served.
    EXPECT_FALSE(ReplyValue(bystander.request(UserLookupBody("PC1")), "ErrorMsg").isEmpty());
}

TEST_P(ServerTest, AnOversizedBodyIsCutOffWhileItStreams)
{
    ASSERT_NO_FATAL_FAILURE(start());
    Client client;
    ASSERT_TRUE(client.open(*server));
    // Announces 2000000 bytes, above the cap, so the server can refuse at the header without
    // waiting for the body.
    client.send("MSGLENGTH=2000000\r\n");
    // The client goes on sending the announced body; the server has closed already.
    const QByteArray chunk(64 * 1024, 'a');
    // Up to 30 chunks of 64 KiB (close to the whole announced body), stopping as soon as the
    // server's close is seen.
    for (int i = 0; i < 30 && !client.closed && client.socket.state() == QAbstractSocket::ConnectedState; ++i) {
        client.socket.write(chunk);
        waitFor([&] { return client.closed || client.socket.bytesToWrite() == 0; });
    }
    ASSERT_TRUE(client.waitClosed());
    ASSERT_TRUE(waitFor([this] { return closeReasons.contains(Reason::BadFrame); }));
    expectServing();
}

TEST_P(ServerTest, IdleConnectionsCloseButAnAgentsPersistentOneStays)
{
    ServerOptions options;
    // 300 ms without a whole frame closes a connection that has not declared itself persistent.
    options.idleTimeout = std::chrono::milliseconds(300);
    ASSERT_NO_FATAL_FAILURE(start(options));
    // The user is added after start, as the look-up at the end needs it.
    addUser(QStringLiteral("PC1"), QStringLiteral("Anna"), QStringLiteral("Rossi"));

    Client persistent;
    ASSERT_TRUE(persistent.open(*server));
    // A notice is what marks a connection as persistent and spares it the idle close.
    persistent.send(Frame(ClientConnectedBody("PC1", "")));
    ASSERT_TRUE(waitFor([this] { return handled.contains(MsgClientConnected); }));

    // Opened after the notice: were the persistent connection timed like
    // these, it would have been closed first.
    Client silent;
    ASSERT_TRUE(silent.open(*server));
    Client halfFrame;
    ASSERT_TRUE(halfFrame.open(*server));
    // 40 bytes are announced but only 16 arrive: a half frame does not keep a connection alive
    // past the idle time.
    halfFrame.send("MSGLENGTH=40\r\nTipoMessaggio=17");
    ASSERT_TRUE(silent.waitClosed());
    ASSERT_TRUE(halfFrame.waitClosed());
    EXPECT_TRUE(silent.replies.isEmpty());
    EXPECT_TRUE(halfFrame.replies.isEmpty());
    // Exactly the two closes are for idleness; the persistent connection is not among them.
    ASSERT_TRUE(waitFor([this] { return closeReasons.count(Reason::IdleTimeout) == 2; }));

    EXPECT_FALSE(persistent.closed);
    EXPECT_EQ(ReplyValue(persistent.request(UserLookupBody("PC1")), "Name"), QByteArray("Anna"));
    // Only the persistent connection is left open.
    EXPECT_EQ(server->connectionCount(), 1);
}

TEST_P(ServerTest, FiftyClientsAtOnceAreAllStored)
{
    const qint64 id = addUser(QStringLiteral("PC-OFFICE"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    ASSERT_NO_FATAL_FAILURE(start());
    // Fifty connections open at once, well below any connection limit in effect.
    constexpr int Count = 50;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < Count; ++i) {
        clients.push_back(std::make_unique<Client>());
        // Each connects on its own rather than through open(), so all fifty are in flight
        // together.
        clients.back()->socket.connectToHost(server->serverAddress(), server->serverPort());
    }
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(clients.begin(), clients.end(),
            [](const auto& c) { return c->socket.state() == QAbstractSocket::ConnectedState; });
    }));
    for (int i = 0; i < Count; ++i) {
        JobReport report = sampleReport(id);
        // Job ids 1000 to 1049 are all distinct, so none is a duplicate of another.
        report.jobId = 1000 + i;
        clients[std::size_t(i)]->send(Frame(JobReportBody(report)));
    }
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return !c->replies.isEmpty(); });
    }));
    for (const auto& client : clients)
        EXPECT_EQ(client->replies.front(), QByteArray("Esito=OK"));
    const QList<StoredReport> rows = storedReports();
    ASSERT_EQ(rows.size(), Count);
    QSet<qint32> jobs;
    for (const StoredReport& row : rows)
        jobs.insert(row.jobId);
    // Fifty distinct ids in fifty rows: each report was stored exactly once.
    EXPECT_EQ(jobs.size(), Count);
    EXPECT_TRUE(jobs.contains(1000) && jobs.contains(1000 + Count - 1));
}

TEST_P(ServerTest, ConnectionsBeyondTheLimitAreClosedAtOnce)
{
    ServerOptions options;
    // Two connections at most; any further one is closed as soon as it is accepted.
    options.maxConnections = 2;
    ASSERT_NO_FATAL_FAILURE(start(options));
    Client first;
    Client second;
    ASSERT_TRUE(first.open(*server));
    ASSERT_TRUE(second.open(*server));
    // Both places must be taken before the third connects.
    ASSERT_TRUE(waitFor([this] { return server->connectionCount() == 2; }));
    Client third;
    ASSERT_TRUE(third.open(*server));
    // The third is closed at once with the reason TooManyConnections.
    ASSERT_TRUE(third.waitClosed());
    EXPECT_TRUE(closeReasons.contains(Reason::TooManyConnections));
    EXPECT_FALSE(ReplyValue(first.request(UserLookupBody("PC1")), "ErrorMsg").isEmpty());
    EXPECT_FALSE(second.closed);
    // A freed place is taken again.
    first.socket.disconnectFromHost();
    ASSERT_TRUE(waitFor([this] { return server->connectionCount() == 1; }));
    Client fourth;
    ASSERT_TRUE(fourth.open(*server));
    EXPECT_FALSE(ReplyValue(fourth.request(UserLookupBody("PC1")), "ErrorMsg").isEmpty());
}

// Lowers the soft limit of open files so that exactly `free` more can be
// opened, and puts the old limit back on request or at the end.
class DescriptorLimit {
public:
    // Reads the open descriptors from /proc/self/fd, then walks upward from 0 counting unused
    // numbers until free of them are found, and sets the soft limit one past the last. With 0 to 3
    // and 5 open and free 1: 0 to 3 are in use, 4 is free, so the limit is 5 and only descriptor 4
    // can still be opened.
    explicit DescriptorLimit(int free)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        QSet<int> open;
        const QStringList entries = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
        for (const QString& entry : entries)
            open.insert(entry.toInt());
        rlim_t limit = 0;
        for (int found = 0; found < free; ++limit)
            found += open.contains(int(limit)) ? 0 : 1;
        struct rlimit lowered = m_saved;
        lowered.rlim_cur = limit;
        // active only if the kernel took the new limit, so restore() never writes back a limit it
        // did not change.
        m_active = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit()
    {
        restore();
    }
    bool active() const
    {
        return m_active;
    }
    // Can be called more than once: after the first call active is false and nothing more is done.
    void restore()
    {
        if (m_active)
            ::setrlimit(RLIMIT_NOFILE, &m_saved);
        m_active = false;
    }

private:
    struct rlimit m_saved = {};
    bool m_active = false;
};

TEST_P(ServerTest, AcceptingResumesWhenDescriptorsRunOut)
{
    addUser(QStringLiteral("PC1"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    ASSERT_NO_FATAL_FAILURE(start());
    QStringList acceptErrors;
    // Each failed accept is recorded with its text.
    QObject::connect(
        server.get(), &ReportServer::acceptFailed, server.get(), [&](const QString& e) { acceptErrors.append(e); });
    // The first client is served before descriptors run short (the
    // sanitizers' own checks need some while a connection object is made).
    Client first;
    ASSERT_TRUE(first.open(*server));
    EXPECT_EQ(ReplyValue(first.request(UserLookupBody("PC1")), "Name"), QByteArray("Anna"));
    Client second;
    {
        // Room for the second client's own end only: the server cannot accept it.
        DescriptorLimit limit(1);
        ASSERT_TRUE(limit.active());
        ASSERT_TRUE(second.open(*server));
        ASSERT_TRUE(waitFor([&] { return !acceptErrors.isEmpty(); }));
        // Only the first connection is counted; the second is connected but not yet accepted.
        EXPECT_EQ(server->connectionCount(), 1);
        // The frame waits in the kernel until the server accepts the connection.
        second.send(Frame(UserLookupBody("PC1")));
    }
    // With descriptors to spare again, the waiting client is taken and answered.
    EXPECT_EQ(ReplyValue(second.nextReply(), "Name"), QByteArray("Anna"));
    EXPECT_EQ(ReplyValue(first.request(UserLookupBody("PC1")), "Name"), QByteArray("Anna"));
}

TEST_P(ServerTest, OnlyAClientThatNeverReadsIsDropped)
{
    ServerOptions options;
    // 16 KiB of replies may wait unsent before a connection is dropped.
    options.maxUnsentBytes = 16 * 1024;
    ASSERT_NO_FATAL_FAILURE(start(options));
    // Each look-up asks for a reply of about 100 bytes.
    QByteArray batch;
    // A thousand look-ups of unknown hosts, each about 54 characters; at about 100 bytes a reply
    // that is some 100 KB, far over the limit.
    for (int i = 0; i < 1000; ++i)
        batch += Frame(UserLookupBody("PC-" + QByteArray(50, 'X') + QByteArray::number(i)));

    // Far more replies than the limit in one go, to a client that reads them.
    Client reader;
    ASSERT_TRUE(reader.open(*server));
    reader.send(batch);
    // A client that reads keeps the unsent bytes low, so it gets all 1000 replies without being
    // dropped.
    ASSERT_TRUE(waitFor([&] { return reader.replies.size() == 1000 || reader.closed; }));
    EXPECT_FALSE(reader.closed);
    // The last reply is for the host ending in 999, so no reply was lost.
    EXPECT_TRUE(ReplyValue(reader.replies.back(), "ErrorMsg").contains("999\""));

    Client client;
    // A one-byte read buffer and a small kernel buffer make unread replies pile up on the server's
    // side quickly.
    client.socket.setReadBufferSize(1);
    client.socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    ASSERT_TRUE(client.open(*server));
    // This one stops reading.
    QObject::disconnect(&client.socket, &QTcpSocket::readyRead, nullptr, nullptr);
    // Up to 200 batches, stopping once the server drops this client for its backlog.
    for (int round = 0; round < 200 && !closeReasons.contains(Reason::Backlog); ++round) {
        client.socket.write(batch);
        waitFor([&] { return closeReasons.contains(Reason::Backlog) || client.socket.bytesToWrite() == 0; });
    }
    // The only close is for the backlog: the client that read was never dropped.
    EXPECT_EQ(closeReasons, QList<Reason>{Reason::Backlog});
    EXPECT_FALSE(reader.closed);
    expectServing();
}

// A failure that may pass is never answered with "ErrorMsg", which the agent
// takes as a refusal for good: the connection closes without a reply, the
// agent keeps what it sent and sends it again.
TEST_P(ServerTest, AStoreFailureClosesWithoutAReplyAndIsRecorded)
{
    const qint64 id = addUser(QStringLiteral("PC-OFFICE"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    // With no busy wait a held lock fails at once, so each try meets the lock straight away.
    db->setBusyTimeout(0);
    // The error file's folder, which the server program makes at start.
    ASSERT_TRUE(QDir().mkpath(home.commonProductFolder()));
    ServerOptions options;
    options.handler.enrolUnknown = true;
    ASSERT_NO_FATAL_FAILURE(start(options));
    QList<int> pauses;
    // The pause hook records each wait instead of sleeping, so the retries cost no time.
    server->handler().pause = [&pauses](int ms) { pauses.append(ms); };

    struct Case {
        const char* what;
        QByteArray body;
        QByteArray errorStart;
        QByteArray type;
    };
    // Each request that writes is tried; type is its message number, as the error line ends with
    // it.
    const Case cases[] = {
        {"report", JobReportBody(sampleReport(id)), "The server could not store the job report", "18"},
        {"registration", RegistrationBody(401, "PC-OFFICE", "10.0.0.7"), "The server could not store the registration",
            "13"},
        // An unknown computer is enrolled: a write that meets the lock.
        {"look-up", UserLookupBody("PC-NEW"), "The server could not look up the user of a computer", "17"},
    };
    const QString errorPath = home.commonProductFolder() + QStringLiteral("/ServerErrors.txt");
    {
        // Another process holds the write lock.
        test::StoreWriteLock lock(GetParam(), dbPath);
        ASSERT_TRUE(lock.held());
        int line = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            pauses.clear();
            closeReasons.clear();
            Client client;
            ASSERT_TRUE(client.open(*server));
            // A second request behind it on the same connection is not answered either.
            client.send(Frame(c.body) + Frame(UserLookupBody("PC-OFFICE")));
            EXPECT_TRUE(client.waitClosed());
            EXPECT_TRUE(client.raw.isEmpty()) << client.raw.toStdString();
            EXPECT_EQ(closeReasons, QList<Reason>{Reason::StoreFailed});
            // Tried again within the budget before giving up.
            EXPECT_EQ(pauses, (QList<int>{50, 150, 400}));

            // One line per failure, each ending in a line feed, so the split gives the lines so
            // far plus one empty piece: line + 2.
            const QList<QByteArray> lines = corvessa::test::readFile(errorPath).split('\n');
            ASSERT_EQ(lines.size(), line + 2);
            EXPECT_TRUE(lines[line].contains(c.errorStart)) << lines[line].toStdString();
            EXPECT_TRUE(lines[line].contains("the connection was closed without a reply")) << lines[line].toStdString();
            // The line ends in a CR, as lines end in CR LF and the split is on the LF.
            EXPECT_TRUE(lines[line].endsWith(",\"" + c.type + "\"\r")) << lines[line].toStdString();
            ++line;
        }
    }
    EXPECT_TRUE(storedReports().isEmpty());
    // Each of the three failures is counted once as a store error and once as a close with that
    // reason.
    const QHash<QByteArray, double> metrics = samples(server->metrics().prometheusText());
    EXPECT_EQ(metrics.value("corvessa_store_errors_total"), 3);
    EXPECT_EQ(metrics.value("corvessa_connections_closed_total{reason=\"store_failed\"}"), 3);
    // Once the lock is gone the agent's resends are taken.
    for (const Case& c : cases) {
        Client client;
        ASSERT_TRUE(client.open(*server));
        EXPECT_TRUE(ReplyValue(client.request(c.body), "ErrorMsg").isEmpty()) << c.what;
    }
    // Only the report is a report row; the registration and look-up are stored elsewhere.
    EXPECT_EQ(storedReports().size(), 1);
    // What resending cannot mend is still refused in words.
    Client client;
    ASSERT_TRUE(client.open(*server));
    // An id 100 past the only user is not known: a refusal that resending cannot change, so it is
    // answered in words.
    EXPECT_TRUE(ReplyValue(client.request(JobReportBody(sampleReport(id + 100))), "ErrorMsg").contains("not known"));
    EXPECT_TRUE(ReplyValue(client.request(RegistrationBody(401, "", "")), "ErrorMsg").contains("HostName"));
}

// A lock that goes while the server tries again costs nothing: the request
// is answered as if it had never been there.
TEST_P(ServerTest, ALockThatPassesWithinTheRetriesIsAnsweredNormally)
{
    const qint64 id = addUser(QStringLiteral("PC-OFFICE"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    db->setBusyTimeout(0);
    ASSERT_TRUE(QDir().mkpath(home.commonProductFolder()));
    ASSERT_NO_FATAL_FAILURE(start());
    test::StoreWriteLock lock(GetParam(), dbPath);
    ASSERT_TRUE(lock.held());
    int tries = 0;
    // The other process lets go during the second pause.
    server->handler().pause = [&](int ms) {
        if (++tries == 2)
            lock.release();
        QThread::msleep(ulong(ms));
    };
    Client client;
    ASSERT_TRUE(client.open(*server));
    EXPECT_EQ(client.request(JobReportBody(sampleReport(id))), QByteArray("Esito=OK"));
    // Two pauses, so the third try succeeded and no further wait was needed.
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(storedReports().size(), 1);
    // A request that succeeds in the end leaves no line in the error file.
    EXPECT_FALSE(QFile::exists(home.commonProductFolder() + QStringLiteral("/ServerErrors.txt")));
}

// ---- registrations and notices stored in batches ---------------------------

TEST_P(ServerTest, BatchedArrivalsAreStoredTogetherOnlyWhenSettled)
{
    // Used without a socket and with no error file.
    MessageHandler handler(*db, {}, nullptr);
    handler.setBatching(true);
    // A fixed clock makes the stored stamps the same on every run.
    handler.now = [] { return FixedNow; };
    // The third argument is the caller's ticket, given back as it was to match the later
    // settlement to its request.
    const MessageHandler::Outcome first = handler.handle(RegistrationBody(501, "PC-A", "10.0.0.1"), {}, 7);
    // A notice is not deferred: it gets no reply and marks the connection persistent, yet it is
    // still written with the batch, as the check below shows.
    const MessageHandler::Outcome notice = handler.handle(ClientConnectedBody("PC-A", "10.0.0.1"), {}, 8);
    // What a store's bulk insert must carry whole: quotes, a backslash,
    // braces and a comma (an array literal's syntax), a letter beyond ASCII.
    const MessageHandler::Outcome second
        = handler.handle(RegistrationBody(501, "PC \"B\", \\{x} \xE8", "10.0.0.2"), {}, 9);
    // Refused at once, stored never: only sound registrations wait.
    const MessageHandler::Outcome refused = handler.handle("TipoMessaggio=13\r\nVersione=x\r\nHostName=PC-C", {});
    // Sound registrations wait for the batch and get no reply yet.
    EXPECT_TRUE(first.deferred && second.deferred);
    EXPECT_FALSE(first.replies);
    EXPECT_EQ(first.ticket, 7U) << "the caller's";
    EXPECT_EQ(second.ticket, 9U);
    EXPECT_FALSE(notice.deferred);
    EXPECT_FALSE(notice.replies);
    EXPECT_TRUE(notice.persistent);
    EXPECT_FALSE(refused.deferred);
    EXPECT_TRUE(ReplyValue(refused.reply, "ErrorMsg").contains("\"x\""));
    EXPECT_TRUE(handler.hasArrivals());

    QList<Registration> registrations;
    QList<ClientNotice> notices;
    // Another connection to the store sees no registration before settling.
    ASSERT_EQ(openAnother()->registrations(registrations), Storage::Status::Ok);
    EXPECT_TRUE(registrations.isEmpty()) << "nothing is written before the batch is settled";

    // Settling writes the batch and returns one result per waiting registration, in order of
    // arrival.
    const QList<MessageHandler::Settled> settled = handler.settleArrivals();
    ASSERT_EQ(settled.size(), 2);
    EXPECT_EQ(settled[0].ticket, first.ticket);
    EXPECT_EQ(settled[1].ticket, second.ticket);
    for (const MessageHandler::Settled& one : settled) {
        EXPECT_EQ(one.outcome.type, MsgRegistration);
        EXPECT_EQ(one.outcome.reply, QByteArray("Esito=OK"));
    }
    EXPECT_FALSE(handler.hasArrivals());
    // A second settle finds nothing left.
    EXPECT_TRUE(handler.settleArrivals().isEmpty());
    const std::unique_ptr<Storage> reader = openAnother();
    ASSERT_EQ(reader->registrations(registrations), Storage::Status::Ok);
    ASSERT_EQ(reader->clientNotices(notices), Storage::Status::Ok);
    ASSERT_EQ(registrations.size(), 2);
    EXPECT_EQ(registrations[0].hostName, QStringLiteral("PC-A"));
    // The quotes, backslash, braces, comma and non-ASCII letter of the host all come back
    // unchanged.
    EXPECT_EQ(registrations[1].hostName, QStringLiteral("PC \"B\", \\{x} \u00e8"));
    EXPECT_EQ(registrations[1].ip, QStringLiteral("10.0.0.2"));
    EXPECT_EQ(registrations[1].version, 501);
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices[0].hostName, QStringLiteral("PC-A"));
}

TEST_P(ServerTest, ABatchTheStoreCannotTakeLeavesEveryRegistrationUnansweredAndStoresNothing)
{
    db->setBusyTimeout(0);
    ASSERT_TRUE(QDir().mkpath(home.commonProductFolder()));
    MessageHandler handler(*db, {}, nullptr);
    handler.setBatching(true);
    int pauses = 0;
    // Counts the waits instead of sleeping.
    handler.pause = [&pauses](int) { ++pauses; };
    {
        test::StoreWriteLock lock(GetParam(), dbPath);
        ASSERT_TRUE(lock.held());
        handler.handle(RegistrationBody(501, "PC-A", "10.0.0.1"), {});
        handler.handle(ClientConnectedBody("PC-A", "10.0.0.1"), {});
        handler.handle(RegistrationBody(501, "PC-B", "10.0.0.2"), {});
        // One result per registration; the notice has none.
        const QList<MessageHandler::Settled> settled = handler.settleArrivals();
        ASSERT_EQ(settled.size(), 2);
        for (const MessageHandler::Settled& one : settled) {
            // Closed without a reply: the agent keeps its registration and sends it again.
            EXPECT_TRUE(one.outcome.storeFailed);
            EXPECT_FALSE(one.outcome.replies);
        }
        // The batch was tried again within the budget, once, not row by row after.
        EXPECT_EQ(pauses, 3);
    }
    QList<Registration> registrations;
    QList<ClientNotice> notices;
    ASSERT_EQ(db->registrations(registrations), Storage::Status::Ok);
    ASSERT_EQ(db->clientNotices(notices), Storage::Status::Ok);
    EXPECT_TRUE(registrations.isEmpty());
    // The notice is part of the batch, so it was not stored either.
    EXPECT_TRUE(notices.isEmpty()) << "all of the batch or nothing";

    // The lock gone, the next batch goes in.
    handler.handle(RegistrationBody(501, "PC-A", "10.0.0.1"), {});
    const QList<MessageHandler::Settled> settled = handler.settleArrivals();
    ASSERT_EQ(settled.size(), 1);
    EXPECT_EQ(settled[0].outcome.reply, QByteArray("Esito=OK"));
}

// A row the store refuses for good (PostgreSQL takes no NUL in a text) costs
// only its own registration; the rest of its batch is stored.
TEST_P(ServerTest, ARowTheStoreRefusesCostsOnlyItsOwnRegistration)
{
    MessageHandler handler(*db, {}, nullptr);
    handler.setBatching(true);
    handler.handle(RegistrationBody(501, "PC-A", "10.0.0.1"), {});
    // A host with an embedded NUL: six bytes, kept whole by the explicit length.
    handler.handle(RegistrationBody(501, QByteArray("PC\0NUL", 6), "10.0.0.2"), {});
    handler.handle(ClientConnectedBody("PC-A", "10.0.0.1"), {});
    handler.handle(RegistrationBody(501, "PC-C", "10.0.0.3"), {});
    const QList<MessageHandler::Settled> settled = handler.settleArrivals();
    // Three results, one per registration; the notice has none.
    ASSERT_EQ(settled.size(), 3);
    EXPECT_EQ(settled[0].outcome.reply, QByteArray("Esito=OK"));
    EXPECT_EQ(settled[2].outcome.reply, QByteArray("Esito=OK"));
    QList<Registration> registrations;
    QList<ClientNotice> notices;
    ASSERT_EQ(db->registrations(registrations), Storage::Status::Ok);
    ASSERT_EQ(db->clientNotices(notices), Storage::Status::Ok);
    EXPECT_EQ(notices.size(), 1);
    QStringList hosts;
    for (const Registration& registration : registrations)
        hosts.append(registration.hostName);
    // PostgreSQL refuses the NUL row, answers it with an ErrorMsg and stores the rest of its
    // batch; SQLite stores all three.
    if (GetParam() == StorageKind::Postgres) {
        EXPECT_FALSE(settled[1].outcome.storeFailed) << "refused in words: sent again it would fail again";
        EXPECT_FALSE(ReplyValue(settled[1].outcome.reply, "ErrorMsg").isEmpty());
        EXPECT_EQ(hosts, (QStringList{QStringLiteral("PC-A"), QStringLiteral("PC-C")}));
    } else {
        EXPECT_EQ(settled[1].outcome.reply, QByteArray("Esito=OK"));
        EXPECT_EQ(hosts,
            (QStringList{QStringLiteral("PC-A"), QString::fromUtf16(u"PC\u0000NUL", 6), QStringLiteral("PC-C")}));
    }
}

// On the wire: a registration is acknowledged once it is stored, and the
// requests behind it on the same connection are answered after it, in order.
TEST_P(ServerTest, ARegistrationIsAcknowledgedAfterItsCommitAndRepliesKeepTheirOrder)
{
    const qint64 id = addUser(QStringLiteral("PC-OFFICE"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    ASSERT_NO_FATAL_FAILURE(start());
    const std::unique_ptr<Storage> reader = openAnother();
    QList<Registration> seenAtAck;
    // Reads the registrations through another connection the moment each one is handled, so they
    // are counted as other clients could see them.
    QObject::connect(server.get(), &ReportServer::requestHandled, server.get(), [&](int type) {
        if (type == MsgRegistration)
            reader->registrations(seenAtAck);
    });
    Client client;
    ASSERT_TRUE(client.open(*server));
    // Two registrations, each followed by a look-up, all in one write.
    client.send(Frame(RegistrationBody(501, "PC-OFFICE", "10.0.0.7")) + Frame(UserLookupBody("PC-OFFICE"))
        + Frame(RegistrationBody(501, "PC-OFFICE", "10.0.0.8")) + Frame(UserLookupBody("PC-OFFICE")));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(client.nextReply(), QByteArray("Esito=OK"));
        EXPECT_EQ(ReplyValue(client.nextReply(), "IDUser"), QByteArray::number(id));
    }
    // At the second acknowledgement both rows are already visible from another connection.
    EXPECT_EQ(seenAtAck.size(), 2) << "each acknowledgement goes out after its row is committed";
    // Requests are handled in the order they were sent, registrations included.
    EXPECT_EQ(handled, (QList<int>{MsgRegistration, MsgUserLookup, MsgRegistration, MsgUserLookup}));
}

// A client that sends its registration and closes its sending side at once
// still reads the acknowledgement.
TEST_P(ServerTest, ARegistrationSentBeforeAHalfCloseIsStillAcknowledged)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // A raw socket, as the half-close needs shutdown(), which QTcpSocket does not offer.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(server->serverPort());
    to.sin_addr.s_addr = htonl(server->serverAddress().toIPv4Address());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const QByteArray request = Frame(RegistrationBody(501, "PC-HALF", "10.0.0.9"));
    // MSG_NOSIGNAL turns a broken pipe into an error return rather than a SIGPIPE.
    ASSERT_EQ(::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL), request.size());
    ::shutdown(fd, SHUT_WR);
    QByteArray received;
    bool ended = false;
    // Reads without blocking until recv returns 0, that is until the server has closed its side
    // after replying.
    EXPECT_TRUE(waitFor([&] {
        char buffer[256];
        ssize_t got = 0;
        while ((got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            received.append(buffer, got);
        ended = got == 0;
        return ended;
    }));
    ::close(fd);
    // Exactly one framed acknowledgement before the close.
    EXPECT_EQ(received, Frame("Esito=OK"));
    QList<Registration> registrations;
    ASSERT_EQ(openAnother()->registrations(registrations), Storage::Status::Ok);
    ASSERT_EQ(registrations.size(), 1);
    EXPECT_EQ(registrations[0].hostName, QStringLiteral("PC-HALF"));
}

TEST_P(ServerTest, TheDatabaseKeepsItsRowsAcrossReopening)
{
    const qint64 id = addUser(QStringLiteral("PC-OFFICE"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    Report report;
    report.userId = id;
    report.jobId = 4;
    report.pages = 2;
    report.startDate = QStringLiteral("05/03/2024");
    report.startTime = QStringLiteral("9:00:00");
    // Stored straight through the storage API, with no server running.
    ASSERT_EQ(db->addReport(report), Storage::Status::Ok);
    db->close();
    ASSERT_TRUE(db->open(dbPath));
    // The duplicate key survives closing and reopening the store.
    EXPECT_EQ(db->addReport(report), Storage::Status::Duplicate);
    // A host differing only in letter case already has a user.
    User user{-1, QStringLiteral("pc-office"), QStringLiteral("X"), QString()};
    EXPECT_EQ(db->addUser(user), Storage::Status::Duplicate);
    EXPECT_EQ(storedReports().size(), 1);

    if (GetParam() == StorageKind::Postgres) {
        // A database that is not there is refused with a reason.
        PostgresDatabase missing;
        // Opening a database that does not exist fails, and the error names it.
        EXPECT_FALSE(missing.open(postgres.uri(QStringLiteral("no_such_db"))));
        EXPECT_TRUE(missing.lastError().contains(QStringLiteral("no_such_db"))) << missing.lastError().toStdString();
        return;
    }
    // A file that is not a database is refused with a reason, not damaged.
    const QString junk = dir.filePath(QStringLiteral("junk.db"));
    // A 4096-byte file that is not a database.
    corvessa::test::writeFile(junk, QByteArray(4096, 'j'));
    Database other;
    EXPECT_FALSE(other.open(junk));
    EXPECT_FALSE(other.lastError().isEmpty());
    // The failed open left the file's bytes as they were.
    EXPECT_EQ(corvessa::test::readFile(junk), QByteArray(4096, 'j'));
}

TEST_P(ServerTest, HostsMatchWithAToZFoldedOnly)
{
    // The host ends in a capital letter outside A to Z.
    const qint64 id = addUser(QStringLiteral("PC-\u00C8"), QStringLiteral("Anna"), QString());
    struct Case {
        QString host;
        bool sameUser;
    };
    // Only A to Z are folded: case changes of ASCII letters still match, while a change in the
    // other letter, a plain E in its place or a trailing blank do not.
    const Case cases[] = {
        {QStringLiteral("pc-\u00C8"), true},
        {QStringLiteral("Pc-\u00C8"), true},
        // Letters beyond A to Z keep their case, as in the SQLite file.
        {QStringLiteral("PC-\u00E8"), false},
        {QStringLiteral("PC-E"), false},
        {QStringLiteral("PC-\u00C8 "), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.toStdString());
        User found;
        EXPECT_EQ(db->findUserByHost(c.host, found), c.sameUser ? Storage::Status::Ok : Storage::Status::NotFound);
        if (c.sameUser) {
            EXPECT_EQ(found.id, id);
        }
        User added{-1, c.host, QStringLiteral("X"), QString()};
        // Adding a user follows the same rule as finding one: a match is a duplicate.
        EXPECT_EQ(db->addUser(added), c.sameUser ? Storage::Status::Duplicate : Storage::Status::Ok);
    }
    // The report key folds the host the same way.
    Report report;
    report.userId = id;
    report.jobId = 1;
    report.pages = 1;
    report.printer = QStringLiteral("P");
    report.startDate = QStringLiteral("05/03/2024");
    report.startTime = QStringLiteral("9:00:00");
    // The second host differs only in ASCII case and is a duplicate; the third differs in the
    // non-ASCII letter and is a new report.
    const QString hosts[] = {QStringLiteral("PC-\u00C8"), QStringLiteral("pc-\u00C8"), QStringLiteral("pc-\u00E8")};
    const Storage::Status expected[] = {Storage::Status::Ok, Storage::Status::Duplicate, Storage::Status::Ok};
    for (int i = 0; i < 3; ++i) {
        report.host = hosts[i];
        EXPECT_EQ(db->addReport(report), expected[i]) << i;
    }
}

TEST_P(ServerTest, ATextIsStoredWholeOrNotAtAll)
{
    const qint64 id = addUser(QStringLiteral("PC1"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    ASSERT_NO_FATAL_FAILURE(start());
    JobReport report = sampleReport(id);
    // A NUL inside a value: PostgreSQL cannot hold it, SQLite can; neither may cut the text short.
    report.document = QByteArray("before", 6) + QByteArray(1, '\0') + QByteArray("after");
    Client client;
    ASSERT_TRUE(client.open(*server));
    const QByteArray reply = client.request(JobReportBody(report));
    const QList<StoredReport> rows = storedReports();
    // Taken: the document comes back whole, NUL included. Refused: in words, with nothing stored.
    if (reply == "Esito=OK") {
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0].document, QStringLiteral("before") + QChar(0) + QStringLiteral("after"));
    } else {
        EXPECT_TRUE(ReplyValue(reply, "ErrorMsg").startsWith("The server could not store")) << reply.toStdString();
        EXPECT_TRUE(rows.isEmpty());
    }
    // The connection and the store go on working.
    report.document = "plain";
    report.jobId += 1;
    EXPECT_EQ(client.request(JobReportBody(report)), QByteArray("Esito=OK"));
    EXPECT_EQ(storedReports().back().document, QStringLiteral("plain"));
}

// Several connections (as several server processes have) store the same
// reports at the same time: each is stored once and acknowledged as new once.
TEST_P(ServerTest, ConcurrentWritersStoreEachReportOnce)
{
    const qint64 id = addUser(QStringLiteral("PC1"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    // Four writers send 150 reports each, which is 600 attempts for 150 distinct reports.
    constexpr int Writers = 4;
    constexpr int Reports = 150;
    std::vector<std::unique_ptr<Storage>> stores;
    for (int w = 0; w < Writers; ++w) {
        stores.push_back(openAnother());
        // Twenty seconds of busy wait, so writers wait for each other's lock rather than fail.
        stores.back()->setBusyTimeout(20000);
    }
    std::vector<int> stored(Writers, 0);
    std::vector<int> duplicates(Writers, 0);
    std::vector<int> failed(Writers, 0);
    // Strides prime to the count: every writer sends every job id, each in its own order.
    const int strides[Writers] = {1, 7, 11, 13};
    std::vector<std::thread> threads;
    threads.reserve(Writers);
    for (int w = 0; w < Writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < Reports; ++i) {
                Report report;
                report.userId = id;
                report.jobId = (i * strides[w]) % Reports;
                report.pages = 1;
                report.printer = QStringLiteral("P");
                // Half the writers spell the host in lower case; the key folds it, so they are
                // still the same reports.
                report.host = w % 2 ? QStringLiteral("pc1") : QStringLiteral("PC1");
                report.startDate = QStringLiteral("05/03/2024");
                report.startTime = QStringLiteral("9:00:00");
                switch (stores[std::size_t(w)]->addReport(report)) {
                case Storage::Status::Ok:
                    ++stored[std::size_t(w)];
                    break;
                case Storage::Status::Duplicate:
                    ++duplicates[std::size_t(w)];
                    break;
                default:
                    ++failed[std::size_t(w)];
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    int storedTotal = 0;
    for (int w = 0; w < Writers; ++w) {
        EXPECT_EQ(failed[std::size_t(w)], 0) << stores[std::size_t(w)]->lastError().toStdString();
        storedTotal += stored[std::size_t(w)];
    }
    // Across all writers each report was stored once; every other attempt came back as a
    // duplicate.
    EXPECT_EQ(storedTotal, Reports);
    const QList<StoredReport> rows = storedReports();
    EXPECT_EQ(rows.size(), Reports);
    QSet<qint32> jobs;
    for (const StoredReport& row : rows)
        jobs.insert(row.jobId);
    // No job id has two rows.
    EXPECT_EQ(jobs.size(), rows.size());
}

// Servers started together on an empty store set its schema up once between them.
TEST_P(ServerTest, StoresOpenedTogetherOnAnEmptyDatabaseAllWork)
{
    QString target = dir.filePath(QStringLiteral("fresh.db"));
    if (GetParam() == StorageKind::Postgres) {
        // On PostgreSQL an empty database is made for this test; on SQLite the file does not exist
        // yet.
        target = postgres.createDatabase(QStringLiteral("fresh"));
        ASSERT_FALSE(target.isEmpty()) << postgres.error().toStdString();
    }
    constexpr int Count = 6;
    std::vector<std::unique_ptr<Storage>> stores;
    stores.reserve(Count);
    for (int i = 0; i < Count; ++i)
        stores.push_back(MakeStorage(GetParam()));
    std::vector<int> opened(Count, 0);
    std::vector<QString> errorTexts(Count);
    std::vector<std::thread> threads;
    threads.reserve(Count);
    for (int i = 0; i < Count; ++i)
        threads.emplace_back([&, i] {
            // All six open the same empty target at once, so the schema setup happens while the
            // others are opening too.
            opened[std::size_t(i)] = stores[std::size_t(i)]->open(target) ? 1 : 0;
            errorTexts[std::size_t(i)] = stores[std::size_t(i)]->lastError();
        });
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < Count; ++i) {
        ASSERT_EQ(opened[std::size_t(i)], 1) << errorTexts[std::size_t(i)].toStdString();
        User user{-1, QStringLiteral("PC%1").arg(i), QStringLiteral("U"), QString()};
        // Each store can write after opening, with a host of its own.
        EXPECT_EQ(stores[std::size_t(i)]->addUser(user), Storage::Status::Ok);
    }
    QList<User> users;
    ASSERT_EQ(stores[0]->users(users), Storage::Status::Ok);
    // All six users are visible through one store, so every store wrote into the same schema.
    EXPECT_EQ(users.size(), Count);
}

// Each ServerTest case runs once on SQLite and once on PostgreSQL, named after the store.
INSTANTIATE_TEST_SUITE_P(Stores, ServerTest, ::testing::Values(StorageKind::Sqlite, StorageKind::Postgres),
    [](const ::testing::TestParamInfo<StorageKind>& store) {
        return std::string(store.param == StorageKind::Postgres ? "Postgres" : "Sqlite");
    });

} // namespace
