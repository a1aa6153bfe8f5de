/*
 * Writes crash reports as line-based text and reads them back, and keeps them as files in one
 * folder. FormatCrashReport writes the fixed field lines and ParseCrashReport reads them back.
 * CrashReportStore::save writes a new file under a free name and records its path in the report,
 * pending reads the folder's reports back ordered by time, and remove or setAside end a report's
 * stay once it is sent or declined.
 */
#include "crash/crashreport.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

namespace corvessa {
namespace {

// pending skips files larger than this (4 MiB) without reading them.
constexpr qint64 ReportSizeLimit = 4 * 1024 * 1024;

QByteArray field(const QByteArray& line, const char* name)
{
    const QByteArray prefix = QByteArray(name) + ": ";
    // The rest of the line after "name: ", or an empty text when the line does not start with it.
    return line.startsWith(prefix) ? line.mid(prefix.size()) : QByteArray();
}

} // namespace

QByteArray FormatCrashReport(const CrashReport& report)
{
    QByteArray text = QByteArray(CrashReportMagic) + '\n';
    // One line per field: a line break inside the error must not start a field.
    QByteArray error = report.error;
    error.replace('\n', ' ').replace('\r', ' ');
    text += "Error: " + error + '\n';
    text += "Version: " + report.version + '\n';
    // An invalid time is written as 0, which ParseCrashReport reads back as no time because it
    // keeps only positive seconds.
    text += "Time: " + QByteArray::number(report.time.isValid() ? report.time.toSecsSinceEpoch() : 0) + '\n';
    text += "Process: " + QByteArray::number(report.processId) + '\n';
    text += "Stack:\n" + report.stack;
    // A final line break is added only when missing, so a stack "a\nb" ends the text as
    // "Stack:\na\nb\n".
    if (!report.stack.isEmpty() && !report.stack.endsWith('\n'))
        text += '\n';
    return text;
}

std::optional<CrashReport> ParseCrashReport(const QByteArray& text)
{
    if (!text.startsWith(QByteArray(CrashReportMagic) + '\n'))
        return std::nullopt;
    CrashReport report;
    qsizetype position = qsizetype(qstrlen(CrashReportMagic)) + 1;
    while (position < text.size()) {
        qsizetype end = text.indexOf('\n', position);
        if (end < 0)
            end = text.size();
        const QByteArray line = text.mid(position, end - position);
        // After a last line with no break, position is one past the end; the std::min below keeps
        // mid inside the text.
        position = end + 1;
        // Everything after the Stack: line is taken as is, even lines that look like fields.
        if (line == "Stack:") {
            report.stack = text.mid(std::min(position, text.size()));
            break;
        }
        if (line.startsWith("Error: "))
            report.error = field(line, "Error");
        else if (line.startsWith("Version: "))
            report.version = field(line, "Version");
        else if (line.startsWith("Time: ")) {
            bool ok = false;
            const qint64 seconds = field(line, "Time").toLongLong(&ok);
            // A value that is not a number, or is 0, leaves the time invalid; pending then uses
            // the file's modification time.
            if (ok && seconds > 0)
                report.time = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
        } else if (line.startsWith("Process: "))
            report.processId = field(line, "Process").toLongLong();
    }
    return report;
}

CrashReportStore::CrashReportStore(QString folder)
    : m_folder(std::move(folder))
{
}

bool CrashReportStore::save(CrashReport& report) const
{
    // With no folder set, or one that cannot be created, nothing is saved.
    if (m_folder.isEmpty() || !QDir().mkpath(m_folder))
        return false;
    const QByteArray text = FormatCrashReport(report);
    const QString base = QStringLiteral("%1/crash-%2-%3")
                             .arg(m_folder)
                             .arg(report.time.isValid() ? report.time.toSecsSinceEpoch() : 0)
                             .arg(report.processId);
    // Names run crash-<seconds>-<pid>.txt, then crash-<seconds>-<pid>-1.txt and so on. NewOnly
    // makes an existing name fail the open, so the loop tries the next one, while any other open
    // failure ends it; after 1000 taken names save gives up.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const QString name
            = attempt == 0 ? base + QStringLiteral(".txt") : QStringLiteral("%1-%2.txt").arg(base).arg(attempt);
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (file.exists())
                continue;
            return false;
        }
        // Only the user reads them, as with those the signal handler writes.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        if (file.write(text) != text.size() || !file.flush()) {
            // A partly written file is removed so pending does not read a short report from this
            // path.
            file.remove();
            return false;
        }
        report.fileName = name;
        return true;
    }
    return false;
}

QList<CrashReport> CrashReportStore::pending() const
{
    QList<CrashReport> reports;
    if (m_folder.isEmpty())
        return reports;
    const QFileInfoList files
        = QDir(m_folder).entryInfoList({QStringLiteral("crash-*.txt")}, QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& info : files) {
        QFile file(info.filePath());
        if (info.size() > ReportSizeLimit || !file.open(QIODevice::ReadOnly))
            continue;
        std::optional<CrashReport> report = ParseCrashReport(file.readAll());
        if (!report)
            continue;
        report->fileName = info.filePath();
        if (!report->time.isValid())
            report->time = info.lastModified().toUTC();
        reports.append(*report);
    }
    // stable_sort keeps the name order from the listing among reports with equal times.
    std::stable_sort(
        reports.begin(), reports.end(), [](const CrashReport& a, const CrashReport& b) { return a.time < b.time; });
    return reports;
}

bool CrashReportStore::remove(const CrashReport& report) const
{
    return !report.fileName.isEmpty() && QFile::remove(report.fileName);
}

bool CrashReportStore::setAside(const CrashReport& report) const
{
    if (report.fileName.isEmpty())
        return false;
    // A subfolder, so the non-recursive listing in pending no longer sees the file.
    const QString aside = m_folder + QLatin1String(DeclinedReportsFolderName);
    if (!QDir().mkpath(aside))
        return false;
    // The file keeps its name; QFile::rename returns false when a file of that name already lies
    // in the subfolder.
    return QFile::rename(report.fileName, aside + QLatin1Char('/') + QFileInfo(report.fileName).fileName());
}

} // namespace corvessa
