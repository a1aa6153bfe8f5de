#include "pagecount/pdf.h"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <QElapsedTimer>
#include <QFile>

// The library's C interface: it catches every error of the library and
// hands it back as a code, and its header builds with any compiler.
#include <qpdf/qpdf-c.h>

namespace corvessa::pagecount {

namespace {

// More nodes than any real page tree holds: a bound on the walk's memory.
constexpr std::size_t MaxTreeNodes = 4'000'000;

class Document {
public:
    Document()
        : m_qpdf(qpdf_init())
    {
        qpdf_silence_errors(m_qpdf);
        qpdf_set_suppress_warnings(m_qpdf, QPDF_TRUE);
        qpdf_set_attempt_recovery(m_qpdf, QPDF_TRUE); // damaged cross-reference tables are rebuilt
    }
    ~Document()
    {
        qpdf_cleanup(&m_qpdf);
    }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    qpdf_data get() const
    {
        return m_qpdf;
    }
    // The error of the last call, if it failed.
    std::optional<QString> error(bool* password = nullptr) const
    {
        if (!qpdf_has_error(m_qpdf))
            return std::nullopt;
        const qpdf_error error = qpdf_get_error(m_qpdf);
        if (password)
            *password = qpdf_get_error_code(m_qpdf, error) == qpdf_e_password;
        return QString::fromUtf8(qpdf_get_error_full_text(m_qpdf, error)).left(300);
    }

private:
    qpdf_data m_qpdf;
};

} // namespace

Part CountPdfFile(
    const QString& path, const QElapsedTimer& started, qint64 milliseconds, const std::atomic<bool>* cancelled)
{
    Part part;
    Document pdf;
    qpdf_data q = pdf.get();
    // No password: a file whose user password is empty opens, others do not.
    qpdf_read(q, QFile::encodeName(path).constData(), nullptr);
    bool password = false;
    if (const std::optional<QString> error = pdf.error(&password)) {
        part.why = password ? QStringLiteral("the PDF is encrypted with a password")
                            : QStringLiteral("damaged PDF: %1").arg(*error);
        return part;
    }

    // The leaves of the page tree, walked here rather than through the
    // library's page list: without recursion, and with the tree's own
    // /Count ignored, since writers get it wrong.
    const qpdf_oh pages = qpdf_oh_get_key(q, qpdf_get_root(q), "/Pages");
    if (!qpdf_oh_is_dictionary(q, pages)) {
        part.why = QStringLiteral("the PDF has no page tree");
        return part;
    }
    std::vector<qpdf_oh> stack{pages};
    std::set<std::pair<int, int>> seen;
    std::size_t visited = 0;
    auto fail = [&](const QString& why) {
        part.pages = 0;
        part.why = why;
        return part;
    };
    while (!stack.empty()) {
        const qpdf_oh node = stack.back();
        stack.pop_back();
        if (++visited > MaxTreeNodes)
            return fail(QStringLiteral("the PDF's page tree is too large"));
        if ((visited & 1023) == 0) {
            if (cancelled && cancelled->load(std::memory_order_relaxed))
                return fail(QStringLiteral("cancelled"));
            if (started.elapsed() > milliseconds)
                return fail(QStringLiteral("PDF not read within %1 ms").arg(milliseconds));
        }
        if (qpdf_oh_is_indirect(q, node)
            && !seen.emplace(qpdf_oh_get_object_id(q, node), qpdf_oh_get_generation(q, node)).second)
            return fail(QStringLiteral("the PDF's page tree loops"));
        if (qpdf_oh_is_dictionary(q, node)) {
            const qpdf_oh kids = qpdf_oh_get_key(q, node, "/Kids");
            const qpdf_oh type = qpdf_oh_get_key(q, node, "/Type");
            if (qpdf_oh_is_array(q, kids) && !qpdf_oh_is_name_and_equals(q, type, "/Page")) {
                for (int i = qpdf_oh_get_array_n_items(q, kids) - 1; i >= 0; --i)
                    stack.push_back(qpdf_oh_get_array_item(q, kids, i));
            } else if (!qpdf_oh_is_name_and_equals(q, type, "/Pages")) {
                ++part.pages;
            }
            qpdf_oh_release(q, kids);
            qpdf_oh_release(q, type);
        }
        // Handles live until released: the walk holds only those still to visit.
        qpdf_oh_release(q, node);
        if (const std::optional<QString> error = pdf.error())
            return fail(QStringLiteral("damaged PDF: %1").arg(*error));
    }
    if (part.pages == 0)
        part.why = QStringLiteral("the PDF has no pages");
    part.impressions = part.pages;
    return part;
}

} // namespace corvessa::pagecount
