#pragma once

#include <QChar>
#include <QLocale>
#include <QString>
#include <QTime>

namespace corvessa {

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
