// Many agents and many printers on one cupsd, as on a terminal server or a
// central print server: printing must go on for everyone while they watch.
#include <memory>
#include <vector>

#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include "tests/support/agentrun.h"
#include "tests/support/privatecups.h"
#include "tests/support/sockets.h"
#include "tests/support/temphome.h"

namespace {

using namespace corvessa::test;

// The scheduler must list exactly this many printers, and it must hold one subscription per agent.
constexpr int Printers = 110;
constexpr int Agents = 10;

QString QueueName(int i)
{
    // Zero-pads to three digits: 7 gives "Q007" and 110 gives "Q110".
    return QStringLiteral("Q%1").arg(i, 3, 10, QLatin1Char('0'));
}

// Each agent has its own home. The agents are held through unique_ptr so their TempHome never
// moves.
struct Agent {
    TempHome home;
    std::unique_ptr<AgentProcess> process;
    QString listLog;
};

// lpstat -p: true when it worked and named every printer.
bool ListsEveryPrinter(const PrivateCups& cups, QString* why)
{
    QProcess lpstat;
    lpstat.start(
        QStringLiteral("lpstat"), {QStringLiteral("-h"), QString::fromLatin1(cups.server()), QStringLiteral("-p")});
    if (!lpstat.waitForFinished(60000) || lpstat.exitCode() != 0) {
        *why = QString::fromLocal8Bit(lpstat.readAllStandardError());
        return false;
    }
    // Counts occurrences of "printer " in the whole output, compared with the expected number of
    // queues.
    const qsizetype listed = lpstat.readAllStandardOutput().count("printer ");
    *why = QStringLiteral("%1 printers listed").arg(listed);
    return listed == Printers;
}

TEST(Crowding, TenAgentsOnOneSchedulerWithHundredTenPrintersLeavePrintingToEveryone)
{
    TempHome serverHome;
    PrivateCups cups;
    cups.enableBus();
    ASSERT_TRUE(cups.start()) << cups.error().toStdString();
    for (int i = 1; i <= Printers; ++i)
        ASSERT_TRUE(cups.addQueue(QueueName(i), PrivateCups::Queue::Raw)) << cups.error().toStdString();
    ReferenceServer server(QStringLiteral(CORVESSA_SERVER_PATH), serverHome.root() + QStringLiteral("/reports.db"));
    ASSERT_TRUE(server.start());

    std::vector<std::unique_ptr<Agent>> agents;
    for (int i = 0; i < Agents; ++i) {
        auto agent = std::make_unique<Agent>();
        agent->process = std::make_unique<AgentProcess>(QStringLiteral(CORVESSA_AGENT_PATH), agent->home);
        agent->listLog = agent->home.root() + QStringLiteral("/joblist.txt");
        agent->process->writeProfile(server.address());
        agent->process->environment.insert(QStringLiteral("CUPS_SERVER"), QString::fromLatin1(cups.server()));
        agent->process->environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), cups.busAddress());
        agent->process->environment.insert(QStringLiteral("CORVESSA_JOBLIST_LOG"), agent->listLog);
        ASSERT_TRUE(agent->process->start()) << "agent " << i;
        agents.push_back(std::move(agent));
    }
    // Each watches every printer through one subscription of its own.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& agent : agents) {
                if (!agent->process->isRunning() || !QFileInfo::exists(agent->listLog))
                    return false;
            }
            return cups.subscriptionCount() == Agents;
        },
        120000))
        << cups.subscriptionCount() << " subscriptions";
    // Each agent may keep at most two established connections to the scheduler's port.
    for (const auto& agent : agents)
        EXPECT_LE(EstablishedConnections(agent->process->pid(), cups.port()), 2) << "agent " << agent->process->pid();

    QString why;
    EXPECT_TRUE(ListsEveryPrinter(cups, &why)) << why.toStdString();
    // Everyone can print, on any printer.
    QList<int> jobs;
    // User i prints to queue Printers - i, so the jobs go to Q110 down to Q101. Every agent must
    // then see the Q110 job.
    for (int i = 0; i < Agents; ++i) {
        const int job = cups.submit(QueueName(Printers - i), PrivateCups::dataFile(QStringLiteral("three.txt")),
            QStringLiteral("from user %1").arg(i), 1, QStringLiteral("user%1").arg(i));
        EXPECT_GT(job, 0) << cups.error().toStdString();
        jobs.append(job);
    }
    // And every agent lists the job on the last printer as printed.
    const QString printed = QString::fromLatin1(shippedMessage("122.eng"));
    for (const auto& agent : agents) {
        EXPECT_TRUE(waitUntil(
            [&] {
                for (const QStringList& row : listedRows(agent->listLog)) {
                    // In a listed row, column 2 holds the status text and column 5 the queue name.
                    if (row.size() > 6 && row[2] == printed && row[5] == QueueName(Printers))
                        return true;
                }
                return false;
            },
            60000))
            << "agent " << agent->process->pid() << " lists:\n"
            << readFile(agent->listLog).toStdString();
    }

    // A clean exit leaves no subscription behind.
    for (const auto& agent : agents)
        EXPECT_TRUE(agent->process->terminate());
    // After every agent is terminated, the scheduler must hold no subscriptions at all.
    EXPECT_EQ(cups.subscriptionCount(), 0);
}

} // namespace
