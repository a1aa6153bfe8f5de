#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>
#include <QTime>

#include "platform/specialfolders.h"

namespace corvessa {

// Creates the maker and product folders the agent and its siblings share.
// The per-user ones are skipped for the server program (its executable path
// holds "CORVESSASERVER"). Returns the folders that could not be created.
QStringList InitializeDataFolders(
    const QString& executablePath, const SpecialFolderSource& folders = systemSpecialFolders());

// The program-wide time formats: hours without a leading zero on a 24-hour
// clock, two-digit minutes and seconds, the locale's time separator.
class TimeFormats {
public:
    explicit TimeFormats(QChar separator = QLatin1Char(':'));
    static TimeFormats fromLocale(const QLocale& locale);
    // The separator a time format string uses (":" when it shows none).
    static QChar separatorOf(const QString& timeFormat);

    QChar separator() const
    {
        return m_separator;
    }
    QString longTime(const QTime& time) const; // 9:05:07
    QString shortTime(const QTime& time) const; // 9:05

private:
    QChar m_separator;
};

} // namespace corvessa

namespace corvessa {

// Copies the default INI of the program folder to `iniPath` when no file is
// there yet; never overwrites. True when a copy was made.
bool CopyDefaultIni(const QString& programFolder, const QString& iniPath);

} // namespace corvessa
