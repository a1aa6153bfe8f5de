#include "pagecount/formats.h"
#include "pagecount/reader.h"

#include <algorithm>

namespace corvessa::pagecount {

// Laid out as cupsd's text filter does by default: a fixed number of lines
// a page and of characters a line (a longer line wraps), tab stops every
// eight columns, a form feed ejects the page it ends (a blank one too), and
// a page is only begun when something follows.
Part CountText(Reader& reader, const Budget& budget)
{
    const int linesPerPage = std::max(1, budget.linesPerPage);
    const int columns = std::max(1, budget.columns);
    Part part;
    bool pageOpen = false;
    int line = 0;
    int column = 0;
    for (int c = reader.get(); c >= 0; c = reader.get()) {
        if (!pageOpen) {
            pageOpen = true;
            ++part.pages;
            line = 0;
            column = 0;
        }
        switch (c) {
        case '\f':
            pageOpen = false;
            break;
        case '\n':
            column = 0;
            if (++line >= linesPerPage)
                pageOpen = false;
            break;
        case '\r':
            column = 0;
            break;
        case '\b':
            column = std::max(0, column - 1);
            break;
        case '\t':
            column = (column / 8 + 1) * 8;
            break;
        default:
            if ((c & 0xC0) == 0x80)
                break; // the rest of a UTF-8 character
            if (c < 0x20)
                break; // no width
            if (++column > columns) {
                // Wraps onto the next line, and maybe the next page.
                column = 1;
                if (++line >= linesPerPage) {
                    ++part.pages;
                    line = 0;
                }
            }
            break;
        }
    }
    part.impressions = part.pages;
    if (reader.stop() != Reader::Stop::None)
        part.why = reader.stopReason();
    return part;
}

} // namespace corvessa::pagecount
