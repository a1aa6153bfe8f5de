/*
 * Drives the PCL 5 and PCL XL counters directly through a Reader over an in-memory buffer, so each
 * test sees where the reader stopped and which bytes it left, besides pages and impressions. PCL 5
 * inputs are byte strings written with Esc, while PCL XL streams are assembled by Xl and every Xl
 * case runs in both byte orders. Further tests cover stopping right after a UEL, data blocks cut
 * short, byte budgets, random byte soup, and PCL XL stream headers. They also check files that
 * Ghostscript's PCL devices make through PrintFiles.
 */
#include <cctype>
#include <functional>

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include "pagecount/formats.h"
#include "pagecount/reader.h"
#include "tests/support/printfiles.h"

using namespace corvessa::pagecount;
using corvessa::test::PrintFiles;

namespace {

// Chooses which counter Count calls; both get the same reader and copies argument.
enum class Language { Pcl5, PclXl };

struct Outcome {
    // The counters' result: pages, impressions, and a reason that is empty when the data was
    // counted.
    Part part;
    qint64 offset = 0; // where the reader stands afterwards
    QByteArray rest; // what the reader still holds
};

// The reader gets the maxBytes budget and a freshly started timer, so every call starts with a
// full budget. The default of one GiB is far beyond any input here; the budget tests pass 50 or
// 200 bytes. After counting, the offset is recorded and the rest is drained, so tests can check
// that nothing past a UEL was consumed.
Outcome Count(Language language, const QByteArray& bytes, int copies = 1, qint64 maxBytes = 1 << 30)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QElapsedTimer timer;
    timer.start();
    Reader reader(buffer, maxBytes, 10000, timer);
    Outcome outcome;
    outcome.part = language == Language::Pcl5 ? CountPcl5(reader, copies) : CountPclXl(reader, copies);
    outcome.offset = reader.offset();
    // Reads 4 KiB chunks until read returns zero or less, collecting exactly the bytes the counter
    // left behind.
    char chunk[4096];
    for (qint64 got; (got = reader.read(chunk, sizeof chunk)) > 0;)
        outcome.rest.append(chunk, got);
    return outcome;
}

// ESC followed by the rest of a sequence (a "\x1b" literal would swallow
// following hex digits).
QByteArray Esc(const char* rest)
{
    return QByteArray("\x1b") + rest;
}

// Each value is cut to a char, so 0 to 255 give those bytes. This lets cases hold NUL and high
// bytes that string literals make awkward.
QByteArray Bytes(std::initializer_list<int> values)
{
    QByteArray bytes;
    for (const int value : values)
        bytes.append(char(value));
    return bytes;
}

// ----- PCL 5 -----

struct Pcl5Case {
    const char* name;
    QByteArray bytes;
    int copies;
    qint64 pages;
    // Impressions are pages times the copies in force when each page ends. For example, Esc &l2X
    // before two pages gives 2 pages and 4 impressions.
    qint64 impressions;
};

// Lets a failing parameterised case print its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const Pcl5Case& c)
{
    return out << c.name;
}

// Sequences that switch into and out of HP-GL/2, shared by the HP-GL/2 cases below.
const QByteArray HpglIn = Esc("%0B");
const QByteArray HpglOut = Esc("%0A");

// Example: "reset restores the copies given" is run with a copies argument of 3. A\f is printed at
// 3 copies, Esc &l2X makes B\f print at 2, and Esc E restores 3 for C\f, giving 3 + 2 + 3 = 8. In
// "copies below 1 and above 999", 0 and -3 become 1, 5000 becomes 999, and 2.7 becomes 2.
const Pcl5Case Pcl5Cases[] = {
    {"empty", "", 1, 0, 0},
    {"form feeds eject blank pages too", "A\f\f\f", 1, 3, 3},
    {"text without form feed ends at the end", "Hello", 1, 1, 1},
    {"no blank page after the last form feed", "A\fB\f", 1, 2, 2},
    {"spaces and control codes mark nothing", Esc("E") + " \r\n\t\b" + Esc("E"), 1, 0, 0},
    {"reset ejects a marked page only", Esc("E") + "A" + Esc("E") + Esc("E") + "B" + Esc("E"), 1, 2, 2},
    {"paper source 0 ejects a marked page only", "A" + Esc("&l0H") + Esc("&l0H") + "B" + Esc("&l0H"), 1, 2, 2},
    {"page setup closes a marked page", "A" + Esc("&l26A") + "B" + Esc("&l1O") + "C" + Esc("&l1H") + Esc("&l2A"), 1, 3,
        3},
    {"copies command", Esc("&l2X") + "A\fB\f", 1, 2, 4},
    {"reset restores the copies given", "A\f" + Esc("&l2X") + "B\f" + Esc("E") + "C\f", 3, 3, 8},
    {"copies below 1 and above 999",
        Esc("&l0X") + "A\f" + Esc("&l-3X") + "B\f" + Esc("&l5000X") + "C\f" + Esc("&l2.7X") + "D\f", 1, 4,
        1 + 1 + 999 + 2},
    {"copies argument below 1 means 1", "A\f", 0, 1, 1},
    {"copies argument above 999", "A\f", 5000, 1, 999},
    {"combined sequence", Esc("&l1o2X") + "A\f", 1, 1, 2},
    {"form feeds and escapes in raster rows",
        Esc("*r1A") + Esc("*b4W") + "\f\f" + Esc("E") + Esc("*b2w\f\f3W\x1b\f\f") + Esc("*rB") + "\f", 1, 1, 1},
    {"raster plane", Esc("*b2V\f\f") + Esc("E"), 1, 1, 1},
    {"empty raster row marks nothing", Esc("*b0W") + Esc("E"), 1, 0, 0},
    {"font download marks nothing",
        Esc(")s6W\f\f\f\f\f\f") + Esc("(s3W\f") + Esc("E") + Esc("(8U") + Esc("*c4W\f\f\f\f") + Esc("E"), 1, 0, 0},
    {"transparent print data", Esc("&p2X\f\f") + Esc("E") + Esc("&p0X") + Esc("E"), 1, 1, 1},
    {"rectangle fill", Esc("*c100a100b0P") + Esc("E"), 1, 1, 1},
    {"negative byte count skips nothing", Esc("*b-5W") + "A", 1, 1, 1},
    {"escape before a form feed", "\x1b\f", 1, 1, 1},
    {"cut sequence leaves the next byte", Esc("&l") + "\f" + Esc("*b2") + "\f" + Esc("&l2\x1b") + "E" + "\x1b", 1, 2,
        2},
    {"display functions", Esc("Y") + Esc("Z") + Esc("E"), 1, 0, 0},
    {"lower-case UEL is no UEL", Esc("%-12345x0A") + "B", 1, 1, 1},
    {"macro definition prints nothing", Esc("&f1y0X") + "Form\f" + Esc("&l5X") + Esc("&f1X") + Esc("E") + "A\f", 1, 1,
        1},
    {"macro call marks the page", Esc("&f1y0X") + "Form" + Esc("&f1X") + Esc("&f1y3X") + Esc("E"), 1, 1, 1},
    {"macro without marks", Esc("&f2y0X") + Esc("&f1X") + Esc("&f2y2X") + Esc("E"), 1, 0, 0},
    {"unfinished macro definition ends at a reset", Esc("&f1y0X") + "Form" + Esc("E") + "A\f", 1, 1, 1},
    {"HP-GL/2 setup marks nothing", HpglIn + "IN;SP1;PU100,100;PD;" + HpglOut + Esc("E"), 1, 0, 0},
    {"HP-GL/2 drawing marks the page", HpglIn + "IN;SP1;PU100,100;PD200,200;" + HpglOut + Esc("E"), 1, 1, 1},
    {"HP-GL/2 moves with the pen down draw", HpglIn + "IN;PD;PA10,10;" + HpglOut + Esc("E"), 1, 1, 1},
    {"HP-GL/2 circle", HpglIn + "IN;PA10,10;CI50;" + HpglOut + Esc("E"), 1, 1, 1},
    {"HP-GL/2 PG ejects marked pages", HpglIn + "IN;PD;PA10,10;PG;PU;PA0,0;PG;PD;PA5,5;" + Esc("E"), 1, 2, 2},
    {"HP-GL/2 label text", HpglIn + "IN;LBPG PG\x03" + HpglOut + Esc("E"), 1, 1, 1},
    {"HP-GL/2 label terminator", HpglIn + "IN;DT*;LBPG*PG;PD;PA1,1;" + HpglOut, 1, 2, 2},
    {"HP-GL/2 encoded polyline", HpglIn + "IN;PE<=?PG?PG;PG;" + HpglOut + Esc("E"), 1, 1, 1},
    {"HP-GL/2 quoted comment", HpglIn + "IN;CO\" PD1,1;PG\";" + HpglOut + Esc("E"), 1, 0, 0},
    {"reset leaves HP-GL/2", HpglIn + "IN;" + Esc("E") + "PG\f", 1, 1, 1},
    {"binary-ish HP-GL/2", HpglIn + Bytes({0x00, 0xff, 0x80, 0x0c, 0x0c, 0x7f}) + HpglOut + Esc("E"), 1, 0, 0},
};

class Pcl5Table : public ::testing::TestWithParam<Pcl5Case> { };

TEST_P(Pcl5Table, Counts)
{
    const Pcl5Case& c = GetParam();
    const Outcome outcome = Count(Language::Pcl5, c.bytes, c.copies);
    EXPECT_EQ(outcome.part.why, QString());
    EXPECT_EQ(outcome.part.pages, c.pages);
    EXPECT_EQ(outcome.part.impressions, c.impressions);
    // No case holds an upper-case UEL, so every count must run to the last byte with no reason
    // given.
    EXPECT_EQ(outcome.offset, c.bytes.size());
}

// Replaces every character that is not a letter or digit, for example "copies command" becomes
// "copies_command", so the case names can serve as parameter names.
std::string TestName(std::string name)
{
    for (char& ch : name)
        if (!std::isalnum(uchar(ch)))
            ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(
    Pcl5, Pcl5Table, ::testing::ValuesIn(Pcl5Cases), [](const auto& test) { return TestName(test.param.name); });

TEST(Pcl5, StopsRightAfterTheUel)
{
    // The tail is PJL followed by a second UEL. The counter must stop right after the first UEL
    // and leave the whole tail unread.
    const QByteArray tail = "@PJL EOJ\r\n" + Uel.toByteArray();
    for (const QByteArray& before : {QByteArray("A\fB"), Esc("%1BIN;PD10,10;")}) {
        SCOPED_TRACE(before.toStdString());
        const QByteArray bytes = before + Uel.toByteArray() + tail;
        const Outcome outcome = Count(Language::Pcl5, bytes, 2);
        EXPECT_EQ(outcome.part.why, QString());
        EXPECT_EQ(outcome.offset, before.size() + Uel.size());
        EXPECT_EQ(outcome.rest, tail);
        // The page the UEL ends is printed.
        EXPECT_EQ(outcome.part.pages, before.startsWith("A") ? 2 : 1);
        EXPECT_EQ(outcome.part.impressions, outcome.part.pages * 2);
    }
}

TEST(Pcl5, UelInsideDataIsNotOne)
{
    // The 9-byte raster block takes in the first UEL, which is nine bytes long, so that UEL is
    // data. The form feed then ends the page the raster row marked, and the second UEL stops the
    // count before "rest".
    const QByteArray bytes = Esc("*b9W") + Uel.toByteArray() + "\f" + Uel.toByteArray() + "rest";
    const Outcome outcome = Count(Language::Pcl5, bytes);
    EXPECT_EQ(outcome.part.pages, 1);
    EXPECT_EQ(outcome.rest, "rest");
}

TEST(Pcl5, TruncatedDataBlock)
{
    // One block is declared at 100 bytes with only 3 present, and the other declares a byte count
    // too large for any integer. Both must read to the end and give the truncation reason.
    for (const QByteArray& bytes : {"A\f" + Esc("*b100W") + "abc", "A\f" + Esc("(s99999999999999999999W") + "abc"}) {
        SCOPED_TRACE(bytes.toStdString());
        const Outcome outcome = Count(Language::Pcl5, bytes);
        EXPECT_EQ(outcome.part.why, QStringLiteral("truncated PCL data block"));
        EXPECT_EQ(outcome.offset, bytes.size());
    }
}

TEST(Pcl5, BudgetRunsOut)
{
    // Two hundred bytes against a 50-byte budget; the reason must say the data was too large.
    const QByteArray bytes = QByteArray("A\f").repeated(100);
    const Outcome outcome = Count(Language::Pcl5, bytes, 1, 50);
    EXPECT_FALSE(outcome.part.why.isEmpty());
    EXPECT_TRUE(outcome.part.why.contains(QStringLiteral("larger than"))) << outcome.part.why.toStdString();
}

// Byte soup, mostly escape-sequence material: every count ends, having read
// everything, at a UEL, or at a data block that runs past the end.
TEST(Pcl5, HostileBytesEnd)
{
    // Escape appears three times in the pool so sequences start often. The fixed seed gives the
    // same 5000 inputs on every run.
    const char pool[] = "\x1b\x1b\x1b%&*()-+.0123456789bWVXpEABl\f;PGLBDTPE\"";
    quint32 seed = 12345;
    for (int round = 0; round < 5000; ++round) {
        QByteArray bytes;
        for (int i = 0; i < 64; ++i) {
            seed = seed * 1103515245 + 12345;
            // When the top four bits of the seed are below 13, the byte comes from the pool,
            // otherwise it is an arbitrary byte, so about 13 in 16 bytes are sequence material.
            bytes.append((seed >> 28) < 13 ? pool[(seed >> 16) % (sizeof pool - 1)] : char(seed >> 8));
        }
        const Outcome outcome = Count(Language::Pcl5, bytes);
        SCOPED_TRACE(bytes.toHex().toStdString());
        // Copies are at least 1, so impressions can never fall below pages.
        EXPECT_GE(outcome.part.impressions, outcome.part.pages);
        if (outcome.part.why.isEmpty()) {
            // With no reason, the reader must have stopped either at the end or just after a UEL.
            // With a reason, it must be the truncation one and all bytes must have been read.
            EXPECT_TRUE(outcome.offset == bytes.size() || bytes.left(outcome.offset).endsWith(Uel));
        } else {
            EXPECT_EQ(outcome.part.why, QStringLiteral("truncated PCL data block"));
            EXPECT_EQ(outcome.offset, bytes.size());
        }
    }
}

// ----- PCL XL -----

// Assembles a PCL XL stream in either byte order.
class Xl {
public:
    explicit Xl(bool littleEndian)
        : m_little(littleEndian)
    {
        // The first character of the header line selects the byte order: ')' means little-endian
        // and '(' means big-endian. Every number written afterwards follows m_little.
        m_bytes = littleEndian ? ") HP-PCL XL;2;0;Comment test\n" : "( HP-PCL XL;2;0;Comment test\n";
    }

    Xl& raw(const QByteArray& bytes)
    {
        m_bytes += bytes;
        return *this;
    }
    // Each value helper writes a type tag and then the number in the stream's byte order.
    Xl& ubyte(int value)
    {
        return tag(0xc0).number(value, 1);
    }
    Xl& uint16(int value)
    {
        return tag(0xc1).number(value, 2);
    }
    Xl& sint16(int value)
    {
        // The qint16 to quint16 cast keeps the two's-complement bits, so -2 is written as 0xfffe.
        return tag(0xc3).number(quint16(qint16(value)), 2);
    }
    Xl& real32()
    {
        // Always the same four-byte value. It exists only so a case can give PageCopies a value
        // that is not an integer.
        return tag(0xc5).number(0x3f800000, 4);
    }
    Xl& attribute(int id)
    {
        return tag(0xf8).number(id, 1);
    }
    Xl& attribute16(int id)
    {
        return tag(0xf9).number(id, 2);
    }
    Xl& op(int code)
    {
        return tag(code);
    }
    // A four-byte length and then the bytes.
    Xl& data(const QByteArray& bytes)
    {
        tag(0xfa).number(bytes.size(), 4);
        return raw(bytes);
    }
    // The length takes a single byte, so only blocks of up to 255 bytes are described correctly.
    Xl& shortData(const QByteArray& bytes)
    {
        tag(0xfb).number(bytes.size(), 1);
        return raw(bytes);
    }
    Xl& tag(int value)
    {
        m_bytes += char(value);
        return *this;
    }
    // Writes the low size bytes of value. For example, 600 in two bytes is written 58 02
    // little-endian and 02 58 big-endian.
    Xl& number(quint64 value, int size)
    {
        for (int i = 0; i < size; ++i) {
            const int shift = 8 * (m_little ? i : size - 1 - i);
            m_bytes += char(value >> shift);
        }
        return *this;
    }

    // A session with its usual attributes.
    Xl& beginSession()
    {
        tag(0xd1).number(600, 2).number(600, 2).attribute(0x89); // UnitsPerMeasure
        ubyte(0).attribute(0x86); // Measure
        return op(0x41);
    }
    Xl& beginPage()
    {
        ubyte(0).attribute(0x28); // Orientation
        ubyte(2).attribute(0x25); // MediaSize
        return op(0x43);
    }
    // Something drawn, with values that hold the byte of EndPage.
    Xl& draw()
    {
        tag(0xd3).number(0x44, 2).number(0x4444, 2).attribute(0x4c).op(0x6b); // SetCursor
        tag(0xe1).number(0x44, 2).number(0x44, 2).number(0x4444, 2).number(0x44, 2).attribute(0x42).op(0x81);
        return *this;
    }
    Xl& endPage()
    {
        return op(0x44);
    }
    // Puts PageCopies on the EndPage operator as a uint16 attribute. This is the form the
    // Ghostscript test counts in its output.
    Xl& endPage(int copies)
    {
        return uint16(copies).attribute(0x31).op(0x44);
    }
    // A page with something drawn on it, ended without PageCopies, so the copies argument applies.
    Xl& page()
    {
        return beginPage().draw().endPage();
    }
    Xl& endSession()
    {
        return op(0x42);
    }

    QByteArray bytes() const
    {
        return m_bytes;
    }
    qsizetype size() const
    {
        return m_bytes.size();
    }

private:
    bool m_little;
    QByteArray m_bytes;
};

// build appends a case's operators to a stream that already has its header. copies is passed to
// the counter.
struct XlCase {
    const char* name;
    std::function<void(Xl&)> build;
    int copies;
    qint64 pages;
    qint64 impressions;
    // Empty: counted; otherwise the start of the reason.
    const char* why = "";
};

std::ostream& operator<<(std::ostream& out, const XlCase& c)
{
    return out << c.name;
}

// Three hundred bytes equal to EndPage, placed inside data blocks and arrays. A counter that
// merely scanned for that byte would find pages that are not there.
const QByteArray EndPages(300, char(0x44));

// Example: "PageCopies as ubyte and uint16" is run with a copies argument of 3. The pages carry 2,
// 300 and nothing, giving 2 + 300 + 3. In "PageCopies belongs to its operator", the value 5
// belongs once to BeginPage and once to another operator, so neither EndPage has one and both
// pages use 2, giving 4.
const XlCase XlCases[] = {
    {"pages without PageCopies", [](Xl& x) { x.beginSession().page().page().endSession(); }, 1, 2, 2},
    {"copies argument", [](Xl& x) { x.beginSession().page().page().endSession(); }, 3, 2, 6},
    {"copies argument below 1", [](Xl& x) { x.beginSession().page().endSession(); }, -4, 1, 1},
    {"PageCopies as ubyte and uint16",
        [](Xl& x) {
            x.beginSession();
            x.beginPage().draw().ubyte(2).attribute(0x31).endPage();
            x.beginPage().draw().endPage(300);
            x.beginPage().draw().endPage();
            x.endSession();
        },
        3, 3, 2 + 300 + 3},
    {"PageCopies with a two-byte attribute id",
        [](Xl& x) { x.beginSession().beginPage().uint16(7).attribute16(0x31).endPage().endSession(); }, 1, 1, 7},
    {"PageCopies 0, negative and above 999",
        [](Xl& x) {
            x.beginSession();
            x.beginPage().ubyte(0).attribute(0x31).endPage();
            x.beginPage().sint16(-2).attribute(0x31).endPage();
            x.beginPage().endPage(5000);
            x.endSession();
        },
        1, 3, 1 + 1 + 999},
    {"PageCopies belongs to its operator",
        [](Xl& x) {
            x.beginSession();
            x.ubyte(0).attribute(0x28).ubyte(5).attribute(0x31).op(0x43).draw().endPage();
            x.beginPage().ubyte(5).attribute(0x31).op(0x6b).endPage();
            x.endSession();
        },
        2, 2, 4},
    {"a value that is not an integer",
        [](Xl& x) { x.beginSession().beginPage().real32().attribute(0x31).endPage().endSession(); }, 2, 1, 2},
    {"data blocks holding EndPage bytes",
        [](Xl& x) {
            x.beginSession().beginPage();
            x.op(0xb0).data(EndPages + Uel.toByteArray() + "\x1b").op(0xb2);
            x.op(0xb0).shortData(QByteArray(200, char(0x44))).op(0xb2);
            x.op(0xb0).data({}).shortData({}).op(0xb2);
            x.endPage().endSession();
        },
        1, 1, 1},
    {"arrays holding EndPage bytes",
        [](Xl& x) {
            x.beginSession().beginPage();
            x.tag(0xc8).ubyte(5).raw(QByteArray(5, char(0x44))).attribute(0xa3);
            x.tag(0xc9).uint16(300).raw(QByteArray(600, char(0x44))).attribute(0xa3);
            x.tag(0xcd).ubyte(2).raw(QByteArray(8, char(0x44))).attribute(0xa3);
            x.tag(0xcc).uint16(0).attribute(0xa3).op(0x6a);
            x.endPage().endSession();
        },
        1, 1, 1},
    {"xy and box values of every size",
        [](Xl& x) {
            x.beginSession().beginPage();
            const std::pair<int, int> sizes[] = {{0xd0, 2}, {0xd1, 4}, {0xd2, 8}, {0xd3, 4}, {0xd4, 8}, {0xd5, 8},
                {0xe0, 4}, {0xe1, 8}, {0xe2, 16}, {0xe3, 8}, {0xe4, 16}, {0xe5, 16}};
            for (const auto& [tag, size] : sizes)
                x.tag(tag).raw(QByteArray(size, char(0x44))).attribute(0x4c);
            x.op(0x6b);
            x.endPage().endSession();
        },
        1, 1, 1},
    {"whitespace between tags",
        [](Xl& x) {
            x.raw(Bytes({0x00, 0x09, 0x0a, 0x0d, 0x20})).beginSession().raw(" \n").page().raw("\r\n").endSession();
        },
        1, 1, 1},
    {"ends at the end of the data between pages", [](Xl& x) { x.beginSession().page(); }, 1, 1, 1},
    {"unknown tag", [](Xl& x) { x.beginSession().page().tag(0xc6).page(); }, 1, 1, 1, "unknown PCL XL tag 0xc6"},
    {"byte below the operators", [](Xl& x) { x.beginSession().page().tag(0x30); }, 1, 1, 1, "unknown PCL XL tag 0x30"},
    {"array without a length", [](Xl& x) { x.beginSession().beginPage().tag(0xc8).tag(0xc3); }, 1, 0, 0,
        "PCL XL array without a length"},
    {"escape that is no UEL", [](Xl& x) { x.beginSession().page().raw(Esc("E")); }, 1, 1, 1,
        "escape sequence inside PCL XL"},
    {"truncated data block", [](Xl& x) { x.beginSession().page().beginPage().tag(0xfa).number(1000, 4).raw("abc"); }, 1,
        1, 1, "truncated PCL XL data block"},
    {"truncated value", [](Xl& x) { x.beginSession().page().tag(0xc1).raw("\x01"); }, 1, 1, 1,
        "truncated PCL XL data block"},
    {"truncated array", [](Xl& x) { x.beginSession().page().tag(0xc9).uint16(4).raw("\x01\x02\x03"); }, 1, 1, 1,
        "truncated PCL XL data block"},
    {"truncated attribute id", [](Xl& x) { x.beginSession().page().ubyte(1).tag(0xf9).raw("\x01"); }, 1, 1, 1,
        "truncated PCL XL data block"},
    {"ends inside a page", [](Xl& x) { x.beginSession().page().beginPage().draw(); }, 1, 1, 1,
        "PCL XL data ends inside a page"},
};

// Every case is paired with a byte order, so each runs once little-endian and once big-endian.
class XlTable : public ::testing::TestWithParam<std::tuple<XlCase, bool>> { };

TEST_P(XlTable, Counts)
{
    const auto& [c, littleEndian] = GetParam();
    Xl stream(littleEndian);
    c.build(stream);
    const QByteArray bytes = stream.bytes();
    const Outcome outcome = Count(Language::PclXl, bytes, c.copies);
    // An empty expected reason requires a clean count read to the end. Otherwise only the start of
    // the reason is checked, while pages and impressions still must match what ended before the
    // fault.
    if (*c.why == 0) {
        EXPECT_EQ(outcome.part.why, QString());
        EXPECT_EQ(outcome.offset, bytes.size());
    } else {
        EXPECT_TRUE(outcome.part.why.startsWith(QLatin1StringView(c.why))) << outcome.part.why.toStdString();
    }
    EXPECT_EQ(outcome.part.pages, c.pages);
    EXPECT_EQ(outcome.part.impressions, c.impressions);
}

INSTANTIATE_TEST_SUITE_P(
    PclXl, XlTable, ::testing::Combine(::testing::ValuesIn(XlCases), ::testing::Bool()), [](const auto& test) {
        // The suffix keeps the two byte-order runs of a case apart.
        return TestName(std::get<0>(test.param).name) + (std::get<1>(test.param) ? "_little" : "_big");
    });

TEST(PclXl, StopsRightAfterTheUel)
{
    for (const bool littleEndian : {true, false}) {
        const QByteArray tail = "@PJL EOJ\n";
        Xl stream(littleEndian);
        stream.beginSession().page().page().endSession().raw(Uel.toByteArray());
        const QByteArray before = stream.bytes();
        // A copies argument of 4 over two pages gives 8 impressions. The offset must be exactly
        // the end of the UEL, leaving the PJL line unread.
        const Outcome outcome = Count(Language::PclXl, before + tail, 4);
        EXPECT_EQ(outcome.part.why, QString());
        EXPECT_EQ(outcome.part.pages, 2);
        EXPECT_EQ(outcome.part.impressions, 8);
        EXPECT_EQ(outcome.offset, before.size());
        EXPECT_EQ(outcome.rest, tail);
    }
}

// A stream cut anywhere: everything is read, the pages ended so far count,
// and a cut inside a page says so.
TEST(PclXl, CutAnywhere)
{
    for (const bool littleEndian : {true, false}) {
        Xl stream(littleEndian);
        stream.beginSession();
        // Each pair holds the stream size just after BeginPage and just after EndPage, which are
        // used below to work out what each cut should count.
        QList<std::pair<qsizetype, qsizetype>> pages; // after BeginPage, after EndPage
        for (int i = 0; i < 2; ++i) {
            stream.beginPage();
            const qsizetype begun = stream.size();
            // A data block of EndPage bytes sits inside each page, so many cuts land within it.
            // endPage(2) makes every ended page worth two impressions.
            stream.op(0xb0).data(EndPages).draw().endPage(2);
            pages.append({begun, stream.size()});
        }
        stream.endSession();
        const QByteArray bytes = stream.bytes();
        // Tries every prefix, from no bytes at all to the whole stream.
        for (qsizetype cut = 0; cut <= bytes.size(); ++cut) {
            SCOPED_TRACE(cut);
            const Outcome outcome = Count(Language::PclXl, bytes.first(cut));
            qint64 ended = 0;
            bool inside = false;
            for (const auto& [begun, end] : pages) {
                // A page counts once its EndPage lies fully within the cut. A cut between
                // BeginPage and EndPage must give a reason; cuts elsewhere may or may not.
                ended += cut >= end ? 1 : 0;
                inside = inside || (cut >= begun && cut < end);
            }
            EXPECT_EQ(outcome.offset, cut);
            EXPECT_EQ(outcome.part.pages, ended);
            EXPECT_EQ(outcome.part.impressions, 2 * ended);
            if (inside) {
                EXPECT_FALSE(outcome.part.why.isEmpty());
            }
        }
    }
}

TEST(PclXl, StreamHeader)
{
    // ASCII binding is refused by name. A header with no line end at all is reported as truncated,
    // while a long line with no line end gives its own reason before the line feed is reached.
    const struct {
        QByteArray bytes;
        QString why;
    } cases[] = {
        {"' HP-PCL XL;2;0\n", QStringLiteral("PCL XL in ASCII binding is not supported")},
        {"", QStringLiteral("no PCL XL stream header")},
        {"@PJL\n", QStringLiteral("no PCL XL stream header")},
        {") HP-PCL 5\n", QStringLiteral("no PCL XL stream header")},
        {") HP-PCL XL;2;0", QStringLiteral("truncated PCL XL stream header")},
        {") HP-PCL XL;2;0" + QByteArray(2000, 'x') + "\n", QStringLiteral("PCL XL stream header has no line end")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.left(40).toStdString());
        const Outcome outcome = Count(Language::PclXl, c.bytes);
        EXPECT_EQ(outcome.part.why, c.why);
        EXPECT_EQ(outcome.part.pages, 0);
    }
    // Ghostscript's header line ends in a NUL before the line feed.
    const QByteArray withNul = QByteArray(") HP-PCL XL;1;1;Comment\0\n", 25) + Bytes({0x43, 0x44});
    const Outcome outcome = Count(Language::PclXl, withNul);
    EXPECT_EQ(outcome.part.why, QString());
    EXPECT_EQ(outcome.part.pages, 1);
}

TEST(PclXl, BudgetRunsOut)
{
    Xl stream(true);
    stream.beginSession();
    for (int i = 0; i < 50; ++i)
        stream.page();
    // Fifty pages against a 200-byte budget; the reason must say the data was too large.
    const Outcome outcome = Count(Language::PclXl, stream.bytes(), 1, 200);
    EXPECT_TRUE(outcome.part.why.contains(QStringLiteral("larger than"))) << outcome.part.why.toStdString();
}

// ----- Files Ghostscript makes -----

// Ghostscript's PCL devices, from the shared seven-page source.
class Ghostscript : public ::testing::Test {
protected:
    static constexpr qint64 Pages = PrintFiles::SourcePages;

    // Renders at 150 dpi and passes NumCopies only when more than one copy is wanted. The output
    // is named by device and copies, for example "ljet4-2.out". On failure it records the error
    // and returns an empty array, which the caller's ASSERT_FALSE turns into a stop.
    static QByteArray convert(const QString& device, int copies)
    {
        QStringList extra{QStringLiteral("-r150")};
        if (copies > 1)
            extra << QStringLiteral("-dNumCopies=%1").arg(copies);
        const QString path
            = PrintFiles::shared().make(device, QStringLiteral("%1-%2.out").arg(device).arg(copies), extra);
        QFile file(path);
        if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
            ADD_FAILURE() << "no output from gs: " << PrintFiles::shared().error().toStdString();
            return {};
        }
        return file.readAll();
    }
};

TEST_F(Ghostscript, Pcl5)
{
    for (const int copies : {1, 2}) {
        SCOPED_TRACE(copies);
        const QByteArray bytes = convert(QStringLiteral("ljet4"), copies);
        ASSERT_FALSE(bytes.isEmpty());
        // The copies go into the file as ESC &l#X on every page.
        EXPECT_EQ(bytes.count(Esc("&l") + QByteArray::number(copies) + "X"), Pages);
        const Outcome outcome = Count(Language::Pcl5, bytes);
        EXPECT_EQ(outcome.part.why, QString());
        EXPECT_EQ(outcome.part.pages, Pages);
        EXPECT_EQ(outcome.part.impressions, Pages * copies);
        EXPECT_EQ(outcome.offset, bytes.size());
    }
}

TEST_F(Ghostscript, PclXl)
{
    for (const QString& device : {QStringLiteral("pxlmono"), QStringLiteral("pxlcolor")}) {
        for (const int copies : {1, 2}) {
            SCOPED_TRACE(device.toStdString() + " " + std::to_string(copies));
            const QByteArray bytes = convert(device, copies);
            ASSERT_FALSE(bytes.isEmpty());
            // Ghostscript wraps the stream in PJL; the count starts after it.
            const QByteArray enter = "@PJL ENTER LANGUAGE = PCLXL\n";
            const qsizetype start = bytes.indexOf(enter);
            ASSERT_GE(start, 0);
            const QByteArray stream = bytes.mid(start + enter.size());
            // The copies go into the file as PageCopies on every EndPage
            // (uint16 attribute 0x31 right before 0x44).
            EXPECT_EQ(stream.count(Bytes({0xc1, copies, 0x00, 0xf8, 0x31, 0x44})), Pages);
            const Outcome outcome = Count(Language::PclXl, stream);
            EXPECT_EQ(outcome.part.why, QString());
            EXPECT_EQ(outcome.part.pages, Pages);
            EXPECT_EQ(outcome.part.impressions, Pages * copies);
            // It ends with a UEL, right after which the count stops.
            EXPECT_TRUE(stream.endsWith(Uel.toByteArray()));
            // The offset equals the stream size because the final UEL is the last thing in the
            // stream and the counter stops right after it.
            EXPECT_EQ(outcome.offset, stream.size());
        }
    }
}

} // namespace
