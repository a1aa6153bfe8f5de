/*
 * Writes and removes a per-user XDG autostart desktop entry in the "autostart" folder under the
 * application-data folder reported by systemSpecialFolders(). enable() builds the entry text with
 * the executable path quoted for the Exec key and writes it through a QSaveFile. disable() deletes
 * the file. systemAutorunStore() hands out one function-static instance.
 */
#include "platform/autorun.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include "platform/shellfolders.h"

namespace corvessa {
namespace {

// Quoting of one Exec argument by the desktop-entry rules: inside double
// quotes ", `, $ and \ take a backslash, then the whole value is escaped as
// a desktop-entry string (\ doubled) and % doubled for field codes.
QString quotedExecArgument(const QString& path)
{
    QString quoted;
    for (const QChar c : path) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // The order matters: shell escapes come first, then the quotes, then every backslash, the new
    // ones included, is doubled. For example, /a$b becomes /a\$b, then "/a\$b", then "/a\\$b"; and
    // /x%y ends as "/x%%y".
    quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return quoted;
}

class XdgAutostart final : public AutorunStore {
public:
    bool enable(const QString& name, const QString& executablePath) override
    {
        const QString folder = autostartFolder();
        // mkpath also succeeds when the folder already exists.
        if (folder.isEmpty() || !QDir().mkpath(folder))
            return false;
        // QSaveFile writes to a temporary file that commit() moves into place, so a failed write
        // leaves any earlier entry as it was.
        QSaveFile file(entryPath(folder, name));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        const QString text = QStringLiteral("[Desktop Entry]\n"
                                            "Type=Application\n"
                                            "Name=%1\n"
                                            "Exec=%2\n"
                                            "Terminal=false\n"
                                            "X-GNOME-Autostart-enabled=true\n")
                                 .arg(name, quotedExecArgument(executablePath));
        file.write(text.toUtf8());
        return file.commit();
    }

    bool disable(const QString& name) override
    {
        const QString folder = autostartFolder();
        if (folder.isEmpty())
            return false;
        QFile file(entryPath(folder, name));
        // An entry that was never there counts as disabled.
        return !file.exists() || file.remove();
    }

private:
    static QString autostartFolder()
    {
        const QString config = systemSpecialFolders().folder(FolderAppData);
        return config.isEmpty() ? QString() : config + QStringLiteral("/autostart");
    }
    static QString entryPath(const QString& folder, const QString& name)
    {
        return folder + QLatin1Char('/') + name + QStringLiteral(".desktop");
    }
};

} // namespace

AutorunStore& systemAutorunStore()
{
    // Built on the first call and shared by every later caller.
    static XdgAutostart store;
    return store;
}

} // namespace corvessa
