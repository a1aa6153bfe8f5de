/*
 * Resolves the per-user and shared data folders on Linux by the XDG base-directory rules. folder
 * reads the XDG variables with fallbacks under $HOME and takes documents and desktop from
 * QStandardPaths; shellFolder instead bases the per-user folders on the password database,
 * ignoring the environment. searchFolders expands the common data folder into the ordered list of
 * XDG data directories. Trailing slashes are stripped from every path; an unknown number or
 * missing home gives an empty string.
 */
#include "platform/shellfolders.h"

#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QStandardPaths>

namespace corvessa {
namespace {

QString withoutTrailingSeparator(QString path)
{
    // Stops at length 1 so "/" stays "/"; "/a//" becomes "/a".
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// The XDG rules: a variable that is unset, empty or relative is ignored.
QString xdgVariable(const char* name)
{
    QString value = qEnvironmentVariable(name);
    if (value.isEmpty() || !value.startsWith(QLatin1Char('/')))
        return {};
    return value;
}

QString homeFromEnvironment()
{
    const QString home = qEnvironmentVariable("HOME");
    // A relative or unset HOME counts as missing, so underHome gives empty rather than a relative
    // path.
    return home.startsWith(QLatin1Char('/')) ? home : QString();
}

QString homeFromPasswordDatabase()
{
    const passwd* entry = getpwuid(getuid());
    if (!entry || !entry->pw_dir)
        return {};
    return QFile::decodeName(entry->pw_dir);
}

QString underHome(const QString& home, const char* relative)
{
    return home.isEmpty() ? QString() : home + QLatin1Char('/') + QLatin1String(relative);
}

class LinuxSpecialFolders final : public SpecialFolderSource {
public:
    QString folder(int number) const override
    {
        QString path;
        switch (number) {
        case FolderAppData:
            path = xdgVariable("XDG_CONFIG_HOME");
            if (path.isEmpty())
                path = underHome(homeFromEnvironment(), ".config");
            break;
        case FolderLocalAppData:
            path = xdgVariable("XDG_DATA_HOME");
            if (path.isEmpty())
                path = underHome(homeFromEnvironment(), ".local/share");
            break;
        case FolderCommonAppData: {
            const QStringList dirs = qEnvironmentVariable("XDG_DATA_DIRS").split(QLatin1Char(':'));
            // split always yields at least one element, one empty string when the variable is
            // unset, so first() always has a value; an empty or relative first entry falls back to
            // /usr/local/share.
            path = dirs.first();
            if (!path.startsWith(QLatin1Char('/')))
                path = QStringLiteral("/usr/local/share");
            break;
        }
        case FolderDocuments:
            path = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
            break;
        case FolderDesktop:
            path = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
            break;
        default:
            break;
        }
        return withoutTrailingSeparator(path);
    }

    // The common folder is where data is written and looked for first; the
    // rest of $XDG_DATA_DIRS follows, as the XDG rules search it. A package
    // puts its data under /usr/share, the second entry by default.
    QStringList searchFolders(int number) const override
    {
        if (number != FolderCommonAppData)
            return SpecialFolderSource::searchFolders(number);
        QStringList found{folder(number)};
        QStringList entries = qEnvironmentVariable("XDG_DATA_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
        // Relative entries are dropped as XDG requires; if none remain, the XDG default list is
        // used.
        entries.removeIf([](const QString& entry) { return !entry.startsWith(QLatin1Char('/')); });
        if (entries.isEmpty())
            entries = {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")};
        for (const QString& entry : std::as_const(entries)) {
            const QString path = withoutTrailingSeparator(entry);
            // The common folder is already first, so e.g.
            // XDG_DATA_DIRS=/usr/local/share/:/usr/share gives /usr/local/share then /usr/share,
            // with the first not repeated.
            if (!found.contains(path))
                found.append(path);
        }
        return found;
    }

    // The second query ignores the environment and asks the account itself.
    QString shellFolder(int number) const override
    {
        const QString home = homeFromPasswordDatabase();
        switch (number) {
        case FolderAppData:
            return withoutTrailingSeparator(underHome(home, ".config"));
        case FolderLocalAppData:
            return withoutTrailingSeparator(underHome(home, ".local/share"));
        default:
            return folder(number);
        }
    }
};

} // namespace

const SpecialFolderSource& systemSpecialFolders()
{
    static const LinuxSpecialFolders folders;
    return folders;
}

} // namespace corvessa
