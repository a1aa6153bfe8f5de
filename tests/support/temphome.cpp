/*
 * Points HOME and the XDG folders at fresh folders for one test and restores the variables
 * afterwards. Helpers read and write files, place a language file in the common data folder, look
 * up shipped messages and poll a condition.
 */
#include "tests/support/temphome.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

namespace corvessa::test {

TempHome::TempHome()
{
    const std::pair<const char*, QString> variables[] = {
        {"HOME", home()},
        {"XDG_CONFIG_HOME", config()},
        {"XDG_DATA_HOME", data()},
        {"XDG_DATA_DIRS", commonData() + QStringLiteral(":/usr/share")},
        {"XDG_RUNTIME_DIR", runtime()},
    };
    for (const auto& [name, value] : variables) {
        // Records whether each variable was set at all, so the destructor can unset one that was
        // absent instead of leaving it empty.
        m_saved.append({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        qputenv(name, QFile::encodeName(value));
    }
    for (const QString& folder : {home(), config(), data(), commonData(), runtime()})
        QDir().mkpath(folder);
    // Gives the runtime folder owner-only access, as an XDG runtime directory needs.
    QFile::setPermissions(runtime(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TempHome::~TempHome()
{
    for (const Saved& saved : m_saved) {
        if (saved.wasSet)
            qputenv(saved.name, saved.value);
        else
            qunsetenv(saved.name);
    }
}

QString TempHome::commonProductFolder() const
{
    return commonData() + QStringLiteral("/Tarvalume/Tarvalume Corvessa");
}

void TempHome::installLanguageFile(const QString& source) const
{
    writeLanguageFile(readFile(source));
}

void TempHome::writeLanguageFile(const QByteArray& content) const
{
    QDir().mkpath(commonProductFolder());
    writeFile(commonProductFolder() + QStringLiteral("/language.txt"), content);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString();
        return {};
    }
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // A short write also counts as a failure.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
}

QString shippedLanguageFile()
{
    return QStringLiteral(CORVESSA_SOURCE_DIR "/data/language.txt");
}

QByteArray shippedMessage(const QByteArray& key)
{
    const QByteArray content = readFile(shippedLanguageFile());
    // Returns the value of the first "key=" line with surrounding blanks trimmed, or "" when there
    // is none; "Title= Report " gives "Report".
    for (const QByteArray& line : content.split('\n'))
        if (line.startsWith(key + '='))
            return line.mid(key.size() + 1).trimmed();
    return {};
}

bool waitUntil(const std::function<bool()>& condition, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // Sleeps instead of running the event loop, so the condition has to change through another
        // thread or process, not through this thread's events.
        QThread::msleep(10);
    }
    return true;
}

} // namespace corvessa::test
