// The CSV import of people, their departments and computers: every good
// row and every error with its line and column, before anything is stored.
#include <gtest/gtest.h>

#include "server/accounting/peopleimport.h"

namespace {

using namespace corvessa::server::accounting;

TEST(PeopleImport, ReadsWhatSpreadsheetsWrite)
{
    // A byte-order mark, semicolons, CR LF, columns in another order, a
    // quoted separator and quote, a blank line, no department column.
    const QByteArray file = "\xEF\xBB\xBF"
                            "Name;HOST;Last_Name\r\n"
                            "Anna;pc-01;Rossi\r\n"
                            "\r\n"
                            "\"Nicol\xC3\xB2\";PC-02;\"Dell'Orto; \"\"Nico\"\"\"\r\n"
                            "Ugo; PC-03 ;\r\n";
    const ImportPreview preview = ReadPeopleCsv(file);
    EXPECT_EQ(preview.errors, QList<ImportError>());
    EXPECT_EQ(preview.rows,
        (QList<ImportRow>{{2, QStringLiteral("pc-01"), QStringLiteral("Anna"), QStringLiteral("Rossi"), {}},
            {4, QStringLiteral("PC-02"), QString::fromUtf8("Nicol\xC3\xB2"), QStringLiteral("Dell'Orto; \"Nico\""), {}},
            {5, QStringLiteral("PC-03"), QStringLiteral("Ugo"), QString(), {}}}));

    // The same reader takes commas and bare LF line ends, and a department column, when present,
    // fills the row's department.
    const ImportPreview commas = ReadPeopleCsv("host,name,last_name,department\nPC-1,Anna,Rossi,Sales\n");
    EXPECT_EQ(commas.errors, QList<ImportError>());
    ASSERT_EQ(commas.rows.size(), 1);
    EXPECT_EQ(commas.rows[0].department, QStringLiteral("Sales"));
}

TEST(PeopleImport, EveryBadRowSaysItsLineColumnAndWhy)
{
    // Each case puts one bad row between this header and a good row. An ImportError is {line,
    // column, message}: the column counts the header's fields from 1, and is 0 when the fault lies
    // in the line as a whole (NUL, encoding, length, quotes, field count).
    const QByteArray header = "host,name,last_name,department\n";
    struct Case {
        const char* name;
        // The NUL case passes an explicit length of 18 so the bytes after the NUL survive, where a
        // plain literal would end at it. The 10 MB case (10 << 20 bytes) lies far past the
        // 4096-byte limit.
        QByteArray rows;
        ImportError error;
    } cases[] = {
        {"a formula", "PC-1,=HYPERLINK(\"x\"),Rossi,\n",
            {2, 2, QStringLiteral("starts like a spreadsheet formula (=, +, - or @)")}},
        {"a formula with +", "PC-1,Anna,+1,\n",
            {2, 3, QStringLiteral("starts like a spreadsheet formula (=, +, - or @)")}},
        {"a formula with @", "PC-1,Anna,Rossi,@SUM(A1)\n",
            {2, 4, QStringLiteral("starts like a spreadsheet formula (=, +, - or @)")}},
        {"a NUL", QByteArray("PC-1,An\0na,Rossi,\n", 18), {2, 0, QStringLiteral("the line holds a NUL byte")}},
        {"Latin-1", "PC-1,Ren\xE9,Rossi,\n",
            {2, 0, QStringLiteral("the line is not UTF-8 text (save the file as UTF-8)")}},
        {"a 10 MB line", "PC-1," + QByteArray(10 << 20, 'x') + ",Rossi,\n",
            {2, 0, QStringLiteral("the line is longer than 4096 bytes")}},
        {"too few fields", "PC-1,Anna\n", {2, 0, QStringLiteral("2 fields, where the header names 4")}},
        {"a quote not closed", "PC-1,\"Anna,Rossi,\n",
            {2, 0, QStringLiteral("a quote is not closed (a line break inside quotes is not taken)")}},
        {"text after a quote", "PC-1,\"Anna\"x,Rossi,\n", {2, 0, QStringLiteral("text after a closing quote")}},
        {"no computer", ",Anna,Rossi,\n", {2, 1, QStringLiteral("no computer")}},
        {"a space in the computer", "PC 1,Anna,Rossi,\n", {2, 1, QStringLiteral("a computer's name holds no space")}},
        {"no name", "PC-1,,Rossi,\n", {2, 2, QStringLiteral("no name")}},
        {"a name too long", "PC-1," + QByteArray(201, 'a') + ",Rossi,\n",
            {2, 2, QStringLiteral("longer than 200 characters")}},
        {"a control character", "PC-1,An\x01na,Rossi,\n", {2, 2, QStringLiteral("holds a control character")}},
        {"the same computer twice", "PC-1,Anna,Rossi,\npc-1,Bruno,Bianchi,\n",
            {3, 1, QStringLiteral("the computer pc-1 is on line 2 already")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A good row after the bad one is still read.
        const ImportPreview preview = ReadPeopleCsv(header + c.rows + "PC-9,Zoe,Verdi,Lab\n");
        const QList<ImportError> expected{c.error};
        EXPECT_EQ(preview.errors, expected);
        ASSERT_FALSE(preview.rows.isEmpty());
        EXPECT_EQ(preview.rows.last().host, QStringLiteral("PC-9"));
        // No row may carry the bad row's line number: a rejected row yields an error and adds
        // nothing to rows.
        for (const ImportRow& row : preview.rows)
            EXPECT_NE(row.line, c.error.line) << "a bad row is no row";
    }
}

TEST(PeopleImport, AHeaderThatCannotBeReadStopsTheImport)
{
    struct Case {
        const char* name;
        QByteArray file;
        QList<ImportError> errors;
    } cases[] = {
        {"empty", "",
            {{0, 0, QStringLiteral("the file is empty: it needs a header line (host,name,last_name,department)")}}},
        {"blank lines only", "\n \r\n",
            {{0, 0, QStringLiteral("the file is empty: it needs a header line (host,name,last_name,department)")}}},
        {"an unknown column and no host", "computer,name,last_name\nPC-1,Anna,Rossi\n",
            {{1, 1,
                 QStringLiteral("unknown column \"computer\" (the columns are host, name, last_name and department)")},
                {1, 0, QStringLiteral("no \"host\" column")}}},
        {"a column twice", "host,name,name,last_name\nPC-1,A,B,C\n",
            {{1, 3, QStringLiteral("the column \"name\" is named twice")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImportPreview preview = ReadPeopleCsv(c.file);
        EXPECT_EQ(preview.errors, c.errors);
        EXPECT_TRUE(preview.rows.isEmpty());
    }
}

TEST(PeopleImport, TooManyRowsStopAtTheLimit)
{
    QByteArray file = "host,name,last_name\n";
    for (int i = 0; i <= MaxImportRows; ++i)
        file += "PC-" + QByteArray::number(i) + ",N,L\n";
    const ImportPreview preview = ReadPeopleCsv(file);
    EXPECT_EQ(preview.rows.size(), MaxImportRows);
    const QList<ImportError> expected{{MaxImportRows + 2, 0, QStringLiteral("more than 100000 rows: split the file")}};
    EXPECT_EQ(preview.errors, expected);
}

} // namespace
