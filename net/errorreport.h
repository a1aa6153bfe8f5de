#pragma once

#include <functional>

#include <QByteArray>
#include <QDateTime>
#include <QLocale>
#include <QString>

#include "common/timeformats.h"
#include "platform/shellfolders.h"

namespace corvessa {

class UserDialogs;

// True for the server program's executables: the reference server
// "corvessaserver" and the Windows names "CORVESSASERVER.EXE" and
// "CORVESSASERVERFORM.EXE" (file name only, ignoring the case of A to Z).
bool IsServerProgram(const QString& executablePath);

// One line of the server error file:
// "<short date>[ <long time>]","<text with CR and LF as blanks>","<number>"
// (the time is left out at exactly 0:00:00; quotes in the text stay as they are).
QByteArray FormatErrorLine(const QByteArray& text, int number, const QDateTime& stamp, const TimeFormats& formats,
    const QLocale& locale = QLocale::system());

// Records or shows an error text the server gave. The server program appends
// a line to "ServerErrors.txt" in the common product folder (one writer at a
// time, also across processes); the agent shows a plain notice.
class ErrorReporter {
public:
    ErrorReporter(QString executablePath, UserDialogs* dialogs, TimeFormats formats = TimeFormats());

    void ReportError(const QByteArray& text, int number);

    // For tests: where the folders come from and what time it is.
    const SpecialFolderSource* folders = &systemSpecialFolders();
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    QLocale locale = QLocale::system();

    QString errorFilePath() const;

private:
    QString m_executablePath;
    UserDialogs* m_dialogs;
    TimeFormats m_formats;
};

} // namespace corvessa
