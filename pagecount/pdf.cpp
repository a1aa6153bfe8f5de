#include "pagecount/pdf.h"

#include <exception>
#include <set>
#include <vector>

#include <QElapsedTimer>
#include <QFile>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>

namespace corvessa::pagecount {

namespace {

// More nodes than any real page tree holds: a bound on the walk's memory.
constexpr std::size_t MaxTreeNodes = 4'000'000;

QString Reason(const std::exception& error)
{
    return QString::fromUtf8(error.what()).left(300);
}

} // namespace

Part CountPdfFile(
    const QString& path, const QElapsedTimer& started, qint64 milliseconds, const std::atomic<bool>* cancelled)
{
    Part part;
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.setAttemptRecovery(true); // damaged cross-reference tables are rebuilt
        // No password: a file whose user password is empty opens, others do not.
        pdf.processFile(QFile::encodeName(path).constData());

        // The leaves of the page tree, walked here rather than through the
        // library's page list: without recursion, and with the tree's own
        // /Count ignored, since writers get it wrong.
        QPDFObjectHandle pages = pdf.getRoot().getKey("/Pages");
        if (!pages.isDictionary()) {
            part.why = QStringLiteral("the PDF has no page tree");
            return part;
        }
        std::vector<QPDFObjectHandle> stack{pages};
        std::set<QPDFObjGen> seen;
        std::size_t visited = 0;
        while (!stack.empty()) {
            QPDFObjectHandle node = stack.back();
            stack.pop_back();
            if (++visited > MaxTreeNodes) {
                part.why = QStringLiteral("the PDF's page tree is too large");
                return part;
            }
            if ((visited & 1023) == 0 && cancelled && cancelled->load(std::memory_order_relaxed)) {
                part.why = QStringLiteral("cancelled");
                return part;
            }
            if ((visited & 1023) == 0 && started.elapsed() > milliseconds) {
                part.why = QStringLiteral("PDF not read within %1 ms").arg(milliseconds);
                return part;
            }
            if (node.isIndirect() && !seen.insert(node.getObjGen()).second) {
                part.why = QStringLiteral("the PDF's page tree loops");
                return part;
            }
            if (!node.isDictionary())
                continue;
            QPDFObjectHandle kids = node.getKey("/Kids");
            if (kids.isArray() && !node.getKey("/Type").isNameAndEquals("/Page")) {
                const int count = kids.getArrayNItems();
                for (int i = count - 1; i >= 0; --i)
                    stack.push_back(kids.getArrayItem(i));
            } else if (!node.getKey("/Type").isNameAndEquals("/Pages")) {
                ++part.pages;
            }
        }
        if (part.pages == 0)
            part.why = QStringLiteral("the PDF has no pages");
        part.impressions = part.pages;
    } catch (const QPDFExc& error) {
        part.pages = 0;
        part.why = error.getErrorCode() == qpdf_e_password ? QStringLiteral("the PDF is encrypted with a password")
                                                           : QStringLiteral("damaged PDF: %1").arg(Reason(error));
    } catch (const std::exception& error) {
        part.pages = 0;
        part.why = QStringLiteral("damaged PDF: %1").arg(Reason(error));
    }
    return part;
}

} // namespace corvessa::pagecount
