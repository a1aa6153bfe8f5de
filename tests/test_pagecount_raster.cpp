/*
 * Builds CUPS/PWG raster and Apple raster streams byte by byte, then checks what CountRaster and
 * CountAppleRaster make of them. Each stream is fed through a Reader over a QBuffer, a QFile or a
 * ForwardBytes, and CountDevice records the resulting Part and where the reader stopped. Check
 * runs a table of Case rows and compares pages, impressions and the reason string. For a
 * successful count it also requires that the whole stream was read. A built-in coder, Coded,
 * writes line groups and pixel runs. The GhostscriptRaster fixture repeats the checks on files
 * that gs writes from a shared source.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QTemporaryDir>

#include "pagecount/formats.h"
#include "pagecount/reader.h"
#include "tests/support/printfiles.h"

using namespace corvessa::pagecount;
using corvessa::test::ForwardBytes;
using corvessa::test::PrintFiles;

namespace {

// Page header fields as the streams lay them out.
constexpr qsizetype NumCopiesAt = 340;
// Offsets count from the start of each page header, not from the stream; the sync word appears
// only once, before the first header.
constexpr qsizetype HeightAt = 376;
constexpr qsizetype BitsPerColorAt = 384;
constexpr qsizetype BitsPerPixelAt = 388;
constexpr qsizetype BytesPerLineAt = 392;
constexpr qsizetype ColorOrderAt = 396;
constexpr qsizetype ColorSpaceAt = 400;
// 420 is exactly the length of a version 1 header, so this field lies just past it, and Header
// writes it only for later versions.
constexpr qsizetype NumColorsAt = 420;

// Values written at ColorOrderAt; 0, the Page default, is neither of these, and 3 is refused as a
// bad header in BrokenStreams.
constexpr quint32 Banded = 1;
constexpr quint32 Planar = 2;

// A page of CUPS or PWG raster: its header fields, and its bitmap as it goes
// into the stream (raw or coded, to suit the version).
struct Page {
    // The defaults give one colour at 8 bits and two lines of four bytes, so a raw bitmap for a
    // default page is 8 bytes.
    quint32 copies = 1;
    quint32 height = 2;
    quint32 bitsPerColor = 8;
    quint32 bitsPerPixel = 8;
    quint32 bytesPerLine = 4;
    quint32 order = 0;
    quint32 colorSpace = 0;
    quint32 colors = 1;
    QByteArray bitmap;
};

// Bytes written out, NULs included.
template <qsizetype N> QByteArray Bytes(const char (&bytes)[N])
{
    // N includes the literal's terminating NUL, which is dropped, while embedded NULs stay; for
    // example, Bytes("\x00\x80") is 2 bytes, where QByteArray(const char*) would stop at the first
    // NUL.
    return QByteArray(bytes, N - 1);
}

void Put32(QByteArray& to, qsizetype at, quint32 value, bool bigEndian)
{
    for (int i = 0; i < 4; ++i) {
        // For example, 0x01020304 is written as 01 02 03 04 in big-endian order and as 04 03 02 01
        // in little-endian order; the array must already hold at + 4 bytes.
        const int shift = bigEndian ? 24 - 8 * i : 8 * i;
        to[at + i] = char((value >> shift) & 0xff);
    }
}

bool IsVersion1(QByteArrayView sync)
{
    // Version 1 sync word in either byte order; the reversed spelling marks a little-endian
    // stream.
    return sync == "RaSt" || sync == "tSaR";
}

QByteArray Header(QByteArrayView sync, const Page& page)
{
    // Big-endian sync words start with 'R', and reversed ones end with it, so the first byte alone
    // picks the byte order.
    const bool big = sync.front() == 'R';
    // The header is zero-filled, so every field not written below reads as 0.
    QByteArray header(IsVersion1(sync) ? 420 : 1796, '\0');
    Put32(header, NumCopiesAt, page.copies, big);
    Put32(header, HeightAt, page.height, big);
    Put32(header, BitsPerColorAt, page.bitsPerColor, big);
    Put32(header, BitsPerPixelAt, page.bitsPerPixel, big);
    Put32(header, BytesPerLineAt, page.bytesPerLine, big);
    Put32(header, ColorOrderAt, page.order, big);
    Put32(header, ColorSpaceAt, page.colorSpace, big);
    if (!IsVersion1(sync))
        Put32(header, NumColorsAt, page.colors, big);
    return header;
}

QByteArray Stream(QByteArrayView sync, const QList<Page>& pages)
{
    // The sync word goes out once, then each header is followed directly by its bitmap; an empty
    // list gives just the sync word.
    QByteArray out = sync.toByteArray();
    for (const Page& page : pages)
        out += Header(sync, page) + page.bitmap;
    return out;
}

// Raw bitmap bytes full of sync words, which a counter must not look at.
QByteArray Raw(qsizetype size)
{
    QByteArray bytes;
    while (bytes.size() < size)
        bytes += "RaS2tSaRUNIRAST";
    bytes.truncate(size);
    return bytes;
}

// Codes lines as a writer does: equal neighbouring lines share a group, and
// runs of equal pixels are repeated, the others given literally.
QByteArray Coded(const QList<QByteArray>& lines, int pixel)
{
    QByteArray out;
    for (qsizetype i = 0; i < lines.size();) {
        qsizetype same = 1;
        // Equal neighbouring lines share one group byte holding their count minus 1, so a group
        // covers at most 256 lines.
        while (i + same < lines.size() && same < 256 && lines[i + same] == lines[i])
            ++same;
        out += char(same - 1);
        const QByteArray& line = lines[i];
        const qsizetype count = line.size() / pixel;
        // pixel is bytes per pixel; at(n) returns the nth pixel of the line.
        const auto at = [&](qsizetype n) { return line.mid(n * pixel, pixel); };
        for (qsizetype n = 0; n < count;) {
            qsizetype run = 1;
            // A repeat covers up to 128 pixels and is written as run - 1 followed by the pixel
            // once; for example, "\x05\x05\x05\x05" becomes 03 05.
            while (n + run < count && run < 128 && at(n + run) == at(n))
                ++run;
            if (run > 1) {
                out += char(run - 1) + at(n);
                n += run;
                continue;
            }
            // A lone pixel is a repeat of one: 256 has no code.
            qsizetype literal = 1;
            // A literal grows until the next pixel starts a pair of equal pixels, which is left
            // for a repeat; it holds at most 128 pixels.
            while (n + literal < count && literal < 128
                && !(n + literal + 1 < count && at(n + literal) == at(n + literal + 1)))
                ++literal;
            // 257 - literal gives 255 for two pixels down to 129 for 128, so code 128 is never
            // written; for example, "\x01\x02\x03\x04" becomes FD 01 02 03 04.
            out += (literal == 1 ? char(0) : char(257 - literal)) + line.mid(n * pixel, literal * pixel);
            n += literal;
        }
        i += same;
    }
    return out;
}

// A gray page of two lines of four bytes, coded or raw.
Page Gray(quint32 copies, bool coded)
{
    Page page;
    page.copies = copies;
    // The coded bitmap is 00 FD 01 02 03 04 00 03 05, 9 bytes, and BrokenStreams cuts it at those
    // byte counts; the raw one fills 2 lines of 4 bytes.
    page.bitmap = coded ? Coded({"\x01\x02\x03\x04", "\x05\x05\x05\x05"}, 1) : QByteArray("abcdefgh");
    return page;
}

struct Result {
    Part part;
    qint64 offset = 0; // where the reader stood at the end
};

enum class Kind { Raster, Apple };

// maxBytes defaults to 1 << 30, well above the synthetic streams; the reader's offset is read only
// after the count has finished.
Result CountDevice(QIODevice& device, Kind kind, int copies, qint64 maxBytes = 1 << 30)
{
    QElapsedTimer timer;
    timer.start();
    Reader reader(device, maxBytes, 10000, timer);
    Result result;
    result.part = kind == Kind::Apple ? CountAppleRaster(reader, copies) : CountRaster(reader, copies);
    result.offset = reader.offset();
    return result;
}

Result Count(const QByteArray& bytes, Kind kind, int copies = 1)
{
    // QBuffer takes a non-const QByteArray*, hence the copy; the buffer lives only until the count
    // returns.
    QByteArray data = bytes;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    return CountDevice(buffer, kind, copies);
}

// copies is the caller's default passed to the counter; an empty why means the count is expected
// to succeed.
struct Case {
    QByteArray name;
    QByteArray stream;
    int copies;
    qint64 pages;
    qint64 impressions;
    const char* why;
};

void Check(const QList<Case>& cases, Kind kind)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.constData());
        const Result result = Count(c.stream, kind, c.copies);
        EXPECT_EQ(result.part.why.toStdString(), c.why);
        EXPECT_EQ(result.part.pages, c.pages);
        EXPECT_EQ(result.part.impressions, c.impressions);
        // A whole stream is read to its end: a parse that lost its way
        // would stop short or fail.
        if (result.part.why.isEmpty())
            EXPECT_EQ(result.offset, c.stream.size());
        else
            EXPECT_LE(result.offset, c.stream.size());
    }
}

TEST(PageCountRaster, CopiesInEveryVersionAndByteOrder)
{
    QList<Case> cases;
    for (const char* sync : {"RaSt", "tSaR", "RaS2", "2SaR", "RaS3", "3SaR"}) {
        // Only version 2 streams are coded; versions 1 and 3 carry raw bitmaps.
        const bool coded = sync[3] == '2' || sync[0] == '2';
        const QByteArray name = QByteArray(sync) + ": ";
        // NumCopies 0 in the header falls back to the caller's 3, so 2 pages give 6 impressions.
        cases.append({name + "NumCopies 0", Stream(sync, {Gray(0, coded), Gray(0, coded)}), 3, 2, 6, ""});
        cases.append({name + "NumCopies 2", Stream(sync, {Gray(2, coded), Gray(2, coded)}), 1, 2, 4, ""});
        // Each page counts its own copies: 1 + 3 + (0, so the default 2) = 6.
        cases.append(
            {name + "copies by page", Stream(sync, {Gray(1, coded), Gray(3, coded), Gray(0, coded)}), 2, 3, 6, ""});
        // 5000 copies in a header count as 999 impressions.
        cases.append({name + "NumCopies capped", Stream(sync, {Gray(5000, coded)}), 1, 1, 999, ""});
        // With 0 in the header and a default of 0 or below, each page still counts once.
        cases.append({name + "default 0", Stream(sync, {Gray(0, coded)}), 0, 1, 1, ""});
        cases.append({name + "default negative", Stream(sync, {Gray(0, coded)}), -4, 1, 1, ""});
        cases.append({name + "sync word only", Stream(sync, {}), 1, 0, 0, "no pages"});
    }
    Check(cases, Kind::Raster);
}

TEST(PageCountRaster, CodedRuns)
{
    // A line of bytes that look like a page header, sync words included.
    Page headerLike;
    headerLike.bitsPerPixel = 8;
    headerLike.bytesPerLine = 1800;
    headerLike.height = 3;
    // The sync word plus a full 1796-byte version 2 header, padded with zeros and cut to one
    // 1800-byte line.
    const QByteArray fake = ("RaS2" + Header("RaS2", Gray(7, true)) + QByteArray(1800, '\0')).left(1800);
    headerLike.bitmap = Coded({fake, Raw(1800), fake}, 1);

    // 128 blanks the rest of the line: read as 129 literal pixels, it would
    // swallow the next page's header.
    Page blank;
    blank.bytesPerLine = 6;
    blank.height = 3;
    // 01 makes one group of two lines, FE is a literal of three bytes "abc", and 80 fills the
    // remaining three; then 00 and 80 make the third line.
    blank.bitmap = Bytes("\x01\xfe"
                         "abc\x80"
                         "\x00\x80");

    // A repeat run past the line's end stops there; the next byte starts a group.
    Page longRepeat;
    // 09 asks for ten x's on a 4-byte line; 00 03 y then gives four y's for the second of the
    // default two lines.
    longRepeat.bitmap = Bytes("\x00\x09x"
                              "\x00\x03y");
    // So does a literal run: only what fits the line is taken.
    Page longLiteral;
    longLiteral.height = 1;
    // F7 is a literal of 257 - 247 = 10 pixels; the single line holds four, and the next page's
    // header follows at once.
    longLiteral.bitmap = Bytes("\x00\xf7"
                               "abcd");

    // 24-bit pixels: runs count three bytes a pixel.
    Page rgb;
    rgb.bitsPerPixel = 24;
    rgb.bytesPerLine = 6;
    // A line is two 3-byte pixels: 01 repeats RGB twice, and FF is a literal of two pixels, six
    // bytes.
    rgb.bitmap = Bytes("\x00\x01RGB"
                       "\x00\xff"
                       "RGBrgb");

    // Banded colours: runs count one colour (a byte), not a pixel.
    Page banded;
    banded.order = Banded;
    banded.bitsPerPixel = 24;
    banded.bytesPerLine = 6;
    // 01 covers both lines, and 05 repeats z six times, exactly one 6-byte line; counted as 3-byte
    // pixels, it would be 18 bytes.
    banded.bitmap = Bytes("\x01\x05z");

    // Planar: one line a colour, three colours a line.
    Page planar;
    planar.order = Planar;
    planar.colors = 3;
    // 3 colours × 2 lines gives six coded lines of four bytes, each in its own group because no
    // two are equal.
    planar.bitmap = Coded({"aaaa", "bbbb", "cccc", "dddd", "eeee", "ffff"}, 1);

    // A group standing for more lines than are left ends the page there.
    Page longGroup;
    // 09 claims ten lines on a two-line page; 03 q fills one 4-byte line before the page is cut
    // short.
    longGroup.bitmap = Bytes("\x09\x03q");

    // Every row expects the following page to be counted in full, which holds only if the first
    // page ended at its last coded byte.
    Check(
        {
            {"header-like literal", Stream("RaS2", {headerLike, Gray(2, true)}), 1, 2, 3, ""},
            {"128 fills the line", Stream("RaS2", {blank, Gray(1, true)}), 1, 2, 2, ""},
            {"repeat past the line", Stream("2SaR", {longRepeat, Gray(1, true)}), 1, 2, 2, ""},
            {"literal past the line", Stream("RaS2", {longLiteral, Gray(1, true)}), 1, 2, 2, ""},
            {"24-bit pixels", Stream("RaS2", {rgb, rgb}), 1, 2, 2, ""},
            {"banded", Stream("RaS2", {banded, Gray(1, true)}), 1, 2, 2, ""},
            {"planar", Stream("2SaR", {planar, Gray(1, true)}), 1, 2, 2, ""},
            {"group past the page", Stream("RaS2", {longGroup, Gray(1, true)}), 1, 2, 2, ""},
        },
        Kind::Raster);
}

TEST(PageCountRaster, UncompressedLayouts)
{
    Page planar;
    planar.order = Planar;
    planar.colors = 3;
    // 3 colours × 2 lines × 4 bytes = 24 raw bytes.
    planar.bitmap = Raw(24);

    // Version 1 headers carry no colour count: the colour space gives it.
    Page planarRgb = planar;
    // Colour space 1 on a version 1 header gives the same 24 bytes, consistent with three colours.
    planarRgb.colorSpace = 1;
    Page planarCmyk = planar;
    planarCmyk.colors = 0;
    planarCmyk.colorSpace = 6;
    // A colour count of 0 in a version 3 header leaves it to colour space 6: 32 bytes = 4 colours
    // × 2 × 4.
    planarCmyk.bitmap = Raw(32);
    Page planarUnknown = planar;
    // Colour space 99 on version 1 gives no colour count, so the header is refused.
    planarUnknown.colorSpace = 99;

    Page banded;
    banded.order = Banded;
    banded.bitsPerPixel = 24;
    banded.bytesPerLine = 12;
    // In banded order, one line's 12 bytes already span every colour, so 2 lines are 24 bytes.
    banded.bitmap = Raw(24);

    Check(
        {
            {"planar v3", Stream("RaS3", {planar, Gray(1, false)}), 1, 2, 2, ""},
            {"planar v1 RGB", Stream("tSaR", {planarRgb, Gray(1, false)}), 1, 2, 2, ""},
            {"planar v3 CMYK, no colour count", Stream("3SaR", {planarCmyk, Gray(1, false)}), 1, 2, 2, ""},
            {"planar v1, unknown colours", Stream("RaSt", {planarUnknown}), 1, 0, 0, "bad raster page header"},
            {"banded", Stream("RaSt", {banded, Gray(1, false)}), 1, 2, 2, ""},
        },
        Kind::Raster);
}

TEST(PageCountRaster, BrokenStreams)
{
    const QByteArray onePage = Stream("RaS2", {Gray(2, true)});
    const QByteArray twoRaw = Stream("RaSt", {Gray(2, false), Gray(2, false)});
    // Builds one version 3 page with a single field changed; each such row expects 0 pages.
    const auto bad = [](auto change) {
        Page page = Gray(1, false);
        change(page);
        return Stream("RaS3", {page});
    };

    // Absurd sizes: refused before any arithmetic could wrap.
    Page huge = Gray(1, false);
    // 0xffffffff × 0xfffffff0 is about 2^64, beyond qint64.
    huge.height = 0xffffffff;
    huge.bytesPerLine = 0xfffffff0;
    Page hugePlanar = huge;
    hugePlanar.order = Planar;
    // Fifteen planes multiply that again.
    hugePlanar.colors = 15;
    // Large but not absurd: the data ends long before.
    Page large = Gray(1, false);
    // 2^20 × 2^16 declares 2^36 bytes, which is not refused as too large; the data ends first, so
    // the page is truncated.
    large.height = 1 << 20;
    large.bytesPerLine = 1 << 16;
    large.bitmap = Raw(100);
    Page largeCoded = large;
    // One coded 65536-byte line; the remaining 2^20 - 1 lines are absent.
    largeCoded.bitmap = Coded({Raw(1 << 16)}, 1);

    // A cut after a whole page keeps that page's counts, so the truncated header row still has 1
    // page and 2 impressions, and huge raw counts its first page.
    Check(
        {
            {"unknown sync word", "RaSx" + onePage.mid(4), 1, 0, 0, "unknown raster version"},
            {"short sync word", "Ra", 1, 0, 0, "unknown raster version"},
            {"empty", "", 1, 0, 0, "unknown raster version"},
            {"truncated header", onePage + Header("RaS2", Gray(1, true)).left(100), 1, 1, 2, "truncated raster page"},
            {"truncated raw bitmap", twoRaw.chopped(3), 1, 1, 2, "truncated raster page"},
            {"truncated in a repeat run", onePage.chopped(1), 1, 0, 0, "truncated raster page"},
            {"truncated in a literal run", Stream("RaS2", {Gray(1, true), Gray(1, true)}).chopped(5), 1, 1, 1,
                "truncated raster page"},
            {"header without lines", Stream("RaS2", {Gray(1, true), Gray(1, true)}).chopped(9), 1, 1, 1,
                "truncated raster page"},
            {"bytes per line 0", bad([](Page& p) { p.bytesPerLine = 0; }), 1, 0, 0, "bad raster page header"},
            {"height 0", bad([](Page& p) { p.height = 0; }), 1, 0, 0, "bad raster page header"},
            {"bits per pixel 0", bad([](Page& p) { p.bitsPerPixel = 0; }), 1, 0, 0, "bad raster page header"},
            {"bits per pixel 248", bad([](Page& p) { p.bitsPerPixel = 248; }), 1, 0, 0, "bad raster page header"},
            {"line not whole pixels", bad([](Page& p) { p.bitsPerPixel = 24; }), 1, 0, 0, "bad raster page header"},
            {"banded, bits per colour 0", bad([](Page& p) {
                 p.order = Banded;
                 p.bitsPerColor = 0;
             }),
                1, 0, 0, "bad raster page header"},
            {"colour order 3", bad([](Page& p) { p.order = 3; }), 1, 0, 0, "bad raster page header"},
            {"planar, 16 colours", bad([](Page& p) {
                 p.order = Planar;
                 p.colors = 16;
             }),
                1, 0, 0, "bad raster page header"},
            {"huge raw", Stream("RaS3", {Gray(1, false), huge}), 1, 1, 1, "raster page too large"},
            {"huge coded", Stream("RaS2", {huge}), 1, 0, 0, "raster page too large"},
            {"huge planar", Stream("RaSt", {hugePlanar}), 1, 0, 0, "raster page too large"},
            {"large raw", Stream("3SaR", {large}), 1, 0, 0, "truncated raster page"},
            {"large coded", Stream("RaS2", {largeCoded}), 1, 0, 0, "truncated raster page"},
        },
        Kind::Raster);
}

// An Apple raster page: bits per pixel, width, height, and its coded lines.
QByteArray ApplePage(quint8 bitsPerPixel, quint32 width, quint32 height, const QByteArray& coded)
{
    // Page header of 32 bytes: bits per pixel in byte 0, then width at 12 and height at 16,
    // big-endian; 300 is written at 20 as is, and the rest stays zero.
    QByteArray header(32, '\0');
    header[0] = char(bitsPerPixel);
    Put32(header, 12, width, true);
    Put32(header, 16, height, true);
    Put32(header, 20, 300, true);
    return header + coded;
}

QByteArray AppleStream(quint32 declared, const QList<QByteArray>& pages)
{
    // The 8-byte magic is padded to 12, and the declared page count goes big-endian at 8; the
    // tests read 0 as unknown.
    QByteArray out = Bytes("UNIRAST\0");
    out.resize(12);
    Put32(out, 8, declared, true);
    for (const QByteArray& page : pages)
        out += page;
    return out;
}

TEST(PageCountRaster, AppleRaster)
{
    const QByteArray gray = ApplePage(8, 4, 2, Coded({"\x01\x02\x03\x04", "\x05\x05\x05\x05"}, 1));
    // Pixels are 3 bytes; the second and third lines are equal and share one group.
    const QByteArray rgb = ApplePage(24, 2, 3, Coded({"RGBrgb", "RGBRGB", "RGBRGB"}, 3));
    const QByteArray deep = ApplePage(64, 1, 1, Coded({"12345678"}, 8));
    // One bit a pixel, as Ghostscript writes: 20 pixels take 3 bytes.
    const QByteArray mono = ApplePage(1, 20, 2, Bytes("\x01\x02\xff"));
    // Lines that look like a file and a page header.
    const QByteArray fake = AppleStream(1, {ApplePage(8, 1, 1, Bytes("\x00\x00\x01"))});
    const QByteArray headerLike = ApplePage(8, 48, 2, Coded({(fake + fake + fake).left(48), Raw(48)}, 1));
    // 128 blanks the rest of the line.
    const QByteArray blank = ApplePage(8, 6, 2,
        Bytes("\x00\xfe"
              "abc\x80"
              "\x00\x80"));
    // Runs past the line's end stop there.
    const QByteArray longRuns = ApplePage(8, 4, 2,
        Bytes("\x00\x09x"
              "\x00\xf7"
              "abcd"));
    const auto bad = [](quint8 bits, quint32 width, quint32 height) {
        // Wraps one page of the given shape with three coded bytes, in a stream that declares one
        // page.
        return AppleStream(1, {ApplePage(bits, width, height, Bytes("\x00\x00\x00"))});
    };

    // Copies below 1 still count once, and fewer pages than declared is no error when the last
    // page is whole.
    Check(
        {
            {"declared count", AppleStream(2, {gray, gray}), 3, 2, 6, ""},
            {"unknown count", AppleStream(0, {gray, rgb, deep}), 1, 3, 3, ""},
            {"fewer than declared, whole", AppleStream(5, {gray, gray}), 1, 2, 2, ""},
            {"copies below 1", AppleStream(1, {gray}), 0, 1, 1, ""},
            {"one bit a pixel", AppleStream(2, {mono, mono}), 1, 2, 2, ""},
            {"header-like literal", AppleStream(2, {headerLike, gray}), 1, 2, 2, ""},
            {"128 fills the line", AppleStream(2, {blank, gray}), 1, 2, 2, ""},
            {"runs past the line", AppleStream(2, {longRuns, gray}), 1, 2, 2, ""},
            {"no pages", AppleStream(0, {}), 1, 0, 0, "no pages"},
            {"truncated page header", AppleStream(2, {gray, gray.left(20)}), 1, 1, 1, "truncated Apple raster page"},
            {"truncated lines", AppleStream(2, {gray, gray.chopped(1)}), 1, 1, 1, "truncated Apple raster page"},
            {"truncated file header", Bytes("UNIRAST\0"), 1, 0, 0, "truncated Apple raster header"},
            {"not Apple raster", "UNIRASX" + AppleStream(1, {gray}).mid(7), 1, 0, 0, "not Apple raster"},
            {"bits per pixel 0", bad(0, 4, 2), 1, 0, 0, "bad Apple raster page header"},
            {"bits per pixel 7", bad(7, 4, 2), 1, 0, 0, "bad Apple raster page header"},
            {"bits per pixel 72", bad(72, 4, 2), 1, 0, 0, "bad Apple raster page header"},
            {"width 0", bad(8, 0, 2), 1, 0, 0, "bad Apple raster page header"},
            {"height 0", bad(8, 4, 0), 1, 0, 0, "bad Apple raster page header"},
            {"huge", bad(64, 0xffffffff, 0xffffffff), 1, 0, 0, "Apple raster page too large"},
            {"large", bad(8, 1 << 16, 1 << 20), 1, 0, 0, "truncated Apple raster page"},
        },
        Kind::Apple);
}

TEST(PageCountRaster, BudgetEndsTheCount)
{
    // Each version 3 page is 1796 + 8 bytes, so the 5000-byte limit stops the count after a few of
    // the 20.
    const QByteArray raster = Stream("RaS3", QList<Page>(20, Gray(1, false)));
    const QByteArray apple = AppleStream(
        0, QList<QByteArray>(20, ApplePage(8, 512, 4, Coded({Raw(512), Raw(512), Raw(512), Raw(512)}, 1))));

    for (const auto& [bytes, kind] : {std::pair{raster, Kind::Raster}, std::pair{apple, Kind::Apple}}) {
        QByteArray data = bytes;
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QElapsedTimer timer;
        timer.start();
        Reader reader(buffer, 5000, 10000, timer);
        const Part part = kind == Kind::Apple ? CountAppleRaster(reader, 1) : CountRaster(reader, 1);
        // The reader stops as TooLarge, and the part carries its reason while keeping the pages
        // counted so far.
        EXPECT_EQ(reader.stop(), Reader::Stop::TooLarge);
        EXPECT_EQ(part.why.toStdString(), reader.stopReason().toStdString());
        EXPECT_GT(part.pages, 0);
        EXPECT_LT(part.pages, 20);
    }
}

// The same count whether the reader seeks through a file or reads a stream.
TEST(PageCountRaster, SeekableAndSequentialAgree)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Page big;
    big.copies = 2;
    big.height = 1000;
    big.bytesPerLine = 1000;
    // A whole raw page of 1,000,000 bytes, counted with copies 2.
    big.bitmap = Raw(1000 * 1000);
    Page large = Gray(1, false);
    large.height = 1 << 20;
    large.bytesPerLine = 1 << 16;
    // The header declares 2^36 bytes, but only 300000 follow, so skipping the page would run past
    // the end.
    large.bitmap = Raw(300000);
    // Expected pages: 3 whole; 1 when the second page is cut; 1 when large is truncated.
    const QList<std::pair<QByteArray, int>> streams = {
        {Stream("RaS3", {big, big, big}), 3},
        {Stream("tSaR", {big, big}).chopped(1000), 1},
        {Stream("RaSt", {big, large}), 1},
    };
    for (const auto& [bytes, pages] : streams) {
        // Each pass overwrites the same file, and Truncate drops any earlier, longer stream.
        const QString path = dir.filePath(QStringLiteral("page.ras"));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes);
        out.close();

        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const Result seeking = CountDevice(file, Kind::Raster, 1);
        // The same bytes go through ForwardBytes, and every result must match the QFile run,
        // offset included.
        ForwardBytes stream(bytes);
        const Result reading = CountDevice(stream, Kind::Raster, 1);

        EXPECT_EQ(seeking.part.pages, pages);
        EXPECT_EQ(seeking.part.pages, reading.part.pages);
        EXPECT_EQ(seeking.part.impressions, reading.part.impressions);
        EXPECT_EQ(seeking.part.why.toStdString(), reading.part.why.toStdString());
        EXPECT_EQ(seeking.offset, reading.offset);
        // Never skipped past the data.
        EXPECT_LE(seeking.offset, bytes.size());
        // The QFile's own position is checked as well as the reader's offset, so a seek beyond the
        // data is caught.
        EXPECT_LE(file.pos(), bytes.size());
    }
}

// Ghostscript's raster devices, from the shared seven-page source.
class GhostscriptRaster : public ::testing::Test {
protected:
    static constexpr qint64 Pages = PrintFiles::SourcePages;

    // The output file, or empty when gs lacks the device.
    static QString convert(const QString& device, const QStringList& extra = {})
    {
        // The output name joins the device and its extra arguments, so each set of arguments gets
        // its own file; -r100 always comes first.
        return PrintFiles::shared().make(device, device + extra.join(QString()) + QStringLiteral(".out"),
            QStringList{QStringLiteral("-r100")} + extra);
    }

    static QByteArray head(const QString& path)
    {
        QFile file(path);
        // Four bytes are enough for a raster sync word or "UNIR".
        return file.open(QIODevice::ReadOnly) ? file.read(4) : QByteArray();
    }

    static Result countFile(const QString& path, Kind kind, int copies = 1)
    {
        QFile file(path);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions
        // returning void.
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return CountDevice(file, kind, copies);
    }
};

TEST_F(GhostscriptRaster, EveryPage)
{
    struct Device {
        const char* name;
        Kind kind;
        QList<QByteArray> syncs; // what gs writes on either byte order
        // With 2 copies asked by default: gs writes NumCopies 1 in raster
        // headers, which then holds; Apple raster has no copies.
        qint64 impressions;
    };
    // Counted with copies 2: the raster headers carry 1, which wins, while Apple pages take the
    // default.
    const QList<Device> devices = {
        {"pwgraster", Kind::Raster, {"RaS2"}, Pages},
        // Version 3, uncompressed, in the machine's byte order.
        {"cups", Kind::Raster, {"RaS3", "3SaR"}, Pages},
        {"urf", Kind::Apple, {"UNIR"}, Pages * 2},
        {"appleraster", Kind::Apple, {"UNIR"}, Pages * 2},
    };
    for (const Device& device : devices) {
        SCOPED_TRACE(device.name);
        const QString path = convert(QString::fromLatin1(device.name));
        if (path.isEmpty() && QByteArrayView(device.name) == "appleraster")
            continue; // older versions lack it
        ASSERT_FALSE(path.isEmpty());
        EXPECT_TRUE(device.syncs.contains(head(path)));
        const Result result = countFile(path, device.kind, 2);
        EXPECT_EQ(result.part.why.toStdString(), "");
        EXPECT_EQ(result.part.pages, Pages);
        EXPECT_EQ(result.part.impressions, device.impressions);
        // A successful count reads the file to its last byte.
        EXPECT_EQ(result.offset, QFileInfo(path).size());

        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QByteArray data = file.readAll();
        ForwardBytes stream(data);
        const Result reading = CountDevice(stream, device.kind, 2);
        EXPECT_EQ(reading.part.pages, Pages);
        EXPECT_EQ(reading.part.impressions, device.impressions);
        EXPECT_EQ(reading.part.why.toStdString(), "");

        // Cut inside the last page: the others stand, and the reason says why.
        data.chop(50);
        // Recounted with the default copies of 1, from a QBuffer, after 50 bytes are cut off the
        // last page.
        const Result cut = Count(data, device.kind);
        EXPECT_EQ(cut.part.pages, Pages - 1);
        EXPECT_EQ(cut.part.why.toStdString(),
            device.kind == Kind::Apple ? "truncated Apple raster page" : "truncated raster page");
    }
}

// Ghostscript writes -dNumCopies into every page header of CUPS and PWG
// raster (pages are not repeated); Apple raster has no place for it.
TEST_F(GhostscriptRaster, NumCopies)
{
    const QStringList twice = {QStringLiteral("-dNumCopies=2")};
    // Raster headers carry 2, so impressions double; urf ignores the flag and counts once per
    // page.
    for (const auto& [device, kind, impressions] : {std::tuple{"pwgraster", Kind::Raster, Pages * 2},
             std::tuple{"cups", Kind::Raster, Pages * 2}, std::tuple{"urf", Kind::Apple, Pages}}) {
        SCOPED_TRACE(device);
        const QString path = convert(QString::fromLatin1(device), twice);
        ASSERT_FALSE(path.isEmpty());
        const Result result = countFile(path, kind);
        EXPECT_EQ(result.part.why.toStdString(), "");
        EXPECT_EQ(result.part.pages, Pages);
        EXPECT_EQ(result.part.impressions, impressions);
    }
}

} // namespace
