#pragma once

#include <QByteArray>
#include <QList>

// Text operations on 8-bit (Windows-1252) texts. Case-insensitive
// comparisons fold only the ASCII letters A to Z, as the product always has.
namespace corvessa {

QByteArray UpperAscii(QByteArray text);
QByteArray LowerAscii(QByteArray text);
bool SameTextAscii(const QByteArray& a, const QByteArray& b);
// Removes leading and trailing blanks and control characters (bytes <= 0x20).
QByteArray TrimControls(const QByteArray& text);

// Splits at CR LF, a lone CR or a lone LF; a final break adds no line.
QList<QByteArray> SplitLines(const QByteArray& text);

// Replaces every occurrence of `oldText` in `text` by `newText`, ignoring
// the case of A to Z; the search resumes after each inserted text.
void ReplaceText(const QByteArray& oldText, const QByteArray& newText, QByteArray& text);

// The part after the last "/" or "\"; a text with neither comes back whole.
QByteArray UrlFileName(const QByteArray& urlOrPath);

// The version text carried in a file name: the three characters before the
// first "." with a dot after the first (setup401.exe -> 4.01).
QByteArray VersionFromFileName(const QByteArray& name);

// The display text of a version given times 100 (401 -> 4.01, 400 -> 4.0).
QByteArray FormatVersion(int version);

} // namespace corvessa
