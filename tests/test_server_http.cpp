// The reference server's HTTP side: the update service answered from a
// folder of installers, downloads by exact name only, and the bounds of
// what a request may be; then the command line that starts it.
#include <atomic>
#include <cstring>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "common/product.h"
#include "common/text.h"
#include "maintenance/update/updatecheck.h"
#include "server/httpserver.h"
#include "server/updateservice.h"
#include "tests/support/eventloop.h"
#include "tests/support/serverprocess.h"
#include "tests/support/temphome.h"

using namespace corvessa;
using namespace corvessa::server;

namespace {

// One raw request, the whole answer the server gives before it closes.
QByteArray exchange(quint16 port, const QByteArray& request, const QHostAddress& from = {})
{
    QTcpSocket socket;
    // Binding to a given local address lets a test connect from a loopback address other than the
    // default, which the server counts as a separate client address.
    if (!from.isNull())
        socket.bind(from);
    socket.connectToHost(QHostAddress::LocalHost, port);
    // A failed connect returns a marker text that statusOf reads as -1 and that contains none of
    // the bodies the tests look for.
    if (!socket.waitForConnected(5000))
        return "no connection";
    socket.write(request);
    QByteArray answer;
    bool closed = false;
    // The signals are connected after the write, which loses nothing because no event loop runs
    // between the two; readyRead appends each chunk as it arrives.
    QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [&closed] { closed = true; });
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { answer += socket.readAll(); });
    // Waits up to 5 s for the server to close. An answer on a kept-alive connection therefore
    // returns only when the server's idle timer closes it or the 5 s run out, with whatever has
    // arrived by then.
    test::ProcessUntil([&closed] { return closed; }, 5000);
    // Picks up bytes still in the buffer after the last readyRead, such as those that came
    // together with the close.
    answer += socket.readAll();
    return answer;
}

int statusOf(const QByteArray& answer)
{
    // Takes the three characters after "HTTP/1.1 " as the status, e.g. "HTTP/1.1 404 Not Found"
    // gives 404. An empty or non-HTTP answer gives -1, which the tests use for a connection closed
    // without an answer.
    return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : -1;
}

QByteArray bodyOf(const QByteArray& answer)
{
    const qsizetype end = answer.indexOf("\r\n\r\n");
    // Everything after the first blank line. With pipelined answers this includes the next
    // answer's head as well, which HeadSendsNoBody relies on.
    return end < 0 ? QByteArray() : answer.mid(end + 4);
}

// Builds a SOAP POST to the update service with Content-Length taken from the body. The default
// action names the UrlUpdateFile operation; tests pass another action to reach the unknown-action
// path.
QByteArray post(const QByteArray& body, const QByteArray& action = "\"http://tempuri.org/UrlUpdateFile\"")
{
    return "POST /UsersServices/UsersServices.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; "
           "charset=utf-8\r\n"
           "SOAPAction: "
        + action + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The update folder lives under the temporary home, so each test starts with an empty
        // folder of its own.
        folder = QDir(home.root()).filePath(QStringLiteral("updates"));
        QDir().mkpath(folder);
        HttpOptions options;
        // A 2 s idle timeout keeps waits short: exchange on a connection the server keeps open
        // returns once this timer closes it. AnIncompleteRequestIsClosedAfterTheIdleTime checks
        // the bounds of this timer.
        options.idleTimeout = std::chrono::milliseconds(2000);
        server = std::make_unique<HttpServer>(options);
        // The update service and the /updates downloads are routed to the folder before the server
        // starts listening.
        InstallUpdateService(*server, folder);
        // Port 0 lets the system choose a free port, which is read back next and used for every
        // request. A fatal failure here skips the test body.
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
        port = server->serverPort();
    }
    void put(const QString& name, const QByteArray& content) const
    {
        // Writes straight into the update folder. A name with a slash lands in a subfolder, which
        // must already exist.
        test::writeFile(QDir(folder).filePath(name), content);
    }

    test::TempHome home;
    QString folder;
    std::unique_ptr<HttpServer> server;
    quint16 port = 0;
};

TEST_F(HttpServerTest, NewestInstallerOfTheProgramByFileName)
{
    struct Case {
        const char* name;
        QStringList files;
        const char* newest;
    };
    // Each case lists the files present and the name expected back; an empty name means nothing
    // qualifies.
    const Case cases[] = {
        {"empty folder", {}, ""},
        {"one", {QStringLiteral("CorvessaPrinterMonitor402.exe")}, "CorvessaPrinterMonitor402.exe"},
        {"highest version",
            {QStringLiteral("CorvessaPrinterMonitor401.exe"), QStringLiteral("CorvessaPrinterMonitor410.exe"),
                QStringLiteral("CorvessaPrinterMonitor402.exe")},
            "CorvessaPrinterMonitor410.exe"},
        {"other programs and hidden files are not offered",
            {QStringLiteral("CorvessaPrinterMonitor402.exe"), QStringLiteral("CorvessaServer999.exe"),
                QStringLiteral(".CorvessaPrinterMonitor999.exe"), QStringLiteral("readme999.txt")},
            "CorvessaPrinterMonitor402.exe"},
        {"the program name ignores case",
            {QStringLiteral("corvessaprintermonitor403.exe"), QStringLiteral("CorvessaPrinterMonitor402.exe")},
            "corvessaprintermonitor403.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is emptied and recreated for each case, so files from earlier cases don't
        // count.
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        for (const QString& file : c.files)
            put(file, "x");
        // NewestInstaller is called directly, without the server, and yields the bare file name.
        // For example, the 401, 410 and 402 files give the 410 one, and names of other programs,
        // hidden names and other extensions are passed over.
        EXPECT_EQ(NewestInstaller(folder, ProgramId), QLatin1String(c.newest));
    }
}

TEST_F(HttpServerTest, TheAgentsClientGetsTheNewestAndDownloadsIt)
{
    put(QStringLiteral("CorvessaPrinterMonitor401.exe"), "old");
    // The older file must lose to this one, whose 300000-byte body checks that a large file
    // arrives whole.
    put(QStringLiteral("CorvessaPrinterMonitor402.exe"), QByteArray(300000, 'i'));
    QString error;
    // The client is pointed at this server's host and port. The 4 is the version the request
    // carries, the value BadRequestsGetClearAnswers finds in its <versione> element.
    const auto reply = CallUrlUpdateFile(*UsersServicesUrl("127.0.0.1:" + QByteArray::number(port)), ProgramId, 4,
        std::chrono::milliseconds(5000), &error);
    ASSERT_TRUE(reply.has_value()) << error.toStdString();
    // Success is an empty result field together with a full download address on the host and port
    // the client used.
    EXPECT_TRUE(reply->result.isEmpty());
    const QByteArray expected
        = "http://127.0.0.1:" + QByteArray::number(port) + "/updates/CorvessaPrinterMonitor402.exe";
    EXPECT_EQ(reply->urlUpdateFilename, expected);
    // Checks, as the client side does, that the version in the offered file name is newer than
    // ProgramVersion.
    EXPECT_TRUE(IsNewerVersion(ProgramVersion, UrlFileName(reply->urlUpdateFilename)));

    const QByteArray answer
        = exchange(port, "GET /updates/CorvessaPrinterMonitor402.exe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(statusOf(answer), 200);
    EXPECT_TRUE(answer.contains("\r\nContent-Length: 300000\r\n"));
    EXPECT_EQ(bodyOf(answer), QByteArray(300000, 'i'));

    // A large head within the 16-KiB bound is served.
    const QByteArray large = exchange(port,
        "GET /updates/CorvessaPrinterMonitor402.exe HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + QByteArray(12000, 'c')
            + "\r\n\r\n");
    EXPECT_EQ(statusOf(large), 200);
}

TEST_F(HttpServerTest, NoInstallerGivesAnEmptyAddress)
{
    // Only a file of another program is present, so the reply is well formed with empty fields
    // rather than a fault.
    put(QStringLiteral("Other402.exe"), "x");
    const auto reply = CallUrlUpdateFile(
        *UsersServicesUrl("127.0.0.1:" + QByteArray::number(port)), ProgramId, 4, std::chrono::milliseconds(5000));
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->result.isEmpty());
    EXPECT_TRUE(reply->urlUpdateFilename.isEmpty());
}

TEST_F(HttpServerTest, OnlyTheFoldersFilesByExactName)
{
    put(QStringLiteral("CorvessaPrinterMonitor402.exe"), "installer");
    put(QStringLiteral(".hidden402.exe"), "hidden");
    // This file sits outside the update folder; no request may reach it.
    test::writeFile(QDir(home.root()).filePath(QStringLiteral("secret.txt")), "secret");
    QDir(folder).mkdir(QStringLiteral("sub"));
    put(QStringLiteral("sub/inner.exe"), "inner");
    // A symbolic link inside the folder points at the file outside it, so serving the link would
    // hand out that file's content.
    QFile::link(
        QDir(home.root()).filePath(QStringLiteral("secret.txt")), QDir(folder).filePath(QStringLiteral("link.exe")));
    // Each target must get 404: parent steps, plain or percent-encoded with slash or backslash,
    // subfolders, the folder itself with and without a slash, a hidden name, the link, a name that
    // differs only in case, and a path outside /updates.
    const char* refused[] = {
        "/updates/../secret.txt",
        "/updates/..%2Fsecret.txt",
        "/updates/%2e%2e%2fsecret.txt",
        "/updates/..%5Csecret.txt",
        "/updates/sub/inner.exe",
        "/updates/sub%2Finner.exe",
        "/updates/sub",
        "/updates/",
        "/updates/.hidden402.exe",
        "/updates/link.exe",
        "/updates/corvessaprintermonitor402.exe",
        "/secret.txt",
        "/updates",
    };
    for (const char* target : refused) {
        SCOPED_TRACE(target);
        const QByteArray answer = exchange(port, "GET " + QByteArray(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(statusOf(answer), 404);
        const QByteArray body = bodyOf(answer);
        // No 404 body may carry any file's content, whichever file the path reached for.
        EXPECT_FALSE(
            body.contains("secret") || body.contains("inner") || body.contains("hidden") || body.contains("installer"))
            << body.constData();
    }
    // A NUL would end the name early in a C string: the request is refused as malformed.
    const QByteArray nul
        = exchange(port, "GET /updates/CorvessaPrinterMonitor402.exe%00.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(statusOf(nul), 400);
    EXPECT_FALSE(bodyOf(nul).contains("installer"));
    // With a query string the name still matches and the file is served. HTTP/1.0 without Host is
    // served too, and since the server closes after a 1.0 answer, exchange returns at once.
    EXPECT_EQ(bodyOf(exchange(port, "GET /updates/CorvessaPrinterMonitor402.exe?x=1 HTTP/1.0\r\n\r\n")),
        QByteArray("installer"));
}

TEST_F(HttpServerTest, BadRequestsGetClearAnswers)
{
    // The sound request body, which the cases send altered, under a wrong header, or not at all.
    const QByteArray good = UrlUpdateFileRequest(ProgramId, 4);
    struct Case {
        const char* name;
        QByteArray request;
        int status;
        const char* says;
    };
    // Each case gives the expected status and a phrase the body must contain. SOAP-level errors
    // come back as 500 faults; -1 means the connection was closed with no answer.
    const Case cases[] = {
        {"wrong SOAPAction", post(good, "\"http://tempuri.org/Other\""), 500, "Unknown SOAPAction"},
        {"no SOAPAction",
            "POST /UsersServices/UsersServices.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                + QByteArray::number(good.size()) + "\r\n\r\n" + good,
            500, "Unknown SOAPAction"},
        {"malformed XML", post("<soap:Envelope"), 500, "soap:Client"},
        {"another operation",
            post("<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><Other "
                 "xmlns=\"http://tempuri.org/\"/></s:Body></s:Envelope>"),
            500, "no UrlUpdateFile"},
        {"document type", post("<!DOCTYPE x [<!ENTITY a \"b\">]>" + good), 500, "document type"},
        {"version not a number", post(QByteArray(good).replace("<versione>4<", "<versione>four<")), 500,
            "whole number"},
        {"GET of the service", "GET /UsersServices/UsersServices.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405,
            "POST"},
        {"POST of a file", "POST /updates/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405, "GET"},
        {"unknown path", "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, "Not found"},
        // Closed without an answer: nothing in it is HTTP.
        {"malformed request line", "GARBAGE\r\n\r\n", -1, ""},
        {"other protocol", "GET / HTTP/2.0\r\n\r\n", 505, "version is not supported"},
        {"chunked body",
            "POST /UsersServices/UsersServices.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
            501, "Content-Length"},
        {"POST without length", "POST /UsersServices/UsersServices.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 411,
            "Content-Length"},
        {"bad length",
            "POST /UsersServices/UsersServices.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n", 400,
            "Content-Length"},
        {"body too large",
            "POST /UsersServices/UsersServices.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n",
            413, "too large"},
        {"head too large", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + QByteArray(20000, 'a') + "\r\n\r\n", 431,
            "too large"},
        // Refused by the library's memory bound before the head is whole.
        {"head too large without its end", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + QByteArray(40000, 'a'), 431,
            "too big"},
        // Each header also takes the library's bookkeeping: its bound answers.
        {"many headers, none too long",
            "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                + QByteArray("X-Padding: ").append(QByteArray(100, 'a')).append("\r\n").repeated(200) + "\r\n",
            431, "too big"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a fresh connection, so one refusal cannot affect the next case.
        const QByteArray answer = exchange(port, c.request);
        EXPECT_EQ(statusOf(answer), c.status) << answer.left(200).constData();
        // For the -1 case the phrase is empty, which every body contains, so only the status is
        // checked there.
        EXPECT_TRUE(bodyOf(answer).contains(c.says)) << bodyOf(answer).constData();
    }
    // A fault is a fault to the agent's client too.
    const auto reply
        = CallUrlUpdateFile(QUrl(QStringLiteral("http://127.0.0.1:%1/UsersServices/UsersServices.asmx").arg(port)),
            ProgramId, 4, std::chrono::milliseconds(5000));
    EXPECT_TRUE(reply.has_value()) << "the sound request still works after all of these";
}

TEST(HttpServerLimitTest, ConnectionsBeyondTheLimitAreClosedAtOnce)
{
    HttpOptions options;
    // Two places in all and two per address: the loop's two loopback connections fill the server,
    // and a third from the same address is over both limits.
    options.maxConnections = 2;
    options.maxConnectionsPerAddress = 2;
    HttpServer server(options);
    server.route("/ping", [](const HttpRequest&) { return HttpResponse::text(200, "pong"); });
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        held.back()->connectToHost(QHostAddress::LocalHost, server.serverPort());
        ASSERT_TRUE(held.back()->waitForConnected(5000));
        // An answered request shows the server holds the connection (kept alive).
        held.back()->write("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QByteArray answer;
        // Reads until pong is seen. waitForReadyRead with 50 ms keeps each round short, so
        // ProcessUntil can check again.
        ASSERT_TRUE(test::ProcessUntil([&] {
            held.back()->waitForReadyRead(50);
            answer += held.back()->readAll();
            return answer.endsWith("pong");
        }));
    }
    // The third connection is closed at once, so exchange returns without waiting and holds no
    // pong.
    const QByteArray refused = exchange(server.serverPort(), "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_FALSE(refused.contains("pong")) << refused.constData();
    // Aborting one held connection frees a place, but the server sees the close only once its
    // events run, so the next check retries until it succeeds.
    held.front()->abort();
    held.erase(held.begin());
    EXPECT_TRUE(test::ProcessUntil(
        [&] {
            // Each try sends Connection: close so exchange returns as soon as the answer is sent,
            // instead of after the idle time.
            return bodyOf(exchange(
                       server.serverPort(), "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
                == "pong";
        },
        5000))
        << "a freed place is taken again";
}

// The value of a header of a raw answer, or nothing.
QByteArray headerOf(const QByteArray& answer, const QByteArray& name)
{
    // Only the head before the first blank line is searched. If there is no blank line, indexOf
    // gives -1 and left(-1) keeps the whole answer.
    const QByteArray head = answer.left(answer.indexOf("\r\n\r\n"));
    // Splitting at LF leaves a CR at each line's end, which trimmed removes from the value. The
    // status line has no colon and is skipped.
    for (const QByteArray& line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        // Names compare without regard to ASCII case, a line starting with a colon is passed over,
        // and the first matching line wins.
        if (colon > 0 && SameTextAscii(line.left(colon), name))
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

TEST(RequestHeadTest, OnlyWellFormedHeadsForThisSidesHostsPass)
{
    struct Case {
        const char* name;
        QByteArray version;
        HttpHeaders headers;
        QHostAddress local;
        int status; // 0: passes
    };
    const QHostAddress loopback(QStringLiteral("127.0.0.1"));
    // A non-loopback local address, for the cases where localhost must not pass.
    const QHostAddress lan(QStringLiteral("192.0.2.7"));
    const QHostAddress v6(QStringLiteral("::1"));
    // Host must name the address the request came to, name localhost only when that address is
    // loopback, or name a configured host, which matches without regard to case and with a
    // trailing dot. Any other Host gives 421, and a malformed one gives 400.
    const Case cases[] = {
        {"the address it came to", "HTTP/1.1", {{"Host", "127.0.0.1:8080"}}, loopback, 0},
        {"without a port", "HTTP/1.1", {{"Host", "127.0.0.1"}}, loopback, 0},
        {"localhost on loopback", "HTTP/1.1", {{"Host", "LocalHost:8080"}}, loopback, 0},
        {"localhost elsewhere", "HTTP/1.1", {{"Host", "localhost:8080"}}, lan, 421},
        {"a name given", "HTTP/1.1", {{"Host", "Print.Example.ORG.:443"}}, lan, 0},
        {"a name not given", "HTTP/1.1", {{"Host", "rebind.evil.example:8080"}}, loopback, 421},
        {"another address", "HTTP/1.1", {{"Host", "127.0.0.2:8080"}}, loopback, 421},
        {"IPv6 literal", "HTTP/1.1", {{"Host", "[::1]:8080"}}, v6, 0},
        {"IPv4 in IPv6 form", "HTTP/1.1", {{"Host", "127.0.0.1:8080"}},
            QHostAddress(QStringLiteral("::ffff:127.0.0.1")), 0},
        {"a port that is none", "HTTP/1.1", {{"Host", "127.0.0.1:80a"}}, loopback, 400},
        {"a port too large", "HTTP/1.1", {{"Host", "127.0.0.1:65536"}}, loopback, 400},
        {"user information", "HTTP/1.1", {{"Host", "a@127.0.0.1"}}, loopback, 400},
        {"no Host in 1.1", "HTTP/1.1", {}, loopback, 400},
        {"no Host in 1.0", "HTTP/1.0", {}, loopback, 0},
        {"two Hosts", "HTTP/1.1", {{"Host", "127.0.0.1"}, {"host", "127.0.0.1"}}, loopback, 400},
        {"HTTP/1.2", "HTTP/1.2", {{"Host", "127.0.0.1"}}, loopback, 505},
        {"HTTP/0.9", "HTTP/0.9", {{"Host", "127.0.0.1"}}, loopback, 505},
        {"no version", "HTTPS/1.1", {{"Host", "127.0.0.1"}}, loopback, 400},
        {"a space in a name", "HTTP/1.1", {{"Host", "127.0.0.1"}, {"X Y", "z"}}, loopback, 400},
        {"a space before the colon", "HTTP/1.1", {{"Host", "127.0.0.1"}, {"Accept ", "z"}}, loopback, 400},
        {"a NUL in a value", "HTTP/1.1", {{"Host", "127.0.0.1"}, {"X-A", QByteArray("a\0b", 3)}}, loopback, 400},
        {"a CR in a value", "HTTP/1.1", {{"Host", "127.0.0.1"}, {"X-A", "a\rb"}}, loopback, 400},
        {"a tab in a value", "HTTP/1.1", {{"Host", "127.0.0.1"}, {"X-A", "a\tb"}}, loopback, 0},
        {"conflicting lengths", "HTTP/1.1", {{"Host", "127.0.0.1"}, {"Content-Length", "3"}, {"content-length", "5"}},
            loopback, 400},
        {"repeated equal lengths", "HTTP/1.1",
            {{"Host", "127.0.0.1"}, {"Content-Length", "3"}, {"Content-Length", "3"}}, loopback, 0},
        {"a signed length", "HTTP/1.1", {{"Host", "127.0.0.1"}, {"Content-Length", "-3"}}, loopback, 400},
        {"a chunked body", "HTTP/1.1", {{"Host", "127.0.0.1"}, {"Transfer-Encoding", "chunked"}}, loopback, 501},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request;
        request.method = "GET";
        request.headers = c.headers;
        request.localAddress = c.local;
        // The head check runs without a server. It takes the request, the version text from the
        // request line, and the names the server answers for.
        const std::optional<HeadRefusal> refusal = CheckRequestHead(request, c.version, {"print.example.org"});
        // No refusal maps to 0, so passing and refused cases compare in one expectation.
        EXPECT_EQ(refusal ? refusal->status : 0, c.status);
        if (refusal) {
            // Every refusal carries a text that ends in a newline and is longer than 10
            // characters.
            EXPECT_TRUE(refusal->text.endsWith('\n') && refusal->text.size() > 10) << refusal->text.constData();
        }
    }
}

// Every answer of the HTTP layer, refusals too, carries the same security
// headers and a Content-Type; the probe's request shapes get their status.
TEST_F(HttpServerTest, EveryAnswerCarriesTheSecurityHeaders)
{
    put(QStringLiteral("CorvessaPrinterMonitor402.exe"), "installer");
    struct Case {
        const char* name;
        QByteArray request;
        int status;
    };
    // The cases cover refusals from each stage: routing, path decoding, body framing, head size,
    // version, and the head check. They include two lengths that would split the same bytes
    // differently.
    const Case cases[] = {
        {"a file", "GET /updates/CorvessaPrinterMonitor402.exe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200},
        {"not found", "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
        {"a NUL in the path", "GET /updates/a%00b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"POST without length", "POST /UsersServices/UsersServices.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 411},
        {"body too large",
            "POST /UsersServices/UsersServices.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n",
            413},
        {"head too large", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + QByteArray(20000, 'a') + "\r\n\r\n", 431},
        {"chunked body",
            "POST /UsersServices/UsersServices.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
            501},
        {"HTTP/1.2", "GET /updates/x HTTP/1.2\r\nHost: 127.0.0.1\r\n\r\n", 505},
        {"conflicting lengths",
            "POST /UsersServices/UsersServices.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
            "3\r\nContent-Length: "
            "5\r\n\r\nabcde",
            400},
        {"no Host", "GET /updates/x HTTP/1.1\r\n\r\n", 400},
        {"a space in a header name", "GET /updates/x HTTP/1.1\r\nHost: 127.0.0.1\r\nX Y: z\r\n\r\n", 400},
        {"two Hosts", "GET /updates/x HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400},
        {"a rebound name", "GET /updates/x HTTP/1.1\r\nHost: rebind.evil.example\r\n\r\n", 421},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on its own connection, checked for the same headers whatever the status.
        const QByteArray answer = exchange(port, c.request);
        EXPECT_EQ(statusOf(answer), c.status) << answer.left(300).constData();
        EXPECT_FALSE(headerOf(answer, "Content-Type").isEmpty());
        EXPECT_EQ(headerOf(answer, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(headerOf(answer, "X-Frame-Options"), "DENY");
        EXPECT_TRUE(headerOf(answer, "Content-Security-Policy").contains("default-src 'none'"));
        EXPECT_TRUE(headerOf(answer, "Strict-Transport-Security").isEmpty()) << "plain HTTP: no HSTS";
    }
}

// A HEAD gets the head alone, with the length where it is known, and a body
// made while it is sent is never made; the next request on the connection
// is read as a request.
TEST(HttpServerHeadTest, HeadSendsNoBody)
{
    // A body source that counts every read call and hands out its text once, then 0 for the end.
    // Its length is either 12 or unknown, giving a known and a streamed body.
    class Counted : public HttpBodySource {
    public:
        Counted(std::optional<qint64> length, std::atomic<int>& reads)
            : m_length(length)
            , m_reads(reads)
        {
        }
        qint64 read(char* buffer, qint64 size) override
        {
            // Counted before the done check, so the read that reports the end counts too: one full
            // body takes two reads.
            ++m_reads;
            if (m_done)
                return 0;
            m_done = true;
            // At most 12 bytes, the text without its terminating NUL, cut to the buffer's size.
            const qint64 count = std::min<qint64>(size, 12);
            std::memcpy(buffer, "twelve bytes", size_t(count));
            return count;
        }
        std::optional<qint64> length() const override
        {
            return m_length;
        }

    private:
        std::optional<qint64> m_length;
        std::atomic<int>& m_reads;
        bool m_done = false;
    };
    std::atomic<int> reads = 0;
    HttpServer server(HttpOptions{});
    // Two routes, one with length 12 and one without. Each makes a fresh Counted per request, and
    // all of them share the one counter.
    for (const auto& [path, length] : {std::pair<QByteArray, std::optional<qint64>>{"/known", 12}, {"/streamed", {}}}) {
        // length = length copies the binding into the lambda; the binding itself lives only for
        // one round of the loop.
        server.route(path, [&reads, length = length](const HttpRequest&) {
            HttpResponse response;
            response.source = std::make_shared<Counted>(length, reads);
            return response;
        });
    }
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    for (const char* path : {"/known", "/streamed"}) {
        SCOPED_TRACE(path);
        // The HEAD and a GET go in one write. Any body sent after the HEAD would sit where the
        // GET's answer should start.
        const QByteArray answer = exchange(server.serverPort(),
            "HEAD " + QByteArray(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                + "GET /known HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        ASSERT_EQ(statusOf(answer), 200) << answer.constData();
        // Only the known-length route is expected to give Content-Length; the streamed one has
        // none to give.
        if (QByteArray(path) == "/known") {
            EXPECT_EQ(headerOf(answer, "Content-Length"), "12");
        }
        const QByteArray next = bodyOf(answer);
        // Everything after the HEAD's head must be the GET's answer straight away.
        EXPECT_TRUE(next.startsWith("HTTP/1.1 200 ")) << "no body before the next answer: " << next.constData();
        EXPECT_TRUE(next.endsWith("\r\n\r\ntwelve bytes")) << next.constData();
    }
    // Each GET of /known takes two reads (the bytes, then the end), so 4 allows the two GETs and
    // no read for either HEAD.
    EXPECT_LE(reads.load(), 4) << "only the two GETs read their bodies";
}

// A head that trickles in, a line now and then, is cut at its deadline,
// counted from its first byte, though it never waits the idle time.
TEST(HttpServerLimitTest, ASlowHeadIsCutAtItsDeadline)
{
    HttpOptions options;
    // A 1.5 s head deadline well under the 30 s idle time, so within the loop's 10 s only the
    // deadline can end the slow connection.
    options.headTimeout = std::chrono::milliseconds(1500);
    options.idleTimeout = std::chrono::milliseconds(30000);
    HttpServer server(options);
    server.route("/ping", [](const HttpRequest&) { return HttpResponse::text(200, "pong"); });
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QTcpSocket slow;
    slow.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(slow.waitForConnected(5000));
    QElapsedTimer clock;
    clock.start();
    slow.write("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    int lines = 0;
    // A header line every 200 ms keeps the connection from ever being idle. The loop ends when the
    // server closes it or after 10 s.
    while (slow.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 10000) {
        slow.write("X-Slow: " + QByteArray::number(++lines) + "\r\n");
        slow.waitForDisconnected(200);
    }
    EXPECT_NE(slow.state(), QAbstractSocket::ConnectedState) << "still open after " << lines << " lines";
    // 1400 ms, just under the 1.5 s deadline, shows the close came from the deadline and not at
    // once.
    EXPECT_GE(clock.elapsed(), 1400) << "not before the deadline";
    EXPECT_FALSE(slow.readAll().contains("pong"));
    // A whole head in good time on a kept connection is served, then the next one too.
    const QByteArray answer = exchange(server.serverPort(),
        "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
        "close\r\n\r\n");
    EXPECT_EQ(answer.count("pong"), 2) << answer.constData();
}

// One address cannot take every place: beyond its share its connections
// are closed, and another address is still served.
TEST(HttpServerLimitTest, OneAddressTakesItsShareOnly)
{
    HttpOptions options;
    // The per-address share is not set here; the test expects it to come to 2 of the 8 places.
    options.maxConnections = 8;
    HttpServer server(options);
    server.route("/ping", [](const HttpRequest&) { return HttpResponse::text(200, "pong"); });
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const QHostAddress flooder(QStringLiteral("127.0.0.2"));
    std::vector<std::unique_ptr<QTcpSocket>> held;
    int open = 0;
    for (int i = 0; i < 8; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->bind(flooder);
        socket->connectToHost(QHostAddress::LocalHost, server.serverPort());
        ASSERT_TRUE(socket->waitForConnected(5000));
        // An unfinished head keeps each connection open until the server closes it.
        socket->write("GET /ping HTTP/1.1\r\n"); // a head never finished
        held.push_back(std::move(socket));
    }
    // Waits up to 5 s for the connections over the share to be closed. Stopping at 2 or fewer lets
    // the next check also catch too many closes.
    test::ProcessUntil(
        [&] {
            open = int(std::count_if(held.begin(), held.end(),
                [](const auto& socket) { return socket->state() == QAbstractSocket::ConnectedState; }));
            return open <= 2;
        },
        5000);
    EXPECT_EQ(open, 2) << "a quarter of 8 places";
    EXPECT_EQ(bodyOf(exchange(server.serverPort(), "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                  QHostAddress(QStringLiteral("127.0.0.3")))),
        "pong");
}

TEST_F(HttpServerTest, AnIncompleteRequestIsClosedAfterTheIdleTime)
{
    QElapsedTimer clock;
    clock.start();
    // Content-Length says 10 but only 3 bytes follow, so the server waits for the rest and never
    // answers.
    const QByteArray answer = exchange(
        port, "POST /UsersServices/UsersServices.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(answer.isEmpty()) << answer.constData();
    // Closed by the server's idle timer (2 s here), not at once and not by the client's 5-s wait.
    EXPECT_GE(clock.elapsed(), 1000);
    EXPECT_LT(clock.elapsed(), 4500);
}

TEST(HttpServerProcessTest, ServeWithAnHttpSide)
{
    test::TempHome home;
    const QString folder = QDir(home.root()).filePath(QStringLiteral("updates"));
    QDir().mkpath(folder);
    test::writeFile(QDir(folder).filePath(QStringLiteral("CorvessaPrinterMonitor402.exe")), "new version");
    const QString db = QDir(home.root()).filePath(QStringLiteral("server.sqlite"));
    // The spawned server's HTTP side binds to this test address, with port 0 so it picks a free
    // port.
    const QString address = test::testAddress();
    test::ServerProcess server(QStringLiteral(CORVESSA_SERVER_PATH));
    ASSERT_TRUE(server.start(
        db, {QStringLiteral("--http"), address + QStringLiteral(":0"), QStringLiteral("--updates"), folder}));
    // The line may already be buffered once start returns, so canReadLine is tried before waiting.
    ASSERT_TRUE(server.process.canReadLine() || server.process.waitForReadyRead(5000));
    const QByteArray line = server.process.readLine().trimmed();
    const QByteArray prefix = "http listening on " + address.toLatin1() + ':';
    ASSERT_TRUE(line.startsWith(prefix)) << line.constData();
    const QByteArray hostPort = address.toLatin1() + ':' + line.mid(prefix.size()).split(',').front();

    const auto reply = CallUrlUpdateFile(*UsersServicesUrl(hostPort), ProgramId, 4, std::chrono::milliseconds(5000));
    ASSERT_TRUE(reply.has_value());
    // The offered address is built on the host and port the client used.
    EXPECT_EQ(reply->urlUpdateFilename, "http://" + hostPort + "/updates/CorvessaPrinterMonitor402.exe");
}

TEST(HttpServerProcessTest, HttpAndUpdatesGoTogether)
{
    test::TempHome home;
    const QString db = QDir(home.root()).filePath(QStringLiteral("server.sqlite"));
    const QString serverPath = QStringLiteral(CORVESSA_SERVER_PATH);
    struct Case {
        const char* name;
        QStringList extra;
    };
    // Each case must exit with 2 and name one of the two options: --http and --updates each need
    // the other, the folder must exist, and the address must parse.
    const Case cases[] = {
        {"http alone", {QStringLiteral("--http"), QStringLiteral("127.0.0.1:0")}},
        {"updates alone", {QStringLiteral("--updates"), home.root()}},
        {"not a folder",
            {QStringLiteral("--http"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--updates"),
                QDir(home.root()).filePath(QStringLiteral("none"))}},
        {"bad address",
            {QStringLiteral("--http"), QStringLiteral("nowhere:x"), QStringLiteral("--updates"), home.root()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every run has the same serve, --db and --listen on port 0, so only the extra options
        // differ between cases.
        const test::CliResult result = test::runServerCli(serverPath,
            QStringList{QStringLiteral("serve"), QStringLiteral("--db"), db, QStringLiteral("--listen"),
                QStringLiteral("127.0.0.1:0")}
                + c.extra);
        EXPECT_EQ(result.exitCode, 2) << result.err.constData();
        EXPECT_TRUE(result.err.contains("--http") || result.err.contains("--updates")) << result.err.constData();
    }
}

TEST(HttpServerProcessTest, TheConsoleStaysOnLoopbackUnlessToldOtherwise)
{
    test::TempHome home;
    const QString db = QDir(home.root()).filePath(QStringLiteral("server.sqlite"));
    const QString serverPath = QStringLiteral(CORVESSA_SERVER_PATH);
    const QString cert = QDir(home.root()).filePath(QStringLiteral("cert.pem"));
    struct Case {
        const char* name;
        QStringList extra;
        const char* says;
    };
    // Each refused case names the option its error text must mention: a plain console on every
    // address, a certificate without its key, TLS options without a console, and an address that
    // does not parse.
    const Case refused[] = {
        {"every address without TLS", {QStringLiteral("--console"), QStringLiteral("0.0.0.0:0")}, "--console-plain"},
        {"a certificate without its key",
            {QStringLiteral("--console"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--tls-cert"), cert},
            "--tls-key"},
        {"TLS without the console", {QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), cert},
            "go with --console"},
        {"a console address that is none", {QStringLiteral("--console"), QStringLiteral("nowhere:x")}, "--console"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const test::CliResult result = test::runServerCli(serverPath,
            QStringList{QStringLiteral("serve"), QStringLiteral("--db"), db, QStringLiteral("--listen"),
                QStringLiteral("127.0.0.1:0")}
                + c.extra);
        EXPECT_EQ(result.exitCode, 2) << result.err.constData();
        EXPECT_TRUE(result.err.contains(c.says)) << result.err.constData();
    }

    // Told so, it goes on and warns (here it then stops at a store it cannot open, before
    // listening anywhere: tests listen on loopback only).
    const test::CliResult warned = test::runServerCli(serverPath,
        {QStringLiteral("serve"), QStringLiteral("--db"), QDir(home.root()).filePath(QStringLiteral("no/such/dir.db")),
            QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--console"),
            QStringLiteral("0.0.0.0:0"), QStringLiteral("--console-plain")});
    // Exit 1 here, not 2: the options pass, the warning is printed, and the run fails later at the
    // store.
    EXPECT_EQ(warned.exitCode, 1) << warned.err.constData();
    EXPECT_TRUE(warned.err.contains("warning: the console on 0.0.0.0:0 is plain HTTP")) << warned.err.constData();

    // On loopback it needs nothing more, and says where it is.
    test::ServerProcess server(serverPath);
    // --console is given only a port; the printed address shows it is taken as loopback.
    ASSERT_TRUE(server.start(db, {QStringLiteral("--console"), QStringLiteral("0")}, QStringLiteral("127.0.0.1:0")));
    QByteArray line;
    // Output lines before the console line are read past until one starts with "console at ".
    ASSERT_TRUE(test::ProcessUntil([&] {
        if (server.process.canReadLine())
            line = server.process.readLine().trimmed();
        return line.startsWith("console at ");
    })) << line.constData();
    const QByteArray prefix = "console at http://127.0.0.1:";
    ASSERT_TRUE(line.startsWith(prefix)) << line.constData();
    const quint16 port = quint16(line.mid(prefix.size()).split('/').front().toUShort());
    const QByteArray page
        = exchange(port, "GET /console/signin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(page), 200);
    // The sign-in page carries a csrf form field.
    EXPECT_TRUE(page.contains("name=\"csrf\""));
    const QByteArray said = server.process.readAllStandardError();
    // A console on loopback gives no warning, unlike the plain console on every address above.
    EXPECT_FALSE(said.contains("warning")) << said.constData();
}

} // namespace
