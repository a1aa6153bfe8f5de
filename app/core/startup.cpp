/*
 * Makes sure the agent's shared data folders exist, and puts a default INI in place on the first
 * run. Folder creation gathers its failures and carries on. The INI copy tries the program folder
 * first and then the common product folder.
 */
#include "app/core/startup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "common/folders.h"

namespace corvessa {
namespace {

void ensureFolder(const QString& folder, QStringList& failed)
{
    // Missing levels above are made too: a fresh account may lack even
    // ~/.local/share, and one missing level must not leave the agent
    // without its folders.
    if (folder.isEmpty() || QFileInfo(folder).isDir())
        return;
    // mkpath also makes the missing levels above. A failure is recorded, and the other folders are
    // still tried.
    if (!QDir().mkpath(folder))
        failed.append(folder);
}

} // namespace

QStringList InitializeDataFolders(const QString& executablePath, const SpecialFolderSource& folders)
{
    QStringList failed;
    // The test ignores case and matches anywhere in the path.
    if (!executablePath.toUpper().contains(QStringLiteral("CORVESSASERVER"))) {
        ensureFolder(GetUserDataFolder(folders), failed);
        ensureFolder(GetLocalDataFolder(folders), failed);
        ensureFolder(GetDocumentsDataFolder(folders), failed);
    }
    // The common folders are made for every program, the server included.
    ensureFolder(GetCommonDataFolder(folders), failed);
    ensureFolder(GetProductDataFolder(FolderScope::Common, folders), failed);
    return failed;
}

} // namespace corvessa

namespace corvessa {

bool CopyDefaultIni(const QString& programFolder, const QString& iniPath, const SpecialFolderSource& folders)
{
    // An existing file is left alone. An empty path gives false without any copy.
    if (iniPath.isEmpty() || QFileInfo::exists(iniPath))
        return false;
    const QString name = QStringLiteral("CorvessaPrinterMonitor.ini");
    // A slash is added only when the folder lacks one: "/opt/x" gives
    // "/opt/x/CorvessaPrinterMonitor.ini".
    QString source
        = programFolder + (programFolder.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + name;
    if (!QFileInfo(source).isFile())
        source = FindCommonProductFile(name, folders);
    // False when neither copy of the default exists or the copy fails.
    return QFileInfo(source).isFile() && QFile::copy(source, iniPath);
}

} // namespace corvessa
