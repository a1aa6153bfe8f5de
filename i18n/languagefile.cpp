/*
 * Turns language-file bytes into per-language message arrays and the chosen language's component
 * entries in one pass over the lines. Lines before a [components] header are ignored. Component
 * lines follow up to [sourcestrings], and numbered message lines run to the end. Without a
 * [components] header nothing is read. Every language is then padded to Italian's length.
 * ReadLanguageFile adds the size cap and the read checks.
 */
#include "i18n/languagefile.h"

#include <QFile>

#include "common/text.h"

namespace corvessa {
namespace {

bool isHeader(const QByteArray& line, const char* header)
{
    return LowerAscii(TrimControls(line)) == header;
}

// The number before a message line's dot: decimal digits only, blanks
// around them allowed. -1 for anything else (empty, signed, not decimal).
int messageNumber(const QByteArray& part)
{
    const QByteArray digits = TrimControls(part);
    if (digits.isEmpty())
        return -1;
    int number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        // Callers pass at most four characters, so the value stays at or below 9999 and cannot
        // overflow.
        number = number * 10 + (c - '0');
    }
    return number;
}

} // namespace

int LanguageIndexOf(const QByteArray& code)
{
    for (int i = 0; i < LanguageCount; ++i)
        if (SameTextAscii(code, QByteArray(LanguageCodes[i])))
            return i;
    return 0;
}

void ParseLanguageText(int language, const QByteArray& content, SourceTable& source, ComponentList& components)
{
    components.clear();
    for (auto& texts : source)
        texts.clear();
    // An out-of-range language parses as Italian, so the marker becomes ".ita=".
    if (language < 0 || language >= LanguageCount)
        language = 0;

    const QList<QByteArray> lines = SplitLines(content);
    qsizetype i = 0;
    while (i < lines.size() && !isHeader(lines[i], "[components]"))
        ++i;
    if (i < lines.size()) {
        ++i;
        // Matched in the lower-cased line. For English, "F.Caption.ENG= Hello" gives the name
        // "f.caption" and the text "Hello".
        const QByteArray marker = '.' + QByteArray(LanguageCodes[language]) + '=';
        for (; i < lines.size() && !isHeader(lines[i], "[sourcestrings]"); ++i) {
            const QByteArray& line = lines[i];
            const qsizetype p = LowerAscii(line).indexOf(marker);
            if (p < 0)
                continue;
            components.append({LowerAscii(TrimControls(line.left(p))), TrimControls(line.mid(p + marker.size()))});
        }
        // From the [sourcestrings] line itself to the end; the header has no
        // dot in the first five characters, so it is skipped like a comment.
        for (; i < lines.size(); ++i) {
            const QByteArray& line = lines[i];
            const qsizetype dot = line.indexOf('.');
            // Example: in "169.eng Text" the dot is at 3, the code is "eng", and the text starts
            // at index 8, one separator after the code.
            if (dot < 0 || dot > 4)
                continue;
            const int number = messageNumber(line.left(dot));
            if (number < 0)
                continue;
            // A code that is not known maps to index 0, so that line fills Italian's array.
            QList<QByteArray>& texts = source[LanguageIndexOf(line.mid(dot + 1, 3))];
            // Growing to number+1 (at most 10000 entries). A repeated number keeps the last line's
            // text.
            if (texts.size() < number + 1)
                texts.resize(number + 1);
            texts[number] = TrimControls(line.mid(dot + 5));
        }
    }

    // Padded entries are "", which GetLangString treats as absent and falls back to English.
    const qsizetype italianLength = source[0].size();
    for (int l = 1; l < LanguageCount; ++l)
        if (source[l].size() < italianLength)
            source[l].resize(italianLength);
}

bool ReadLanguageFile(int language, const QString& fileName, SourceTable& source, ComponentList& components)
{
    // Cleared before any check, so every failed read leaves empty tables.
    components.clear();
    for (auto& texts : source)
        texts.clear();
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly) || file.size() > LanguageFileSizeLimit)
        return false;
    // Reading one byte past the limit catches a file that grew after the size check.
    const QByteArray content = file.read(LanguageFileSizeLimit + 1);
    if (file.error() != QFileDevice::NoError || content.size() > LanguageFileSizeLimit)
        return false;
    ParseLanguageText(language, content, source, components);
    return true;
}

} // namespace corvessa
