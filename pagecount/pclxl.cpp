/*
 * Counts the pages and impressions of a PCL XL stream without drawing anything. header() first
 * checks the binding byte, which also sets the byte order, and the header line. count() then reads
 * one tag at a time: values are sized by their tag and skipped, and the last integer scalar is
 * kept in m_hasInteger and m_value. An attribute id of PageCopiesAttribute that directly follows
 * an integer sets the copies of the coming page. Each operator clears that state, and EndPage adds
 * one page and its copies. The walk ends cleanly at end of data or at a UEL, and fails if a page
 * is still open.
 */
#include <algorithm>
#include <array>

#include "pagecount/formats.h"
#include "pagecount/reader.h"

namespace corvessa::pagecount {

namespace {

constexpr int PageCopiesAttribute = 0x31;
constexpr int BeginPage = 0x43;
constexpr int EndPage = 0x44;
// The stream header is one short line; a longer one is not a header.
constexpr int MaxHeaderLength = 1024;

// Sizes of the tagged values, indexed by tag & 0x07.
constexpr std::array<int, 6> ScalarSizes{1, 2, 4, 2, 4, 4}; // ubyte uint16 uint32 sint16 sint32 real32
// Point pairs take two scalars and boxes take four, so these tables mirror ScalarSizes and use the
// same index.
constexpr std::array<int, 6> XySizes{2, 4, 8, 4, 8, 8};
constexpr std::array<int, 6> BoxSizes{4, 8, 16, 8, 16, 16};

bool IsWhitespace(int c)
{
    // Whitespace bytes are skipped between tags: NUL, tab through carriage return, and space.
    return c == 0x00 || (c >= 0x09 && c <= 0x0d) || c == 0x20;
}

// A PCL XL stream: tagged values and attribute ids, then the operator they
// belong to. Data blocks are skipped whole.
class PclXl {
public:
    // The job's copies are clamped to 1..MaxCopies and used for each page that sets none of its
    // own.
    PclXl(Reader& reader, int copies)
        : m_reader(reader)
        , m_defaultCopies(std::clamp(copies, 1, MaxCopies))
    {
    }

    Part count()
    {
        // The header must pass before any tag is read; if it fails, its message becomes the part's
        // reason.
        if (const QString why = header(); !why.isEmpty())
            return failed(why);
        for (;;) {
            const int c = m_reader.get();
            if (c < 0)
                return finished();
            if (IsWhitespace(c))
                continue;
            // Every byte in this range is an operator, so it ends the attribute list gathered
            // before it.
            if (c >= 0x41 && c <= 0xbf) {
                operation(c);
                continue;
            }
            // Each tag range below covers six tags, so the index is 0..5; for example 0xc3 & 0x07
            // = 3 selects sint16, 2 bytes.
            const int index = c & 0x07;
            bool ok = true;
            if (c >= 0xc0 && c <= 0xc5) {
                ok = scalar(c, ScalarSizes[size_t(index)]);
            } else if (c >= 0xc8 && c <= 0xcd) {
                ok = array(ScalarSizes[size_t(index)]);
            } else if (c >= 0xd0 && c <= 0xd5) {
                ok = skip(XySizes[size_t(index)]);
            } else if (c >= 0xe0 && c <= 0xe5) {
                ok = skip(BoxSizes[size_t(index)]);
            } else if (c == 0xf8 || c == 0xf9) {
                ok = attribute(c == 0xf8 ? 1 : 2);
            } else if (c == 0xfa || c == 0xfb) {
                quint64 length = 0;
                // A data block gives its length as uint32 (0xfa) or ubyte (0xfb), in the stream's
                // byte order, and its bytes are then skipped.
                ok = number(c == 0xfa ? 4 : 1, length) && skip(qint64(length));
            } else if (c == Escape) {
                // The escape byte is already consumed, so only the rest of Uel is matched and
                // skipped.
                if (!m_reader.startsWith(Uel.sliced(1)))
                    return failed(QStringLiteral("escape sequence inside PCL XL data"));
                m_reader.skip(Uel.size() - 1);
                return finished();
            } else {
                // The tag has already been read, so it sits one byte before the current offset.
                return failed(QStringLiteral("unknown PCL XL tag 0x%1 at byte %2")
                                  .arg(c, 2, 16, QLatin1Char('0'))
                                  .arg(m_reader.offset() - 1));
            }
            // m_why is set only by array() for a missing length tag; any other false return means
            // the data ran out.
            if (!ok)
                return failed(m_why.isEmpty() ? QStringLiteral("truncated PCL XL data block") : m_why);
        }
    }

private:
    Part failed(const QString& why)
    {
        // A stop of the reader, such as a time limit or a cancel, outranks the parser's own
        // reason.
        m_part.why = m_reader.stop() != Reader::Stop::None ? m_reader.stopReason() : why;
        return m_part;
    }

    // At the end of the data or a UEL.
    Part finished()
    {
        // get() also returns a negative value when the reader stops, so a stop is reported rather
        // than taken as a normal end.
        if (m_reader.stop() != Reader::Stop::None)
            return failed({});
        if (m_inPage)
            return failed(QStringLiteral("PCL XL data ends inside a page"));
        return m_part;
    }

    // "(" or ")" and the rest of the line: " HP-PCL XL;2;0;Comment".
    QString header()
    {
        const int binding = m_reader.get();
        if (binding == '\'')
            return QStringLiteral("PCL XL in ASCII binding is not supported");
        if (binding != '(' && binding != ')')
            return QStringLiteral("no PCL XL stream header");
        // ')' selects little-endian and '(' selects big-endian.
        m_littleEndian = binding == ')';
        QByteArray line;
        for (;;) {
            const int c = m_reader.get();
            if (c < 0)
                return QStringLiteral("truncated PCL XL stream header");
            if (c == '\n')
                break;
            // A line longer than MaxHeaderLength fails before it is stored, so memory stays
            // bounded.
            if (line.size() == MaxHeaderLength)
                return QStringLiteral("PCL XL stream header has no line end");
            line.append(char(c));
        }
        if (!line.trimmed().startsWith("HP-PCL XL"))
            return QStringLiteral("no PCL XL stream header");
        return {};
    }

    bool number(int size, quint64& into)
    {
        std::array<uchar, 8> bytes{};
        if (!m_reader.readExact(reinterpret_cast<char*>(bytes.data()), size))
            return false;
        into = 0;
        for (int i = 0; i < size; ++i)
            into = into << 8 | bytes[size_t(m_littleEndian ? size - 1 - i : i)];
        return true;
    }

    bool skip(qint64 count)
    {
        return m_reader.skip(count) == count;
    }

    bool scalar(int tag, int size)
    {
        quint64 raw = 0;
        if (!number(size, raw))
            return false;
        m_hasInteger = true;
        // Signed tags are sign-extended, so sint16 0xffff becomes -1, and attribute() then clamps
        // that to 1.
        switch (tag) {
        case 0xc3:
            m_value = qint16(quint16(raw));
            break;
        case 0xc4:
            m_value = qint32(quint32(raw));
            break;
        case 0xc5:
            m_hasInteger = false; // real32: no count comes as one
            break;
        default:
            m_value = qint64(raw);
            break;
        }
        return true;
    }

    bool array(int elementSize)
    {
        m_hasInteger = false;
        const int lengthTag = m_reader.get();
        // The array length must be a ubyte or uint16 scalar. A negative lengthTag means end of
        // data, so m_why stays empty and the caller reports truncation.
        if (lengthTag != 0xc0 && lengthTag != 0xc1) {
            if (lengthTag >= 0)
                m_why = QStringLiteral("PCL XL array without a length");
            return false;
        }
        quint64 length = 0;
        // The byte count is the length times the element size; for example, 10 uint16 elements
        // take 20 bytes.
        return number(lengthTag == 0xc0 ? 1 : 2, length) && skip(qint64(length) * elementSize);
    }

    bool attribute(int size)
    {
        quint64 id = 0;
        if (!number(size, id))
            return false;
        // Only an integer read directly before the id counts, because each attribute clears
        // m_hasInteger.
        if (id == PageCopiesAttribute && m_hasInteger) {
            m_pageCopies = std::clamp<qint64>(m_value, 1, MaxCopies);
            m_hasPageCopies = true;
        }
        m_hasInteger = false;
        return true;
    }

    void operation(int op)
    {
        if (op == BeginPage) {
            m_inPage = true;
        } else if (op == EndPage) {
            ++m_part.pages;
            // A page that sets no copies counts the job's default.
            m_part.impressions += m_hasPageCopies ? m_pageCopies : m_defaultCopies;
            m_inPage = false;
        }
        // The attributes given belong to this operator alone.
        m_hasInteger = false;
        m_hasPageCopies = false;
    }

    Reader& m_reader;
    const int m_defaultCopies;
    bool m_littleEndian = true;
    Part m_part;
    QString m_why; // why a value could not be read, beyond running out of data
    bool m_inPage = false;
    bool m_hasInteger = false; // the last value, when it is an integer
    qint64 m_value = 0;
    bool m_hasPageCopies = false;
    qint64 m_pageCopies = 1;
};

} // namespace

// Counts one PCL XL stream from the reader's current position to its end or its UEL.
Part CountPclXl(Reader& reader, int copies)
{
    return PclXl(reader, copies).count();
}

} // namespace corvessa::pagecount
