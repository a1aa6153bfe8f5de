/*
 * Prices usage and sums it over time pieces on one or more stores. PriceBook keeps price steps
 * sorted by start, per kind and per printer, with the empty printer name as the fallback for every
 * printer, plus the sorted distinct starts. TallyTasks cuts each part at those starts so that one
 * price holds in each piece, and makes one task per piece. RunTasks spreads the tasks over stores;
 * Tally runs them on one store and passes the rows on only if all succeeded.
 */
#include "server/accounting/usage.h"

#include <algorithm>
#include <atomic>
#include <thread>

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
    // These deduplicated starts, across both kinds and all printers, are where TallyTasks cuts
    // pieces.
    std::sort(m_starts.begin(), m_starts.end());
    m_starts.erase(std::unique(m_starts.begin(), m_starts.end()), m_starts.end());
    return status;
}

const PriceBook::Step* PriceBook::inForce(const QList<Step>& steps, const QString& instant)
{
    // The last step starting at or before the instant.
    auto after = std::upper_bound(
        steps.begin(), steps.end(), instant, [](const QString& at, const Step& step) { return at < step.from; });
    // For steps starting at A and C, an instant B between them gets A's step; an instant before A
    // gets null.
    return after == steps.begin() ? nullptr : &*std::prev(after);
}

qint64 PriceBook::at(const QString& printer, bool color, const QString& instant) const
{
    const QHash<QString, QList<Step>>& book = color ? m_colour : m_mono;
    // The printer's own steps are tried first, then those under the empty name. A printer whose
    // first price starts after the instant also falls back, and with neither the price is 0.
    for (const QString& scope : {printer, QString()}) {
        const auto steps = book.constFind(scope);
        if (steps == book.cend())
            continue;
        if (const Step* step = inForce(*steps, instant))
            return step->minorUnits;
    }
    return 0;
}

Storage::Status RunTasks(const QList<Storage*>& stores, const QList<StoreTask>& tasks)
{
    if (stores.isEmpty())
        return tasks.isEmpty() ? Storage::Status::Ok : Storage::Status::Failed;
    std::vector<Storage::Status> outcomes(size_t(tasks.size()), Storage::Status::Ok);
    // This is char rather than bool because helper threads write their own elements concurrently,
    // which vector<bool>'s packed bits would not allow without a race.
    std::vector<char> retry(size_t(tasks.size()), 0);
    std::atomic<qsizetype> next{0};
    // The first store's failure ends its pulling; the other threads finish
    // the task in hand and stop at the next, seeing it too.
    std::atomic<bool> failed{false};
    const auto pull = [&](Storage& store, bool first) {
        while (!failed.load()) {
            const qsizetype i = next.fetch_add(1);
            if (i >= tasks.size())
                return;
            const Storage::Status status = tasks[i](store);
            if (status == Storage::Status::Ok)
                continue;
            // Only the first store's failure is final. A helper's failed task is marked to run
            // again on the first store after the join.
            if (first) {
                outcomes[size_t(i)] = status;
                failed = true;
            } else {
                retry[size_t(i)] = 1;
            }
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(size_t(std::max<qsizetype>(0, stores.size() - 1)));
    for (qsizetype s = 1; s < stores.size(); ++s)
        helpers.emplace_back([&pull, store = stores[s]] { pull(*store, false); });
    // The calling thread pulls on the first store while helpers pull on the others; all share
    // next, so each task is taken once.
    pull(*stores.first(), true);
    for (std::thread& helper : helpers)
        helper.join();
    for (qsizetype i = 0; i < tasks.size(); ++i) {
        // Retries run in task order on the first store; the first one that fails skips the rest
        // and is returned.
        if (!failed.load() && retry[size_t(i)] != 0) {
            outcomes[size_t(i)] = tasks[i](*stores.first());
            failed = outcomes[size_t(i)] != Storage::Status::Ok;
        }
        // Tasks nobody pulled after a failure stay Ok: the failure comes first.
        if (outcomes[size_t(i)] != Storage::Status::Ok)
            return outcomes[size_t(i)];
    }
    return Storage::Status::Ok;
}

TallyTasks::TallyTasks(const PriceBook& prices, const ReportFilter& filter, const QStringList& edges)
    : m_prices(prices)
{
    // Each part cut again at every price start within it.
    for (int part = 0; part + 1 < edges.size(); ++part) {
        const QString& from = edges[part];
        const QString& until = edges[part + 1];
        // An empty edge is open and admits every start on that side.
        QStringList cuts{from};
        for (const QString& start : prices.starts())
            if ((from.isEmpty() || start > from) && (until.isEmpty() || start < until))
                cuts.append(start);
        // For example, a part from F to U with a start S inside yields F to S and S to U. Starts
        // equal to an edge add no empty piece.
        cuts.append(until);
        for (int piece = 0; piece + 1 < cuts.size(); ++piece) {
            Piece one{part, filter};
            one.filter.receivedFrom = cuts[piece];
            one.filter.receivedBefore = cuts[piece + 1];
            m_pieces.append(one);
        }
    }
    // There is one row slot per piece, so tasks may run concurrently. The tasks capture this, so
    // they work only while this object lives.
    m_rows.resize(size_t(m_pieces.size()));
    for (qsizetype i = 0; i < m_pieces.size(); ++i) {
        m_tasks.append([this, i](Storage& store) {
            const Piece& piece = m_pieces[i];
            std::vector<TallyRow>& rows = m_rows[size_t(i)];
            // Cleared first so that a rerun after a helper's failure does not keep that attempt's
            // rows.
            rows.clear();
            // One price per printer and kind holds in the piece: the one in
            // force at its start, or, open at the start, before any price.
            const QString& priceAt = piece.filter.receivedFrom;
            return store.sumUsage(piece.filter, [&](const Storage::UsageRow& usage) {
                const qint64 price = priceAt.isEmpty() ? 0 : m_prices.at(usage.printer, usage.color, priceAt);
                rows.push_back(TallyRow{piece.part, usage.printer, usage.color, usage.userId,
                    Money{usage.reports, usage.pages, usage.color ? usage.pages : 0, usage.pages * price}});
            });
        });
    }
}

void TallyTasks::deliver(const std::function<void(const TallyRow&)>& row) const
{
    // Slots follow piece order: part by part, and earlier pieces first within a part.
    for (const std::vector<TallyRow>& rows : m_rows)
        for (const TallyRow& one : rows)
            row(one);
}

Storage::Status Tally(Storage& store, const PriceBook& prices, const ReportFilter& filter, const QStringList& edges,
    const std::function<void(const TallyRow&)>& row)
{
    const TallyTasks tally(prices, filter, edges);
    const Storage::Status status = RunTasks({&store}, tally.tasks());
    if (status == Storage::Status::Ok)
        tally.deliver(row);
    return status;
}

} // namespace corvessa::server::accounting
