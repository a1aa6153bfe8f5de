/*
 * Reads and edits INI text held as raw bytes, and loads and saves it on disk. IniDocument splits
 * its buffer into Line records (begin, end without the break, start of the next line), and find
 * walks them to locate a section header, a key in that section and the section's last non-blank
 * line. Every read and write splits the buffer again, so positions never outlive an edit.
 * IniFile::read and readForUpdate fill an IniDocument from disk; writeString edits it in memory;
 * IniFile::write stores it through a save file.
 */
#include "app/core/inifile.h"

#include <limits>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "common/text.h"

namespace corvessa {
namespace {

bool isHeaderLine(const QByteArray& trimmed)
{
    // Only the first non-blank byte is tested, so "[Main" with no closing bracket still counts as
    // a header.
    return trimmed.startsWith('[');
}

QByteArray headerName(const QByteArray& trimmed)
{
    const qsizetype close = trimmed.indexOf(']');
    // With no ']', the rest of the line after '[' is the name. For "[Main]" close is 5, and mid(1,
    // 4) gives "Main".
    return TrimControls(trimmed.mid(1, close < 0 ? -1 : close - 1));
}

bool isCommentLine(const QByteArray& trimmed)
{
    return trimmed.startsWith(';');
}

QByteArray withoutLineBreaks(QByteArray text)
{
    // Used on the key, the value and the section name before they are written, so each entry stays
    // on one line.
    text.replace('\r', ' ');
    text.replace('\n', ' ');
    return text;
}

} // namespace

IniDocument::IniDocument(QByteArray content)
    : m_content(std::move(content))
{
}

QList<IniDocument::Line> IniDocument::lines() const
{
    // An empty buffer gives an empty list.
    QList<Line> result;
    const qsizetype size = m_content.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const char c = m_content[i];
        if (c != '\r' && c != '\n')
            continue;
        qsizetype next = i + 1;
        // A CR followed by LF is one break, so "a\r\nb" gives {0,1,3} and {3,4,4}, not an extra
        // empty line between them.
        if (c == '\r' && next < size && m_content[next] == '\n')
            ++next;
        result.append({start, i, next});
        start = next;
        // The loop's ++i then lands on next, the first byte of the following line.
        i = next - 1;
    }
    if (start < size)
        result.append({start, size, size});
    return result;
}

IniDocument::Found IniDocument::find(const QList<Line>& all, const QByteArray& section, const QByteArray& key) const
{
    Found found;
    const QByteArray wantedSection = TrimControls(section);
    const QByteArray wantedKey = TrimControls(key);
    for (qsizetype i = 0; i < all.size(); ++i) {
        const QByteArray trimmed = TrimControls(m_content.mid(all[i].begin, all[i].end - all[i].begin));
        if (isHeaderLine(trimmed)) {
            if (found.sectionLine >= 0)
                break; // the first section of that name is the one
            if (SameTextAscii(headerName(trimmed), wantedSection)) {
                found.sectionLine = i;
                found.lastContentLine = i;
            }
            continue;
        }
        // Lines above the wanted header and blank lines are skipped. Blank lines are never counted
        // as the section's last content, so a new key goes above them.
        if (found.sectionLine < 0 || trimmed.isEmpty())
            continue;
        // Comment lines still count as content, so an added key goes after a trailing comment.
        found.lastContentLine = i;
        // The first matching key wins; later duplicates are ignored, though they still move
        // lastContentLine.
        if (found.keyLine >= 0 || isCommentLine(trimmed))
            continue;
        const qsizetype equals = trimmed.indexOf('=');
        if (equals >= 0 && SameTextAscii(TrimControls(trimmed.left(equals)), wantedKey))
            found.keyLine = i;
    }
    return found;
}

QByteArray IniDocument::readString(const QByteArray& section, const QByteArray& key, const QByteArray& fallback) const
{
    const QList<Line> all = lines();
    const Found found = find(all, section, key);
    if (found.keyLine < 0)
        return fallback;
    const Line& line = all[found.keyLine];
    const QByteArray text = m_content.mid(line.begin, line.end - line.begin);
    // find only picks lines that hold '=', so indexOf never gives -1 here. Everything after the
    // first '=' is the value, so "a=b=c" reads as "b=c".
    QByteArray value = TrimControls(text.mid(text.indexOf('=') + 1));
    // A value in matching quotes is read without them.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.mid(1, value.size() - 2);
    return value.left(ValueReadLimit);
}

qint64 IniDocument::readInteger(const QByteArray& section, const QByteArray& key, qint64 fallback) const
{
    // A missing key reads as empty text, which fails the check below and gives the fallback.
    const QByteArray text = readString(section, key, QByteArray());
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // A text that is empty or only a sign gives the fallback.
    if (i == text.size())
        return fallback;
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return fallback;
        value = value * 10 + (c - '0');
        // The running value is stopped just past the qint32 range, so it cannot overflow qint64.
        // One past the maximum is let through so that a minus sign can still be applied.
        if (value > qint64(std::numeric_limits<qint32>::max()) + 1)
            return fallback;
    }
    value = negative ? -value : value;
    // The result stays within qint32. "-2147483648" reaches 2147483648, passes the loop and
    // becomes the minimum, while "2147483648" stops here and gives the fallback.
    if (value > std::numeric_limits<qint32>::max())
        return fallback;
    return value;
}

bool IniDocument::hasKey(const QByteArray& section, const QByteArray& key) const
{
    return find(lines(), section, key).keyLine >= 0;
}

QByteArray IniDocument::lineBreak() const
{
    const qsizetype at = m_content.indexOf('\n');
    const qsizetype cr = m_content.indexOf('\r');
    // New lines copy the style of the first break in the buffer. A CR first gives "\r\n" or "\r";
    // an LF first, or no break at all, gives "\n".
    if (cr >= 0 && (at < 0 || cr < at))
        return (cr + 1 < m_content.size() && m_content[cr + 1] == '\n') ? QByteArray("\r\n") : QByteArray("\r");
    return "\n";
}

void IniDocument::writeString(const QByteArray& section, const QByteArray& key, const QByteArray& value)
{
    // The key goes in as given, not trimmed, while find compares a trimmed copy.
    const QByteArray entry = withoutLineBreaks(key) + '=' + withoutLineBreaks(value);
    const QList<Line> all = lines();
    const Found found = find(all, section, key);
    const QByteArray eol = lineBreak();

    if (found.keyLine >= 0) {
        const Line& line = all[found.keyLine];
        // Only the bytes before the line break are replaced, so the line keeps its own break.
        m_content.replace(line.begin, line.end - line.begin, entry);
        return;
    }
    if (found.sectionLine >= 0) {
        const Line& last = all[found.lastContentLine];
        // If last.end equals last.next, this line has no break after it.
        if (last.next == last.end) // the file's last line, without a break
            m_content.insert(last.end, eol + entry);
        else
            m_content.insert(last.next, entry + eol);
        return;
    }
    // The new header must not join a last line that has no break.
    if (!m_content.isEmpty() && !m_content.endsWith('\n') && !m_content.endsWith('\r'))
        m_content += eol;
    m_content += '[' + withoutLineBreaks(section) + ']' + eol + entry + eol;
}

IniFile::IniFile(QString path)
    : m_path(std::move(path))
{
}

IniDocument IniFile::read() const
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > SizeLimit)
        return {};
    // One byte over the limit is asked for, so a file that grew after the size check is still
    // caught.
    QByteArray content = file.read(SizeLimit + 1);
    if (file.error() != QFileDevice::NoError || content.size() > SizeLimit)
        return {};
    return IniDocument(std::move(content));
}

IniDocument IniFile::readForUpdate() const
{
    QFile file(m_path);
    // A missing file reads as empty without an error, so the update creates it.
    if (!file.exists())
        return {};
    const auto fail = [this](const QString& why) {
        return IniFileError(QStringLiteral("Cannot update the file \"%1\": %2").arg(m_path, why).toStdString());
    };
    if (!file.open(QIODevice::ReadOnly))
        throw fail(file.errorString());
    if (file.size() > SizeLimit)
        throw fail(QStringLiteral("the file is larger than %1 bytes").arg(SizeLimit));
    QByteArray content = file.read(SizeLimit + 1);
    if (file.error() != QFileDevice::NoError)
        throw fail(file.errorString());
    return IniDocument(std::move(content));
}

void IniFile::write(const IniDocument& document) const
{
    // The save file writes to a temporary file, and commit puts it in place of the old one. A
    // failure at any step leaves the existing file as it was.
    QSaveFile file(m_path);
    const auto fail = [this](const QString& why) {
        return IniFileError(QStringLiteral("Cannot write the file \"%1\": %2").arg(m_path, why).toStdString());
    };
    if (!file.open(QIODevice::WriteOnly))
        throw fail(file.errorString());
    if (file.write(document.content()) != document.content().size()) {
        // The error text is read before cancelWriting.
        const QString why = file.errorString();
        file.cancelWriting();
        throw fail(why);
    }
    if (!file.commit())
        throw fail(file.errorString());
}

} // namespace corvessa
