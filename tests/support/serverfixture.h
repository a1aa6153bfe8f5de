#pragma once

#include <functional>
#include <memory>

#include <QAbstractSocket>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHash>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include "net/errorreport.h"
#include "net/protocol.h"
#include "server/reportserver.h"
#include "server/storage.h"
#include "tests/support/loopback.h"
#include "tests/support/privatepostgres.h"
#include "tests/support/temphome.h"

// The reference server in a test process, on each store: raw loopback
// clients send exact frames and read the replies.
namespace corvessa::test {

using namespace corvessa::server;
using Reason = ReportServer::CloseReason;

// Blocks in the event loop until `done` holds or the deadline passes.
inline bool waitFor(const std::function<bool()>& done, int milliseconds = 10000)
{
    const QDeadlineTimer deadline(milliseconds);
    // Wakes the blocking wait at the deadline when nothing else happens.
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(milliseconds);
    QEventLoop loop;
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Each test listens on an address of its own (and a port the system picks).
inline QHostAddress testAddress()
{
    return QHostAddress(LoopbackAddress("in-process server"));
}

// A raw client that reads whatever the server sends as frames.
class Client {
public:
    Client()
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] {
            const QByteArray bytes = socket.readAll();
            raw += bytes;
            reader.feed(bytes);
            QByteArray body;
            while (reader.next(body))
                replies.append(body);
        });
        QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [this] { closed = true; });
    }
    ~Client()
    {
        socket.disconnect();
    }

    bool open(const ReportServer& server)
    {
        socket.connectToHost(server.serverAddress(), server.serverPort());
        return waitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; });
    }
    void send(const QByteArray& bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    // The next reply frame, or "" when the connection closed or nothing came.
    QByteArray nextReply()
    {
        waitFor([this] { return !replies.isEmpty() || closed; });
        return replies.isEmpty() ? QByteArray() : replies.takeFirst();
    }
    QByteArray request(const QByteArray& body)
    {
        send(Frame(body));
        return nextReply();
    }
    bool waitClosed()
    {
        return waitFor([this] { return closed; });
    }

    FrameStreamReader reader;
    QList<QByteArray> replies;
    QByteArray raw;
    bool closed = false;
    QTcpSocket socket;
};

inline JobReport sampleReport(qint64 userId)
{
    JobReport report;
    report.userId = userId;
    report.jobId = 17;
    report.pages = 3;
    report.printer = "HP LaserJet 4";
    report.color = true;
    report.host = "PC-OFFICE";
    report.document = "Fattura n\xB0 12 \x80 \xE8.pdf";
    report.startDate = "05/03/2024";
    report.startTime = "9:05:07";
    return report;
}

inline const QDateTime FixedNow(QDate(2024, 3, 5), QTime(8, 5, 9, 250), Qt::UTC);

class ServerTest : public ::testing::TestWithParam<StorageKind> {
protected:
    void SetUp() override
    {
        if (GetParam() == StorageKind::Postgres) {
            // No silent skip: a machine without PostgreSQL fails here, saying why.
            ASSERT_TRUE(postgres.start()) << postgres.error().toStdString();
            dbPath = postgres.createDatabase(QStringLiteral("corvessa"));
            ASSERT_FALSE(dbPath.isEmpty()) << postgres.error().toStdString();
        } else {
            dbPath = dir.filePath(QStringLiteral("server.db"));
        }
        db = MakeStorage(GetParam());
        ASSERT_TRUE(db->open(dbPath)) << db->lastError().toStdString();
    }
    void TearDown() override
    {
        server.reset();
    }

    void start(const ServerOptions& options = {})
    {
        server = std::make_unique<ReportServer>(*db, options, &errors);
        server->handler().now = [] { return FixedNow; };
        QObject::connect(server.get(), &ReportServer::connectionClosed, server.get(),
            [this](const QString&, Reason reason, const QString&) { closeReasons.append(reason); });
        QObject::connect(
            server.get(), &ReportServer::requestHandled, server.get(), [this](int type) { handled.append(type); });
        ASSERT_TRUE(server->listen(testAddress(), 0)) << server->errorString().toStdString();
    }

    qint64 addUser(const QString& host, const QString& name, const QString& lastName)
    {
        User user{-1, host, name, lastName};
        EXPECT_EQ(db->addUser(user), Storage::Status::Ok) << db->lastError().toStdString();
        return user.id;
    }

    // Another connection to the same store, as another process would have.
    std::unique_ptr<Storage> openAnother()
    {
        std::unique_ptr<Storage> other = MakeStorage(GetParam());
        EXPECT_TRUE(other->open(dbPath)) << other->lastError().toStdString();
        return other;
    }

    // Read through a connection of its own.
    QList<StoredReport> storedReports()
    {
        QList<StoredReport> rows;
        EXPECT_EQ(openAnother()->reports(rows), Storage::Status::Ok);
        return rows;
    }

    // The server still answers a new client.
    void expectServing()
    {
        Client probe;
        ASSERT_TRUE(probe.open(*server));
        EXPECT_TRUE(ReplyValue(probe.request(UserLookupBody("PC-PROBE")), "ErrorMsg").contains("PC-PROBE"));
    }

    test::TempHome home;
    QTemporaryDir dir;
    // Before the store, which must close first.
    test::PrivatePostgres postgres;
    QString dbPath;
    std::unique_ptr<Storage> db;
    ErrorReporter errors{QStringLiteral("/opt/corvessa/bin/corvessaserver"), nullptr};
    std::unique_ptr<ReportServer> server;
    QList<Reason> closeReasons;
    QList<int> handled;
};

// "name{labels} value" lines of the Prometheus text, by what comes before the value.
inline QHash<QByteArray, double> samples(const QByteArray& text)
{
    QHash<QByteArray, double> found;
    for (const QByteArray& line : text.split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const qsizetype blank = line.lastIndexOf(' ');
        found.insert(line.left(blank), line.mid(blank + 1).toDouble());
    }
    return found;
}

} // namespace corvessa::test
