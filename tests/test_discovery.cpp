// The computer list of the network search: the browse output read as the
// Windows browse command's, and the commands that ask for it.
#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "net/discovery.h"
#include "platform/process.h"

using namespace corvessa;

namespace {

using Names = QList<QByteArray>;

// A usual domain listing: a heading, a blank line, a dash rule, two names and a closing line.
// Parsed, it gives WORKGROUP and OFFICE.
const QByteArray UsualDomains = "Domain\r\n"
                                "\r\n"
                                "-------------------------------------------------------------------------------\r\n"
                                "WORKGROUP\r\n"
                                "OFFICE\r\n"
                                "The command completed successfully.\r\n"
                                "\r\n";

TEST(DiscoveryParsingTest, DomainListOutputs)
{
    struct Case {
        const char* name;
        QByteArray output;
        Names expected;
    };
    // Per the cases: the first line is always dropped as the heading; names are trimmed; names
    // with a dash or a dot are dropped; with two lines or fewer the lines come back untouched. Any
    // mix of CR and LF ends a line.
    const Case cases[] = {
        {"usual output", UsualDomains, {"WORKGROUP", "OFFICE"}},
        {"LF line ends", "Domain\n\n-----\nWORKGROUP\nOFFICE\nThe command completed successfully.\n",
            {"WORKGROUP", "OFFICE"}},
        {"lone CR line ends", "Domain\r\r-----\rWORKGROUP\rOFFICE\rDone.", {"WORKGROUP", "OFFICE"}},
        {"names are trimmed of blanks and controls", "Domain\r\n\r\n  OFFICE \t\r\n\x01LAB\x7f\r\n",
            {"OFFICE", "LAB\x7f"}},
        {"a name with a dash or a dot is dropped", "Domain\r\n----\r\nMY-DOMAIN\r\nCORP.LOCAL\r\nHOME\r\n", {"HOME"}},
        {"the heading goes even when it looks like a name", "WORKGROUP\r\nOFFICE\r\nLAB\r\n", {"OFFICE", "LAB"}},
        {"one line stays as it came", "System error 6118 has occurred.\r\n", {"System error 6118 has occurred."}},
        {"two lines stay untrimmed and unfiltered", " MY-DOMAIN \r\n\r\n", {" MY-DOMAIN ", ""}},
        {"no output, no domain", "", {}},
        {"a final line break adds no line", "A\nB\nC\n", {"B", "C"}},
    };
    // SCOPED_TRACE names the case in any failure message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DomainsFromOutput(c.output), c.expected);
    }
}

TEST(DiscoveryParsingTest, ComputerListOutputs)
{
    struct Case {
        const char* name;
        QByteArray output;
        Names expected;
    };
    // Only lines starting with two backslashes name a computer. The name runs to the first space:
    // a tab does not end it, and a blank before the backslashes drops the line. Bytes stay as they
    // came.
    const Case cases[] = {
        {"usual output",
            "Server Name            Remark\r\n\r\n"
            "-------------------------------------------------------------------------------\r\n"
            "\\\\PC1                   Reception desk\r\n"
            "\\\\SRV\r\n"
            "The command completed successfully.\r\n\r\n",
            {"PC1", "SRV"}},
        {"a remark with blanks of its own", "\\\\NAS  Samba 4.17 on the shelf\r\n", {"NAS"}},
        {"a blank before the backslashes drops the line", " \\\\PC1   remark\r\n\\\\PC2\r\n", {"PC2"}},
        {"one backslash is no computer", "\\PC1\r\n", {}},
        {"only a blank ends a name", "\\\\PC1\tremark\r\n", {"PC1\tremark"}},
        {"lone CR and LF line ends", "\\\\A x\r\\\\B\n\\\\C", {"A", "B", "C"}},
        {"an empty listing", "There are no entries in the list.\r\n\r\n", {}},
        {"two backslashes alone", "\\\\\r\n", {""}},
        {"Windows-1252 names stay bytes", "\\\\CAF\xC9 \r\n", {"CAF\xC9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ComputersFromOutput(c.output), c.expected);
    }
}

// Answers each command with a canned output and keeps the commands asked.
struct CannedRunner {
    // Keyed by the exact command bytes. A command not in the map gets an empty output from
    // value().
    QMap<QByteArray, QByteArray> outputs;
    QList<QByteArray> asked;

    NetworkBrowser browser(const QString& helper = QStringLiteral("/opt/corvessa/corvessa-netview"))
    {
        // The runner lambda captures `this`, so the CannedRunner must outlive the browser it
        // makes.
        return NetworkBrowser(helper, [this](const QByteArray& command) {
            asked.append(command);
            return outputs.value(command);
        });
    }
};

TEST(NetworkBrowserTest, EveryDomainIsAskedInOrderAndDuplicatesStay)
{
    CannedRunner runner;
    // The helper path is single-quoted. Each domain is asked for as one quoted "/DOMAIN:name"
    // argument.
    runner.outputs["'/opt/corvessa/corvessa-netview' /DOMAIN"] = UsualDomains;
    runner.outputs["'/opt/corvessa/corvessa-netview' '/DOMAIN:WORKGROUP'"]
        = "Server Name            Remark\r\n\r\n-----\r\n\\\\PC1                   desk\r\n\\\\SRV\r\n"
          "The command completed successfully.\r\n";
    runner.outputs["'/opt/corvessa/corvessa-netview' '/DOMAIN:OFFICE'"] = "\\\\PC9\r\n\\\\PC1  again\r\n";
    const NetworkBrowser browser = runner.browser();

    // Both lists start with a stale entry to show each call replaces the list rather than
    // appending to it.
    Names domains{"stale"};
    browser.GetDomainList(domains);
    EXPECT_EQ(domains, Names({"WORKGROUP", "OFFICE"}));

    Names computers{"stale"};
    runner.asked.clear();
    browser.ListDomainComputers(computers);
    EXPECT_EQ(computers, Names({"PC1", "SRV", "PC9", "PC1"}));
    EXPECT_EQ(runner.asked,
        Names({"'/opt/corvessa/corvessa-netview' /DOMAIN", "'/opt/corvessa/corvessa-netview' '/DOMAIN:WORKGROUP'",
            "'/opt/corvessa/corvessa-netview' '/DOMAIN:OFFICE'"}));
}

TEST(NetworkBrowserTest, AShortDomainOutputIsUsedAsDomainNames)
{
    CannedRunner runner;
    runner.outputs["'/opt/corvessa/corvessa-netview' /DOMAIN"] = "System error 53 has occurred.\r\n\r\n";
    // The two-line output is taken whole: its error line and its empty second line each become a
    // domain and are asked for in turn.
    runner.outputs["'/opt/corvessa/corvessa-netview' '/DOMAIN:System error 53 has occurred.'"] = "\\\\ODD\r\n";
    Names computers;
    runner.browser().ListDomainComputers(computers);
    EXPECT_EQ(computers, Names({"ODD"}));
    EXPECT_EQ(runner.asked.size(), 3); // the empty second line is asked for too
    EXPECT_EQ(runner.asked.last(), QByteArray("'/opt/corvessa/corvessa-netview' '/DOMAIN:'"));
}

TEST(NetworkBrowserTest, NoOutputMeansNoComputer)
{
    // With no canned output, only the domain command is run, and the stale entry is cleared.
    CannedRunner runner;
    Names computers{"stale"};
    runner.browser().ListDomainComputers(computers);
    EXPECT_TRUE(computers.isEmpty());
    EXPECT_EQ(runner.asked.size(), 1);
}

TEST(NetworkBrowserTest, TheHelperLivesInTheProgramFolder)
{
    EXPECT_EQ(BrowseHelperPath(QStringLiteral("/usr/bin")), QStringLiteral("/usr/bin/corvessa-netview"));
    // With the root folder there is no doubled slash.
    EXPECT_EQ(BrowseHelperPath(QStringLiteral("/")), QStringLiteral("/corvessa-netview"));
}

TEST(ShellQuoteTest, TheShellReadsBackTheSameBytes)
{
    // Quotes, shell syntax, bytes above 0x7F, an empty text and a leading dash. printf prints its
    // %s argument as given, so the output shows exactly what the shell passed on.
    const QByteArray texts[] = {
        "plain",
        "",
        "it's",
        "a b  c",
        "$(touch x); `id` | cat > y & $HOME \\ \" *",
        "CAF\xC9 \x80\xFF\x81",
        "''''",
        "-n",
    };
    for (const QByteArray& text : texts) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(RunCommandCapture("printf '%s' " + ShellQuote(text)), text);
        // Plain ASCII, whatever the locale does to other bytes on the way.
        for (const char c : ShellQuote(text))
            EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    }
}

// A stand-in helper whose domain list names hostile domains; it records
// every argument it is given.
TEST(NetworkBrowserTest, DomainNamesFromTheNetworkReachTheHelperAsOneArgumentAndNeverRun)
{
    QTemporaryDir dir;
    // An apostrophe in the folder name checks that the helper path itself is quoted.
    const QString folder = dir.filePath(QStringLiteral("it's here"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString helper = BrowseHelperPath(folder);
    const QString argsFile = dir.filePath(QStringLiteral("args"));
    QFile script(helper);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The script appends its first argument to $ARGS. For "/DOMAIN" it lists two domains carrying
    // shell syntax, one with a byte written in octal. Every other call answers with PC1.
    script.write(
        "#!/bin/sh\n"
        "printf '%s\\n' \"$1\" >> \"$ARGS\"\n"
        "case \"$1\" in\n"
        "/DOMAIN) printf 'Domain\\r\\n\\r\\n----\\r\\nA;touch PWNED\\r\\nCAF\\311$(touch PWNED2)\\r\\nDone.\\r\\n' ;;\n"
        "*) printf '\\\\\\\\PC1 remark\\r\\n' ;;\n"
        "esac\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // The commands run from inside `dir`, so any `touch` that ran would leave its file there. ARGS
    // tells the script where to record.
    const QByteArray prefix
        = "cd " + ShellQuote(dir.path().toLocal8Bit()) + " && ARGS=" + ShellQuote(argsFile.toLocal8Bit()) + " ";
    const NetworkBrowser browser(
        helper, [&](const QByteArray& command) { return RunCommandCapture(prefix + command); });
    Names computers;
    browser.ListDomainComputers(computers);
    EXPECT_EQ(computers, Names({"PC1", "PC1"}));

    QFile args(argsFile);
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    // Each domain reached the helper as a single argument with its bytes intact. The missing files
    // show none of the embedded commands ran.
    EXPECT_EQ(args.readAll(), QByteArray("/DOMAIN\n/DOMAIN:A;touch PWNED\n/DOMAIN:CAF\xC9$(touch PWNED2)\n"));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("PWNED"))));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("PWNED2"))));
}

} // namespace
