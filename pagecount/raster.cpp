#include <algorithm>
#include <array>

#include "pagecount/formats.h"
#include "pagecount/reader.h"

namespace corvessa::pagecount {

namespace {

// Byte offsets of the page header fields a count needs (unsigned 32-bit, in
// the stream's byte order).
constexpr qsizetype NumCopiesAt = 340;
constexpr qsizetype HeightAt = 376;
constexpr qsizetype BitsPerColorAt = 384;
constexpr qsizetype BitsPerPixelAt = 388;
constexpr qsizetype BytesPerLineAt = 392;
constexpr qsizetype ColorOrderAt = 396;
constexpr qsizetype ColorSpaceAt = 400;
constexpr qsizetype NumColorsAt = 420; // not in version 1 headers

constexpr qsizetype Version1HeaderSize = 420;
constexpr qsizetype HeaderSize = 1796;

enum ColorOrder : quint32 { Chunky = 0, Banded = 1, Planar = 2 };

constexpr quint32 MaxBitsPerPixel = 240;
constexpr quint32 MaxColors = 15;
// No printer takes a page this large; a header asking for more is garbage,
// and the products below stay far from overflow.
constexpr quint64 MaxPageBytes = quint64(1) << 40;

constexpr qsizetype AppleFileHeaderSize = 12; // "UNIRAST\0", page count
constexpr qsizetype ApplePageHeaderSize = 32;
constexpr qsizetype AppleBitsPerPixelAt = 0;
constexpr qsizetype AppleWidthAt = 12;
constexpr qsizetype AppleHeightAt = 16;
constexpr quint32 AppleMaxBitsPerPixel = 64;

qint64 PageCopies(quint32 asked, int copies)
{
    const qint64 n = asked > 0 ? qint64(asked) : qint64(std::max(copies, 1));
    return std::min<qint64>(n, MaxCopies);
}

quint32 Field(const uchar* header, qsizetype at, bool bigEndian)
{
    const uchar* p = header + at;
    if (bigEndian)
        return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
    return quint32(p[3]) << 24 | quint32(p[2]) << 16 | quint32(p[1]) << 8 | quint32(p[0]);
}

// Colours of a colour space, for headers that do not say (version 1); 0
// when unknown.
quint32 ColorsOf(quint32 space, quint32 bitsPerColor)
{
    switch (space) {
    case 0: // W
    case 3: // K
    case 12: // White
    case 13: // Gold
    case 14: // Silver
    case 18: // sGray
        return 1;
    case 1: // RGB
    case 4: // CMY
    case 5: // YMC
    case 15: // CIE XYZ
    case 16: // CIE Lab
    case 19: // sRGB
    case 20: // Adobe RGB
        return 3;
    case 2: // RGBA
    case 6: // CMYK
    case 7: // YMCK
    case 8: // KCMY
    case 10: // GMCK
    case 11: // GMCS
    case 17: // RGBW
        return 4;
    case 9: // KCMYcm: light inks only in the dithered forms
        return bitsPerColor < 8 ? 6 : 4;
    default:
        break;
    }
    if (space >= 32 && space <= 46) // ICC, 1 to 15 colours
        return space - 31;
    if (space >= 48 && space <= 62) // device, 1 to 15 colours
        return space - 47;
    return 0;
}

// Passes over `lines` lines of `lineBytes` bytes, coded in groups: a byte
// n (the line stands for n + 1 lines), then runs that fill one line. A run
// byte c < 128 repeats the next pixel c + 1 times, 128 blanks the rest of
// the line, c > 128 takes 257 - c pixels as they come. A run past the end of
// the line is cut there, as it is when printed. Only sizes matter, so the
// runs are walked through the reader's buffer without copying a byte.
// False when the data ends first.
bool SkipCodedLines(Reader& reader, quint64 lines, quint64 lineBytes, quint64 pixel)
{
    quint64 left = 0; // bytes still to fill in the current line; 0: a group starts
    while (lines > 0 || left > 0) {
        const QByteArrayView view = reader.window(Reader::ChunkSize);
        const auto* const begin = reinterpret_cast<const uchar*>(view.data());
        const uchar* const end = begin + view.size();
        const uchar* p = begin;
        quint64 beyond = 0; // literal bytes past the buffered ones
        while (p < end) {
            if (left == 0) {
                if (lines == 0)
                    break;
                lines -= std::min<quint64>(lines, quint64(*p++) + 1);
                left = lineBytes;
                continue;
            }
            const unsigned c = *p;
            if (c < 128) {
                if (quint64(end - p) <= pixel)
                    break; // the pixel lies in the next window
                p += 1 + pixel;
                left -= std::min(left, (c + 1) * pixel);
            } else if (c == 128) {
                ++p;
                left = 0;
            } else {
                const quint64 run = std::min(left, (257 - c) * pixel);
                left -= run;
                ++p;
                const quint64 here = std::min<quint64>(run, quint64(end - p));
                p += here;
                if (here < run) {
                    beyond = run - here;
                    break;
                }
            }
        }
        const qint64 used = qint64(p - begin) + qint64(beyond);
        // Nothing taken means the window held less than one run: the data ended.
        if (used == 0 || reader.skip(used) != used)
            return false;
    }
    return true;
}

} // namespace

Part CountRaster(Reader& reader, int copies)
{
    Part part;
    const auto failed = [&](const QString& why) {
        part.why = reader.stop() != Reader::Stop::None ? reader.stopReason() : why;
        return part;
    };
    const QString truncated = QStringLiteral("truncated raster page");
    const QString badHeader = QStringLiteral("bad raster page header");

    std::array<char, 4> sync{};
    if (!reader.readExact(sync.data(), qint64(sync.size())))
        return failed(QStringLiteral("unknown raster version"));
    const QByteArrayView word(sync.data(), qsizetype(sync.size()));
    int version = 0;
    if (word == "RaSt" || word == "tSaR")
        version = 1;
    else if (word == "RaS2" || word == "2SaR")
        version = 2;
    else if (word == "RaS3" || word == "3SaR")
        version = 3;
    else
        return failed(QStringLiteral("unknown raster version"));
    const bool bigEndian = word.front() == 'R';
    const qsizetype headerSize = version == 1 ? Version1HeaderSize : HeaderSize;

    std::array<uchar, HeaderSize> header{};
    for (;;) {
        const qint64 got = reader.read(reinterpret_cast<char*>(header.data()), headerSize);
        if (got == 0)
            break;
        if (got < headerSize)
            return failed(truncated);
        const auto field = [&](qsizetype at) { return Field(header.data(), at, bigEndian); };
        const quint32 height = field(HeightAt);
        const quint32 bitsPerColor = field(BitsPerColorAt);
        const quint32 bitsPerPixel = field(BitsPerPixelAt);
        const quint32 bytesPerLine = field(BytesPerLineAt);
        const quint32 order = field(ColorOrderAt);
        if (height == 0 || bytesPerLine == 0 || bitsPerPixel == 0 || bitsPerPixel > MaxBitsPerPixel || order > Planar)
            return failed(badHeader);
        // The unit of a run: a whole pixel, or one colour of it when the colours lie apart.
        if (order != Chunky && (bitsPerColor == 0 || bitsPerColor > MaxBitsPerPixel))
            return failed(badHeader);
        const quint32 pixel = ((order == Chunky ? bitsPerPixel : bitsPerColor) + 7) / 8;
        if (bytesPerLine % pixel != 0)
            return failed(badHeader);
        quint64 planes = 1;
        if (order == Planar) {
            planes = version == 1 ? 0 : field(NumColorsAt);
            if (planes == 0)
                planes = ColorsOf(field(ColorSpaceAt), bitsPerColor);
            if (planes == 0 || planes > MaxColors)
                return failed(badHeader);
        }
        // Both factors are below 2^32: the first product cannot overflow.
        const quint64 planeBytes = quint64(bytesPerLine) * height;
        if (planeBytes > MaxPageBytes / planes)
            return failed(QStringLiteral("raster page too large"));
        if (version == 2) {
            if (!SkipCodedLines(reader, quint64(height) * planes, bytesPerLine, pixel))
                return failed(truncated);
        } else {
            const qint64 bytes = qint64(planeBytes * planes);
            if (reader.skip(bytes) != bytes)
                return failed(truncated);
        }
        ++part.pages;
        part.impressions += PageCopies(field(NumCopiesAt), copies);
    }
    if (reader.stop() != Reader::Stop::None)
        part.why = reader.stopReason();
    else if (part.pages == 0)
        part.why = QStringLiteral("no pages");
    return part;
}

Part CountAppleRaster(Reader& reader, int copies)
{
    Part part;
    const auto failed = [&](const QString& why) {
        part.why = reader.stop() != Reader::Stop::None ? reader.stopReason() : why;
        return part;
    };
    const QString truncated = QStringLiteral("truncated Apple raster page");
    const QString badHeader = QStringLiteral("bad Apple raster page header");

    // The file header's page count may be 0 (unknown) and is not relied on:
    // the pages are counted as they come.
    std::array<char, AppleFileHeaderSize> fileHeader{};
    if (!reader.readExact(fileHeader.data(), qint64(fileHeader.size())))
        return failed(QStringLiteral("truncated Apple raster header"));
    if (QByteArrayView(fileHeader.data(), 8) != QByteArrayView("UNIRAST\0", 8))
        return failed(QStringLiteral("not Apple raster"));

    std::array<uchar, ApplePageHeaderSize> header{};
    for (;;) {
        const qint64 got = reader.read(reinterpret_cast<char*>(header.data()), qint64(header.size()));
        if (got == 0)
            break;
        if (got < qint64(header.size()))
            return failed(truncated);
        const quint32 bitsPerPixel = header[AppleBitsPerPixelAt];
        const quint32 width = Field(header.data(), AppleWidthAt, true);
        const quint32 height = Field(header.data(), AppleHeightAt, true);
        // Whole bytes per pixel, or (as Ghostscript writes) a bit or a few.
        const bool packed = bitsPerPixel == 1 || bitsPerPixel == 2 || bitsPerPixel == 4;
        if (width == 0 || height == 0 || bitsPerPixel > AppleMaxBitsPerPixel
            || !(packed || (bitsPerPixel > 0 && bitsPerPixel % 8 == 0)))
            return failed(badHeader);
        const quint64 lineBytes = (quint64(width) * bitsPerPixel + 7) / 8;
        if (lineBytes > MaxPageBytes / height)
            return failed(QStringLiteral("Apple raster page too large"));
        // Coded as compressed CUPS raster is, 128 (blank to the line's end)
        // included; Ghostscript's literals stop at 128 pixels, never using it.
        if (!SkipCodedLines(reader, height, lineBytes, (bitsPerPixel + 7) / 8))
            return failed(truncated);
        ++part.pages;
        part.impressions += PageCopies(0, copies);
    }
    if (reader.stop() != Reader::Stop::None)
        part.why = reader.stopReason();
    else if (part.pages == 0)
        part.why = QStringLiteral("no pages");
    return part;
}

} // namespace corvessa::pagecount
