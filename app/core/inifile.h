#pragma once

#include <stdexcept>

#include <QByteArray>
#include <QList>
#include <QString>

// Private-profile INI files: "[Section]" headers and "Key=Value" lines.
// Section and key names compare without regard to the case of A to Z;
// writing a value changes only that value's line and keeps every other
// byte of the file as it was.
namespace corvessa {

// Raised when an INI file cannot be written; the text names the file.
class IniFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IniDocument {
public:
    IniDocument() = default;
    explicit IniDocument(QByteArray content);

    // At most this many characters of a value are read.
    static constexpr qsizetype ValueReadLimit = 2047;

    QByteArray readString(const QByteArray& section, const QByteArray& key, const QByteArray& fallback) const;
    // The value as a decimal integer (optional sign); `fallback` when the key
    // is missing or its value is not an integer.
    qint64 readInteger(const QByteArray& section, const QByteArray& key, qint64 fallback) const;
    bool hasKey(const QByteArray& section, const QByteArray& key) const;

    // Replaces the key's line, or adds it at the end of its section, or adds
    // the section at the end of the file. CR and LF in the value become
    // blanks so a value can never forge further lines.
    void writeString(const QByteArray& section, const QByteArray& key, const QByteArray& value);

    const QByteArray& content() const
    {
        return m_content;
    }

private:
    struct Line {
        qsizetype begin; // first byte of the line
        qsizetype end; // one past its last byte, line break excluded
        qsizetype next; // first byte of the following line
    };
    struct Found {
        qsizetype sectionLine = -1; // header line index, -1 when absent
        qsizetype keyLine = -1; // key line index, -1 when absent
        qsizetype lastContentLine = -1; // last non-blank line of the section
    };

    QList<Line> lines() const;
    Found find(const QList<Line>& lines, const QByteArray& section, const QByteArray& key) const;
    QByteArray lineBreak() const;

    QByteArray m_content;
};

// An INI file on disk.
class IniFile {
public:
    explicit IniFile(QString path);

    // Reads the file; a missing, unreadable or oversized file reads as empty.
    IniDocument read() const;
    // Reads for an update: a file that exists but cannot be read raises
    // IniFileError, so its other lines are never lost by a rewrite.
    IniDocument readForUpdate() const;
    // Replaces the file atomically; IniFileError on any failure.
    void write(const IniDocument& document) const;

    const QString& path() const
    {
        return m_path;
    }

    // Larger files are not taken for INI files.
    static constexpr qint64 SizeLimit = 16 * 1024 * 1024;

private:
    QString m_path;
};

} // namespace corvessa
