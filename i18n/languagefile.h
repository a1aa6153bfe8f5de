#pragma once

#include <array>

#include <QByteArray>
#include <QList>
#include <QString>

// The language file: a [components] section of explicit caption and hint
// entries and a [sourcestrings] section of numbered messages, six languages,
// Windows-1252 bytes throughout.
namespace corvessa {

inline constexpr int LanguageCount = 6;
inline constexpr int LanguageItalian = 0;
inline constexpr int LanguageEnglish = 1;
// Index order: ita, eng, fre, spa, ger, por.
inline constexpr std::array<const char*, LanguageCount> LanguageCodes = {"ita", "eng", "fre", "spa", "ger", "por"};

struct ComponentStringEntry {
    QByteArray name; // lower case: form[.component].caption|hint
    QByteArray text;
    bool operator==(const ComponentStringEntry&) const = default;
};

// Per language, the texts indexed by message number; absent entries are "".
using SourceTable = std::array<QList<QByteArray>, LanguageCount>;
using ComponentList = QList<ComponentStringEntry>;

// Index of a language code, ignoring case; unknown codes (and "") give 0.
int LanguageIndexOf(const QByteArray& code);

// Parses language-file content, keeping component entries of `language`.
// The tables are emptied first.
void ParseLanguageText(int language, const QByteArray& content, SourceTable& source, ComponentList& components);

// Reads and parses a language file. False when it cannot be read; the
// tables are then left empty.
bool ReadLanguageFile(int language, const QString& fileName, SourceTable& source, ComponentList& components);

// Files larger than this are refused as unreadable rather than loaded whole.
inline constexpr qint64 LanguageFileSizeLimit = 64 * 1024 * 1024;

} // namespace corvessa
