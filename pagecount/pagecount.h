#pragma once

#include <atomic>
#include <chrono>

#include <QString>
#include <QtGlobal>

class QIODevice;

// Counts the pages a printer-ready document prints, read from the document
// itself: for spoolers that pass data through unfiltered and so count
// nothing. Knows nothing of any spooler; the caller hands it a stream.
namespace corvessa::pagecount {

enum class Format {
    Unknown,
    Empty,
    Pdf,
    PostScript,
    Pcl5,
    PclXl,
    PwgRaster,
    CupsRaster,
    AppleRaster,
    Text,
    Jpeg,
    Png,
};
// A short English name for logs ("PCL XL", "PWG raster").
QString FormatName(Format format);

// What one count may spend. Whatever the document, a count ends within
// about `time` and holds a bounded amount of memory.
struct Budget {
    qint64 maxBytes = qint64(512) << 20; // more than this is not read
    std::chrono::milliseconds time{10000};
    // Where a PDF or PostScript document is copied when the stream cannot
    // seek; empty: the system's temporary folder.
    QString temporaryFolder;
    // The PostScript interpreter, run in a process of its own for programs
    // whose page comments cannot be trusted; empty: such programs are not counted.
    QString interpreter = QStringLiteral("gs");
    qint64 interpreterMemory = qint64(512) << 20; // its address space
    int linesPerPage = 60; // plain text: 6 lines an inch on Letter, half-inch margins
    int columns = 80; // plain text: a longer line wraps
    // Set from another thread, ends a count at once (it then says why).
    const std::atomic<bool>* cancelled = nullptr;
};

struct Count {
    Format format = Format::Unknown;
    // Pages of one copy of the document, as it prints them. Where its pages
    // ask for different numbers of copies each, every copy is in here and
    // `copies` is 1.
    qint64 pages = 0;
    // Copies of the whole document that the document itself asks for
    // (PJL, PCL, PCL XL, raster headers, PostScript page device).
    int copies = 1;
    // Empty when counted; otherwise why the document could not be counted.
    QString why;

    bool counted() const
    {
        return why.isEmpty() && pages > 0;
    }
    // Pages times copies, as the printer prints them for one copy of the job.
    qint64 total() const;
};

// Reads `in` from where it stands, sequentially; a seekable device is
// skipped through where a format allows. Never throws.
Count CountPages(QIODevice& in, const Budget& budget = {});
Count CountFile(const QString& path, const Budget& budget = {});

} // namespace corvessa::pagecount
