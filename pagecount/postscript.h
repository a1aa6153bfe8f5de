#pragma once

#include <QString>

#include "pagecount/formats.h"

class QElapsedTimer;

namespace corvessa::pagecount {

// A PostScript file's pages: its DSC page comments where they agree with
// each other, otherwise what the interpreter draws, in a process of its own
// within the budget. Copies are what the program sets for its page device.
struct PostScriptCount {
    Part part;
    int copies = 0; // 0: the program sets none
};
PostScriptCount CountPostScriptFile(
    const QString& path, const Budget& budget, const QElapsedTimer& started, qint64 milliseconds);

} // namespace corvessa::pagecount
