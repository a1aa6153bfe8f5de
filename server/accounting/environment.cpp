/*
 * Loads, saves and applies the paper factors that turn a page count into grams of paper, wood and
 * carbon dioxide. A table maps each setting name to its PaperFactors member, so loading and saving
 * walk the same three entries.
 */
#include "server/accounting/environment.h"

#include <array>

namespace corvessa::server::accounting {
namespace {

struct Setting {
    const char* name;
    qint64 PaperFactors::*field;
};
constexpr std::array<Setting, 3> Settings{{
    {"paper.sheet_mg", &PaperFactors::sheetMilligrams},
    {"paper.wood_g_per_kg", &PaperFactors::woodGramsPerKilogram},
    {"paper.co2_g_per_kg", &PaperFactors::co2GramsPerKilogram},
}};

} // namespace

Storage::Status LoadPaperFactors(Storage& store, PaperFactors& factors)
{
    // Reset to the defaults first: a factor with no row, an unparsable value or a negative one
    // keeps its default.
    factors = {};
    return store.query(
        "SELECT name, value FROM settings WHERE name LIKE 'paper.%'", {},
        [&factors](const SqlRow& row) {
            // Each row is matched by name against the three settings; rows under paper. with any
            // other name change nothing.
            for (const Setting& setting : Settings) {
                bool ok = false;
                const qint64 value = row.text(1).toLongLong(&ok);
                if (row.text(0) == QLatin1String(setting.name) && ok && value >= 0)
                    factors.*setting.field = value;
            }
            return true;
        },
        nullptr, "read the paper factors");
}

Storage::Status SavePaperFactors(Storage& store, const PaperFactors& factors)
{
    // All three are upserted in one transaction; the first failed write returns its status and
    // ends the loop.
    return store.inTransaction([&] {
        for (const Setting& setting : Settings) {
            const Storage::Status status = store.query("INSERT INTO settings (name, value) VALUES ($1, $2)"
                                                       " ON CONFLICT (name) DO UPDATE SET value = excluded.value",
                {QString::fromLatin1(setting.name), QString::number(factors.*setting.field)}, {}, nullptr,
                "set the paper factors");
            if (status != Storage::Status::Ok)
                return status;
        }
        return Storage::Status::Ok;
    });
}

QJsonObject PaperJson(qint64 sheets, const PaperFactors& factors)
{
    // In double: a site's lifetime of sheets times milligrams fits, and
    // grams are shown rounded anyway.
    const double paperGrams = double(sheets) * double(factors.sheetMilligrams) / 1000.0;
    // Example with the defaults: 1000 sheets give 4,990,000 mg, that is 4990 g of paper, then
    // 12475 g of wood and 4990 g of CO2.
    return QJsonObject{
        {QStringLiteral("sheets"), sheets},
        {QStringLiteral("paperGrams"), qRound64(paperGrams)},
        {QStringLiteral("woodGrams"), qRound64(paperGrams * double(factors.woodGramsPerKilogram) / 1000.0)},
        {QStringLiteral("co2Grams"), qRound64(paperGrams * double(factors.co2GramsPerKilogram) / 1000.0)},
    };
}

} // namespace corvessa::server::accounting
