// A month's statement as PDF: read back with poppler's pdfinfo and pdftotext,
// as a person's viewer would show it.
#include <iostream>
#include <limits>
#include <thread>
#include <vector>

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "server/accounting/statementpdf.h"
#include "tests/support/runprogram.h"

namespace {

using namespace corvessa;
using namespace corvessa::server::accounting;

// A4 in points, and the statement's side margins.
constexpr double PageWidth = 595.276;
// ExpectWithinMargins lets a word run from Margin - 0.5 to PageWidth - Margin + 0.5 points, that
// is about 39.5 to 555.8.
constexpr double Margin = 40;

// One word's horizontal extent, in points from the page's left edge, as pdftotext -bbox gives it;
// the vertical coordinates are not kept.
struct Word {
    double xMin = 0;
    double xMax = 0;
    QString text;
};

// What Read() gathers from one PDF through the poppler tools; the tests compare these rather than
// the PDF bytes.
struct ReadPdf {
    int pages = 0;
    // The rest of pdfinfo's "Page size:" line, which ends with the paper's name in parentheses,
    // such as "(A4)"; it is empty when that line is missing.
    QString pageSize;
    QStringList pageTexts; // pdftotext -layout, one a page
    QList<Word> words; // pdftotext -bbox, every page
    int images = 0; // pdfimages -list
    // All pages as one string, joined by newlines, for checks that do not care which page a text
    // is on.
    QString text() const
    {
        return pageTexts.join(QLatin1Char('\n'));
    }
};

// Decodes the UTF-8 byte literals below, so the Script entries can be written as escaped bytes.
QString Utf8(const char* text)
{
    return QString::fromUtf8(text);
}

// Writes `pdf` and reads it back; a fatal failure when poppler finds no
// valid PDF in it.
void Read(const QByteArray& pdf, ReadPdf& read)
{
    // The temporary folder and every file in it are removed when Read returns, also after a failed
    // ASSERT.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("statement.pdf"));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    ASSERT_EQ(out.write(pdf), pdf.size());
    out.close();

    const test::ProgramRun info = test::RunProgram(QStringLiteral("pdfinfo"), {file});
    ASSERT_TRUE(info.finished);
    ASSERT_EQ(info.exitCode, 0) << info.output.toStdString();
    const QString infoText = QString::fromUtf8(info.output);
    // MultilineOption makes ^ and $ match at each line of pdfinfo's output. The page count is
    // required; the page size is not.
    const QRegularExpressionMatch pages
        = QRegularExpression(QStringLiteral("^Pages: *(\\d+)$"), QRegularExpression::MultilineOption).match(infoText);
    ASSERT_TRUE(pages.hasMatch()) << infoText.toStdString();
    read.pages = pages.captured(1).toInt();
    read.pageSize = QRegularExpression(QStringLiteral("^Page size: *(.*)$"), QRegularExpression::MultilineOption)
                        .match(infoText)
                        .captured(1);

    const QString textFile = dir.filePath(QStringLiteral("statement.txt"));
    const test::ProgramRun text = test::RunProgram(QStringLiteral("pdftotext"),
        {QStringLiteral("-layout"), QStringLiteral("-enc"), QStringLiteral("UTF-8"), file, textFile});
    ASSERT_TRUE(text.finished);
    ASSERT_EQ(text.exitCode, 0) << text.output.toStdString();
    QFile textIn(textFile);
    ASSERT_TRUE(textIn.open(QIODevice::ReadOnly));
    // After the split, index i holds page i + 1, which the page-by-page checks rely on.
    read.pageTexts = QString::fromUtf8(textIn.readAll()).split(QLatin1Char('\f'));
    // pdftotext ends every page with a form feed.
    if (!read.pageTexts.isEmpty() && read.pageTexts.last().trimmed().isEmpty())
        read.pageTexts.removeLast();
    // A mismatch means the form-feed split and pdfinfo disagree on the page count, and per-page
    // indexing would be off.
    ASSERT_EQ(read.pageTexts.size(), read.pages);

    const QString boxFile = dir.filePath(QStringLiteral("statement.html"));
    const test::ProgramRun boxes = test::RunProgram(QStringLiteral("pdftotext"),
        {QStringLiteral("-bbox"), QStringLiteral("-enc"), QStringLiteral("UTF-8"), file, boxFile});
    ASSERT_TRUE(boxes.finished);
    ASSERT_EQ(boxes.exitCode, 0) << boxes.output.toStdString();
    QFile boxIn(boxFile);
    ASSERT_TRUE(boxIn.open(QIODevice::ReadOnly));
    // Captures xMin, xMax and the text. The y values are matched but not kept, and the text stays
    // as written in the HTML, without unescaping.
    const QRegularExpression word(
        QStringLiteral("<word xMin=\"([0-9.]+)\" yMin=\"[0-9.]+\" xMax=\"([0-9.]+)\" yMax=\"[0-9.]+\">([^<]*)</word>"));
    for (const QRegularExpressionMatch& match : word.globalMatch(QString::fromUtf8(boxIn.readAll())))
        read.words.append({match.captured(1).toDouble(), match.captured(2).toDouble(), match.captured(3)});
    // An empty list would let ExpectWithinMargins pass without checking anything.
    ASSERT_FALSE(read.words.isEmpty());

    const test::ProgramRun images = test::RunProgram(QStringLiteral("pdfimages"), {QStringLiteral("-list"), file});
    ASSERT_TRUE(images.finished);
    ASSERT_EQ(images.exitCode, 0) << images.output.toStdString();
    // Counts only listing rows of type image, those beginning with the page and image numbers;
    // header lines and rows of other types are left out.
    read.images = int(QString::fromUtf8(images.output)
                          .split(QLatin1Char('\n'))
                          .filter(QRegularExpression(QStringLiteral("^ *\\d+ +\\d+ +image ")))
                          .size());
}

// Every word is drawn between the side margins.
void ExpectWithinMargins(const ReadPdf& read)
{
    // Every word on every page is checked, headings and footers included.
    for (const Word& word : read.words) {
        EXPECT_GE(word.xMin, Margin - 0.5) << word.text.toStdString();
        EXPECT_LE(word.xMax, PageWidth - Margin + 0.5) << word.text.toStdString();
    }
}

// The text's lines that contain `what`.
QStringList LinesWith(const QString& text, const QString& what)
{
    QStringList found;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (line.contains(what))
            found.append(line);
    }
    return found;
}

// The last three words of a table line: mono pages, colour pages, cost.
QStringList Figures(const QString& line)
{
    // With fewer than three words, the whole line is returned, because mid() starts at max(0, size
    // - 3). For "Sales Person 001 Printer A 2 1 0.30" it gives 2, 1 and 0.30.
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return words.mid(std::max<qsizetype>(0, words.size() - 3));
}

// The fields are the title, scope, currency and the line saying when the statement was made, in
// that order; only the currency varies between tests.
StatementHeading Heading(const QString& currency = QStringLiteral("EUR"))
{
    return {QStringLiteral("Statement for November 2026"), QStringLiteral("All departments"), currency,
        QStringLiteral("Made 2026-12-01 06:00 (Europe/Rome)")};
}

// Fields are in StatementLine order. By default a line has one mono page, no colour pages and a
// cost of 5, shown as 0.05 in EUR.
StatementLine Line(const QString& department, qint64 userId, const QString& person, const QString& printer,
    qint64 mono = 1, qint64 colour = 0, qint64 cost = 5)
{
    return {department, userId, person, printer, mono, colour, cost};
}

// Fails the test, without stopping it, when StatementPdf gives no PDF or leaves an error text. The
// empty array returned then makes Read fail at pdfinfo.
QByteArray Make(const StatementHeading& heading, const QList<StatementLine>& lines)
{
    QString error;
    const std::optional<QByteArray> pdf = StatementPdf(heading, lines, &error);
    EXPECT_TRUE(pdf.has_value()) << error.toStdString();
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    return pdf.value_or(QByteArray());
}

// A name in each script, with what pdftotext must give back for it.
struct Script {
    const char* name;
    const char* person;
    const char* printer;
    // The strings that must appear in pdftotext's output; for Emoji only the words around the
    // emoji, which is drawn as an image.
    QStringList expected;
};

QList<Script> Scripts()
{
    return {
        {"Latin", "Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m", "HP LaserJet", {Utf8("Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m")}},
        {"Greek",
            "\xCE\x9D\xCE\xAF\xCE\xBA\xCE\xBF\xCF\x82 \xCE\xA0\xCE\xB1\xCF\x80\xCE\xB1\xCE\xB4\xCF\x8C\xCF\x80\xCE\xBF"
            "\xCF\x85\xCE\xBB\xCE\xBF\xCF\x82",
            "\xCE\x95\xCE\xBA\xCF\x84\xCF\x85\xCF\x80\xCF\x89\xCF\x84\xCE\xAE\xCF\x82",
            {Utf8("\xCE\x9D\xCE\xAF\xCE\xBA\xCE\xBF\xCF\x82 \xCE\xA0\xCE\xB1\xCF\x80\xCE\xB1\xCE\xB4\xCF\x8C\xCF\x80"
                  "\xCE\xBF\xCF\x85\xCE\xBB\xCE\xBF\xCF\x82"),
                Utf8("\xCE\x95\xCE\xBA\xCF\x84\xCF\x85\xCF\x80\xCF\x89\xCF\x84\xCE\xAE\xCF\x82")}},
        {"Cyrillic",
            "\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0 \xD0\x9A\xD0\xB0\xD1\x80\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xBD\xD0\xB0",
            "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBD\xD1\x82\xD0\xB5\xD1\x80",
            {Utf8("\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0 \xD0\x9A\xD0\xB0\xD1\x80\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xBD\xD0\xB0"),
                Utf8("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBD\xD1\x82\xD0\xB5\xD1\x80")}},
        // Right to left: cairo stores each shaped cluster with the characters
        // it stands for, and pdftotext, seeing right-to-left characters,
        // gives the words back in their logical order (between embedding
        // marks). Reading the name back proves its shaped glyphs are drawn: a
        // character no font has is drawn as a box with its code in hex, which
        // reads back as those digits.
        {"Arabic", "\xD9\x85\xD8\xAD\xD9\x85\xD8\xAF \xD8\xA7\xD9\x84\xD8\xB9\xD9\x84\xD9\x8A", "HP",
            {Utf8("\xD9\x85\xD8\xAD\xD9\x85\xD8\xAF \xD8\xA7\xD9\x84\xD8\xB9\xD9\x84\xD9\x8A")}},
        {"Hebrew", "\xD7\x93\xD7\x95\xD7\x93 \xD7\x9B\xD7\x94\xD7\x9F", "HP",
            {Utf8("\xD7\x93\xD7\x95\xD7\x93 \xD7\x9B\xD7\x94\xD7\x9F")}},
        {"Chinese", "\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E",
            "\xE5\xBD\xA9\xE8\x89\xB2\xE6\x89\x93\xE5\x8D\xB0\xE6\x9C\xBA",
            {Utf8("\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E"),
                Utf8("\xE5\xBD\xA9\xE8\x89\xB2\xE6\x89\x93\xE5\x8D\xB0\xE6\x9C\xBA")}},
        {"Japanese", "\xE5\xB1\xB1\xE7\x94\xB0\xE3\x81\xAF\xE3\x81\xAA\xE3\x81\x93",
            "\xE3\x83\x97\xE3\x83\xAA\xE3\x83\xB3\xE3\x82\xBF",
            {Utf8("\xE5\xB1\xB1\xE7\x94\xB0\xE3\x81\xAF\xE3\x81\xAA\xE3\x81\x93"),
                Utf8("\xE3\x83\x97\xE3\x83\xAA\xE3\x83\xB3\xE3\x82\xBF")}},
        {"Korean", "\xEA\xB9\x80\xEB\xAF\xBC\xEC\xA4\x80", "\xED\x94\x84\xEB\xA6\xB0\xED\x84\xB0",
            {Utf8("\xEA\xB9\x80\xEB\xAF\xBC\xEC\xA4\x80"), Utf8("\xED\x94\x84\xEB\xA6\xB0\xED\x84\xB0")}},
        // The colour emoji font's glyphs are bitmaps, which cairo draws as
        // images without text: pdftotext gives the words around the emoji,
        // and pdfimages the emoji itself (checked below).
        {"Emoji", "Ana \xF0\x9F\x8C\xBB Lima", "HP", {QStringLiteral("Ana"), QStringLiteral("Lima")}},
    };
}

// Ids run from 1 to 9, one per script, so no two lines share a person and the table has no
// subtotals.
QList<StatementLine> ScriptLines()
{
    QList<StatementLine> lines;
    qint64 id = 0;
    for (const Script& script : Scripts())
        lines.append(Line(QStringLiteral("Sales"), ++id, Utf8(script.person), Utf8(script.printer)));
    return lines;
}

// All nine lines fit on one A4 page, and each script's expected strings must appear somewhere in
// its text.
TEST(StatementPdf, EveryScriptComesOutAsText)
{
    ReadPdf read;
    ASSERT_NO_FATAL_FAILURE(Read(Make(Heading(), ScriptLines()), read));
    EXPECT_EQ(read.pages, 1);
    EXPECT_TRUE(read.pageSize.contains(QStringLiteral("(A4)"))) << read.pageSize.toStdString();
    const QString text = read.text();
    for (const Script& script : Scripts()) {
        for (const QString& expected : script.expected)
            EXPECT_TRUE(text.contains(expected)) << script.name << ": " << expected.toStdString() << " is not in\n"
                                                 << text.toStdString();
    }
    // The sunflower, the only picture on the page.
    EXPECT_EQ(read.images, 1);
    ExpectWithinMargins(read);
}

TEST(StatementPdf, SeveralThreadsAtOnceMakeTheSameStatement)
{
    const QList<StatementLine> lines = ScriptLines();
    ReadPdf alone;
    ASSERT_NO_FATAL_FAILURE(Read(Make(Heading(), lines), alone));
    // Four threads make the statement at once from the same lines. Each result is compared with
    // the one made alone by its page texts and image count, not by its bytes.
    std::vector<QByteArray> pdfs(4);
    std::vector<std::thread> threads;
    threads.reserve(pdfs.size());
    for (QByteArray& pdf : pdfs)
        threads.emplace_back([&pdf, &lines] { pdf = StatementPdf(Heading(), lines).value_or(QByteArray()); });
    for (std::thread& thread : threads)
        thread.join();
    for (const QByteArray& pdf : pdfs) {
        ReadPdf read;
        ASSERT_NO_FATAL_FAILURE(Read(pdf, read));
        EXPECT_EQ(read.pageTexts, alone.pageTexts);
        EXPECT_EQ(read.images, alone.images);
    }
}

TEST(StatementPdf, EveryPageHasTheHeaderRowAndItsNumber)
{
    // 250 people with two printers each: 500 lines, 250 subtotals.
    QList<StatementLine> lines;
    for (int person = 1; person <= 250; ++person) {
        const QString name = QStringLiteral("Person %1").arg(person, 3, 10, QLatin1Char('0'));
        lines.append(Line(QStringLiteral("Sales"), person, name, QStringLiteral("Printer A"), 2, 1, 30));
        lines.append(Line(QStringLiteral("Sales"), person, name, QStringLiteral("Printer B"), 1, 0, 5));
    }
    ReadPdf read;
    ASSERT_NO_FATAL_FAILURE(Read(Make(Heading(), lines), read));
    // More than five pages, so the header, footer and heading checks below cover several page
    // breaks.
    ASSERT_GT(read.pages, 5);
    // Anchored at both ends, so the header must be a line of its own, with the currency taken from
    // Heading().
    const QRegularExpression header(
        QStringLiteral("^ *Department +Person +Printer +Mono pages +Colour pages +Cost \\(EUR\\)$"));
    for (int page = 1; page <= read.pages; ++page) {
        const QString& text = read.pageTexts[page - 1];
        EXPECT_EQ(text.split(QLatin1Char('\n')).filter(header).size(), 1) << "page " << page << ":\n"
                                                                          << text.toStdString();
        // Each page's footer "Page N of M" must appear exactly once, with M the page count pdfinfo
        // gives.
        EXPECT_EQ(LinesWith(text, QStringLiteral("Page %1 of %2").arg(page).arg(read.pages)).size(), 1)
            << "page " << page << ":\n"
            << text.toStdString();
        // The heading on the first page only, the totals on the last only.
        EXPECT_EQ(text.contains(QStringLiteral("All departments")), page == 1) << page;
        // "Total ", with its space and capital T, does not match "Subtotal", so only the final
        // totals row counts.
        EXPECT_EQ(!LinesWith(text, QStringLiteral("Total ")).isEmpty(), page == read.pages) << page;
    }

    // No row lost or doubled where a page ends: each person's two lines
    // then their subtotal, in the order given.
    QList<int> expected;
    for (int person = 1; person <= 250; ++person)
        expected << person << person << person;
    QList<int> found;
    // Each person's name appears on their two lines and on their subtotal, so the list runs 1, 1,
    // 1, 2, 2, 2 and so on. A row repeated or lost at a page break shows up here.
    const QRegularExpression name(QStringLiteral("Person (\\d{3})"));
    for (const QRegularExpressionMatch& match : name.globalMatch(read.text()))
        found.append(match.captured(1).toInt());
    EXPECT_EQ(found, expected);
    // Mono is 250 × (2 + 1) = 750 and colour 250 × 1 = 250. Cost is 250 × (30 + 5) = 8,750, shown
    // as 87.50 in EUR.
    EXPECT_EQ(Figures(LinesWith(read.text(), QStringLiteral("Total ")).value(0)),
        (QStringList{QStringLiteral("750"), QStringLiteral("250"), QStringLiteral("87.50")}));
}

TEST(StatementPdf, SubtotalsForPeopleWithSeveralLinesAndTotals)
{
    const QString anna = QStringLiteral("Anna Rossi");
    const QString emile = Utf8("\xC3\x89mile Zola");
    // Person 1 has two lines and gets a subtotal; person 2 has the same name but a different id
    // and gets none. Person 3 has three lines, and person 4 has no department.
    const QList<StatementLine> lines{
        Line(QStringLiteral("Sales"), 1, anna, QStringLiteral("HP"), 20, 2, 120),
        Line(QStringLiteral("Sales"), 1, anna, QStringLiteral("epson"), 1, 0, 5),
        // Another person of the same name: a line of their own, no subtotal.
        Line(QStringLiteral("Sales"), 2, anna, QStringLiteral("HP"), 1, 0, 5),
        Line(QStringLiteral("lab"), 3, emile, QStringLiteral("Epson"), 0, 4, 80),
        Line(QStringLiteral("lab"), 3, emile, QStringLiteral("HP"), 3, 0, 15),
        Line(QStringLiteral("lab"), 3, emile, QStringLiteral("Canon"), 0, 1, 1014),
        Line(QString(), 4, QStringLiteral("Bruno Bianchi"), QStringLiteral("HP"), 7, 0, 21),
    };
    struct Case {
        const char* currency;
        const char* anna;
        const char* emile;
        const char* total;
    };
    // Costs are in the currency's smallest unit and shown with its decimals. Person 1's 120 + 5 =
    // 125 reads 1.25, 125 or 0.125. Person 3's 80 + 15 + 1014 = 1109 reads 11.09. The total 125 +
    // 5 + 1109 + 21 = 1260 reads 12.60.
    const Case cases[] = {
        {"EUR", "1.25", "11.09", "12.60"},
        {"JPY", "125", "1109", "1260"},
        {"KWD", "0.125", "1.109", "1.260"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.currency);
        ReadPdf read;
        ASSERT_NO_FATAL_FAILURE(Read(Make(Heading(QString::fromLatin1(c.currency)), lines), read));
        const QString text = read.text();
        EXPECT_TRUE(text.contains(QStringLiteral("Cost (%1)").arg(QString::fromLatin1(c.currency))));
        const QStringList rows = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The table begins on the row after the first row holding "Mono pages". Empty rows were
        // dropped by the split, so the indexes below count only rows with text.
        const QStringList table = rows.mid(rows.indexOf(rows.filter(QStringLiteral("Mono pages")).value(0)) + 1);
        ASSERT_GE(table.size(), 10) << text.toStdString();
        // Lines, subtotals and the totals in their places.
        const QStringList firsts{QStringLiteral("Sales"), QStringLiteral("Sales"), QStringLiteral("Subtotal"),
            QStringLiteral("Sales"), QStringLiteral("lab"), QStringLiteral("lab"), QStringLiteral("lab"),
            QStringLiteral("Subtotal"), QStringLiteral("Bruno"), QStringLiteral("Total")};
        // Rows 2 and 7 are the subtotals and row 9 is the totals; the line without a department
        // starts with the person's first name.
        for (int i = 0; i < firsts.size(); ++i)
            EXPECT_TRUE(table[i].trimmed().startsWith(firsts[i])) << i << ": " << table[i].toStdString();
        EXPECT_TRUE(table[2].contains(anna));
        // Person 1's subtotal: mono 20 + 1 = 21, colour 2 + 0 = 2.
        EXPECT_EQ(Figures(table[2]), (QStringList{QStringLiteral("21"), QStringLiteral("2"), Utf8(c.anna)}));
        EXPECT_TRUE(table[7].contains(emile));
        // Person 3's subtotal: mono 0 + 3 + 0 = 3, colour 4 + 0 + 1 = 5.
        EXPECT_EQ(Figures(table[7]), (QStringList{QStringLiteral("3"), QStringLiteral("5"), Utf8(c.emile)}));
        // All seven lines: mono 20+1+1+0+3+0+7 = 32, colour 2+0+0+4+0+1+0 = 7.
        EXPECT_EQ(Figures(table[9]), (QStringList{QStringLiteral("32"), QStringLiteral("7"), Utf8(c.total)}));
        // Exactly two subtotals in the whole text, since persons 2 and 4 have a single line each.
        EXPECT_EQ(rows.filter(QStringLiteral("Subtotal")).size(), 2);
    }
}

TEST(StatementPdf, AnEmptyStatementIsOnePageWithZeroTotals)
{
    ReadPdf read;
    ASSERT_NO_FATAL_FAILURE(Read(Make(Heading(), {}), read));
    EXPECT_EQ(read.pages, 1);
    const QString text = read.text();
    EXPECT_TRUE(text.contains(QStringLiteral("Statement for November 2026")));
    EXPECT_TRUE(text.contains(QStringLiteral("Mono pages")));
    EXPECT_TRUE(text.contains(QStringLiteral("Page 1 of 1")));
    const QStringList totals = LinesWith(text, QStringLiteral("Total "));
    ASSERT_EQ(totals.size(), 1) << text.toStdString();
    // With no lines the totals row still appears, each figure zero and the cost with the
    // currency's two decimals.
    EXPECT_EQ(Figures(totals[0]), (QStringList{QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0.00")}));
    EXPECT_FALSE(text.contains(QStringLiteral("Subtotal")));
}

TEST(StatementPdf, HostileTextsAreShownAsTextAndCut)
{
    // About 200,000 characters with no space, far more than a cell can hold.
    const QString longName = QStringLiteral("Long") + QString(200000, QLatin1Char('x'));
    // 40,000 short words, about 200,000 characters with spaces; they fill the scope as well as
    // three cells.
    QString words;
    for (int i = 0; i < 40000; ++i)
        words += QStringLiteral("word ");
    const QString wide = QString(100000, QChar(0x6F22)); // a CJK name without spaces
    const QString stacked = QStringLiteral("a") + QString(100000, QChar(0x0301)); // one character, 100,000 accents
    struct Case {
        QString person;
        QString shown; // in the text, or empty to check no more than that it is made
    };
    // Markup must come out literally, NUL and other control characters and a lone surrogate as
    // U+FFFD, and tab, newline and carriage return as spaces. An empty shown text only requires
    // that the PDF is made.
    const Case cases[] = {
        {QStringLiteral("<b>&amp;</b> <i>"), QStringLiteral("<b>&amp;</b> <i>")},
        {QStringLiteral("Nul") + QChar(0) + QStringLiteral("Name"), QStringLiteral("Nul\uFFFDName")},
        {QStringLiteral("Bell\aBack\bEsc\x1b"
                        "Del\x7f"
                        "End"),
            QStringLiteral("Bell\uFFFDBack\uFFFDEsc\uFFFDDel\uFFFDEnd")},
        {QStringLiteral("Tab\tNew\nLine\rEnd"), QStringLiteral("Tab New Line End")},
        {QStringLiteral("Lone") + QChar(0xD800) + QStringLiteral("Half"), QStringLiteral("Lone\uFFFDHalf")},
        {QStringLiteral("\u202EReversed"), QString()},
        {longName, QString()},
        {words, QString()},
        {wide, QString()},
        {stacked, QString()},
    };
    QList<StatementLine> lines;
    qint64 id = 0;
    // Each case fills the department, person and printer of its own line, with its own id.
    for (const Case& c : cases)
        lines.append(Line(c.person, ++id, c.person, c.person));
    // Sums past what qint64 holds stop at its largest value.
    const qint64 most = std::numeric_limits<qint64>::max();
    // Using the same id twice gives this person a subtotal; adding 1 to the largest qint64 in
    // mono, colour and cost must not wrap around.
    lines.append(Line(QStringLiteral("Big"), ++id, QStringLiteral("Big"), QStringLiteral("HP"), most, most, most));
    lines.append(Line(QStringLiteral("Big"), id, QStringLiteral("Big"), QStringLiteral("HP"), 1, 1, 1));
    // A currency made of markup characters must reach the header as plain text, as "Cost (<&>)".
    StatementHeading heading = Heading(QStringLiteral("<&>"));
    // The title joins a NUL with the long name, the scope is the 40,000 words, and the made line
    // is the stacked accents, so the heading meets the same replacement and cutting checks as the
    // cells.
    heading.title = QStringLiteral("Title") + QChar(0) + QStringLiteral("with NUL ") + longName;
    heading.scope = words;
    heading.made = stacked;

    QString error;
    const std::optional<QByteArray> pdf = StatementPdf(heading, lines, &error);
    ASSERT_TRUE(pdf.has_value()) << error.toStdString();
    // Three lines of the widest column hold a few hundred characters.
    EXPECT_LT(pdf->size(), 2 * 1024 * 1024);
    ReadPdf read;
    ASSERT_NO_FATAL_FAILURE(Read(*pdf, read));
    const QString text = read.text();
    for (const Case& c : cases) {
        if (!c.shown.isEmpty()) {
            EXPECT_TRUE(text.contains(c.shown)) << c.shown.toStdString() << " is not in\n" << text.toStdString();
        }
    }
    EXPECT_TRUE(text.contains(QStringLiteral("Cost (<&>)")));
    // The NUL in the title shows as U+FFFD, with the rest of the title after it.
    EXPECT_TRUE(text.contains(QStringLiteral("Title\uFFFDwith NUL Longxxx")));
    // Cut: no more than three lines of a cell (the long texts would fill
    // pages otherwise), what pango's ellipsis stands for no longer than the
    // first thousand characters or so, with an ellipsis after them.
    EXPECT_EQ(read.pages, 1);
    EXPECT_TRUE(text.contains(QStringLiteral("xxx\u2026")));
    // No run of 1,100 x's anywhere, counting both the title's copy of the long name and the cells'
    // copies.
    EXPECT_FALSE(text.contains(QString(1100, QLatin1Char('x'))));
    // The words fill the scope and three cells of one line, 160,000 in all, yet at most 1,000 are
    // read back.
    EXPECT_LE(text.count(QStringLiteral("word")), 1000);
    ExpectWithinMargins(read);
}

TEST(StatementPdf, TenThousandLines)
{
    QList<StatementLine> lines;
    // 5,000 people with two lines each, a hundred people to a department: 10,000 lines and 5,000
    // subtotals.
    for (int person = 0; person < 5000; ++person) {
        const QString name = QStringLiteral("Person %1 Surname").arg(person);
        const QString department = QStringLiteral("Department %1").arg(person / 100);
        lines.append(Line(department, person, name, QStringLiteral("HP LaserJet %1").arg(person % 7), 3, 1, 35));
        lines.append(Line(department, person, name, QStringLiteral("Epson %1").arg(person % 5), 2, 0, 10));
    }
    QElapsedTimer timer;
    timer.start();
    const QByteArray pdf = Make(Heading(), lines);
    const qint64 elapsed = timer.elapsed();
    // Only the time to make the PDF, not to read it back, is recorded as a test property and
    // printed.
    RecordProperty("milliseconds", int(elapsed));
    ReadPdf read;
    ASSERT_NO_FATAL_FAILURE(Read(pdf, read));
    std::cout << "10,000 lines: " << elapsed << " ms, " << read.pages << " pages, " << pdf.size() / 1024 << " KiB"
              << std::endl;
    EXPECT_GT(read.pages, 200);
    const QString& last = read.pageTexts.last();
    // The last page's footer carries its own number twice, as "Page N of N".
    EXPECT_TRUE(last.contains(QStringLiteral("Page %1 of %1").arg(read.pages)));
    EXPECT_TRUE(last.contains(QStringLiteral("Person 4999 Surname")));
    // Mono is 5,000 × (3 + 2) = 25,000 and colour 5,000 × 1 = 5,000. Cost is 5,000 × 45 = 225,000,
    // shown as 2250.00 in EUR.
    EXPECT_EQ(Figures(LinesWith(last, QStringLiteral("Total ")).value(0)),
        (QStringList{QStringLiteral("25000"), QStringLiteral("5000"), QStringLiteral("2250.00")}));
}

} // namespace
