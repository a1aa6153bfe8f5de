#include "app/core/startup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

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
    if (!QDir().mkpath(folder))
        failed.append(folder);
}

QString twoDigits(int value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace

QStringList InitializeDataFolders(const QString& executablePath, const SpecialFolderSource& folders)
{
    QStringList failed;
    if (!executablePath.toUpper().contains(QStringLiteral("CORVESSASERVER"))) {
        ensureFolder(GetUserDataFolder(folders), failed);
        ensureFolder(GetLocalDataFolder(folders), failed);
        ensureFolder(GetDocumentsDataFolder(folders), failed);
    }
    ensureFolder(GetCommonDataFolder(folders), failed);
    ensureFolder(GetProductDataFolder(FolderScope::Common, folders), failed);
    return failed;
}

TimeFormats::TimeFormats(QChar separator)
    : m_separator(separator)
{
}

TimeFormats TimeFormats::fromLocale(const QLocale& locale)
{
    return TimeFormats(separatorOf(locale.timeFormat(QLocale::ShortFormat)));
}

QChar TimeFormats::separatorOf(const QString& timeFormat)
{
    // The first character after the hours that is not part of a field,
    // a quote or a blank.
    const qsizetype hours = timeFormat.indexOf(QRegularExpression(QStringLiteral("[hH]")));
    if (hours < 0)
        return QLatin1Char(':');
    for (qsizetype i = hours; i < timeFormat.size(); ++i) {
        const QChar c = timeFormat[i];
        if (c.isLetterOrNumber() || c.isSpace() || c == QLatin1Char('\''))
            continue;
        return c;
    }
    return QLatin1Char(':');
}

QString TimeFormats::longTime(const QTime& time) const
{
    return QString::number(time.hour()) + m_separator + twoDigits(time.minute()) + m_separator
        + twoDigits(time.second());
}

QString TimeFormats::shortTime(const QTime& time) const
{
    return QString::number(time.hour()) + m_separator + twoDigits(time.minute());
}

} // namespace corvessa

namespace corvessa {

bool CopyDefaultIni(const QString& programFolder, const QString& iniPath)
{
    if (iniPath.isEmpty() || QFileInfo::exists(iniPath))
        return false;
    const QString source = programFolder + (programFolder.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/"))
        + QStringLiteral("CorvessaPrinterMonitor.ini");
    return QFileInfo(source).isFile() && QFile::copy(source, iniPath);
}

} // namespace corvessa
