// The agent as a real process: one instance per logon.
#include <sys/stat.h>

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QHostInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include "server/database.h"
#include "tests/support/agentenvironment.h"
#include "tests/support/serverprocess.h"
#include "tests/support/temphome.h"

namespace {

using corvessa::test::agentEnvironment;
using corvessa::test::shippedMessage;
using corvessa::test::TempHome;
using corvessa::test::waitUntil;

// Whether some process holds a flock on the file: /proc/locks lists the
// inode of every lock, so the test never has to take the lock itself.
bool isLocked(const QString& path)
{
    // A missing file counts as unlocked, so waitUntil keeps polling until the agent creates it.
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    // /proc/locks writes the inode after a colon; the leading colon and trailing space keep inode
    // 1234 from matching 12345 or 51234, and the space appended to each line catches an inode at
    // the end of the line.
    const QByteArray inode = ':' + QByteArray::number(quint64(info.st_ino)) + ' ';
    const QByteArray locks = corvessa::test::readFile(QStringLiteral("/proc/locks"));
    // Only FLOCK lines count; POSIX locks on the same inode are ignored.
    for (const QByteArray& line : locks.split('\n'))
        if (line.contains("FLOCK") && (line + ' ').contains(inode))
            return true;
    return false;
}

// The reference server the agent registers with, and the agent's INI naming it.
class ServedAgent {
public:
    // The server is started in the constructor and its result kept in started, because a
    // constructor cannot ASSERT; each test checks it first.
    explicit ServedAgent(const TempHome& home)
        : server(QStringLiteral(CORVESSA_SERVER_PATH))
    {
        dbPath = home.root() + QStringLiteral("/reports.db");
        started = server.start(
            dbPath, {QStringLiteral("--enrol-unknown")}, corvessa::test::testAddress() + QStringLiteral(":9393"));
        ini = home.config()
            + QStringLiteral("/Tarvalume/Tarvalume Corvessa/Corvessa Printer Monitor/CorvessaPrinterMonitor.ini");
        // AutoRun=0 keeps the agent from writing an autostart entry; Language=eng selects the
        // English texts the log is compared with.
        corvessa::test::writeFile(
            ini, "[Misc]\r\nServer=" + corvessa::test::testAddress().toLatin1() + "\r\nAutoRun=0\r\nLanguage=eng\r\n");
    }
    // How many registrations the server has stored.
    int registrations() const
    {
        // A new connection on each call sees registrations the server has written since.
        corvessa::server::Database db;
        QList<corvessa::server::Registration> list;
        if (db.open(dbPath))
            db.registrations(list);
        return int(list.size());
    }
    corvessa::test::ServerProcess server;
    bool started = false;
    QString ini;
    QString dbPath;
};

TEST(AgentProcessTest, ASecondStartShowsMessage210AndEnds)
{
    TempHome home;
    home.installLanguageFile(corvessa::test::shippedLanguageFile());
    const ServedAgent served(home);
    ASSERT_TRUE(served.started);
    const QString ini = served.ini;
    // The lock file is in the XDG runtime folder that TempHome sets up.
    const QString lockFile = home.runtime() + QStringLiteral("/CorvessaPrinterMonitor.lock");
    const QString log = home.root() + QStringLiteral("/dialogs.log");

    QProcess first;
    first.setProcessEnvironment(agentEnvironment(home, log));
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(QStringLiteral(CORVESSA_AGENT_PATH), {});
    ASSERT_TRUE(first.waitForStarted(10000));
    // Both waits must succeed before the second start, so it meets a first instance that holds the
    // lock and has registered.
    ASSERT_TRUE(waitUntil([&] { return isLocked(lockFile); }, 20000)) << "the first instance never took its lock";
    ASSERT_TRUE(waitUntil([&] { return served.registrations() == 1; }, 20000)) << "the first never registered";

    // The content and the time it was changed are taken now, to show the second start neither
    // rewrites nor touches the INI.
    const QByteArray iniBefore = corvessa::test::readFile(ini);
    const QDateTime modifiedBefore = QFileInfo(ini).lastModified();

    QProcess second;
    second.setProcessEnvironment(agentEnvironment(home, log));
    second.start(QStringLiteral(CORVESSA_AGENT_PATH), {});
    // The second instance must end on its own, with exit code 0, after showing its notice.
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);

    // Exactly one notice, message 210 in the configured language.
    const QByteArray expected210 = shippedMessage("210.eng");
    // An empty lookup would make the log check pass against a bare title, so the message must
    // exist.
    ASSERT_FALSE(expected210.isEmpty());
    // The log is UTF-8; the message is plain ASCII in English.
    EXPECT_EQ(corvessa::test::readFile(log), QByteArray("notice\tCorvessa Printer Monitor\t") + expected210 + '\n');

    // The first one runs on, untouched; so does its INI file.
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_TRUE(isLocked(lockFile));
    EXPECT_EQ(corvessa::test::readFile(ini), iniBefore);
    EXPECT_EQ(QFileInfo(ini).lastModified(), modifiedBefore);

    // Asked to stop, it ends cleanly and gives the lock up.
    first.terminate();
    ASSERT_TRUE(first.waitForFinished(20000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    // After a clean exit no FLOCK remains on the lock file, so a new start can take it.
    EXPECT_FALSE(isLocked(lockFile));
}

TEST(AgentProcessTest, AfterTheFirstEndsANewStartRuns)
{
    TempHome home;
    const ServedAgent served(home);
    ASSERT_TRUE(served.started);
    const QString log = home.root() + QStringLiteral("/dialogs.log");
    const QString lockFile = home.runtime() + QStringLiteral("/CorvessaPrinterMonitor.lock");
    // Each round starts in the same home, so the registration count grows by one: 1 after round 0
    // and 2 after round 1.
    for (int round = 0; round < 2; ++round) {
        QProcess agent;
        agent.setProcessEnvironment(agentEnvironment(home, log));
        agent.start(QStringLiteral(CORVESSA_AGENT_PATH), {});
        ASSERT_TRUE(agent.waitForStarted(10000));
        ASSERT_TRUE(waitUntil([&] { return isLocked(lockFile); }, 20000)) << "round " << round;
        ASSERT_TRUE(waitUntil([&] { return served.registrations() == round + 1; }, 20000)) << "round " << round;
        agent.terminate();
        ASSERT_TRUE(agent.waitForFinished(20000));
    }
    // No log file at all means neither start showed a dialog, including notice 210.
    EXPECT_FALSE(QFileInfo::exists(log)) << "no notice expected: " << corvessa::test::readFile(log).toStdString();
}

TEST(AgentProcessTest, WithoutAServerItSearchesTheNetworkFindsThisComputerAndRegisters)
{
    // The browse helper names this computer when the network offers nothing
    // else; the server must listen where that name leads.
    const QHostInfo self = QHostInfo::fromName(QHostInfo::localHostName());
    // The last IPv4 loopback address of this computer's name is used, since the found name must
    // lead to the server.
    QString address;
    for (const QHostAddress& candidate : self.addresses())
        if (candidate.protocol() == QAbstractSocket::IPv4Protocol && candidate.isLoopback())
            address = candidate.toString();
    if (address.isEmpty())
        GTEST_SKIP() << "this computer's name does not lead to a loopback address";

    TempHome home;
    home.installLanguageFile(corvessa::test::shippedLanguageFile());
    const QString ini = home.config()
        + QStringLiteral("/Tarvalume/Tarvalume Corvessa/Corvessa Printer Monitor/CorvessaPrinterMonitor.ini");
    // An empty Server sends the agent to search the network at start.
    corvessa::test::writeFile(ini, "[Misc]\r\nServer=\r\nAutoRun=0\r\nLanguage=eng\r\n");
    const QString db = home.root() + QStringLiteral("/reports.db");
    corvessa::test::ServerProcess server(QStringLiteral(CORVESSA_SERVER_PATH));
    ASSERT_TRUE(server.start(db, {QStringLiteral("--enrol-unknown")}, address + QStringLiteral(":9393")))
        << "is something else listening on " << address.toStdString() << ":9393?";
    // The list itself is returned; only its size is checked.
    const auto registrations = [&db] {
        corvessa::server::Database reader;
        QList<corvessa::server::Registration> list;
        if (reader.open(db))
            reader.registrations(list);
        return list;
    };

    const QString log = home.root() + QStringLiteral("/dialogs.log");
    QProcess agent;
    agent.setProcessEnvironment(agentEnvironment(home, log));
    agent.start(QStringLiteral(CORVESSA_AGENT_PATH), {});
    ASSERT_TRUE(agent.waitForStarted(10000));
    EXPECT_TRUE(waitUntil([&] { return registrations().size() == 1; }, 60000))
        << corvessa::test::readFile(log).toStdString();

    // The find is kept, and the user was told in the configured language.
    const QByteArray name = QHostInfo::localHostName().toLatin1();
    // The found name is saved as the new Server value, in the INI's CRLF line style.
    EXPECT_TRUE(corvessa::test::readFile(ini).contains("Server=" + name + "\r\n"))
        << corvessa::test::readFile(ini).toStdString();
    const QByteArray shown = corvessa::test::readFile(log);
    // Message 42 is followed by a period; message 259 is followed by the found name in quotes.
    EXPECT_TRUE(shown.contains(shippedMessage("42.eng") + '.')) << shown.toStdString();
    EXPECT_TRUE(shown.contains(shippedMessage("259.eng") + " \"" + name + '"')) << shown.toStdString();
    EXPECT_EQ(agent.state(), QProcess::Running);

    agent.terminate();
    ASSERT_TRUE(agent.waitForFinished(20000));
    EXPECT_EQ(agent.exitCode(), 0);
}

} // namespace
