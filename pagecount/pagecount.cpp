/*
 * Counts a print stream part by part. A UEL switches to reading PJL, which records copies,
 * quantity and the language of the next part. Each part is sniffed from its first bytes, or from
 * PJL's language, and handed to its format's counter. PDF and PostScript are counted from a file:
 * the device's own file when it is read whole from its start, else a temporary copy. Pages and
 * copy-weighted impressions add up in a Tally, and at the end the quantity scales the result. The
 * Reader's budget and stop reason are checked after every step that reads.
 */
#include "pagecount/pagecount.h"

#include <algorithm>
#include <limits>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryFile>

#include "pagecount/formats.h"
#include "pagecount/pdf.h"
#include "pagecount/postscript.h"
#include "pagecount/reader.h"

namespace corvessa::pagecount {

// Every enumerator has a name; the return after the switch only covers a value outside the enum.
QString FormatName(Format format)
{
    switch (format) {
    case Format::Unknown:
        return QStringLiteral("unknown");
    case Format::Empty:
        return QStringLiteral("empty");
    case Format::Pdf:
        return QStringLiteral("PDF");
    case Format::PostScript:
        return QStringLiteral("PostScript");
    case Format::Pcl5:
        return QStringLiteral("PCL 5");
    case Format::PclXl:
        return QStringLiteral("PCL XL");
    case Format::PwgRaster:
        return QStringLiteral("PWG raster");
    case Format::CupsRaster:
        return QStringLiteral("CUPS raster");
    case Format::AppleRaster:
        return QStringLiteral("Apple raster");
    case Format::Text:
        return QStringLiteral("text");
    case Format::Jpeg:
        return QStringLiteral("JPEG");
    case Format::Png:
        return QStringLiteral("PNG");
    }
    return QStringLiteral("unknown");
}

qint64 Count::total() const
{
    // For example, 3 pages and 2 copies give 6. When pages already hold every copy, copies is only
    // PJL's quantity.
    return pages * copies;
}

namespace {

// What PJL has set for the language that follows.
struct Pjl {
    int copies = 1; // @PJL SET COPIES: uncollated copies of each page
    // Neither setting is reset between parts. The last quantity set anywhere in the stream scales
    // the whole count.
    int quantity = 1; // @PJL SET QTY: collated copies of the job
    QByteArray language; // @PJL ENTER LANGUAGE, upper case
};

bool IsBlank(int c)
{
    // NUL counts as blank, so padding between jobs of an envelope is skipped.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0;
}

// "@PJL SET COPIES = 2": the value after the keyword, or nothing.
std::optional<QByteArray> Setting(const QByteArray& command, QByteArrayView keyword)
{
    // ReadPjl has already upper-cased and simplified `command`. "SET COPIESX = 2" gives nothing,
    // because the rest after the keyword does not start with "=".
    if (!command.startsWith(keyword))
        return std::nullopt;
    const QByteArray rest = command.mid(keyword.size()).trimmed();
    if (!rest.startsWith('='))
        return std::nullopt;
    return rest.mid(1).trimmed();
}

int CopiesValue(const QByteArray& value)
{
    bool ok = false;
    // Only the first word counts. "0" gives 1, anything above MaxCopies gives MaxCopies, and an
    // empty or non-numeric value gives 1.
    const int copies = value.split(' ').first().toInt(&ok);
    return ok ? std::clamp(copies, 1, MaxCopies) : 1;
}

// The PJL commands after a UEL, up to the data of a language (after ENTER
// LANGUAGE, or at the first line that is not a command), another UEL or the end.
void ReadPjl(Reader& reader, Pjl& pjl)
{
    // Each round skips blanks and needs "@PJL" in any case. With fewer than four bytes left, or
    // any other text, the reader stays at the language data. Commands other than the three handled
    // are read and ignored.
    for (;;) {
        while (IsBlank(reader.peek()))
            reader.get();
        const QByteArrayView head = reader.window(4);
        if (head.size() < 4 || QByteArrayView(head.first(4)).compare("@PJL", Qt::CaseInsensitive) != 0)
            return;
        QByteArray line = reader.readLine(1024).toUpper().simplified();
        const QByteArray command = line.mid(4).trimmed();
        if (std::optional<QByteArray> value = Setting(command, "SET COPIES"))
            pjl.copies = CopiesValue(*value);
        else if (std::optional<QByteArray> quantity = Setting(command, "SET QTY"))
            pjl.quantity = CopiesValue(*quantity);
        else if (std::optional<QByteArray> language = Setting(command, "ENTER LANGUAGE")) {
            pjl.language = *language;
            return;
        }
    }
}

// Bytes from 0x80 up pass, so 8-bit text counts as text. Every control byte except tab, LF, CR, FF
// and backspace fails, and so does DEL.
bool LooksLikeText(QByteArrayView head)
{
    for (const char byte : head) {
        const uchar c = uchar(byte);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\b')
            return false;
        if (c == 0x7F)
            return false;
    }
    return true;
}

Format Sniff(Reader& reader, const QByteArray& language)
{
    // The order of tests matters. "%PDF-" may stand anywhere in the first 1024 bytes, after a
    // header of other text, so it wins over "%!". A leading ESC is taken as PCL 5 only once the
    // PCL XL signatures have failed. A skipped control-D is not consumed: it stays in the stream
    // for the counter.
    QByteArrayView head = reader.window(1024);
    if (head.startsWith("\x04"))
        head = head.sliced(1); // a control-D some drivers send first
    if (head.isEmpty())
        return Format::Empty;
    if (head.indexOf("%PDF-") >= 0)
        return Format::Pdf;
    if (head.startsWith("%!"))
        return Format::PostScript;
    if ((head.startsWith(") HP-PCL XL") || head.startsWith("( HP-PCL XL")))
        return Format::PclXl;
    if (head.startsWith("\x1b"))
        return Format::Pcl5;
    for (const char* sync : {"RaS2", "2SaR"}) {
        if (head.startsWith(sync))
            return Format::PwgRaster;
    }
    for (const char* sync : {"RaSt", "tSaR", "RaS3", "3SaR"}) {
        if (head.startsWith(sync))
            return Format::CupsRaster;
    }
    if (head.startsWith(QByteArrayView("UNIRAST\0", 8)))
        return Format::AppleRaster;
    if (head.startsWith("\xff\xd8\xff"))
        return Format::Jpeg;
    if (head.startsWith("\x89PNG\r\n\x1a\n"))
        return Format::Png;
    // The language PJL named, for data that does not say what it is.
    if (language == "PCL")
        return Format::Pcl5;
    if (language == "PCLXL")
        return Format::PclXl;
    if (language == "POSTSCRIPT")
        return Format::PostScript;
    if (language == "PDF")
        return Format::Pdf;
    if (LooksLikeText(head.first(std::min<qsizetype>(head.size(), 1024))))
        return Format::Text;
    return Format::Unknown;
}

// The counter of a language whose pages say their copies.
Part (*PagedLanguage(Format format))(Reader&, int)
{
    // Only the five paged formats reach here, so the default serves PWG and CUPS raster.
    switch (format) {
    case Format::Pcl5:
        return CountPcl5;
    case Format::PclXl:
        return CountPclXl;
    case Format::AppleRaster:
        return CountAppleRaster;
    default:
        return CountRaster;
    }
}

// The rest of a part into `file`: up to a UEL (consumed) when the part came
// in a PJL envelope, else to the end.
QString Spool(Reader& reader, QFile& file, bool untilUel)
{
    // In an envelope, writing stops before each ESC. Then startsWith looks ahead, which may refill
    // the buffer, to tell a UEL from a lone ESC. A lone ESC is copied as one byte. A non-empty
    // stop reason is a failure to the caller.
    bool ended = false;
    while (!ended) {
        const QByteArrayView window = reader.window(Reader::ChunkSize);
        if (window.isEmpty())
            break;
        qsizetype size = window.size();
        if (untilUel) {
            const qsizetype escape = window.indexOf('\x1b');
            if (escape == 0) {
                // Looking further may move the buffer under `window`.
                if (reader.startsWith(Uel)) {
                    reader.skip(Uel.size());
                    ended = true;
                } else if (file.write("\x1b", 1) != 1) {
                    return QStringLiteral("cannot copy the document: %1").arg(file.errorString());
                } else {
                    reader.skip(1);
                }
                continue;
            } else if (escape > 0) {
                size = escape;
            }
        }
        if (file.write(window.data(), size) != size)
            return QStringLiteral("cannot copy the document: %1").arg(file.errorString());
        reader.skip(size);
    }
    if (!file.flush())
        return QStringLiteral("cannot copy the document: %1").arg(file.errorString());
    return reader.stopReason();
}

// `format` is that of the first part that drew pages.
struct Tally {
    Format format = Format::Unknown;
    qint64 pages = 0;
    qint64 impressions = 0;
};

} // namespace

Count CountPages(QIODevice& in, const Budget& budget)
{
    QElapsedTimer started;
    started.start();
    const qint64 milliseconds = std::max<qint64>(1, budget.time.count());
    Reader reader(in, std::max<qint64>(0, budget.maxBytes), milliseconds, started, budget.cancelled);
    const QString folder = budget.temporaryFolder.isEmpty() ? QDir::tempPath() : budget.temporaryFolder;
    // A file read from its start needs no copy for the formats that want one.
    auto* file = qobject_cast<QFile*>(&in);
    // Only a named, seekable file read from position 0 can be passed on by path; anything else
    // must be copied first.
    const bool wholeFile = file && !file->fileName().isEmpty() && !in.isSequential() && in.pos() == 0;

    Count count;
    Tally tally;
    Pjl pjl;
    bool enveloped = false; // a UEL has been seen: parts end at the next one
    // Keeps the first counted format when there is one. Zeroes pages so that counted() is false.
    auto fail = [&](Format format, const QString& why) {
        count.format = tally.format != Format::Unknown ? tally.format : format;
        count.why = why;
        count.pages = 0;
        return count;
    };
    while (true) {
        // The UEL test comes before everything else, so consecutive UELs with PJL between them are
        // all consumed here.
        if (reader.startsWith(Uel)) {
            reader.skip(Uel.size());
            enveloped = true;
            ReadPjl(reader, pjl);
            continue;
        }
        // Blanks are skipped only when PJL named no language. Otherwise they are the language's
        // own data, such as leading blank lines of text.
        if (enveloped) {
            // Between jobs of an envelope only blanks may stand.
            while (IsBlank(reader.peek()) && pjl.language.isEmpty())
                reader.get();
        }
        if (reader.atEnd())
            break;
        const Format format = Sniff(reader, pjl.language);
        // A named language holds for this one part only.
        pjl.language.clear();
        Part part;
        // PJL copies apply to text, pictures and PDF. The paged languages get them as their
        // default instead and count copies per page, so `copies` becomes 1 to avoid counting them
        // twice.
        int copies = pjl.copies;
        switch (format) {
        case Format::Empty:
            break;
        case Format::Unknown:
            return fail(format, QStringLiteral("unknown document format"));
        case Format::Pcl5:
        case Format::PclXl:
        case Format::PwgRaster:
        case Format::CupsRaster:
        case Format::AppleRaster:
            // Their pages carry their copies; PJL's are only the default.
            part = PagedLanguage(format)(reader, pjl.copies);
            copies = 1;
            break;
        case Format::Text:
            part = CountText(reader, budget);
            break;
        case Format::Jpeg:
        case Format::Png:
            // One picture, one page; the rest of the stream is its data.
            reader.skip(std::numeric_limits<qint64>::max());
            // A reader stopped by its budget gives a non-empty reason here, and the part fails.
            part = {1, 1, reader.stopReason()};
            break;
        case Format::Pdf:
        case Format::PostScript: {
            QString path;
            QTemporaryFile copy(folder + QStringLiteral("/corvessa-document-XXXXXX"));
            // Skipping to the end makes the loop finish after this part.
            if (wholeFile && !enveloped && reader.offset() == 0) {
                path = file->fileName();
                reader.skip(std::numeric_limits<qint64>::max());
            } else if (!copy.open()) {
                return fail(
                    format, QStringLiteral("cannot copy the document to %1: %2").arg(folder, copy.errorString()));
            } else {
                const QString why = Spool(reader, copy, enveloped);
                if (!why.isEmpty())
                    return fail(format, why);
                path = copy.fileName();
            }
            // A copy cut short by the byte or time budget is refused rather than counted.
            if (reader.stop() != Reader::Stop::None)
                return fail(format, reader.stopReason());
            if (format == Format::Pdf) {
                part = CountPdfFile(path, started, milliseconds, budget.cancelled);
            } else {
                const PostScriptCount ps = CountPostScriptFile(path, budget, started, milliseconds);
                part = ps.part;
                // Copies the PostScript page device asks for replace PJL's.
                if (ps.copies > 0)
                    copies = ps.copies;
            }
            break;
        }
        }
        if (!part.why.isEmpty())
            return fail(format, part.why);
        if (tally.format == Format::Unknown && part.pages > 0)
            tally.format = format;
        tally.pages += part.pages;
        // For example, a 3-page PDF under PJL COPIES 2 adds 3 pages and 6 impressions.
        tally.impressions += part.impressions * copies;
        // Empty here means only a control-D is left. Stopping keeps the loop from sniffing the
        // same bytes forever.
        if (format == Format::Empty)
            break;
    }
    count.format = tally.format;
    if (reader.stop() != Reader::Stop::None)
        return fail(count.format, reader.stopReason());
    // "empty document" is said only of a seekable device of size zero. A stream that yields no
    // pages gets "no pages found".
    if (tally.pages <= 0) {
        count.why = in.size() == 0 && !in.isSequential() ? QStringLiteral("empty document")
                                                         : QStringLiteral("no pages found");
        if (count.format == Format::Unknown)
            count.format = Format::Empty;
        return count;
    }
    // Pages and copies where every page asked for as many; else every copy
    // counted as a page.
    const qint64 perPage = tally.impressions / tally.pages;
    if (perPage * tally.pages == tally.impressions && perPage <= MaxCopies) {
        count.pages = tally.pages;
        count.copies = int(perPage) * pjl.quantity;
    } else {
        count.pages = tally.impressions;
        count.copies = pjl.quantity;
    }
    return count;
}

// On a failed open the count keeps format Unknown and zero pages.
Count CountFile(const QString& path, const Budget& budget)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        Count count;
        count.why = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return count;
    }
    return CountPages(file, budget);
}

} // namespace corvessa::pagecount
