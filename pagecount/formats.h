#pragma once

#include <QByteArrayView>
#include <QString>

#include "pagecount/pagecount.h"

// The parsers of each format, behind CountPages(). Each reads from where the
// reader stands.
namespace corvessa::pagecount {

class Reader;

// The Universal Exit Language sequence that ends one printer language and
// returns to PJL.
inline constexpr QByteArrayView Uel("\x1b%-12345X");
// The escape byte that starts PCL 5 commands and the UEL.
inline constexpr int Escape = 0x1b;

// What one part of a document (one language between two UELs) prints.
struct Part {
    qint64 pages = 0; // pages drawn
    qint64 impressions = 0; // pages times the copies each asks for
    QString why; // empty when counted; otherwise why not
};

// PCL 5 up to a UEL (consumed) or the end. `copies` holds for pages until
// the stream sets its own (ESC &l#X).
Part CountPcl5(Reader& reader, int copies);
// PCL XL from its stream header ("(" or ")" binding) up to a UEL or the end.
// EndPage's PageCopies, else `copies`.
Part CountPclXl(Reader& reader, int copies);
// PWG raster ("RaS2") and CUPS raster (v1, v2, v3, either byte order): every
// page header's NumCopies, else `copies`.
Part CountRaster(Reader& reader, int copies);
// Apple raster ("UNIRAST").
Part CountAppleRaster(Reader& reader, int copies);
// Plain text as cupsd's text filter lays it out.
Part CountText(Reader& reader, const Budget& budget);

} // namespace corvessa::pagecount
