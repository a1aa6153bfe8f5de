/*
 * Builds time texts from a QTime with a single separator character, which comes from the caller or
 * from a locale's short time format. fromLocale passes that format to separatorOf. longTime and
 * shortTime then join unpadded hours with two-digit minutes and seconds.
 */
#include "common/timeformats.h"

#include <QRegularExpression>

namespace corvessa {
namespace {

QString twoDigits(int value)
{
    // Pads to width 2 with '0', so 5 becomes "05" and 12 stays "12".
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace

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
    // Starting at the first hour letter, letters, digits, blanks and quotes are passed over: for
    // "HH.mm" both H are skipped and '.' is returned.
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
