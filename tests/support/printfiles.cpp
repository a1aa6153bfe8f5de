/*
 * Builds a shared set of printer files in a temporary folder by writing one seven-page PostScript
 * source and running Ghostscript and PDF tools over it. It also supplies ForwardBytes, a read-only
 * sequential device. Each file is made in the constructor, in an order where later tools read
 * earlier outputs. A failure appends a line to m_error instead of stopping, so error() lists every
 * file that could not be made. make() adds further Ghostscript outputs on demand.
 */
#include "tests/support/printfiles.h"

#include <algorithm>
#include <cstring>

#include <QFile>
#include <QStandardPaths>
#include <QStringList>

#include "tests/support/runprogram.h"

namespace corvessa::test {

namespace {

// Seven pages, each with its number, so that no two pages of a raster are alike.
const char SourcePostScript[] = R"(%!PS
/Helvetica findfont 48 scalefont setfont
1 1 7 { /n exch def 72 600 moveto (Page ) show n 3 string cvs show showpage } for
)";

} // namespace

PrintFiles& PrintFiles::shared()
{
    // Built on the first call, so the slow tool runs happen once per test program; the folder
    // lives until exit.
    static PrintFiles files;
    return files;
}

PrintFiles::PrintFiles()
{
    // src.ps must exist before any gs call, and gs.pdf before the tools that read it.
    writeFile(QStringLiteral("src.ps"), SourcePostScript);
    gs(QStringLiteral("pdfwrite"), QStringLiteral("gs.pdf"));
    tool(QStringLiteral("pdftocairo"),
        {QStringLiteral("-pdf"), path(QStringLiteral("gs.pdf")), path(QStringLiteral("cairo.pdf"))});
    tool(QStringLiteral("qpdf"),
        {QStringLiteral("--object-streams=generate"), path(QStringLiteral("gs.pdf")),
            path(QStringLiteral("objstm.pdf"))});
    // An empty user password: the file opens without one yet is still encrypted with 256-bit keys.
    tool(QStringLiteral("qpdf"),
        {QStringLiteral("--encrypt"), QString(), QStringLiteral("owner"), QStringLiteral("256"), QStringLiteral("--"),
            path(QStringLiteral("objstm.pdf")), path(QStringLiteral("open-encrypted.pdf"))});
    tool(QStringLiteral("qpdf"),
        {QStringLiteral("--encrypt"), QStringLiteral("secret"), QStringLiteral("owner"), QStringLiteral("256"),
            QStringLiteral("--"), path(QStringLiteral("gs.pdf")), path(QStringLiteral("password.pdf"))});
    tool(QStringLiteral("pdftops"), {path(QStringLiteral("gs.pdf")), path(QStringLiteral("poppler.ps"))});
    gs(QStringLiteral("ps2write"), QStringLiteral("ps2write.ps"));
    gs(QStringLiteral("ljet4"), QStringLiteral("ljet4.pcl"), {QStringLiteral("-r150")});
    gs(QStringLiteral("ljet4pjl"), QStringLiteral("ljet4pjl.pcl"), {QStringLiteral("-r150")});
    gs(QStringLiteral("pxlmono"), QStringLiteral("mono.pxl"));
    gs(QStringLiteral("pxlcolor"), QStringLiteral("colour.pxl"));
    gs(QStringLiteral("pxlmono"), QStringLiteral("copies.pxl"), {QStringLiteral("-dNumCopies=2")});
    gs(QStringLiteral("pwgraster"), QStringLiteral("pwg.ras"), {QStringLiteral("-r100")});
    gs(QStringLiteral("cups"), QStringLiteral("cups.ras"), {QStringLiteral("-r100")});
    gs(QStringLiteral("urf"), QStringLiteral("apple.urf"), {QStringLiteral("-r100")});
    gs(QStringLiteral("jpeg"), QStringLiteral("page.jpg"), {QStringLiteral("-r50"), QStringLiteral("-dLastPage=1")});
    gs(QStringLiteral("png16m"), QStringLiteral("page.png"), {QStringLiteral("-r50"), QStringLiteral("-dLastPage=1")});
    QByteArray lines;
    for (int i = 1; i <= 130; ++i)
        lines += "line " + QByteArray::number(i) + '\n';
    writeFile(QStringLiteral("lines.txt"), lines);
}

void PrintFiles::writeFile(const QString& name, const QByteArray& bytes)
{
    QFile file(path(name));
    // A short write counts as a failure just as a failed open does.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        m_error += QStringLiteral("cannot write %1\n").arg(name);
}

void PrintFiles::tool(const QString& program, const QStringList& arguments)
{
    const QString found = QStandardPaths::findExecutable(program);
    if (found.isEmpty()) {
        m_error += QStringLiteral("%1 is not installed\n").arg(program);
        return;
    }
    // A tool that does not finish in the time given, or exits non-zero, records its command line
    // and output.
    const ProgramRun run = RunProgram(found, arguments, {}, 120000);
    if (!run.finished || run.exitCode != 0)
        m_error += QStringLiteral("%1 %2 failed: %3\n")
                       .arg(program, arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(run.output));
}

QString PrintFiles::make(const QString& device, const QString& name, const QStringList& extra)
{
    QString out = path(name);
    // An existing file of that name is returned as it is, whatever device and options are asked
    // for now.
    if (QFile::exists(out) || gs(device, name, extra))
        return out;
    return {};
}

bool PrintFiles::gs(const QString& device, const QString& out, const QStringList& extra)
{
    // Success means m_error did not grow during this call, since tool() reports only through it,
    // and that the output file exists.
    const QString before = m_error;
    tool(QStringLiteral("gs"),
        QStringList{QStringLiteral("-q"), QStringLiteral("-dSAFER"), QStringLiteral("-dNOPAUSE"),
            QStringLiteral("-dBATCH"), QStringLiteral("-sDEVICE=") + device,
            QStringLiteral("-sOutputFile=") + path(out)}
            + extra + QStringList{path(QStringLiteral("src.ps"))});
    return m_error == before && QFile::exists(path(out));
}

ForwardBytes::ForwardBytes(QByteArray bytes)
    : m_bytes(std::move(bytes))
{
    // Opened at once so callers can read without opening it; writes always fail with -1.
    open(QIODevice::ReadOnly);
}

bool ForwardBytes::atEnd() const
{
    // Ends only when every byte was handed out and QIODevice's own buffer is empty too.
    return m_at == m_bytes.size() && QIODevice::atEnd();
}

qint64 ForwardBytes::bytesAvailable() const
{
    return m_bytes.size() - m_at + QIODevice::bytesAvailable();
}

qint64 ForwardBytes::readData(char* data, qint64 size)
{
    // Each piece is capped at 1000 plus the offset modulo 4093: at offset 0 at most 1000 bytes, at
    // offset 1000 at most 2000, so successive reads differ in size.
    const qint64 n = std::min({size, qint64(m_bytes.size() - m_at), qint64(1000 + m_at % 4093)});
    std::memcpy(data, m_bytes.constData() + m_at, size_t(n));
    m_at += n;
    return n;
}

} // namespace corvessa::test
