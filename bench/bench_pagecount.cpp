// The page counter on printer-ready files made by Ghostscript:
//  - a PDF of PDF_PAGES pages (1,000): the time to count it, next to
//    `qpdf --show-npages` and `pdfinfo` run as processes, and next to the
//    time `lp` takes to hand it to a private cupsd;
//  - the stream formats (PCL 5, PCL XL, PWG raster, CUPS raster, Apple
//    raster, text): megabytes a second, read from a file and as a stream;
//  - the process's peak resident memory while each file is counted.
// Usage: bench_pagecount [PDF_PAGES=1000] [STREAM_PAGES=40]
#include <algorithm>
#include <cstdio>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "bench/benchsupport.h"
#include "pagecount/pagecount.h"
#include "tests/support/privatecups.h"

using namespace corvessa;

namespace {

// Resets the kernel's high-water mark of this process's resident memory.
void ResetPeakMemory()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// Peak resident memory since the last reset, in KiB.
qint64 PeakMemoryKiB()
{
    // Reads /proc/self/status whole and takes the first VmHWM line; -1 means the file could not be
    // opened or held no such line.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // mid(6) drops the "VmHWM:" tag, so "VmHWM:    5120 kB" trims to "5120 kB" and its first
        // field gives 5120.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Returns the wall time in milliseconds, process start-up included, or -1 when the program runs
// past two minutes or exits non-zero; stdout is read after the clock is taken, so reading it is
// not timed.
double RunMs(const QString& program, const QStringList& arguments, QByteArray* output = nullptr)
{
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), process.readAllStandardError().constData());
        return -1;
    }
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    if (output)
        *output = process.readAllStandardOutput();
    return ms;
}

bool Gs(const QString& device, const QString& source, const QString& out, const QStringList& extra = {})
{
    // Ghostscript runs quietly in batch mode with the device and output file as switches, any
    // extra switches after them and the source last; the result is true only when RunMs did not
    // return -1.
    return RunMs(QStringLiteral("gs"),
               QStringList{QStringLiteral("-q"), QStringLiteral("-dSAFER"), QStringLiteral("-dNOPAUSE"),
                   QStringLiteral("-dBATCH"), QStringLiteral("-sDEVICE=") + device,
                   QStringLiteral("-sOutputFile=") + out}
                   + extra + QStringList{source})
        >= 0;
}

// A device that hands out a file's bytes forwards only, as a spooler's
// connection does.
class Stream : public QIODevice {
public:
    // The file is opened before the device itself, and Unbuffered makes every read the counter
    // issues reach readData directly rather than a QIODevice buffer.
    explicit Stream(const QString& path)
        : m_file(path)
    {
        m_file.open(QIODevice::ReadOnly);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override
    {
        // Being sequential means the counter cannot seek back or ahead, so it has to take the
        // bytes in the order the file holds them.
        return true;
    }
    bool atEnd() const override
    {
        return m_file.atEnd();
    }

protected:
    qint64 readData(char* data, qint64 size) override
    {
        return m_file.read(data, size);
    }
    qint64 writeData(const char*, qint64) override
    {
        // Writes are refused with -1, as the device is only ever opened for reading.
        return -1;
    }

private:
    QFile m_file;
};

// What Count keeps of its rounds: the median time, the largest peak over all rounds, and the page
// total and why text of the last round.
struct Measure {
    double medianMs = 0;
    qint64 pages = 0;
    qint64 peakKiB = 0;
    QString why;
};

Measure Count(const QString& path, bool stream, int rounds)
{
    Measure measure;
    QList<double> times;
    for (int i = 0; i < rounds; ++i) {
        // The peak is reset at the start of each round, so each reading covers that round's
        // counting on top of memory already resident.
        ResetPeakMemory();
        QElapsedTimer clock;
        clock.start();
        pagecount::Count count;
        if (stream) {
            Stream device(path);
            count = pagecount::CountPages(device);
        } else {
            count = pagecount::CountFile(path);
        }
        times.append(double(clock.nsecsElapsed()) / 1e6);
        measure.peakKiB = std::max(measure.peakKiB, PeakMemoryKiB());
        measure.pages = count.total();
        measure.why = count.why;
    }
    measure.medianMs = bench::Summarise(times).median;
    return measure;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Each size is at least 1: atoi gives 0 for text that is not a number, and std::max lifts that
    // to 1.
    const int pdfPages = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    const int streamPages = argc > 2 ? std::max(1, atoi(argv[2])) : 40;
    QTemporaryDir dir;
    auto path = [&](const char* name) { return dir.filePath(QString::fromLatin1(name)); };

    auto source = [&](const char* name, int pages) {
        QFile file(path(name));
        file.open(QIODevice::WriteOnly);
        file.write("%!PS\n/Helvetica findfont 36 scalefont setfont\n1 1 " + QByteArray::number(pages)
            + " { /n exch def 0 1 20 { 30 mul 72 add 72 exch moveto (Page ) show n 9 string cvs show } for showpage } "
              "for\n");
    };
    source("pdf.ps", pdfPages);
    source("stream.ps", streamPages);
    if (!Gs(QStringLiteral("pdfwrite"), path("pdf.ps"), path("big.pdf"))) {
        std::fprintf(stderr, "Ghostscript is needed to make the files\n");
        return 1;
    }
    // key names the format in printed lines and RESULT keys, file is the output name in the
    // temporary directory, device the Ghostscript device and extra its further switches.
    struct StreamFile {
        const char* key;
        const char* file;
        const char* device;
        QStringList extra;
    } streams[] = {
        {"pcl5", "doc.pcl", "ljet4", {QStringLiteral("-r600")}},
        {"pclxl", "doc.pxl", "pxlcolor", {QStringLiteral("-r300")}},
        {"pwg", "doc.pwg", "pwgraster", {QStringLiteral("-r300"), QStringLiteral("-sColorModel=Rgb")}},
        {"cups", "doc.ras", "cups", {QStringLiteral("-r300")}},
        {"urf", "doc.urf", "urf", {QStringLiteral("-r300")}},
    };
    for (const StreamFile& s : streams) {
        if (!Gs(QString::fromLatin1(s.device), path("stream.ps"), path(s.file), s.extra))
            return 1;
    }
    {
        QFile text(path("doc.txt"));
        text.open(QIODevice::WriteOnly);
        const QByteArray line = QByteArray(72, 'x') + '\n';
        // 1,500,000 lines of 73 bytes (72 x characters and a newline) make 109.5 MB of text.
        for (int i = 0; i < 1'500'000; ++i)
            text.write(line);
    }

    // Every figure is gathered as key=value and printed at the end on one space-separated line
    // that starts with RESULT bench=pagecount.
    QStringList result{QStringLiteral("RESULT bench=pagecount")};
    auto put = [&](const QString& key, const QString& value) { result.append(key + QLatin1Char('=') + value); };
    auto number = [](double value, int decimals = 1) { return QString::number(value, 'f', decimals); };

    // The PDF, counted here and by two tools.
    const Measure pdf = Count(path("big.pdf"), false, 9);
    const Measure pdfStream = Count(path("big.pdf"), true, 5);
    QList<double> qpdfTimes;
    QList<double> pdfinfoTimes;
    QByteArray qpdfSays;
    for (int i = 0; i < 5; ++i) {
        // qpdfSays keeps the last run's output, the page count qpdf printed, so it can be shown
        // beside this program's own count.
        qpdfTimes.append(RunMs(QStringLiteral("qpdf"), {QStringLiteral("--show-npages"), path("big.pdf")}, &qpdfSays));
        pdfinfoTimes.append(RunMs(QStringLiteral("pdfinfo"), {path("big.pdf")}));
    }
    const double qpdfMs = bench::Summarise(qpdfTimes).median;
    const double pdfinfoMs = bench::Summarise(pdfinfoTimes).median;
    std::printf("PDF of %d pages (%.1f MiB): counted %lld in %.2f ms (as a stream %.2f ms), peak %lld KiB%s%s; "
                "qpdf --show-npages %s in %.1f ms, pdfinfo %.1f ms\n",
        pdfPages, double(QFileInfo(path("big.pdf")).size()) / 1048576.0, pdf.pages, pdf.medianMs, pdfStream.medianMs,
        pdf.peakKiB, pdf.why.isEmpty() ? "" : ", ", qPrintable(pdf.why), qpdfSays.trimmed().constData(), qpdfMs,
        pdfinfoMs);
    put(QStringLiteral("pdf_pages"), QString::number(pdf.pages));
    put(QStringLiteral("pdf_ms"), number(pdf.medianMs, 2));
    put(QStringLiteral("pdf_stream_ms"), number(pdfStream.medianMs, 2));
    put(QStringLiteral("pdf_peak_kib"), QString::number(pdf.peakKiB));
    put(QStringLiteral("qpdf_ms"), number(qpdfMs));
    put(QStringLiteral("pdfinfo_ms"), number(pdfinfoMs));
    // The denominator is held at 0.001 ms or more, so a median of 0 still gives a finite ratio: 12
    // ms over 0 gives 12000.
    put(QStringLiteral("ratio_qpdf"), number(qpdfMs / std::max(0.001, pdf.medianMs)));
    put(QStringLiteral("ratio_pdfinfo"), number(pdfinfoMs / std::max(0.001, pdf.medianMs)));

    // The time lp takes to hand the same file to cupsd.
    test::PrivateCups cups;
    // The lp comparison runs only when a private cupsd starts and its raw queue is added;
    // otherwise lp_ms and ratio_lp are left out of the RESULT line.
    if (cups.start() && cups.addQueue(QStringLiteral("Raw"), test::PrivateCups::Queue::Raw)) {
        QList<double> lpTimes;
        for (int i = 0; i < 5; ++i)
            lpTimes.append(RunMs(QStringLiteral("lp"),
                {QStringLiteral("-h"), QString::fromLatin1(cups.server()), QStringLiteral("-d"), QStringLiteral("Raw"),
                    path("big.pdf")}));
        const double lpMs = bench::Summarise(lpTimes).median;
        std::printf("lp of the same PDF to a raw queue: %.1f ms\n", lpMs);
        put(QStringLiteral("lp_ms"), number(lpMs));
        put(QStringLiteral("ratio_lp"), number(lpMs / std::max(0.001, pdf.medianMs)));
    } else {
        std::fprintf(stderr, "no private cupsd: %s\n", qPrintable(cups.error()));
    }

    // The stream formats, and text.
    qint64 peak = pdf.peakKiB;
    // slowest starts far above any real rate, so the first format's rate replaces it.
    double slowest = 1e12;
    auto stream = [&](const char* key, const char* file) {
        // Sizes are in decimal megabytes, so rates read as MB/s: 100 MB counted in 250 ms gives
        // 400 MB/s.
        const double megabytes = double(QFileInfo(path(file)).size()) / 1e6;
        const Measure fromFile = Count(path(file), false, 5);
        const Measure fromStream = Count(path(file), true, 5);
        const double fileRate = megabytes / (fromFile.medianMs / 1000.0);
        const double streamRate = megabytes / (fromStream.medianMs / 1000.0);
        std::printf("%-6s %7.1f MB, %lld pages: from the file %.1f ms (%.0f MB/s), as a stream %.1f ms (%.0f MB/s), "
                    "peak %lld KiB%s%s\n",
            key, megabytes, fromFile.pages, fromFile.medianMs, fileRate, fromStream.medianMs, streamRate,
            std::max(fromFile.peakKiB, fromStream.peakKiB), fromFile.why.isEmpty() ? "" : ", ",
            qPrintable(fromFile.why));
        put(QString::fromLatin1(key) + QStringLiteral("_mb"), number(megabytes));
        put(QString::fromLatin1(key) + QStringLiteral("_pages"), QString::number(fromFile.pages));
        // Only the stream rate goes into the RESULT line and into slowest, while the page count
        // comes from the file reading.
        put(QString::fromLatin1(key) + QStringLiteral("_mb_s"), number(streamRate, 0));
        peak = std::max({peak, fromFile.peakKiB, fromStream.peakKiB});
        slowest = std::min(slowest, streamRate);
    };
    for (const StreamFile& s : streams)
        stream(s.key, s.file);
    stream("text", "doc.txt");
    put(QStringLiteral("slowest_mb_s"), number(slowest, 0));
    put(QStringLiteral("peak_kib"), QString::number(peak));
    // The goals are a PDF median of at most 50 ms, a slowest stream rate of at least 200 MB/s and
    // a peak of at most 32768 KiB; a missed goal is reported, but the exit status stays 0.
    put(QStringLiteral("goal_pdf"), pdf.medianMs <= 50 ? QStringLiteral("met") : QStringLiteral("missed"));
    put(QStringLiteral("goal_rate"), slowest >= 200 ? QStringLiteral("met") : QStringLiteral("missed"));
    put(QStringLiteral("goal_memory"), peak <= 32 * 1024 ? QStringLiteral("met") : QStringLiteral("missed"));
    std::printf("%s\n", qPrintable(result.join(QLatin1Char(' '))));
    return 0;
}
