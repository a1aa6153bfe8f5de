#include "server/accounting/usage.h"

#include <algorithm>

namespace corvessa::server::accounting {

Storage::Status PriceBook::load(Storage& store)
{
    m_mono.clear();
    m_colour.clear();
    m_starts.clear();
    const Storage::Status status = store.query(
        "SELECT printer, color, valid_from, minor_units FROM prices ORDER BY printer, color, valid_from", {},
        [this](const SqlRow& row) {
            (row.integer(1) != 0 ? m_colour : m_mono)[row.text(0)].append(Step{row.text(2), row.integer(3)});
            m_starts.append(row.text(2));
            return true;
        },
        nullptr, "read the prices");
    // The store's collation may order starts its own way; ours is the text's.
    for (auto* book : {&m_mono, &m_colour})
        for (QList<Step>& steps : *book)
            std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.from < b.from; });
    std::sort(m_starts.begin(), m_starts.end());
    m_starts.erase(std::unique(m_starts.begin(), m_starts.end()), m_starts.end());
    return status;
}

const PriceBook::Step* PriceBook::inForce(const QList<Step>& steps, const QString& instant)
{
    // The last step starting at or before the instant.
    auto after = std::upper_bound(
        steps.begin(), steps.end(), instant, [](const QString& at, const Step& step) { return at < step.from; });
    return after == steps.begin() ? nullptr : &*std::prev(after);
}

qint64 PriceBook::at(const QString& printer, bool color, const QString& instant) const
{
    const QHash<QString, QList<Step>>& book = color ? m_colour : m_mono;
    for (const QString& scope : {printer, QString()}) {
        const auto steps = book.constFind(scope);
        if (steps == book.cend())
            continue;
        if (const Step* step = inForce(*steps, instant))
            return step->minorUnits;
    }
    return 0;
}

Storage::Status Tally(Storage& store, const PriceBook& prices, const ReportFilter& filter, const QStringList& edges,
    const std::function<void(const TallyRow&)>& row)
{
    if (edges.size() < 2)
        return Storage::Status::Ok;
    // Each part cut again at every price start within it.
    for (int part = 0; part + 1 < edges.size(); ++part) {
        const QString& from = edges[part];
        const QString& until = edges[part + 1];
        QStringList cuts{from};
        for (const QString& start : prices.starts())
            if ((from.isEmpty() || start > from) && (until.isEmpty() || start < until))
                cuts.append(start);
        cuts.append(until);
        for (int piece = 0; piece + 1 < cuts.size(); ++piece) {
            ReportFilter within = filter;
            within.receivedFrom = cuts[piece];
            within.receivedBefore = cuts[piece + 1];
            // One price per printer and kind holds in the piece: the one in
            // force at its start, or, open at the start, before any price.
            const QString priceAt = cuts[piece];
            const Storage::Status status = store.sumUsage(within, [&](const Storage::UsageRow& usage) {
                const qint64 price = priceAt.isEmpty() ? 0 : prices.at(usage.printer, usage.color, priceAt);
                row(TallyRow{part, usage.printer, usage.color, usage.userId,
                    Money{usage.reports, usage.pages, usage.color ? usage.pages : 0, usage.pages * price}});
            });
            if (status != Storage::Status::Ok)
                return status;
        }
    }
    return Storage::Status::Ok;
}

} // namespace corvessa::server::accounting
