#pragma once

#include <atomic>

#include <QString>

#include "pagecount/formats.h"

class QElapsedTimer;

namespace corvessa::pagecount {

// A PDF file's pages, from its page tree.
Part CountPdfFile(const QString& path, const QElapsedTimer& started, qint64 milliseconds,
    const std::atomic<bool>* cancelled = nullptr);

} // namespace corvessa::pagecount
