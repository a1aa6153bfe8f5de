#pragma once

#include <atomic>

#include <QByteArray>
#include <QByteArrayView>
#include <QElapsedTimer>
#include <QString>

class QIODevice;

namespace corvessa::pagecount {

// No job asks for more copies than this; a larger number is garbage, and
// every count keeps its copies at it.
inline constexpr int MaxCopies = 999;

// A document read in chunks, bounded by a byte cap and a deadline. The
// parsers take bytes one at a time from a buffer, so that a stream of any
// size needs no more memory than a chunk or two. When a budget runs out
// the reader acts as if the data had ended, and says why.
class Reader {
public:
    static constexpr qsizetype ChunkSize = 64 * 1024;
    // The most a parser may look ahead with peek() or startsWith().
    static constexpr qsizetype MaxLookAhead = ChunkSize;

    // `milliseconds` counts from `started`; `cancelled`, when given, ends
    // the data early once set.
    Reader(QIODevice& in, qint64 maxBytes, qint64 milliseconds, const QElapsedTimer& started,
        const std::atomic<bool>* cancelled = nullptr);

    // The next byte, or -1 at the end.
    int get()
    {
        if (m_pos < m_end)
            return uchar(m_buffer[m_pos++]);
        return refillAndGet();
    }
    // The byte `ahead` places on (0 is what get() returns next), or -1.
    int peek(qsizetype ahead = 0);
    bool startsWith(QByteArrayView bytes);
    // What is buffered from here on, at least `wanted` bytes where the data
    // holds that many (up to MaxLookAhead).
    QByteArrayView window(qsizetype wanted);
    // Skips bytes; returns how many were skipped (fewer at the end).
    qint64 skip(qint64 count);
    // Reads up to `count` bytes; returns how many were read.
    qint64 read(char* into, qint64 count);
    bool readExact(char* into, qint64 count)
    {
        return read(into, count) == count;
    }
    // A whole line without its end (LF, or CR LF), at most `limit` bytes of it.
    QByteArray readLine(qsizetype limit = 4096);

    bool atEnd()
    {
        return peek() < 0;
    }
    // Bytes consumed so far.
    qint64 offset() const
    {
        return m_consumed + m_pos;
    }

    enum class Stop { None, TooLarge, TooLong, ReadError, Cancelled };
    Stop stop() const
    {
        return m_stop;
    }
    // Why the data ended early; empty when it really ended.
    QString stopReason() const;
    // Whether the deadline has passed (for work between reads).
    bool pastDeadline() const;
    qint64 millisecondsLeft() const;

private:
    int refillAndGet();
    // Buffers until at least `wanted` bytes lie after m_pos, or the data ends.
    bool fill(qsizetype wanted);

    QIODevice& m_in;
    qint64 m_maxBytes;
    qint64 m_milliseconds;
    QElapsedTimer m_started;
    const std::atomic<bool>* m_cancelled;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
    qsizetype m_end = 0;
    qint64 m_consumed = 0; // bytes before m_buffer[0]
    qint64 m_read = 0; // bytes taken from the device
    Stop m_stop = Stop::None;
    bool m_ended = false;
};

} // namespace corvessa::pagecount
