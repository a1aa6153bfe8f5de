// The reference server's metrics and health on its HTTP side, on each store.
#include <QHash>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "server/httpserver.h"
#include "server/metrics.h"
#include "tests/support/serverfixture.h"

namespace {

using namespace corvessa;
using namespace corvessa::server;
using namespace corvessa::test;

// ---- metrics and health ------------------------------------------------------

// One GET on the HTTP side: status and body.
std::pair<int, QByteArray> httpGet(quint16 port, const QByteArray& path)
{
    // The request asks the server to close the connection, so the whole reply is whatever arrives
    // before the socket disconnects; no length parsing is needed.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QByteArray answer;
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { answer += socket.readAll(); });
    bool closed = false;
    QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [&closed] { closed = true; });
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // Waits on the disconnect signal rather than on data, because a reply may arrive in several
    // readyRead chunks.
    waitFor([&closed] { return closed; });
    const qsizetype end = answer.indexOf("\r\n\r\n");
    // A reply without an HTTP/1.1 status line or without the blank line ending the headers gives
    // -1 together with the raw bytes, so a failing assertion shows what came back.
    if (!answer.startsWith("HTTP/1.1 ") || end < 0)
        return {-1, answer};
    // Takes the three digits after the nine-character "HTTP/1.1 " prefix: "HTTP/1.1 503 Service
    // Unavailable" gives 503. The body starts four bytes past the header terminator.
    return {answer.mid(9, 3).toInt(), answer.mid(end + 4)};
}

TEST_P(ServerTest, MetricsCountWhatWasSentAndHealthFollowsTheStore)
{
    const qint64 id = addUser(QStringLiteral("PC-OFFICE"), QStringLiteral("Anna"), QStringLiteral("Rossi"));
    ServerOptions options;
    // With a limit of 3, the agent, second and third connections fill the server, so the fourth
    // (refused) is turned away. That gives open 3, accepted 4 (agent, broken, second, third),
    // refused 1 and one close for too_many_connections.
    options.maxConnections = 3;
    ASSERT_NO_FATAL_FAILURE(start(options));
    HttpServer http(HttpOptions{});
    // Serves /metrics and /healthz from the running server's counters and from a check on the
    // store kind and database path under test.
    InstallMetrics(http, server->metrics(), GetParam(), dbPath);
    ASSERT_TRUE(http.listen(QHostAddress::LocalHost, 0)) << http.errorString().toStdString();
    // Health is checked before any traffic, while the store is reachable.
    EXPECT_EQ(httpGet(http.serverPort(), "/healthz"), std::make_pair(200, QByteArray("ok\n")));

    Client agent;
    ASSERT_TRUE(agent.open(*server));
    EXPECT_EQ(agent.request(RegistrationBody(501, "PC-OFFICE", "10.0.0.7")), QByteArray("Esito=OK"));
    EXPECT_EQ(ReplyValue(agent.request(UserLookupBody("PC-OFFICE")), "IDUser"), QByteArray::number(id));
    EXPECT_EQ(agent.request(JobReportBody(sampleReport(id))), QByteArray("Esito=OK"));
    // The identical report is acknowledged again but stored once, giving one stored and one
    // duplicate report. The only type counted twice below is this one.
    EXPECT_EQ(agent.request(JobReportBody(sampleReport(id))), QByteArray("Esito=OK")) << "sent again";
    EXPECT_TRUE(ReplyValue(agent.request("TipoMessaggio=99\r\n"), "ErrorMsg").contains("99"));
    agent.send(Frame(ClientConnectedBody("PC-OFFICE", "10.0.0.7")));
    Client broken;
    ASSERT_TRUE(broken.open(*server));
    // A non-numeric length header makes the server drop the connection, counted as a bad_frame
    // close.
    broken.send("MSGLENGTH=abc\r\n");
    ASSERT_TRUE(broken.waitClosed());
    // Six requests were sent (registration, lookup, two reports, type 99, client connected).
    // Waiting for all six keeps the counters from being read too early.
    ASSERT_TRUE(waitFor([this] { return handled.size() == 6; }));
    Client second;
    Client third;
    Client refused;
    ASSERT_TRUE(second.open(*server));
    ASSERT_TRUE(third.open(*server));
    // The refused client must connect only after the server holds three connections, or it could
    // be accepted in place of one of them.
    ASSERT_TRUE(waitFor([this] { return server->connectionCount() == 3; }));
    ASSERT_TRUE(refused.open(*server));
    ASSERT_TRUE(refused.waitClosed());

    const auto [status, text] = httpGet(http.serverPort(), "/metrics");
    ASSERT_EQ(status, 200) << text.constData();
    const QHash<QByteArray, double> metrics = samples(text);
    const std::pair<const char*, double> expected[] = {
        {"corvessa_connections_open", 3},
        {"corvessa_connections_accepted_total", 4},
        {"corvessa_connections_refused_total", 1},
        {"corvessa_connections_closed_total{reason=\"bad_frame\"}", 1},
        {"corvessa_connections_closed_total{reason=\"too_many_connections\"}", 1},
        {"corvessa_connections_closed_total{reason=\"idle_timeout\"}", 0},
        {"corvessa_requests_total{type=\"13\"}", 1},
        {"corvessa_requests_total{type=\"17\"}", 1},
        {"corvessa_requests_total{type=\"18\"}", 2},
        {"corvessa_requests_total{type=\"23\"}", 1},
        {"corvessa_requests_total{type=\"other\"}", 1},
        {"corvessa_request_duration_seconds_count{type=\"18\"}", 2},
        {"corvessa_request_duration_seconds_bucket{type=\"18\",le=\"+Inf\"}", 2},
        {"corvessa_request_duration_seconds_count{type=\"13\"}", 1},
        {"corvessa_reports_stored_total", 1},
        {"corvessa_reports_duplicate_total", 1},
        {"corvessa_store_errors_total", 0},
    };
    for (const auto& [name, value] : expected) {
        ASSERT_TRUE(metrics.contains(name)) << name << " is missing from\n" << text.constData();
        EXPECT_EQ(metrics.value(name), value) << name;
    }
    // Buckets only grow towards +Inf.
    double previous = 0;
    for (const double bound : ServerMetrics::Bounds) {
        const double count = metrics.value(
            "corvessa_request_duration_seconds_bucket{type=\"17\",le=\"" + QByteArray::number(bound, 'g', 10) + "\"}",
            -1);
        EXPECT_GE(count, previous) << bound;
        previous = count;
    }
    // Only one request of that type was sent, so no bucket may count more than 1.
    EXPECT_LE(previous, 1);

    // The store goes away: health says so, with the reason.
    if (GetParam() == StorageKind::Postgres) {
        postgres.stop();
    } else {
        // Removed under the running server, which would go on writing to nothing.
        ASSERT_TRUE(QFile::rename(dbPath, dbPath + QStringLiteral(".moved")));
    }
    const auto [sick, why] = httpGet(http.serverPort(), "/healthz");
    EXPECT_EQ(sick, 503);
    // The unhealthy reply must start with a fixed reason prefix.
    EXPECT_TRUE(why.startsWith("the store does not answer: ")) << why.constData();
    // Whoever can reach /healthz learns the reason, not where the store is nor what it said.
    for (const QByteArray& hidden : {QFileInfo(dbPath).path().toUtf8(), QByteArray("server.db"), QByteArray("/"),
             QByteArray("connection"), QByteArray("port")})
        EXPECT_FALSE(why.contains(hidden)) << why.constData();
    http.stop();
}

INSTANTIATE_TEST_SUITE_P(Stores, ServerTest, ::testing::Values(StorageKind::Sqlite, StorageKind::Postgres),
    [](const ::testing::TestParamInfo<StorageKind>& store) {
        // Gives the parameterised cases readable names in test output.
        return std::string(store.param == StorageKind::Postgres ? "Postgres" : "Sqlite");
    });

} // namespace
