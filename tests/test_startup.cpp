/*
 * Checks two start-up helpers against a TempHome. InitializeDataFolders(programPath) makes the
 * maker's folder in the per-user config, data and Documents folders, and the product folder under
 * the common data folder. It returns the folders it could not make, which is empty when all
 * succeed. CopyDefaultIni(programFolder, iniPath) copies a default ini to iniPath only when none
 * is there. It looks first beside the program, then under each entry of XDG_DATA_DIRS, and returns
 * whether it copied. Which per-user folders are made depends on the program path it is given.
 */
#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "app/core/startup.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

TEST(StartupFoldersTest, CreatesTheMakerAndProductFolders)
{
    test::TempHome home;
    qunsetenv("XDG_DATA_HOME"); // a fresh account: ~/.local/share does not exist yet
    EXPECT_TRUE(InitializeDataFolders(QStringLiteral("/usr/bin/CorvessaPrinterMonitor")).isEmpty());
    for (const QString& folder :
        {home.config() + QStringLiteral("/Tarvalume"), home.home() + QStringLiteral("/.local/share/Tarvalume"),
            home.commonData() + QStringLiteral("/Tarvalume/Tarvalume Corvessa")})
        EXPECT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
    // Documents must resolve inside the temporary home, so the maker folder checked below is the
    // one this call made.
    const QString documents = systemSpecialFolders().folder(FolderDocuments);
    EXPECT_TRUE(documents.startsWith(home.home())) << documents.toStdString();
    EXPECT_TRUE(QFileInfo(documents + QStringLiteral("/Tarvalume")).isDir());
}

TEST(StartupFoldersTest, TheServerProgramMakesNoPerUserFolders)
{
    test::TempHome home;
    // With this program path only the common product folder is made; the per-user config and data
    // folders stay absent.
    EXPECT_TRUE(InitializeDataFolders(QStringLiteral("/opt/CorvessaServer/bin/corvessaserver")).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(home.config() + QStringLiteral("/Tarvalume")));
    EXPECT_FALSE(QFileInfo::exists(home.data() + QStringLiteral("/Tarvalume")));
    EXPECT_TRUE(QFileInfo(home.commonData() + QStringLiteral("/Tarvalume/Tarvalume Corvessa")).isDir());
}

TEST(StartupFoldersTest, ReportsFoldersThatCannotBeMade)
{
    test::TempHome home;
    // A plain file where the common maker folder belongs makes both it and the product folder
    // inside it fail, listed parent first. The per-user config folder is still made, so one
    // failure does not stop the rest.
    test::writeFile(home.commonData() + QStringLiteral("/Tarvalume"), "a file in the way");
    const QStringList failed = InitializeDataFolders(QStringLiteral("/usr/bin/agent"));
    EXPECT_EQ(failed,
        QStringList({home.commonData() + QStringLiteral("/Tarvalume"),
            home.commonData() + QStringLiteral("/Tarvalume/Tarvalume Corvessa")}));
    EXPECT_TRUE(QFileInfo(home.config() + QStringLiteral("/Tarvalume")).isDir());
}

TEST(DefaultIniTest, CopiedOnlyWhenMissing)
{
    test::TempHome home;
    const QString program = home.root() + QStringLiteral("/bin");
    const QString ini = home.root() + QStringLiteral("/user/CorvessaPrinterMonitor.ini");
    QDir().mkpath(home.root() + QStringLiteral("/user"));
    // Not the system's folders: an installed package has a default there.
    qputenv("XDG_DATA_DIRS", QFile::encodeName(home.commonData()));

    // The program folder and the only XDG_DATA_DIRS entry are both empty here, so there is nothing
    // to copy.
    EXPECT_FALSE(CopyDefaultIni(program, ini)); // no default shipped: nothing, silently
    EXPECT_FALSE(QFileInfo::exists(ini));

    test::writeFile(program + QStringLiteral("/CorvessaPrinterMonitor.ini"), "[Misc]\nServer=DEFAULT\n");
    EXPECT_TRUE(CopyDefaultIni(program, ini));
    EXPECT_EQ(test::readFile(ini), QByteArray("[Misc]\nServer=DEFAULT\n"));

    test::writeFile(ini, "[Misc]\nServer=MINE\n");
    EXPECT_FALSE(CopyDefaultIni(program, ini)); // never overwrites
    EXPECT_EQ(test::readFile(ini), QByteArray("[Misc]\nServer=MINE\n"));
}

// A package keeps the default beside language.txt, under a later entry of
// $XDG_DATA_DIRS; the program folder's own copy still comes first.
TEST(DefaultIniTest, FromTheCommonProductFolderWhenTheProgramFolderHasNone)
{
    test::TempHome home;
    const QString program = home.root() + QStringLiteral("/usr/bin");
    const QString shared = home.root() + QStringLiteral("/usr/share");
    // The common data folder comes first but holds no default, so the copy must come from the
    // second entry.
    qputenv("XDG_DATA_DIRS", QFile::encodeName(home.commonData() + QLatin1Char(':') + shared));
    const QString ini = home.root() + QStringLiteral("/user/CorvessaPrinterMonitor.ini");
    QDir().mkpath(home.root() + QStringLiteral("/user"));
    test::writeFile(shared + QStringLiteral("/Tarvalume/Tarvalume Corvessa/CorvessaPrinterMonitor.ini"),
        "[Misc]\nServer=PACKAGED\n");

    EXPECT_TRUE(CopyDefaultIni(program, ini));
    EXPECT_EQ(test::readFile(ini), QByteArray("[Misc]\nServer=PACKAGED\n"));

    // Removed first because CopyDefaultIni never replaces an existing ini; with the file still
    // there, the call below would return false and keep the packaged text.
    QFile::remove(ini);
    test::writeFile(program + QStringLiteral("/CorvessaPrinterMonitor.ini"), "[Misc]\nServer=BESIDE\n");
    EXPECT_TRUE(CopyDefaultIni(program, ini));
    EXPECT_EQ(test::readFile(ini), QByteArray("[Misc]\nServer=BESIDE\n"));
}

} // namespace
