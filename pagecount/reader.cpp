/*
 * Pulls a document from a QIODevice into one fixed buffer and hands it out byte by byte, by
 * peeking ahead, by skipping or by copying. Every path that runs out of buffered bytes goes
 * through fill(), the only place where the byte cap, the deadline and the cancel flag are checked.
 * When one of them trips, fill() records the Stop and sets m_ended, so every later call sees the
 * end at once. m_pos and m_end bound the unread bytes, m_consumed counts bytes shifted out of the
 * buffer, and m_read counts bytes taken from the device.
 */
#include "pagecount/reader.h"

#include <algorithm>
#include <cstring>

#include <QIODevice>

namespace corvessa::pagecount {

Reader::Reader(QIODevice& in, qint64 maxBytes, qint64 milliseconds, const QElapsedTimer& started,
    const std::atomic<bool>* cancelled)
    : m_in(in)
    , m_maxBytes(maxBytes)
    , m_milliseconds(milliseconds)
    , m_started(started)
    , m_cancelled(cancelled)
{
    // Sized once and never grown: after compaction fewer than MaxLookAhead bytes stay unread, so a
    // whole chunk always fits behind them.
    m_buffer.resize(ChunkSize + MaxLookAhead);
}

bool Reader::pastDeadline() const
{
    return m_started.isValid() && m_started.elapsed() > m_milliseconds;
}

qint64 Reader::millisecondsLeft() const
{
    if (!m_started.isValid())
        return m_milliseconds;
    return std::max<qint64>(0, m_milliseconds - m_started.elapsed());
}

QString Reader::stopReason() const
{
    switch (m_stop) {
    case Stop::None:
        return {};
    case Stop::TooLarge:
        // The shift rounds down to whole MiB: 10485760 gives 10, and 1572864 gives 1.
        return QStringLiteral("larger than %1 MiB").arg(m_maxBytes >> 20);
    case Stop::TooLong:
        return QStringLiteral("not read within %1 ms").arg(m_milliseconds);
    case Stop::ReadError:
        return QStringLiteral("read error: %1").arg(m_in.errorString());
    case Stop::Cancelled:
        return QStringLiteral("cancelled");
    }
    return {};
}

bool Reader::fill(qsizetype wanted)
{
    // Clamped because no more than MaxLookAhead unread bytes can be held, so a larger request
    // could never be met.
    wanted = std::min(wanted, MaxLookAhead);
    while (m_end - m_pos < wanted) {
        if (m_ended)
            return false;
        if (m_cancelled && m_cancelled->load(std::memory_order_relaxed)) {
            m_stop = Stop::Cancelled;
            m_ended = true;
            return false;
        }
        if (pastDeadline()) {
            m_stop = Stop::TooLong;
            m_ended = true;
            return false;
        }
        if (m_read >= m_maxBytes) {
            // One byte more tells a document of exactly the cap from a larger one.
            char probe = 0;
            if (m_in.read(&probe, 1) > 0)
                m_stop = Stop::TooLarge;
            m_ended = true;
            return false;
        }
        // Compacts only when a chunk would not fit after m_end. Adding m_pos to m_consumed keeps
        // offset() unchanged: with m_pos 100000 and m_end 120000, 20000 bytes move to the front,
        // m_consumed grows by 100000 and m_end becomes 20000.
        if (m_pos > 0 && m_end + ChunkSize > m_buffer.size()) {
            // Keep what is still to be read at the front.
            std::memmove(m_buffer.data(), m_buffer.constData() + m_pos, size_t(m_end - m_pos));
            m_consumed += m_pos;
            m_end -= m_pos;
            m_pos = 0;
        }
        // Taking the smallest of free space, a chunk and what is left under the cap keeps m_read
        // from ever passing m_maxBytes.
        const qint64 room = std::min<qint64>({m_buffer.size() - m_end, ChunkSize, m_maxBytes - m_read});
        qint64 got = m_in.read(m_buffer.data() + m_end, room);
        // Waits in slices of 1 ms to 1 s, so the cancel flag and deadline are checked again on the
        // next pass. A timed-out wait still retries while the device stays open, not at its end,
        // and within the deadline.
        if (got == 0 && m_in.isSequential() && !m_in.atEnd()) {
            // A stream that has nothing yet: wait for more, within the budget.
            if (m_in.waitForReadyRead(int(std::clamp<qint64>(millisecondsLeft(), 1, 1000))))
                continue;
            if (m_in.isOpen() && !m_in.atEnd() && !pastDeadline())
                continue;
        }
        if (got < 0) {
            m_stop = Stop::ReadError;
            m_ended = true;
            return false;
        }
        // A read of zero bytes here is the real end of the data, and m_stop stays None.
        if (got == 0) {
            m_ended = true;
            return false;
        }
        m_end += got;
        m_read += got;
    }
    return true;
}

int Reader::refillAndGet()
{
    if (!fill(1))
        return -1;
    // The uchar cast keeps bytes 0x80..0xFF positive, so -1 can only mean the end.
    return uchar(m_buffer[m_pos++]);
}

int Reader::peek(qsizetype ahead)
{
    if (m_end - m_pos <= ahead && !fill(ahead + 1))
        return -1;
    return uchar(m_buffer[m_pos + ahead]);
}

bool Reader::startsWith(QByteArrayView bytes)
{
    if (m_end - m_pos < bytes.size() && !fill(bytes.size()))
        return false;
    return QByteArrayView(m_buffer.constData() + m_pos, bytes.size()) == bytes;
}

QByteArrayView Reader::window(qsizetype wanted)
{
    // The result of fill() is ignored: near the end the view holds fewer than `wanted` bytes,
    // possibly none.
    fill(wanted);
    return QByteArrayView(m_buffer.constData() + m_pos, m_end - m_pos);
}

qint64 Reader::skip(qint64 count)
{
    qint64 skipped = 0;
    while (count > 0) {
        if (m_pos == m_end) {
            // Nothing buffered: a seekable device is jumped through, within the cap.
            if (!m_ended && !m_in.isSequential() && count > ChunkSize && !pastDeadline()) {
                // Jumps count - 1 bytes so the last byte goes through fill(), which then sees the
                // cap or the end. For example, 200000 bytes into a 1 MB file gives a jump of
                // 199999 and a 1-byte read. Jumped bytes still count toward m_read and m_consumed.
                const qint64 jump = std::min({count - 1, m_maxBytes - m_read, m_in.size() - m_in.pos()});
                if (jump > 0 && m_in.seek(m_in.pos() + jump)) {
                    m_read += jump;
                    m_consumed += jump;
                    skipped += jump;
                    count -= jump;
                    continue;
                }
            }
            // A refused or failed seek falls back to reading the bytes and dropping them.
            if (!fill(1))
                break;
        }
        const qint64 step = std::min<qint64>(count, m_end - m_pos);
        m_pos += step;
        skipped += step;
        count -= step;
    }
    return skipped;
}

qint64 Reader::read(char* into, qint64 count)
{
    qint64 done = 0;
    while (done < count) {
        if (m_pos == m_end && !fill(1))
            break;
        const qint64 step = std::min<qint64>(count - done, m_end - m_pos);
        std::memcpy(into + done, m_buffer.constData() + m_pos, size_t(step));
        m_pos += step;
        done += step;
    }
    return done;
}

QByteArray Reader::readLine(qsizetype limit)
{
    QByteArray line;
    for (;;) {
        const int c = get();
        if (c < 0 || c == '\n')
            break;
        // Bytes past `limit` are still consumed up to the LF, so the next call starts at the next
        // line.
        if (line.size() < limit)
            line.append(char(c));
    }
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

} // namespace corvessa::pagecount
