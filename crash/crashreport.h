#pragma once

#include <optional>

#include <QByteArray>
#include <QByteArrayList>
#include <QDateTime>
#include <QList>
#include <QString>

// One saved error report and the folder that keeps the ones not yet sent.
// The file format is the one the fatal-signal handler writes with write(2)
// alone, so every report, whatever its origin, reads back the same way:
//
//   Corvessa Printer Monitor error report
//   Error: <what happened>
//   Version: <version text>
//   Time: <seconds since 1970, UTC>
//   Process: <process id>
//   Stack:
//   <one frame a line>
namespace corvessa {

inline constexpr char CrashReportMagic[] = "Corvessa Printer Monitor error report";
// Beside the INI file in the agent's folder.
inline constexpr char CrashReportsFolderName[] = "/CrashReports";
// Reports the user chose not to send: kept, never offered again.
inline constexpr char DeclinedReportsFolderName[] = "/Declined";

struct CrashReport {
    QString fileName; // where it lies; "" before it is saved
    QByteArray error;
    QByteArray version;
    QDateTime time; // UTC; invalid when the file did not say
    qint64 processId = 0;
    QByteArray stack;
};

QByteArray FormatCrashReport(const CrashReport& report);
// nullopt when the text is not a report. A report cut short (the process
// died while writing it) still reads, with what was written.
std::optional<CrashReport> ParseCrashReport(const QByteArray& text);

// The folder of reports waiting to be offered, oldest first.
class CrashReportStore {
public:
    explicit CrashReportStore(QString folder);

    QString folder() const
    {
        return m_folder;
    }
    // Writes a new file and sets report.fileName; false when it cannot.
    bool save(CrashReport& report) const;
    QList<CrashReport> pending() const;
    // After a successful send.
    bool remove(const CrashReport& report) const;
    // Declined by the user: moved aside, still on disk.
    bool setAside(const CrashReport& report) const;

private:
    QString m_folder;
};

} // namespace corvessa
