/*
 * Tests the folder helpers against both a fake folder source and the system one. FakeFolders
 * answers from two maps and counts its second queries, so tests can check when the local-data
 * fallback is asked. The remaining tests cover four areas: folder names built under the system
 * folders, the program folder taken from an executable path, the system source reading XDG
 * variables, and the search for a shared product file. Tests that use TempHome change XDG
 * variables within its scope.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMap>

#include <gtest/gtest.h>

#include "common/folders.h"
#include "tests/support/temphome.h"

using namespace corvessa;

namespace {

// folder() answers from first and shellFolder() from second, and any number missing from a map
// gives an empty QString. secondQueries is mutable because shellFolder is const yet must count its
// calls.
class FakeFolders final : public SpecialFolderSource {
public:
    QMap<int, QString> first;
    QMap<int, QString> second;
    mutable int secondQueries = 0;

    QString folder(int number) const override
    {
        return first.value(number);
    }
    QString shellFolder(int number) const override
    {
        ++secondQueries;
        return second.value(number);
    }
};

TEST(FoldersTest, MakerAndProductFoldersHangOffTheSystemFolders)
{
    FakeFolders folders;
    folders.first
        = {{FolderCommonAppData, QStringLiteral("/srv/common")}, {FolderAppData, QStringLiteral("/home/u/.config")},
            {FolderLocalAppData, QStringLiteral("/home/u/.local/share")},
            {FolderDocuments, QStringLiteral("/home/u/Documenti")}};
    // Each maker folder appends "Tarvalume" to its system folder, and a product folder appends
    // "Tarvalume Corvessa" to the common or the per-user maker folder.
    EXPECT_EQ(GetCommonDataFolder(folders), QStringLiteral("/srv/common/Tarvalume"));
    EXPECT_EQ(GetUserDataFolder(folders), QStringLiteral("/home/u/.config/Tarvalume"));
    EXPECT_EQ(GetLocalDataFolder(folders), QStringLiteral("/home/u/.local/share/Tarvalume"));
    EXPECT_EQ(GetDocumentsDataFolder(folders), QStringLiteral("/home/u/Documenti/Tarvalume"));
    EXPECT_EQ(
        GetProductDataFolder(FolderScope::Common, folders), QStringLiteral("/srv/common/Tarvalume/Tarvalume Corvessa"));
    EXPECT_EQ(GetProductDataFolder(FolderScope::PerUser, folders),
        QStringLiteral("/home/u/.config/Tarvalume/Tarvalume Corvessa"));
}

TEST(FoldersTest, MissingSystemFolderGivesNoPathRatherThanOneOffTheRoot)
{
    FakeFolders folders;
    // With empty maps each system folder is empty, and the result must be empty too rather than
    // "/Tarvalume" at the root.
    EXPECT_EQ(GetUserDataFolder(folders), QString());
    EXPECT_EQ(GetProductDataFolder(FolderScope::PerUser, folders), QString());
    EXPECT_EQ(GetCommonDataFolder(folders), QString());
}

struct LocalCase {
    const char* first;
    const char* second;
    const char* expected;
    bool asksSecond;
};

class LocalFolderFallbackTest : public ::testing::TestWithParam<LocalCase> { };

// A first answer that is empty or only whitespace, such as "   " or "\t", sends the query to
// shellFolder. The last case has both answers blank, so it yields an empty path even though the
// second was asked.
TEST_P(LocalFolderFallbackTest, AsksTheSecondQueryOnlyForABlankFirstAnswer)
{
    const LocalCase& c = GetParam();
    FakeFolders folders;
    folders.first[FolderLocalAppData] = QString::fromLatin1(c.first);
    folders.second[FolderLocalAppData] = QString::fromLatin1(c.second);
    EXPECT_EQ(GetLocalDataFolder(folders), QString::fromLatin1(c.expected));
    // Only whether shellFolder was called matters, not how many times.
    EXPECT_EQ(folders.secondQueries > 0, c.asksSecond);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalFolderFallbackTest,
    ::testing::Values(LocalCase{"/l1", "/l2", "/l1/Tarvalume", false}, LocalCase{"", "/l2", "/l2/Tarvalume", true},
        LocalCase{"   ", "/l2", "/l2/Tarvalume", true}, LocalCase{"\t", "/l2", "/l2/Tarvalume", true},
        LocalCase{"", "", "", true}));

struct ProgramFolderCase {
    const char* executable;
    const char* expected;
};

class ProgramFolderTest : public ::testing::TestWithParam<ProgramFolderCase> { };

// Only a root keeps its separator: "/agent" gives "/" and "C:\\agent.exe" gives "C:\\", while
// "C:\\ab\\agent.exe" gives "C:\\ab" with no trailing backslash. Both separator kinds are handled.
TEST_P(ProgramFolderTest, KeepsTheSeparatorOfARootOnly)
{
    EXPECT_EQ(ProgramFolderOf(QString::fromLatin1(GetParam().executable)), QString::fromLatin1(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramFolderTest,
    ::testing::Values(ProgramFolderCase{"/agent", "/"}, ProgramFolderCase{"/a/agent", "/a"},
        ProgramFolderCase{"/usr/local/bin/agent", "/usr/local/bin"}, ProgramFolderCase{"C:\\agent.exe", "C:\\"},
        ProgramFolderCase{"C:\\Programmi\\agent.exe", "C:\\Programmi"},
        ProgramFolderCase{"C:\\ab\\agent.exe", "C:\\ab"}));

TEST(ProgramFolderTest, RunningProgramFolderBecomesCurrentDirectory)
{
    // The directory is moved to the temporary folder first so that GetProgramFolder's change of
    // current directory can be seen, and it is restored at the end.
    const QString before = QDir::currentPath();
    QDir::setCurrent(QDir::tempPath());
    const QString folder = GetProgramFolder();
    EXPECT_EQ(folder, QCoreApplication::applicationDirPath());
    // The comparison is made in canonical form so that links in the application path cannot make
    // the two paths differ.
    EXPECT_EQ(QDir::currentPath(), QFileInfo(folder).canonicalFilePath());
    QDir::setCurrent(before);
}

// The system source reads the XDG variables at every call.
TEST(SystemFoldersTest, FollowTheXdgVariables)
{
    // The expectations compare against TempHome's config, data and common folders, so the system
    // source must report those folders while home is in scope.
    test::TempHome home;
    const SpecialFolderSource& system = systemSpecialFolders();
    EXPECT_EQ(system.folder(FolderAppData), home.config());
    EXPECT_EQ(system.folder(FolderLocalAppData), home.data());
    EXPECT_EQ(system.folder(FolderCommonAppData), home.commonData());
    EXPECT_EQ(GetUserDataFolder(), home.config() + QStringLiteral("/Tarvalume"));
    EXPECT_TRUE(system.folder(FolderDocuments).startsWith(home.home())) << system.folder(FolderDocuments).toStdString();
    EXPECT_TRUE(system.folder(FolderDesktop).startsWith(home.home())) << system.folder(FolderDesktop).toStdString();

    // A trailing separator is dropped; relative or unset values are ignored.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.config() + QStringLiteral("//")));
    // "config//" loses its trailing separators, a relative XDG_CONFIG_HOME falls back to
    // home/.config, an unset XDG_DATA_HOME falls back to home/.local/share, and an unset
    // XDG_DATA_DIRS gives /usr/local/share. "/first/share/:/second" gives its first entry without
    // the trailing slash.
    EXPECT_EQ(system.folder(FolderAppData), home.config());
    qputenv("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(system.folder(FolderAppData), home.home() + QStringLiteral("/.config"));
    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(system.folder(FolderLocalAppData), home.home() + QStringLiteral("/.local/share"));
    qunsetenv("XDG_DATA_DIRS");
    EXPECT_EQ(system.folder(FolderCommonAppData), QStringLiteral("/usr/local/share"));
    qputenv("XDG_DATA_DIRS", "/first/share/:/second");
    EXPECT_EQ(system.folder(FolderCommonAppData), QStringLiteral("/first/share"));
    // A folder number the source does not know gives an empty path.
    EXPECT_EQ(system.folder(12345), QString());
}

struct SearchCase {
    // A null pointer unsets the variable, while "" sets it empty; both cases expect the default
    // pair of folders.
    const char* dataDirs; // nullptr: unset
    QStringList expected;
};

class CommonSearchFoldersTest : public ::testing::TestWithParam<SearchCase> { };

// The ordinary common folder comes first, then the other XDG entries in
// order; relative entries are ignored and an unset list means the default.
TEST_P(CommonSearchFoldersTest, FollowXdgDataDirs)
{
    test::TempHome home;
    if (GetParam().dataDirs)
        qputenv("XDG_DATA_DIRS", GetParam().dataDirs);
    else
        qunsetenv("XDG_DATA_DIRS");
    // The case "/a:/b//:/a:relative:/c" yields /a, /b and /c, so a repeated entry, trailing
    // separators and a relative entry all drop out. The case "relative:/opt/share" yields
    // /usr/local/share and then /opt/share.
    EXPECT_EQ(systemSpecialFolders().searchFolders(FolderCommonAppData), GetParam().expected);
    // folder() must equal the first search folder, so the two calls cannot disagree about the
    // ordinary common folder.
    EXPECT_EQ(systemSpecialFolders().searchFolders(FolderCommonAppData).value(0),
        systemSpecialFolders().folder(FolderCommonAppData));
}

INSTANTIATE_TEST_SUITE_P(Cases, CommonSearchFoldersTest,
    ::testing::Values(SearchCase{nullptr, {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")}},
        SearchCase{"", {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")}},
        SearchCase{"/usr/local/share/:/usr/share/", {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")}},
        SearchCase{"/a:/b//:/a:relative:/c", {QStringLiteral("/a"), QStringLiteral("/b"), QStringLiteral("/c")}},
        SearchCase{"relative:/opt/share", {QStringLiteral("/usr/local/share"), QStringLiteral("/opt/share")}},
        SearchCase{"/only", {QStringLiteral("/only")}}));

// Each search folder is tried for Tarvalume/Tarvalume Corvessa/<name>, and the first one holding a
// regular file wins. When none holds it, the path in the first folder comes back, and a source
// with no common folder gives an empty path.
TEST(CommonProductFileTest, FirstSearchFolderThatHasTheFileWins)
{
    test::TempHome home;
    const QString first = home.root() + QStringLiteral("/local share");
    const QString second = home.root() + QStringLiteral("/share2");
    const QString relative = QStringLiteral("/Tarvalume/Tarvalume Corvessa/language.txt");
    // first is listed before second in XDG_DATA_DIRS, which makes it the ordinary common folder.
    qputenv("XDG_DATA_DIRS", QFile::encodeName(first + QLatin1Char(':') + second));

    // Nowhere: the path in the ordinary folder, for the caller to report.
    EXPECT_EQ(FindCommonProductFile(QStringLiteral("language.txt")), first + relative);
    test::writeFile(second + relative, "[sourcestrings]\r\n");
    EXPECT_EQ(FindCommonProductFile(QStringLiteral("language.txt")), second + relative);
    // A folder of that name is no file.
    QDir().mkpath(first + relative);
    EXPECT_EQ(FindCommonProductFile(QStringLiteral("language.txt")), second + relative);
    QDir(first + relative).removeRecursively();
    test::writeFile(first + relative, "[sourcestrings]\r\n");
    EXPECT_EQ(FindCommonProductFile(QStringLiteral("language.txt")), first + relative);

    FakeFolders none;
    EXPECT_EQ(FindCommonProductFile(QStringLiteral("language.txt"), none), QString());
}

} // namespace
