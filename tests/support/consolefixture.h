#pragma once

// The administrators' console served on loopback for HTTP-level tests: a
// raw HTTP client (one request a connection, from a loopback address of
// choice), a signed-in browser, and a fixture that runs the console on
// either store.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QHostAddress>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "server/console/consoleservice.h"
#include "server/httpserver.h"
#include "server/storage.h"
#include "tests/support/privatepostgres.h"

class QSslSocket;

namespace corvessa::test {

extern const QString AdminPassword;

struct Reply {
    int status = -1;
    server::HttpHeaders headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
    QList<QByteArray> cookies() const;
    // The value a Set-Cookie gives `name`, or nothing.
    std::optional<QByteArray> cookie(const QByteArray& name) const;
    QJsonObject json() const;
};

QByteArray Dechunk(const QByteArray& chunked);
// One response as received; status -1 when it is none.
Reply ParseReply(const QByteArray& raw);

// One request on its own connection (closed after the answer), from a
// loopback address of choice so that limits per address can be seen.
Reply Request(quint16 port, const QByteArray& method, const QByteArray& target, const server::HttpHeaders& headers = {},
    const QByteArray& body = {}, const QHostAddress& from = QHostAddress::LocalHost, QSslSocket* tls = nullptr);

// A signed-in browser: its cookie and the CSRF token its pages carry.
struct Browser {
    QByteArray session;
    QByteArray csrf;
    server::HttpHeaders headers(const QByteArray& contentType = {}) const;
};

QByteArray FormEncode(const QList<QPair<QByteArray, QString>>& fields);

// The live stream of a session on a connection of its own, read as it comes.
struct LiveStreamClient {
    QTcpSocket socket;
    QByteArray seen;
    // True once the server said the stream is connected.
    bool open(quint16 port, const QByteArray& session);
    // Waits up to 8 s for `text`; false at once when the server closed the stream without it.
    bool waitFor(const QByteArray& text);
    // Waits up to 8 s for the server to end the stream.
    bool ended();
};

// One request of a table of them, and the status it must get.
struct ApiCase {
    const char* name;
    QByteArray method;
    QByteArray target;
    QByteArray body;
    int status;
};

// A manual clock for sessions and throttling.
struct ManualClock {
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
    server::ConsoleClock function()
    {
        return [this] { return at; };
    }
};

// The console on the store of the test's parameter, with one administrator
// ("Admin", AdminPassword); "now" is noon UTC on 2026-12-13, days begin in Rome.
class ConsoleFixture : public ::testing::TestWithParam<server::StorageKind> {
protected:
    void SetUp() override;
    void TearDown() override;
    void start(server::ConsoleOptions options = {}, const server::HttpOptions& httpOptions = {});
    Reply get(const QByteArray& path, const server::HttpHeaders& headers = {});
    // The sign-in form as a browser fills it: its cookie and token first.
    Reply signIn(const QString& name, const QString& password, const QHostAddress& from = QHostAddress::LocalHost,
        const server::HttpHeaders& extra = {});
    // Signed in, with the session's cookie and the page's token.
    Browser signedIn(const QString& name = QStringLiteral("admin"), const QString& password = AdminPassword);
    qint64 addUser(const QString& host, const QString& name, const QString& lastName);
    void addReport(
        qint64 user, const QString& received, const QString& printer, int pages, bool color, const QString& document);

    QTemporaryDir dir;
    PrivatePostgres postgres;
    QString target;
    std::unique_ptr<server::Storage> db;
    ManualClock clock;
    std::unique_ptr<server::ConsoleService> console;
    std::unique_ptr<server::HttpServer> http;
    quint16 port = 0;
    int jobs = 0;
    // Of the live streams started by start().
    std::chrono::milliseconds heartbeat{500};
};

std::string StoreName(const ::testing::TestParamInfo<server::StorageKind>& store);

// A self-signed certificate for localhost and its key, made by openssl in
// `dir` (cert.pem, key.pem); fails the test when openssl cannot.
void MakeCertificate(const QTemporaryDir& dir, QString& certificate, QString& key);

} // namespace corvessa::test
