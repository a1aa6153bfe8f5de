#pragma once

#include <functional>

#include <QByteArray>
#include <QList>

#include "server/httpserver.h"
#include "server/storage.h"

// Long answers of the console made piece by piece as the client takes them:
// an export of a million reports never sits whole in memory.
namespace corvessa::server {

class StorePool;

// A body made in pieces: refill() adds the next piece to `pending`.
class PieceByPiece : public HttpBodySource {
public:
    qint64 read(char* buffer, qint64 size) override;
    std::optional<qint64> length() const override
    {
        return std::nullopt;
    }

protected:
    // 1: `pending` grew (or may be tried again), 0: the end, -1: failed
    // (the connection is cut, so a short file never passes for a whole one).
    virtual int refill() = 0;
    QByteArray pending;
};

// The filtered view as CSV in the order received, read from the store in
// slices. `lines` writes one slice's lines (it may ask the same store for
// more, such as costs); false when the store failed. By default the lines
// of export-csv.
class ReportsCsvStream : public PieceByPiece {
public:
    using Lines = std::function<bool(Storage& store, const QList<StoredReport>& slice, QByteArray& out)>;
    ReportsCsvStream(StorePool& stores, ReportFilter filter, QByteArray header = {}, Lines lines = {});

private:
    int refill() override;

    StorePool& m_stores;
    ReportFilter m_filter;
    Lines m_lines;
    Storage::ExportCursor m_cursor;
    bool m_done = false;
};

} // namespace corvessa::server
