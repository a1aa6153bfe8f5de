#pragma once

#include <functional>
#include <vector>

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include "server/storage.h"

// Pages turned into money for many reports at once. A report costs its
// pages at the price in force when it was received; rather than look the
// price up for each report, a window is cut at every price's start, so
// that within each part one price holds per printer and kind, and the
// store sums the pages of each part per printer, kind and person.
namespace corvessa::server::accounting {

class PriceBook {
public:
    Storage::Status load(Storage& store);
    // Per page, in minor units, at `instant` (ISO 8601 UTC): the printer's
    // own price before the default one; 0 where none holds.
    qint64 at(const QString& printer, bool color, const QString& instant) const;
    // Every price's start, sorted, each once.
    const QStringList& starts() const
    {
        return m_starts;
    }

private:
    struct Step {
        QString from;
        qint64 minorUnits = 0;
    };
    static const Step* inForce(const QList<Step>& steps, const QString& instant);
    QHash<QString, QList<Step>> m_mono; // by printer, "" the default; sorted by start
    QHash<QString, QList<Step>> m_colour;
    QStringList m_starts;
};

struct Money {
    qint64 reports = 0;
    qint64 pages = 0;
    qint64 colorPages = 0;
    qint64 cost = 0; // minor units
    void add(const Money& other)
    {
        reports += other.reports;
        pages += other.pages;
        colorPages += other.colorPages;
        cost += other.cost;
    }
    bool operator==(const Money&) const = default;
};

struct TallyRow {
    int part = 0; // which of the edges' windows
    QString printer;
    bool color = false;
    qint64 userId = -1;
    Money money;
};

// A piece of work on a store. Several run at once, each on a store of its
// own: a large department's year is some million rows, and a second
// connection reads half of them meanwhile.
using StoreTask = std::function<Storage::Status(Storage&)>;

// Runs every task once: on the calling thread with `stores[0]`, and on a
// thread of its own for each further store, each store used by one thread.
// A task that fails on a further store is run again on the first, so that
// a failure is always the first store's (and so is its lastError()). Gives
// the first failure in the tasks' order, or Ok.
Storage::Status RunTasks(const QList<Storage*>& stores, const QList<StoreTask>& tasks);

// Visits what `filter` takes between each two neighbouring `edges`
// (sorted ISO 8601 UTC instants; part i is from edges[i] up to
// edges[i + 1]; an empty first or last edge leaves that end open), summed
// per printer, kind and person, with its cost. The filter's own time
// bounds are ignored.
Storage::Status Tally(Storage& store, const PriceBook& prices, const ReportFilter& filter, const QStringList& edges,
    const std::function<void(const TallyRow&)>& row);

// The same tally as tasks, one for each piece between price starts, to run
// with others (RunTasks); deliver() then visits the rows, in the order
// Tally() would. The prices must outlive it.
class TallyTasks {
public:
    TallyTasks(const PriceBook& prices, const ReportFilter& filter, const QStringList& edges);
    TallyTasks(const TallyTasks&) = delete;
    TallyTasks& operator=(const TallyTasks&) = delete;

    const QList<StoreTask>& tasks() const
    {
        return m_tasks;
    }
    void deliver(const std::function<void(const TallyRow&)>& row) const;

private:
    struct Piece {
        int part = 0;
        ReportFilter filter; // bounded to the piece
    };
    const PriceBook& m_prices;
    QList<Piece> m_pieces;
    std::vector<std::vector<TallyRow>> m_rows; // each piece's, written by its task alone
    QList<StoreTask> m_tasks;
};

} // namespace corvessa::server::accounting
