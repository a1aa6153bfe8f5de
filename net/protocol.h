#pragma once

#include <QByteArray>
#include <QDate>
#include <QList>

// The server protocol on TCP 9393: frames of "MSGLENGTH=" + decimal body
// length + CR LF + body, bodies of Key=Value lines beginning with
// "TipoMessaggio". Text is Windows-1252 bytes, carried unchanged.
namespace corvessa {

inline constexpr quint16 ServerPort = 9393;
inline constexpr char FrameTag[] = "MSGLENGTH=";
// Longest body either side accepts; anything announcing more is refused.
inline constexpr qsizetype MaxFrameBody = 1024 * 1024;

enum MessageType : int {
    MsgRegistration = 13,
    MsgUserLookup = 17,
    MsgJobReport = 18,
    MsgClientConnected = 23,
};

inline constexpr int TipoClientAgent = 2;

// "MSGLENGTH=" + length + CR LF + body.
QByteArray Frame(const QByteArray& body);

// A request value as it may go on the wire: CR and LF become blanks, so a
// value can never forge further keys.
QByteArray WireValue(QByteArray value);

// Builds a body from (key, value) lines joined by CR LF; `finalBreak` adds
// CR LF after the last line (types 17 and 18).
QByteArray BuildBody(const QList<std::pair<QByteArray, QByteArray>>& lines, bool finalBreak);

QByteArray RegistrationBody(int version, const QByteArray& hostName, const QByteArray& ip);
QByteArray UserLookupBody(const QByteArray& host);
QByteArray ClientConnectedBody(const QByteArray& hostName, const QByteArray& ip);

struct JobReport {
    qint64 userId = -1;
    qint32 jobId = 0;
    qint32 pages = 1;
    QByteArray printer;
    bool color = false;
    QByteArray host;
    QByteArray document;
    QByteArray startDate; // the locale's short date
    QByteArray startTime; // the long time format
};
QByteArray JobReportBody(const JobReport& report);

// The value of the first line whose key (the text before its first "=")
// equals `key` ignoring the case of A to Z; everything after that "=",
// untrimmed. Lines end at CR LF, a lone CR or a lone LF. Missing: "".
QByteArray ReplyValue(const QByteArray& body, const QByteArray& key);
// Every line's (key, value), in order; a line without "=" has an empty value.
QList<std::pair<QByteArray, QByteArray>> BodyLines(const QByteArray& body);

// Reads a byte stream as consecutive frames (the server side, and any
// persistent connection). A malformed header or a length above the cap is
// an error after which the stream cannot be trusted any more.
class FrameStreamReader {
public:
    enum class State { Ok, Error };

    explicit FrameStreamReader(qsizetype maxBody = MaxFrameBody);
    // Adds received bytes; returns Error once the stream is broken.
    State feed(const QByteArray& bytes);
    // Takes the next complete body, if one is there.
    bool next(QByteArray& body);
    State state() const
    {
        return m_state;
    }
    QByteArray errorText() const
    {
        return m_error;
    }
    // Bytes received but not yet part of a complete frame.
    qsizetype pendingBytes() const
    {
        return m_buffer.size();
    }

private:
    void parse();
    void fail(const QByteArray& why);

    qsizetype m_maxBody;
    QByteArray m_buffer;
    QList<QByteArray> m_ready;
    State m_state = State::Ok;
    QByteArray m_error;
};

// Collects the one reply of an exchange chunk by chunk. A header is
// recognised at the start of the reply (however the stream splits it) and
// at the start of any later chunk, which restarts the collection; a header
// whose length is not a decimal number is dropped with its chunk.
class ReplyCollector {
public:
    explicit ReplyCollector(qsizetype maxBody = MaxFrameBody);

    void addChunk(const QByteArray& chunk);
    // The announced length has been collected exactly.
    bool isComplete() const;
    // The reply went past the cap (announced or collected): it cannot end well.
    bool isOversized() const
    {
        return m_oversized;
    }
    // Whether any byte of a reply was kept (a body, or a header still open).
    bool hasCollected() const
    {
        return !m_body.isEmpty() || !m_header.isEmpty();
    }
    const QByteArray& body() const
    {
        return m_body;
    }
    qint64 expectedLength() const
    {
        return m_expected;
    }

private:
    void takeHeader();

    qsizetype m_maxBody;
    QByteArray m_header; // a header still waiting for its CR LF
    QByteArray m_body;
    qint64 m_expected = 0;
    bool m_oversized = false;
};

} // namespace corvessa
