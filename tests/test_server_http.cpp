// The reference server's HTTP side: the update service answered from a
// folder of installers, downloads by exact name only, and the bounds of
// what a request may be; then the command line that starts it.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "common/product.h"
#include "common/text.h"
#include "maintenance/update/UsersWebServices.h"
#include "server/httpserver.h"
#include "server/updateservice.h"
#include "tests/support/eventloop.h"
#include "tests/support/serverprocess.h"
#include "tests/support/temphome.h"

using namespace corvessa;
using namespace corvessa::server;

namespace {

// One raw request, the whole answer the server gives before it closes.
QByteArray exchange(quint16 port, const QByteArray& request)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return "no connection";
    socket.write(request);
    QByteArray answer;
    bool closed = false;
    QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [&closed] { closed = true; });
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { answer += socket.readAll(); });
    test::ProcessUntil([&closed] { return closed; }, 5000);
    answer += socket.readAll();
    return answer;
}

int statusOf(const QByteArray& answer)
{
    return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : -1;
}

QByteArray bodyOf(const QByteArray& answer)
{
    const qsizetype end = answer.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : answer.mid(end + 4);
}

QByteArray post(const QByteArray& body, const QByteArray& action = "\"http://tempuri.org/UrlUpdateFile\"")
{
    return "POST /UsersServices/UsersServices.asmx HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml; charset=utf-8\r\n"
           "SOAPAction: "
        + action + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = QDir(home.root()).filePath(QStringLiteral("updates"));
        QDir().mkpath(folder);
        HttpOptions options;
        options.idleTimeout = std::chrono::milliseconds(2000);
        server = std::make_unique<HttpServer>(options);
        InstallUpdateService(*server, folder);
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
        port = server->serverPort();
    }
    void put(const QString& name, const QByteArray& content) const
    {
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
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        for (const QString& file : c.files)
            put(file, "x");
        EXPECT_EQ(NewestInstaller(folder, ProgramId), QLatin1String(c.newest));
    }
}

TEST_F(HttpServerTest, TheAgentsClientGetsTheNewestAndDownloadsIt)
{
    put(QStringLiteral("CorvessaPrinterMonitor401.exe"), "old");
    put(QStringLiteral("CorvessaPrinterMonitor402.exe"), QByteArray(300000, 'i'));
    QString error;
    const auto reply = CallUrlUpdateFile(*UsersServicesUrl("127.0.0.1:" + QByteArray::number(port)), ProgramId, 4,
        std::chrono::milliseconds(5000), &error);
    ASSERT_TRUE(reply.has_value()) << error.toStdString();
    EXPECT_TRUE(reply->result.isEmpty());
    const QByteArray expected
        = "http://127.0.0.1:" + QByteArray::number(port) + "/updates/CorvessaPrinterMonitor402.exe";
    EXPECT_EQ(reply->urlUpdateFilename, expected);
    EXPECT_TRUE(IsNewerVersion(ProgramVersion, UrlFileName(reply->urlUpdateFilename)));

    const QByteArray answer = exchange(port, "GET /updates/CorvessaPrinterMonitor402.exe HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(statusOf(answer), 200);
    EXPECT_TRUE(answer.contains("\r\nContent-Length: 300000\r\n"));
    EXPECT_EQ(bodyOf(answer), QByteArray(300000, 'i'));

    // A large head within the 16-KiB bound is served.
    const QByteArray large = exchange(port,
        "GET /updates/CorvessaPrinterMonitor402.exe HTTP/1.1\r\nHost: x\r\nCookie: " + QByteArray(12000, 'c')
            + "\r\n\r\n");
    EXPECT_EQ(statusOf(large), 200);
}

TEST_F(HttpServerTest, NoInstallerGivesAnEmptyAddress)
{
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
    test::writeFile(QDir(home.root()).filePath(QStringLiteral("secret.txt")), "secret");
    QDir(folder).mkdir(QStringLiteral("sub"));
    put(QStringLiteral("sub/inner.exe"), "inner");
    QFile::link(
        QDir(home.root()).filePath(QStringLiteral("secret.txt")), QDir(folder).filePath(QStringLiteral("link.exe")));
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
        const QByteArray answer = exchange(port, "GET " + QByteArray(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(statusOf(answer), 404);
        const QByteArray body = bodyOf(answer);
        EXPECT_FALSE(
            body.contains("secret") || body.contains("inner") || body.contains("hidden") || body.contains("installer"))
            << body.constData();
    }
    // A NUL would end the name early in a C string: the request is refused as malformed.
    const QByteArray nul
        = exchange(port, "GET /updates/CorvessaPrinterMonitor402.exe%00.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(statusOf(nul), 400);
    EXPECT_FALSE(bodyOf(nul).contains("installer"));
    EXPECT_EQ(bodyOf(exchange(port, "GET /updates/CorvessaPrinterMonitor402.exe?x=1 HTTP/1.0\r\n\r\n")),
        QByteArray("installer"));
}

TEST_F(HttpServerTest, BadRequestsGetClearAnswers)
{
    const QByteArray good = UrlUpdateFileRequest(ProgramId, 4);
    struct Case {
        const char* name;
        QByteArray request;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"wrong SOAPAction", post(good, "\"http://tempuri.org/Other\""), 500, "Unknown SOAPAction"},
        {"no SOAPAction",
            "POST /UsersServices/UsersServices.asmx HTTP/1.1\r\nContent-Length: " + QByteArray::number(good.size())
                + "\r\n\r\n" + good,
            500, "Unknown SOAPAction"},
        {"malformed XML", post("<soap:Envelope"), 500, "soap:Client"},
        {"another operation",
            post("<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><Other "
                 "xmlns=\"http://tempuri.org/\"/></s:Body></s:Envelope>"),
            500, "no UrlUpdateFile"},
        {"document type", post("<!DOCTYPE x [<!ENTITY a \"b\">]>" + good), 500, "document type"},
        {"version not a number", post(QByteArray(good).replace("<versione>4<", "<versione>four<")), 500,
            "whole number"},
        {"GET of the service", "GET /UsersServices/UsersServices.asmx HTTP/1.1\r\n\r\n", 405, "POST"},
        {"POST of a file", "POST /updates/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, "GET"},
        {"unknown path", "GET /nothing HTTP/1.1\r\n\r\n", 404, "Not found"},
        // Closed without an answer: nothing in it is HTTP.
        {"malformed request line", "GARBAGE\r\n\r\n", -1, ""},
        {"other protocol", "GET / HTTP/2.0\r\n\r\n", 505, "version is not supported"},
        {"chunked body", "POST /UsersServices/UsersServices.asmx HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501,
            "Content-Length"},
        {"POST without length", "POST /UsersServices/UsersServices.asmx HTTP/1.1\r\n\r\n", 411, "Content-Length"},
        {"bad length", "POST /UsersServices/UsersServices.asmx HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400,
            "Content-Length"},
        {"body too large", "POST /UsersServices/UsersServices.asmx HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n", 413,
            "too large"},
        {"head too large", "GET /x HTTP/1.1\r\nX: " + QByteArray(20000, 'a') + "\r\n\r\n", 431, "too large"},
        // Refused by the library's memory bound before the head is whole.
        {"head too large without its end", "GET /x HTTP/1.1\r\nX: " + QByteArray(40000, 'a'), 431, "too big"},
        // Each header also takes the library's bookkeeping: its bound answers.
        {"many headers, none too long",
            "GET /x HTTP/1.1\r\n" + QByteArray("X-Padding: ").append(QByteArray(100, 'a')).append("\r\n").repeated(200)
                + "\r\n",
            431, "too big"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray answer = exchange(port, c.request);
        EXPECT_EQ(statusOf(answer), c.status) << answer.left(200).constData();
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
    options.maxConnections = 2;
    HttpServer server(options);
    server.route("/ping", [](const HttpRequest&) { return HttpResponse::text(200, "pong"); });
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        held.back()->connectToHost(QHostAddress::LocalHost, server.serverPort());
        ASSERT_TRUE(held.back()->waitForConnected(5000));
        // An answered request shows the server holds the connection (kept alive).
        held.back()->write("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray answer;
        ASSERT_TRUE(test::ProcessUntil([&] {
            held.back()->waitForReadyRead(50);
            answer += held.back()->readAll();
            return answer.endsWith("pong");
        }));
    }
    const QByteArray refused = exchange(server.serverPort(), "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(refused.contains("pong")) << refused.constData();
    held.front()->abort();
    held.erase(held.begin());
    EXPECT_TRUE(test::ProcessUntil(
        [&] {
            return bodyOf(exchange(server.serverPort(), "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"))
                == "pong";
        },
        5000))
        << "a freed place is taken again";
}

TEST_F(HttpServerTest, AnIncompleteRequestIsClosedAfterTheIdleTime)
{
    QElapsedTimer clock;
    clock.start();
    const QByteArray answer
        = exchange(port, "POST /UsersServices/UsersServices.asmx HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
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
    const QString address = test::testAddress();
    test::ServerProcess server(QStringLiteral(CORVESSA_SERVER_PATH));
    ASSERT_TRUE(server.start(
        db, {QStringLiteral("--http"), address + QStringLiteral(":0"), QStringLiteral("--updates"), folder}));
    ASSERT_TRUE(server.process.canReadLine() || server.process.waitForReadyRead(5000));
    const QByteArray line = server.process.readLine().trimmed();
    const QByteArray prefix = "http listening on " + address.toLatin1() + ':';
    ASSERT_TRUE(line.startsWith(prefix)) << line.constData();
    const QByteArray hostPort = address.toLatin1() + ':' + line.mid(prefix.size()).split(',').front();

    const auto reply = CallUrlUpdateFile(*UsersServicesUrl(hostPort), ProgramId, 4, std::chrono::milliseconds(5000));
    ASSERT_TRUE(reply.has_value());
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
    EXPECT_EQ(warned.exitCode, 1) << warned.err.constData();
    EXPECT_TRUE(warned.err.contains("warning: the console on 0.0.0.0:0 is plain HTTP")) << warned.err.constData();

    // On loopback it needs nothing more, and says where it is.
    test::ServerProcess server(serverPath);
    ASSERT_TRUE(server.start(db, {QStringLiteral("--console"), QStringLiteral("0")}, QStringLiteral("127.0.0.1:0")));
    QByteArray line;
    ASSERT_TRUE(test::ProcessUntil([&] {
        if (server.process.canReadLine())
            line = server.process.readLine().trimmed();
        return line.startsWith("console at ");
    })) << line.constData();
    const QByteArray prefix = "console at http://127.0.0.1:";
    ASSERT_TRUE(line.startsWith(prefix)) << line.constData();
    const quint16 port = quint16(line.mid(prefix.size()).split('/').front().toUShort());
    const QByteArray page = exchange(port, "GET /console/signin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(page), 200);
    EXPECT_TRUE(page.contains("name=\"csrf\""));
    const QByteArray said = server.process.readAllStandardError();
    EXPECT_FALSE(said.contains("warning")) << said.constData();
}

} // namespace
