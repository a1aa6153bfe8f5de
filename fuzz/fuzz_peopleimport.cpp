// The CSV import of people on any bytes. Never crash, always end; what it
// says holds together: rows and errors name lines of the file, no line is
// both a row and an error, rows come in file order with their computers
// each once, and every row has a computer and a name.
#include <cstdint>
#include <set>

#include <QByteArray>

#include "fuzz/fuzzcheck.h"
#include "server/accounting/peopleimport.h"

using namespace corvessa::server::accounting;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray file = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const ImportPreview preview = ReadPeopleCsv(file);
    const int lines = int(file.count('\n')) + 1;
    std::set<int> errorLines;
    for (const ImportError& error : preview.errors) {
        CHECK(error.line >= 0 && error.line <= lines);
        CHECK(error.column >= 0);
        CHECK(!error.why.isEmpty());
        errorLines.insert(error.line);
    }
    int previous = 0;
    std::set<QString> hosts;
    for (const ImportRow& row : preview.rows) {
        CHECK(row.line > previous && row.line <= lines);
        previous = row.line;
        CHECK(errorLines.count(row.line) == 0);
        CHECK(!row.host.isEmpty() && !row.name.isEmpty());
        QString folded = row.host; // A to Z only, as computer names compare
        for (QChar& c : folded)
            if (c >= u'a' && c <= u'z')
                c = QChar(c.unicode() - 'a' + 'A');
        CHECK(hosts.insert(folded).second);
    }
    CHECK(preview.rows.size() <= MaxImportRows);
    return 0;
}
