/*
 * ASCII-only text helpers on byte arrays: case folding, case-blind comparison and replacement,
 * trimming, line splitting, and version text built from file names or from whole hundredths.
 */
#include "common/text.h"

#include <algorithm>

namespace corvessa {
namespace {

char upperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool isBlankOrControl(char c)
{
    // Counts space and every control byte. Bytes of 0x80 and above count as text because of the
    // unsigned cast.
    return static_cast<unsigned char>(c) <= 0x20;
}

// The rule both version texts share: a text holding "00" loses its fourth
// character, so 4.00 reads 4.0 while 4.10 stays.
void dropFourthOnDoubleZero(QByteArray& text)
{
    if (text.contains("00") && text.size() >= 4)
        text.remove(3, 1);
}

} // namespace

QByteArray UpperAscii(QByteArray text)
{
    for (char& c : text)
        c = upperAscii(c);
    return text;
}

QByteArray LowerAscii(QByteArray text)
{
    for (char& c : text)
        c = lowerAscii(c);
    return text;
}

bool SameTextAscii(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (upperAscii(a[i]) != upperAscii(b[i]))
            return false;
    return true;
}

QByteArray TrimControls(const QByteArray& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlankOrControl(text[begin]))
        ++begin;
    while (end > begin && isBlankOrControl(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

QList<QByteArray> SplitLines(const QByteArray& text)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    const qsizetype size = text.size();
    // "\r\n", "\r" and "\n" each end one line. Empty lines in between are kept, a final terminator
    // adds no empty line, and an unterminated tail becomes the last line.
    for (qsizetype i = 0; i < size; ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n')
            continue;
        lines.append(text.mid(start, i - start));
        if (c == '\r' && i + 1 < size && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < size)
        lines.append(text.mid(start));
    return lines;
}

void ReplaceText(const QByteArray& oldText, const QByteArray& newText, QByteArray& text)
{
    // Texts that are equal apart from case, or an empty search text, leave the text unchanged.
    if (SameTextAscii(oldText, newText) || oldText.isEmpty())
        return;
    const QByteArray oldUpper = UpperAscii(oldText);
    qsizetype position = 0;
    for (;;) {
        const qsizetype found = UpperAscii(text).indexOf(oldUpper, position);
        if (found < 0)
            return;
        text.replace(found, oldText.size(), newText);
        // The search resumes after the inserted text, so a newText that contains oldText is never
        // matched again.
        position = found + newText.size();
    }
}

QByteArray UrlFileName(const QByteArray& urlOrPath)
{
    const qsizetype slash = std::max(urlOrPath.lastIndexOf('/'), urlOrPath.lastIndexOf('\\'));
    return slash < 0 ? urlOrPath : urlOrPath.mid(slash + 1);
}

QByteArray VersionFromFileName(const QByteArray& name)
{
    const qsizetype dot = name.indexOf('.') + 1; // 1-based, 0 when absent
    // In "setup401.exe" the dot is at 1-based 9, so the three characters before it, "401", become
    // "4.01". With no dot, the first three characters are taken.
    const qsizetype start = std::max<qsizetype>(dot - 3, 1);
    QByteArray version = name.mid(start - 1, 3);
    version.insert(std::min<qsizetype>(1, version.size()), '.');
    dropFourthOnDoubleZero(version);
    return version;
}

QByteArray FormatVersion(int version)
{
    // Whole hundredths, so no floating-point rounding can creep in.
    const long long value = version;
    const bool negative = value < 0;
    const unsigned long long magnitude
        = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    QByteArray text = QByteArray::number(magnitude / 100) + '.';
    const unsigned long long cents = magnitude % 100;
    if (cents < 10)
        text += '0';
    text += QByteArray::number(cents);
    if (negative)
        text.prepend('-');
    dropFourthOnDoubleZero(text);
    return text;
}

} // namespace corvessa
