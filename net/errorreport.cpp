/*
 * Sends an error text either to a notice or to a shared error file, and formats the lines of that
 * file. ReportError uses IsServerProgram on the executable name to choose. Other programs show the
 * text through UserDialogs, if they have one. The server program takes a process mutex and then a
 * lock file, reads the old file, ends every line with CR LF, appends one FormatErrorLine line and
 * writes the whole file again through QSaveFile.
 */
#include "net/errorreport.h"

#include <mutex>

#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSaveFile>

#include "common/folders.h"
#include "common/text.h"
#include "common/userdialogs.h"
#include "platform/ansi.h"

namespace corvessa {
namespace {

// Serialises writers of the error file within the process; the lock file
// does so across processes (several servers may share the folder).
std::mutex errorFileMutex;

} // namespace

bool IsServerProgram(const QString& executablePath)
{
    // Only the file name is compared, upper-cased, so "/opt/x/CorvessaServer" matches
    // "CORVESSASERVER".
    const QByteArray name = UpperAscii(QFileInfo(executablePath).fileName().toLocal8Bit());
    return name == "CORVESSASERVER" || name == "CORVESSASERVER.EXE" || name == "CORVESSASERVERFORM.EXE";
}

QByteArray FormatErrorLine(
    const QByteArray& text, int number, const QDateTime& stamp, const TimeFormats& formats, const QLocale& locale)
{
    QByteArray flat = text;
    // Line breaks become blanks so that one error always takes one line of the file: "a\r\nb"
    // becomes "a  b".
    ReplaceText("\r", " ", flat);
    ReplaceText("\n", " ", flat);
    QByteArray when = EncodeAnsi(locale.toString(stamp.date(), QLocale::ShortFormat));
    // A stamp at exactly midnight shows only the date.
    if (stamp.time() != QTime(0, 0, 0))
        when += ' ' + EncodeAnsi(formats.longTime(stamp.time()));
    // Text "x" with number 5 gives "<date> <time>","x","5", each field in double quotes.
    return '"' + when + "\",\"" + flat + "\",\"" + QByteArray::number(number) + '"';
}

ErrorReporter::ErrorReporter(QString executablePath, UserDialogs* dialogs, TimeFormats formats)
    : m_executablePath(std::move(executablePath))
    , m_dialogs(dialogs)
    , m_formats(formats)
{
}

QString ErrorReporter::errorFilePath() const
{
    const QString folder = GetProductDataFolder(FolderScope::Common, *folders);
    // With no common folder the path is empty, and ReportError then writes nothing.
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/ServerErrors.txt");
}

void ErrorReporter::ReportError(const QByteArray& text, int number)
{
    if (!IsServerProgram(m_executablePath)) {
        if (m_dialogs)
            m_dialogs->showMessage(text);
        return;
    }
    const QString path = errorFilePath();
    if (path.isEmpty())
        return;
    std::lock_guard guard(errorFileMutex);
    QLockFile lock(path + QStringLiteral(".lock"));
    // If the lock is still held after 5000 ms, the error is dropped without being recorded.
    if (!lock.tryLock(5000))
        return;
    QByteArray content;
    QFile existing(path);
    // A file that is missing or cannot be read counts as empty, so the first report creates the
    // file.
    if (existing.open(QIODevice::ReadOnly))
        content = existing.readAll();
    existing.close();
    // Every line, the old ones included, ends with CR LF.
    QByteArray rewritten;
    for (const QByteArray& line : SplitLines(content))
        rewritten += line + "\r\n";
    rewritten += FormatErrorLine(text, number, now(), m_formats, locale) + "\r\n";
    QSaveFile file(path);
    // QSaveFile replaces the file only on commit, so a failed or short write leaves the old file
    // as it was.
    if (file.open(QIODevice::WriteOnly) && file.write(rewritten) == rewritten.size())
        file.commit();
}

} // namespace corvessa
