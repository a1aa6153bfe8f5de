/*
 * Support for HTTP tests of the console service over real sockets. Request writes a raw HTTP/1.1
 * request, reads until the server closes the connection, and ParseReply splits the result into
 * status, headers and a body that is de-chunked when needed. ConsoleFixture prepares a storage
 * with one admin per storage kind in SetUp, then start runs a ConsoleService on an HttpServer at a
 * free port with a fixed clock and time zone. signIn and signedIn walk through the sign-in form to
 * a Browser holding the session cookie and CSRF token. LiveStreamClient keeps a socket open on the
 * live endpoint.
 */
#include "tests/support/consolefixture.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimeZone>
#include <QUrl>

#include "server/passwords.h"
#include "tests/support/runprogram.h"
#include "tests/support/storetarget.h"

namespace corvessa::test {

using namespace server;

// The password SetUp stores for the Admin account and that sign-in tests use.
const QString AdminPassword = QStringLiteral("correct horse battery");

QByteArray Reply::header(const QByteArray& name) const
{
    // Header names are compared without regard to case, and the first match wins.
    for (const auto& [key, value] : headers)
        if (key.toLower() == name.toLower())
            return value;
    return {};
}

QList<QByteArray> Reply::cookies() const
{
    QList<QByteArray> all;
    for (const auto& [key, value] : headers)
        if (key.toLower() == "set-cookie")
            all.append(value);
    return all;
}

std::optional<QByteArray> Reply::cookie(const QByteArray& name) const
{
    for (const QByteArray& line : cookies())
        if (line.startsWith(name + '='))
            return line.mid(name.size() + 1, line.indexOf(';') - name.size() - 1);
    return std::nullopt;
}

QJsonObject Reply::json() const
{
    // A body that is not a JSON object gives an empty object.
    return QJsonDocument::fromJson(body).object();
}

QByteArray Dechunk(const QByteArray& chunked)
{
    QByteArray body;
    qsizetype at = 0;
    for (;;) {
        const qsizetype end = chunked.indexOf("\r\n", at);
        if (end < 0)
            return body;
        bool ok = false;
        // Each chunk size is in hexadecimal. For "5\r\nhello\r\n0\r\n\r\n", the first size 5 adds
        // "hello" and moves to 1 + 2 + 5 + 2 = 10, where size 0 stops the loop.
        const qsizetype size = chunked.mid(at, end - at).toLongLong(&ok, 16);
        if (!ok || size == 0)
            return body;
        body += chunked.mid(end + 2, size);
        at = end + 2 + size + 2;
    }
}

Reply ParseReply(const QByteArray& raw)
{
    Reply reply;
    const qsizetype end = raw.indexOf("\r\n\r\n");
    // Anything that is not an HTTP/1.1 reply with a full header block gives a default Reply.
    if (!raw.startsWith("HTTP/1.1 ") || end < 0)
        return reply;
    const QList<QByteArray> lines = raw.left(end).split('\n');
    // "HTTP/1.1 " is 9 bytes long, so the three status digits start at 9.
    reply.status = lines.front().mid(9, 3).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Lines were split on the newline alone; trimming removes the carriage return left before
        // it.
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            reply.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    reply.body = raw.mid(end + 4);
    if (reply.header("transfer-encoding").contains("chunked"))
        reply.body = Dechunk(reply.body);
    return reply;
}

Reply Request(quint16 port, const QByteArray& method, const QByteArray& target, const HttpHeaders& headers,
    const QByteArray& body, const QHostAddress& from, QSslSocket* tls)
{
    QTcpSocket plain;
    QTcpSocket* socket = tls ? tls : &plain;
    // Binding to another local address lets a test's request arrive from an address other than
    // 127.0.0.1.
    if (!tls && from != QHostAddress(QHostAddress::LocalHost))
        plain.bind(from);
    if (tls) {
        // Verification is off so the self-signed certificate from MakeCertificate is accepted.
        tls->setPeerVerifyMode(QSslSocket::VerifyNone);
        tls->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        if (!tls->waitForEncrypted(5000))
            return {};
    } else {
        socket->connectToHost(QHostAddress::LocalHost, port);
        if (!socket->waitForConnected(5000))
            return {};
    }
    QByteArray head = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers)
        head += name + ": " + value + "\r\n";
    // A POST or PUT always carries Content-Length, even with an empty body.
    if (!body.isEmpty() || method == "POST" || method == "PUT")
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    socket->write(head + "\r\n" + body);
    QByteArray raw;
    QElapsedTimer timer;
    timer.start();
    // Reads until the server closes the connection, or for at most 10 seconds.
    while (socket->state() == QAbstractSocket::ConnectedState && timer.elapsed() < 10000) {
        socket->waitForReadyRead(200);
        raw += socket->readAll();
    }
    // Picks up bytes that arrived along with the disconnect.
    raw += socket->readAll();
    return ParseReply(raw);
}

HttpHeaders Browser::headers(const QByteArray& contentType) const
{
    // The session cookie is always sent; the CSRF and content-type headers are added only when
    // set.
    HttpHeaders all{{"Cookie", "corvessa_session=" + session}};
    if (!csrf.isEmpty())
        all.append({"X-CSRF-Token", csrf});
    if (!contentType.isEmpty())
        all.append({"Content-Type", contentType});
    return all;
}

QByteArray FormEncode(const QList<QPair<QByteArray, QString>>& fields)
{
    QList<QByteArray> pairs;
    for (const auto& [name, value] : fields)
        pairs.append(name + '=' + QUrl::toPercentEncoding(value));
    return pairs.join('&');
}

bool LiveStreamClient::open(quint16 port, const QByteArray& session)
{
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return false;
    socket.write("GET /console/api/live HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nCookie: corvessa_session=" + session + "\r\n\r\n");
    // Opening succeeds only if ": connected" arrives within waitFor's 8 seconds.
    return waitFor(": connected");
}

bool LiveStreamClient::waitFor(const QByteArray& text)
{
    QElapsedTimer timer;
    timer.start();
    while (!seen.contains(text) && timer.elapsed() < 8000) {
        socket.waitForReadyRead(100);
        seen += socket.readAll();
        // Closed at once (no place left, or ended): no use waiting.
        if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0)
            break;
    }
    return seen.contains(text);
}

bool LiveStreamClient::ended()
{
    QElapsedTimer timer;
    timer.start();
    // True once the server has closed the stream, false if it was still open after 8 seconds.
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 8000)
        socket.waitForDisconnected(100);
    return socket.state() != QAbstractSocket::ConnectedState;
}

void ConsoleFixture::SetUp()
{
    // SetUp stops at the first failed assertion, so later steps never run on a half-made store.
    ASSERT_NO_FATAL_FAILURE(MakeStoreTarget(GetParam(), postgres, dir, target));
    db = MakeStorage(GetParam());
    ASSERT_TRUE(db->open(target)) << db->lastError().toStdString();
    Admin admin{-1, QStringLiteral("Admin"), HashPassword(AdminPassword), QStringLiteral("2026-12-01T00:00:00Z"),
        QStringLiteral("2026-12-01T00:00:00Z")};
    ASSERT_EQ(db->addAdmin(admin), Storage::Status::Ok) << db->lastError().toStdString();
}

void ConsoleFixture::TearDown()
{
    // The HTTP server is destroyed before the console service that was installed on it.
    http.reset();
    console.reset();
}

void ConsoleFixture::start(ConsoleOptions options, const HttpOptions& httpOptions)
{
    options.kind = GetParam();
    options.target = target;
    options.clock = clock.function();
    // A fixed current time and the Europe/Rome zone keep the dates the console shows the same from
    // run to run.
    options.now = [] { return QDateTime(QDate(2026, 12, 13), QTime(12, 0), Qt::UTC); };
    options.zone = QTimeZone(QByteArray("Europe/Rome"));
    options.heartbeat = heartbeat;
    console = std::make_unique<ConsoleService>(options);
    http = std::make_unique<HttpServer>(httpOptions);
    console->install(*http);
    // Port 0 lets the system pick a free port, which is read back on the next line.
    ASSERT_TRUE(http->listen(QHostAddress::LocalHost, 0)) << http->errorString().toStdString();
    port = http->serverPort();
}

Reply ConsoleFixture::get(const QByteArray& path, const HttpHeaders& headers)
{
    return Request(port, "GET", path, headers);
}

Reply ConsoleFixture::signIn(
    const QString& name, const QString& password, const QHostAddress& from, const HttpHeaders& extra)
{
    const Reply form = Request(port, "GET", "/console/signin", extra, {}, from);
    // The form sets a 43-character corvessa_signin cookie, and the page holds the same value; it
    // is sent back both as the cookie and as the csrf field.
    const QByteArray token = form.cookie("corvessa_signin").value_or(QByteArray());
    EXPECT_EQ(token.size(), 43);
    EXPECT_TRUE(form.body.contains("value=\"" + token + "\""));
    HttpHeaders headers{{"Cookie", "corvessa_signin=" + token}, {"Content-Type", "application/x-www-form-urlencoded"}};
    headers.append(extra);
    return Request(port, "POST", "/console/signin", headers,
        FormEncode({{"name", name}, {"password", password}, {"csrf", QString::fromLatin1(token)}}), from);
}

Browser ConsoleFixture::signedIn(const QString& name, const QString& password)
{
    const Reply reply = signIn(name, password);
    EXPECT_EQ(reply.header("location"), "/console/overview");
    Browser browser{reply.cookie("corvessa_session").value_or(QByteArray()), {}};
    const Reply page = get("/console/overview", browser.headers());
    const QRegularExpression meta(QStringLiteral("name=\"csrf-token\" content=\"([A-Za-z0-9_-]{43})\""));
    // The token for later requests is taken from the overview page's csrf-token meta tag, which
    // holds 43 URL-safe characters.
    browser.csrf = meta.match(QString::fromUtf8(page.body)).captured(1).toLatin1();
    EXPECT_FALSE(browser.csrf.isEmpty()) << page.body.left(300).constData();
    return browser;
}

qint64 ConsoleFixture::addUser(const QString& host, const QString& name, const QString& lastName)
{
    User user{-1, host, name, lastName};
    EXPECT_EQ(db->addUser(user), Storage::Status::Ok);
    // Returns user.id, which starts at -1 and holds whatever addUser left there.
    return user.id;
}

void ConsoleFixture::addReport(
    qint64 user, const QString& received, const QString& printer, int pages, bool color, const QString& document)
{
    const Report report
        = ReportOf({user, ++jobs, received, printer, pages, color, document, QStringLiteral("PC-%1").arg(user)});
    ASSERT_EQ(db->addReport(report), Storage::Status::Ok) << db->lastError().toStdString();
}

void MakeCertificate(const QTemporaryDir& dir, QString& certificate, QString& key)
{
    certificate = dir.filePath(QStringLiteral("cert.pem"));
    key = dir.filePath(QStringLiteral("key.pem"));
    // Makes a self-signed certificate for localhost, valid for two days, with an unencrypted key
    // (-nodes).
    const ProgramRun openssl = RunProgram(QStringLiteral("openssl"),
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
            QStringLiteral("-nodes"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-days"),
            QStringLiteral("2"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), certificate},
        {}, 60000);
    ASSERT_TRUE(openssl.finished) << openssl.error.toStdString();
    ASSERT_EQ(openssl.exitCode, 0) << openssl.output.constData();
}

std::string StoreName(const ::testing::TestParamInfo<StorageKind>& store)
{
    // Becomes the suffix of each parameterized test's name.
    return std::string(store.param == StorageKind::Postgres ? "Postgres" : "Sqlite");
}

} // namespace corvessa::test
