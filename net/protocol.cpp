/*
 * Builds and reads the framed text messages: each frame is the tag, the body length in decimal, CR
 * LF, and then a body of key=value lines. The body builders hand their fields to BuildBody, and
 * Frame wraps a body for sending. For receiving, FrameStreamReader splits a continuous stream into
 * frames and stops for good at the first bad header. ReplyCollector gathers a single reply from
 * chunks that may or may not carry a header. Both use parseHeader and refuse bodies above their
 * size limit.
 */
#include "net/protocol.h"

#include <algorithm>

#include "common/text.h"

namespace corvessa {
namespace {

// sizeof counts the terminating NUL, which is not sent.
constexpr qsizetype TagLength = sizeof FrameTag - 1;
// Digits of the longest length a peer may announce; more cannot be valid.
constexpr int MaxLengthDigits = 9;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

const QByteArray& tag()
{
    static const QByteArray text(FrameTag);
    return text;
}

enum class HeaderParse { NeedMore, Invalid, Done };

// Reads "MSGLENGTH=<digits>\r\n" at the start of `bytes`.
HeaderParse parseHeader(const QByteArray& bytes, qint64& length, qsizetype& bodyStart)
{
    // Reading starts just after the tag; the callers check beforehand that the bytes begin with
    // it.
    qsizetype i = TagLength;
    qint64 value = 0;
    int digits = 0;
    for (; i < bytes.size() && isDigit(bytes[i]); ++i) {
        if (++digits > MaxLengthDigits)
            return HeaderParse::Invalid;
        value = value * 10 + (bytes[i] - '0');
    }
    // Digits that run to the end of the buffer, as in tag + "12", mean NeedMore, because more
    // digits or the CR may still arrive.
    if (i == bytes.size())
        return HeaderParse::NeedMore;
    // No digit, or anything other than CR after the digits (tag + "x"), makes the header invalid.
    if (bytes[i] != '\r' || digits == 0)
        return HeaderParse::Invalid;
    if (i + 1 == bytes.size())
        return HeaderParse::NeedMore;
    if (bytes[i + 1] != '\n')
        return HeaderParse::Invalid;
    length = value;
    // For tag + "5\r\nhello", length is 5 and the body starts at TagLength + 3.
    bodyStart = i + 2;
    return HeaderParse::Done;
}

} // namespace

QByteArray Frame(const QByteArray& body)
{
    return tag() + QByteArray::number(body.size()) + "\r\n" + body;
}

QByteArray WireValue(QByteArray value)
{
    // Blanking CR and LF keeps a value from splitting into extra lines that BodyLines would read
    // as separate keys.
    value.replace('\r', ' ');
    value.replace('\n', ' ');
    return value;
}

QByteArray BuildBody(const QList<std::pair<QByteArray, QByteArray>>& lines, bool finalBreak)
{
    QByteArray body;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Lines are joined by CR LF; finalBreak adds one more at the end, which the lookup and job
        // bodies use and the registration bodies do not.
        if (i > 0)
            body += "\r\n";
        // Only the value is cleaned; keys are used exactly as given.
        body += lines[i].first + '=' + WireValue(lines[i].second);
    }
    if (finalBreak)
        body += "\r\n";
    return body;
}

QByteArray RegistrationBody(int version, const QByteArray& hostName, const QByteArray& ip)
{
    return BuildBody({{"TipoMessaggio", QByteArray::number(MsgRegistration)}, {"Versione", QByteArray::number(version)},
                         {"HostName", hostName}, {"IP", ip}, {"TipoClient", QByteArray::number(TipoClientAgent)}},
        false);
}

QByteArray UserLookupBody(const QByteArray& host)
{
    return BuildBody({{"TipoMessaggio", QByteArray::number(MsgUserLookup)}, {"Host", host}}, true);
}

QByteArray ClientConnectedBody(const QByteArray& hostName, const QByteArray& ip)
{
    return BuildBody({{"TipoMessaggio", QByteArray::number(MsgClientConnected)}, {"HostName", hostName}, {"IP", ip},
                         {"TipoClient", QByteArray::number(TipoClientAgent)}},
        false);
}

QByteArray JobReportBody(const JobReport& report)
{
    // A userId of -1, meaning the lookup is still owed, goes out as the text "-1"; color goes out
    // as "True" or "False".
    return BuildBody(
        {{"TipoMessaggio", QByteArray::number(MsgJobReport)}, {"IDUser", QByteArray::number(report.userId)},
            {"JobID", QByteArray::number(report.jobId)}, {"Pages", QByteArray::number(report.pages)},
            {"Printer", report.printer}, {"ColorPrinting", report.color ? "True" : "False"}, {"Host", report.host},
            {"Document", report.document}, {"DataInizio", report.startDate}, {"OraInizio", report.startTime}},
        true);
}

QList<std::pair<QByteArray, QByteArray>> BodyLines(const QByteArray& body)
{
    QList<std::pair<QByteArray, QByteArray>> result;
    for (const QByteArray& line : SplitLines(body)) {
        const qsizetype equals = line.indexOf('=');
        // A line is split at its first '=', so a value may itself contain '='; a line with no '='
        // becomes a key with an empty value.
        if (equals < 0)
            result.append({line, QByteArray()});
        else
            result.append({line.left(equals), line.mid(equals + 1)});
    }
    return result;
}

QByteArray ReplyValue(const QByteArray& body, const QByteArray& key)
{
    for (const QByteArray& line : SplitLines(body)) {
        const qsizetype equals = line.indexOf('=');
        // The first matching line wins. A missing key and an empty value both give an empty
        // result.
        if (equals >= 0 && SameTextAscii(line.left(equals), key))
            return line.mid(equals + 1);
    }
    return {};
}

// ---- FrameStreamReader ----------------------------------------------------

FrameStreamReader::FrameStreamReader(qsizetype maxBody)
    : m_maxBody(maxBody)
{
}

FrameStreamReader::State FrameStreamReader::feed(const QByteArray& bytes)
{
    // Error is final: after it, fed bytes are ignored and the same error state is returned.
    if (m_state == State::Error)
        return m_state;
    m_buffer += bytes;
    parse();
    return m_state;
}

bool FrameStreamReader::next(QByteArray& body)
{
    if (m_ready.isEmpty())
        return false;
    // Frames are handed out oldest first, one per call.
    body = m_ready.takeFirst();
    return true;
}

void FrameStreamReader::fail(const QByteArray& why)
{
    m_state = State::Error;
    m_error = why;
    m_buffer.clear();
}

void FrameStreamReader::parse()
{
    while (!m_buffer.isEmpty()) {
        // Only the bytes that have arrived are compared, so a partial tag waits for more while
        // other bytes fail at once.
        const qsizetype compare = std::min(m_buffer.size(), TagLength);
        if (m_buffer.left(compare) != tag().left(compare))
            return fail("the data does not begin with a MSGLENGTH= header");
        // The tag is complete but no digit has come yet.
        if (m_buffer.size() <= TagLength)
            return;
        qint64 length = 0;
        qsizetype bodyStart = 0;
        switch (parseHeader(m_buffer, length, bodyStart)) {
        case HeaderParse::NeedMore:
            return;
        case HeaderParse::Invalid:
            return fail("the MSGLENGTH= header does not hold a decimal length and CR LF");
        case HeaderParse::Done:
            break;
        }
        // The announced length is checked before the body arrives, so an oversized frame fails
        // without being buffered.
        if (length > m_maxBody)
            return fail("the frame announces " + QByteArray::number(length) + " bytes, more than "
                + QByteArray::number(m_maxBody));
        if (m_buffer.size() - bodyStart < length)
            return;
        m_ready.append(m_buffer.mid(bodyStart, length));
        // The loop goes on, so two frames fed in one chunk both become ready.
        m_buffer.remove(0, bodyStart + length);
    }
}

// ---- ReplyCollector -------------------------------------------------------

ReplyCollector::ReplyCollector(qsizetype maxBody)
    : m_maxBody(maxBody)
{
}

void ReplyCollector::addChunk(const QByteArray& chunk)
{
    // Once the collector is oversized, it ignores every later chunk.
    if (m_oversized || chunk.isEmpty())
        return;
    // A header that is still open takes the next chunk, since the header itself may arrive in
    // pieces.
    if (!m_header.isEmpty()) {
        m_header += chunk;
        takeHeader();
        return;
    }
    // A header at the start of a chunk restarts the collection.
    if (chunk.startsWith(tag())) {
        m_header = chunk;
        m_body.clear();
        m_expected = 0;
        takeHeader();
        return;
    }
    // At the very start of the reply the stream may cut the tag itself.
    if (m_body.isEmpty() && m_expected == 0 && chunk.size() < TagLength && tag().startsWith(chunk)) {
        m_header = chunk;
        return;
    }
    // Without a header the bytes simply pile up and m_expected stays 0.
    m_body += chunk;
    if (m_body.size() > m_maxBody) {
        m_oversized = true;
        m_body.clear();
    }
}

void ReplyCollector::takeHeader()
{
    // A short header that is still a prefix of the tag waits for more bytes.
    if (m_header.size() < TagLength) {
        if (!tag().startsWith(m_header)) {
            // It was no header after all: ordinary reply bytes.
            m_body += m_header;
            m_header.clear();
        }
        return;
    }
    if (!m_header.startsWith(tag())) {
        m_body += m_header;
        m_header.clear();
        return;
    }
    qint64 length = 0;
    qsizetype bodyStart = 0;
    switch (parseHeader(m_header, length, bodyStart)) {
    case HeaderParse::NeedMore:
        return;
    case HeaderParse::Invalid:
        // A length that is no number: the chunk is dropped, as if nothing came.
        m_header.clear();
        m_body.clear();
        m_expected = 0;
        return;
    case HeaderParse::Done:
        break;
    }
    if (length > m_maxBody) {
        m_oversized = true;
        m_header.clear();
        m_body.clear();
        return;
    }
    m_expected = length;
    // Any bytes after the CR LF in the header chunk are already part of the body.
    m_body = m_header.mid(bodyStart);
    m_header.clear();
    if (m_body.size() > m_maxBody) {
        m_oversized = true;
        m_body.clear();
    }
}

bool ReplyCollector::isComplete() const
{
    // The body must match the announced length exactly: an empty body, or one longer or shorter
    // than announced, does not count as complete.
    return !m_oversized && m_header.isEmpty() && !m_body.isEmpty() && m_body.size() == m_expected;
}

} // namespace corvessa
