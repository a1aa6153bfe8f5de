/*
 * Checks the page counter from the outside. Each corpus file is counted twice, once from its path
 * and once as a forward-only stream, and both must give the expected format, pages and copies.
 * Byte-built inputs then cover several areas: how PJL, PCL 5 and PCL XL copies combine, how plain
 * text is laid out, which inputs are refused and why, and how damaged or looping PDF page trees
 * are handled. They also cover when PostScript comments are believed and that endless or oversized
 * input stops at a budget. CountBytes sends every byte case through the stream path, and
 * PdfWithObjects builds small PDFs with a correct cross-reference table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QIODevice>

#include "pagecount/pagecount.h"
#include "tests/support/printfiles.h"

using namespace corvessa::pagecount;
using corvessa::test::ForwardBytes;
using corvessa::test::PrintFiles;

namespace {

// Every corpus document made from the shared source must report this many pages. The image and
// text files are the only cases with their own counts.
constexpr int SourcePages = corvessa::test::PrintFiles::SourcePages;

// A file that cannot be opened yields an empty array rather than an error. A missing corpus file
// therefore shows up as wrong counts or the "no pages" refusal.
QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One expected result per corpus file. The file is a name inside the PrintFiles corpus, and copies
// is checked apart from pages, never folded into them.
struct CorpusCase {
    const char* file;
    Format format;
    qint64 pages;
    int copies;
};

class CorpusTest : public ::testing::TestWithParam<CorpusCase> { };

// Each file counted from its path (seeking, no copy) and as a stream (the
// way a spooler hands it over): the same count both ways.
TEST_P(CorpusTest, CountsEveryPageAndCopy)
{
    const CorpusCase& c = GetParam();
    // If making the corpus failed, the test stops with that error instead of reporting every case
    // as a miscount.
    ASSERT_TRUE(PrintFiles::shared().error().isEmpty()) << PrintFiles::shared().error().toStdString();
    const QString path = PrintFiles::shared().path(QString::fromLatin1(c.file));
    // Only this pass checks the format; the stream pass below compares pages, copies and the empty
    // reason.
    const Count fromFile = CountFile(path);
    EXPECT_TRUE(fromFile.why.isEmpty()) << fromFile.why.toStdString();
    EXPECT_EQ(fromFile.format, c.format) << FormatName(fromFile.format).toStdString();
    EXPECT_EQ(fromFile.pages, c.pages);
    EXPECT_EQ(fromFile.copies, c.copies);

    // The same bytes go through ForwardBytes, so the stream path must reach the same pages and
    // copies without access to the path.
    ForwardBytes stream(ReadAll(path));
    const Count fromStream = CountPages(stream);
    EXPECT_TRUE(fromStream.why.isEmpty()) << fromStream.why.toStdString();
    EXPECT_EQ(fromStream.pages, c.pages);
    EXPECT_EQ(fromStream.copies, c.copies);
}

// copies.pxl is the only file expected to carry two copies. The JPEG and PNG count one page each,
// and lines.txt counts three.
INSTANTIATE_TEST_SUITE_P(Files, CorpusTest,
    ::testing::Values(CorpusCase{"gs.pdf", Format::Pdf, SourcePages, 1},
        CorpusCase{"cairo.pdf", Format::Pdf, SourcePages, 1}, CorpusCase{"objstm.pdf", Format::Pdf, SourcePages, 1},
        CorpusCase{"open-encrypted.pdf", Format::Pdf, SourcePages, 1},
        CorpusCase{"poppler.ps", Format::PostScript, SourcePages, 1},
        CorpusCase{"ps2write.ps", Format::PostScript, SourcePages, 1},
        CorpusCase{"src.ps", Format::PostScript, SourcePages, 1}, CorpusCase{"ljet4.pcl", Format::Pcl5, SourcePages, 1},
        CorpusCase{"ljet4pjl.pcl", Format::Pcl5, SourcePages, 1}, CorpusCase{"mono.pxl", Format::PclXl, SourcePages, 1},
        CorpusCase{"colour.pxl", Format::PclXl, SourcePages, 1},
        CorpusCase{"copies.pxl", Format::PclXl, SourcePages, 2},
        CorpusCase{"pwg.ras", Format::PwgRaster, SourcePages, 1},
        CorpusCase{"cups.ras", Format::CupsRaster, SourcePages, 1},
        CorpusCase{"apple.urf", Format::AppleRaster, SourcePages, 1}, CorpusCase{"page.jpg", Format::Jpeg, 1, 1},
        CorpusCase{"page.png", Format::Png, 1, 1}, CorpusCase{"lines.txt", Format::Text, 3, 1}),
    [](const ::testing::TestParamInfo<CorpusCase>& param) {
        // Parameter names may hold only letters, digits and underscores, so dots and dashes become
        // underscores, for example "open-encrypted.pdf" becomes "open_encrypted_pdf".
        return QString::fromLatin1(param.param.file)
            .replace(QLatin1Char('.'), QLatin1Char('_'))
            .replace(QLatin1Char('-'), QLatin1Char('_'))
            .toStdString();
    });

// A default Budget gives the limits a job gets by default. The budget tests pass their own to
// tighten them.
Count CountBytes(const QByteArray& bytes, const Budget& budget = {})
{
    ForwardBytes stream(bytes);
    return CountPages(stream, budget);
}

// Builds only the opening of a PJL envelope: the UEL, "@PJL JOB", the given commands, and an ENTER
// LANGUAGE line only when a language is named. Callers append the document and a closing UelBytes.
// For example, Pjl("", "PCL") ends in "@PJL ENTER LANGUAGE = PCL\r\n".
QByteArray Pjl(const QByteArray& commands, const QByteArray& language)
{
    QByteArray out = "\x1b%-12345X@PJL JOB\r\n" + commands;
    if (!language.isEmpty())
        out += "@PJL ENTER LANGUAGE = " + language + "\r\n";
    return out;
}

const QByteArray UelBytes("\x1b%-12345X");

// PJL's copies, the language's own and the job's: each counted once.
TEST(PageCountCopies, EnvelopeAndLanguageAreNeverMultipliedTwice)
{
    ASSERT_TRUE(PrintFiles::shared().error().isEmpty()) << PrintFiles::shared().error().toStdString();
    const QByteArray pdf = ReadAll(PrintFiles::shared().path(QStringLiteral("gs.pdf")));
    const QByteArray pxl = ReadAll(PrintFiles::shared().path(QStringLiteral("copies.pxl")));
    const QByteArray pcl = ReadAll(PrintFiles::shared().path(QStringLiteral("ljet4.pcl")));
    // Ghostscript writes the copies it was given (one) into the stream.
    ASSERT_TRUE(pcl.contains("\x1b&l1X"));
    // Three PCL 5 variants come from one file. Without the copies command, PJL's value must reach
    // the pages. With four, PCL's own copies must win. The unchanged file keeps its copies of one,
    // which must still override PJL's two.
    const QByteArray pclWithoutCopies = QByteArray(pcl).replace("\x1b&l1X", "");
    const QByteArray pclWithFour = QByteArray(pcl).replace("\x1b&l1X", "\x1b&l4X");
    struct Case {
        const char* name;
        QByteArray bytes;
        qint64 pages;
        int copies;
    } cases[] = {
        {"PJL copies around a PDF", Pjl("@PJL SET COPIES=3\r\n", "PDF") + pdf + UelBytes, SourcePages, 3},
        {"PJL quantity around a PDF", Pjl("@PJL SET QTY = 2\r\n", "PDF") + pdf + UelBytes, SourcePages, 2},
        // The language's own copies win over PJL's default for them.
        {"PJL copies, PCL XL sets its own", Pjl("@PJL SET COPIES=5\r\n", "PCLXL") + pxl + UelBytes, SourcePages, 2},
        {"PJL copies reach PCL 5", Pjl("@PJL SET COPIES=2\r\n", "PCL") + pclWithoutCopies + UelBytes, SourcePages, 2},
        {"PCL 5 copies override PJL", Pjl("@PJL SET COPIES=2\r\n", "PCL") + pclWithFour + UelBytes, SourcePages, 4},
        {"PCL 5 copies of one", Pjl("@PJL SET COPIES=2\r\n", "PCL") + pcl + UelBytes, SourcePages, 1},
        {"two jobs in one envelope", Pjl("", "PCL") + pcl + UelBytes + Pjl("", "PCLXL") + pxl + UelBytes,
            SourcePages * 3, 1},
        {"PJL only, lower case", "\x1b%-12345X@pjl set copies=2\r\n\x1b%-12345X", 0, 1},
    };
    // counted() must be true exactly when pages are expected. The envelope holding only PJL yields
    // no pages and must not count as counted, even though nothing in it is malformed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Count count = CountBytes(c.bytes);
        EXPECT_EQ(count.pages, c.pages) << count.why.toStdString();
        EXPECT_EQ(count.copies, c.copies);
        EXPECT_EQ(count.counted(), c.pages > 0) << count.why.toStdString();
    }
}

TEST(PageCountText, LaysOutAsTheSpoolersTextFilter)
{
    // Measured against cupsd's text filter on Letter paper.
    struct Case {
        const char* name;
        QByteArray text;
        qint64 pages;
    } cases[] = {
        {"one line", "a\n", 1},
        {"sixty lines fill a page", QByteArray("y\n").repeated(60), 1},
        {"the sixty-first begins another", QByteArray("y\n").repeated(61), 2},
        {"a form feed ends a page", "a\fb\fc\n", 3},
        {"a last form feed begins nothing", "a\f", 1},
        {"a form feed first is a blank page", "\fa", 2},
        {"two form feeds, two blank pages", "\f\f", 2},
        {"a full page then a form feed", QByteArray("y\n").repeated(60) + "\f", 2},
        {"a long line wraps over the end", QByteArray("y\n").repeated(59) + QByteArray(81, 'x') + '\n', 2},
        {"eighty columns do not wrap", QByteArray("y\n").repeated(59) + QByteArray(80, 'x') + '\n', 1},
        {"UTF-8 counts characters", QByteArray("y\n").repeated(59) + QByteArray("\xc3\xa9").repeated(80) + '\n', 1},
    };
    // The cases fix the layout at 60 lines a page and 80 columns a line. So 59 short lines plus an
    // 81-character line need 61 lines and two pages. 80 two-byte UTF-8 characters stay on one line
    // because characters are counted, not bytes. A form feed ends the current page, and one at the
    // very end starts no new page.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Count count = CountBytes(c.text);
        EXPECT_EQ(count.format, Format::Text);
        EXPECT_EQ(count.pages, c.pages) << count.why.toStdString();
    }
}

// What cannot be counted says why, and says it fast.
TEST(PageCountRefusals, SayWhy)
{
    // Only gs.pdf and password.pdf are read from the corpus. The other refusals are built from
    // literal bytes.
    ASSERT_TRUE(PrintFiles::shared().error().isEmpty()) << PrintFiles::shared().error().toStdString();
    const QByteArray pdf = ReadAll(PrintFiles::shared().path(QStringLiteral("gs.pdf")));
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* why;
    } cases[] = {
        {"empty", QByteArray(), "no pages"},
        {"binary of no known kind", QByteArray("\x01\x02\x03\x00\xff", 5), "unknown document format"},
        {"a password", ReadAll(PrintFiles::shared().path(QStringLiteral("password.pdf"))), "encrypted with a password"},
        {"a PDF cut in half", pdf.left(pdf.size() / 2), "PDF"},
    };
    // The reason is matched as a substring only. The half PDF just has to mention "PDF", so the
    // rest of the wording can change without breaking this test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Count count = CountBytes(c.bytes);
        EXPECT_FALSE(count.counted());
        EXPECT_EQ(count.pages, 0);
        EXPECT_TRUE(count.why.contains(QLatin1String(c.why))) << count.why.toStdString();
    }
}

// A cross-reference table pointing nowhere is rebuilt from the objects.
TEST(PageCountPdf, DamagedCrossReferencesAreRebuilt)
{
    ASSERT_TRUE(PrintFiles::shared().error().isEmpty()) << PrintFiles::shared().error().toStdString();
    QByteArray pdf = ReadAll(PrintFiles::shared().path(QStringLiteral("gs.pdf")));
    // The last "\nxref" in the file locates the table whose entries are altered below. The search
    // for entries starts there.
    const qsizetype xref = pdf.lastIndexOf("\nxref");
    ASSERT_GT(xref, 0);
    // Every offset of the table shifted: each entry now points into the middle of something.
    for (qsizetype at = pdf.indexOf(" 00000 n", xref); at > 0; at = pdf.indexOf(" 00000 n", at + 1))
        pdf[at - 1] = pdf[at - 1] == '9' ? '1' : '9';
    // Only the last digit of each offset changes (9 becomes 1, anything else becomes 9), so each
    // offset stays ten digits and the table keeps its size and layout. For example, 0000000015
    // becomes 0000000019. The count must still reach SourcePages from the objects themselves.
    const Count count = CountBytes(pdf);
    EXPECT_EQ(count.pages, SourcePages) << count.why.toStdString();
}

// Object i is written as object i + 1, so the first object is always the catalog named by "/Root 1
// 0 R". Each offset is taken before its object is appended. The table holds the free entry 0 plus
// one ten-digit entry per object, so two objects give "/Size 3". startxref holds the offset where
// "xref" begins.
QByteArray PdfWithObjects(const QList<QByteArray>& objects)
{
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        offsets.append(pdf.size());
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
        + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

TEST(PageCountPdf, PageTreesThatLieOrLoop)
{
    struct Case {
        const char* name;
        QList<QByteArray> objects;
        qint64 pages;
        const char* why;
    } cases[] = {
        {"a /Count that lies is not believed",
            {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 40 >>",
                "<< /Type /Page /Parent 2 0 R >>", "<< /Type /Page /Parent 2 0 R >>"},
            2, ""},
        {"a tree that holds itself",
            {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 1 >>",
                "<< /Type /Page /Parent 2 0 R >>"},
            0, "loops"},
        {"two nodes that hold each other",
            {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                "<< /Type /Pages /Kids [2 0 R] /Count 1 >>"},
            0, "loops"},
        {"no page tree", {"<< /Type /Catalog >>"}, 0, "no page tree"},
    };
    // An empty expected reason passes any reason, since every string contains the empty one. The
    // case with a lying /Count relies on this and is judged on its two real pages alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Count count = CountBytes(PdfWithObjects(c.objects));
        EXPECT_EQ(count.pages, c.pages) << count.why.toStdString();
        EXPECT_TRUE(count.why.contains(QLatin1String(c.why))) << count.why.toStdString();
    }
}

TEST(PageCountPostScript, CommentsAreBelievedOnlyWhenTheyAgree)
{
    struct Case {
        const char* name;
        QByteArray program;
        qint64 pages;
        int copies;
    } cases[] = {
        {"no comments: interpreted",
            "%!PS\n1 1 5 { pop 72 72 moveto /Helvetica findfont 9 scalefont setfont (x) show showpage } for\n", 5, 1},
        {"comments that agree",
            "%!PS-Adobe-3.0\n%%Pages: 2\n%%EndComments\n%%Page: 1 1\nshowpage\n%%Page: 2 2\nshowpage\n%%EOF\n", 2, 1},
        {"a count that the pages deny: interpreted",
            "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\nshowpage\n%%Page: 2 "
            "2\nshowpage\nshowpage\n%%EOF\n",
            3, 1},
        {"the count in the trailer",
            "%!PS-Adobe-3.0\n%%Pages: (atend)\n%%EndComments\n%%Page: 1 1\nshowpage\n%%Trailer\n%%Pages: 1\n%%EOF\n", 1,
            1},
        {"pages of an embedded document are not the document's",
            "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\n%%BeginDocument: x.eps\n%%Page: 1 1\n"
            "%%EndDocument\nshowpage\n%%EOF\n",
            1, 1},
        {"copies of the page device", "%!PS\n<< /NumCopies 2 >> setpagedevice\nshowpage showpage showpage\n", 3, 2},
        {"copies the old way", "%!PS\n/#copies 3 def\nshowpage\n", 1, 3},
    };
    // The cases show DSC comments being trusted only when the showpage count agrees: "%%Pages: 1"
    // with three showpages yields 3. The %%Page lines inside an embedded document are not counted.
    // A trailer count replaces "(atend)". Copies from /NumCopies or /#copies are reported apart
    // from pages.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Count count = CountBytes(c.program);
        EXPECT_EQ(count.format, Format::PostScript);
        EXPECT_EQ(count.pages, c.pages) << count.why.toStdString();
        EXPECT_EQ(count.copies, c.copies);
    }
}

// Endless data and endless programs end within their budgets, with a reason.
TEST(PageCountBudgets, HostileDocumentsEndWithinTheirBudgets)
{
    Budget budget;
    // A 1.5-second limit for the endless loop below.
    budget.time = std::chrono::milliseconds(1500);

    // A program that never ends.
    QElapsedTimer clock;
    clock.start();
    Count count = CountBytes("%!PS\n{ 1 1 add pop } loop\n", budget);
    EXPECT_FALSE(count.counted());
    EXPECT_TRUE(count.why.contains(QLatin1String("within"))) << count.why.toStdString();
    // The upper bound is ten times the budget, so a slow machine does not fail the test, but an
    // interpreter that was never stopped still does.
    EXPECT_LT(clock.elapsed(), 15000) << "the interpreter was not stopped";

    // A program that wants more memory than it is given.
    budget.interpreterMemory = qint64(96) << 20;
    budget.time = std::chrono::milliseconds(20000);
    count = CountBytes("%!PS\n/a 200000000 string def showpage\n", budget);
    EXPECT_FALSE(count.counted()) << count.pages;
    EXPECT_FALSE(count.why.isEmpty());

    // No interpreter at all.
    budget.interpreter = QStringLiteral("/nonexistent/gs");
    count = CountBytes("%!PS\nshowpage\n", budget);
    EXPECT_FALSE(count.counted());
    EXPECT_TRUE(count.why.contains(QLatin1String("interpreter"))) << count.why.toStdString();
}

// A PCL reset and then a gigabyte of form feeds, made as it is read: the
// count ends at a budget (the size cap, or the time on a slow build).
class FormFeeds : public QIODevice {
public:
    // Hands out exactly size bytes and opens itself read-only at once, so CountPages can read from
    // it without further setup.
    explicit FormFeeds(qint64 size)
        : m_left(size)
    {
        open(QIODevice::ReadOnly);
    }
    // Reports itself sequential, so the reader must take it as a stream and cannot seek over the
    // form feeds.
    bool isSequential() const override
    {
        return true;
    }
    // True only once every byte has been handed out. The gigabyte test uses this to tell whether a
    // budget stopped reading early.
    bool atEnd() const override
    {
        return m_left == 0;
    }

protected:
    qint64 readData(char* data, qint64 size) override
    {
        // Each read is capped by what is left. The first read of at least two bytes starts with
        // ESC E, which makes the test expect the PCL 5 format. A first read shorter than two bytes
        // writes only form feeds and leaves the reset for a later read.
        const qint64 n = std::min(size, m_left);
        std::memset(data, '\f', size_t(n));
        if (m_first && n >= 2) {
            // A PCL reset (ESC E) first, then form feeds.
            data[0] = '\x1b';
            data[1] = 'E';
            m_first = false;
        }
        m_left -= n;
        return n;
    }
    // The device is read-only, so every write fails.
    qint64 writeData(const char*, qint64) override
    {
        return -1;
    }

private:
    // Bytes still to be produced; it reaches 0 only at the end of the stream.
    qint64 m_left;
    bool m_first = true;
};

TEST(PageCountBudgets, AGigabyteOfFormFeedsEndsAtABudget)
{
    // 1 << 30 bytes is one GiB, twice the 512 MiB size cap that the expected reason names.
    FormFeeds feeds(qint64(1) << 30);
    const Count count = CountPages(feeds); // the budgets a job gets
    EXPECT_EQ(count.format, Format::Pcl5);
    EXPECT_FALSE(count.counted());
    EXPECT_EQ(count.pages, 0);
    // Either reason is accepted, because which budget runs out first depends on how fast the build
    // reads.
    EXPECT_TRUE(count.why.contains(QLatin1String("larger than 512 MiB"))
        || count.why.contains(QLatin1String("not read within")))
        << count.why.toStdString();
    EXPECT_FALSE(feeds.atEnd()) << "read to the end: no budget stopped it";
}

} // namespace
