#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QStringList>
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
    // Another file from the same source through a Ghostscript device, as
    // `name` (made once); its path, or empty when gs failed (see error()).
    QString make(const QString& device, const QString& name, const QStringList& extra = {});

private:
    PrintFiles();
    void writeFile(const QString& name, const QByteArray& bytes);
    void tool(const QString& program, const QStringList& arguments);
    bool gs(const QString& device, const QString& out, const QStringList& extra = {});

    QTemporaryDir m_dir;
    QString m_error;
};

// Bytes that can only be read forwards, as a document fetched from a
// spooler is, handed out in odd-sized pieces, as a network does.
class ForwardBytes : public QIODevice {
public:
    explicit ForwardBytes(QByteArray bytes);
    bool isSequential() const override
    {
        return true;
    }
    bool atEnd() const override;
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char* data, qint64 size) override;
    qint64 writeData(const char*, qint64) override
    {
        return -1;
    }

private:
    QByteArray m_bytes;
    qsizetype m_at = 0;
};

} // namespace corvessa::test
