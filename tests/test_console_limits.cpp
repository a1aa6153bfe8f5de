// The console under load that keeps its owner out: a flood of slow heads
// from one address while another signs in, loads a page and /healthz is
// scraped; one session's live streams; a stream whose client hung up; and
// a page of another site whose name was made to point here.
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include "server/metrics.h"
#include "tests/support/consolefixture.h"

namespace {

using namespace corvessa;
using namespace corvessa::server;
using namespace corvessa::test;
using namespace std::chrono_literals;

class ConsoleLimitsTest : public ConsoleFixture { };

TEST_P(ConsoleLimitsTest, ASlowHeadFloodFromOneAddressLeavesRoomForTheOwner)
{
    HttpOptions httpOptions;
    httpOptions.headTimeout = 10s;
    start({}, httpOptions);
    ServerMetrics metrics({});
    HttpServer metricsHttp(HttpOptions{});
    InstallMetrics(metricsHttp, metrics, GetParam(), target);
    ASSERT_TRUE(metricsHttp.listen(QHostAddress::LocalHost, 0));

    // 100 connections from one address, each sending a header line now and then.
    const QHostAddress flooder(QStringLiteral("127.0.0.2"));
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int i = 0; i < 100; ++i) {
        for (const quint16 side : {port, metricsHttp.serverPort()}) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->bind(flooder);
            socket->connectToHost(QHostAddress::LocalHost, side);
            if (socket->waitForConnected(2000))
                socket->write("GET /console/signin HTTP/1.1\r\nHost: 127.0.0.1\r\n");
            flood.push_back(std::move(socket));
        }
    }
    const auto trickle = [&flood] {
        for (const auto& socket : flood)
            if (socket->state() == QAbstractSocket::ConnectedState)
                socket->write("X-Slow: 1\r\n");
    };
    trickle();
    const QHostAddress owner(QStringLiteral("127.0.0.3"));
    QElapsedTimer stopwatch;
    stopwatch.start();
    const Reply in = signIn(QStringLiteral("admin"), AdminPassword, owner);
    const qint64 signInMs = stopwatch.restart();
    ASSERT_EQ(in.header("location"), "/console/overview");
    trickle();
    const Browser browser{in.cookie("corvessa_session").value_or(QByteArray()), {}};
    const Reply page = Request(port, "GET", "/console/reports", browser.headers(), {}, owner);
    const qint64 pageMs = stopwatch.restart();
    EXPECT_EQ(page.status, 200);
    trickle();
    const Reply health = Request(metricsHttp.serverPort(), "GET", "/healthz", {}, {}, owner);
    const qint64 healthMs = stopwatch.restart();
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    RecordProperty("sign_in_ms", int(signInMs));
    RecordProperty("page_ms", int(pageMs));
    RecordProperty("healthz_ms", int(healthMs));
    std::printf("under a flood of slow heads: sign-in %lld ms, page %lld ms, /healthz %lld ms\n",
        static_cast<long long>(signInMs), static_cast<long long>(pageMs), static_cast<long long>(healthMs));
    const auto open = std::count_if(flood.begin(), flood.end(), [](const auto& socket) {
        socket->waitForReadyRead(0);
        return socket->state() == QAbstractSocket::ConnectedState;
    });
    EXPECT_LE(open, 2 * 16) << "at most a quarter of each side's 64 places for one address";
}

TEST_P(ConsoleLimitsTest, ASessionKeepsAFewLiveStreamsAndTheOldestEnds)
{
    ConsoleOptions options;
    options.liveStreamsPerSession = 2;
    start(options);
    const Browser browser = signedIn();
    LiveStreamClient first, second, third;
    ASSERT_TRUE(first.open(port, browser.session));
    ASSERT_TRUE(second.open(port, browser.session));
    EXPECT_EQ(first.socket.state(), QAbstractSocket::ConnectedState);
    ASSERT_TRUE(third.open(port, browser.session));
    EXPECT_TRUE(first.ended()) << "the oldest of the session's streams ends";
    EXPECT_TRUE(second.waitFor(": still here")) << "the others go on";
    EXPECT_EQ(third.socket.state(), QAbstractSocket::ConnectedState);
    // Another session has places of its own.
    const Browser other = signedIn();
    LiveStreamClient fourth;
    ASSERT_TRUE(fourth.open(port, other.session));
    EXPECT_EQ(second.socket.state(), QAbstractSocket::ConnectedState);
}

TEST_P(ConsoleLimitsTest, AStreamWhoseClientHungUpFreesItsPlaceAtOnce)
{
    // A heartbeat would tell of the hang-up at its next write: none comes within the test.
    heartbeat = 60s;
    HttpOptions httpOptions;
    httpOptions.maxConnections = 2;
    httpOptions.maxConnectionsPerAddress = 2;
    start({}, httpOptions);
    const Browser browser = signedIn();
    // A stream, tried again while the server has no place for it: the
    // sign-in's own connection holds one until the server sees it closed.
    const auto openWithin = [&](LiveStreamClient& client, qint64 milliseconds) {
        QElapsedTimer stopwatch;
        stopwatch.start();
        while (!client.open(port, browser.session)) {
            client.socket.abort();
            client.seen.clear();
            if (stopwatch.elapsed() >= milliseconds)
                return false;
            QThread::msleep(50);
        }
        return true;
    };
    LiveStreamClient gone;
    ASSERT_TRUE(openWithin(gone, 10000));
    LiveStreamClient held;
    ASSERT_TRUE(openWithin(held, 10000));
    gone.socket.abort();
    // Both places were taken; the hung-up one is free long before a heartbeat would tell.
    LiveStreamClient next;
    EXPECT_TRUE(openWithin(next, 5000)) << "the place of a stream whose client hung up is taken again";
}

TEST_P(ConsoleLimitsTest, APageOfAnotherSiteNamedToPointHereIsRefused)
{
    start();
    const Reply form = get("/console/signin");
    const QByteArray token = form.cookie("corvessa_signin").value_or(QByteArray());
    const QByteArray body = FormEncode(
        {{"name", QStringLiteral("admin")}, {"password", AdminPassword}, {"csrf", QString::fromLatin1(token)}});
    // The sign-in as a page of the name posts it, Origin and all.
    const auto signInAs = [&](const QByteArray& name) {
        const QByteArray host = name + ':' + QByteArray::number(port);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000))
            return Reply{};
        socket.write("POST /console/signin HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host
            + "\r\nCookie: corvessa_signin=" + token
            + "\r\nContent-Type: application/x-www-form-urlencoded\r\nConnection: close\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QByteArray raw;
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
            raw += socket.readAll();
        raw += socket.readAll();
        return ParseReply(raw);
    };
    const Reply rebound = signInAs("rebind.evil.example");
    EXPECT_EQ(rebound.status, 421);
    EXPECT_FALSE(rebound.cookie("corvessa_session").has_value());
    const Reply local = signInAs("localhost");
    EXPECT_EQ(local.header("location"), "/console/overview") << "this side's own name on loopback";
    EXPECT_TRUE(local.cookie("corvessa_session").has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Stores, ConsoleLimitsTest, ::testing::Values(StorageKind::Sqlite, StorageKind::Postgres), StoreName);

} // namespace
