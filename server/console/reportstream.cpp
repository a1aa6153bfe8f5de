/*
 * Streams a CSV export: read() hands out bytes from pending and calls refill() only once it is
 * empty; ReportsCsvStream's refill() appends one slice of up to 2000 reports per call.
 */
#include "server/console/reportstream.h"

#include <cstring>

#include "server/console/storepool.h"
#include "server/csvexport.h"

namespace corvessa::server {
namespace {

constexpr int ExportSliceRows = 2000;

} // namespace

qint64 PieceByPiece::read(char* buffer, qint64 size)
{
    while (pending.isEmpty()) {
        const int more = refill();
        if (more <= 0)
            return more;
    }
    const qint64 count = std::min<qint64>(size, pending.size());
    std::memcpy(buffer, pending.constData(), size_t(count));
    pending.remove(0, count);
    return count;
}

ReportsCsvStream::ReportsCsvStream(StorePool& stores, ReportFilter filter, QByteArray header, Lines lines)
    : m_stores(stores)
    , m_filter(std::move(filter))
    , m_lines(std::move(lines))
{
    // The header sits in pending, so the first read sends it before any store is asked.
    pending = header.isEmpty() ? ReportsCsvHeader() : std::move(header);
    if (!m_lines) {
        m_lines = [](Storage&, const QList<StoredReport>& slice, QByteArray& out) {
            for (const StoredReport& report : slice)
                out += ReportCsvLine(report);
            return true;
        };
    }
}

int ReportsCsvStream::refill()
{
    if (m_done)
        return 0;
    QString why;
    StorePool::Lease store = m_stores.acquire(&why);
    QList<StoredReport> slice;
    if (!store || store->exportSlice(m_filter, m_cursor, ExportSliceRows, slice) != Storage::Status::Ok
        || !m_lines(*store, slice, pending))
        return -1;
    // 4500 matching reports come in slices of 2000, 2000 and 500; the short one marks the end, and
    // the next refill answers 0.
    m_done = slice.size() < ExportSliceRows;
    return 1;
}

} // namespace corvessa::server
