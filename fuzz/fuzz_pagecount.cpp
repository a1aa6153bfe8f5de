// The page counters on any bytes. Built once per parser (PAGECOUNT_TARGET
// names it) and once for the whole document path (format sniffing, PJL,
// PDF through qpdf, PostScript comments; no interpreter is started). Never
// crash, never read outside the input, always end; what comes out is
// consistent: no more pages than the input could hold, copies within their
// bounds, a reason exactly when nothing was counted.
#include <cstdint>
#include <cstdio>

#include <QBuffer>
#include <QElapsedTimer>

#include "fuzz/fuzzcheck.h"
#include "pagecount/formats.h"
#include "pagecount/pagecount.h"
#include "pagecount/reader.h"

using namespace corvessa::pagecount;

namespace {

#if !defined(PAGECOUNT_DOCUMENT)
void CheckPart(const Part& part, qint64 size, Reader& reader)
{
    CHECK(part.pages >= 0);
    CHECK(part.impressions >= 0);
    CHECK(part.impressions <= part.pages * MaxCopies);
    CHECK(reader.offset() <= size);
    if (part.why.isEmpty())
        CHECK(part.impressions >= part.pages);
}
#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QElapsedTimer started;
    started.start();
#if defined(PAGECOUNT_DOCUMENT)
    Budget budget;
    budget.interpreter.clear();
    budget.time = std::chrono::milliseconds(5000);
    const Count count = CountPages(buffer, budget);
    CHECK(count.pages >= 0);
    CHECK(count.copies >= 1);
    CHECK(count.why.isEmpty() == (count.pages > 0));
    // A picture or a text page per input byte is the most there can be,
    // apart from PCL copies and PJL quantities.
    CHECK(count.total() <= (qint64(size) + 1) * MaxCopies * MaxCopies);
#else
    Reader reader(buffer, qint64(1) << 30, 5000, started);
#if defined(PAGECOUNT_PCL5)
    const Part part = CountPcl5(reader, int(size % 3));
#elif defined(PAGECOUNT_PCLXL)
    const Part part = CountPclXl(reader, int(size % 3));
#elif defined(PAGECOUNT_RASTER)
    const Part part = CountRaster(reader, int(size % 3));
#elif defined(PAGECOUNT_APPLERASTER)
    const Part part = CountAppleRaster(reader, int(size % 3));
#elif defined(PAGECOUNT_TEXT)
    const Part part = CountText(reader, Budget{});
    CHECK(part.pages <= qint64(size));
#else
#error "PAGECOUNT_TARGET names no parser"
#endif
    CheckPart(part, qint64(size), reader);
#endif
    return 0;
}
