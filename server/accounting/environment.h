#pragma once

#include <QJsonObject>

#include "server/storage.h"

// Pages as paper, wood and carbon dioxide. Each printed page is taken as
// one sheet (reports do not say whether a job was printed on both sides).
// The factors are the site's to set; the defaults and where they come from
// are in docs/money.md.
namespace corvessa::server::accounting {

struct PaperFactors {
    // An A4 sheet of 80 g/m² paper: 0.210 m × 0.297 m × 80 g/m².
    qint64 sheetMilligrams = 4990;
    // Wood felled per kilogram of virgin office paper.
    qint64 woodGramsPerKilogram = 2500;
    // Carbon dioxide equivalent emitted making a kilogram of office paper.
    qint64 co2GramsPerKilogram = 1000;
    bool operator==(const PaperFactors&) const = default;
};

// The site's factors, the defaults where none are set.
Storage::Status LoadPaperFactors(Storage& store, PaperFactors& factors);
Storage::Status SavePaperFactors(Storage& store, const PaperFactors& factors);

// {"sheets", "paperGrams", "woodGrams", "co2Grams"} for `sheets` sheets.
QJsonObject PaperJson(qint64 sheets, const PaperFactors& factors);

} // namespace corvessa::server::accounting
