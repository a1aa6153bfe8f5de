#pragma once

#include <QString>
#include <QTemporaryDir>

namespace corvessa::test {

// Printer-ready files of every kind a raw queue sees, made once per test
// program from one PostScript source of its own with Debian's Ghostscript,
// poppler, qpdf and cups-filters, so that each file's true page count is
// known: gs.pdf, cairo.pdf, objstm.pdf (object streams), open-encrypted.pdf
// (no user password), password.pdf, poppler.ps and ps2write.ps (with DSC),
// src.ps (without), ljet4.pcl, ljet4pjl.pcl, mono.pxl, colour.pxl,
// copies.pxl (two copies inside), pwg.ras, cups.ras, apple.urf, page.jpg,
// page.png and lines.txt (130 lines: 3 pages).
class PrintFiles {
public:
    static constexpr int SourcePages = 7;

    static PrintFiles& shared();
    QString path(const QString& name) const
    {
        return m_dir.filePath(name);
    }
    // Empty when every file was made; otherwise what failed.
    QString error() const
    {
        return m_error;
    }

private:
    PrintFiles();
    void writeFile(const QString& name, const QByteArray& bytes);
    void tool(const QString& program, const QStringList& arguments);
    void gs(const QString& device, const QString& out, const QStringList& extra = {});

    QTemporaryDir m_dir;
    QString m_error;
};

} // namespace corvessa::test
