/*
 * Builds the maker's and the product's data folder paths, each by appending a fixed name to a
 * system special folder taken from the given source. It also finds the running program's own
 * folder, which GetProgramFolder makes the current directory as well.
 */
#include "common/folders.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>

#include "platform/process.h"

namespace corvessa {
namespace {

QString appended(const QString& base, const char* name)
{
    return base.isEmpty() ? QString() : base + QLatin1String(name);
}

} // namespace

QString GetSpecialFolder(int number, const SpecialFolderSource& source)
{
    return source.folder(number);
}

QString GetCommonDataFolder(const SpecialFolderSource& source)
{
    return appended(GetSpecialFolder(FolderCommonAppData, source), MakerFolderName);
}

QString GetUserDataFolder(const SpecialFolderSource& source)
{
    return appended(GetSpecialFolder(FolderAppData, source), MakerFolderName);
}

QString GetLocalDataFolder(const SpecialFolderSource& source)
{
    QString base = GetSpecialFolder(FolderLocalAppData, source);
    // A blank or whitespace-only answer falls back to the shell's folder for the same number.
    if (base.trimmed().isEmpty())
        base = source.shellFolder(FolderLocalAppData);
    return appended(base, MakerFolderName);
}

QString GetDocumentsDataFolder(const SpecialFolderSource& source)
{
    return appended(GetSpecialFolder(FolderDocuments, source), MakerFolderName);
}

QString GetProductDataFolder(FolderScope scope, const SpecialFolderSource& source)
{
    // The product folder sits inside the maker folder, so an empty maker folder also gives an
    // empty product folder.
    const QString maker = scope == FolderScope::Common ? GetCommonDataFolder(source) : GetUserDataFolder(source);
    return appended(maker, ProductFolderName);
}

QString FindCommonProductFile(const QString& name, const SpecialFolderSource& source)
{
    // Both names begin with "/", so this relative path appends straight onto each search folder.
    const QString relative
        = QLatin1String(MakerFolderName) + QLatin1String(ProductFolderName) + QLatin1Char('/') + name;
    const QStringList folders = source.searchFolders(FolderCommonAppData);
    for (const QString& folder : folders)
        if (QFileInfo(folder + relative).isFile())
            return folder + relative;
    return folders.isEmpty() ? QString() : folders.first() + relative;
}

QString ProgramFolderOf(const QString& executablePath)
{
    const qsizetype separator
        = std::max(executablePath.lastIndexOf(QLatin1Char('/')), executablePath.lastIndexOf(QLatin1Char('\\')));
    // With no separator, lastIndexOf gives -1 and left(0) is "", which GetProgramFolder rejects.
    // For "/usr/bin/app" this gives "/usr/bin/" before the chop.
    QString folder = executablePath.left(separator + 1);
    // A root keeps its separator: "/" on Linux, a drive such as "C:\" on Windows.
    const bool driveRoot = folder.size() == 3 && folder[1] == QLatin1Char(':');
    if (folder.size() > 1 && !driveRoot)
        folder.chop(1);
    return folder;
}

QString GetProgramFolder()
{
    QString folder = ProgramFolderOf(executablePath());
    // Throws for an empty folder as well as for a failed change of directory.
    if (folder.isEmpty() || !QDir::setCurrent(folder))
        throw EInOutError("Cannot make the program folder the current directory: " + folder.toStdString());
    return folder;
}

} // namespace corvessa
