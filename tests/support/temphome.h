#pragma once

#include <cctype>
#include <functional>
#include <string>

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace corvessa::test {

// A temporary home for one test: HOME and the XDG folder variables point
// into a fresh temporary folder for the life of the object and are put back
// afterwards, so no test touches the real home.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    QString root() const
    {
        return m_dir.path();
    }
    QString home() const
    {
        return root() + QStringLiteral("/home");
    }
    QString config() const
    {
        return root() + QStringLiteral("/config");
    }
    QString data() const
    {
        return root() + QStringLiteral("/data");
    }
    QString commonData() const
    {
        return root() + QStringLiteral("/share");
    }
    QString runtime() const
    {
        return root() + QStringLiteral("/run");
    }
    // The common product folder that holds language.txt.
    QString commonProductFolder() const;

    // Copies a file into the common product folder as language.txt.
    void installLanguageFile(const QString& source) const;
    void writeLanguageFile(const QByteArray& content) const;

private:
    QTemporaryDir m_dir;
    struct Saved {
        const char* name;
        QByteArray value;
        bool wasSet;
    };
    QList<Saved> m_saved;
};

QByteArray readFile(const QString& path);
void writeFile(const QString& path, const QByteArray& content);
// The shipped language file.
QString shippedLanguageFile();
// A message of the shipped language file by its key, e.g. "122.eng".
QByteArray shippedMessage(const QByteArray& key);

// Sleeps in short steps until `condition` holds; false after `milliseconds`.
// For waits on other processes: no events are handled meanwhile.
bool waitUntil(const std::function<bool()>& condition, int milliseconds);

// Readable names for table cases: the case's words joined, letters and
// digits only ("a b-c" gives "ABC").
template <typename Case> std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    std::string name;
    bool upper = true;
    for (const char* c = info.param.name; *c; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) {
            name += upper ? char(std::toupper(static_cast<unsigned char>(*c))) : *c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

} // namespace corvessa::test
