/*
 * Tests the system autorun store, which writes a desktop entry file into an autostart folder under
 * the config folder of a temporary home. Enabling must write a well-formed entry whose Exec line
 * quotes and escapes the executable path. Disabling removes the entry and succeeds when there is
 * none. Enabling fails when the folder cannot be made. Each test creates a TempHome first so the
 * entry lands in that home.
 */
#include <QFileInfo>

#include <gtest/gtest.h>

#include "platform/autorun.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

// Where enable is expected to write the entry for this name: <config>/autostart/<name>.desktop.
QString entryPath(const test::TempHome& home)
{
    return home.config() + QStringLiteral("/autostart/CorvessaPrinterMonitor.desktop");
}

// A path passed to enable, and the exact Exec value expected for it.
struct ExecCase {
    const char* path;
    const char* exec;
};

class AutorunExecTest : public ::testing::TestWithParam<ExecCase> { };

// The entry must begin with the group header, be of type Application, and hold the expected Exec
// value as a whole line.
TEST_P(AutorunExecTest, QuotesTheExecutablePath)
{
    test::TempHome home;
    AutorunStore& store = systemAutorunStore();
    ASSERT_TRUE(store.enable(QStringLiteral("CorvessaPrinterMonitor"), QString::fromUtf8(GetParam().path)));
    const QByteArray entry = test::readFile(entryPath(home));
    // The output is compared as bytes. The last case, a non-ASCII path, must come out byte for
    // byte as given.
    EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n")) << entry.toStdString();
    EXPECT_TRUE(entry.contains("\nType=Application\n")) << entry.toStdString();
    EXPECT_TRUE(entry.contains(QByteArray("\nExec=") + QByteArray(GetParam().exec) + "\n")) << entry.toStdString();
}

// The C escapes double again here. In the backslash case, "/opt/a\\b" is one backslash, which
// becomes two inside quotes and four after the value doubling, written "\\\\\\\\" in source.
INSTANTIATE_TEST_SUITE_P(Cases, AutorunExecTest,
    ::testing::Values(ExecCase{"/usr/bin/CorvessaPrinterMonitor", "\"/usr/bin/CorvessaPrinterMonitor\""},
        ExecCase{"/opt/Corvessa Printer Monitor/agent", "\"/opt/Corvessa Printer Monitor/agent\""},
        // inside quotes " ` $ \ take a backslash; the value then doubles every backslash
        ExecCase{"/opt/a\"b/agent", "\"/opt/a\\\\\"b/agent\""},
        ExecCase{"/opt/$HOME/agent", "\"/opt/\\\\$HOME/agent\""},
        ExecCase{"/opt/a\\b/agent", "\"/opt/a\\\\\\\\b/agent\""},
        // % would start a field code
        ExecCase{"/opt/100%/agent", "\"/opt/100%%/agent\""},
        ExecCase{"/opt/Citt\xC3\xA0/agent", "\"/opt/Citt\xC3\xA0/agent\""}));

// Disable succeeds with no entry, and after an enable it removes the file.
TEST(AutorunTest, DisableRemovesTheEntryAndIsHarmlessWithoutOne)
{
    test::TempHome home;
    AutorunStore& store = systemAutorunStore();
    EXPECT_TRUE(store.disable(QStringLiteral("CorvessaPrinterMonitor")));
    ASSERT_TRUE(store.enable(QStringLiteral("CorvessaPrinterMonitor"), QStringLiteral("/bin/agent")));
    EXPECT_TRUE(QFileInfo::exists(entryPath(home)));
    EXPECT_TRUE(store.disable(QStringLiteral("CorvessaPrinterMonitor")));
    EXPECT_FALSE(QFileInfo::exists(entryPath(home)));
}

// A plain file occupies the autostart path, so making the folder fails and enable must return
// false.
TEST(AutorunTest, FailsWhenTheFolderCannotBeMade)
{
    test::TempHome home;
    // A file where the autostart folder should be.
    test::writeFile(home.config() + QStringLiteral("/autostart"), "not a folder");
    EXPECT_FALSE(systemAutorunStore().enable(QStringLiteral("CorvessaPrinterMonitor"), QStringLiteral("/bin/agent")));
}

} // namespace
