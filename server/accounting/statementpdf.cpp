#include "server/accounting/statementpdf.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include <QHash>
#include <QLocale>
#include <QTextBoundaryFinder>

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include "server/accounting/prices.h"

namespace corvessa::server::accounting {

namespace {

// A4 portrait in points, cairo's unit on a PDF surface.
constexpr double PageWidth = 595.276;
constexpr double PageHeight = 841.89;
constexpr double Margin = 40;
constexpr double FootHeight = 22; // below the table: the page number
constexpr double PadX = 3;
constexpr double PadY = 2.5;
constexpr double HeadingSpace = 3; // between the heading's lines
constexpr double HeadingGap = 14; // below the heading
constexpr int MaxCellLines = 3;
// What pango is given of a text at most: three lines of the widest column
// show a few hundred characters, and shaping a huge name only to cut it
// would cost time for nothing.
constexpr qsizetype MaxShapedText = 1024;
// Combining marks on one character: more than any script stacks.
constexpr int MaxMarks = 8;
// Laid-out texts kept for each column, so that a department, printer or
// figure met again is not shaped again.
constexpr size_t MaxCachedLayouts = 512;
// One family list: fontconfig takes what is missing (CJK, emoji, ...) from
// any other installed font.
constexpr const char* Family = "Noto Sans, DejaVu Sans, sans-serif";
constexpr double BodySize = 8;

struct Column {
    double width;
    bool number;
};
// 515 points between the margins; the numbers' columns are wide enough for
// their header on one line.
constexpr std::array<Column, 6> Columns{{{90, false}, {126, false}, {105, false}, {62, true}, {62, true}, {70, true}}};
constexpr int ColumnCount = int(Columns.size());

template <auto Free> struct Deleter {
    template <typename T> void operator()(T* object) const
    {
        Free(object);
    }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, Deleter<cairo_destroy>>;
using FontOptionsPtr = std::unique_ptr<cairo_font_options_t, Deleter<cairo_font_options_destroy>>;
using FontDescriptionPtr = std::unique_ptr<PangoFontDescription, Deleter<pango_font_description_free>>;
template <typename T> using GObjectPtr = std::unique_ptr<T, Deleter<g_object_unref>>;

cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length)
{
    // No exception may cross cairo's C frames.
    try {
        static_cast<QByteArray*>(closure)->append(reinterpret_cast<const char*>(data), qsizetype(length));
    } catch (const std::bad_alloc&) {
        return CAIRO_STATUS_NO_MEMORY;
    }
    return CAIRO_STATUS_SUCCESS;
}

// The text as it is shown, in UTF-8: line breaks and tabs as a space (a
// cell is one paragraph), other control characters and lone surrogates as
// U+FFFD, no more than MaxMarks combining marks on one character (thousands
// stacked would climb off the page), and anything past MaxShapedText cut at
// a character's end with an ellipsis.
QByteArray Shown(const QString& text)
{
    qsizetype end = text.size();
    if (end > MaxShapedText) {
        // The boundary before the limit is decided by the characters up to it.
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.left(MaxShapedText + 1));
        finder.setPosition(MaxShapedText);
        end = finder.isAtBoundary() ? MaxShapedText : finder.toPreviousBoundary();
        if (end <= 0) // one huge cluster: cut it, but not inside a surrogate pair
            end = text.at(MaxShapedText - 1).isHighSurrogate() ? MaxShapedText - 1 : MaxShapedText;
    }
    QString shown;
    shown.reserve(end + 1);
    int marks = 0;
    for (qsizetype i = 0; i < end; ++i) {
        char32_t c = text.at(i).unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < end && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i).unicode(), text.at(i + 1).unicode());
            ++i;
        } else if (QChar::isSurrogate(c)) {
            c = QChar::ReplacementCharacter;
        }
        const QChar::Category category = QChar::category(c);
        const bool mark = category == QChar::Mark_NonSpacing || category == QChar::Mark_Enclosing;
        marks = mark ? marks + 1 : 0;
        if (marks > MaxMarks)
            continue;
        if (c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r' || c == 0x85 || c == 0x2028
            || c == 0x2029)
            c = u' ';
        else if (category == QChar::Other_Control)
            c = QChar::ReplacementCharacter;
        if (QChar::requiresSurrogates(c)) {
            shown.append(QChar(QChar::highSurrogate(c)));
            shown.append(QChar(QChar::lowSurrogate(c)));
        } else {
            shown.append(QChar(char16_t(c)));
        }
    }
    if (end < text.size())
        shown.append(QChar(0x2026));
    return shown.toUtf8();
}

// Sums that a hostile store could push past qint64 stop at its ends.
qint64 Add(qint64 a, qint64 b)
{
    qint64 sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return sum;
}

enum class RowKind { Header, Line, Subtotal, Total };

struct Row {
    RowKind kind = RowKind::Line;
    std::array<QByteArray, ColumnCount> cells;
    double height = 0;
};

Row AmountsRow(
    RowKind kind, const QString& first, const QString& second, const StatementLine& sums, const QString& currency)
{
    return {kind,
        {Shown(first), Shown(second), QByteArray(), QByteArray::number(sums.monoPages),
            QByteArray::number(sums.colourPages), Shown(FormatAmount(sums.cost, currency))}};
}

// The table's rows in their order: lines, subtotals after a person's lines
// when there are several, the totals.
std::vector<Row> TableRows(const QList<StatementLine>& lines, const QString& currency)
{
    std::vector<Row> rows;
    rows.reserve(size_t(lines.size()) * 3 / 2 + 1);
    StatementLine total;
    StatementLine person;
    int personLines = 0;
    const auto samePerson = [](const StatementLine& a, const StatementLine& b) {
        return a.userId == b.userId && a.person == b.person && a.department == b.department;
    };
    const auto closePerson = [&] {
        if (personLines > 1)
            rows.push_back(AmountsRow(RowKind::Subtotal, QStringLiteral("Subtotal"), person.person, person, currency));
        personLines = 0;
    };
    for (const StatementLine& line : lines) {
        if (personLines > 0 && !samePerson(person, line))
            closePerson();
        if (personLines == 0) {
            person = line;
            person.monoPages = person.colourPages = person.cost = 0;
        }
        ++personLines;
        rows.push_back({RowKind::Line,
            {Shown(line.department), Shown(line.person), Shown(line.printer), QByteArray::number(line.monoPages),
                QByteArray::number(line.colourPages), Shown(FormatAmount(line.cost, currency))}});
        for (StatementLine* sums : {&person, &total}) {
            sums->monoPages = Add(sums->monoPages, line.monoPages);
            sums->colourPages = Add(sums->colourPages, line.colourPages);
            sums->cost = Add(sums->cost, line.cost);
        }
    }
    closePerson();
    rows.push_back(AmountsRow(RowKind::Total, QStringLiteral("Total"), QString(), total, currency));
    return rows;
}

struct QByteArrayHash {
    size_t operator()(const QByteArray& text) const noexcept
    {
        return qHash(text);
    }
};

// A text laid out in a cell, with the box its ink covers.
struct CellText {
    GObjectPtr<PangoLayout> layout;
    PangoRectangle ink{};
    double height = 0; // the lines', in points
};

// One font map and context per statement: pango's objects are not shared
// between threads, and the font map's caches go with it.
class Typesetter {
public:
    explicit Typesetter(cairo_t* cr)
        : fontMap(pango_cairo_font_map_new())
        , context(pango_font_map_create_context(fontMap.get()))
    {
        // Points in, points out; positions unhinted, as a PDF is scaled.
        pango_cairo_context_set_resolution(context.get(), 72);
        const FontOptionsPtr options(cairo_font_options_create());
        cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
        pango_cairo_context_set_font_options(context.get(), options.get());
        pango_context_set_round_glyph_positions(context.get(), FALSE);
        pango_cairo_update_context(cr, context.get());
        for (int bold = 0; bold < 2; ++bold) {
            for (int column = 0; column < ColumnCount; ++column)
                prototypes[bold][column] = cellLayout(Columns[column], bold != 0);
        }
    }

    // A layout `width` points wide in the family at `size`, of at most
    // `lines` lines cut with an ellipsis.
    GObjectPtr<PangoLayout> layout(double size, bool bold, double width, int lines) const
    {
        GObjectPtr<PangoLayout> layout(pango_layout_new(context.get()));
        const FontDescriptionPtr font(pango_font_description_from_string(Family));
        pango_font_description_set_absolute_size(font.get(), size * PANGO_SCALE);
        pango_font_description_set_weight(font.get(), bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
        pango_layout_set_font_description(layout.get(), font.get());
        pango_layout_set_width(layout.get(), int(width * PANGO_SCALE));
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
        pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
        pango_layout_set_height(layout.get(), -lines);
        // A name broken inside a word gets no hyphen that is not in it, an
        // amount none that would read as a minus.
        PangoAttrList* attributes = pango_attr_list_new();
        pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
        pango_layout_set_attributes(layout.get(), attributes);
        pango_attr_list_unref(attributes);
        return layout;
    }

    // `text` laid out in `column`; valid until the next call.
    const CellText& cell(int column, bool bold, const QByteArray& text)
    {
        auto& cache = cells[bold ? 1 : 0][column];
        const auto found = cache.find(text);
        if (found != cache.end())
            return found->second;
        if (cache.size() >= MaxCachedLayouts)
            cache.clear();
        CellText laid{GObjectPtr<PangoLayout>(pango_layout_copy(prototypes[bold ? 1 : 0][column].get()))};
        SetText(laid.layout.get(), text);
        PangoRectangle logical{};
        pango_layout_get_extents(laid.layout.get(), &laid.ink, &logical);
        laid.height = double(logical.height) / PANGO_SCALE;
        return cache.emplace(text, std::move(laid)).first->second;
    }

    static void SetText(PangoLayout* layout, const QByteArray& text)
    {
        pango_layout_set_text(layout, text.constData(), int(text.size()));
    }

private:
    GObjectPtr<PangoLayout> cellLayout(const Column& column, bool bold) const
    {
        GObjectPtr<PangoLayout> cell = layout(BodySize, bold, column.width - 2 * PadX, MaxCellLines);
        if (column.number) {
            // Figures are never cut: an amount broken over two lines is
            // still the amount. They read left to right in any script.
            pango_layout_set_ellipsize(cell.get(), PANGO_ELLIPSIZE_NONE);
            pango_layout_set_wrap(cell.get(), PANGO_WRAP_CHAR);
            pango_layout_set_auto_dir(cell.get(), FALSE);
            pango_layout_set_alignment(cell.get(), PANGO_ALIGN_RIGHT);
        }
        // Texts start where their own script starts: a right-to-left name
        // keeps to its cell's right edge.
        return cell;
    }

    GObjectPtr<PangoFontMap> fontMap;
    GObjectPtr<PangoContext> context;
    std::array<std::array<GObjectPtr<PangoLayout>, ColumnCount>, 2> prototypes;
    std::array<std::array<std::unordered_map<QByteArray, CellText, QByteArrayHash>, ColumnCount>, 2> cells;
};

double Height(PangoLayout* layout)
{
    int width = 0;
    int height = 0;
    pango_layout_get_size(layout, &width, &height);
    return double(height) / PANGO_SCALE;
}

// Shows `layout` at x, y; ink that would leave the box x, y, width, height
// (tall stacks of accents, a font's odd glyph) is clipped to it.
void Show(cairo_t* cr, PangoLayout* layout, const PangoRectangle& ink, double x, double y, double width, double height,
    double padX, double padY)
{
    const double left = double(ink.x) / PANGO_SCALE;
    const double top = double(ink.y) / PANGO_SCALE;
    const bool inside = left >= -padX && top >= -padY && left + double(ink.width) / PANGO_SCALE <= width - padX
        && top + double(ink.height) / PANGO_SCALE <= height - padY;
    if (!inside) {
        cairo_save(cr);
        cairo_rectangle(cr, x - padX, y - padY, width, height);
        cairo_clip(cr);
    }
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    if (!inside)
        cairo_restore(cr);
}

double MeasureRow(Typesetter& typesetter, const Row& row)
{
    const bool bold = row.kind != RowKind::Line;
    double height = 0;
    for (int column = 0; column < ColumnCount; ++column)
        height = std::max(height, typesetter.cell(column, bold, row.cells[column]).height);
    return height + 2 * PadY;
}

// Draws `row` at y; its rule, when a thin one, is left in `thinRules` to be
// drawn with the page's others as one path: one stroke a page rather than
// one a line, each of which the PDF surface writes and checks on its own.
void DrawRow(cairo_t* cr, Typesetter& typesetter, const Row& row, double y, std::vector<double>& thinRules)
{
    const double width = PageWidth - 2 * Margin;
    if (row.kind != RowKind::Line) {
        const double grey = row.kind == RowKind::Subtotal ? 0.95 : 0.88;
        cairo_set_source_rgb(cr, grey, grey, grey);
        cairo_rectangle(cr, Margin, y, width, row.height);
        cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    double x = Margin;
    for (int column = 0; column < ColumnCount; ++column) {
        if (row.cells[column].isEmpty()) {
            x += Columns[column].width;
            continue;
        }
        const CellText& cell = typesetter.cell(column, row.kind != RowKind::Line, row.cells[column]);
        Show(cr, cell.layout.get(), cell.ink, x + PadX, y + PadY, Columns[column].width, row.height, PadX, PadY);
        x += Columns[column].width;
    }
    const bool strong = row.kind == RowKind::Header || row.kind == RowKind::Total;
    const double lineY = row.kind == RowKind::Total ? y : y + row.height;
    if (!strong) {
        thinRules.push_back(lineY);
        return;
    }
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    cairo_set_line_width(cr, 0.8);
    cairo_move_to(cr, Margin, lineY);
    cairo_line_to(cr, Margin + width, lineY);
    cairo_stroke(cr);
}

void DrawThinRules(cairo_t* cr, std::vector<double>& thinRules)
{
    if (thinRules.empty())
        return;
    cairo_set_source_rgb(cr, 0.75, 0.75, 0.75);
    cairo_set_line_width(cr, 0.4);
    for (const double y : thinRules) {
        cairo_move_to(cr, Margin, y);
        cairo_line_to(cr, PageWidth - Margin, y);
    }
    cairo_stroke(cr);
    thinRules.clear();
}

QString Failure(cairo_status_t status)
{
    return QStringLiteral("cannot make the PDF: ") + QString::fromUtf8(cairo_status_to_string(status));
}

} // namespace

std::optional<QByteArray> StatementPdf(
    const StatementHeading& heading, const QList<StatementLine>& lines, QString* error)
{
    const auto fail = [error](cairo_status_t status) -> std::optional<QByteArray> {
        if (error)
            *error = Failure(status);
        return std::nullopt;
    };
    QByteArray pdf;
    {
        const SurfacePtr surface(cairo_pdf_surface_create_for_stream(Append, &pdf, PageWidth, PageHeight));
        if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
            return fail(cairo_surface_status(surface.get()));
        const QByteArray title = Shown(heading.title);
        cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, title.constData());
        cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "Corvessa Printer Monitor");
        const CairoPtr cairo(cairo_create(surface.get()));
        cairo_t* cr = cairo.get();
        Typesetter typesetter(cr);

        // First every height, so that the number of pages is known before
        // the first page is drawn.
        const double tableWidth = PageWidth - 2 * Margin;
        const std::array<GObjectPtr<PangoLayout>, 3> headingLayouts{typesetter.layout(16, true, tableWidth, 2),
            typesetter.layout(10, false, tableWidth, 2), typesetter.layout(8, false, tableWidth, 2)};
        const std::array<QByteArray, 3> headingTexts{title, Shown(heading.scope), Shown(heading.made)};
        double headingHeight = 0;
        for (size_t i = 0; i < headingLayouts.size(); ++i) {
            Typesetter::SetText(headingLayouts[i].get(), headingTexts[i]);
            headingHeight += Height(headingLayouts[i].get()) + HeadingSpace;
        }

        Row header{RowKind::Header,
            {"Department", "Person", "Printer", "Mono pages", "Colour pages",
                Shown(QStringLiteral("Cost (") + heading.currency + QLatin1Char(')'))}};
        header.height = MeasureRow(typesetter, header);
        std::vector<Row> rows = TableRows(lines, heading.currency);
        for (Row& row : rows)
            row.height = MeasureRow(typesetter, row);

        // Each page's first row; a row is never split.
        const double bottom = PageHeight - Margin - FootHeight;
        std::vector<size_t> pageStarts{0};
        double y = Margin + headingHeight + HeadingGap + header.height;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (y + rows[i].height > bottom && pageStarts.back() != i) {
                pageStarts.push_back(i);
                y = Margin + header.height;
            }
            y += rows[i].height;
        }

        const GObjectPtr<PangoLayout> footLeft = typesetter.layout(7, false, tableWidth * 0.7, 1);
        const GObjectPtr<PangoLayout> footRight = typesetter.layout(7, false, tableWidth * 0.3, 1);
        pango_layout_set_alignment(footRight.get(), PANGO_ALIGN_RIGHT);
        Typesetter::SetText(footLeft.get(), title);
        const QByteArray pageCount = QByteArray::number(pageStarts.size());
        for (size_t page = 0; page < pageStarts.size(); ++page) {
            y = Margin;
            if (page == 0) {
                cairo_set_source_rgb(cr, 0, 0, 0);
                for (const GObjectPtr<PangoLayout>& layout : headingLayouts) {
                    PangoRectangle ink{};
                    pango_layout_get_extents(layout.get(), &ink, nullptr);
                    const double height = Height(layout.get());
                    Show(cr, layout.get(), ink, Margin, y, tableWidth, height + 2 * HeadingSpace, 0, HeadingSpace);
                    y += height + HeadingSpace;
                }
                y += HeadingGap;
            }
            std::vector<double> thinRules;
            DrawRow(cr, typesetter, header, y, thinRules);
            y += header.height;
            const size_t end = page + 1 < pageStarts.size() ? pageStarts[page + 1] : rows.size();
            for (size_t i = pageStarts[page]; i < end; ++i) {
                DrawRow(cr, typesetter, rows[i], y, thinRules);
                y += rows[i].height;
            }
            DrawThinRules(cr, thinRules);
            cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
            const double footY = PageHeight - Margin - Height(footLeft.get());
            PangoRectangle ink{};
            pango_layout_get_extents(footLeft.get(), &ink, nullptr);
            Show(cr, footLeft.get(), ink, Margin, footY, tableWidth * 0.7, Height(footLeft.get()) + 2 * HeadingSpace, 0,
                HeadingSpace);
            Typesetter::SetText(footRight.get(), "Page " + QByteArray::number(page + 1) + " of " + pageCount);
            cairo_move_to(cr, Margin + tableWidth * 0.7, footY);
            pango_cairo_show_layout(cr, footRight.get());
            cairo_show_page(cr);
            if (cairo_status(cr) != CAIRO_STATUS_SUCCESS)
                return fail(cairo_status(cr));
        }
        cairo_surface_finish(surface.get());
        if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
            return fail(cairo_surface_status(surface.get()));
    }
    return pdf;
}

QString StatementScope(const QString& department, const QString& person)
{
    if (!person.isEmpty())
        return QStringLiteral("Person: %1").arg(person);
    return department.isEmpty() ? QStringLiteral("All departments") : QStringLiteral("Department: %1").arg(department);
}

StatementHeading MonthHeading(
    const QString& month, const QString& scope, const QString& currency, const QDateTime& made, const QTimeZone& zone)
{
    const QDate first = QDate::fromString(month + QStringLiteral("-01"), Qt::ISODate);
    const QLocale english(QLocale::English);
    return StatementHeading{
        QStringLiteral("Statement for %1")
            .arg(first.isValid() ? english.toString(first, QStringLiteral("MMMM yyyy")) : month),
        scope,
        currency,
        QStringLiteral("Made %1 (%2)")
            .arg(made.toTimeZone(zone).toString(QStringLiteral("yyyy-MM-dd HH:mm")), QString::fromUtf8(zone.id())),
    };
}

} // namespace corvessa::server::accounting
