#include <algorithm>
#include <bitset>

#include "pagecount/formats.h"
#include "pagecount/reader.h"

namespace corvessa::pagecount {

namespace {

constexpr int FormFeed = 0x0c;
constexpr int Etx = 0x03; // HP-GL/2's default label terminator
constexpr int MacroIds = 32768;
// Values beyond this are kept at it, which still reads as "more than there is".
constexpr qint64 LargestValue = qint64(1) << 40;

int ClampCopies(qint64 value)
{
    return int(std::clamp<qint64>(value, 1, MaxCopies));
}

constexpr int Pair(int first, int second)
{
    return first << 8 | second;
}

bool IsDigit(int c)
{
    return c >= '0' && c <= '9';
}

bool IsLetter(int c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// PCL 5 with the HP-GL/2 it embeds. Reads byte by byte and skips every block
// of binary data whole, so that bytes inside fonts or raster rows never read
// as form feeds or escapes.
class Pcl5 {
public:
    Pcl5(Reader& reader, int copies)
        : m_reader(reader)
        , m_defaultCopies(ClampCopies(copies))
        , m_copies(m_defaultCopies)
    {
    }

    Part count()
    {
        for (;;) {
            const int c = m_reader.get();
            if (c < 0)
                break;
            if (c == Escape) {
                const Next next = escape();
                if (next == Next::Uel)
                    break;
                if (next == Next::Truncated)
                    return failed(QStringLiteral("truncated PCL data block"));
                continue;
            }
            if (m_hpgl)
                hpgl(c);
            else if (c == FormFeed)
                formFeed();
            else if (c > 0x20)
                mark();
        }
        if (m_reader.stop() != Reader::Stop::None)
            return failed({});
        ejectMarked();
        return m_part;
    }

private:
    enum class Next { Go, Uel, Truncated };
    // Where HP-GL/2 stands between bytes.
    enum class Plot { Commands, Label, BufferLabel, Quoted, Encoded, Terminator, Symbol };

    Part failed(const QString& why)
    {
        m_part.why = m_reader.stop() != Reader::Stop::None ? m_reader.stopReason() : why;
        return m_part;
    }

    void eject()
    {
        ++m_part.pages;
        m_part.impressions += m_copies;
        m_marked = false;
    }
    void ejectMarked()
    {
        if (m_marked && !m_defining)
            eject();
    }
    void formFeed()
    {
        // Inside a macro definition it is stored, not printed.
        if (!m_defining)
            eject();
    }
    void mark()
    {
        if (m_defining)
            m_definitionMarks = true;
        else
            m_marked = true;
    }

    void reset()
    {
        // A reset also ends a macro definition left open, so that a broken
        // one does not hide the rest of the document.
        m_defining = false;
        ejectMarked();
        m_copies = m_defaultCopies;
        m_hpgl = false;
        m_penDown = false;
        m_terminator = Etx;
    }

    // After an ESC. A byte that cannot continue the sequence is left unread.
    Next escape()
    {
        const int c = m_reader.peek();
        if (c >= 0x21 && c <= 0x2f) {
            m_reader.get();
            return parameterized(c);
        }
        if (c >= 0x30 && c <= 0x7e) {
            m_reader.get();
            if (c == 'E')
                reset();
            return Next::Go;
        }
        return Next::Go;
    }

    // [sign][digits][.digits]; the fraction is of no use for counting.
    qint64 value()
    {
        bool negative = false;
        int c = m_reader.peek();
        if (c == '+' || c == '-') {
            negative = c == '-';
            m_reader.get();
            c = m_reader.peek();
        }
        qint64 number = 0;
        for (; IsDigit(c); c = m_reader.peek()) {
            number = std::min(number * 10 + (c - '0'), LargestValue);
            m_reader.get();
        }
        if (c == '.') {
            m_reader.get();
            while (IsDigit(m_reader.peek()))
                m_reader.get();
        }
        return negative ? -number : number;
    }

    // ESC p [g] value param [value param ...]: a lower-case parameter
    // character continues with the same p and g, an upper-case one ends.
    Next parameterized(int p)
    {
        int g = 0;
        const int first = m_reader.peek();
        if (first >= 0x60 && first <= 0x7e) {
            m_reader.get();
            g = first;
        }
        for (;;) {
            const qint64 number = value();
            const int c = m_reader.peek();
            const bool more = c >= 0x60 && c <= 0x7e;
            if (!more && !(c >= 0x40 && c <= 0x5e))
                return Next::Go;
            m_reader.get();
            const Next next = command(p, g, c, number);
            if (next != Next::Go || !more)
                return next;
        }
    }

    // `character` as sent: upper case when it ends the sequence.
    Next command(int p, int g, int character, qint64 number)
    {
        const int parameter = character >= 0x60 ? character - 0x20 : character;
        const int group = Pair(p, g);
        const bool raster = group == Pair('*', 'b');
        const bool transparent = group == Pair('&', 'p');
        if (parameter == 'W' || (raster && parameter == 'V') || (transparent && parameter == 'X')) {
            if (number > 0 && (raster || transparent))
                mark();
            return skipData(number);
        }
        switch (group) {
        case Pair('%', 0):
            if (character == 'X' && number == -12345)
                return Next::Uel;
            if (parameter == 'B')
                enterHpgl();
            else if (parameter == 'A')
                m_hpgl = false;
            break;
        case Pair('*', 'c'):
            if (parameter == 'P')
                mark();
            break;
        case Pair('&', 'l'):
            if (m_defining)
                break;
            if (parameter == 'X')
                m_copies = ClampCopies(number);
            else if (parameter == 'H' || parameter == 'A' || parameter == 'O' || parameter == 'S')
                // Paper source (0: eject), page size, orientation and duplex
                // each print a page that has something on it.
                ejectMarked();
            break;
        case Pair('&', 'f'):
            macro(parameter, number);
            break;
        default:
            break;
        }
        return Next::Go;
    }

    Next skipData(qint64 count)
    {
        if (count > 0 && m_reader.skip(count) < count)
            return Next::Truncated;
        return Next::Go;
    }

    // A macro's content is stored while it is defined; what it draws lands
    // on the page it is run on.
    void macro(int parameter, qint64 number)
    {
        if (parameter == 'Y') {
            m_macroId = int(std::clamp<qint64>(number, 0, MacroIds - 1));
            return;
        }
        if (parameter != 'X')
            return;
        switch (number) {
        case 0:
            if (!m_defining) {
                m_defining = true;
                m_definitionMarks = false;
            }
            break;
        case 1:
            if (m_defining) {
                m_defining = false;
                m_markingMacros[size_t(m_macroId)] = m_definitionMarks;
            }
            break;
        case 2:
        case 3:
            if (!m_defining && m_markingMacros[size_t(m_macroId)])
                m_marked = true;
            break;
        case 6:
            if (!m_defining)
                m_markingMacros.reset();
            break;
        case 8:
            if (!m_defining)
                m_markingMacros[size_t(m_macroId)] = false;
            break;
        default:
            break;
        }
    }

    void enterHpgl()
    {
        m_hpgl = true;
        m_plot = Plot::Commands;
        m_mnemonic = 0;
        m_coordinatesDraw = false;
    }

    // One HP-GL/2 byte (never ESC). Commands are two letters followed by
    // numbers; labels, quoted strings and encoded polylines carry letters
    // that are not commands.
    void hpgl(int c)
    {
        switch (m_plot) {
        case Plot::Label:
        case Plot::BufferLabel:
            if (c == m_terminator)
                m_plot = Plot::Commands;
            else if (c > 0x20 && m_plot == Plot::Label)
                mark();
            return;
        case Plot::Quoted:
            if (c == '"')
                m_plot = Plot::Commands;
            return;
        case Plot::Encoded:
            if (c == ';')
                m_plot = Plot::Commands;
            else if (c >= 63)
                mark(); // a coordinate
            return;
        case Plot::Terminator:
            m_terminator = c == ';' ? Etx : c;
            m_plot = Plot::Commands;
            return;
        case Plot::Symbol:
            m_plot = Plot::Commands;
            return;
        case Plot::Commands:
            break;
        }
        if (IsLetter(c)) {
            const int letter = c & ~0x20;
            if (m_mnemonic == 0) {
                m_mnemonic = letter;
            } else {
                plotCommand(Pair(m_mnemonic, letter));
                m_mnemonic = 0;
            }
            return;
        }
        if (c > 0x20)
            m_mnemonic = 0;
        if (c == '"')
            m_plot = Plot::Quoted;
        else if (m_coordinatesDraw && IsDigit(c))
            mark();
    }

    void plotCommand(int mnemonic)
    {
        m_coordinatesDraw = false;
        switch (mnemonic) {
        case Pair('L', 'B'):
            m_plot = Plot::Label;
            break;
        case Pair('B', 'L'):
            m_plot = Plot::BufferLabel;
            break;
        case Pair('D', 'T'):
            m_plot = Plot::Terminator;
            break;
        case Pair('S', 'M'):
            m_plot = Plot::Symbol;
            break;
        case Pair('P', 'E'):
            m_plot = Plot::Encoded;
            break;
        case Pair('I', 'N'):
        case Pair('D', 'F'):
            m_terminator = Etx;
            if (mnemonic == Pair('I', 'N'))
                m_penDown = false;
            break;
        case Pair('P', 'U'):
            m_penDown = false;
            break;
        case Pair('P', 'D'):
            m_penDown = true;
            m_coordinatesDraw = true;
            break;
        // These move, and draw when the pen is down.
        case Pair('P', 'A'):
        case Pair('P', 'R'):
        case Pair('A', 'A'):
        case Pair('A', 'R'):
        case Pair('A', 'T'):
        case Pair('R', 'T'):
        case Pair('B', 'Z'):
        case Pair('B', 'R'):
            m_coordinatesDraw = m_penDown;
            break;
        // These draw whatever the pen.
        case Pair('C', 'I'):
        case Pair('E', 'A'):
        case Pair('E', 'P'):
        case Pair('E', 'R'):
        case Pair('E', 'W'):
        case Pair('F', 'P'):
        case Pair('R', 'A'):
        case Pair('R', 'R'):
        case Pair('W', 'G'):
            mark();
            break;
        case Pair('P', 'G'):
            ejectMarked();
            break;
        default:
            break;
        }
    }

    Reader& m_reader;
    const int m_defaultCopies;
    int m_copies;
    Part m_part;
    bool m_marked = false;

    bool m_defining = false;
    bool m_definitionMarks = false;
    int m_macroId = 0;
    std::bitset<MacroIds> m_markingMacros;

    bool m_hpgl = false;
    Plot m_plot = Plot::Commands;
    int m_mnemonic = 0; // the first letter of a command, once read
    int m_terminator = Etx;
    bool m_penDown = false;
    bool m_coordinatesDraw = false;
};

} // namespace

Part CountPcl5(Reader& reader, int copies)
{
    return Pcl5(reader, copies).count();
}

} // namespace corvessa::pagecount
