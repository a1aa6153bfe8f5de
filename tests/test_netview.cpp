// The shipped browse helper, run with stand-ins for the LAN tools it uses.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "net/discovery.h"

using namespace corvessa;

namespace {

using Names = QList<QByteArray>;

// The helper is run from the source tree. Canned ends in a slash, so a file name appends directly.
const QString Helper = QStringLiteral(CORVESSA_SOURCE_DIR "/platform/linux/corvessa-netview");
const QString Canned = QStringLiteral(CORVESSA_TEST_DATA "/netview/");

// A search path holding only the basic tools the helper needs, plus the
// stand-ins a test adds: whatever the machine has installed stays out.
class NetviewTest : public ::testing::Test {
protected:
    // The basic tools are linked into a temporary bin that later becomes the whole PATH. Any
    // missing tool fails setup before a test runs.
    void SetUp() override
    {
        ASSERT_TRUE(bin.isValid());
        for (const char* tool : {"awk", "tr", "uname", "getent", "timeout", "sleep", "cat"}) {
            const QString path = QStandardPaths::findExecutable(QLatin1String(tool));
            ASSERT_FALSE(path.isEmpty()) << tool;
            ASSERT_TRUE(QFile::link(path, bin.filePath(QLatin1String(tool))));
        }
        cat = QStandardPaths::findExecutable(QStringLiteral("cat"));
    }

    void addTool(const char* name, const QByteArray& body)
    {
        // The old entry may be a symlink to a real system tool, such as uname or getent. Removing
        // it first means the write creates a new file instead of writing through the link into
        // that tool.
        const QString path = bin.filePath(QLatin1String(name));
        QFile::remove(path);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body + "\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // A tool that prints a canned file.
    void addCannedTool(const char* name, const char* file)
    {
        // The paths are single-quoted so the shell passes them as they are.
        addTool(name, "exec '" + cat.toLocal8Bit() + "' '" + (Canned + QLatin1String(file)).toLocal8Bit() + "'");
    }
    // This computer's name, and the names that resolve (nothing else does).
    void setHost(const QByteArray& name, const QByteArray& resolving)
    {
        addTool("uname", "echo " + name);
        addTool("getent",
            "for n in " + resolving + "; do [ \"$2\" = \"$n\" ] && echo \"127.0.0.1 $n\" && exit 0; done\nexit 2");
    }

    // PATH is only the temporary bin, and stderr is merged into the output. A helper still running
    // after 25 seconds is killed, and then exitCode reports the killed process.
    QByteArray run(const QString& argument, int* exitCode = nullptr)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"), bin.path());
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(Helper, {argument});
        EXPECT_TRUE(process.waitForFinished(25000)) << "the helper did not end";
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
        if (exitCode)
            *exitCode = process.exitCode();
        return process.readAll();
    }
    Names domains()
    {
        return DomainsFromOutput(run(QStringLiteral("/DOMAIN")));
    }
    Names computers(const char* domain)
    {
        return ComputersFromOutput(run(QStringLiteral("/DOMAIN:") + QLatin1String(domain)));
    }

    QTemporaryDir bin;
    QString cat;
};

TEST_F(NetviewTest, WithNothingOnTheNetworkThisComputerIsInWorkgroup)
{
    // With no discovery tools at all, the helper reports a single WORKGROUP holding this computer.
    // Its output uses CRLF line ends throughout, and domain names match in any case.
    setHost("deskpc-7", "deskpc-7");
    const QByteArray output = run(QStringLiteral("/DOMAIN"));
    EXPECT_EQ(output,
        QByteArray("Domain\r\n\r\n-------------------------------------------------------------------------------\r\n"
                   "WORKGROUP\r\nThe command completed successfully.\r\n\r\n"));
    EXPECT_EQ(DomainsFromOutput(output), Names({"WORKGROUP"}));
    const QByteArray listing = run(QStringLiteral("/DOMAIN:WORKGROUP"));
    EXPECT_TRUE(listing.startsWith("Server Name")) << listing.toStdString();
    EXPECT_FALSE(QByteArray(listing).replace("\r\n", "").contains('\n'));
    EXPECT_EQ(computers("WORKGROUP"), Names({"deskpc-7"}));
    EXPECT_EQ(computers("workgroup"), Names({"deskpc-7"}));
    EXPECT_EQ(computers("OFFICE"), Names());
}

TEST_F(NetviewTest, ThisComputerWhoseNameDoesNotResolveIsReachedAsLocalhost)
{
    // This computer's own name does not resolve, so the helper lists it as localhost.
    setHost("lost-name", "localhost");
    EXPECT_EQ(computers("WORKGROUP"), Names({"localhost"}));
}

TEST_F(NetviewTest, SambaBrowseListGivesDomainsAndServers)
{
    setHost("deskpc-7", "deskpc-7");
    addCannedTool("smbtree", "smbtree.txt");
    // nmblookup is not asked where smbtree answers.
    addTool("nmblookup", "echo '\tSTRAY           <00> -         B <ACTIVE>'");
    EXPECT_EQ(domains(), Names({"OFFICE", "WORKGROUP", "EMPTYDOM"}));
    EXPECT_EQ(computers("OFFICE"), Names({"PC1", "SRV"}));
    EXPECT_EQ(computers("office"), Names({"PC1", "SRV"}));
    // Found something: this computer is not made up.
    EXPECT_EQ(computers("WORKGROUP"), Names({"NAS"}));
    EXPECT_EQ(computers("EMPTYDOM"), Names());
    const QByteArray listing = run(QStringLiteral("/DOMAIN:OFFICE"));
    EXPECT_TRUE(listing.contains("\\\\PC1                   Reception desk\r\n")) << listing.toStdString();
    EXPECT_TRUE(listing.contains("\\\\SRV\r\n")) << listing.toStdString();
}

TEST_F(NetviewTest, NmblookupStandsInForSmbtree)
{
    setHost("deskpc-7", "deskpc-7 PC2");
    // The -M query prints the master browser list, and a WORKGROUP query prints the group's
    // members; any other call prints nothing.
    addTool("nmblookup",
        "case \"$*\" in\n"
        "*-M*) exec '"
            + cat.toLocal8Bit() + "' '" + (Canned + QStringLiteral("nmblookup-master.txt")).toLocal8Bit()
            + "' ;;\n"
              "*WORKGROUP*) exec '"
            + cat.toLocal8Bit() + "' '" + (Canned + QStringLiteral("nmblookup-group.txt")).toLocal8Bit()
            + "' ;;\n"
              "esac");
    EXPECT_EQ(domains(), Names({"WORKGROUP"}));
    // A name that does not resolve is given by the address it answered from.
    EXPECT_EQ(computers("WORKGROUP"), Names({"192.0.2.10", "PC2"}));
}

TEST_F(NetviewTest, MdnsHostsAreInTheDomainLocal)
{
    setHost("deskpc-7", "deskpc-7 laptop.local");
    addCannedTool("avahi-browse", "avahi-browse.txt");
    EXPECT_EQ(domains(), Names({"LOCAL"}));
    EXPECT_EQ(computers("LOCAL"), Names({"192.0.2.40", "laptop.local"}));
    EXPECT_EQ(computers("WORKGROUP"), Names());

    // With smbtree also present, its domains come first and LOCAL is appended after them.
    addCannedTool("smbtree", "smbtree.txt");
    EXPECT_EQ(domains(), Names({"OFFICE", "WORKGROUP", "EMPTYDOM", "LOCAL"}));
}

TEST_F(NetviewTest, ToolsThatFailOrHangLeaveTheFallback)
{
    setHost("deskpc-7", "deskpc-7");
    // avahi-browse fails at once, and smbtree sleeps for 60 seconds, well past run()'s 25-second
    // wait. The helper must therefore give up on it by itself and still fall back to this
    // computer.
    addTool("avahi-browse", "echo 'Failed to create client object: Daemon not running' >&2; exit 1");
    addTool("smbtree", "exec sleep 60");
    EXPECT_EQ(computers("WORKGROUP"), Names({"deskpc-7"}));
}

TEST_F(NetviewTest, AnUnknownArgumentShowsTheSyntax)
{
    int exitCode = 0;
    // An unknown switch exits with 1 and prints the syntax, which the parser reads as no
    // computers.
    const QByteArray output = run(QStringLiteral("/bogus"), &exitCode);
    EXPECT_EQ(exitCode, 1);
    EXPECT_TRUE(output.contains("The syntax of this command is:"));
    EXPECT_TRUE(ComputersFromOutput(output).isEmpty());
}

} // namespace
