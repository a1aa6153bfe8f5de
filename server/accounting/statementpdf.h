#pragma once

#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QTimeZone>

#include "server/accounting/statements.h"

// A month's statement as a printable PDF, made without any GUI library:
// cairo draws, pango lays the text out (every script, right to left ones
// shaped, missing glyphs taken from any installed font).
namespace corvessa::server::accounting {

struct StatementHeading {
    QString title; // "Statement for November 2026"
    QString scope; // "Department: Sales" or "All departments"
    QString currency; // ISO 4217 code the amounts are in
    QString made; // "Made 2026-12-01 06:00 (Europe/Rome)"
};

// The statement as an A4 portrait PDF: the heading, then a table with the
// columns Department, Person, Printer, Mono pages, Colour pages and
// Cost (<currency>), lines in the order given; after each person's lines a
// subtotal when the person has more than one, and a line of totals at the
// end. The table's header row is repeated on every page, "Page N of M" is at
// the foot of each. Texts are shown as they are (no markup), line breaks
// and tabs as a space, other control characters as U+FFFD, combining marks
// past eight on one character left out, and a text too long for its column
// is cut with an ellipsis after three lines (figures are wrapped, never
// cut). Safe to call from several threads at once. nullopt, and `error` set,
// when cairo fails.
// Whose statement it is, as its heading says: "Person: ...", else
// "Department: ...", else "All departments".
QString StatementScope(const QString& department, const QString& person = {});
// The heading of `month`'s (YYYY-MM) statement for `scope`, made at `made`,
// shown in `zone`; in English, as the CSV's header line is.
StatementHeading MonthHeading(
    const QString& month, const QString& scope, const QString& currency, const QDateTime& made, const QTimeZone& zone);

std::optional<QByteArray> StatementPdf(
    const StatementHeading& heading, const QList<StatementLine>& lines, QString* error = nullptr);

} // namespace corvessa::server::accounting
